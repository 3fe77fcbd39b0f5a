// bifactor_negloglik_adaptive's derivatives in the scores of each cell
// (want_row_grad) against central differences of its own negative
// log-likelihood, under rules held fixed (cluster rules given, max_newton 0,
// and a fixed Gauss-Legendre rule for the row factor): a table of family
// pairs over two continuous and two discrete responses, with scores at their
// edges (u- = 0, u+ = 1) and rows far in the upper tail taken from the
// complements of the scores.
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

// the row rules neither kept nor given
constexpr int kNoRowRules = 0;
}

namespace {

struct Spec {
    int family, rotation;
    double par, par2;
};

struct Case {
    const char *name;
    Spec cluster, row;
    bool complements;     // pass 1 - u+ and 1 - u- (the fits always do)
    bool continuous_grad; // both families have derivative kernels
};

// Every family at one level or the other, and rotations that reflect u, v or
// both. Every family has derivative kernels; a case with continuous_grad
// false would expect NaN continuous cells, with the discrete ones holding.
const Case kCases[] = {
    {"gaussian/gaussian", {0, 0, 0.6, 0}, {0, 0, 0.4, 0}, true, true},
    {"gaussian/gaussian, no complements", {0, 0, 0.6, 0}, {0, 0, 0.4, 0}, false, true},
    {"t/t", {1, 0, 0.5, 5}, {1, 0, 0.3, 4}, true, true},
    {"clayton/gumbel 180", {2, 0, 1.5, 0}, {4, 180, 1.4, 0}, true, true},
    {"frank/joe 90", {3, 0, 4.0, 0}, {5, 90, 1.6, 0}, true, true},
    {"plackett/fgm", {6, 0, 3.0, 0}, {9, 0, 0.5, 0}, true, true},
    {"gumbel 270/independence", {4, 270, 1.3, 0}, {10, 0, 0, 0}, true, true},
    {"joe 180/clayton 90", {5, 180, 1.8, 0}, {2, 90, 0.8, 0}, false, true},
    {"galambos/t", {7, 0, 1.2, 0}, {1, 0, 0.4, 6}, true, true},
    {"gaussian/huesler-reiss 180", {0, 0, 0.5, 0}, {8, 180, 1.5, 0}, true, true},
    {"huesler-reiss 90/galambos 270", {8, 90, 1.3, 0}, {7, 270, 0.9, 0}, false, true},
};

constexpr int kResp = 4;
const int kContinuous[kResp] = {1, 0, 1, 0};

// Three clusters (3, 1 and 4 rows, stored out of order) with scores: two
// continuous responses; a three-level response whose lowest level has u- = 0
// and whose highest has u+ = 1 (complement 0); and a count-like response
// whose odd rows lie far in the upper tail (1 - u of order tail).
struct Problem {
    int n_rows = 8, n_clusters = 3;
    std::vector<double> up, lo, up_bar, lo_bar, density;
    std::vector<int> row_index = {5, 0, 3, 7, 1, 2, 4, 6};
    std::vector<int> cluster_start = {0, 3, 4, 8};
    std::vector<double> x0, w0, x1, w1;
    std::vector<double> centre = {0.3, -0.4, 0.1}, scale = {0.8, 1.0, 0.7};
    int row_adaptive = 0;  // 1: the row rule is x0, w0 adapted to each row

    explicit Problem(double tail)
    {
        const int n = n_rows * kResp;
        up.assign(n, 0.0);
        lo.assign(n, 0.0);
        up_bar.assign(n, 1.0);
        lo_bar.assign(n, 1.0);
        density.assign(n, 0.7);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> unif(0.0, 1.0);
        const double cum[4] = {0.0, 0.3, 0.75, 1.0};
        for (int r = 0; r < n_rows; ++r) {
            up[r] = 0.05 + 0.9 * unif(rng);
            up[r + 2 * n_rows] = 0.05 + 0.9 * unif(rng);
            const int y = r % 3;
            set_discrete(r + n_rows, cum[y], cum[y + 1]);
            if (r % 2)
                set_discrete_tail(r + 3 * n_rows, 4.0 * tail, tail);
            else {
                const double l = 0.35 + 0.1 * unif(rng);
                set_discrete(r + 3 * n_rows, l, l + 0.2);
            }
        }
        // The cluster factor: a standard normal rule whose nodes are the
        // normal quantiles of a Gauss-Legendre rule, placed by each cluster's
        // centre and scale; the row factor: Gauss-Legendre on (0, 1).
        gauss_legendre_01(13, x0, w0);
        for (double &x : x0) x = qnorm(x, 0.0, 1.0, 1, 0);
        gauss_legendre_01(9, x1, w1);
    }
    void set_discrete(int cell, double l, double u)
    {
        lo[cell] = l;
        up[cell] = u;
        lo_bar[cell] = 1.0 - l;
        up_bar[cell] = 1.0 - u;
    }
    void set_discrete_tail(int cell, double l_bar, double u_bar)
    {
        lo_bar[cell] = l_bar;
        up_bar[cell] = u_bar;
        lo[cell] = 1.0 - l_bar;
        up[cell] = 1.0 - u_bar;
    }

