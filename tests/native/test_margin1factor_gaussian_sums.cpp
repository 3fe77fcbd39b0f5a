// Continuous clusters under the Gaussian copula are summed once per cluster
// (GaussianCluster in margin1factor_model.h) instead of row by row at every
// node. The two paths run the same model by different operations: here one
// cluster at a time goes through both, under the same rule (a fixed rule on
// (0, 1) and an adapted rule at the posterior mode), and every output is
// held to the row-by-row one. Rounding enters the two paths at different
// places, so the bound is relative to the size of the terms that are summed
// (the posterior mean of the sum over rows of each row's term for the value
// and the gradient, rho (|E[y]| + |rho x|) / (r phi(x)) for a row's score
// derivative). Clusters with rows at the edges keep the row-by-row path;
// where a single row's density underflows at every node, the per-cluster
// sums keep the likelihood, which the exact multivariate normal one checks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "adaptive_rule.h"
#include "gauss_legendre.h"
#include "margin1factor_model.h"

namespace {

constexpr double kBound = 1e-13;

// One cluster of m continuous rows under the Gaussian copula with
// parameter rho, drawn from the model (factor value eta on the normal
// scale), with a normal margin's derivatives in two parameters.
struct Cluster {
    std::vector<double> u, f, du1, du2, dd1, dd2;
    std::vector<int> row_index, cluster_start;
};

Cluster make_cluster(int m, double rho, double eta, unsigned seed)
{
    Cluster c;
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    const double s = std::sqrt((1.0 - rho) * (1.0 + rho));
    for (int i = 0; i < m; ++i) {
        const double z = rho * eta + s * normal(gen);
        const double f = std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI) / 1.7;
        c.u.push_back(0.5 * std::erfc(-z / std::sqrt(2.0)));
        c.f.push_back(f);
        c.du1.push_back(-f);
        c.du2.push_back(-f * z);
        c.dd1.push_back(f * z / 1.7);
        c.dd2.push_back(f * (z * z - 1.0));
        c.row_index.push_back(m - 1 - i);  // rows in an order of their own
    }
    c.cluster_start = {0, m};
    return c;
}

struct Outputs {
    double sums[kAccumulators] = {0.0, 0.0, 0.0, 0.0};
    std::vector<double> up, low;
};

// The cluster's arguments, writing the row derivatives into o.
Margin1FactorArgs cluster_args(const Cluster &c, double rho, int n_nodes, Outputs *o)
{
    return {c.u.data(), nullptr, c.f.data(), c.du1.data(), c.du2.data(),
            c.dd1.data(), c.dd2.data(), c.row_index.data(), c.cluster_start.data(),
            n_nodes, true, true, true, true, 0, 0, rho, 0.0,
            StudentTConstants{0.0, 0.0}, o->up.data(), o->low.data()};
}

// The cluster's contribution under the rule (nodes, bars, weights), by the
// per-cluster sums (gaussian) or row by row.
Outputs contribution(const Cluster &c, double rho, const std::vector<double> &nodes,
                     const double *bars, const std::vector<double> &weights,
                     bool gaussian)
{
    const int m = (int) c.u.size();
    Outputs o;
    o.up.assign(m, -7.0);
    o.low.assign(m, -7.0);
    const Margin1FactorArgs a = cluster_args(c, rho, (int) nodes.size(), &o);
    std::vector<double> row_x(m);
    std::vector<int> of_pos(m);
    DistinctRows D = prepare_rows(a, 0, m, of_pos.data(), row_x.data());
    EXPECT_TRUE(D.gaussian.on);
    D.gaussian.on = gaussian;
    cluster_contribution(a, 0, nodes.data(), bars, weights.data(), o.sums, &D);
    return o;
}

