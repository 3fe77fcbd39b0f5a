// The conditional log-likelihood of a cluster's rows over a grid of values of
// its factor: against the closed form of the Gaussian model, against a plain
// quadrature with textbook kernels, the parallel form against the serial one,
// and the edge cases of the counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cond_reference.h"
#include "engines.h"

namespace {

using condref::Spec;

// A data set with its copulas, in the layout of the routines' arguments.
struct Problem {
    // Both matrices are stored by column, so row r of response i sits at r + i * n_rows. The
    // copula vectors hold one entry per response: the _c vectors describe the cluster level and
    // the _r vectors the row level.
    int n_rows = 0;
    std::vector<double> u_upper, u_lower;
    std::vector<int> is_continuous;
    std::vector<int> fam_c, fam_r, rot_c, rot_r;
    std::vector<double> par_c, par_r, par2_c, par2_r;
    std::vector<double> nodes, weights;

    // The cluster and row lists are indexed by response, so each needs at least as many entries as
    // continuous. A fixed seed gives the same data on every run with the same library.
    Problem(int rows, const std::vector<int> &continuous,
            const std::vector<Spec> &cluster, const std::vector<Spec> &row,
            int n_nodes, unsigned seed)
        : n_rows(rows), is_continuous(continuous)
    {
        const int p = (int) continuous.size();
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> unif(0.03, 0.97);
        u_upper.resize((size_t) rows * p);
        u_lower.resize((size_t) rows * p);
        for (size_t k = 0; k < u_upper.size(); ++k) {
            // Sorting the two draws keeps the lower bound at or below the upper one, as the
            // interval of a discrete response needs.
            double a = unif(gen), b = unif(gen);
            u_upper[k] = std::max(a, b);
            u_lower[k] = std::min(a, b);
        }
        // The NaNs go in after every cell has been drawn, so which responses are continuous does
        // not shift the random numbers of the other columns.
        for (int i = 0; i < p; ++i) {
            if (continuous[i])  // never read: NaN shows if it were
                for (int r = 0; r < rows; ++r) u_lower[r + i * rows] = NAN;
            fam_c.push_back(cluster[i].family);
            rot_c.push_back(cluster[i].rotation);
            par_c.push_back(cluster[i].par);
            par2_c.push_back(cluster[i].par2);
            fam_r.push_back(row[i].family);
            rot_r.push_back(row[i].rotation);
            par_r.push_back(row[i].par);
            par2_r.push_back(row[i].par2);
        }
        condref::gauss_legendre(n_nodes, nodes, weights);
    }
    int n_resp() const { return (int) is_continuous.size(); }

    // cond_median_logh over all rows.
    std::vector<double> serial(const std::vector<double> &grid,
                               int n_nodes_arg = -1, double fill = 0.0) const
    {
        return serial_on(u_upper, u_lower, n_rows, grid, n_nodes_arg, fill);
    }

    // The matrices come from the caller, who must store them with exactly rows entries per column,
    // because the same number is both the row count and the column stride. The copulas and nodes
    // still come from this Problem.
    std::vector<double> serial_on(const std::vector<double> &up,
                                  const std::vector<double> &lo, int rows,
                                  const std::vector<double> &grid,
                                  int n_nodes_arg = -1, double fill = 0.0,
                                  int n_grid_arg = -2) const
    {
        const int p = n_resp();
        // The marker for "use the size of the grid" is -2 and not -1, so that a test can hand the
        // routine a real count of 0 or -1.
        const int n_grid = n_grid_arg == -2 ? (int) grid.size() : n_grid_arg;
        // A negative argument selects the full rule. Zero goes through unchanged, which lets a
        // test ask for no nodes while the node vectors stay filled.
        const int n_nodes = n_nodes_arg < 0 ? (int) nodes.size() : n_nodes_arg;
        // At least one cell exists even for a count of 0 or -1, so a caller can read out[0] and
        // see whether fill was overwritten.
        std::vector<double> out(std::max(n_grid, 1), fill);
        cond_median_logh(up.data(), lo.data(), &rows, &p, is_continuous.data(),
                         fam_c.data(), fam_r.data(), rot_c.data(), rot_r.data(),
                         par_c.data(), par_r.data(), par2_c.data(),
                         par2_r.data(), grid.data(), &n_grid, nodes.data(),
                         weights.data(), &n_nodes, out.data());
        return out;
    }

