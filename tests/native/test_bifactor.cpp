// bifactor_negloglik: edge cases with closed-form values, cells that must not
// be read, and agreement between one and two threads. (The comparisons with
// the exact Gaussian likelihood and with a plain nested quadrature live in
// the R tests.)
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "engines.h"
#include "kernels.h"

namespace {

// One call's arguments, held in vectors.
struct Problem {
    int n_rows = 0, n_resp = 0;
    std::vector<double> u_upper, u_lower, margin_density;
    std::vector<int> is_continuous;
    std::vector<int> family_cluster, family_row, rotation_cluster, rotation_row;
    std::vector<double> par_cluster, par_row, par2_cluster, par2_row;
    std::vector<int> row_index, cluster_start;
    int n_clusters = 0;
    std::vector<double> nodes, weights;

    double& cell(std::vector<double>& m, int r, int i) { return m[r + i * n_rows]; }

    double run() const { return run_with_nodes((int) nodes.size()); }

    // The call with an n_nodes of the caller's choosing.
    double run_with_nodes(int n_nodes) const
    {
        double out = 12345.0;  // the routine overwrites, never adds
        bifactor_negloglik(u_upper.data(), u_lower.data(), margin_density.data(),
                           &n_rows, &n_resp, is_continuous.data(),
                           family_cluster.data(), family_row.data(),
                           rotation_cluster.data(), rotation_row.data(),
                           par_cluster.data(), par_row.data(), par2_cluster.data(),
                           par2_row.data(), row_index.data(), cluster_start.data(),
                           &n_clusters, nodes.data(), weights.data(), &n_nodes, &out);
        return out;
    }
};

// Midpoint rule on (0, 1), weights scaled to sum to 'mass'.
void midpoint_rule(Problem& p, int n, double mass = 1.0)
{
    p.nodes.resize(n);
    p.weights.assign(n, mass / n);
    for (int k = 0; k < n; ++k) p.nodes[k] = (k + 0.5) / n;
}

struct Spec {
    int family, rotation;
    double par, par2;
};

// Clusters of the given sizes (rows numbered in order), responses with the
// given copulas; continuous responses get scores and densities, discrete ones
// ordinal scores from three categories. Deterministic.
Problem make_problem(const std::vector<int>& sizes, const std::vector<int>& continuous,
                     const std::vector<Spec>& cluster, const std::vector<Spec>& row)
{
    Problem p;
    p.n_resp = (int) continuous.size();
    p.n_rows = std::accumulate(sizes.begin(), sizes.end(), 0);
    p.n_clusters = (int) sizes.size();
    const int cells = p.n_rows * p.n_resp;
    p.u_upper.assign(cells, 0.0);
    p.u_lower.assign(cells, 0.0);
    p.margin_density.assign(cells, 0.0);
    const double cdf[4] = {0.0, 0.25, 0.7, 1.0};
    for (int r = 0; r < p.n_rows; ++r)
        for (int i = 0; i < p.n_resp; ++i) {
            double x = std::fmod(0.137 + 0.618034 * (r * p.n_resp + i + 1), 1.0);
            if (continuous[i]) {
                p.cell(p.u_upper, r, i) = 0.02 + 0.96 * x;
                p.cell(p.margin_density, r, i) = 0.5 + x;
            } else {
                int y = (int) (3 * x);
                p.cell(p.u_lower, r, i) = cdf[y];
                p.cell(p.u_upper, r, i) = cdf[y + 1];
            }
        }
    p.is_continuous = continuous;
    for (int i = 0; i < p.n_resp; ++i) {
        p.family_cluster.push_back(cluster[i].family);
        p.rotation_cluster.push_back(cluster[i].rotation);
        p.par_cluster.push_back(cluster[i].par);
        p.par2_cluster.push_back(cluster[i].par2);
        p.family_row.push_back(row[i].family);
        p.rotation_row.push_back(row[i].rotation);
        p.par_row.push_back(row[i].par);
        p.par2_row.push_back(row[i].par2);
    }
    p.cluster_start.push_back(0);
    for (int s : sizes) p.cluster_start.push_back(p.cluster_start.back() + s);
    for (int r = 0; r < p.n_rows; ++r) p.row_index.push_back(r);
    midpoint_rule(p, 9);
    return p;
}

const Spec kIndep = {10, 0, 0.0, 0.0};

// Mixed responses with families of every kind at both levels.
Problem mixed_problem(const std::vector<int>& sizes)
{
    return make_problem(sizes, {1, 0, 1, 0},
                        {{0, 0, 0.6, 0}, {2, 180, 1.5, 0}, {1, 0, 0.4, 5}, {4, 90, 1.4, 0}},
                        {{5, 0, 1.6, 0}, {3, 0, 2.0, 0}, {2, 270, 0.9, 0}, {0, 0, 0.5, 0}});
}

// Runs f with the runtime's default team fixed at n threads, then restores it.
template <class F>
double with_threads(int n, F f)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(n);
    double value = f();
    omp_set_num_threads(saved);
    return value;
}

}  // namespace