// The sizes of the terms that the outputs sum, row by row: for the value
// and gradient, the posterior means of the sums over rows of |row term|
// (|log c + log f|, |d log c / d rho|, |(df/deta) / f| + |du/deta d log c /
// du|); for row i's score derivative, rho (|E[y]| + |rho x_i|) /
// (r phi(x_i)).
Outputs term_sizes(const Cluster &c, double rho, const std::vector<double> &nodes,
                   const double *bars, const std::vector<double> &weights)
{
    const int m = (int) c.u.size(), n = (int) nodes.size();
    const double r = (1.0 - rho) * (1.0 + rho);
    std::vector<double> x(m), log_lik(n, 0.0), size(kAccumulators * n, 0.0), y(n);
    for (int i = 0; i < m; ++i) x[i] = qnorm_approx_pair(c.u[i], 1.0 - c.u[i]);
    for (int j = 0; j < n; ++j) {
        y[j] = qnorm_approx_pair(nodes[j], bars ? bars[j] : 1.0 - nodes[j]);
        double *at = &size[kAccumulators * j];
        for (int i = 0; i < m; ++i) {
            const double log_c = gaussian_log_density_scores(x[i], y[j], rho);
            const double q = rho * (y[j] - rho * x[i]) / r * inverse_normal_pdf(x[i]);
            log_lik[j] += log_c + std::log(c.f[i]);
            at[0] += std::fabs(log_c + std::log(c.f[i]));
            at[1] += std::fabs(gaussian_dlog_density_drho_scores(x[i], y[j], rho));
            at[2] += std::fabs(c.dd1[i] / c.f[i]) + std::fabs(c.du1[i] * q);
            at[3] += std::fabs(c.dd2[i] / c.f[i]) + std::fabs(c.du2[i] * q);
        }
    }
    double top = -INFINITY, total = 0.0, mean_y = 0.0;
    for (int j = 0; j < n; ++j) top = std::fmax(top, log_lik[j]);
    for (int j = 0; j < n; ++j) total += weights[j] * std::exp(log_lik[j] - top);
    Outputs o;
    for (int j = 0; j < n; ++j) {
        const double p = weights[j] * std::exp(log_lik[j] - top) / total;
        for (int s = 0; s < kAccumulators; ++s) o.sums[s] += p * size[kAccumulators * j + s];
        mean_y += p * y[j];
    }
    for (int i = 0; i < m; ++i)
        o.up.push_back(std::fabs(rho) * (std::fabs(mean_y) + std::fabs(rho * x[i])) / r *
                       inverse_normal_pdf(x[i]));
    return o;
}

// The standard normal rule of the adapted rules: 15 equally spaced nodes
// with normal weights, summing to 1 (any rule serves to compare the two
// paths, and a rule adapted to a Gaussian integrand integrates it exactly
// when its weights sum to 1).
void normal_rule(std::vector<double> &x, std::vector<double> &w)
{
    double total = 0.0;
    for (int j = 0; j < 15; ++j) {
        x.push_back(-4.0 + 8.0 * (j + 0.5) / 15);
        w.push_back(std::exp(-0.5 * x.back() * x.back()));
        total += w.back();
    }
    for (double &wj : w) wj /= total;
}

TEST(Margin1FactorGaussianSums, WithinBoundOfRowByRow)
{
    std::vector<double> legendre, legendre_w, x, w;
    gauss_legendre_01(15, legendre, legendre_w);
    normal_rule(x, w);
    const char *slot[] = {"value", "rho derivative", "margin derivative 1",
                          "margin derivative 2"};
    for (double rho : {-0.9, 0.0, 0.3, 0.9, 0.99})
        for (int m : {1, 2, 3, 7, 20, 100, 500}) {
            const Cluster c = make_cluster(m, rho, 0.7, 11 + m);
            // The posterior of the factor's normal score is normal with this
            // centre and scale: the rule adapted to it, as a search finds it.
            const double r = (1.0 - rho) * (1.0 + rho);
            double sum_x = 0.0;
            for (double u : c.u) sum_x += qnorm_approx_pair(u, 1.0 - u);
            const double centre = rho * sum_x / (m * rho * rho + r);
            const double scale = std::sqrt(r / (m * rho * rho + r));
            std::vector<double> nodes(15), bars(15), weights(15);
            adapted_rule(centre, scale, x.data(), w.data(), 15, kWideRange,
                         nodes.data(), bars.data(), weights.data());
            struct Rule {
                const char *name;
                const std::vector<double> &nodes, &weights;
                const double *bars;
            };
            const Rule rules[] = {{"fixed", legendre, legendre_w, nullptr},
                                  {"adapted", nodes, weights, bars.data()}};
            for (const Rule &rule : rules) {
                SCOPED_TRACE(std::string(rule.name) + " rule, rho " + std::to_string(rho) +
                             ", " + std::to_string(m) + " rows");
                const Outputs fast =
                    contribution(c, rho, rule.nodes, rule.bars, rule.weights, true);
                const Outputs rows =
                    contribution(c, rho, rule.nodes, rule.bars, rule.weights, false);
                const Outputs size = term_sizes(c, rho, rule.nodes, rule.bars, rule.weights);
                for (int s = 0; s < kAccumulators; ++s)
                    EXPECT_LE(std::fabs(fast.sums[s] - rows.sums[s]), kBound * size.sums[s])
                        << slot[s] << ": " << fast.sums[s] << " against " << rows.sums[s];
                for (int i = 0; i < m; ++i) {
                    EXPECT_LE(std::fabs(fast.up[i] - rows.up[i]), kBound * size.up[i])
                        << "row " << i << ": " << fast.up[i] << " against " << rows.up[i];
                    EXPECT_EQ(fast.low[i], 0.0) << "row " << i;
                }
            }
        }
}