    // cond_median_logh_multi; grid is n_items x n_grid, column-major.
    std::vector<double> multi(const std::vector<int> &row_index,
                              const std::vector<int> &cluster_start,
                              const std::vector<int> &cluster_id,
                              const std::vector<double> &grid, int n_grid,
                              int n_nodes_arg = -1, double fill = 0.0) const
    {
        const int p = n_resp(), n_items = (int) cluster_id.size();
        const int n_nodes = n_nodes_arg < 0 ? (int) nodes.size() : n_nodes_arg;
        // With three items and n_grid -1 the product is -3, and the maximum still leaves one cell
        // holding fill to inspect.
        std::vector<double> out(std::max(n_items * n_grid, 1), fill);
        // Here the full matrices are passed with their own stride n_rows. The rows of each item
        // are picked through row_index and cluster_start instead of being copied out first.
        cond_median_logh_multi(
            u_upper.data(), u_lower.data(), &n_rows, &p, is_continuous.data(),
            fam_c.data(), fam_r.data(), rot_c.data(), rot_r.data(),
            par_c.data(), par_r.data(), par2_c.data(), par2_r.data(),
            row_index.data(), cluster_start.data(), cluster_id.data(),
            &n_items, grid.data(), &n_grid, nodes.data(), weights.data(),
            &n_nodes, out.data());
        return out;
    }
};

// Compares representations rather than values: two NaNs with the same bits count as equal, while
// 0.0 and -0.0 differ, the reverse of what == gives in both cases.
bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const std::vector<double> kGrid = {0.02, 0.15, 0.33, 0.5, 0.71, 0.9, 0.985};

// --- the textbook references of the test agree with the FD of C(u, v) -------

TEST(CondReference, TextbookHFunctionsAreDerivativesOfTheCopula)
{
    for (Spec s : {Spec{2, 0, 1.8, 0}, Spec{3, 0, 5.0, 0}, Spec{3, 0, -3.0, 0},
                   Spec{4, 0, 1.6, 0}})
        for (int rot : {0, 90, 180, 270})
            for (double u : {0.1, 0.45, 0.8})
                for (double v : {0.2, 0.6, 0.9}) {
                    // Frank is compared at rotation 0 alone, with a positive and a negative
                    // parameter; the other three codes are tried on Clayton and Gumbel.
                    if (s.family == 3 && rot != 0) continue;
                    Spec sr = s;
                    sr.rotation = rot;
                    // The derivative is taken in v, so v is the conditioning argument. Callers
                    // that swap u and v would get a different function once a rotation of 90 or
                    // 270 is involved.
                    EXPECT_NEAR(condref::h(sr, u, v),
                                ref::cdf_dv(s.family, rot, s.par, u, v), 1e-7)
                        << "family " << s.family << " rotation " << rot;
                    if (s.family == 4) continue;  // no textbook density
                    // The tolerance scales with the density, since a fixed one would be too loose
                    // where the density is small and too tight where it is large.
                    EXPECT_NEAR(condref::density(sr, u, v),
                                ref::cdf_dudv(s.family, rot, s.par, u, v),
                                1e-5 * condref::density(sr, u, v))
                        << "family " << s.family << " rotation " << rot;
                }
}

// --- Gaussian copulas at both levels: closed form ---------------------------

// The Gaussian copula density in v behaves like a fractional power of v near
// 0 and 1, so Gauss-Legendre quadrature on (0, 1) converges only
// algebraically: with 100 nodes a curve over six rows is off by a few 1e-4.
constexpr double kQuadratureTolerance = 2e-3;

TEST(CondMedianLogh, GaussianModelMatchesClosedForm)
{
    // rho0 holds the cluster-level correlations and rho1 the row-level ones, one per response, so
    // both must have the same length.
    struct Case {
        std::vector<double> rho0, rho1;
    };
    // The cases cover one to four responses and both signs. The last one has a row-level
    // correlation of 0, where the Gaussian copula density is 1 and that response adds nothing to
    // the curve.
    const Case cases[] = {
        {{0.6}, {0.5}},
        {{0.7, -0.4, 0.3}, {0.5, 0.6, -0.45}},
        {{0.5, 0.5, 0.5, 0.5}, {0.4, 0.3, 0.55, 0.2}},
        {{-0.8, 0.2}, {0.0, 0.6}},
    };
    for (const Case &c : cases) {
        const int p = (int) c.rho0.size();
        std::vector<Spec> cl, rw;
        for (int i = 0; i < p; ++i) {
            cl.push_back({0, 0, c.rho0[i], 0});
            rw.push_back({0, 0, c.rho1[i], 0});
        }
        // All responses are continuous, so the whole of u_lower is NaN here. Adding p to the seed
        // gives each case its own data, since the four cases differ in p.
        Problem pr(6, std::vector<int>(p, 1), cl, rw, 100, 11u + p);
        const std::vector<double> grid = {0.1, 0.3, 0.5, 0.7, 0.9};
        std::vector<double> out = pr.serial(grid);
        for (size_t j = 0; j < grid.size(); ++j) {
            double want = condref::gauss_curve(pr.u_upper, pr.n_rows, c.rho0,
                                               c.rho1, grid[j]);
            EXPECT_NEAR(out[j], want, kQuadratureTolerance)
                << "case with " << p << " responses, t = " << grid[j];
        }
    }
}

// --- discrete and mixed responses: plain quadrature with textbook kernels ---

TEST(CondMedianLogh, MatchesPlainQuadratureWithTextbookKernels)
{
    struct Case {
        const char *name;
        std::vector<int> continuous;
        std::vector<Spec> cluster, row;
    };
    // Within a case, entry i of the flags, the cluster list and the row list belong to the same
    // response. In the last case family 10 is independence at the cluster level, so conditioning
    // on t changes nothing and the expected curve is flat in t.
    const Case cases[] = {
        {"discrete, Clayton over Gaussian",
         {0, 0},
         {{2, 0, 1.5, 0}, {2, 180, 0.8, 0}},
         {{0, 0, 0.5, 0}, {0, 0, -0.3, 0}}},
        {"discrete, rotated Gumbel over Frank",
         {0, 0, 0},
         {{4, 90, 1.4, 0}, {4, 270, 1.8, 0}, {3, 0, -4.0, 0}},
         {{3, 0, 3.0, 0}, {2, 90, 1.2, 0}, {4, 0, 1.3, 0}}},
        {"mixed, continuous with Clayton and Frank rows",
         {1, 0, 1, 0},
         {{0, 0, 0.6, 0}, {2, 0, 2.0, 0}, {4, 180, 1.5, 0}, {0, 0, -0.4, 0}},
         {{2, 270, 1.1, 0}, {3, 0, 2.5, 0}, {3, 0, -2.0, 0}, {2, 180, 0.9, 0}}},
        {"continuous with independent cluster level",
         {1, 1},
         {{10, 0, 0, 0}, {10, 0, 0, 0}},
         {{0, 0, 0.7, 0}, {2, 0, 1.0, 0}}},
    };
    for (const Case &c : cases) {
        // The routine and the reference use the same 30 nodes and weights, so the quadrature error
        // is common to both and cancels. That is why the bound below can be 1e-8 although the rule
        // itself is much less accurate than that.
        Problem pr(5, c.continuous, c.cluster, c.row, 30, 7u);
        std::vector<int> rows = {0, 1, 2, 3, 4};
        std::vector<double> out = pr.serial(kGrid);  // u_lower of continuous
        for (size_t j = 0; j < kGrid.size(); ++j) {   // responses is NaN
            // This stops the test at the first value that is not finite, for instance when a NaN
            // lower bound of a continuous response has leaked into the sum.
            ASSERT_TRUE(std::isfinite(out[j])) << c.name;
            double want =
                condref::curve(pr.u_upper, pr.u_lower, pr.n_rows,
                               pr.is_continuous, c.cluster, c.row, rows,
                               kGrid[j], pr.nodes, pr.weights);
            // The bound is absolute near zero and relative for large values: a reference of -9
            // allows a difference of 1e-7.
            EXPECT_NEAR(out[j], want, 1e-8 * (1.0 + std::fabs(want)))
                << c.name << ", t = " << kGrid[j];
        }
    }
}

// --- the parallel form against the serial one -------------------------------

struct MultiFixture : ::testing::Test {
    // Twelve rows in three clusters of 5, 0 and 7 rows, listed out of order.
    Problem pr{12, {1, 0, 1},
               {{2, 0, 1.3, 0}, {0, 0, 0.5, 0}, {4, 180, 1.7, 0}},
               {{0, 0, 0.4, 0}, {3, 0, 2.0, 0}, {2, 90, 0.7, 0}},
               15, 3u};
    // A permutation of the zero-based rows 0 to 11. Cluster 0 takes rows 7, 2, 11, 0 and 5, and
    // cluster 2 takes the last seven entries.
    std::vector<int> row_index = {7, 2, 11, 0, 5, 3, 9, 1, 10, 4, 8, 6};
    // Cluster c owns the entries of row_index from cluster_start[c] up to but not including
    // cluster_start[c + 1]. The repeated 5 makes cluster 1 empty, and the final 12 closes the last
    // cluster.
    std::vector<int> cluster_start = {0, 5, 5, 12};
    int n_grid = 4;

