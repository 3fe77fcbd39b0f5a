// h(u | v) = dC(u, v)/dv of every family under every rotation code, against
// the textbook distribution functions differentiated numerically (and, for
// the Gaussian and Student t copulas, closed forms through R's math
// library); then the boundary rule, the rotation codes and spot values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernels.h"
#include "reference_copulas.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const int kRotations[] = {0, 90, 180, 270};
const double kPoints[] = {0.07, 0.3, 0.55, 0.93};

struct Spec {
    int family;
    double par, par2;
    double tolerance;  // absolute, on h in [0, 1]
};

// Interior parameters of every family, with the accuracy the comparison
// reaches: rounding of the closed forms for Gaussian, and the Student-t
// quantile's and cdf's own accuracy; for the other families a central
// difference with step 1e-6, whose ends v +- 1e-6 are rounded to double
// (observed errors up to 6e-11).
const Spec kSpecs[] = {
    {0, 0.5, 0.0, 1e-14},  {0, -0.8, 0.0, 1e-14}, {0, 0.95, 0.0, 1e-14},
    {1, 0.5, 4.0, 1e-12},  {1, -0.7, 2.5, 1e-12}, {1, 0.3, 30.0, 1e-12},
    {1, 0.9, 1.0, 1e-12},
    {2, 0.7, 0.0, 2e-10}, {2, 3.0, 0.0, 2e-10},
    {3, 5.0, 0.0, 2e-10}, {3, -4.0, 0.0, 2e-10},
    {4, 1.3, 0.0, 2e-10}, {4, 3.0, 0.0, 2e-10},
    {5, 1.5, 0.0, 2e-10}, {5, 4.0, 0.0, 2e-10},
    {6, 0.3, 0.0, 2e-10}, {6, 5.0, 0.0, 2e-10},
    {7, 0.6, 0.0, 2e-10}, {7, 2.0, 0.0, 2e-10},
    {8, 0.8, 0.0, 2e-10}, {8, 2.5, 0.0, 2e-10},
    {9, -0.7, 0.0, 2e-10}, {9, 0.9, 0.0, 2e-10},
    {10, 0.0, 0.0, 2e-10},
};

// Families whose h-function does not read the rotation code: Gaussian,
// Student t, Frank, Plackett, independence. (The Plackett copula is
// exchangeable and radially symmetric, and its h-function here is the
// unrotated one for every code.)
bool ignores_rotation(int family)
{
    return family == 0 || family == 1 || family == 3 || family == 6 || family == 10;
}

double reference_h(const Spec &s, int rotation, double u, double v)
{
    switch (s.family) {
    case 0:  return ref::gauss_h(u, v, s.par);
    case 1:  return ref::t_h(u, v, s.par, s.par2);
    default: return ref::cdf_dv(s.family, ignores_rotation(s.family) ? 0 : rotation,
                                s.par, u, v);
    }
}

}  // namespace

TEST(Hfunc, AgreesWithTextbookCopulasForEveryFamilyAndRotation)
{
    for (const Spec &s : kSpecs)
        for (int rotation : kRotations)
            for (double u : kPoints)
                for (double v : kPoints)
                    EXPECT_NEAR(hfunc(u, v, s.family, rotation, s.par, s.par2),
                                reference_h(s, rotation, u, v), s.tolerance)
                        << "family " << s.family << ", rotation " << rotation << ", par "
                        << s.par << ", par2 " << s.par2 << ", u " << u << ", v " << v;
}

