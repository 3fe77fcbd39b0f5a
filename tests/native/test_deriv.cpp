// hfunc_deriv and the family derivative kernels against numerical derivatives
// of the textbook copulas, plus their clamps and boundary rules.
#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <gtest/gtest.h>
#include "kernels.h"
#include "reference_deriv.h"

namespace {

KernelDerivs deriv(int family, int rotation, double par, double par2, double u, double v)
{
    KernelDerivs out;
    hfunc_deriv(u, v, family, rotation, par, par2, &out);
    return out;
}

std::string describe(int family, int rotation, double par, double par2, double u, double v)
{
    std::ostringstream s;
    s.precision(17);
    s << "family " << family << " rotation " << rotation << " par " << par << " par2 " << par2
      << " at (" << u << ", " << v << ")";
    return s.str();
}

// Scaled distance: |got - want| / (1 + |want|).
double scaled_error(double got, double want)
{
    return std::fabs(got - want) / (1.0 + std::fabs(want));
}

double relative_error(double got, double want)
{
    return std::fabs(got - want) / std::fabs(want);
}

// Every field of a record against its reference, by the given error measure.
void expect_record_near(const KernelDerivs &got, const refd::Record &want,
                        double (*error)(double, double), double tolerance,
                        const std::string &label)
{
    EXPECT_LT(error(got.h, want.h), tolerance) << label << " h " << got.h << " vs " << want.h;
    EXPECT_LT(error(got.dh_dpar, want.dh_dpar), tolerance)
        << label << " dh_dpar " << got.dh_dpar << " vs " << want.dh_dpar;
    EXPECT_LT(error(got.c, want.c), tolerance) << label << " c " << got.c << " vs " << want.c;
    EXPECT_LT(error(got.dc_dpar, want.dc_dpar), tolerance)
        << label << " dc_dpar " << got.dc_dpar << " vs " << want.dc_dpar;
    EXPECT_LT(error(got.dc_du, want.dc_du), tolerance)
        << label << " dc_du " << got.dc_du << " vs " << want.dc_du;
}

void expect_same_record(const KernelDerivs &a, const KernelDerivs &b, const std::string &label)
{
    EXPECT_EQ(a.h, b.h) << label;
    EXPECT_EQ(a.dh_dpar, b.dh_dpar) << label;
    EXPECT_EQ(a.c, b.c) << label;
    EXPECT_EQ(a.dc_dpar, b.dc_dpar) << label;
    EXPECT_EQ(a.dc_du, b.dc_du) << label;
}

}  // namespace

// Every supported family under every rotation code, at interior points with
// parameters inside the clamps: all five fields against numerical
// derivatives of the rotated copula, and h and c against hfunc and
// copula_density. Gaussian, Student t and Frank ignore the rotation code, so
// their reference is the unrotated copula whatever the code.
TEST(HfuncDeriv, MatchesNumericalDerivativesOfEveryFamilyAndRotation)
{
    struct Case { int family; double par, par2, u, v; };
    const Case cases[] = {
        {0, 0.6, 0.0, 0.3, 0.7},   {0, -0.45, 0.0, 0.8, 0.25},
        {1, 0.5, 4.0, 0.3, 0.7},   {1, -0.35, 7.5, 0.85, 0.4},
        {2, 1.5, 0.0, 0.3, 0.6},   {2, 4.0, 0.0, 0.7, 0.45},  {2, 0.3, 0.0, 0.2, 0.8},
        {3, 4.0, 0.0, 0.3, 0.6},   {3, -6.0, 0.0, 0.75, 0.2}, {3, 0.3, 0.0, 0.45, 0.9},
        {4, 1.7, 0.0, 0.3, 0.6},   {4, 3.2, 0.0, 0.65, 0.4},
        {5, 2.2, 0.0, 0.3, 0.6},   {5, 1.3, 0.0, 0.8, 0.35},
        {6, 3.0, 0.0, 0.3, 0.6},   {6, 0.4, 0.0, 0.7, 0.15},
        {7, 1.2, 0.0, 0.3, 0.6},   {7, 0.4, 0.0, 0.75, 0.2},  {7, 3.0, 0.0, 0.55, 0.6},
        {8, 1.5, 0.0, 0.3, 0.6},   {8, 0.6, 0.0, 0.8, 0.35},  {8, 3.5, 0.0, 0.5, 0.55},
        {9, 0.6, 0.0, 0.3, 0.6},   {9, -0.8, 0.0, 0.85, 0.2},
    };
    const double tolerance = 1e-6;     // of the numerical references
    const double agreement = 1e-10;    // with hfunc and copula_density
    for (const Case &k : cases)
        for (int rotation : {0, 90, 180, 270, 45}) {
            const std::string label = describe(k.family, rotation, k.par, k.par2, k.u, k.v);
            const KernelDerivs got = deriv(k.family, rotation, k.par, k.par2, k.u, k.v);
            const int ref_rotation = k.family == 3 ? 0 : rotation;
            const refd::Record want =
                k.family <= 1 ? refd::elliptical_record(k.family, k.par, k.par2, k.u, k.v)
                              : refd::cdf_record(k.family, ref_rotation, k.par, k.u, k.v);
            expect_record_near(got, want, scaled_error, tolerance, label);

            // The Plackett h-function of hfunc ignores the rotation code.
            if (!(k.family == 6 && rotation != 0)) {
                EXPECT_LT(relative_error(got.h, hfunc(k.u, k.v, k.family, rotation, k.par, k.par2)),
                          agreement) << label << " h against hfunc";
            }
            EXPECT_LT(relative_error(got.c, copula_density(k.u, k.v, k.family, rotation, k.par, k.par2)),
                      agreement) << label << " c against copula_density";
        }
}