    // Grid rows for the items: item g uses kGrid shifted by g.
    std::vector<double> grid_for(int n_items) const
    {
        std::vector<double> grid((size_t) n_items * n_grid);
        // The index wraps around kGrid, so item 5 gets 0.9, 0.985, 0.02, 0.15. Grid rows therefore
        // need not be increasing, and neighbouring items get different values.
        for (int g = 0; g < n_items; ++g)
            for (int j = 0; j < n_grid; ++j)
                grid[g + j * n_items] = kGrid[(g + j) % kGrid.size()];
        return grid;
    }

    // The rows of cluster c gathered in list order, as a data set of its own.
    std::vector<double> gather(const std::vector<double> &m, int c) const
    {
        int s = cluster_start[c], e = cluster_start[c + 1];
        // An empty cluster still gets room for one row, which keeps the matrix from being empty;
        // its row count is passed on separately as 0.
        std::vector<double> out((size_t) std::max(e - s, 1) * pr.n_resp());
        // The target stride is the cluster's size and the source stride is n_rows. For cluster 2,
        // response 1 and k = 6, row 9 is copied from m[9 + 12] to out[1 + 7].
        for (int i = 0; i < pr.n_resp(); ++i)
            for (int k = s; k < e; ++k)
                out[(k - s) + i * (e - s)] = m[row_index[k] + i * pr.n_rows];
        return out;
    }
};

// Bit equality depends on gather keeping the list order: floating-point sums over the same rows in
// another order may round differently.
TEST_F(MultiFixture, EachItemEqualsTheSerialRoutineBitForBit)
{
    // Cluster 1 is the empty one, so the comparison also covers an item without rows.
    const std::vector<int> cluster_id = {2, 0, 1, 2};  // 2 named twice
    const int n_items = (int) cluster_id.size();
    std::vector<double> grid = grid_for(n_items);
    std::vector<double> out = pr.multi(row_index, cluster_start, cluster_id,
                                       grid, n_grid);
    for (int g = 0; g < n_items; ++g) {
        int c = cluster_id[g];
        std::vector<double> item_grid(n_grid);
        for (int j = 0; j < n_grid; ++j) item_grid[j] = grid[g + j * n_items];
        std::vector<double> want =
            pr.serial_on(gather(pr.u_upper, c), gather(pr.u_lower, c),
                         cluster_start[c + 1] - cluster_start[c], item_grid);
        for (int j = 0; j < n_grid; ++j)
            EXPECT_TRUE(same_bits(out[g + j * n_items], want[j]))
                << "item " << g << " cell " << j << ": " << out[g + j * n_items]
                << " vs " << want[j];
    }
}

TEST_F(MultiFixture, ItemsNamingOneClusterGetIdenticalRows)
{
    const std::vector<int> cluster_id = {2, 0, 2};
    const int n_items = 3;
    std::vector<double> grid(n_items * n_grid);
    // Every item gets the same grid row, unlike in grid_for, so items 0 and 2 differ in nothing
    // but their position.
    for (int j = 0; j < n_grid; ++j)
        for (int g = 0; g < n_items; ++g) grid[g + j * n_items] = kGrid[j];
    std::vector<double> out = pr.multi(row_index, cluster_start, cluster_id,
                                       grid, n_grid);
    for (int j = 0; j < n_grid; ++j) {
        // Needed beside the bit comparison, which two identical NaNs would pass.
        EXPECT_TRUE(std::isfinite(out[0 + j * n_items]));
        EXPECT_TRUE(same_bits(out[0 + j * n_items], out[2 + j * n_items]));
    }
}

TEST_F(MultiFixture, OneThreadAndTwoThreadsGiveIdenticalOutput)
{
    std::vector<int> cluster_id;
    // The items cycle through the clusters, ten items each, which mixes empty clusters with those
    // of 5 and 7 rows.
    for (int g = 0; g < 30; ++g) cluster_id.push_back(g % 3);
    std::vector<double> grid = grid_for(30);
    // The thread count is a setting that outlives this test. It is restored before the first
    // assertion, so a failing ASSERT cannot leave it changed for later tests.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<double> one = pr.multi(row_index, cluster_start, cluster_id,
                                       grid, n_grid);
    omp_set_num_threads(2);
    std::vector<double> two = pr.multi(row_index, cluster_start, cluster_id,
                                       grid, n_grid);
    omp_set_num_threads(saved);
    ASSERT_EQ(one.size(), two.size());
    for (size_t k = 0; k < one.size(); ++k)
        EXPECT_TRUE(same_bits(one[k], two[k])) << "cell " << k;
}