// Rows that the per-cluster sums leave to the row-by-row path.
TEST(Margin1FactorGaussianSums, EdgesTakeTheRowPath)
{
    struct Edge {
        const char *name;
        double u, f, rho;
    };
    const Edge edges[] = {
        {"u = 0", 0.0, 0.3, 0.5},          {"u = 1", 1.0, 0.3, 0.5},
        {"density 0", 0.4, 0.0, 0.5},      {"density infinite", 0.4, INFINITY, 0.5},
        {"1 / phi(x) overflows", 1e-320, 0.3, 0.5}, {"rho = 1", 0.4, 0.3, 1.0},
        {"density NaN", 0.4, NAN, 0.5},
    };
    for (const Edge &edge : edges) {
        SCOPED_TRACE(edge.name);
        Cluster c = make_cluster(3, 0.5, 0.0, 5);
        c.u[1] = edge.u;
        c.f[1] = edge.f;
        Outputs o;
        o.up.assign(3, 0.0);
        o.low.assign(3, 0.0);
        const Margin1FactorArgs a = cluster_args(c, edge.rho, 15, &o);
        // room for the rows as prepare_rows() may fill it
        std::vector<double> row_x(kRowXPerRow * 3);
        std::vector<int> of_pos(3);
        EXPECT_FALSE(prepare_rows(a, 0, 3, of_pos.data(), row_x.data()).gaussian.on);
    }
}

// Log-density of z under a standard normal with exchangeable correlation s:
// |R| = (1 - s)^(n-1) (1 + (n-1) s), R^-1 = (I - s / (1 + (n-1) s) 1 1') / (1 - s).
double exchangeable_normal_logdensity(const std::vector<double> &z, double s)
{
    const double n = (double) z.size();
    double sum = 0.0, sum_sq = 0.0;
    for (double zi : z) {
        sum += zi;
        sum_sq += zi * zi;
    }
    const double a = 1.0 + (n - 1.0) * s;
    return -0.5 * (n * std::log(2.0 * M_PI) + (n - 1.0) * std::log(1.0 - s) + std::log(a) +
                   (sum_sq - s / a * sum * sum) / (1.0 - s));
}

TEST(Margin1FactorGaussianSums, RowFarFromTheFactorKeepsTheLikelihood)
{
    // Under rho = 0.99 nineteen rows near -3 and one at 6: at every node the
    // last row's copula density underflows (log c near -2000), so that row
    // by row every node's likelihood is 0 and the cluster's is not a number. The cluster's likelihood is that
    // of the multivariate normal (correlation rho^2) over the margins, and
    // an adapted rule at its exact centre and scale integrates it exactly.
    const double rho = 0.99, r = (1.0 - rho) * (1.0 + rho);
    std::vector<double> z(19, -3.0);
    for (int i = 0; i < 19; ++i) z[i] += 0.01 * (i - 9);
    z.push_back(6.0);
    const int m = (int) z.size();
    Cluster c;
    double sum = 0.0, log_phi = 0.0;
    for (int i = 0; i < m; ++i) {
        c.u.push_back(0.5 * std::erfc(-z[i] / std::sqrt(2.0)));
        c.f.push_back(1.0);
        c.du1.push_back(0.0);
        c.du2.push_back(0.0);
        c.dd1.push_back(0.0);
        c.dd2.push_back(0.0);
        c.row_index.push_back(i);
        const double x = qnorm_approx_pair(c.u[i], 1.0 - c.u[i]);
        sum += x;
        log_phi += -0.5 * x * x - 0.5 * std::log(2.0 * M_PI);
        z[i] = x;
    }
    c.cluster_start = {0, m};
    std::vector<double> x, w, nodes(15), bars(15), weights(15);
    normal_rule(x, w);
    adapted_rule(rho * sum / (m * rho * rho + r), std::sqrt(r / (m * rho * rho + r)),
                 x.data(), w.data(), 15, kWideRange, nodes.data(), bars.data(),
                 weights.data());
    const double exact = -(exchangeable_normal_logdensity(z, rho * rho) - log_phi);
    const Outputs fast = contribution(c, rho, nodes, bars.data(), weights, true);
    EXPECT_NEAR(fast.sums[kNegloglik], exact, 1e-9 * std::fabs(exact));
    const Outputs rows = contribution(c, rho, nodes, bars.data(), weights, false);
    EXPECT_FALSE(std::isfinite(rows.sums[kNegloglik]));
}

}  // namespace
