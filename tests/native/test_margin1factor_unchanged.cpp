// The one-factor engines against their previous code path (a verbatim copy
// in support/margin1factor_previous.h): discrete rows with equal scores now
// share their terms, computed once per cluster or, under a rule shared by
// the clusters, once per call, but every row's terms are still added in row
// order, so every output must be the same bit for bit (except continuous
// data under the Gaussian copula, summed per cluster). Binary, ordinal and
// count data (counts far in the upper tail, with their complements), rows
// too varied to be memoised (more distinct scores than a shared rule's
// table holds), and continuous data; the fixed-rule routine and
// the adaptive one with its search, with rules given per cluster and with
// one rule given for all; with and without the row derivatives (on one
// thread, where the sums over clusters are taken in a fixed order).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engines.h"
#include "margin1factor_previous.h"

namespace {

// Adapted rules: the complements of the nodes were 1 - v, now Phi(-z) from
// erfc; where v is near 1 the old complement had lost digits, and the mode
// search stops within its own tolerance of a mode that moves with them.
constexpr double kGivenRule = 1e-9;
constexpr double kSearchedRule = 1e-6;
// Continuous data under the Gaussian copula are now summed per cluster
// (test_margin1factor_gaussian_sums.cpp holds that to the row-by-row sums).
constexpr double kGaussianSums = 1e-13;

struct Family {
    int family, rotation;
    double par, par2;
};

const Family kFamilies[] = {
    {0, 0, 0.6, 0.0}, {0, 0, -0.3, 0.0}, {1, 0, 0.5, 5.0}, {2, 0, 1.5, 0.0},
    {2, 90, 1.2, 0.0}, {3, 0, 3.0, 0.0}, {4, 180, 1.7, 0.0}, {5, 270, 1.4, 0.0},
    {6, 0, 2.5, 0.0}, {9, 0, 0.6, 0.0},
};

// A data set: scores, complements, probabilities or densities, margin
// derivatives, clusters (rows in an order of their own).
struct Data {
    std::string name;
    int continuous = 0;
    std::vector<double> u, ubar, f, du1, du2, dd1, dd2;
    std::vector<int> row_index, cluster_start;
};

// kind: 0 binary, 1 ordinal (4 categories), 2 counts (Poisson 3, a few far
// in the upper tail), 3 varied (each row its own scores), 4 continuous.
Data make_data(int kind)
{
    static const char *names[] = {"binary", "ordinal", "counts", "varied", "continuous"};
    Data d;
    d.name = names[kind];
    d.continuous = kind == 4;
    std::mt19937 gen(7 + kind);
    std::normal_distribution<double> normal;
    const std::vector<int> sizes = {5, 1, 0, 12, 7, 3, 9, 2, 20, 6};
    int n = 0;
    for (int m : sizes) n += m;
    for (int i = 0; i < n; ++i) {
        const double z = normal(gen);
        double u, ubar, f;
        if (kind == 0) {
            const double p0 = 0.5 * std::erfc(-0.3 / std::sqrt(2.0));
            u = z > 0.3 ? 1.0 : p0;
            ubar = z > 0.3 ? 0.0 : 1.0 - p0;
            f = z > 0.3 ? 1.0 - p0 : p0;
        } else if (kind == 1) {
            const double cuts[] = {-0.8, 0.1, 0.9};
            int y = 0;
            while (y < 3 && z > cuts[y]) ++y;
            auto Phi = [](double c) { return 0.5 * std::erfc(-c / std::sqrt(2.0)); };
            u = y < 3 ? Phi(cuts[y]) : 1.0;
            ubar = y < 3 ? Phi(-cuts[y]) : 0.0;
            f = u - (y > 0 ? Phi(cuts[y - 1]) : 0.0);
        } else if (kind == 2) {
            int y = (int) std::floor(std::exp(0.9 + 0.5 * z));
            if (i % 17 == 5) y = 30;  // far in the upper tail
            double cdf = 0.0, term = std::exp(-3.0);
            for (int k = 0; k <= y; ++k) {
                if (k > 0) term *= 3.0 / k;
                cdf += term;
            }
            double tail = 0.0, t = term;  // P(Y > y) summed upwards
            for (int k = y + 1; k < y + 80; ++k) {
                t *= 3.0 / k;
                tail += t;
            }
            u = cdf > 1.0 ? 1.0 : cdf;
            ubar = tail;
            f = term;
        } else {
            u = 0.5 * std::erfc(-z / std::sqrt(2.0));
            ubar = 0.5 * std::erfc(z / std::sqrt(2.0));
            f = kind == 3 ? u * 0.4 : std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI);
        }
        d.u.push_back(u);
        d.ubar.push_back(ubar);
        d.f.push_back(f);
        d.du1.push_back(-f);
        d.du2.push_back(-f * z);
        d.dd1.push_back(f * z);
        d.dd2.push_back(f * (z * z - 1.0));
    }
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = (i * 37) % n;  // 37 is prime to n
    d.cluster_start.push_back(0);
    int k = 0;
    for (int m : sizes) {
        for (int i = 0; i < m; ++i) d.row_index.push_back(order[k++]);
        d.cluster_start.push_back(k);
    }
    return d;
}