// u = 0 gives exactly 0 and u = 1 exactly 1, whatever the family code,
// rotation code or parameters, also where the family's formula is NaN.
TEST(Hfunc, BoundaryRuleInUHoldsForEveryCode)
{
    struct Params { double par, par2; };
    const Params params[] = {{0.5, 4.0},  {2.0, 4.0},   {0.0, 0.0},
                             {1.5, 4.0},  {-1.5, -2.0}, {kNaN, kNaN}};
    for (int family = -1; family <= 11; ++family)
        for (int rotation : {0, 90, 180, 270, -90, 45, 11})
            for (const Params &p : params)
                for (double v : {0.0, 1e-9, 0.4, 1.0, -0.5, 1.5, kNaN}) {
                    EXPECT_EQ(hfunc(0.0, v, family, rotation, p.par, p.par2), 0.0)
                        << "family " << family << ", rotation " << rotation << ", par "
                        << p.par << ", par2 " << p.par2 << ", v " << v;
                    EXPECT_EQ(hfunc(1.0, v, family, rotation, p.par, p.par2), 1.0)
                        << "family " << family << ", rotation " << rotation << ", par "
                        << p.par << ", par2 " << p.par2 << ", v " << v;
                }
}

TEST(Hfunc, UnknownFamilyCodesGiveNaN)
{
    for (int family : {11, 12, -1, -2, std::numeric_limits<int>::min(),
                       std::numeric_limits<int>::max()})
        for (int rotation : kRotations)
            EXPECT_TRUE(std::isnan(hfunc(0.4, 0.6, family, rotation, 0.5, 4.0)))
                << "family " << family << ", rotation " << rotation;
}

// Codes outside {0, 90, 180} all act as 270; families that do not read the
// code give one value for every code.
TEST(Hfunc, RotationCodesOutsideTheFourActAs270)
{
    for (const Spec &s : kSpecs)
        for (double u : kPoints)
            for (double v : kPoints) {
                double as270 = hfunc(u, v, s.family, 270, s.par, s.par2);
                double as0 = hfunc(u, v, s.family, 0, s.par, s.par2);
                for (int rotation : {-90, 45, 1, 360, -270}) {
                    EXPECT_EQ(hfunc(u, v, s.family, rotation, s.par, s.par2), as270)
                        << "family " << s.family << ", rotation " << rotation << ", u " << u
                        << ", v " << v;
                }
                if (!ignores_rotation(s.family)) continue;
                for (int rotation : {90, 180, 270, -90, 45}) {
                    EXPECT_EQ(hfunc(u, v, s.family, rotation, s.par, s.par2), as0)
                        << "family " << s.family << ", rotation " << rotation << ", u " << u
                        << ", v " << v;
                }
            }
}

TEST(Hfunc, ClaytonSpecialValues)
{
    EXPECT_NEAR(hfunc(0.5, 0.5, 2, 0, 1.0, 0.0), 4.0 / 9.0, 1e-15);
    for (double u : kPoints) {
        EXPECT_EQ(hfunc(u, 0.3, 2, 0, 0.0, 0.0), u) << "theta 0, u " << u;
        EXPECT_EQ(hfunc(u, 0.0, 2, 0, 2.0, 0.0), 1.0) << "v 0, u " << u;
    }
}

TEST(Hfunc, FarlieGumbelMorgensternSpotValues)
{
    struct Case { int rotation; double h; };
    const Case cases[] = {{0, 0.625}, {90, 0.375}, {180, 0.625}, {270, 0.375},
                          {-90, 0.375}, {45, 0.375}};
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(hfunc(0.5, 0.25, 9, c.rotation, 1.0, 0.0), c.h)
            << "rotation " << c.rotation;
}

TEST(Hfunc, IndependenceIsU)
{
    for (double u : kPoints)
        for (double v : {0.0, 0.2, 1.0, kNaN})
            for (int rotation : {0, 90, 180, 270, 7})
                EXPECT_EQ(hfunc(u, v, 10, rotation, kNaN, kNaN), u)
                    << "u " << u << ", v " << v << ", rotation " << rotation;
}

