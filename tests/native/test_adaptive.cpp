// The adaptive routines margin1factor_negloglik_grad_adaptive and
// bifactor_negloglik_adaptive: exactness for the Gaussian one-factor model
// against the closed-form compound-symmetry likelihood, the rules they write
// back, rules taken as given, edge cases, and one against two threads. (The
// comparisons with lme4, the bi-factor Gaussian likelihood and fine fixed
// rules live in the R tests.)
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "engines.h"

// the row rules neither kept nor given
constexpr int kNoRowRules = 0;

namespace {

// The n-point Gauss-Hermite rule of the standard normal (weights summing to
// 1): roots of the physicists' Hermite polynomial by Newton's method from
// the usual asymptotic starting values, z = sqrt(2) t, w = w_t / sqrt(pi).
void gauss_hermite_normal(int n, std::vector<double> &z, std::vector<double> &w)
{
    z.assign(n, 0.0);
    w.assign(n, 0.0);
    const double pim4 = std::pow(M_PI, -0.25);
    double t = 0.0;
    for (int i = 0; i < (n + 1) / 2; ++i) {
        if (i == 0) t = std::sqrt(2.0 * n + 1) - 1.85575 * std::pow(2.0 * n + 1, -1.0 / 6);
        else if (i == 1) t -= 1.14 * std::pow((double) n, 0.426) / t;
        else if (i == 2) t = 1.86 * t - 0.86 * z[0] / std::sqrt(2.0);
        else if (i == 3) t = 1.91 * t - 0.91 * z[1] / std::sqrt(2.0);
        else t = 2.0 * t - z[i - 2] / std::sqrt(2.0);
        double dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            double p1 = pim4, p2 = 0.0;
            for (int j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = t * std::sqrt(2.0 / j) * p2 - std::sqrt((j - 1.0) / j) * p3;
            }
            dp = std::sqrt(2.0 * n) * p2;
            const double step = p1 / dp;
            t -= step;
            if (std::fabs(step) < 1e-15) break;
        }
        z[i] = std::sqrt(2.0) * t;
        z[n - 1 - i] = -z[i];
        w[i] = w[n - 1 - i] = 2.0 / (dp * dp) / std::sqrt(M_PI);
    }
}

// A one-factor problem with standard normal scores; the outputs start at a
// sentinel so that a test sees what the routine wrote.
struct OneFactor {
    std::vector<double> u, f, zero;
    std::vector<int> row_index, cluster_start;
    int n_clusters = 0, family = 0, rotation = 0, n_margin_par = 2;
    int continuous = 1, want_margin_grad = 0, max_newton = 50;
    int want_row_grad = 0;
    double par = 0.5, par2 = 0.0;
    std::vector<double> x, w, centre, scale, u_bar;
    double negloglik = -1.0, par_grad = -1.0, margin_grad[2] = {-1.0, -1.0};
    std::vector<double> row_grad_upper, row_grad_lower;

    void run()
    {
        const int n = (int) x.size();
        row_grad_upper.assign(u.size(), -1.0);
        row_grad_lower.assign(u.size(), -1.0);
        margin1factor_negloglik_grad_adaptive(
            u.data(), f.data(), zero.data(), zero.data(), zero.data(),
            zero.data(), u_bar.empty() ? nullptr : u_bar.data(),
            &n_margin_par, &continuous,
            &want_margin_grad, &family, &rotation, &par, &par2,
            row_index.data(), cluster_start.data(), &n_clusters, x.data(),
            w.data(), &n, centre.data(), scale.data(), &max_newton,
            &negloglik, margin_grad, &par_grad, &want_row_grad,
            row_grad_upper.data(), row_grad_lower.data());
    }
};

// Clusters of the given sizes, with scores y = sqrt(icc) W + sqrt(1 - icc) E;
// returns the exact log-likelihood of y under compound symmetry.
double gaussian_clusters(OneFactor &p, const std::vector<int> &sizes,
                         double icc, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    p.cluster_start.assign(1, 0);
    double exact = 0.0;
    for (int m : sizes) {
        const double wg = normal(gen);
        double sum = 0.0, sum2 = 0.0;
        for (int k = 0; k < m; ++k) {
            const double y = std::sqrt(icc) * wg + std::sqrt(1 - icc) * normal(gen);
            p.row_index.push_back((int) p.u.size());
            p.u.push_back(0.5 * std::erfc(-y / std::sqrt(2.0)));
            p.f.push_back(std::exp(-0.5 * y * y) / std::sqrt(2 * M_PI));
            sum += y;
            sum2 += y * y;
        }
        p.cluster_start.push_back((int) p.row_index.size());
        const double a = 1 - icc, b = a + m * icc;
        exact -= 0.5 * (m * std::log(2 * M_PI) + (m - 1) * std::log(a) +
                        std::log(b) + (sum2 - icc * sum * sum / b) / a);
    }
    p.n_clusters = (int) sizes.size();
    p.zero.assign(p.u.size(), 0.0);
    p.par = std::sqrt(icc);
    p.centre.assign(sizes.size(), NAN);
    p.scale.assign(sizes.size(), NAN);
    return exact;
}