struct Outputs {
    double negloglik = -7.0, par_grad = -7.0, margin_grad[2] = {-7.0, -7.0};
    std::vector<double> centre, scale, row_up, row_low;
};

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Whether x and y agree: bit for bit with tol 0, else to tol relative to
// the larger of |y| and 1e-3 (derivatives that nearly cancel).
bool agree(double x, double y, double tol)
{
    if (tol == 0.0) return same_bits(x, y);
    return std::fabs(x - y) <= tol * std::fmax(std::fabs(y), 1e-3);
}

void expect_same(const Outputs &now, const Outputs &before, const std::string &what,
                 double tol = 0.0)
{
    SCOPED_TRACE(what);
    EXPECT_TRUE(agree(now.negloglik, before.negloglik, tol))
        << now.negloglik << " " << before.negloglik;
    EXPECT_TRUE(agree(now.par_grad, before.par_grad, tol))
        << now.par_grad << " " << before.par_grad;
    for (int k = 0; k < 2; ++k)
        EXPECT_TRUE(agree(now.margin_grad[k], before.margin_grad[k], tol));
    ASSERT_EQ(now.centre.size(), before.centre.size());
    for (size_t g = 0; g < now.centre.size(); ++g) {
        EXPECT_TRUE(agree(now.centre[g], before.centre[g], tol)) << "cluster " << g;
        EXPECT_TRUE(agree(now.scale[g], before.scale[g], tol)) << "cluster " << g;
    }
    for (size_t r = 0; r < now.row_up.size(); ++r) {
        EXPECT_TRUE(agree(now.row_up[r], before.row_up[r], tol)) << "row " << r;
        EXPECT_TRUE(agree(now.row_low[r], before.row_low[r], tol)) << "row " << r;
    }
}

// The two versions of one routine: 'fixed' (nodes on (0, 1), no
// complements) or adaptive with max_newton steps from the centres and
// scales given.
template <class Fixed, class Adaptive>
Outputs run(Fixed fixed, Adaptive adaptive, const Data &d, const Family &c,
            bool use_fixed, int max_newton, const std::vector<double> &centre,
            const std::vector<double> &scale, int want_row_grad)
{
    const int n_margin_par = 2, want = 1, n_nodes = 15;
    const int n_clusters = (int) d.cluster_start.size() - 1;
    std::vector<double> nodes, weights, x, w;
    for (int j = 0; j < n_nodes; ++j) {
        nodes.push_back(0.5 - 0.5 * std::cos(M_PI * (j + 0.5) / n_nodes));
        weights.push_back(1.0 / n_nodes);
        x.push_back(-4.0 + 8.0 * (j + 0.5) / n_nodes);
        w.push_back(std::exp(-0.5 * x.back() * x.back()) * 8.0 / n_nodes /
                    std::sqrt(2 * M_PI));
    }
    Outputs o;
    if (use_fixed) {
        fixed(d.u.data(), d.f.data(), d.du1.data(), d.du2.data(), d.dd1.data(),
              d.dd2.data(), nullptr, &n_margin_par, &d.continuous, &want,
              &c.family, &c.rotation, &c.par, &c.par2, d.row_index.data(),
              d.cluster_start.data(), &n_clusters, nodes.data(), weights.data(),
              &n_nodes, &o.negloglik, o.margin_grad, &o.par_grad);
        return o;
    }
    o.centre = centre;
    o.scale = scale;
    o.row_up.assign(d.u.size(), -7.0);
    o.row_low.assign(d.u.size(), -7.0);
    adaptive(d.u.data(), d.f.data(), d.du1.data(), d.du2.data(), d.dd1.data(),
             d.dd2.data(), d.continuous ? nullptr : d.ubar.data(), &n_margin_par,
             &d.continuous, &want, &c.family, &c.rotation, &c.par, &c.par2,
             d.row_index.data(), d.cluster_start.data(), &n_clusters, x.data(),
             w.data(), &n_nodes, o.centre.data(), o.scale.data(), &max_newton,
             &o.negloglik, o.margin_grad, &o.par_grad, &want_row_grad,
             o.row_up.data(), o.row_low.data());
    return o;
}