TEST(HfuncDeriv, UnsupportedFamiliesGiveNaN)
{
    for (int family : {10, 11, -1, INT_MIN, INT_MAX})
        for (int rotation : {0, 90, 180, 270}) {
            const KernelDerivs got = deriv(family, rotation, 1.5, 4.0, 0.3, 0.6);
            const std::string label = describe(family, rotation, 1.5, 4.0, 0.3, 0.6);
            EXPECT_TRUE(std::isnan(got.h)) << label;
            EXPECT_TRUE(std::isnan(got.dh_dpar)) << label;
            EXPECT_TRUE(std::isnan(got.c)) << label;
            EXPECT_TRUE(std::isnan(got.dc_dpar)) << label;
            EXPECT_TRUE(std::isnan(got.dc_du)) << label;
        }
}

// Farlie-Gumbel-Morgenstern at u = v = 1/4, theta = 1/2, from
// C = uv(1 + theta(1 - u)(1 - v)); 180 is the copula itself, 270 (and every
// other code) equals 90 by its symmetry.
TEST(HfuncDeriv, FarlieGumbelMorgensternExactValues)
{
    const KernelDerivs plain = {19.0 / 64, 3.0 / 32, 9.0 / 8, 1.0 / 4, -1.0 / 2};
    const KernelDerivs turned = {13.0 / 64, -3.0 / 32, 7.0 / 8, -1.0 / 4, 1.0 / 2};
    for (int rotation : {0, 90, 180, 270, 45}) {
        const KernelDerivs want = rotation == 0 || rotation == 180 ? plain : turned;
        const KernelDerivs got = deriv(9, rotation, 0.5, 0.0, 0.25, 0.25);
        const std::string label = describe(9, rotation, 0.5, 0.0, 0.25, 0.25);
        EXPECT_NEAR(got.h, want.h, 1e-15) << label;
        EXPECT_NEAR(got.dh_dpar, want.dh_dpar, 1e-15) << label;
        EXPECT_NEAR(got.c, want.c, 1e-15) << label;
        EXPECT_NEAR(got.dc_dpar, want.dc_dpar, 1e-15) << label;
        EXPECT_NEAR(got.dc_du, want.dc_du, 1e-15) << label;
    }
}

TEST(HfuncDeriv, PlackettAtOneIsIndependence)
{
    for (int rotation : {0, 90, 180, 270})
        for (double u : {0.1, 0.5, 0.93})
            for (double v : {0.2, 0.77}) {
                const KernelDerivs got = deriv(6, rotation, 1.0, 0.0, u, v);
                EXPECT_NEAR(got.h, u, 1e-15) << describe(6, rotation, 1.0, 0.0, u, v);
                EXPECT_NEAR(got.c, 1.0, 1e-15) << describe(6, rotation, 1.0, 0.0, u, v);
            }
}