TEST(AdaptiveOneFactor, GaussianIsExactWithAnyNodeCount)
{
    struct Case { double icc; int rows; int nodes; };
    const Case cases[] = {{0.1, 1, 1}, {0.5, 10, 3}, {0.95, 200, 9},
                          {0.99, 50, 15}, {0.3, 500, 1}};
    for (const Case &c : cases) {
        OneFactor p;
        const double exact = gaussian_clusters(p, std::vector<int>(4, c.rows),
                                               c.icc, 11);
        gauss_hermite_normal(c.nodes, p.x, p.w);
        p.run();
        EXPECT_NEAR(-p.negloglik, exact, 1e-9 * std::fabs(exact))
            << "icc " << c.icc << " rows " << c.rows << " nodes " << c.nodes;
        for (int g = 0; g < p.n_clusters; ++g) {
            // the posterior of the factor on the normal scale is
            // N(mean, 1 / (1 + m rho^2 / (1 - rho^2)))
            const double sd = 1.0 / std::sqrt(1 + c.rows * c.icc / (1 - c.icc));
            EXPECT_NEAR(p.scale[g], sd, 1e-6 * sd);
            EXPECT_LE(std::fabs(p.centre[g]), 6.0);
        }
    }
}

TEST(AdaptiveOneFactor, RulesGivenAreUsedAsTheyAre)
{
    OneFactor p;
    gaussian_clusters(p, {3, 5, 1}, 0.6, 5);
    gauss_hermite_normal(7, p.x, p.w);
    p.run();
    const double searched = p.negloglik;
    const std::vector<double> centre = p.centre, scale = p.scale;
    p.max_newton = 0;
    p.run();
    EXPECT_EQ(p.negloglik, searched);
    EXPECT_EQ(p.centre, centre);
    EXPECT_EQ(p.scale, scale);
    // centre 0 and scale 1 make the plain Gauss-Hermite rule of the prior;
    // a centre that is not finite and a scale that is not positive become
    // those
    p.centre.assign(3, NAN);
    p.scale.assign(3, -1.0);
    p.run();
    EXPECT_EQ(p.centre, std::vector<double>(3, 0.0));
    EXPECT_EQ(p.scale, std::vector<double>(3, 1.0));
}

TEST(AdaptiveOneFactor, EdgeCases)
{
    OneFactor p;
    gaussian_clusters(p, {2, 0, 3}, 0.5, 7);  // an empty cluster in between
    gauss_hermite_normal(9, p.x, p.w);
    p.run();
    OneFactor q = p;  // the same rows without the empty cluster
    q.cluster_start = {0, 2, 5};
    q.n_clusters = 2;
    q.centre.assign(2, NAN);
    q.scale.assign(2, NAN);
    q.run();
    // the empty cluster integrates 1 (up to the rule's rounding)
    EXPECT_NEAR(p.negloglik, q.negloglik, 1e-13);
    EXPECT_EQ(p.centre[1], 0.0);

    p.n_clusters = 0;
    p.run();
    EXPECT_EQ(p.negloglik, 0.0);
    EXPECT_EQ(p.par_grad, 0.0);

    q.x.clear();
    q.w.clear();
    q.run();
    EXPECT_TRUE(std::isnan(q.negloglik));
}

TEST(AdaptiveOneFactor, OneAndTwoThreadsAgree)
{
    OneFactor p;
    std::vector<int> sizes;
    for (int g = 0; g < 40; ++g) sizes.push_back(1 + g % 9);
    gaussian_clusters(p, sizes, 0.7, 3);
    p.family = 4;  // Gumbel: a search that is not a single Newton step
    p.par = 2.0;
    gauss_hermite_normal(15, p.x, p.w);
    omp_set_num_threads(1);
    p.run();
    const double one = p.negloglik, grad_one = p.par_grad;
    omp_set_num_threads(2);
    p.centre.assign(40, NAN);
    p.run();
    EXPECT_NEAR(p.negloglik, one, 1e-12 * std::fabs(one));
    EXPECT_NEAR(p.par_grad, grad_one, 1e-10 * std::fabs(grad_one));
}