TEST(BifactorNegloglik, EdgeCasesWithClosedForms)
{
    // Independence at both levels: a row's integral is (sum of weights) times
    // the product of its margin terms.
    struct Case {
        std::string name;
        Problem p;
        double expected;
    };
    std::vector<Case> cases;

    {
        Problem p = make_problem({2, 3}, {1, 0}, {kIndep, kIndep}, {kIndep, kIndep});
        p.n_clusters = 0;
        cases.push_back({"no cluster", p, 0.0});
        p.n_clusters = -3;
        cases.push_back({"negative cluster count", p, 0.0});
    }
    {
        // An empty cluster contributes -log(sum of weights), here weights
        // summing to 0.8.
        Problem p = make_problem({0}, {1}, {kIndep}, {kIndep});
        midpoint_rule(p, 5, 0.8);
        cases.push_back({"empty cluster", p, -std::log(0.8)});
    }
    {
        // One node: -log(w0) - L[0], L[0] = sum over rows of log(w0 * f * p).
        Problem p = make_problem({3}, {1, 0}, {kIndep, kIndep}, {kIndep, kIndep});
        p.nodes = {0.4};
        p.weights = {0.7};
        double L0 = 0.0;
        for (int r = 0; r < 3; ++r)
            L0 += std::log(0.7 * p.cell(p.margin_density, r, 0) *
                           (p.cell(p.u_upper, r, 1) - p.cell(p.u_lower, r, 1)));
        cases.push_back({"one node", p, -std::log(0.7) - L0});
    }
    {
        // A discrete score with u- = u+ makes every row-level factor zero: the
        // row's integral is floored and the row contributes log(1e-100).
        Problem p = make_problem({1}, {0}, {{2, 0, 1.5, 0}}, {{4, 180, 1.3, 0}});
        p.u_lower[0] = p.u_upper[0] = 0.4;
        cases.push_back({"discrete u- = u+ floored", p, 100.0 * std::log(10.0)});
    }

    for (const Case& c : cases) {
        const double got = c.p.run();
        EXPECT_NEAR(got, c.expected, 1e-12 * (1.0 + std::fabs(c.expected))) << c.name;
    }
}

TEST(BifactorNegloglik, NoNodesGivesNaN)
{
    Problem p = mixed_problem({2, 3});
    EXPECT_TRUE(std::isnan(p.run_with_nodes(0)));
    EXPECT_TRUE(std::isnan(p.run_with_nodes(-2)));
}

TEST(BifactorNegloglik, KernelNaNReachesTheResultUnfloored)
{
    Problem p = mixed_problem({2, 3});
    p.family_row[1] = 42;  // no such family: the kernels give NaN
    EXPECT_TRUE(std::isnan(p.run()));
}

TEST(BifactorNegloglik, CellsThatAreNotReadMayHoldNaN)
{
    // One thread, so that the clusters are added in one order and the two
    // totals can be compared bit for bit.
    Problem p = mixed_problem({2, 4, 1});
    const double filled = with_threads(1, [&] { return p.run(); });
    ASSERT_TRUE(std::isfinite(filled));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int r = 0; r < p.n_rows; ++r)
        for (int i = 0; i < p.n_resp; ++i)
            (p.is_continuous[i] ? p.cell(p.u_lower, r, i) : p.cell(p.margin_density, r, i)) = nan;
    EXPECT_EQ(with_threads(1, [&] { return p.run(); }), filled);
}

TEST(BifactorNegloglik, OneAndTwoThreadsAgree)
{
    // Clusters of very unequal size, so that the dynamic schedule matters.
    Problem p = mixed_problem({1, 7, 2, 0, 5, 3, 9, 1, 4, 2, 6, 3});
    const double one = with_threads(1, [&] { return p.run(); });
    const double two = with_threads(2, [&] { return p.run(); });
    ASSERT_TRUE(std::isfinite(one));
    EXPECT_NEAR(two, one, 1e-13 * std::fabs(one));

    // More threads than clusters: the idle threads merge zeros.
    Problem small = mixed_problem({3, 2});
    EXPECT_NEAR(with_threads(4, [&] { return small.run(); }),
                with_threads(1, [&] { return small.run(); }), 1e-13);

    // Listing the clusters in reverse changes the value only by rounding.
    Problem reversed = p;
    reversed.row_index.clear();
    reversed.cluster_start = {0};
    for (int g = p.n_clusters - 1; g >= 0; --g) {
        for (int k = p.cluster_start[g]; k < p.cluster_start[g + 1]; ++k)
            reversed.row_index.push_back(p.row_index[k]);
        reversed.cluster_start.push_back((int) reversed.row_index.size());
    }
    EXPECT_NEAR(with_threads(2, [&] { return reversed.run(); }), one, 1e-13 * std::fabs(one));
}

