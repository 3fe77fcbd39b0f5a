// bifactor_negloglik_cells: rows of any cells.
//  - every row with every cell, in the flat layout, gives what
//    bifactor_negloglik_adaptive gives on the matrices, bit for bit, under
//    fixed and adapted rules, with the derivatives;
//  - a discrete cell with u- = 0 and u+ = 1 has a term of 1, so leaving it
//    out of a row equals keeping it so;
//  - a row holding several cells of one response equals a dense model whose
//    responses repeat that response's copulas, with the copulas' derivatives
//    summed over the repeats;
//  - the derivatives in the scores and copula parameters of rows with
//    missing cells against central differences under fixed rules.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engines.h"
#include "gauss_legendre.h"

extern "C" {
#include <Rmath.h>
}

namespace {

struct Spec {
    int family, rotation;
    double par, par2;
};

struct Case {
    const char *name;
    Spec cluster, row;
};

const Case kCases[] = {
    {"gaussian/gaussian", {0, 0, 0.6, 0}, {0, 0, 0.4, 0}},
    {"t/clayton", {1, 0, 0.5, 5}, {2, 0, 0.9, 0}},
    {"frank/gumbel 180", {3, 0, 4.0, 0}, {4, 180, 1.4, 0}},
};

// The rules: the cluster factor's standard normal rule (normal quantiles of
// Gauss-Legendre nodes) with given or searched centres; the row factor's
// fixed Gauss-Legendre rule on (0, 1) or the normal rule adapted to each row.
struct Rules {
    std::vector<double> x0, w0, x1, w1;
    int max_newton = 0, row_adaptive = 0;
    Rules(int max_newton_, int row_adaptive_)
        : max_newton(max_newton_), row_adaptive(row_adaptive_)
    {
        gauss_legendre_01(11, x0, w0);
        for (double &x : x0) x = qnorm(x, 0.0, 1.0, 1, 0);
        if (row_adaptive) {
            x1 = x0;
            w1 = w0;
        } else {
            gauss_legendre_01(9, x1, w1);
        }
    }
};

struct Result {
    double negloglik = NAN;
    std::vector<double> centre, scale, grad_up, grad_lo, par_grad;
};

// Per-response copulas and kinds.
struct Model {
    std::vector<int> continuous, fc, fr, rc, rr;
    std::vector<double> pc, pr, qc, qr;
    Model(const Case &c, const std::vector<int> &kinds) : continuous(kinds)
    {
        for (size_t i = 0; i < kinds.size(); ++i) {
            fc.push_back(c.cluster.family), rc.push_back(c.cluster.rotation);
            pc.push_back(c.cluster.par), qc.push_back(c.cluster.par2);
            fr.push_back(c.row.family), rr.push_back(c.row.rotation);
            pr.push_back(c.row.par), qr.push_back(c.row.par2);
        }
    }
    int n_resp() const { return (int) continuous.size(); }
};

// Scores of cells: column-major matrices (dense) or flat vectors (cells).
struct Scores {
    std::vector<double> up, lo, up_bar, lo_bar, density;
    void add(double u, double l, double ub, double lb, double f)
    {
        up.push_back(u), lo.push_back(l), up_bar.push_back(ub);
        lo_bar.push_back(lb), density.push_back(f);
    }
};

// Clusters of 3, 1, 4 and 2 rows, stored out of order.
struct Structure {
    int n_rows = 10, n_clusters = 4;
    std::vector<int> row_index = {5, 0, 3, 7, 1, 2, 4, 6, 9, 8};
    std::vector<int> cluster_start = {0, 3, 4, 8, 10};
    std::vector<double> centre = {0.3, -0.4, 0.1, 0.5}, scale = {0.8, 1.0, 0.7, 0.9};
};

const int kNoRowRules = 0;

Result run_dense(const Model &m, const Scores &s, const Structure &st,
                 const Rules &q, bool want)
{
    Result res;
    res.centre = st.centre;
    res.scale = st.scale;
    const int n_resp = m.n_resp(), n0 = (int) q.x0.size(), n1 = (int) q.x1.size();
    const int n_cells = st.n_rows * n_resp, want_grad = want;
    res.grad_up.assign(n_cells, -7.0);
    res.grad_lo.assign(n_cells, -7.0);
    res.par_grad.assign(2 * n_resp, -7.0);
    bifactor_negloglik_adaptive(
        s.up.data(), s.lo.data(), s.up_bar.data(), s.lo_bar.data(),
        s.density.data(), &st.n_rows, &n_resp, m.continuous.data(), m.fc.data(),
        m.fr.data(), m.rc.data(), m.rr.data(), m.pc.data(), m.pr.data(),
        m.qc.data(), m.qr.data(), st.row_index.data(), st.cluster_start.data(),
        &st.n_clusters, q.x0.data(), q.w0.data(), &n0, res.centre.data(),
        res.scale.data(), &q.max_newton, q.x1.data(), q.w1.data(), &n1,
        &q.row_adaptive, &res.negloglik, &want_grad, res.grad_up.data(),
        res.grad_lo.data(), res.par_grad.data(), nullptr, nullptr, &kNoRowRules, nullptr, nullptr);
    return res;
}

Result run_cells(const Model &m, const Scores &s, const std::vector<int> &row_cells,
                 const std::vector<int> &cell_resp, const Structure &st,
                 const Rules &q, bool want)
{
    Result res;
    res.centre = st.centre;
    res.scale = st.scale;
    const int n_resp = m.n_resp(), n0 = (int) q.x0.size(), n1 = (int) q.x1.size();
    const int n_cells = (int) cell_resp.size(), want_grad = want;
    res.grad_up.assign(n_cells, -7.0);
    res.grad_lo.assign(n_cells, -7.0);
    res.par_grad.assign(2 * n_resp, -7.0);
    bifactor_negloglik_cells(
        s.up.data(), s.lo.data(), s.up_bar.data(), s.lo_bar.data(),
        s.density.data(), row_cells.data(), cell_resp.data(), &st.n_rows,
        &n_resp, m.continuous.data(), m.fc.data(), m.fr.data(), m.rc.data(),
        m.rr.data(), m.pc.data(), m.pr.data(), m.qc.data(), m.qr.data(),
        st.row_index.data(), st.cluster_start.data(), &st.n_clusters,
        q.x0.data(), q.w0.data(), &n0, res.centre.data(), res.scale.data(),
        &q.max_newton, q.x1.data(), q.w1.data(), &n1, &q.row_adaptive,
        &res.negloglik, &want_grad, res.grad_up.data(), res.grad_lo.data(),
        res.par_grad.data(), nullptr);
    return res;
}

// Dense scores of a row set: two continuous responses, a three-level
// response whose lowest level has u- = 0 and highest u+ = 1, and a
// count-like response whose odd rows lie far in the upper tail.
const std::vector<int> kKinds = {1, 0, 1, 0};

Scores dense_scores(int n_rows)
{
    const int k = (int) kKinds.size();
    std::vector<Scores> col(k);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    const double cum[4] = {0.0, 0.3, 0.75, 1.0};
    for (int r = 0; r < n_rows; ++r) {
        for (int i : {0, 2}) {
            const double u = 0.05 + 0.9 * unif(rng);
            col[i].add(u, u, 1.0 - u, 1.0 - u, 0.5 + unif(rng));
        }
        const int y = r % 3;
        col[1].add(cum[y + 1], cum[y], 1.0 - cum[y + 1], 1.0 - cum[y], NAN);
        if (r % 2) {
            col[3].add(1.0 - 1e-9, 1.0 - 4e-9, 1e-9, 4e-9, NAN);
        } else {
            const double l = 0.35 + 0.1 * unif(rng);
            col[3].add(l + 0.2, l, 0.8 - l, 1.0 - l, NAN);
        }
    }
    Scores s;
    for (int i = 0; i < k; ++i)
        for (int r = 0; r < n_rows; ++r)
            s.add(col[i].up[r], col[i].lo[r], col[i].up_bar[r], col[i].lo_bar[r],
                  col[i].density[r]);
    return s;
}

// The flat layout of the dense cells (r, i) where keep(r, i): rows in order,
// each row's cells in the order of their responses; cell_of[r + i n_rows]
// the flat position (-1: left out).
struct Flat {
    Scores s;
    std::vector<int> row_cells, cell_resp, cell_of;
};

template <class Keep>
Flat flatten(const Scores &d, int n_rows, int n_resp, Keep keep)
{
    Flat f;
    f.cell_of.assign(n_rows * n_resp, -1);
    f.row_cells.push_back(0);
    for (int r = 0; r < n_rows; ++r) {
        for (int i = 0; i < n_resp; ++i) {
            if (!keep(r, i)) continue;
            const int c = r + i * n_rows;
            f.cell_of[c] = (int) f.cell_resp.size();
            f.s.add(d.up[c], d.lo[c], d.up_bar[c], d.lo_bar[c], d.density[c]);
            f.cell_resp.push_back(i);
        }
        f.row_cells.push_back((int) f.cell_resp.size());
    }
    return f;
}

const Rules kRuleSets[] = {Rules(0, 0), Rules(20, 0), Rules(20, 1)};

TEST(BifactorCells, EveryCellPresentGivesTheMatrixRoutinesResults)
{
    omp_set_num_threads(2);
    const Structure st;
    const Scores d = dense_scores(st.n_rows);
    const int k = (int) kKinds.size();
    const Flat f = flatten(d, st.n_rows, k, [](int, int) { return true; });
    for (const Case &c : kCases)
        for (const Rules &q : kRuleSets) {
            const Model m(c, kKinds);
            const Result a = run_dense(m, d, st, q, true);
            const Result b = run_cells(m, f.s, f.row_cells, f.cell_resp, st, q, true);
            ASSERT_TRUE(std::isfinite(a.negloglik)) << c.name;
            EXPECT_EQ(a.negloglik, b.negloglik) << c.name << " newton " << q.max_newton;
            for (int g = 0; g < st.n_clusters; ++g) {
                EXPECT_EQ(a.centre[g], b.centre[g]) << c.name;
                EXPECT_EQ(a.scale[g], b.scale[g]) << c.name;
            }
            for (int cell = 0; cell < st.n_rows * k; ++cell) {
                EXPECT_EQ(a.grad_up[cell], b.grad_up[f.cell_of[cell]]) << c.name;
                EXPECT_EQ(a.grad_lo[cell], b.grad_lo[f.cell_of[cell]]) << c.name;
            }
            for (int i = 0; i < 2 * k; ++i) EXPECT_EQ(a.par_grad[i], b.par_grad[i]) << c.name;
        }
}

TEST(BifactorCells, LeftOutDiscreteCellsAreTermsOfOne)
{
    omp_set_num_threads(1);
    const Structure st;
    Scores d = dense_scores(st.n_rows);
    const int k = (int) kKinds.size();
    // missing: response 1 of rows 0, 4 and 7; response 3 of rows 2 and 7
    // and of row 1, the only row of its cluster
    auto missing = [](int r, int i) {
        return (i == 1 && (r == 0 || r == 4 || r == 7)) ||
               (i == 3 && (r == 2 || r == 7 || r == 1));
    };
    for (int r = 0; r < st.n_rows; ++r)
        for (int i = 0; i < k; ++i)
            if (missing(r, i)) {
                const int c = r + i * st.n_rows;
                d.up[c] = 1.0, d.lo[c] = 0.0, d.up_bar[c] = 0.0, d.lo_bar[c] = 1.0;
            }
    const Flat f = flatten(d, st.n_rows, k, [&](int r, int i) { return !missing(r, i); });
    for (const Case &c : kCases)
        for (const Rules &q : kRuleSets) {
            const Model m(c, kKinds);
            const Result a = run_dense(m, d, st, q, true);
            const Result b = run_cells(m, f.s, f.row_cells, f.cell_resp, st, q, true);
            ASSERT_TRUE(std::isfinite(a.negloglik)) << c.name;
            const double tol = 1e-12 * std::fabs(a.negloglik);
            EXPECT_NEAR(a.negloglik, b.negloglik, tol) << c.name << " newton " << q.max_newton;
            for (int cell = 0; cell < st.n_rows * k; ++cell) {
                const int at = f.cell_of[cell];
                if (at < 0) continue;
                EXPECT_NEAR(a.grad_up[cell], b.grad_up[at],
                            1e-9 * std::max(1.0, std::fabs(a.grad_up[cell])))
                    << c.name;
                EXPECT_NEAR(a.grad_lo[cell], b.grad_lo[at],
                            1e-9 * std::max(1.0, std::fabs(a.grad_lo[cell])))
                    << c.name;
            }
            for (int i = 0; i < 2 * k; ++i)
                EXPECT_NEAR(a.par_grad[i], b.par_grad[i],
                            1e-9 * std::max(1.0, std::fabs(a.par_grad[i])))
                    << c.name << " parameter " << i;
        }
}

TEST(BifactorCells, SeveralCellsOfOneResponseShareItsCopulas)
{
    omp_set_num_threads(1);
    const Structure st;
    // dense: responses 0 and 2 continuous, 1 and 3 discrete, all with one
    // pair of copulas; cells: response 0 continuous (its cells at dense
    // columns 0 and 2), response 1 discrete (columns 1 and 3)
    const Scores d = dense_scores(st.n_rows);
    const int k = (int) kKinds.size();
    Flat f = flatten(d, st.n_rows, k, [](int, int) { return true; });
    for (int &i : f.cell_resp) i = i % 2;
    for (const Case &c : kCases)
        for (const Rules &q : kRuleSets) {
            const Model dense(c, kKinds), cells(c, {1, 0});
            const Result a = run_dense(dense, d, st, q, true);
            const Result b = run_cells(cells, f.s, f.row_cells, f.cell_resp, st, q, true);
            ASSERT_TRUE(std::isfinite(a.negloglik)) << c.name;
            EXPECT_EQ(a.negloglik, b.negloglik) << c.name;
            for (int cell = 0; cell < st.n_rows * k; ++cell)
                EXPECT_EQ(a.grad_up[cell], b.grad_up[f.cell_of[cell]]) << c.name;
            for (int level = 0; level < 2; ++level)
                for (int i = 0; i < 2; ++i) {
                    const double sum = a.par_grad[level * k + i] + a.par_grad[level * k + i + 2];
                    EXPECT_NEAR(sum, b.par_grad[level * 2 + i], 1e-12 * std::max(1.0, std::fabs(sum)))
                        << c.name << " level " << level << " response " << i;
                }
        }
}

TEST(BifactorCells, DerivativesOfRowsWithMissingCellsAgainstCentralDifferences)
{
    omp_set_num_threads(1);
    const Structure st;
    const Scores d = dense_scores(st.n_rows);
    const int k = (int) kKinds.size();
    // rows of one to four cells; row 1 (a cluster of its own) keeps only a
    // continuous cell, row 6 only a discrete one, row 9 none
    auto keep = [](int r, int i) {
        if (r == 1) return i == 2;
        if (r == 6) return i == 3;
        if (r == 9) return false;
        return (r + i) % 3 != 0;
    };
    const Flat f = flatten(d, st.n_rows, k, keep);
    const Rules q(0, 0);
    for (const Case &c : kCases) {
        Model m(c, kKinds);
        Scores s = f.s;
        const Result a = run_cells(m, s, f.row_cells, f.cell_resp, st, q, true);
        ASSERT_TRUE(std::isfinite(a.negloglik)) << c.name;
        EXPECT_EQ(a.negloglik, run_cells(m, s, f.row_cells, f.cell_resp, st, q, false).negloglik);
        auto value = [&]() { return run_cells(m, s, f.row_cells, f.cell_resp, st, q, false).negloglik; };
        const double h = 1e-5;
        for (size_t cell = 0; cell < f.cell_resp.size(); ++cell) {
            const int i = f.cell_resp[cell];
            // u+ (for a continuous cell, with its complement), then u-
            for (int side = 0; side < (kKinds[i] ? 1 : 2); ++side) {
                std::vector<double> &x = side ? s.lo : s.up, &xb = side ? s.lo_bar : s.up_bar;
                const double keep_x = x[cell], keep_b = xb[cell];
                if (!(keep_x > 2 * h && keep_b > 2 * h)) continue;  // at an edge or far
                x[cell] = keep_x + h, xb[cell] = keep_b - h;
                const double up_value = value();
                x[cell] = keep_x - h, xb[cell] = keep_b + h;
                const double down_value = value();
                x[cell] = keep_x, xb[cell] = keep_b;
                const double numeric = (up_value - down_value) / (2 * h);
                const double analytic = side ? a.grad_lo[cell] : a.grad_up[cell];
                EXPECT_NEAR(analytic, numeric, 1e-5 * std::max(1.0, std::fabs(numeric)))
                    << c.name << " cell " << cell << " side " << side;
            }
        }
        // each copula parameter moved for all cells of its response
        for (int level = 0; level < 2; ++level)
            for (int i = 0; i < k; ++i) {
                std::vector<double> &p = level ? m.pr : m.pc;
                const double keep_p = p[i], step = 1e-5 * std::max(1.0, std::fabs(keep_p));
                p[i] = keep_p + step;
                const double up_value = value();
                p[i] = keep_p - step;
                const double down_value = value();
                p[i] = keep_p;
                const double numeric = (up_value - down_value) / (2 * step);
                EXPECT_NEAR(a.par_grad[level * k + i], numeric,
                            1e-5 * std::max(1.0, std::fabs(numeric)))
                    << c.name << " level " << level << " response " << i;
            }
    }
}

}  // namespace
