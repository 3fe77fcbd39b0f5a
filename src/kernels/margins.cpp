// Regression margins' scores of one row (margins.h).
#include "margins.h"

#include <cmath>

#include <Rmath.h>

namespace {

// Range of the Student t degrees of freedom.
constexpr double kDfLow = 0.5, kDfHigh = 1e6;

// Step of the Richardson-extrapolated central differences in a shape
// parameter (on its log or unconstrained scale).
constexpr double kRichardsonStep = 1e-3;

// Derivative of f at x by central differences with steps h and h/2 combined
// by Richardson extrapolation: error of order h^4, rounding of the order of
// 1e-13 relative to f.
template <class F>
double richardson(F f, double x)
{
    const double h = kRichardsonStep;
    const double d1 = (f(x + h) - f(x - h)) / (2 * h);
    const double d2 = (f(x + h / 2) - f(x - h / 2)) / h;
    return (4 * d2 - d1) / 3;
}

// A distribution function read from the tail that keeps its precision:
// P(Y <= q) where 'upper' is false and -P(Y > q) where it is true. It differs
// from P(Y <= q) by a constant, so its derivative is that of P(Y <= q).
template <class P>
double signed_tail(P cdf, bool upper)
{
    return upper ? -cdf(false) : cdf(true);
}

// The standard normal distribution function at x and its complement, in
// one pass of R's algorithm (the values pnorm(x) and pnorm(x, lower.tail =
// FALSE) give).
void normal_cdf_pair(double x, double *cdf, double *complement)
{
    if (std::isnan(x)) {
        *cdf = *complement = x;
        return;
    }
    pnorm_both(x, cdf, complement, 2, 0);
}

// The link's distribution function at x and at -x (its complement).
void link_cdf_pair(double x, int link, double *cdf, double *complement)
{
    if (link == kLinkLogit) {
        *cdf = plogis(x, 0.0, 1.0, 1, 0);
        *complement = plogis(-x, 0.0, 1.0, 1, 0);
    } else {
        normal_cdf_pair(x, cdf, complement);
    }
}

double link_pdf(double x, int link)
{
    return link == kLinkLogit ? dlogis(x, 0.0, 1.0, 0) : dnorm(x, 0.0, 1.0, 0);
}

// Normal scores of z = (g(y) - eta) / sigma with log_jacobian = log |g'(y)|.
void normal_location_scale(double gy, double eta, double log_sigma,
                           double log_jacobian, bool want_deriv,
                           ContinuousScores *out)
{
    const double sigma = std::exp(log_sigma);
    const double z = (gy - eta) / sigma;
    normal_cdf_pair(z, &out->u, &out->u_bar);
    out->log_density = dnorm(z, 0.0, 1.0, 1) - std::log(sigma) - log_jacobian;
    if (!want_deriv) return;
    const double pdf = dnorm(z, 0.0, 1.0, 0);
    out->du_deta = -pdf / sigma;
    out->du_dextra[0] = -pdf * z;
    out->dlog_deta = z / sigma;
    out->dlog_dextra[0] = z * z - 1;
}

// Whether x lies in [lo, hi].
bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }

}  // namespace

int margin_n_extra(int margin, int n_levels)
{
    switch (margin) {
    case kMarginNormal:
    case kMarginLognormal:
    case kMarginGamma:
    case kMarginNegbin:
        return 1;
    case kMarginT:
        return 2;
    case kMarginOrdinal:
        return n_levels - 1;
    default:
        return 0;
    }
}

double margin_t_df(double tau)
{
    const double lo = std::log(kDfLow);
    return std::exp(lo + (std::log(kDfHigh) - lo) * plogis(tau, 0.0, 1.0, 1, 0));
}

double margin_t_df_slope(double tau)
{
    return margin_t_df(tau) * (std::log(kDfHigh) - std::log(kDfLow)) *
           dlogis(tau, 0.0, 1.0, 0);
}

// ---- continuous margins -----------------------------------------------------

void normal_scores(double y, double eta, double log_sigma, bool want_deriv,
                   ContinuousScores *out)
{
    normal_location_scale(y, eta, log_sigma, 0.0, want_deriv, out);
}

void lognormal_scores(double y, double eta, double log_sigma, bool want_deriv,
                      ContinuousScores *out)
{
    const double log_y = std::log(y);
    normal_location_scale(log_y, eta, log_sigma, log_y, want_deriv, out);
}

