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

// Central fraction in q = p - 1/2.
double qnorm_central(double q)
{
    const double *a = kQnormA, *b = kQnormB;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// Acklam's approximation alone (relative error below 1.2e-9), for
// 0 < p <= 1/2: a start value where that suffices.
double qnorm_rough(double p)
{
    return p < kQnormLowerBreak ? qnorm_tail(std::sqrt(-2.0 * std::log(p)))
                                : qnorm_central(p - 0.5);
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
        const double q = p - 0.5;
        x = qnorm_central(q);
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

template <class T>
T lentz_floor(T x)
{
    return std::fabs(x) < T(kLentzFloor) ? T(kLentzFloor) : x;
}

// The modified Lentz method for the continued fraction of I_x(a, b), in the
// precision of T.
template <class T>
T lentz_incbeta(T a, T b, T x, T tolerance, int max_terms)
{
    const T one = 1, two = 2;
    const T qab = a + b, qap = a + one, qam = a - one;
    T c = one;
    T d = one / lentz_floor(one - qab * x / qap);
    T h = d;
    for (int i = 1; i <= max_terms; ++i) {
        const T m = i;
        T alpha = m * (b - m) * x / ((qam + two * m) * (a + two * m));
        d = lentz_floor(one + alpha * d);
        c = lentz_floor(one + alpha / c);
        d = one / d;
        h = h * (d * c);

        alpha = -(a + m) * (qab + m) * x / ((a + two * m) * (qap + two * m));
        d = lentz_floor(one + alpha * d);
        c = lentz_floor(one + alpha / c);
        d = one / d;
        T delta = d * c;
        h = h * delta;
        if (std::fabs(delta - one) < tolerance) break;
    }
    return h;
}
}  // namespace

namespace {

// A value with its derivative in one parameter (forward differentiation).
struct Dual {
    double v, d;
};
inline Dual operator+(Dual p, Dual q) { return {p.v + q.v, p.d + q.d}; }
inline Dual operator-(Dual p, Dual q) { return {p.v - q.v, p.d - q.d}; }
inline Dual operator*(Dual p, Dual q) { return {p.v * q.v, p.d * q.v + p.v * q.d}; }
// (one division: the value itself is read only for its derivative)
inline Dual operator/(Dual p, Dual q)
{
    const double inv = 1.0 / q.v, v = p.v * inv;
    return {v, (p.d - v * q.d) * inv};
}
inline Dual lentz_floor_dual(Dual x)
{
    return std::fabs(x.v) < kLentzFloor ? Dual{kLentzFloor, 0.0} : x;
}

}  // namespace

// lentz_incbeta<double> differentiated step by step: each convergent's
// derivative along with the convergent, stopped where neither moves.
void incbeta_cf_deriv(double a, double da, double b, double db, double x, double dx,
                      double *f, double *df)
{
    const Dual one = {1.0, 0.0}, two = {2.0, 0.0};
    const Dual A = {a, da}, B = {b, db}, X = {x, dx};
    const Dual qab = A + B, qap = A + one, qam = A - one;
    Dual c = one;
    Dual d = one / lentz_floor_dual(one - qab * X / qap);
    Dual h = d;
    for (int i = 1; i <= kLentzMaxTerms; ++i) {
        const Dual m = {(double) i, 0.0};
        Dual alpha = m * (B - m) * X / ((qam + two * m) * (A + two * m));
        d = lentz_floor_dual(one + alpha * d);
        c = lentz_floor_dual(one + alpha / c);
        d = one / d;
        h = h * (d * c);
        alpha = Dual{0.0, 0.0} - (A + m) * (qab + m) * X / ((A + two * m) * (qap + two * m));
        d = lentz_floor_dual(one + alpha * d);
        c = lentz_floor_dual(one + alpha / c);
        d = one / d;
        const Dual delta = d * c;
        h = h * delta;
        // A step that leaves the value (a fraction that ends, as it does
        // for an integer second argument) can still move the derivative.
        if (std::fabs(delta.v - 1.0) < kLentzTolerance &&
            std::fabs(delta.d) <= kLentzTolerance * std::fmax(1.0, std::fabs(h.d / h.v)))
            break;
    }
    *f = h.v;
    *df = h.d;
}

// Continued fraction of the regularised incomplete beta function I_x(a, b),
// by the modified Lentz method.
double incbeta_cf(double a, double b, double x)
{
    return lentz_incbeta<double>(a, b, x, kLentzTolerance, kLentzMaxTerms);
}

// The same, stopped where a term changes the fraction by less than
// tolerance or after max_terms pairs of terms.
double incbeta_cf_to(double a, double b, double x, double tolerance, int max_terms)
{
    return lentz_incbeta<double>(a, b, x, tolerance, max_terms);
}

namespace {

constexpr double kPi = 3.141592653589793;
// From kLogGammaStirlingFrom on the extended-precision fraction runs to this
// tolerance, in at most this many terms.
constexpr double kLentzToleranceLarge = 1e-17;
constexpr int kLentzMaxTermsLarge = 5000;
// log Gamma(1/2) = log(pi)/2, the double that lgamma(0.5) returns.
constexpr double kLogGammaHalf = 0.5723649429247001;
// Integer degrees of freedom up to kPtSeriesLimit take the series below:
// the tail by its own series where z <= kPtTailSeriesMax (at most
// kPtTailSeriesTerms terms, each at most z times the one before), otherwise
// the central part by its finite series wherever the tail, 1/2 minus it,
// is at least kPtCentreTailMin (so that the subtraction loses at most a
// factor 10 of relative precision).
constexpr double kPtSeriesLimit = 30.0;
constexpr double kPtTailSeriesMax = 0.5;
constexpr int kPtTailSeriesTerms = 60;
constexpr double kPtSeriesTolerance = 1e-17;
constexpr double kPtCentreTailMin = 0.05;
constexpr int kPtSeriesRatios = static_cast<int>(kPtSeriesLimit) / 2 + kPtTailSeriesTerms + 1;

// Ratios of successive coefficients of the two series below:
// (2k - 1)/(2k) for even n and 2k/(2k + 1) for odd n, k >= 1 (entry 0
// unused).
struct SeriesRatios {
    double even[kPtSeriesRatios];
    double odd[kPtSeriesRatios];
};

constexpr SeriesRatios series_ratios()
{
    SeriesRatios r{};
    for (int k = 1; k < kPtSeriesRatios; ++k) {
        r.even[k] = (2.0 * k - 1.0) / (2.0 * k);
        r.odd[k] = (2.0 * k) / (2.0 * k + 1.0);
    }
    return r;
}

constexpr SeriesRatios kSeriesRatios = series_ratios();

// The two parts of the Student-t distribution at |t|: the tail
// P(T > |t|) = 0.5 I_z(n/2, 1/2) with z = n / (n + t^2), and the central
// part P(0 < T < |t|) = 0.5 I_w(1/2, n/2) with w = t^2 / (n + t^2) = 1 - z,
// w formed directly (1 - z cancels near t = 0).
struct TParts {
    double tail;
    double centre;
};

// One and two degrees of freedom in closed form, both parts free of
// cancellation: for n = 1 the angles atan(1/|t|)/pi and atan(|t|)/pi; for
// n = 2 the centre 0.5 sqrt(w) and the tail 0.5 (1 - sqrt(w)) written as
// 0.5 z / (1 + sqrt(w)).
bool pt_parts_closed(double t, double n, double z, double w, TParts *out)
{
    if (n == 1.0) {
        const double a = std::fabs(t);
        *out = {std::atan2(1.0, a) / kPi, std::atan2(a, 1.0) / kPi};
        return true;
    }
    if (n == 2.0) {
        const double r = std::sqrt(w);
        *out = {0.5 * z / (1.0 + r), 0.5 * r};
        return true;
    }
    return false;
}

// Integer n up to kPtSeriesLimit. With theta = atan(|t| / sqrt n),
// cos^2 theta = z and sin theta cos theta = sqrt(z w), and the series
//   (1 - z)^(-1/2)                    = sum_k z^k (2k-1)!!/(2k)!!   (n = 2m),
//   asin(sqrt z) / sqrt(z (1 - z))    = sum_k z^k (2k)!!/(2k+1)!!   (n = 2m+1),
// the central part is the sum of the terms below z^m,
//   n = 2m:     0.5 sqrt(w) sum_{k<m},
//   n = 2m + 1: theta / pi + sqrt(z w) / pi sum_{k<m},
// and the tail the same front factor times the sum of the terms from z^m
// on. All terms are positive, so neither sum cancels. False where neither
// form applies (n not such an integer, or z above kPtTailSeriesMax with a
// tail below kPtCentreTailMin): the continued fraction takes over.
bool pt_parts_series(double t, double n, double z, double w, TParts *out)
{
    if (!(n >= 1.0 && n <= kPtSeriesLimit) || n != std::floor(n)) return false;
    const int m = static_cast<int>(n) / 2;
    const bool odd = static_cast<int>(n) % 2 == 1;
    const double *ratio = odd ? kSeriesRatios.odd : kSeriesRatios.even;
    const double front = odd ? std::sqrt(z * w) / kPi : 0.5 * std::sqrt(w);
    // the terms below z^m, and the term of z^m
    double term = 1.0, head = 0.0;
    for (int k = 1; k <= m; ++k) {
        head += term;
        term *= z * ratio[k];
    }
    if (z <= kPtTailSeriesMax) {
        double rest = term;
        for (int k = m + 1; k < m + kPtTailSeriesTerms; ++k) {
            term *= z * ratio[k];
            rest += term;
            if (term <= rest * kPtSeriesTolerance) break;
        }
        const double tail = front * rest;
        *out = {tail, 0.5 - tail};
        return true;
    }
    double centre = front * head;
    if (odd) centre += std::atan2(std::fabs(t), std::sqrt(n)) / kPi;
    if (!(0.5 - centre >= kPtCentreTailMin)) return false;
    *out = {0.5 - centre, centre};
    return true;
}

// Beyond the closed forms and the series, the continued fraction runs on
// whichever side converges, and the other part is 1/2 minus it.
// log_beta_const = lgamma(n/2 + 1/2) - lgamma(n/2) - lgamma(1/2), formed in
// that order, so that a caller evaluating many t for one n computes it once
// and the result is the same to the last bit; NaN asks pt_parts to compute
// it where it needs it.
TParts pt_parts(double t, double n, double log_beta_const)
{
    const double t2 = t * t, z = n / (n + t2), w = t2 / (n + t2);
    if (z <= 0.0) return {0.0, 0.5};
    if (w <= 0.0) return {0.5, 0.0};
    TParts known;
    if (pt_parts_closed(t, n, z, w, &known) || pt_parts_series(t, n, z, w, &known))
        return known;
    const double a = n / 2.0, b = 0.5;
    if (std::isnan(log_beta_const))
        log_beta_const = log_gamma_half_step(a) - kLogGammaHalf;
    // a log z, z = 1 / (1 + t^2/n): for large n z lies near 1, where log z
    // would carry the rounding of z times a; there -a log1p(t^2/n) instead
    const double a_log_z =
        a >= kLogGammaStirlingFrom ? -a * std::log1p(t2 / n) : a * std::log(z);
    const double bt = std::exp(log_beta_const + a_log_z + b * std::log(w));
    const bool tail_side = z < (a + 1.0) / (a + b + 2.0);
    if (a >= kLogGammaStirlingFrom) {
        // Near the switch between the two sides, 1 + alpha d inside the
        // fraction cancels to about 2/a, which magnifies the rounding of the
        // argument and of every step some 1e5 times at 1e6 degrees of
        // freedom: the fraction runs in extended precision there, on z and
        // w formed in it from t.
        using ext = long double;
        const ext t2e = ext(t) * ext(t), ne = n;
        const ext x = tail_side ? ne / (ne + t2e) : t2e / (ne + t2e);
        const ext f = tail_side ? lentz_incbeta<ext>(a, b, x, kLentzToleranceLarge,
                                                     kLentzMaxTermsLarge)
                                : lentz_incbeta<ext>(b, a, x, kLentzToleranceLarge,
                                                     kLentzMaxTermsLarge);
        if (tail_side) {
            const double tail = 0.5 * bt * static_cast<double>(f) / a;
            return {tail, 0.5 - tail};
        }
        const double centre = bt * static_cast<double>(f);
        return {0.5 - centre, centre};
    }
    if (tail_side) {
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

}  // namespace

// P(T <= t) for Student's t with n degrees of freedom, from the tail
// P(T > |t|) = 0.5 I_z(n/2, 1/2), z = n / (n + t^2), or from the central part
// near t = 0. P(T > t) is pt_cdf(-t, n).
double pt_cdf(double t, double n)
{
    return pt_cdf_given(t, n, NAN);
}

double pt_log_beta_const(double n)
{
    return log_gamma_half_step(n / 2.0) - kLogGammaHalf;
}

double pt_cdf_with(double t, double n, double log_beta_const)
{
    return pt_cdf_given(t, n, log_beta_const);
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
// Start values beyond this magnitude (near or outside the bracket) are not
// used: the iteration starts from the normal quantile instead.
constexpr double kQtStartLimit = 99000.0;
}  // namespace

namespace {

// Start value of the Student-t quantile for 0 < p <= 1/2 and n >= 1: exact
// for n = 1 (-cot(pi p), as tan(pi (p - 1/2)) near the median) and n = 2
// ((2p - 1) / sqrt(2 p (1 - p))); otherwise Hill's approximation (Comm. ACM
// 13, 1970, Algorithm 396) in terms of the two-sided probability P = 2p:
// an expansion about the normal quantile, or a power series in
// (d P)^(2/n) in the far tail. NaN for n < 1, where the iteration starts
// from the normal quantile.
double qt_start(double p, double n)
{
    if (n == 1.0) return p < 0.25 ? -1.0 / std::tan(kPi * p) : std::tan(kPi * (p - 0.5));
    if (n == 2.0) return (2.0 * p - 1.0) / std::sqrt(2.0 * p * (1.0 - p));
    if (!(n >= 1.0)) return NAN;
    const double P = 2.0 * p;
    const double a = 1.0 / (n - 0.5), b = 48.0 / (a * a);
    double c = ((20700.0 * a / b - 98.0) * a - 16.0) * a + 96.36;
    const double d = ((94.5 / (b + c) - 3.0) / b + 1.0) * std::sqrt(a * kPi / 2.0) * n;
    double y = std::pow(d * P, 2.0 / n);
    if (y > 0.05 + a) {
        const double x = qnorm_rough(p);
        y = x * x;
        if (n < 5.0) c += 0.3 * (n - 4.5) * (x + 0.6);
        c = (((0.05 * d * x - 5.0) * x - 7.0) * x - 2.0) * x + b + c;
        y = (((((0.4 * y + 6.3) * y + 36.0) * y + 94.5) / c - y - 3.0) / b + 1.0) * x;
        y = std::expm1(a * y * y);
    } else {
        y = ((1.0 / (((n + 6.0) / (n * y) - 0.089 * d - 0.822) * (n + 2.0) * 3.0) +
              0.5 / (n + 4.0)) * y - 1.0) * (n + 1.0) / (n + 2.0) + 1.0 / y;
    }
    return -std::sqrt(n * y);
}

// Student-t quantile for 0 < p <= 1/2: Halley's method on the lower tail
// from the start value above, falling back to bisection whenever a step
// leaves the bracket of the root or the density is too small to divide by;
// the start value is good to about 1e-4 or better, so that two passes
// usually meet the stopping test. A start beyond kQtStartLimit (a quantile
// near or beyond the bracket's end) or none at all (n < 1) gives way to
// the normal quantile and plain Newton steps, as the iteration ran before
// it had the start value.
// Below p = kQtLogTail the step works on log P(T <= x) against log |x|,
// which the power-law tail makes nearly linear (a step on P itself moves
// |x| by a factor of only about 1 + 1/n). From p = kQtMedianResidual on, the
// residual is taken about the median, (P(T <= x) - 1/2) - (p - 1/2), both
// differences exact, so that quantiles near 0 keep their relative precision.
// Halley's step uses f'/f = -(n + 1) x / (n + x^2) for the density f; on
// the log scale, with g = x f / F the derivative of log F in log |x|, the
// second derivative is g k with k = 1 - (n + 1) x^2 / (n + x^2) - g.
double qt_lower(double p, double n)
{
    const double start = qt_start(p, n);
    const bool halley = std::fabs(start) < kQtStartLimit;
    double x = halley ? start : qnorm_approx(p);

    // Terms that depend on n alone, computed once for all passes; the
    // operations and their order are those of pt_cdf and of the density.
    // (n + 1)/2 and n/2 + 1/2 are the same double, so one difference of
    // log-Gamma values serves both.
    const double lg_half_step = log_gamma_half_step(n / 2.0);
    const double beta_const = lg_half_step - kLogGammaHalf;
    const double density_const = lg_half_step - 0.5 * std::log(kPi * n);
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
        const double log_f = density_const - ((n + 1.0) / 2.0) * std::log(x * x / n + 1.0);
        const double f = std::exp(log_f);
        // on the log scale the step needs only f / F, which stays finite in
        // the far tail where f itself falls below the floor
        const bool log_step = log_tail && x < 0.0 && F > 0.0;
        double next;
        if (f > kQtDensityFloor || (halley && log_step)) {
            if (log_step && halley) {
                const double log_F = std::log(F);
                const double g = x * std::exp(log_f - log_F), r = (log_F - log_p) / g;
                const double k = 1.0 - (n + 1.0) * x * x / (n + x * x) - g;
                const double denom = 1.0 - r * k / 2.0;
                next = x * std::exp(denom > 0.5 ? -r / denom : -r);
            } else if (log_step) {
                next = x * std::exp(-(std::log(F) - log_p) * (F / (f * x)));
            } else {
                const double r = D / f;
                double step = -r;
                if (halley) {
                    const double denom = 1.0 + r * (n + 1.0) * x / (2.0 * (n + x * x));
                    if (denom > 0.5) step = -r / denom;
                }
                next = x + step;
            }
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

namespace {
double qt_far_tail(double p, double n);

// qt_lower, with a quantile at or beyond the end of the solver's bracket
// (where the iteration stops near -1e5, which small degrees of freedom
// reach from p of about 1e-3 on) taken from the expansion of the far tail.
double qt_lower_any(double p, double n)
{
    const double x = qt_lower(p, n);
    return std::fabs(x) >= kQtStartLimit ? qt_far_tail(p, n) : x;
}
}  // namespace

// Student-t quantile, solved in the smaller tail: above p = 1/2 as
// -qt(1 - p), 1 - p being exact there. p <= 0 gives -inf, p >= 1 +inf.
double qt_solve(double p, double n)
{
    if (p <= 0.0) return -INFINITY;
    if (p >= 1.0) return INFINITY;
    if (p > 0.5) return -qt_lower_any(1.0 - p, n);
    return qt_lower_any(p, n);
}

// Student-t quantile of p given p and pbar = 1 - p, each accurate: from the
// smaller of the two, infinite at the ends.
double qt_solve_pair(double p, double pbar, double n)
{
    if (std::isnan(p) || std::isnan(pbar)) return p + pbar;
    if (p <= 0.0) return -INFINITY;
    if (pbar <= 0.0) return INFINITY;
    return p <= pbar ? qt_lower_any(p, n) : -qt_lower_any(pbar, n);
}

namespace {
constexpr int kQtFarTailPasses = 20;
constexpr int kQtFarTailTerms = 200;
constexpr double kQtFarTailTolerance = 1e-17;
constexpr double kQtFarTailStep = 1e-15;

// log of the hypergeometric series F(z) = sum_k (a + b)_k / (a + 1)_k z^k,
// for I_z(a, b) = z^a (1 - z)^b F(z) / (a B(a, b)); all terms positive.
double log_incbeta_series(double a, double b, double z)
{
    double term = 1.0, sum = 1.0;
    for (int k = 0; k < kQtFarTailTerms; ++k) {
        term *= (a + b + k) / (a + 1.0 + k) * z;
        sum += term;
        if (term <= sum * kQtFarTailTolerance) break;
    }
    return std::log(sum);
}

// Student-t quantile for a lower-tail probability p so small that the
// quantile lies far out (|x| of 1e4 or more, so that z = n / (n + x^2) is
// small): P(T <= x) = 0.5 I_z(n/2, 1/2) solved for log z by the fixed point
//   a log z = log(2 p) + log a + log B(a, 1/2) - (1/2) log(1 - z) - log F(z),
// whose right side changes with log z only by terms of order z, and
// x = -sqrt(n (1 - z)) e^(-log z / 2), formed without squaring x.
double qt_far_tail(double p, double n)
{
    const double a = n / 2.0, b = 0.5;
    const double log_beta = a >= kLogGammaStirlingFrom
                                ? kLogGammaHalf - log_gamma_half_step(a)
                                : log_gamma(a) + kLogGammaHalf - log_gamma(a + b);
    const double L = std::log(2.0 * p) + std::log(a) + log_beta;
    double log_z = L / a;
    for (int pass = 0; pass < kQtFarTailPasses; ++pass) {
        const double z = std::exp(log_z);
        const double next = (L - b * std::log1p(-z) - log_incbeta_series(a, b, z)) / a;
        const bool done = std::fabs(next - log_z) <= kQtFarTailStep * std::fabs(next);
        log_z = next;
        if (done) break;
    }
    return -std::sqrt(n * -std::expm1(log_z)) * std::exp(-0.5 * log_z);
}
}  // namespace

// As qt_solve_pair, but where the quantile lies at or beyond the solver's
// bracket (it returns a value near the bracket's end) the quantile is taken
// from the expansion of the far tail instead, which holds there.
double qt_solve_pair_far(double p, double pbar, double n)
{
    return qt_far_from_pair(qt_solve_pair(p, pbar, n), p, pbar, n);
}

double qt_far_from_pair(double x, double p, double pbar, double n)
{
    if (!(std::fabs(x) >= kQtStartLimit) || std::isinf(x)) return x;
    return p <= pbar ? qt_far_tail(p, n) : -qt_far_tail(pbar, n);
}
