// Normal and Student-t quantiles and the Student-t distribution function,
// against R's standalone math library.
//
// Both quantiles are solved in the lower tail (above p = 1/2 as minus the
// quantile of 1 - p, which is exact there), so that they keep their relative
// precision from the deepest tail to p = 1 - 2^-53, and from either side
// through qnorm_approx_pair and qt_solve_pair, which take p and 1 - p. Near
// p = 1/2 the residual is taken about the median, so quantiles near 0 keep
// theirs too. pt_cdf forms t^2 / (n + t^2) directly and is good to rounding
// near t = 0.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <Rmath.h>

#include "kernels.h"
#include "reference_quad_elliptic.h"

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

// Probabilities from 1e-300 to 1/2, log-spaced, and just below 1/2.
std::vector<double> lower_probabilities()
{
    std::vector<double> p;
    for (double e = -300.0; e < -0.30103; e += 0.05) p.push_back(std::pow(10.0, e));
    for (double e = -16.0; e < -1.0; e += 0.25) p.push_back(0.5 - std::pow(10.0, e));
    p.push_back(0.5 - DBL_EPSILON / 4.0);
    return p;
}

// Relative error, or absolute below 1 in magnitude of the reference.
double scaled_error(double got, double want)
{
    return std::fabs(got - want) / std::fmax(1e-300, std::fabs(want));
}

}  // namespace

TEST(QnormApprox, AgreesWithRmathFromDeepTailToDeepTail)
{
    for (double p : probability_grid()) {
        double exact = qnorm(p, 0.0, 1.0, 1, 0);
        EXPECT_LE(scaled_error(qnorm_approx(p), exact), 1e-14) << "p = " << p;
    }
}