TEST_F(MultiFixture, ReorderingACluster_sRowsChangesCellsOnlyByRounding)
{
    std::vector<int> reversed = row_index;
    // Offsets 5 to 12 are the block of cluster 2, so the cluster keeps its set of rows and the
    // blocks of the others are untouched. Reversing across a block boundary would move rows
    // between clusters.
    std::reverse(reversed.begin() + 5, reversed.begin() + 12);
    const std::vector<int> cluster_id = {2};
    std::vector<double> grid = grid_for(1);
    std::vector<double> a = pr.multi(row_index, cluster_start, cluster_id, grid, n_grid);
    std::vector<double> b = pr.multi(reversed, cluster_start, cluster_id, grid, n_grid);
    for (int j = 0; j < n_grid; ++j)
        EXPECT_NEAR(a[j], b[j], 1e-12 * std::fabs(a[j]));
}

// --- edge cases of the counts and the floors --------------------------------

TEST_F(MultiFixture, EdgeCasesOfTheCounts)
{
    const double sentinel = -12345.0;
    const std::vector<double> one_grid = {0.4};

    // n_grid <= 0: nothing written, in both routines
    for (int n : {0, -1}) {
        // Three values are enough for three items with one grid column, although the counts passed
        // are 0 and -1.
        std::vector<double> g(3, 0.5);
        EXPECT_EQ(pr.serial_on(pr.u_upper, pr.u_lower, pr.n_rows, g, -1,
                               sentinel, n)[0], sentinel) << "n_grid " << n;
        std::vector<double> out = pr.multi(row_index, cluster_start, {0, 1, 2},
                                           g, n, -1, sentinel);
        EXPECT_EQ(out[0], sentinel) << "n_grid " << n;
    }

    // no items: nothing written
    {
        std::vector<double> out = pr.multi(row_index, cluster_start, {}, one_grid,
                                           1, -1, sentinel);
        EXPECT_EQ(out[0], sentinel);
    }

    // no rows (serial) and an empty cluster (multi): 0.0
    {
        std::vector<double> out = pr.serial_on(pr.u_upper, pr.u_lower, 0, kGrid);
        for (double v : out) EXPECT_EQ(v, 0.0);
        // Two items by two grid columns: item 0 names the empty cluster and owns cells 0 and 2,
        // item 1 names cluster 0 and owns cells 1 and 3. The sentinel fill shows that the zeros
        // were written.
        std::vector<double> grid = {0.3, 0.3, 0.6, 0.6};
        std::vector<double> m = pr.multi(row_index, cluster_start, {1, 0}, grid, 2,
                                         -1, sentinel);
        EXPECT_EQ(m[0], 0.0);
        EXPECT_EQ(m[2], 0.0);
        EXPECT_TRUE(std::isfinite(m[1]) && m[1] != 0.0);
    }

    // no nodes: NaN in every cell the routine would fill, empty clusters too
    {
        // The node vectors are still filled; the count alone is zero. The output starts at 0.0, so
        // a NaN must come from the routine.
        std::vector<double> out = pr.serial(kGrid, 0);
        for (double v : out) EXPECT_TRUE(std::isnan(v));
        std::vector<double> grid = {0.3, 0.3, 0.3, 0.6, 0.6, 0.6};
        std::vector<double> m = pr.multi(row_index, cluster_start, {0, 1, 2}, grid,
                                         2, 0);
        for (double v : m) EXPECT_TRUE(std::isnan(v));
    }
}

