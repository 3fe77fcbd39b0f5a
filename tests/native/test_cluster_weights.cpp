// The clusters' terms of the adaptive engines: each cluster's
// log-likelihood as an output, against the closed-form compound-symmetry
// likelihood of the Gaussian one-factor model, and the weight of a cluster,
// which multiplies its terms (value, parameter derivative and its rows'
// derivatives) as that many copies of the cluster would; the bi-factor
// routine's terms add up to its total and equal each cluster run alone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engines.h"

namespace {

// The n-point Gauss-Hermite rule of the standard normal (weights summing to
// 1): roots of the physicists' Hermite polynomial by Newton's method from
// the usual asymptotic starting values, z = sqrt(2) t, w = w_t / sqrt(pi).
void hermite_rule(int n, std::vector<double> &z, std::vector<double> &w)
{
    z.assign(n, 0.0);
    w.assign(n, 0.0);
    const double pim4 = std::pow(M_PI, -0.25);
    double t = 0.0;
    // Only the non-negative half of the roots is solved for; the rest follow by symmetry, so nodes
    // run from the largest down. With n = 5 there are three passes, and the last, i = 2, is its
    // own mirror (5 - 1 - 2 = 2), the root at zero.
    for (int i = 0; i < (n + 1) / 2; ++i) {
        // Each start builds on the root just found, so t must keep its value between passes. The
        // stored z are already scaled by sqrt(2), hence the division that takes them back to the
        // scale of t.
        if (i == 0) t = std::sqrt(2.0 * n + 1) - 1.85575 * std::pow(2.0 * n + 1, -1.0 / 6);
        else if (i == 1) t -= 1.14 * std::pow((double) n, 0.426) / t;
        else if (i == 2) t = 1.86 * t - 0.86 * z[0] / std::sqrt(2.0);
        else if (i == 3) t = 1.91 * t - 0.91 * z[1] / std::sqrt(2.0);
        else t = 2.0 * t - z[i - 2] / std::sqrt(2.0);
        double dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            // The recurrence runs on the orthonormal polynomials, whose values stay moderate where
            // the plain ones grow very fast. After it, p1 is the polynomial of degree n at t and
            // p2 that of degree n - 1.
            double p1 = pim4, p2 = 0.0;
            for (int j = 1; j <= n; ++j) {
                const double p3 = p2;
                p2 = p1;
                p1 = t * std::sqrt(2.0 / j) * p2 - std::sqrt((j - 1.0) / j) * p3;
            }
            // The derivative of the orthonormal polynomial of degree n is sqrt(2n) times the one
            // of degree n - 1, so Newton needs no second recurrence. The last value is kept for
            // the weight.
            dp = std::sqrt(2.0 * n) * p2;
            const double step = p1 / dp;
            t -= step;
            // The threshold is absolute, and rounding at a large root can keep the step above it;
            // the cap of 100 iterations then ends the loop.
            if (std::fabs(step) < 1e-15) break;
        }
        z[i] = std::sqrt(2.0) * t;
        z[n - 1 - i] = -z[i];
        // For n = 1, dp * dp = 2 / sqrt(pi), so the weight is sqrt(pi) / sqrt(pi) = 1, the whole
        // mass at the single node.
        w[i] = w[n - 1 - i] = 2.0 / (dp * dp) / std::sqrt(M_PI);
    }
}

// Gaussian clusters of the given sizes, scores of y = sqrt(icc) W +
// sqrt(1 - icc) E, with each cluster's exact log-likelihood.
struct Clusters {
    // One entry per row: u is the normal distribution function at y, f the normal density at y,
    // and zero a column of zeros for the arguments that need one.
    std::vector<double> u, f, zero;
    // Cluster g owns the entries cluster_start[g] up to, but not including, cluster_start[g + 1]
    // of row_index, so cluster_start has n_clusters + 1 entries.
    std::vector<int> row_index, cluster_start;
    // One value per cluster, filled by gaussian_clusters only; cluster_alone leaves it empty.
    std::vector<double> exact;
    int n_clusters = 0;
};