    double run(const Case &c, bool want, std::vector<double> *grad_up = nullptr,
               std::vector<double> *grad_lo = nullptr)
    {
        int fc[kResp], fr[kResp], rc[kResp], rr[kResp];
        double pc[kResp], pr[kResp], qc[kResp], qr[kResp];
        for (int i = 0; i < kResp; ++i) {
            fc[i] = c.cluster.family, rc[i] = c.cluster.rotation;
            pc[i] = c.cluster.par, qc[i] = c.cluster.par2;
            fr[i] = c.row.family, rr[i] = c.row.rotation;
            pr[i] = c.row.par, qr[i] = c.row.par2;
        }
        const int n_resp = kResp, n0 = (int) x0.size();
        const std::vector<double> &rx = row_adaptive ? x0 : x1, &rw = row_adaptive ? w0 : w1;
        const int n1 = (int) rx.size();
        const int max_newton = 0, want_row_grad = want;
        std::vector<double> cen = centre, sc = scale;
        std::vector<double> par_grad(2 * kResp);
        double negloglik = NAN;
        bifactor_negloglik_adaptive(
            up.data(), lo.data(), c.complements ? up_bar.data() : nullptr,
            c.complements ? lo_bar.data() : nullptr, density.data(), &n_rows,
            &n_resp, kContinuous, fc, fr, rc, rr, pc, pr, qc, qr,
            row_index.data(), cluster_start.data(), &n_clusters, x0.data(),
            w0.data(), &n0, cen.data(), sc.data(), &max_newton, rx.data(),
            rw.data(), &n1, &row_adaptive, &negloglik, &want_row_grad,
            grad_up ? grad_up->data() : nullptr,
            grad_lo ? grad_lo->data() : nullptr, par_grad.data(), nullptr, nullptr, &kNoRowRules, nullptr, nullptr);
        return negloglik;
    }