// Parameters below the families' ranges are moved to their independence
// values: Clayton's theta to 0 and Gumbel's to 1; every field is then that
// parameter's, and NaN passes.
TEST(HfuncDeriv, ClampedParametersGiveTheRecordOfTheClamp)
{
    struct Case { int family; double par, clamp; };
    const Case cases[] = {{2, -2.0, 0.0}, {2, -1e-7, 0.0}, {4, 0.5, 1.0}, {4, -3.0, 1.0}};
    for (const Case &k : cases)
        for (int rotation : {0, 90})
            for (double u : {0.3, 0.8}) {
                const std::string label = describe(k.family, rotation, k.par, 0.0, u, 0.6);
                expect_same_record(deriv(k.family, rotation, k.par, 0.0, u, 0.6),
                                   deriv(k.family, rotation, k.clamp, 0.0, u, 0.6), label);
            }
    for (int family : {2, 4}) {
        const KernelDerivs got = deriv(family, 0, NAN, 0.0, 0.3, 0.6);
        EXPECT_TRUE(std::isnan(got.h) && std::isnan(got.c)) << "family " << family;
    }
}

// Boundary rules, in the caller's coordinates; a later rule of a family
// overrides an earlier one. Negated zeros compare equal to zeros.
TEST(HfuncDeriv, BoundaryRecords)
{
    struct Case { const char *what; int family, rotation; double par, par2, u, v; KernelDerivs want; };
    const KernelDerivs zeros = {0, 0, 0, 0, 0}, one = {1, 0, 0, 0, 0};
    const Case cases[] = {
        {"Clayton u = 0", 2, 0, 2.0, 0, 0.0, 0.5, zeros},
        {"Clayton v = 0", 2, 0, 2.0, 0, 0.5, 0.0, one},
        {"Clayton v = 0 overrides u = 0", 2, 0, 2.0, 0, 0.0, 0.0, one},
        {"Clayton rotation 90 at u = 1", 2, 90, 2.0, 0, 1.0, 0.5, one},
        {"Gumbel u = 0", 4, 0, 1.7, 0, 0.0, 0.5, zeros},
        {"Gumbel u = 1", 4, 0, 1.7, 0, 1.0, 0.5, one},
        {"Gumbel v = 0", 4, 0, 1.7, 0, 0.3, 0.0, one},
        {"Gumbel v = 0 overrides u = 0", 4, 0, 1.7, 0, 0.0, 0.0, one},
        {"Gumbel v = 1", 4, 0, 1.7, 0, 0.3, 1.0, zeros},
        {"Gumbel v = 1 overrides u = 1", 4, 0, 1.7, 0, 1.0, 1.0, zeros},
        {"Joe v = 1", 5, 0, 2.2, 0, 0.4, 1.0, zeros},
        {"Joe u = 1", 5, 0, 2.2, 0, 1.0, 0.5, one},
        {"Gaussian u = 0", 0, 0, 0.5, 0, 0.0, 0.5, zeros},
        {"Gaussian u = 1", 0, 0, 0.5, 0, 1.0, 0.5, one},
        {"Gaussian v = 0", 0, 0, 0.5, 0, 0.4, 0.0, one},
        {"Gaussian v = 1", 0, 0, 0.5, 0, 0.4, 1.0, zeros},
        {"Student t u = 0", 1, 0, 0.5, 4.0, 0.0, 0.5, zeros},
        // h(1 | v) = 1 for every rho: its derivative is 0, and so is every
        // other field, as for the Gaussian family.
        {"Student t u = 1", 1, 0, 0.5, 4.0, 1.0, 0.5, one},
        {"Student t u = 1, rotation ignored", 1, 90, -0.7, 3.0, 1.0, 0.2, one},
    };
    for (const Case &k : cases) {
        const KernelDerivs got = deriv(k.family, k.rotation, k.par, k.par2, k.u, k.v);
        expect_same_record(got, k.want, k.what);
    }
}