Clusters gaussian_clusters(const std::vector<int> &sizes, double icc, unsigned seed)
{
    Clusters c;
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    c.cluster_start.assign(1, 0);
    for (int m : sizes) {
        // One draw shared by all rows of the cluster. It gives any two of them correlation icc,
        // while each row keeps variance 1.
        const double wg = normal(gen);
        double sum = 0.0, sum2 = 0.0;
        for (int k = 0; k < m; ++k) {
            const double y = std::sqrt(icc) * wg + std::sqrt(1 - icc) * normal(gen);
            c.row_index.push_back((int) c.u.size());
            c.u.push_back(0.5 * std::erfc(-y / std::sqrt(2.0)));
            c.f.push_back(std::exp(-0.5 * y * y) / std::sqrt(2 * M_PI));
            sum += y;
            sum2 += y * y;
        }
        c.cluster_start.push_back((int) c.row_index.size());
        // The covariance matrix has eigenvalue a, m - 1 times, and b once, which gives both the
        // determinant and the quadratic form without a matrix. With m = 4 and icc = 0.4, a = 0.6
        // and b = 2.2. With m = 1, b = 1 and the expression reduces to the standard normal
        // log-density.
        const double a = 1 - icc, b = a + m * icc;
        c.exact.push_back(-0.5 * (m * std::log(2 * M_PI) + (m - 1) * std::log(a) +
                                  std::log(b) + (sum2 - icc * sum * sum / b) / a));
    }
    c.n_clusters = (int) sizes.size();
    // Must follow the loop, since its length is the final number of rows.
    c.zero.assign(c.u.size(), 0.0);
    return c;
}

// The scalars start as NaN, so one that is never written fails its comparison instead of passing
// by chance.
struct Result {
    double negloglik = NAN, par_grad = NAN;
    std::vector<double> loglik, row_grad;
};

// The weighted one-factor routine on clusters c (weights: null for none),
// family 'family' at par, with the rows' derivatives.
Result run_one_factor(const Clusters &c, const double *weights, int family, double par,
                      int n_nodes)
{
    std::vector<double> x, w;
    hermite_rule(n_nodes, x, w);
    // Fresh for every call, so no run starts from the centres or scales of another.
    std::vector<double> centre(c.n_clusters, NAN), scale(c.n_clusters, NAN);
    const int n_margin_par = 0, continuous = 1, want_margin_grad = 0, rotation = 0;
    const int max_newton = 30, want_row_grad = 1;
    const double par2 = 0.0;
    double margin_grad[2] = {0.0, 0.0};
    std::vector<double> lower(c.u.size(), 0.0);
    Result r;
    r.loglik.assign(c.n_clusters, -1.0);
    // Filled with -1 rather than 0: a cluster of weight 0 must have derivatives of 0, and the test
    // can then tell a written zero from an untouched entry.
    r.row_grad.assign(c.u.size(), -1.0);
    margin1factor_adaptive_full(
        c.u.data(), c.f.data(), c.zero.data(), c.zero.data(), c.zero.data(), c.zero.data(),
        nullptr, &n_margin_par, &continuous, &want_margin_grad, &family, &rotation, &par,
        &par2, c.row_index.data(), c.cluster_start.data(), &c.n_clusters, x.data(),
        w.data(), &n_nodes, centre.data(), scale.data(), &max_newton, &r.negloglik,
        margin_grad, &r.par_grad, &want_row_grad, r.row_grad.data(), lower.data(), weights,
        r.loglik.data(), false, nullptr);
    return r;
}

// Cluster g of c alone.
Clusters cluster_alone(const Clusters &c, int g)
{
    Clusters one;
    // Rows are fetched through row_index and renumbered from 0, so row j of the result is the j-th
    // row of cluster g.
    for (int k = c.cluster_start[g]; k < c.cluster_start[g + 1]; ++k) {
        const int r = c.row_index[k];
        // The index is taken before the push, while the size of u still equals the new row's
        // position.
        one.row_index.push_back((int) one.u.size());
        one.u.push_back(c.u[r]);
        one.f.push_back(c.f[r]);
    }
    one.cluster_start = {0, (int) one.u.size()};
    one.n_clusters = 1;
    one.zero.assign(one.u.size(), 0.0);
    return one;
}