TEST(CondMedianLogh, FloorsAndPassThroughOfNaN)
{
    std::vector<double> nodes, weights;
    condref::gauss_legendre(8, nodes, weights);

    // one discrete response with u- = u+: each row contributes log(1e-100)
    {
        Problem pr(3, {0}, {{2, 0, 1.5, 0}}, {{0, 0, 0.5, 0}}, 8, 5u);
        // Equal bounds give an interval of probability zero at every node, so the integrand sits
        // on its floor of 1e-100. Three rows then sum to about 3 * -230.26 = -690.8.
        for (int r = 0; r < 3; ++r) pr.u_lower[r] = pr.u_upper[r];
        std::vector<double> out = pr.serial({0.3, 0.8});
        double sum_w = 0.0;
        // The weights are summed rather than taken to be 1, so their rounding is part of the
        // expected value.
        for (double w : pr.weights) sum_w += w;
        for (double v : out)
            EXPECT_NEAR(v, 3.0 * (std::log(1e-100) + std::log(sum_w)), 1e-9);
    }

    // no responses: each row contributes log(sum of weights), about 0
    {
        // With no responses the product over them is empty and equals 1, which leaves the sum of
        // the weights as the integral.
        Problem pr(4, {}, {}, {}, 8, 5u);
        std::vector<double> out = pr.serial({0.3, 0.8});
        for (double v : out) EXPECT_NEAR(v, 0.0, 1e-13);
    }

    // one node: a row contributes log(w0) + L0
    {
        Problem pr(2, {1}, {{0, 0, 0.5, 0}}, {{0, 0, 0.6, 0}}, 1, 5u);
        // The weight of a one-node rule on (0, 1) is 1, whose logarithm would vanish from the
        // result. With 0.25 each row must show log(0.25), about -1.386.
        pr.weights[0] = 0.25;
        const double t = 0.7, x = pr.nodes[0];
        std::vector<double> out = pr.serial({t});
        double want = 0.0;
        // The order of the levels shows here: the value is first conditioned on t with the cluster
        // correlation 0.5, and the result then enters the row-level density at the node x with
        // correlation 0.6.
        for (int r = 0; r < 2; ++r)
            want += std::log(0.25) +
                    std::log(ref::gauss_density(ref::gauss_h(pr.u_upper[r], t, 0.5),
                                                x, 0.6));
        EXPECT_NEAR(out[0], want, 1e-9);
    }

    // an unknown family code gives NaN, which no floor hides
    {
        // The bad code sits on the continuous response at the cluster level here, and on the
        // discrete response at the row level in the next problem. In both the other response is
        // valid, so one NaN has to carry through the whole product.
        Problem cluster_level(3, {1, 0}, {{11, 0, 1.0, 0}, {2, 0, 1.0, 0}},
                              {{0, 0, 0.5, 0}, {3, 0, 2.0, 0}}, 8, 5u);
        Problem row_level(3, {1, 0}, {{0, 0, 0.5, 0}, {2, 0, 1.0, 0}},
                          {{0, 0, 0.5, 0}, {-1, 0, 2.0, 0}}, 8, 5u);
        for (const Problem *pr : {&cluster_level, &row_level})
            for (double v : pr->serial({0.3, 0.8})) EXPECT_TRUE(std::isnan(v));
    }
}

}  // namespace
