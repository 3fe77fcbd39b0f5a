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
#include "kernels.h"
#include "reference_quad_archimax.h"
#include "reference_deriv.h"

// the row rules neither kept nor given
constexpr int kNoRowRules = 0;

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
    const int n_clusters = 1, n_nodes = 1, max_newton = 0, want_row_grad = 0;
    double centre_io = centre, scale = 1.0, negloglik = NAN, margin_grad[2],
           par_grad = NAN;
    margin1factor_negloglik_grad_adaptive(
        &u, &f, &zero, &zero, &zero, &zero, &ubar, &n_par, &cont, &want,
        &c.family, &c.rotation, &c.par, &c.par2, &row, starts, &n_clusters,
        &x, &w, &n_nodes, &centre_io, &scale, &max_newton, &negloglik,
        margin_grad, &par_grad, &want_row_grad, nullptr, nullptr);
    return -negloglik;
}

// The same from the bi-factor routine with an independent row level.
double bi_factor(const Case &c, double ubar, double centre)
{
    const double u = 1.0, ubar_lower = 3.0 * ubar, density = 1.0, x = 0.0,
                 w = 1.0, node1 = 0.5, weight1 = 1.0, par_row = 0.0;
    const int n_rows = 1, n_resp = 1, cont = 0, fam_row = 10, rot_row = 0;
    const int row = 0, starts[2] = {0, 1}, n_clusters = 1, n0 = 1, n1 = 1;
    const int max_newton = 0, row_adaptive = 0, no_row_grad = 0;
    double centre_io = centre, scale = 1.0, negloglik = NAN;
    bifactor_negloglik_adaptive(
        &u, &u, &ubar, &ubar_lower, &density, &n_rows, &n_resp, &cont,
        &c.family, &fam_row, &c.rotation, &rot_row, &c.par, &par_row,
        &c.par2, &par_row, &row, starts, &n_clusters, &x, &w, &n0,
        &centre_io, &scale, &max_newton, &node1, &weight1, &n1,
        &row_adaptive, &negloglik, &no_row_grad, nullptr, nullptr, nullptr, nullptr, nullptr,
        &kNoRowRules, nullptr, nullptr);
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

// ---- the complement forms themselves, with 1 - u below 2^-53 ---------------
//
// u = 1 - ubar that rounds to 1 reaches the kernels as the largest double
// below 1 with the true ubar beside it. The reference takes ubar directly:
// for the unrotated Joe, Galambos and Huesler-Reiss h at a = 1 - ubar,
// 1 - a = ubar and -log a = -log1p(-ubar) in quad (the rotations 0 and 270
// read a unreflected), and every factor near 1 as log1p of its small part,
// since 1 - h lies far below the quad rounding unit; Student t through the
// quad quantile of ubar.

// log K(a | b) for a = 1 - abar, from abar and x = -log a.
quad log_h0_near_one(int family, quad theta, quad abar, quad b)
{
    const quad x = -log1pq(-abar), y = -logq(b);
    switch (family) {
    case 5: {  // Joe: (1 + e (1 - f) / f)^(1/theta - 1) (1 - e)
        const quad e = powq(abar, theta), f = powq(1 - b, theta);
        return (1 / theta - 1) * log1pq(e * refq::joe_one_minus(theta, b) / f) + log1pq(-e);
    }
    case 7: {  // Galambos
        const quad delta_minus_x = x * expm1q(-log1pq(powq(x / y, theta)) / theta);
        // log(1 - (1 + (y/x)^theta)^(-1 - 1/theta)), the power far below 1
        return delta_minus_x +
               log1pq(-expq(-(1 + 1 / theta) * log1pq(powq(y / x, theta))));
    }
    default: {  // Huesler-Reiss
        const quad z_x = 1 / theta + theta / 2 * logq(x / y);
        const quad z_y = 1 / theta + theta / 2 * logq(y / x);
        return -x * refq::normal_cdf(z_x) + y * refq::normal_cdf(-z_y) +
               log1pq(-refq::normal_cdf(-z_y));
    }
    }
}

// 1 - h(1 - ubar | v) of the rotated copula.
quad complement_near_one(int family, int rotation, double par, double par2,
                         quad ubar, quad v)
{
    if (family == 1)  // the Student t kernel reads no rotation code
        return elliptic::refq::rotated(family, 0, par, par2, 1 - ubar, ubar, v,
                                       1 - v).hbar;
    const quad b = rotation == 0 ? v : 1 - v;
    return -expm1q(log_h0_near_one(family, par, ubar, b));
}

struct TailCase {
    int family;
    std::vector<int> rotations;
    double par, par2;
};

const TailCase kTailCases[] = {
    {1, {0, 90, 180, 270}, 0.6, 4.0},
    {1, {0, 90, 180, 270}, -0.5, 4.0},
    {1, {0, 270}, 0.9, 1.0},
    {1, {0, 270}, 0.3, 2.5},
    {1, {0, 270}, -0.95, 30.0},
    {5, {0, 270}, 1.1, 0.0},
    {5, {0, 270}, 2.0, 0.0},
    {5, {0, 270}, 30.0, 0.0},
    {7, {0, 270}, 0.3, 0.0},
    {7, {0, 270}, 1.5, 0.0},
    {7, {0, 270}, 20.0, 0.0},
    {8, {0, 270}, 0.3, 0.0},
    {8, {0, 270}, 1.5, 0.0},
    {8, {0, 270}, 20.0, 0.0},
};

using KernelForm = double (*)(double, double, double, double, double);

// The unrotated complement kernel of the family, for a given as exactly 1.
KernelForm complement_kernel(int family)
{
    return family == 5 ? joe_hfunc_complement
                       : family == 7 ? galambos_hfunc_complement
                                     : huesler_reiss_hfunc_complement;
}

// |got / expected - 1| where the true value is representable; a true value
// below 1e-300 only asks for a finite, non-negative result.
void expect_relative(double got, quad expected, const char *what, const TailCase &c,
                     int rotation, double ubar, double v)
{
    if (expected > quad(1e-300))
        EXPECT_NEAR(got / (double) expected, 1.0, 1e-10)
            << what << ", family " << c.family << " rotation " << rotation << " par "
            << c.par << " ubar " << ubar << " v " << v << ": " << got << " against "
            << (double) expected;
    else
        EXPECT_TRUE(got >= 0.0 && std::isfinite(got))
            << what << ", family " << c.family << " rotation " << rotation;
}

TEST(UpperTail, ComplementFormsBelowTheRoundingUnit)
{
    const double below_one = 1.0 - 0x1p-53;
    for (const TailCase &c : kTailCases)
        for (int rotation : c.rotations)
            for (double ubar : {1e-20, 1e-100, 1e-250})
                for (double v : {1e-8, 0.05, 0.5, 0.97, 1 - 1e-8}) {
                    const quad hi = complement_near_one(c.family, rotation, c.par,
                                                        c.par2, ubar, v);
                    const quad lo = complement_near_one(c.family, rotation, c.par,
                                                        c.par2, 3 * (quad) ubar, v);
                    expect_relative(hfunc_complement(below_one, ubar, v, 1 - v, c.family,
                                                     rotation, c.par, c.par2),
                                    hi, "complement", c, rotation, ubar, v);
                    expect_relative(hfunc_difference(below_one, ubar, below_one, 3 * ubar,
                                                     v, 1 - v, c.family, rotation, c.par,
                                                     c.par2),
                                    lo - hi, "difference", c, rotation, ubar, v);
                    if (c.family == 1) {
                        // the lower tail by radial symmetry:
                        // h(ubar | 1 - v) = 1 - h(1 - ubar | v)
                        expect_relative(hfunc_full(ubar, below_one, 1 - v, v, c.family,
                                                   rotation, c.par, c.par2),
                                        hi, "lower tail", c, rotation, ubar, v);
                        expect_relative(hfunc_difference(3 * ubar, below_one, ubar,
                                                         below_one, 1 - v, v, c.family,
                                                         rotation, c.par, c.par2),
                                        lo - hi, "lower-tail difference", c, rotation,
                                        ubar, v);
                        continue;
                    }
                    // the unrotated kernel with a exactly 1 - abar rounded
                    const double b = rotation == 0 ? v : 1 - v;
                    const double bbar = rotation == 0 ? 1 - v : v;
                    expect_relative(complement_kernel(c.family)(1.0, ubar, b, bbar, c.par),
                                    hi, "kernel at a = 1", c, rotation, ubar, v);
                }
}

}  // namespace