TEST(ClusterTerms, OneFactorGaussianTermsAreTheClosedForm)
{
    const Clusters c = gaussian_clusters({1, 4, 9, 30}, 0.4, 3);
    // The parameter is the correlation of a row with the factor W, which is sqrt(icc), not icc,
    // the correlation between two rows.
    const Result r = run_one_factor(c, nullptr, 0, std::sqrt(0.4), 7);
    double total = 0.0;
    for (int g = 0; g < c.n_clusters; ++g) {
        EXPECT_NEAR(r.loglik[g], c.exact[g], 1e-9 * std::fabs(c.exact[g])) << "cluster " << g;
        total += r.loglik[g];
    }
    // The routine's total has the opposite sign to its per-cluster terms.
    EXPECT_NEAR(-r.negloglik, total, 1e-12 * std::fabs(total));
}

TEST(ClusterTerms, AClusterOfWeightWCountsAsWCopies)
{
    const Clusters c = gaussian_clusters({3, 5, 2, 6}, 0.3, 5);
    // A doubled cluster, a dropped one, an unchanged one and a fractional one.
    const double weights[] = {2.0, 0.0, 1.0, 0.25};
    for (int family : {0, 2, 4}) {
        // Family 0 takes a correlation, which must lie inside (-1, 1); 1.4 is a valid dependence
        // parameter for both other families.
        const double par = family == 0 ? 0.5 : 1.4;
        const Result all = run_one_factor(c, nullptr, family, par, 11);
        const Result weighted = run_one_factor(c, weights, family, par, 11);
        double value = 0.0, par_grad = 0.0;
        for (int g = 0; g < c.n_clusters; ++g) {
            const Result alone = run_one_factor(cluster_alone(c, g), nullptr, family, par, 11);
            // the terms come out unweighted
            EXPECT_NEAR(weighted.loglik[g], all.loglik[g], 1e-12 * std::fabs(all.loglik[g]));
            EXPECT_NEAR(all.loglik[g], -alone.negloglik, 1e-12 * std::fabs(alone.negloglik));
            value += weights[g] * alone.negloglik;
            par_grad += weights[g] * alone.par_grad;
            // k walks the cluster in the full data while j counts the same rows in the
            // single-cluster run: for g = 1, k goes from 3 to 7 and j from 0 to 4.
            for (int k = c.cluster_start[g], j = 0; k < c.cluster_start[g + 1]; ++k, ++j) {
                const int row = c.row_index[k];
                EXPECT_NEAR(weighted.row_grad[row], weights[g] * alone.row_grad[j],
                            1e-12 * (1 + std::fabs(alone.row_grad[j])))
                    << "family " << family << " cluster " << g;
            }
        }
        EXPECT_NEAR(weighted.negloglik, value, 1e-12 * std::fabs(value)) << "family " << family;
        // Like the value, the derivative must be the weighted sum over clusters, here 2, 0, 1 and
        // 0.25 times those of the single runs.
        EXPECT_NEAR(weighted.par_grad, par_grad, 1e-10 * (1 + std::fabs(par_grad)))
            << "family " << family;
    }
}