// p from 1e-300 up to 1/2 and, as 1 - p, from 1/2 up to 1 - 1.1e-16; the
// pair form from p or from its complement alone.
TEST(QnormApprox, RelativePrecisionFromEitherSide)
{
    for (double p : lower_probabilities()) {
        const double lower = qnorm(p, 0.0, 1.0, 1, 0);
        EXPECT_LE(scaled_error(qnorm_approx(p), lower), 1e-14) << "p = " << p;
        EXPECT_LE(scaled_error(qnorm_approx_pair(p, 1.0 - p), lower), 1e-14) << "p = " << p;
        EXPECT_LE(scaled_error(qnorm_approx_pair(1.0 - p, p), -lower), 1e-14) << "q = " << p;
        const double q = 1.0 - p;
        if (q == 1.0) continue;
        const double upper = qnorm(1.0 - q, 0.0, 1.0, 0, 0);  // Phi^-1(q), from 1 - q
        EXPECT_LE(scaled_error(qnorm_approx(q), upper), 1e-14) << "p = 1 - " << 1.0 - q;
    }
    EXPECT_EQ(qnorm_approx_pair(0.0, 1.0), -kInf);
    EXPECT_EQ(qnorm_approx_pair(1.0, 0.0), kInf);
    EXPECT_TRUE(std::isnan(qnorm_approx_pair(NAN, 0.5)));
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

TEST(PtCdf, NearZeroGoodToRounding)
{
    for (double n : kDegreesOfFreedom)
        for (double e = -12.0; e <= -2.0; e += 0.05)
            for (double t : {-std::pow(10.0, e), std::pow(10.0, e)})
                EXPECT_NEAR(pt_cdf(t, n), pt(t, n, 1, 0), 1e-15)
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

// Rmath's qt loses its relative precision near p = 1/2; within 1e-4 of it
// the quantile is y + (n + 1)/(6n) y^3 with y = (p - 1/2) / f(0), the
// inverse of P(T <= x) = 1/2 + f(0) (x - (n + 1)/(6n) x^3 + O(x^5)), with a
// relative error below 1e-13.
double qt_reference(double p, double n)
{
    if (std::fabs(p - 0.5) < 1e-4) {
        const double y = (p - 0.5) / dt(0.0, n, 0);
        return y + (n + 1.0) / (6.0 * n) * y * y * y;
    }
    return qt(p, n, 1, 0);
}

// Wherever the quantile lies inside the bracket [-1e5, 1e5]: p and, as
// 1 - p, its mirror image, and the pair form from either side.
TEST(QtSolve, AgreesWithRmathInsideTheBracket)
{
    for (double n : kDegreesOfFreedom) {
        for (double p : probability_grid()) {
            double exact = qt_reference(p, n);
            if (std::fabs(exact) >= 1e5) continue;  // see OutsideTheBracket
            EXPECT_LE(scaled_error(qt_solve(p, n), exact), 1e-11) << "p = " << p << ", n = " << n;
        }
        for (double p : lower_probabilities()) {
            const double lower = qt_reference(p, n);
            if (std::fabs(lower) >= 1e5) continue;
            EXPECT_LE(scaled_error(qt_solve(p, n), lower), 1e-11) << "p = " << p << ", n = " << n;
            EXPECT_LE(scaled_error(qt_solve_pair(p, 1.0 - p, n), lower), 1e-11)
                << "p = " << p << ", n = " << n;
            EXPECT_LE(scaled_error(qt_solve_pair(1.0 - p, p, n), -lower), 1e-11)
                << "q = " << p << ", n = " << n;
            const double q = 1.0 - p;
            if (q == 1.0) continue;
            const double upper = -qt_reference(1.0 - q, n);
            EXPECT_LE(scaled_error(qt_solve(q, n), upper), 1e-11)
                << "p = 1 - " << 1.0 - q << ", n = " << n;
        }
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

// The iteration searches [-1e5, 1e5]; quantiles beyond it (which small
// degrees of freedom reach from p of about 1e-3 on) come from the far-tail
// expansion, as qt_solve_pair_far takes them, and keep their order down to
// the smallest p, -inf where they lie beyond the doubles.
TEST(QtSolve, BeyondTheBracketFromTheFarTail)
{
    const double cauchy = -1.0 / std::tan(M_PI * 1e-6);  // -318309.886...
    EXPECT_NEAR(qt_solve(1e-6, 1.0), cauchy, 1e-13 * -cauchy);
    EXPECT_NEAR(qt_solve(1.0 - 1e-6, 1.0), -cauchy, 1e-9 * -cauchy);  // 1 - p rounded
    EXPECT_NEAR(qt_solve_pair(1.0 - 1e-6, 1e-6, 1.0), -cauchy, 1e-13 * -cauchy);
    for (double n : kDegreesOfFreedom) {
        double above = qt_solve(1e-12, n);
        for (double p : {1e-20, 1e-100, 1e-300, std::numeric_limits<double>::denorm_min()}) {
            const double x = qt_solve(p, n);
            EXPECT_EQ(x, qt_solve_pair_far(p, 1.0 - p, n)) << "p = " << p << ", n = " << n;
            EXPECT_LE(x, above) << "p = " << p << ", n = " << n;
            EXPECT_FALSE(std::isnan(x)) << "p = " << p << ", n = " << n;
            above = x;
        }
    }
}

// qt_solve_pair_far: beyond the bracket the far-tail expansion, against the
// quad-precision quantile, from either side; inside it qt_solve_pair itself.
TEST(QtSolve, PairFormBeyondTheBracket)
{
    for (double n : {0.5, 1.0, 2.5, 5.0, 30.0})
        for (double p : {1e-3, 1e-12, 1e-20, 1e-100, 1e-300}) {
            const double start = qt(p, n, 1, 0);
            if (!std::isfinite(start)) continue;  // beyond the doubles
            if (std::fabs(start) < 9e4) {
                EXPECT_EQ(qt_solve_pair_far(p, 1.0 - p, n), qt_solve_pair(p, 1.0 - p, n))
                    << "p = " << p << ", n = " << n;
                continue;
            }
            const double exact = (double) refq::t_quantile(p, 1 - (refq::quad) p, n);
            EXPECT_LE(scaled_error(qt_solve_pair_far(p, 1.0 - p, n), exact), 1e-13)
                << "p = " << p << ", n = " << n;
            EXPECT_LE(scaled_error(qt_solve_pair_far(1.0 - p, p, n), -exact), 1e-13)
                << "q = " << p << ", n = " << n;
        }
}

// Integer degrees of freedom up to 30 take closed forms and series: good to
// 1e-14 relative against the quad-precision reference wherever the
// tail series (z = n / (n + t^2) <= 1/2) or the central one (tail at least
// 0.05) applies, from t = 1e-6 to the far tail; elsewhere as the continued
// fraction is (5e-12).
TEST(PtCdf, IntegerDegreesOfFreedomAgainstQuadReference)
{
    for (double n : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 11.0, 16.0, 29.0, 30.0})
        for (double e = -6.0; e <= 40.0; e += 0.05)
            for (double t : {-std::pow(10.0, e), std::pow(10.0, e)}) {
                const refq::quad exact = refq::t_cdf(t, n);
                const double want = (double) exact;
                if (want == 0.0) continue;
                const double tail = (double) (t < 0 ? exact : 1 - exact);
                const bool series = n <= 2.0 || n / (n + t * t) <= 0.5 || tail >= 0.05;
                const double tol = series ? 1e-14 : 5e-12;
                EXPECT_LE(scaled_error(pt_cdf(t, n), want), tol) << "t = " << t << ", n = " << n;
            }
}

// The Student-t functions take log Gamma(1/2) as a constant: the math
// library's value, to the bit.
TEST(PtCdf, LogGammaOfOneHalfIsTheLibraryValue)
{
    int sign;
    EXPECT_EQ(lgamma_r(0.5, &sign), 0.5723649429247001);
    EXPECT_EQ(0.5723649429247001, 0.5 * std::log(M_PI));
}
