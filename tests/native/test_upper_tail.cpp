// Discrete probabilities far in the upper tail in the adaptive routines:
// rows whose scores u+ and u- round to 1 and whose probabilities, formed
// from the complements 1 - u+ and 1 - u- given beside them, reach 1e-250.
// One row per cluster and a one-node rule at a given centre c (scale 1), so
// that each cluster's log-likelihood is log P(row | V = Phi(c)) - c^2 / 2,
// checked against quad-precision textbook values of 1 - h for the families
// and rotations where the reference itself resolves such a tail (the
// complement side of the reflected rotations, and the families that the
// elliptic reference takes with their complements). The R tests cover
// Gaussian, Frank, Clayton and Gumbel in all rotations against R's own
// distribution functions.
#include <gtest/gtest.h>

#include <cmath>
#include <Rmath.h>
#include <vector>

#include "engines.h"
#include "reference_quad_archimax.h"
#include "reference_deriv.h"
// The two quad references share helper names: the elliptic one lives in a
// namespace of its own here.
namespace elliptic {
#include "reference_quad_elliptic.h"
}

namespace {

using refq::quad;

struct Case {
    int family;
    int rotation;
    double par;
    double par2;
    std::vector<double> ubars;
};

// 1 - h(u | v) of the rotated copula for u = 1 - ubar.
quad complement_reference(const Case &c, quad ubar, quad v)
{
    if (c.family == 10) return ubar;  // independence: h(u | v) = u
    if (c.family == 0 || c.family == 1 || c.family == 3 || c.family == 6 ||
        c.family == 9)
        return elliptic::refq::rotated(c.family, c.rotation, c.par, c.par2,
                                       1 - ubar, ubar, v, 1 - v).hbar;
    // rotations 90 and 180 reflect u: 1 - h(u | v) = K(1 - u | b)
    const quad b = c.rotation == 180 ? 1 - v : v;
    return expq(refq::log_h0(c.family, c.par, ubar, b));
}

const Case kCases[] = {
    {0, 0, 0.6, 0.0, {1e-20, 1e-100, 1e-200}},
    {0, 0, -0.5, 0.0, {1e-20, 1e-100, 1e-200}},
    {3, 0, 5.0, 0.0, {1e-20, 1e-100, 1e-250}},
    {6, 0, 4.0, 0.0, {1e-20}},
    {9, 0, 0.7, 0.0, {1e-20, 1e-100, 1e-250}},
    {10, 0, 0.0, 0.0, {1e-20, 1e-100, 1e-250}},
    {2, 90, 2.0, 0.0, {1e-20, 1e-100, 1e-250}},
    {2, 180, 2.0, 0.0, {1e-20, 1e-80}},
    {4, 90, 1.5, 0.0, {1e-20, 1e-100, 1e-250}},
    {4, 180, 3.0, 0.0, {1e-20, 1e-100, 1e-250}},
    {5, 90, 2.0, 0.0, {1e-20}},
    {5, 180, 2.0, 0.0, {1e-20}},
    {7, 90, 1.5, 0.0, {1e-20, 1e-100, 1e-250}},
    {7, 180, 1.5, 0.0, {1e-20, 1e-100, 1e-250}},
    {8, 90, 1.5, 0.0, {1e-20, 1e-100, 1e-250}},
    {8, 180, 1.5, 0.0, {1e-20, 1e-100, 1e-250}},
};

const double kCentres[] = {-1.0, 0.5, 2.0};

// log P(row | V = Phi(c)) - c^2 / 2 from the one-factor routine, for a row
// with u+ = u- = 1 (rounded), 1 - u+ = ubar and probability f = 2 ubar.
double one_factor(const Case &c, double ubar, double centre)
{
    const double u = 1.0, f = 2.0 * ubar, zero = 0.0, x = 0.0, w = 1.0;
    const int n_par = 0, cont = 0, want = 0, row = 0, starts[2] = {0, 1};
    const int n_clusters = 1, n_nodes = 1, max_newton = 0;
    double centre_io = centre, scale = 1.0, negloglik = NAN, margin_grad[2],
           par_grad = NAN;
    margin1factor_negloglik_grad_adaptive(
        &u, &f, &zero, &zero, &zero, &zero, &ubar, &n_par, &cont, &want,
        &c.family, &c.rotation, &c.par, &c.par2, &row, starts, &n_clusters,
        &x, &w, &n_nodes, &centre_io, &scale, &max_newton, &negloglik,
        margin_grad, &par_grad);
    return -negloglik;
}

// The same from the bi-factor routine with an independent row level.
double bi_factor(const Case &c, double ubar, double centre)
{
    const double u = 1.0, ubar_lower = 3.0 * ubar, density = 1.0, x = 0.0,
                 w = 1.0, node1 = 0.5, weight1 = 1.0, par_row = 0.0;
    const int n_rows = 1, n_resp = 1, cont = 0, fam_row = 10, rot_row = 0;
    const int row = 0, starts[2] = {0, 1}, n_clusters = 1, n0 = 1, n1 = 1;
    const int max_newton = 0, row_adaptive = 0;
    double centre_io = centre, scale = 1.0, negloglik = NAN;
    bifactor_negloglik_adaptive(
        &u, &u, &ubar, &ubar_lower, &density, &n_rows, &n_resp, &cont,
        &c.family, &fam_row, &c.rotation, &rot_row, &c.par, &par_row,
        &c.par2, &par_row, &row, starts, &n_clusters, &x, &w, &n0,
        &centre_io, &scale, &max_newton, &node1, &weight1, &n1,
        &row_adaptive, &negloglik);
    return -negloglik;
}

TEST(UpperTail, ProbabilitiesFromTheComplementsInBothRoutines)
{
    for (const Case &c : kCases) {
        int checked = 0;
        for (double ubar : c.ubars)
            for (double centre : kCentres) {
                const quad v = pnorm(centre, 0.0, 1.0, 1, 0);
                const quad p = complement_reference(c, 3 * (quad) ubar, v) -
                               complement_reference(c, ubar, v);
                if (!(p > 1e-300)) continue;  // below what a double holds
                ++checked;
                const double expected =
                    (double) logq(p) - 0.5 * centre * centre;
                // 1e-10 on the log is 1e-10 relative on the probability
                EXPECT_NEAR(one_factor(c, ubar, centre), expected, 1e-10)
                    << "family " << c.family << " rotation " << c.rotation
                    << " ubar " << ubar << " centre " << centre;
                EXPECT_NEAR(bi_factor(c, ubar, centre), expected, 1e-10)
                    << "bi-factor, family " << c.family << " rotation "
                    << c.rotation << " ubar " << ubar << " centre " << centre;
            }
        EXPECT_GT(checked, 0) << "family " << c.family << " rotation "
                              << c.rotation;
    }
}

}  // namespace
