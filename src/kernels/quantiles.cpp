// Standard normal quantile, Student-t distribution function and Student-t
// quantile, for the Gaussian and Student t copula kernels.
#include <cmath>
#include "kernels.h"
#include "special.h"

namespace {

// Coefficients of the rational approximation: a/b for the central region,
// c/d for the tails.
constexpr double kQnormA[6] = {-39.69683028665376, 220.9460984245205,
                               -275.9285104469687, 138.357751867269,
                               -30.66479806614716, 2.506628277459239};
constexpr double kQnormB[5] = {-54.47609879822406, 161.5858368580409,
                               -155.6989798598866, 66.80131188771972,
                               -13.28068155288572};
constexpr double kQnormC[6] = {-0.007784894002430293, -0.3223964580411365,
                               -2.400758277161838, -2.549732539343734,
                               4.374664141464968, 2.938163982698783};
constexpr double kQnormD[4] = {0.007784695709041462, 0.3224671290700398,
                               2.445134137142996, 3.754408661907416};
constexpr double kQnormLowerBreak = 0.02425;
constexpr double kQnormUpperBreak = 0.97575;

// Lower-tail fraction in q = sqrt(-2 log p).
double qnorm_tail(double q)
{
    const double *c = kQnormC, *d = kQnormD;
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

}  // namespace

// Acklam's rational approximation, refined by one Halley step on
// Phi(x) = 0.5 erfc(-x / sqrt 2). Meant for 0 < p < 1. Above p = 1/2 the
// quantile is taken as -Phi^-1(1 - p), 1 - p being exact there, so that the
// upper tail keeps the precision of the lower one; in the central region the
// residual of the step is 0.5 erf(x / sqrt 2) - (p - 1/2), exact differences
// again, so that quantiles near 0 keep their relative precision.
double qnorm_approx(double p)
{
    if (p > 0.5) return -qnorm_approx(1.0 - p);
    double x, e;
    if (p < kQnormLowerBreak) {
        x = qnorm_tail(std::sqrt(-2.0 * std::log(p)));
        e = normal_cdf(x) - p;
    } else {
        const double *a = kQnormA, *b = kQnormB;
        double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
        e = 0.5 * std::erf(x / kSqrt2) - q;
    }
    double u = e * kSqrt2Pi * std::exp(x * x / 2.0);
    // For p below about 5e-311, exp(x*x/2) overflows and the step would be
    // inf/inf or 0*inf; the unrefined value (relative error below 1.2e-9)
    // stands.
    if (!std::isfinite(u)) return x;
    return x - u / (1.0 + x * u / 2.0);
}

// Phi^-1(p) given p and pbar = 1 - p, each accurate: from the smaller of
// the two, infinite at the ends.
double qnorm_approx_pair(double p, double pbar)
{
    if (std::isnan(p) || std::isnan(pbar)) return p + pbar;
    if (p <= 0.0) return -INFINITY;
    if (pbar <= 0.0) return INFINITY;
    return p <= pbar ? qnorm_approx(p) : -qnorm_approx(pbar);
}

namespace {
constexpr double kLentzFloor = 1e-300;
constexpr double kLentzTolerance = 3e-12;
constexpr int kLentzMaxTerms = 200;

double lentz_floor(double x)
{
    return std::fabs(x) < kLentzFloor ? kLentzFloor : x;
}
}  // namespace

// Continued fraction of the regularised incomplete beta function I_x(a, b),
// by the modified Lentz method.
double incbeta_cf(double a, double b, double x)
{
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 / lentz_floor(1.0 - qab * x / qap);
    double h = d;
    for (int i = 1; i <= kLentzMaxTerms; ++i) {
        const double m = i;
        double alpha = m * (b - m) * x / ((qam + 2.0 * m) * (a + 2.0 * m));
        d = lentz_floor(1.0 + alpha * d);
        c = lentz_floor(1.0 + alpha / c);
        d = 1.0 / d;
        h = h * (d * c);

        alpha = -(a + m) * (qab + m) * x / ((a + 2.0 * m) * (qap + 2.0 * m));
        d = lentz_floor(1.0 + alpha * d);
        c = lentz_floor(1.0 + alpha / c);
        d = 1.0 / d;
        double delta = d * c;
        h = h * delta;
        if (std::fabs(delta - 1.0) < kLentzTolerance) break;
    }
    return h;
}

namespace {

// The two parts of the Student-t distribution at |t|: the tail
// P(T > |t|) = 0.5 I_z(n/2, 1/2) with z = n / (n + t^2), and the central
// part P(0 < T < |t|) = 0.5 I_w(1/2, n/2) with w = t^2 / (n + t^2) = 1 - z,
// w formed directly (1 - z cancels near t = 0). The continued fraction runs
// on whichever side converges, and the other part is 1/2 minus it.
// log_beta_const = lgamma(n/2 + 1/2) - lgamma(n/2) - lgamma(1/2), formed in
// that order, so that a caller evaluating many t for one n computes it once
// and the result is the same to the last bit.
struct TParts {
    double tail;
    double centre;
};

TParts pt_parts(double t, double n, double log_beta_const)
{
    const double t2 = t * t, z = n / (n + t2), w = t2 / (n + t2);
    if (z <= 0.0) return {0.0, 0.5};
    if (w <= 0.0) return {0.5, 0.0};
    const double a = n / 2.0, b = 0.5;
    const double bt = std::exp(log_beta_const + a * std::log(z) + b * std::log(w));
    if (z < (a + 1.0) / (a + b + 2.0)) {
        const double tail = 0.5 * bt * incbeta_cf(a, b, z) / a;
        return {tail, 0.5 - tail};
    }
    const double centre = bt * incbeta_cf(b, a, w);
    return {0.5 - centre, centre};
}

double pt_cdf_given(double t, double n, double log_beta_const)
{
    const TParts parts = pt_parts(t, n, log_beta_const);
    return t > 0.0 ? 0.5 + parts.centre : parts.tail;
}

double log_beta_const(double n)
{
    const double a = n / 2.0, b = 0.5;
    return log_gamma(a + b) - log_gamma(a) - log_gamma(b);
}

}  // namespace

// P(T <= t) for Student's t with n degrees of freedom, from the tail
// P(T > |t|) = 0.5 I_z(n/2, 1/2), z = n / (n + t^2), or from the central part
// near t = 0. P(T > t) is pt_cdf(-t, n).
double pt_cdf(double t, double n)
{
    const double t2 = t * t;
    // the beta factor is needed only where both parts are positive
    const double K = (n / (n + t2) > 0.0 && t2 / (n + t2) > 0.0) ? log_beta_const(n) : 0.0;
    return pt_cdf_given(t, n, K);
}

namespace {
constexpr double kQtBracketLower = -100000.0;
constexpr double kQtBracketUpper = 100000.0;
constexpr int kQtMaxPasses = 50;
constexpr double kQtStepTolerance = 1e-12;
constexpr double kQtDensityFloor = 1e-300;
// Below kQtLogTail the Newton step works on log P(T <= x); from
// kQtMedianResidual on the residual is taken about the median.
constexpr double kQtLogTail = 0.01;
constexpr double kQtMedianResidual = 0.25;
constexpr double kPi = 3.141592653589793;
}  // namespace

namespace {

// Student-t quantile for 0 < p <= 1/2: Newton's method on the lower tail
// from the normal quantile, falling back to bisection whenever a step leaves
// the bracket of the root or the density is too small to divide by. Below
// p = kQtLogTail the step is Newton's on log P(T <= x) against log |x|, which
// the power-law tail makes nearly linear (a step on P itself moves |x| by a
// factor of only about 1 + 1/n). From p = kQtMedianResidual on, the
// residual is taken about the median, (P(T <= x) - 1/2) - (p - 1/2), both
// differences exact, so that quantiles near 0 keep their relative precision.
double qt_lower(double p, double n)
{
    double x = qnorm_approx(p);

    // Terms that depend on n alone, computed once for all passes; the
    // operations and their order are those of pt_cdf and of the density.
    // (n + 1)/2 and n/2 + 1/2 are the same double, so the two log-Gamma
    // values serve both.
    const double lg_half_n_plus = log_gamma((n + 1.0) / 2.0);
    const double lg_half_n = log_gamma(n / 2.0);
    const double beta_const = lg_half_n_plus - lg_half_n - log_gamma(0.5);
    const double density_const = lg_half_n_plus - lg_half_n - 0.5 * std::log(kPi * n);
    const bool about_median = p >= kQtMedianResidual;
    const bool log_tail = p < kQtLogTail;
    const double p_centre = p - 0.5, log_p = std::log(p);

    double lo = kQtBracketLower, hi = kQtBracketUpper;
    for (int pass = 0; pass < kQtMaxPasses; ++pass) {
        const TParts parts = pt_parts(x, n, beta_const);
        const double F = x > 0.0 ? 0.5 + parts.centre : parts.tail;
        const double D = about_median ? (x > 0.0 ? parts.centre : -parts.centre) - p_centre
                                      : F - p;
        if (D > 0.0)
            hi = x;
        else
            lo = x;
        const double f =
            std::exp(density_const - ((n + 1.0) / 2.0) * std::log(x * x / n + 1.0));
        double next;
        if (f > kQtDensityFloor) {
            if (log_tail && x < 0.0 && F > 0.0)
                next = x * std::exp(-(std::log(F) - log_p) * (F / (f * x)));
            else
                next = x - D / f;
            if (!(next >= lo && next <= hi)) next = (lo + hi) / 2.0;
            if (std::fabs(next - x) < (std::fabs(x) + 1.0) * kQtStepTolerance)
                return next;
        } else {
            next = (lo + hi) / 2.0;
        }
        x = next;
    }
    return x;
}

}  // namespace

// Student-t quantile, solved in the smaller tail: above p = 1/2 as
// -qt(1 - p), 1 - p being exact there. p <= 0 gives -inf, p >= 1 +inf.
double qt_solve(double p, double n)
{
    if (p <= 0.0) return -INFINITY;
    if (p >= 1.0) return INFINITY;
    if (p > 0.5) return -qt_lower(1.0 - p, n);
    return qt_lower(p, n);
}

// Student-t quantile of p given p and pbar = 1 - p, each accurate: from the
// smaller of the two, infinite at the ends.
double qt_solve_pair(double p, double pbar, double n)
{
    if (std::isnan(p) || std::isnan(pbar)) return p + pbar;
    if (p <= 0.0) return -INFINITY;
    if (pbar <= 0.0) return INFINITY;
    return p <= pbar ? qt_lower(p, n) : -qt_lower(pbar, n);
}