// The density's derivative in nu is analytic; the distribution function's
// by Richardson extrapolation on the smaller tail pt(-|z|).
void t_scores(double y, double eta, double log_sigma, double tau,
              bool want_deriv, ContinuousScores *out)
{
    const double sigma = std::exp(log_sigma);
    const double nu = margin_t_df(tau);
    const double z = (y - eta) / sigma;
    out->u = pt(z, nu, 1, 0);
    out->u_bar = pt(z, nu, 0, 0);
    const double log_pdf = dt(z, nu, 1);
    out->log_density = log_pdf - std::log(sigma);
    if (!want_deriv) return;
    const double pdf = dt(z, nu, 0);
    const double dlog_dz = -(nu + 1) * z / (nu + z * z);
    out->du_deta = -pdf / sigma;
    out->du_dextra[0] = -pdf * z;
    out->dlog_deta = -dlog_dz / sigma;
    out->dlog_dextra[0] = -dlog_dz * z - 1;
    const double abs_z = std::fabs(z);
    const double dtail = richardson(
        [abs_z](double t) { return pt(-abs_z, margin_t_df(t), 1, 0); }, tau);
    const double sign_z = z > 0 ? 1.0 : z < 0 ? -1.0 : 0.0;
    out->du_dextra[1] = -sign_z * dtail;
    const double dlog_dnu =
        0.5 * (digamma((nu + 1) / 2) - digamma(nu / 2) - 1 / nu - std::log1p(z * z / nu)) +
        (nu + 1) * z * z / (2 * nu * (nu + z * z));
    out->dlog_dextra[1] = dlog_dnu * margin_t_df_slope(tau);
}

// Gamma with mean mu and shape a: scale mu / a, formed as 1 / (a / mu) as a
// rate is inverted.
void gamma_scores(double y, double eta, double log_shape, bool want_deriv,
                  ContinuousScores *out)
{
    const double a = std::exp(log_shape);
    const double mu = std::exp(eta);
    const double scale = 1 / (a / mu);
    out->log_density = dgamma(y, a, scale, 1);
    out->u = pgamma(y, a, scale, 1, 0);
    out->u_bar = pgamma(y, a, scale, 0, 0);
    if (!want_deriv) return;
    const bool upper = out->u > 0.5;
    out->du_deta = -y * std::exp(out->log_density);
    out->du_dextra[0] = richardson(
        [y, mu, upper](double log_a) {
            const double shape = std::exp(log_a);
            const double s = 1 / (shape / mu);
            return signed_tail(
                [y, shape, s](bool lower) { return pgamma(y, shape, s, lower ? 1 : 0, 0); },
                upper);
        },
        log_shape);
    out->dlog_deta = a * (y / mu - 1);
    out->dlog_dextra[0] = a * (std::log(a / mu) + 1 - digamma(a) + std::log(y) - y / mu);
}

// ---- discrete margins -------------------------------------------------------

// Where F(eta) > 1/2 the scores are those of the failures n - y, whose
// probability F(-eta) keeps its precision: P(Y <= y) = P(n - Y >= n - y).
// The derivative of P(Y <= y) in the success probability p is
// -n dbinom(y, n - 1, p), and dbinom(y, n - 1, p) = dbinom(n - 1 - y, n - 1, q).
void binomial_scores(double y, double size, double eta, int link,
                     bool want_deriv, DiscreteScores *out)
{
    double p, q;
    link_cdf_pair(eta, link, &p, &q);
    const bool flip = p > 0.5;
    const double k = flip ? size - y : y;
    const double pr = flip ? q : p;
    const double below_k = pbinom(k, size, pr, 1, 0);
    const double above_k = pbinom(k, size, pr, 0, 0);
    const double below_k1 = pbinom(k - 1, size, pr, 1, 0);
    const double above_k1 = pbinom(k - 1, size, pr, 0, 0);
    out->u_upper = flip ? above_k1 : below_k;
    out->u_upper_bar = flip ? below_k1 : above_k;
    out->u_lower = flip ? above_k : below_k1;
    out->u_lower_bar = flip ? below_k : above_k1;
    out->prob = dbinom(k, size, pr, 0);
    if (!want_deriv) return;
    const double slope = -size * link_pdf(eta, link);
    const double at_k = dbinom(k, size - 1, pr, 0);
    const double at_k1 = dbinom(k - 1, size - 1, pr, 0);
    out->dupper_deta = slope * (flip ? at_k1 : at_k);
    out->dlower_deta = slope * (flip ? at_k : at_k1);
    out->dupper_dextra = 0.0;
    out->dlower_dextra = 0.0;
}

// The probability is the difference of the lower forms unless both
// thresholds lie in the upper half, where the complements keep it.
void ordinal_scores(double above, double below, int link, bool want_deriv,
                    DiscreteScores *out)
{
    link_cdf_pair(above, link, &out->u_upper, &out->u_upper_bar);
    link_cdf_pair(below, link, &out->u_lower, &out->u_lower_bar);
    out->prob = below >= 0 ? out->u_lower_bar - out->u_upper_bar
                           : out->u_upper - out->u_lower;
    if (!want_deriv) return;
    const double f_above = link_pdf(above, link), f_below = link_pdf(below, link);
    out->dupper_deta = -f_above;
    out->dlower_deta = -f_below;
    out->dupper_dextra = f_above;
    out->dlower_dextra = f_below;
}