TEST(AdaptiveBifactor, IndependentRowLevelIsTheOneFactorModel)
{
    // With an independent row level and a one-node row rule the bi-factor
    // likelihood is the one-factor one under the same adapted rules.
    OneFactor p;
    gaussian_clusters(p, {4, 1, 7}, 0.8, 9);
    p.family = 2;  // Clayton
    p.par = 3.0;
    gauss_hermite_normal(11, p.x, p.w);
    p.run();

    const int n_rows = (int) p.u.size(), n_resp = 1, cont = 1;
    const int fam_c = 2, fam_r = 10, rot = 0, n0 = 11, n1 = 1, row_adaptive = 0;
    const int no_row_grad = 0;
    const double par_r = 0.0, par2 = 0.0, node1 = 0.5, weight1 = 1.0;
    std::vector<double> centre(3, NAN), scale(3, NAN);
    double negloglik = -1.0;
    bifactor_negloglik_adaptive(
        p.u.data(), p.u.data(), nullptr, nullptr, p.f.data(), &n_rows, &n_resp, &cont, &fam_c,
        &fam_r, &rot, &rot, &p.par, &par_r, &par2, &par2, p.row_index.data(),
        p.cluster_start.data(), &p.n_clusters, p.x.data(), p.w.data(), &n0,
        centre.data(), scale.data(), &p.max_newton, &node1, &weight1, &n1,
        &row_adaptive, &negloglik, &no_row_grad, nullptr, nullptr, nullptr, nullptr, nullptr,
        &kNoRowRules, nullptr, nullptr);
    EXPECT_NEAR(negloglik, p.negloglik, 1e-10 * std::fabs(p.negloglik));
    for (int g = 0; g < 3; ++g) {
        EXPECT_NEAR(centre[g], p.centre[g], 1e-8);
        EXPECT_NEAR(scale[g], p.scale[g], 1e-6);
    }
}

// Derivatives in the rows' scores against central differences of the
// routine's own negative log-likelihood under fixed adapted rules (given
// centres and scales, no search). Each row is (u, ubar, f); the upper score
// moves with its complement and with f, so that u - f stays where it is,
// the lower score u - f by moving f alone.
struct RowCase {
    int family, rotation;
    double par, par2;
};

const RowCase kRowCases[] = {
    {0, 0, 0.6, 0.0},  {0, 0, -0.4, 0.0}, {1, 0, 0.5, 5.0},  {1, 0, -0.3, 3.0},
    {2, 0, 2.0, 0.0},  {2, 90, 1.5, 0.0}, {2, 180, 2.0, 0.0}, {2, 270, 1.0, 0.0},
    {3, 0, 4.0, 0.0},  {3, 0, -3.0, 0.0}, {4, 0, 1.8, 0.0},   {4, 90, 1.5, 0.0},
    {4, 180, 2.5, 0.0}, {5, 0, 2.0, 0.0}, {5, 270, 1.6, 0.0}, {6, 0, 3.0, 0.0},
    {6, 0, 0.4, 0.0},  {9, 0, 0.5, 0.0},  {9, 90, -0.7, 0.0},
    // Huesler-Reiss unrotated (or turned by 270) is left out: at the row far
    // in the upper tail its probability moves by 5e-12 of itself over the
    // difference's step, below its rounding, so no difference can check it.
    {7, 0, 1.5, 0.0},  {7, 180, 0.8, 0.0}, {8, 90, 2.5, 0.0}, {8, 180, 1.5, 0.0},
};

