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
// Phi(x) = 0.5 erfc(-x / sqrt 2). Meant for 0 < p < 1.
double qnorm_approx(double p)
{
    double x;
    if (p < kQnormLowerBreak) {
        x = qnorm_tail(std::sqrt(-2.0 * std::log(p)));
    } else if (p <= kQnormUpperBreak) {
        const double *a = kQnormA, *b = kQnormB;
        double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    } else {
        x = -qnorm_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
    }
    double e = normal_cdf(x) - p;
    double u = e * kSqrt2Pi * std::exp(x * x / 2.0);
    // For p below about 5e-311, exp(x*x/2) overflows and the step would be
    // inf/inf or 0*inf; the unrefined value (relative error below 1.2e-9)
    // stands.
    if (!std::isfinite(u)) return x;
    return x - u / (1.0 + x * u / 2.0);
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

// pt_cdf with the log-Gamma part of its beta factor given:
// log_beta_const = lgamma(n/2 + 1/2) - lgamma(n/2) - lgamma(1/2), formed in
// that order, so that a caller evaluating many t for one n computes it once
// and the result is the same to the last bit.
double pt_cdf_given(double t, double n, double log_beta_const)
{
    const double z = n / (n + t * t);
    double tail;
    if (z <= 0.0) {
        tail = 0.0;
    } else if (z >= 1.0) {
        tail = 0.5;
    } else {
        const double a = n / 2.0, b = 0.5;
        double bt = std::exp(log_beta_const + a * std::log(z) + b * std::log(1.0 - z));
        if (z < (a + 1.0) / (a + b + 2.0))
            tail = 0.5 * bt * incbeta_cf(a, b, z) / a;
        else
            tail = 0.5 * (1.0 - 2.0 * bt * incbeta_cf(b, a, 1.0 - z));
    }
    return t > 0.0 ? 1.0 - tail : tail;
}

double log_beta_const(double n)
{
    const double a = n / 2.0, b = 0.5;
    return log_gamma(a + b) - log_gamma(a) - log_gamma(b);
}

}  // namespace

// P(T <= t) for Student's t with n degrees of freedom, from the tail
// P(T > |t|) = 0.5 I_z(n/2, 1/2), z = n / (n + t^2).
double pt_cdf(double t, double n)
{
    const double z = n / (n + t * t);
    // the beta factor is needed only strictly inside (0, 1)
    const double K = (z > 0.0 && z < 1.0) ? log_beta_const(n) : 0.0;
    return pt_cdf_given(t, n, K);
}

namespace {
constexpr double kQtBracketLower = -100000.0;
constexpr double kQtBracketUpper = 100000.0;
constexpr int kQtMaxPasses = 50;
constexpr double kQtStepTolerance = 1e-12;
constexpr double kQtDensityFloor = 1e-300;
constexpr double kPi = 3.141592653589793;
}  // namespace

// Student-t quantile: Newton's method on pt_cdf from the normal quantile,
// falling back to bisection whenever a step leaves the bracket of the root
// or the density is too small to divide by. p <= 0 gives -inf, p >= 1 +inf.
double qt_solve(double p, double n)
{
    double x;
    if (p <= 0.0)
        x = -INFINITY;
    else if (p >= 1.0)
        x = INFINITY;
    else
        x = qnorm_approx(p);

    // Terms that depend on n alone, computed once for all passes; the
    // operations and their order are those of pt_cdf and of the density.
    // (n + 1)/2 and n/2 + 1/2 are the same double, so the two log-Gamma
    // values serve both.
    const double lg_half_n_plus = log_gamma((n + 1.0) / 2.0);
    const double lg_half_n = log_gamma(n / 2.0);
    const double beta_const = lg_half_n_plus - lg_half_n - log_gamma(0.5);
    const double density_const = lg_half_n_plus - lg_half_n - 0.5 * std::log(kPi * n);

    double lo = kQtBracketLower, hi = kQtBracketUpper;
    for (int pass = 0; pass < kQtMaxPasses; ++pass) {
        const double D = pt_cdf_given(x, n, beta_const) - p;
        if (D > 0.0)
            hi = x;
        else
            lo = x;
        const double f =
            std::exp(density_const - ((n + 1.0) / 2.0) * std::log(x * x / n + 1.0));
        double next;
        if (f > kQtDensityFloor) {
            next = x - D / f;
            if (next < lo || next > hi) next = (lo + hi) / 2.0;
            if (std::fabs(next - x) < (std::fabs(x) + 1.0) * kQtStepTolerance)
                return next;
        } else {
            next = (lo + hi) / 2.0;
        }
        x = next;
    }
    return x;
}