TEST(ClusterTerms, BifactorTermsAddUpAndEqualEachClusterAlone)
{
    // two responses, a Gumbel cluster level and a Gaussian row level
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> unif(0.02, 0.98);
    const int sizes[] = {2, 5, 1, 3};
    const int n_clusters = 4, n_resp = 2;
    std::vector<int> starts = {0};
    int n_rows = 0;
    // Running totals: sizes 2, 5, 1, 3 give starts 0, 2, 7, 8, 11, and n_rows ends at 11.
    for (int m : sizes) starts.push_back(n_rows += m);
    // Stored by column: row r of response i is at r + i * n_rows. Densities of 1 have log 0 and
    // leave the likelihood to the copulas.
    std::vector<double> u(n_rows * n_resp), dens(n_rows * n_resp, 1.0);
    for (double &x : u) x = unif(gen);
    const int cont[] = {1, 1}, fam_c[] = {4, 4}, fam_r[] = {0, 0}, rot[] = {0, 0};
    const double par_c[] = {1.5, 1.8}, par_r[] = {0.4, 0.6}, par2[] = {0.0, 0.0};
    std::vector<double> x0, w0, x1, w1;
    hermite_rule(9, x0, w0);
    hermite_rule(5, x1, w1);
    const int n0 = 9, n1 = 5, max_newton = 30, row_adaptive = 1, no_grad = 0, no_row_rules = 0;
    // Runs any set of rows with the same parameters and rules; a null terms asks for the total
    // only.
    auto run = [&](const std::vector<double> &uu, const std::vector<double> &dd, int rows,
                   const std::vector<int> &index, const std::vector<int> &cs, int nc,
                   std::vector<double> *terms) {
        std::vector<double> centre(nc, NAN), scale(nc, NAN);
        double negloglik = NAN;
        bifactor_negloglik_adaptive(
            uu.data(), uu.data(), nullptr, nullptr, dd.data(), &rows, &n_resp, cont, fam_c,
            fam_r, rot, rot, par_c, par_r, par2, par2, index.data(), cs.data(), &nc,
            x0.data(), w0.data(), &n0, centre.data(), scale.data(), &max_newton, x1.data(),
            w1.data(), &n1, &row_adaptive, &negloglik, &no_grad, nullptr, nullptr, nullptr,
            nullptr, nullptr, &no_row_rules, terms ? terms->data() : nullptr, nullptr);
        return negloglik;
    };
    std::vector<int> index(n_rows);
    for (int r = 0; r < n_rows; ++r) index[r] = r;
    std::vector<double> terms(n_clusters, -1.0);
    const double total = run(u, dens, n_rows, index, starts, n_clusters, &terms);
    double sum = 0.0;
    for (int g = 0; g < n_clusters; ++g) {
        sum += terms[g];
        const int m = starts[g + 1] - starts[g];
        std::vector<double> ug(m * n_resp), dg(m * n_resp, 1.0);
        // The column stride changes from n_rows to m. For g = 2, with one row starting at 7, ug[0]
        // = u[7] and ug[1] = u[7 + 11] = u[18].
        for (int i = 0; i < n_resp; ++i)
            for (int r = 0; r < m; ++r) ug[r + i * m] = u[starts[g] + r + i * n_rows];
        std::vector<int> ig(m);
        for (int r = 0; r < m; ++r) ig[r] = r;
        const double alone = run(ug, dg, m, ig, {0, m}, 1, nullptr);
        // These terms carry the sign of the negative log-likelihood, unlike those of the
        // one-factor routine, so they are compared without a change of sign.
        EXPECT_NEAR(terms[g], alone, 1e-12 * std::fabs(alone)) << "cluster " << g;
    }
    EXPECT_NEAR(total, sum, 1e-12 * std::fabs(sum));
}