    // Central difference in the score (x, x_bar) of one cell, moved by h
    // along u: the smaller of the pair is moved and the other is 1 minus it,
    // so that a score far in the upper tail moves exactly.
    double central_difference(const Case &c, std::vector<double> &x,
                              std::vector<double> &x_bar, int cell, double h)
    {
        const double keep = x[cell], keep_bar = x_bar[cell];
        double value[2];
        for (int side = 0; side < 2; ++side) {
            const double step = side ? -h : h;
            if (keep_bar < keep) {
                x_bar[cell] = keep_bar - step;
                x[cell] = 1.0 - x_bar[cell];
            } else {
                x[cell] = keep + step;
                x_bar[cell] = 1.0 - x[cell];
            }
            value[side] = run(c, false);
        }
        x[cell] = keep;
        x_bar[cell] = keep_bar;
        return (value[0] - value[1]) / (2.0 * h);
    }
};

constexpr double kRelStep = 1e-4;  // difference step, relative to the room
constexpr double kTol = 1e-6;      // relative to max(|difference|, 1)

void expect_close(double analytic, double numeric, const char *what,
                  const Case &c, int r, int i)
{
    EXPECT_NEAR(analytic, numeric, kTol * std::max(std::fabs(numeric), 1.0))
        << c.name << ": " << what << " of row " << r << ", response " << i;
}

TEST(BifactorRowGrad, CentralDifferencesOverFamilyPairs)
{
    // Some thousand calls of three clusters each: one thread spares them
    // the start of a team.
    omp_set_num_threads(1);
    for (const Case &c : kCases) {
        Problem p(c.complements ? 1e-9 : 1e-3);
        const int n = p.n_rows * kResp;
        std::vector<double> grad_up(n, -7.0), grad_lo(n, -7.0);
        const double value = p.run(c, true, &grad_up, &grad_lo);
        // Asking for the derivatives leaves the value as it is, bit for bit.
        EXPECT_EQ(value, p.run(c, false)) << c.name;
        ASSERT_TRUE(std::isfinite(value)) << c.name;

        for (int i = 0; i < kResp; ++i)
            for (int r = 0; r < p.n_rows; ++r) {
                const int cell = r + i * p.n_rows;
                const double up = p.up[cell], lo = p.lo[cell];
                if (kContinuous[i]) {
                    EXPECT_EQ(grad_lo[cell], 0.0) << c.name;
                    if (!c.continuous_grad) {
                        EXPECT_TRUE(std::isnan(grad_up[cell])) << c.name;
                        continue;
                    }
                    const double h = kRelStep * std::min(up, 1.0 - up);
                    expect_close(grad_up[cell],
                                 p.central_difference(c, p.up, p.up_bar, cell, h),
                                 "d/du", c, r, i);
                    continue;
                }
                const double gap = up - lo;
                if (p.up_bar[cell] == 0.0)
                    EXPECT_EQ(grad_up[cell], 0.0) << c.name << " row " << r;
                else
                    expect_close(grad_up[cell],
                                 p.central_difference(
                                     c, p.up, p.up_bar, cell,
                                     kRelStep * std::min(gap, p.up_bar[cell])),
                                 "d/du+", c, r, i);
                if (lo == 0.0)
                    EXPECT_EQ(grad_lo[cell], 0.0) << c.name << " row " << r;
                else
                    expect_close(grad_lo[cell],
                                 p.central_difference(
                                     c, p.lo, p.lo_bar, cell,
                                     kRelStep * std::min(gap, lo)),
                                 "d/du-", c, r, i);
            }
    }
}

// Under row rules adapted to each row the derivatives hold the rules where
// they are, which a difference of the value does not; but asking for them
// leaves the value as it is, to the last bit (the value takes the Gaussian
// and Student t row level on the quantile scale, the derivatives the kernels).
TEST(BifactorRowGrad, AdaptedRowRulesKeepTheValue)
{
    omp_set_num_threads(1);
    for (const Case &c : kCases) {
        Problem p(c.complements ? 1e-9 : 1e-3);
        p.row_adaptive = 1;
        std::vector<double> grad_up(p.n_rows * kResp), grad_lo(p.n_rows * kResp);
        const double value = p.run(c, true, &grad_up, &grad_lo);
        EXPECT_EQ(value, p.run(c, false)) << c.name;
        EXPECT_TRUE(std::isfinite(value)) << c.name;
    }
}

TEST(BifactorRowGrad, OutputsUntouchedUnlessAsked)
{
    Problem p(1e-9);
    std::vector<double> grad_up(p.n_rows * kResp, -7.0), grad_lo = grad_up;
    const int n_resp = kResp, n0 = (int) p.x0.size(), n1 = (int) p.x1.size();
    const int family = 0, rotation = 0, max_newton = 0, row_adaptive = 0,
              want = 0;
    const int fam[kResp] = {family, family, family, family};
    const int rot[kResp] = {rotation, rotation, rotation, rotation};
    const double par[kResp] = {0.5, 0.5, 0.5, 0.5}, par2[kResp] = {};
    double negloglik = NAN;
    bifactor_negloglik_adaptive(
        p.up.data(), p.lo.data(), p.up_bar.data(), p.lo_bar.data(),
        p.density.data(), &p.n_rows, &n_resp, kContinuous, fam, fam, rot, rot,
        par, par, par2, par2, p.row_index.data(), p.cluster_start.data(),
        &p.n_clusters, p.x0.data(), p.w0.data(), &n0, p.centre.data(),
        p.scale.data(), &max_newton, p.x1.data(), p.w1.data(), &n1,
        &row_adaptive, &negloglik, &want, grad_up.data(), grad_lo.data(), nullptr, nullptr, nullptr,
        &kNoRowRules, nullptr, nullptr);
    EXPECT_TRUE(std::isfinite(negloglik));
    for (std::size_t k = 0; k < grad_up.size(); ++k) {
        EXPECT_EQ(grad_up[k], -7.0);
        EXPECT_EQ(grad_lo[k], -7.0);
    }
}

}  // namespace