TEST(Hfunc, GaussianEdges)
{
    for (double rho : {-0.6, 0.0, 0.8}) {
        for (double u : {-0.5, 1e-12, 0.4, 0.999}) {
            EXPECT_EQ(hfunc(u, 0.0, 0, 0, rho, 0.0), 0.0) << "rho " << rho << ", u " << u;
            EXPECT_EQ(hfunc(u, 1.0, 0, 0, rho, 0.0), 0.0) << "rho " << rho << ", u " << u;
        }
        EXPECT_EQ(hfunc(-0.5, 0.3, 0, 0, rho, 0.0), 0.0) << "rho " << rho;
        EXPECT_EQ(hfunc(1.5, 0.3, 0, 0, rho, 0.0), 1.0) << "rho " << rho;
    }
    for (double u : kPoints)
        for (double v : kPoints)
            EXPECT_NEAR(hfunc(u, v, 0, 0, 0.0, 0.0), u, 4e-16) << "u " << u << ", v " << v;
    EXPECT_TRUE(std::isnan(hfunc(0.4, 0.6, 0, 0, 1.5, 0.0)));
}

// A NaN score (for instance an h-value of the level above under an invalid
// parameter) must reach the result, not pass as u >= 1: a value of 1 would
// turn a discrete difference into a plausible 0 downstream.
TEST(Hfunc, NaNScoreGivesNaN)
{
    for (int family = 0; family <= 9; ++family)
        EXPECT_TRUE(std::isnan(hfunc(NAN, 0.4, family, 0, family == 1 ? 0.3 : 1.5, 5.0)))
            << "family " << family;
}

TEST(Hfunc, EllipticalFamiliesAtTheCentreGiveOneHalf)
{
    for (double rho : {-0.99, -0.5, 0.0, 0.3, 0.9}) {
        EXPECT_EQ(hfunc(0.5, 0.5, 0, 0, rho, 0.0), 0.5) << "rho " << rho;
        for (double nu : {0.5, 1.0, 3.7, 50.0})
            EXPECT_EQ(hfunc(0.5, 0.5, 1, 0, rho, nu), 0.5) << "rho " << rho << ", nu " << nu;
    }
}

TEST(Hfunc, StudentTMovesVInsideAtTheEnds)
{
    for (double u : kPoints) {
        EXPECT_EQ(hfunc(u, 0.0, 1, 0, 0.6, 4.0), hfunc(u, 1e-5, 1, 0, 0.6, 4.0)) << "u " << u;
        EXPECT_EQ(hfunc(u, 1.0, 1, 0, 0.6, 4.0), hfunc(u, 0.99999, 1, 0, 0.6, 4.0)) << "u " << u;
    }
}

// Gumbel moves a kernel argument b = 0 to 1e-7 and b = 1 to 0.9999999; under
// rotation 180 the kernel's b is 1 - v.
TEST(Hfunc, GumbelMovesItsArgumentsInsideAtTheEnds)
{
    const double theta = 1.8;
    for (double u : kPoints) {
        EXPECT_EQ(hfunc(u, 0.0, 4, 0, theta, 0.0), gumbel_hfunc(u, 1e-7, theta)) << "u " << u;
        EXPECT_EQ(hfunc(u, 1.0, 4, 0, theta, 0.0), gumbel_hfunc(u, 0.9999999, theta)) << "u " << u;
        // the reflected rotation takes 1 - K from its complement form
        const double at_upper = 1.0 - gumbel_hfunc(1.0 - u, 1e-7, theta);
        const double at_lower = 1.0 - gumbel_hfunc(1.0 - u, 0.9999999, theta);
        EXPECT_NEAR(hfunc(u, 1.0, 4, 180, theta, 0.0), at_upper, 1e-15) << "u " << u;
        EXPECT_NEAR(hfunc(u, 0.0, 4, 180, theta, 0.0), at_lower, 1e-15) << "u " << u;
        EXPECT_TRUE(std::isfinite(gumbel_hfunc(0.0, 0.5, theta)));
    }
}

TEST(Hfunc, PlackettAtThetaOneIsU)
{
    for (double u : kPoints)
        for (double v : kPoints)
            EXPECT_NEAR(hfunc(u, v, 6, 0, 1.0, 0.0), u, 1e-15) << "u " << u << ", v " << v;
}