TEST(ClusterWeights, BifactorWeightsScaleEachClusterAndItsDerivatives)
{
    // weights {2, 0, 1, 0.25} against each cluster alone, unweighted
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> unif(0.02, 0.98);
    const int sizes[] = {2, 5, 1, 3};
    const int n_clusters = 4, n_resp = 2;
    std::vector<int> starts = {0};
    int n_rows = 0;
    for (int m : sizes) starts.push_back(n_rows += m);
    std::vector<double> u(n_rows * n_resp), dens(n_rows * n_resp, 1.0);
    for (double &x : u) x = unif(gen);
    const int cont[] = {1, 0}, fam_c[] = {0, 3}, fam_r[] = {0, 0}, rot[] = {0, 0};
    const double par_c[] = {0.5, 2.5}, par_r[] = {0.4, 0.6}, par2[] = {0.0, 0.0};
    std::vector<double> lo(u);
    // Only the second response, the one with cont 0, gets a lower limit different from its upper
    // one; halving keeps it strictly below, so the interval is never empty.
    for (int r = 0; r < n_rows; ++r) lo[r + n_rows] = 0.5 * u[r + n_rows];
    std::vector<double> x0, w0, x1, w1;
    hermite_rule(9, x0, w0);
    hermite_rule(5, x1, w1);
    const int n0 = 9, n1 = 5, max_newton = 30, row_adaptive = 1, want = 1, no_rules = 0;
    struct Out {
        double negloglik;
        std::vector<double> up, lo, par;
    };
    // Runs clusters first to first + nc - 1, so the full weighted run and the single unweighted
    // ones share the same code and differ only in range and weights.
    auto run = [&](int first, int nc, const double *weight) {
        const int rows = starts[first + nc] - starts[first];
        std::vector<double> uu(rows * n_resp), ll(rows * n_resp), dd(rows * n_resp, 1.0);
        for (int i = 0; i < n_resp; ++i)
            for (int r = 0; r < rows; ++r) {
                uu[r + i * rows] = u[starts[first] + r + i * n_rows];
                ll[r + i * rows] = lo[starts[first] + r + i * n_rows];
            }
        std::vector<int> index(rows), cs(nc + 1);
        for (int r = 0; r < rows; ++r) index[r] = r;
        // Offsets are moved to start at 0, matching the copied rows: first = 1 and nc = 1 give cs
        // = {0, 5}.
        for (int g = 0; g <= nc; ++g) cs[g] = starts[first + g] - starts[first];
        std::vector<double> centre(nc, NAN), scale(nc, NAN);
        Out o;
        o.up.assign(rows * n_resp, 0.0);
        o.lo.assign(rows * n_resp, 0.0);
        // Two parameters per response, one in par_c and one in par_r.
        o.par.assign(2 * n_resp, 0.0);
        bifactor_negloglik_adaptive(
            uu.data(), ll.data(), nullptr, nullptr, dd.data(), &rows, &n_resp, cont, fam_c,
            fam_r, rot, rot, par_c, par_r, par2, par2, index.data(), cs.data(), &nc,
            x0.data(), w0.data(), &n0, centre.data(), scale.data(), &max_newton, x1.data(),
            w1.data(), &n1, &row_adaptive, &o.negloglik, &want, o.up.data(), o.lo.data(),
            o.par.data(), nullptr, nullptr, &no_rules, nullptr, weight);
        return o;
    };
    const double weight[] = {2.0, 0.0, 1.0, 0.25};
    const Out all = run(0, n_clusters, weight);
    double total = 0.0;
    std::vector<double> par(2 * n_resp, 0.0);
    for (int g = 0; g < n_clusters; ++g) {
        const Out one = run(g, 1, nullptr);
        const double w = weight[g];
        total += w * one.negloglik;
        for (int i = 0; i < 2 * n_resp; ++i) par[i] += w * one.par[i];
        const int m = sizes[g];
        for (int i = 0; i < n_resp; ++i)
            for (int r = 0; r < m; ++r) {
                // The same row in the two layouts: for g = 3, r = 1, i = 1, at = 8 + 1 + 11 = 20
                // in the full data and k = 1 + 3 = 4 in the cluster alone.
                const int at = starts[g] + r + i * n_rows, k = r + i * m;
                EXPECT_NEAR(all.up[at], w * one.up[k], 1e-10 * (1.0 + std::fabs(one.up[k])));
                EXPECT_NEAR(all.lo[at], w * one.lo[k], 1e-10 * (1.0 + std::fabs(one.lo[k])));
            }
    }
    EXPECT_NEAR(all.negloglik, total, 1e-12 * std::fabs(total));
    // The parameters are common to all clusters, so their derivatives are compared only after the
    // weighted sum is complete, whereas each row's belongs to one cluster and is checked inside
    // the loop.
    for (int i = 0; i < 2 * n_resp; ++i)
        EXPECT_NEAR(all.par[i], par[i], 1e-10 * (1.0 + std::fabs(par[i]))) << i;
}

}  // namespace
