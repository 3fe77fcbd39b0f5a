// The shared Frank terms keep full relative precision at strong dependence,
// where the textbook arrangement subtracts two numbers that both round to 1,
// checked against the same textbook forms evaluated in quadruple precision.
#include <gtest/gtest.h>
#include <cmath>
#include <vector>
#include "frank.h"
#include "kernels.h"
#include "reference_densities.h"
#include "reference_quad_elliptic.h"

namespace {

// Points of the unit square: the tensor grid of a 25-point Gauss-Legendre
// rule (its end nodes are about 0.0022 and 0.9978), plus points nearer the
// edges and the diagonal.
std::vector<double> test_abscissae()
{
    std::vector<double> xs = refdens::gauss_legendre(25).nodes;
    for (double x : {1e-9, 1e-5, 0.3, 0.5, 0.95, 0.99999, 1.0 - 1e-9}) xs.push_back(x);
    return xs;
}

TEST(FrankPrecision, HfunctionDensityAndDenominatorMatchQuadPrecision)
{
    const std::vector<double> xs = test_abscissae();
    for (double magnitude : {1e-6, 0.5, 10.0, 30.0, 40.0, 50.0})
        for (double theta : {magnitude, -magnitude}) {
            for (double u : xs)
                for (double v : xs) {
                    double eh = refdens::relative_error(frank_hfunc(u, v, theta),
                                                        refdens::frank_h(u, v, theta));
                    double ec = refdens::relative_error(frank_density(u, v, theta),
                                                        refdens::frank_c(u, v, theta));
                    double eR = refdens::relative_error(frank_denominator(u, v, theta),
                                                        refdens::frank_R(u, v, theta));
                    EXPECT_LT(eh, 1e-13) << "h, theta " << theta << " u " << u << " v " << v;
                    EXPECT_LT(ec, 1e-13) << "c, theta " << theta << " u " << u << " v " << v;
                    EXPECT_LT(eR, 1e-13) << "R, theta " << theta << " u " << u << " v " << v;
                }
        }
}

// Where the cancellation used to bite: the upper corner at theta = 40 gave an
// infinite density, theta = 30 lost digits there, and (0.5, 0.5) at theta = 50.
TEST(FrankPrecision, StrongDependenceCornerValues)
{
    struct Case { double u, v, theta; };
    const Case cases[] = {{0.9978, 0.95, 40.0}, {0.9978, 0.9978, 30.0}, {0.5, 0.5, 50.0},
                          {0.9978, 0.95, -40.0}, {0.0022, 0.95, -40.0}};
    for (const Case &k : cases) {
        double c = frank_density(k.u, k.v, k.theta);
        EXPECT_TRUE(std::isfinite(c));
        EXPECT_LT(refdens::relative_error(c, refdens::frank_c(k.u, k.v, k.theta)), 1e-13)
            << "theta " << k.theta << " u " << k.u << " v " << k.v;
        EXPECT_LT(refdens::relative_error(frank_hfunc(k.u, k.v, k.theta),
                                          refdens::frank_h(k.u, k.v, k.theta)), 1e-13)
            << "theta " << k.theta << " u " << k.u << " v " << k.v;
    }
    EXPECT_NEAR(frank_density(0.9978, 0.95, 40.0), 5.77, 0.01);
}

// Where the textbook forms in double are accurate (moderate theta, central
// points), the values are theirs to rounding.
TEST(FrankPrecision, AgreesWithTextbookFormsAtModerateTheta)
{
    for (double theta : {0.5, 3.0, -3.0, 8.0})
        for (double u : {0.2, 0.45, 0.7})
            for (double v : {0.15, 0.5, 0.85}) {
                double w = 1.0 - std::exp(-theta * v);
                double h = (1.0 - w) / ((1.0 - std::exp(-theta)) / (1.0 - std::exp(-theta * u)) - w);
                double E = std::exp(-theta), Eu = std::exp(-theta * u), Ev = std::exp(-theta * v);
                double R = (1.0 - E) - (1.0 - Eu) * (1.0 - Ev);
                double c = theta * (1.0 - E) * Eu * Ev / (R * R);
                EXPECT_NEAR(frank_hfunc(u, v, theta), h, 1e-13 * h) << theta << " " << u << " " << v;
                EXPECT_NEAR(frank_density(u, v, theta), c, 1e-13 * c) << theta << " " << u << " " << v;
                EXPECT_NEAR(frank_denominator(u, v, theta), R, 1e-13 * std::fabs(R));
            }
}

TEST(FrankPrecision, ReflectionSymmetryForNegativeTheta)
{
    for (double theta : {0.5, 10.0, 45.0})
        for (double u : {0.01, 0.25, 0.5, 0.875})
            for (double v : {0.03, 0.5, 0.97}) {
                double c_neg = frank_density(u, v, -theta), c_pos = frank_density(1.0 - u, v, theta);
                EXPECT_NEAR(c_neg, c_pos, 1e-12 * c_pos) << theta << " " << u << " " << v;
                double h_neg = frank_hfunc(u, v, -theta), h_pos = 1.0 - frank_hfunc(1.0 - u, v, theta);
                EXPECT_NEAR(h_neg, h_pos, 1e-12) << theta << " " << u << " " << v;
            }
}

TEST(FrankPrecision, ZeroThetaIsNaN)
{
    for (double theta : {0.0, -0.0}) {
        EXPECT_TRUE(std::isnan(frank_hfunc(0.3, 0.6, theta)));
        EXPECT_TRUE(std::isnan(frank_density(0.3, 0.6, theta)));
        EXPECT_EQ(frank_denominator(0.3, 0.6, theta), 0.0);
    }
}

// theta below 1e-17 in magnitude, down to the smallest subnormal, which
// pair_copula() accepts: the closed forms underflowed there (h = Inf and
// 1 - h = NaN at 5e-324). Every kernel gives the copula's values, which are
// those of independence to rounding, against the quad-precision textbook
// forms; theta = 0 itself stays NaN (ZeroThetaIsNaN).
TEST(FrankPrecision, NegligibleThetaDownToTheSmallestSubnormal)
{
    const double points[] = {1e-300, 1e-12, 0.3, 0.5, 1.0 - 1e-9};
    for (double magnitude : {4.9406564584124654e-324, 1e-310, 1e-300, 1e-100, 1e-20, 9e-18})
        for (double theta : {magnitude, -magnitude})
            for (double u : points)
                for (double v : points) {
                    const refq::Values want = refq::rotated(3, 0, theta, 0.0, u, 1 - (refq::quad)u,
                                                            v, 1 - (refq::quad)v);
                    SCOPED_TRACE(::testing::Message() << "theta " << theta << " at (" << u << ", "
                                                      << v << ")");
                    const double h = (double)want.h, hbar = (double)want.hbar, c = (double)want.c;
                    EXPECT_NEAR(hfunc(u, v, 3, 0, theta, 0.0), h, 1e-15 * h);
                    EXPECT_NEAR(hfunc_full(u, 1.0 - u, v, 1.0 - v, 3, 0, theta, 0.0), h, 1e-15 * h);
                    EXPECT_NEAR(hfunc_complement(u, 1.0 - u, v, 1.0 - v, 3, 0, theta, 0.0), hbar,
                                1e-15 * hbar);
                    EXPECT_NEAR(copula_density(u, v, 3, 0, theta, 0.0), c, 1e-15);
                    EXPECT_NEAR(copula_density_full(u, 1.0 - u, v, 1.0 - v, 3, 0, theta, 0.0), c,
                                1e-15);
                    KernelDerivs d;
                    hfunc_deriv(u, v, 3, 0, theta, 0.0, &d);
                    EXPECT_NEAR(d.h, h, 1e-15 * h);
                    EXPECT_NEAR(d.c, c, 1e-15);
                    // the derivatives at theta = 0: u(1 - u)(1 - 2v)/2 and
                    // (2u - 1)(2v - 1)/2
                    EXPECT_NEAR(d.dh_dpar, u * (1.0 - u) * (1.0 - 2.0 * v) / 2.0, 1e-15);
                    EXPECT_NEAR(d.dc_dpar, (2.0 * u - 1.0) * (2.0 * v - 1.0) / 2.0, 1e-15);
                }
}

}  // namespace