// d P(Y <= q) / d mu = -dpois(q, mu).
void poisson_scores(double y, double eta, bool want_deriv, DiscreteScores *out)
{
    const double mu = std::exp(eta);
    out->u_upper = ppois(y, mu, 1, 0);
    out->u_upper_bar = ppois(y, mu, 0, 0);
    out->u_lower = ppois(y - 1, mu, 1, 0);
    out->u_lower_bar = ppois(y - 1, mu, 0, 0);
    out->prob = dpois(y, mu, 0);
    if (!want_deriv) return;
    out->dupper_deta = -mu * dpois(y, mu, 0);
    out->dlower_deta = -mu * dpois(y - 1, mu, 0);
    out->dupper_dextra = 0.0;
    out->dlower_dextra = 0.0;
}

// d P(Y <= q) / d mu = -(s + q) / (s + mu) dnbinom(q); the derivative in
// log s by Richardson extrapolation on the smaller tail.
void negbin_scores(double y, double eta, double log_size, bool want_deriv,
                   DiscreteScores *out)
{
    const double mu = std::exp(eta);
    const double size = std::exp(log_size);
    out->u_upper = pnbinom_mu(y, size, mu, 1, 0);
    out->u_upper_bar = pnbinom_mu(y, size, mu, 0, 0);
    out->u_lower = pnbinom_mu(y - 1, size, mu, 1, 0);
    out->u_lower_bar = pnbinom_mu(y - 1, size, mu, 0, 0);
    out->prob = dnbinom_mu(y, size, mu, 0);
    if (!want_deriv) return;
    const auto dcdf_deta = [mu, size](double q) {
        return -mu * (size + q) / (size + mu) * dnbinom_mu(q, size, mu, 0);
    };
    out->dupper_deta = dcdf_deta(y);
    out->dlower_deta = dcdf_deta(y - 1);
    const auto dsize = [mu, log_size](double q, double u) {
        const bool upper = u > 0.5;
        return richardson(
            [q, mu, upper](double ls) {
                const double s = std::exp(ls);
                return signed_tail(
                    [q, mu, s](bool lower) { return pnbinom_mu(q, s, mu, lower ? 1 : 0, 0); },
                    upper);
            },
            log_size);
    };
    out->dupper_dextra = dsize(y, out->u_upper);
    out->dlower_dextra = dsize(y - 1, out->u_lower);
}

// ---- rows safe on any thread --------------------------------------------------

// R's math library reports through MATHLIB_WARNING, which in the R build is
// R's warning() and so must not run off the main thread. Its domain errors
// (ML_WARN_return_NAN, ME_DOMAIN) return NaN silently. What can warn among
// the functions above:
// - pnorm_both, dnorm, plogis, dlogis, dt, digamma: nothing (pt's branch
//   for nu > 4e5 is pnorm);
// - dbinom, dpois, dnbinom_mu, dgamma: a non-integer count (counts are whole
//   numbers, checked in R), and log-gamma's overflow for counts or Poisson
//   arguments beyond 2.5e305;
// - pgamma (gamma and Poisson margins): log-gamma's overflow for shapes or
//   arguments beyond 2.5e305, and its continued fraction's non-convergence
//   after 200000 iterations, which R documents as not to happen;
// - pbeta through pt, pbinom and pnbinom_mu: the error codes of its TOMS 708
//   algorithm, which arise for arguments outside its domain (not reachable:
//   shapes positive, x + y = 1 in [0, 1]) and from the underflow of its
//   asymptotic expansion where an argument is subnormal.
// The bounds below keep every such argument far from these: a row beyond
// them is computed on the calling thread, where a warning is R's as on the
// R side.
constexpr double kProbitEtaLimit = 35.0, kLogitEtaLimit = 640.0;
constexpr double kWideRange = 1e250, kLargestCount = 1e12;
// Shape parameters of the gamma and negative binomial margins (with the
// Richardson steps' room) and the t margin's |z|.
constexpr double kShapeLow = 1e-10, kShapeHigh = 1e10, kTzLow = 1e-150, kTzHigh = 1e150;

bool margin_row_quiet(int margin, int link, double y, double size, double eta,
                      const double *extra)
{
    if (!std::isfinite(eta)) return false;
    switch (margin) {
    case kMarginNormal:
    case kMarginLognormal:
    case kMarginOrdinal:
        return true;
    case kMarginBinomial:
        return size <= kLargestCount &&
               std::fabs(eta) <= (link == kLinkLogit ? kLogitEtaLimit : kProbitEtaLimit);
    case kMarginT: {
        const double z = std::fabs((y - eta) / std::exp(extra[0]));
        return z == 0 || within(z, kTzLow, kTzHigh);
    }
    case kMarginGamma: {
        const double a = std::exp(extra[0]);
        const double x = y / (1 / (a / std::exp(eta)));
        return within(a, kShapeLow, kShapeHigh) && within(x, 1 / kWideRange, kWideRange);
    }
    case kMarginPoisson:
        return y <= kLargestCount && within(std::exp(eta), 1 / kWideRange, kWideRange);
    case kMarginNegbin:
        return y <= kLargestCount && within(std::exp(extra[0]), kShapeLow, kShapeHigh) &&
               within(std::exp(eta), 1 / kWideRange, kWideRange);
    default:
        return false;
    }
}
