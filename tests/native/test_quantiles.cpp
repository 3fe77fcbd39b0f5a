// Normal and Student-t quantiles and the Student-t distribution function,
// against R's standalone math library.
//
// Accuracy that the methods reach, and the tolerances below:
// - For p <= 1/2 the quantiles are good to rounding (qnorm_approx) or to the
//   Newton step tolerance 1e-12 (qt_solve), relative to |x| + 1.
// - For p > 1/2 both compare a distribution function value near 1 with p,
//   and doubles near 1 are 1.1e-16 apart: the quantile can be off by that
//   spacing divided by the density, which grows without bound in the upper
//   tail (about 1e-9 relative for qnorm_approx and 2e-5 relative for
//   qt_solve with 2.5 degrees of freedom at p = 1 - 1e-12).
// - pt_cdf is good to the continued fraction's tolerance, a few 1e-12
//   relative, except near t = 0, where 1 - z = 1 - n/(n + t^2) cancels and
//   the error grows like 1e-16 / |t| (at most about 1e-8, for |t| near 1e-8).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <Rmath.h>

#include "kernels.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kDegreesOfFreedom[] = {1.0, 2.5, 5.0, 30.0};

// Probabilities from 1e-12 to 1 - 1e-12, log-spaced towards both ends, plus
// both break points of the normal approximation and their neighbours.
std::vector<double> probability_grid()
{
    std::vector<double> p;
    for (double e = -12.0; e < -0.30103; e += 0.01) {
        p.push_back(std::pow(10.0, e));
        p.push_back(1.0 - std::pow(10.0, e));
    }
    for (double b : {0.02425, 0.97575}) {
        p.push_back(b);
        p.push_back(std::nextafter(b, 0.0));
        p.push_back(std::nextafter(b, 1.0));
        p.push_back(b - 1e-6);
        p.push_back(b + 1e-6);
    }
    p.push_back(0.5);
    return p;
}

// Allowed error of a quantile x of p: a relative part and, above p = 1/2,
// the spacing of doubles near 1 divided by the density at x.
double quantile_tolerance(double p, double x, double relative, double density)
{
    double tol = relative * (std::fabs(x) + 1.0);
    if (p > 0.5) tol += 4.0 * DBL_EPSILON / density;
    return tol;
}

}  // namespace

TEST(QnormApprox, AgreesWithRmathFromDeepTailToDeepTail)
{
    for (double p : probability_grid()) {
        double exact = qnorm(p, 0.0, 1.0, 1, 0);
        double tol = quantile_tolerance(p, exact, 4e-15, dnorm(exact, 0.0, 1.0, 0));
        EXPECT_NEAR(qnorm_approx(p), exact, tol) << "p = " << p;
    }
}

TEST(QnormApprox, ExactValuesAndOutsideTheOpenInterval)
{
    EXPECT_EQ(qnorm_approx(0.5), 0.0);
    EXPECT_NEAR(qnorm_approx(0.975), 1.959963984540054, 4e-16);
    for (double p : {0.0, 1.0, -0.25, 1.5})
        EXPECT_TRUE(std::isnan(qnorm_approx(p))) << "p = " << p;
}

// Below about 5e-311 the refinement step overflows; the unrefined tail
// approximation (relative error under 1.2e-9) is returned instead of NaN.
TEST(QnormApprox, SubnormalProbabilitiesStayFinite)
{
    for (double p : {1e-310, 1e-315, 1e-320, std::numeric_limits<double>::denorm_min()}) {
        double exact = qnorm(p, 0.0, 1.0, 1, 0);
        EXPECT_NEAR(qnorm_approx(p), exact, 2e-9 * std::fabs(exact)) << "p = " << p;
    }
}

TEST(IncbetaCf, MatchesRegularisedIncompleteBeta)
{
    // I_x(a, b) = x^a (1 - x)^b / (a B(a, b)) * cf(a, b, x), for
    // x < (a + 1) / (a + b + 2).
    struct Case { double a, b, x; };
    const Case cases[] = {{0.5, 0.5, 0.3}, {2.5, 0.5, 0.6}, {15.0, 0.5, 0.9},
                          {0.5, 15.0, 0.02}, {3.0, 7.0, 0.25}, {1.25, 2.0, 0.1}};
    for (const Case &c : cases) {
        double front = std::exp(c.a * std::log(c.x) + c.b * std::log1p(-c.x) -
                                lbeta(c.a, c.b)) / c.a;
        EXPECT_NEAR(front * incbeta_cf(c.a, c.b, c.x) / pbeta(c.x, c.a, c.b, 1, 0), 1.0, 1e-11)
            << "a = " << c.a << ", b = " << c.b << ", x = " << c.x;
    }
}