TEST(Margin1FactorUnchanged, EveryOutputBitForBit)
{
    // One thread: the order in which threads merge their sums is not fixed.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (int kind = 0; kind < 5; ++kind) {
        const Data d = make_data(kind);
        const int n_clusters = (int) d.cluster_start.size() - 1;
        std::vector<double> spread_centre, spread_scale;
        for (int g = 0; g < n_clusters; ++g) {
            spread_centre.push_back(-1.0 + 0.2 * g);
            spread_scale.push_back(0.6 + 0.05 * g);
        }
        struct Mode {
            const char *name;
            bool fixed;
            int max_newton;
            std::vector<double> centre, scale;
        };
        const Mode modes[] = {
            {"fixed", true, 0, {}, {}},
            {"search", false, 50, std::vector<double>(n_clusters, NAN),
             std::vector<double>(n_clusters, NAN)},
            {"given per cluster", false, 0, spread_centre, spread_scale},
            {"given, one rule", false, 0, std::vector<double>(n_clusters, 0.0),
             std::vector<double>(n_clusters, 1.0)},
        };
        for (const Family &c : kFamilies)
            for (const Mode &mode : modes)
                for (int want_row_grad : {0, 1}) {
                    if (mode.fixed && want_row_grad) continue;
                    // Counts far in the upper tail: the adapted rules now
                    // keep the dh/dpar of rows whose u rounds to 1 (the
                    // previous engine dropped it); the R tests hold that
                    // gradient to central differences.
                    if (!mode.fixed && d.name == "counts") continue;
                    const std::string what =
                        d.name + " family " + std::to_string(c.family) + " rotation " +
                        std::to_string(c.rotation) + " " + mode.name +
                        (want_row_grad ? " with row derivatives" : "");
                    const Outputs now =
                        run(margin1factor_negloglik_grad,
                            margin1factor_negloglik_grad_adaptive, d, c, mode.fixed,
                            mode.max_newton, mode.centre, mode.scale, want_row_grad);
                    const Outputs before =
                        run(previous::margin1factor_negloglik_grad,
                            previous::margin1factor_negloglik_grad_adaptive, d, c,
                            mode.fixed, mode.max_newton, mode.centre, mode.scale,
                            want_row_grad);
                    const bool gaussian_sums = d.continuous && c.family == 0;
                    expect_same(now, before, what,
                                mode.fixed ? (gaussian_sums ? kGaussianSums : 0.0)
                                : mode.max_newton > 0 ? kSearchedRule
                                                      : kGivenRule);
                }
    }
    omp_set_num_threads(threads);
}

TEST(Margin1FactorUnchanged, TwoThreadsAgreeWithOne)
{
    // Under a shared rule the threads memoise the distinct scores as they
    // meet them, each triple's terms computed by one thread (the other
    // waits for them), and a cluster with a triple that has no place (the
    // varied rows: more triples than the table holds) computes its own:
    // two threads give the one-thread results up to the order of the
    // clusters' sums.
    const int threads = omp_get_max_threads();
    for (int kind : {0, 1, 2, 3}) {
        const Data d = make_data(kind);
        const int n_clusters = (int) d.cluster_start.size() - 1;
        const std::vector<double> centre(n_clusters, 0.3), scale(n_clusters, 0.8);
        for (bool fixed : {true, false}) {
            omp_set_num_threads(1);
            const Outputs one =
                run(margin1factor_negloglik_grad, margin1factor_negloglik_grad_adaptive, d,
                    kFamilies[0], fixed, 0, centre, scale, 1);
            omp_set_num_threads(2);
            const Outputs two =
                run(margin1factor_negloglik_grad, margin1factor_negloglik_grad_adaptive, d,
                    kFamilies[0], fixed, 0, centre, scale, 1);
            SCOPED_TRACE(d.name + (fixed ? " fixed" : " adaptive, one rule given"));
            EXPECT_NEAR(two.negloglik, one.negloglik, 1e-13 * std::fabs(one.negloglik));
            EXPECT_NEAR(two.par_grad, one.par_grad, 1e-12 * std::fabs(one.par_grad));
            for (size_t r = 0; r < one.row_up.size(); ++r) {
                EXPECT_TRUE(same_bits(two.row_up[r], one.row_up[r]));
                EXPECT_TRUE(same_bits(two.row_low[r], one.row_low[r]));
            }
        }
    }
    omp_set_num_threads(threads);
}

}  // namespace