// Two clusters of three rows each, rows in an order of their own.
OneFactor row_problem(const RowCase &c, bool continuous)
{
    OneFactor p;
    p.family = c.family;
    p.rotation = c.rotation;
    p.par = c.par;
    p.par2 = c.par2;
    p.continuous = continuous;
    p.max_newton = 0;
    p.want_row_grad = 1;
    p.n_margin_par = 0;
    p.row_index = {4, 1, 2, 0, 5, 3};
    p.cluster_start = {0, 3, 6};
    p.n_clusters = 2;
    p.centre = {0.3, -0.2};
    p.scale = {0.9, 1.1};
    gauss_hermite_normal(9, p.x, p.w);
    if (continuous) {
        p.u = {0.1, 0.45, 0.8, 0.97, 0.3, 0.62};
        p.f.assign(6, 0.7);
    } else {
        // lowest category (u - f = 0), inner rows, a row far in the upper
        // tail with its complement, the highest category (u = 1, ubar = 0)
        const double tail = 1.0 - 1e-12;
        p.u = {0.3, 0.7, 0.95, tail, 1.0, 0.55};
        p.f = {0.3, 0.25, 0.2, 3e-12, 0.15, 0.1};
    }
    p.u_bar.resize(6);
    for (int r = 0; r < 6; ++r) p.u_bar[r] = 1.0 - p.u[r];
    p.zero.assign(6, 0.0);
    return p;
}

// Five-point central difference of the negative log-likelihood in t, the
// problem at t given by move(p, t).
template <class Move>
double central_difference(const OneFactor &base, double h, Move move)
{
    auto at = [&](double t) {
        OneFactor q = base;
        q.want_row_grad = 0;
        move(q, t);
        q.run();
        return q.negloglik;
    };
    return (at(-2 * h) - 8 * at(-h) + 8 * at(h) - at(2 * h)) / (12 * h);
}

TEST(AdaptiveOneFactor, RowScoreDerivativesMatchCentralDifferences)
{
    // One thread, so that the sums over the clusters are merged in one order
    // and the outputs with and without the row derivatives compare exactly.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (const RowCase &c : kRowCases) {
        for (bool continuous : {true, false}) {
            OneFactor p = row_problem(c, continuous);
            p.run();
            OneFactor plain = p;
            plain.want_row_grad = 0;
            plain.run();
            EXPECT_EQ(p.negloglik, plain.negloglik);
            EXPECT_EQ(p.par_grad, plain.par_grad);
            for (int r = 0; r < 6; ++r) {
                SCOPED_TRACE(::testing::Message()
                             << "family " << c.family << " rotation " << c.rotation
                             << " par " << c.par << (continuous ? " continuous" : " discrete")
                             << " row " << r);
                const double u = p.u[r], ubar = p.u_bar[r], f = p.f[r];
                const double up = p.row_grad_upper[r], low = p.row_grad_lower[r];
                ASSERT_TRUE(std::isfinite(up) && std::isfinite(low));
                if (continuous) {
                    const double h = 1e-3 * std::fmin(u, ubar);
                    const double num = central_difference(p, h, [r](OneFactor &q, double t) {
                        q.u[r] += t;
                    });
                    EXPECT_NEAR(up, num, 1e-6 * std::fmax(std::fabs(num), 1.0));
                    EXPECT_EQ(low, 0.0);
                    continue;
                }
                if (ubar > 0.0) {
                    const double h = 1e-3 * std::fmin(ubar, f);
                    const double num = central_difference(p, h, [r](OneFactor &q, double t) {
                        q.u[r] += t;
                        q.u_bar[r] -= t;
                        q.f[r] += t;
                    });
                    EXPECT_NEAR(up, num, 1e-6 * std::fmax(std::fabs(num), 1.0));
                } else {
                    EXPECT_EQ(up, 0.0);  // nothing above the highest category
                }
                if (u - f > 0.0) {
                    const double h = 1e-3 * std::fmin(u - f, f);
                    const double num = central_difference(p, h, [r](OneFactor &q, double t) {
                        q.f[r] -= t;
                    });
                    EXPECT_NEAR(low, num, 1e-6 * std::fmax(std::fabs(num), 1.0));
                } else {
                    EXPECT_EQ(low, 0.0);  // nothing below the lowest category
                }
            }
        }
    }
    omp_set_num_threads(threads);
}

TEST(AdaptiveOneFactor, RowScoreDerivativesEdges)
{
    // A rule without nodes gives NaN for every row.
    OneFactor p = row_problem(kRowCases[0], true);
    p.x.clear();
    p.w.clear();
    p.run();
    for (int r = 0; r < 6; ++r) EXPECT_TRUE(std::isnan(p.row_grad_upper[r]));
    // Not asked for: the outputs are not written.
    p = row_problem(kRowCases[0], false);
    p.want_row_grad = 0;
    p.run();
    for (int r = 0; r < 6; ++r) EXPECT_EQ(p.row_grad_upper[r], -1.0);
}

}  // namespace