TEST(PtCdf, AgreesWithRmath)
{
    for (double n : kDegreesOfFreedom)
        for (double e = -3.0; e <= 6.0; e += 0.01)
            for (double t : {-std::pow(10.0, e), std::pow(10.0, e)}) {
                double exact = pt(t, n, 1, 0);
                EXPECT_NEAR(pt_cdf(t, n), exact, 5e-12 * exact) << "t = " << t << ", n = " << n;
            }
}

TEST(PtCdf, NearZeroTheErrorGrowsLikeRoundingOverT)
{
    for (double n : kDegreesOfFreedom)
        for (double e = -12.0; e <= -3.0; e += 0.05)
            for (double t : {-std::pow(10.0, e), std::pow(10.0, e)})
                EXPECT_NEAR(pt_cdf(t, n), pt(t, n, 1, 0), 4e-15 / std::fabs(t))
                    << "t = " << t << ", n = " << n;
}

TEST(PtCdf, SymmetryAndLimits)
{
    for (double n : {0.5, 1.0, 2.5, 5.0, 30.0, 1e4}) {
        EXPECT_EQ(pt_cdf(0.0, n), 0.5) << "n = " << n;
        EXPECT_EQ(pt_cdf(kInf, n), 1.0) << "n = " << n;
        EXPECT_EQ(pt_cdf(-kInf, n), 0.0) << "n = " << n;
        for (double t : {1e-6, 0.3, 1.0, 2.7, 40.0, 1e7})
            EXPECT_NEAR(pt_cdf(-t, n) + pt_cdf(t, n), 1.0, 2.0 * DBL_EPSILON)
                << "t = " << t << ", n = " << n;
    }
}

TEST(QtSolve, AgreesWithRmathInsideTheBracket)
{
    for (double n : kDegreesOfFreedom)
        for (double p : probability_grid()) {
            double exact = qt(p, n, 1, 0);
            if (std::fabs(exact) >= 1e5) continue;  // see OutsideTheBracket
            double tol = quantile_tolerance(p, exact, 1e-12, dt(exact, n, 0));
            EXPECT_NEAR(qt_solve(p, n), exact, tol) << "p = " << p << ", n = " << n;
        }
}

TEST(QtSolve, CauchyQuantileIsTangent)
{
    double exact = std::tan(0.475 * M_PI);
    EXPECT_NEAR(qt_solve(0.975, 1.0), exact, 1e-12 * exact);
    EXPECT_NEAR(qt_solve(0.025, 1.0), -exact, 1e-12 * exact);
}

TEST(QtSolve, ExactValuesAndInfiniteEnds)
{
    for (double n : {0.5, 1.0, 2.5, 5.0, 30.0}) {
        EXPECT_EQ(qt_solve(0.5, n), 0.0) << "n = " << n;
        for (double p : {0.0, -0.0, -1.0, -kInf})
            EXPECT_EQ(qt_solve(p, n), -kInf) << "p = " << p << ", n = " << n;
        for (double p : {1.0, 1.5, kInf})
            EXPECT_EQ(qt_solve(p, n), kInf) << "p = " << p << ", n = " << n;
    }
}

// The iteration never leaves [-1e5, 1e5]: quantiles beyond it come back
// near the bracket's end.
TEST(QtSolve, OutsideTheBracket)
{
    double x = qt_solve(1e-6, 1.0);  // exact: -318309.886...
    EXPECT_GT(x, -1e5);
    EXPECT_LT(x, -1e5 + 1e-3);
    x = qt_solve(1.0 - 1e-6, 1.0);
    EXPECT_LT(x, 1e5);
    EXPECT_GT(x, 1e5 - 1e-3);
    for (double n : kDegreesOfFreedom)
        for (double p : {1e-20, 1e-100, 1e-300, std::numeric_limits<double>::denorm_min()}) {
            x = qt_solve(p, n);
            EXPECT_GE(x, -1e5) << "p = " << p << ", n = " << n;
            EXPECT_LT(x, qt_solve(1e-12, n)) << "p = " << p << ", n = " << n;
        }
}