// Just above zero Joe keeps its true values, and the Gaussian and Student t
// families have no rule there: all five fields are the formulas'.
TEST(HfuncDeriv, BoundaryRulesNearZeroKeepTheFormulaValues)
{
    const double u = 5e-11, v = 0.5, theta = 2.2;
    const KernelDerivs joe = deriv(5, 0, theta, 0.0, u, v);
    // c(0, v) = theta (1 - v)^(theta - 1) and h ~ u c(0, v) as u -> 0, so
    // dh/dtheta ~ u (1 - v)^(theta - 1) (1 + theta log(1 - v)).
    const double c0 = theta * std::pow(1.0 - v, theta - 1.0);
    const double dc0 = std::pow(1.0 - v, theta - 1.0) * (1.0 + theta * std::log(1.0 - v));
    EXPECT_NEAR(joe.dh_dpar, u * dc0, 1e-4 * std::fabs(u * dc0));
    EXPECT_NEAR(joe.c, c0, 1e-8 * c0);
    EXPECT_NEAR(joe.h, u * c0, 1e-4 * u * c0);
    EXPECT_TRUE(std::isfinite(joe.dc_dpar) && std::isfinite(joe.dc_du));

    const double rho = 0.5, nu = 4.0, tiny = 1e-11;
    const KernelDerivs t = deriv(1, 0, rho, nu, tiny, v);
    EXPECT_NEAR(t.h, ref::t_h(tiny, v, rho, nu), 1e-6 * ref::t_h(tiny, v, rho, nu));
    const double t_c = copula_density(tiny, v, 1, 0, rho, nu);
    EXPECT_NEAR(t.c, t_c, 1e-10 * t_c);
    // Gaussian rho = 0.5 at (1e-11, 0.3): c = 0.006392127952707575
    const KernelDerivs g = deriv(0, 0, rho, 0.0, tiny, 0.3);
    EXPECT_NEAR(g.c, 0.006392127952707575, 1e-12 * g.c);
    for (const KernelDerivs &k : {t, g})
        EXPECT_TRUE(k.dh_dpar != 0.0 && std::isfinite(k.dh_dpar) && k.dc_dpar != 0.0 &&
                    std::isfinite(k.dc_dpar) && k.dc_du != 0.0 && std::isfinite(k.dc_du));
}

// Near independence, |theta| < 1e-5, Frank is its first-order expansion
// about theta = 0, which is checked here against the numerical derivatives
// of Frank's copula; it meets the general formulas at 1e-5 without a jump.
TEST(HfuncDeriv, FrankNearIndependence)
{
    for (double theta : {-5e-6, 0.0, 5e-6})
        for (double u : {0.3, 0.85})
            for (double v : {0.6, 0.15}) {
                const std::string label = describe(3, 0, theta, 0.0, u, v);
                const KernelDerivs got = deriv(3, 0, theta, 0.0, u, v);
                const refd::Record want = refd::cdf_record(3, 0, theta, u, v);
                // The textbook form is 0/0 at theta = 0 itself.
                const double want_h = theta == 0.0 ? u : want.h, want_c = theta == 0.0 ? 1.0 : want.c;
                EXPECT_NEAR(got.h, want_h, 1e-10) << label;
                EXPECT_NEAR(got.c, want_c, 1e-9) << label;
                EXPECT_NEAR(got.dh_dpar, want.dh_dpar, 1e-6) << label;
                EXPECT_NEAR(got.dc_dpar, want.dc_dpar, 1e-6) << label;
                EXPECT_NEAR(got.dc_du, theta == 0.0 ? 0.0 : want.dc_du, 1e-6) << label;
            }
    for (double sign : {-1.0, 1.0}) {
        const KernelDerivs inside = deriv(3, 0, sign * 0.9999999e-5, 0.0, 0.3, 0.6);
        const KernelDerivs outside = deriv(3, 0, sign * 1e-5, 0.0, 0.3, 0.6);
        EXPECT_NEAR(inside.h, outside.h, 1e-10);
        EXPECT_NEAR(inside.dh_dpar, outside.dh_dpar, 1e-5);
        EXPECT_NEAR(inside.c, outside.c, 1e-10);
        EXPECT_NEAR(inside.dc_dpar, outside.dc_dpar, 1e-5);
        EXPECT_NEAR(inside.dc_du, outside.dc_du, 1e-9);
    }
}

// Frank at strong dependence, at the corner nodes of a 25-point
// Gauss-Legendre rule on (0, 1), against a quad-precision reference: no
// field may lose its precision where 1 - exp(-theta u) rounds to 1.
TEST(HfuncDeriv, FrankKeepsPrecisionAtStrongDependence)
{
    const double low = 0.0022215151047509374, high = 0.99777848489524912;
    struct Point { double u, v; };
    const Point points[] = {{low, low}, {low, high}, {high, low}, {high, high}, {0.99, 0.99}};
    const double tolerance = 1e-13;
    for (double theta : {10.0, 30.0, 40.0, 50.0, -10.0, -30.0, -40.0, -50.0})
        for (const Point &p : points) {
            const std::string label = describe(3, 0, theta, 0.0, p.u, p.v);
            const KernelDerivs got = deriv(3, 0, theta, 0.0, p.u, p.v);
            const refd::Record want = refd::frank_quad_record(p.u, p.v, theta);
            expect_record_near(got, want, relative_error, tolerance, label);
        }
}