namespace {

// The likelihood as the model's formula reads, from the public kernels:
// per cluster, per node of the cluster factor, per row, the cluster-level
// values, the row integral floored at 1e-100, and the log-sum-exp over the
// cluster factor, every sum in index order.
double plain_negloglik(const Problem& p)
{
    const int n = (int) p.nodes.size();
    double total = 0.0;
    for (int g = 0; g < p.n_clusters; ++g) {
        std::vector<double> L(n, 0.0);
        for (int j = 0; j < n; ++j) {
            const double x0 = p.nodes[j];
            for (int k = p.cluster_start[g]; k < p.cluster_start[g + 1]; ++k) {
                const int r = p.row_index[k];
                std::vector<double> Hu(p.n_resp), Hl(p.n_resp), D(p.n_resp);
                for (int i = 0; i < p.n_resp; ++i) {
                    const int c = r + i * p.n_rows;
                    Hu[i] = hfunc(p.u_upper[c], x0, p.family_cluster[i], p.rotation_cluster[i],
                                  p.par_cluster[i], p.par2_cluster[i]);
                    if (p.is_continuous[i])
                        D[i] = copula_density(p.u_upper[c], x0, p.family_cluster[i],
                                              p.rotation_cluster[i], p.par_cluster[i],
                                              p.par2_cluster[i]) *
                               p.margin_density[c];
                    else
                        Hl[i] = hfunc(p.u_lower[c], x0, p.family_cluster[i],
                                      p.rotation_cluster[i], p.par_cluster[i],
                                      p.par2_cluster[i]);
                }
                double S = 0.0;
                for (int l = 0; l < n; ++l) {
                    const double x1 = p.nodes[l];
                    double Q = 1.0;
                    for (int i = 0; i < p.n_resp; ++i) {
                        const int f = p.family_row[i], rot = p.rotation_row[i];
                        const double a = p.par_row[i], b = p.par2_row[i];
                        Q = Q * (p.is_continuous[i]
                                     ? copula_density(Hu[i], x1, f, rot, a, b) * D[i]
                                     : hfunc(Hu[i], x1, f, rot, a, b) -
                                           hfunc(Hl[i], x1, f, rot, a, b));
                    }
                    S = S + Q * p.weights[l];
                }
                L[j] = L[j] + std::log(1e-100 > S ? 1e-100 : S);
            }
        }
        double M = L[0];
        for (int j = 1; j < n; ++j)
            if (L[j] > M) M = L[j];
        double T = 0.0;
        for (int j = 0; j < n; ++j) T += p.weights[j] * std::exp(L[j] - M);
        total += -std::log(T) - M;
    }
    return total;
}

}  // namespace

// The row level takes the Gaussian and Student t copulas on the quantile
// scale, each quantile computed once: the same operations in the same order
// as the kernels, so the same value to the last bit, with scores at the edges
// (u- = 0, u+ = 1, continuous scores near 0 and 1) and strong dependence.
TEST(BifactorNegloglik, QuantilesComputedOnceGiveTheKernelsValueBitForBit)
{
    const std::vector<std::vector<Spec>> rows = {
        {{0, 0, 0.5, 0}, {0, 0, -0.3, 0}, {0, 0, 0.95, 0}, {0, 0, 0.4, 0}},
        {{1, 0, 0.5, 5}, {1, 0, 0.3, 7}, {1, 0, 0.9, 2.5}, {1, 0, -0.4, 30}},
        {{1, 0, 0.6, 4}, {0, 0, 0.5, 0}, {2, 90, 1.2, 0}, {1, 0, 0.7, 1.5}},
    };
    for (const auto& row : rows) {
        Problem p = make_problem({3, 1, 6, 2}, {1, 0, 1, 0},
                                 {{1, 0, 0.7, 4}, {0, 0, 0.8, 0}, {4, 0, 3.0, 0}, {1, 0, 0.6, 6}},
                                 row);
        p.cell(p.u_upper, 0, 0) = 1e-9;
        p.cell(p.u_upper, 1, 2) = 1.0 - 1e-9;
        midpoint_rule(p, 11);
        const double got = with_threads(1, [&] { return p.run(); });
        EXPECT_EQ(got, plain_negloglik(p)) << "row families " << row[0].family << ", "
                                           << row[1].family << ", " << row[2].family;
    }
}
