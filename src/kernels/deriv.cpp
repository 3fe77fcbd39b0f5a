// h(u | v) and the copula density c(u, v) together with their derivatives in
// the copula parameter, and the density's derivative in u, for the gradient of
// the one-factor likelihood. One call yields all five values from one set of
// intermediate terms. These kernels carry their own formulas, clamps and
// boundary rules; they do not call hfunc or copula_density.
#include <cmath>
#include <limits>
#include "kernels.h"
#include "special.h"
#include "elliptic.h"
#include "log_scale.h"
#include "archimedean.h"
#include "extreme_value.h"
#include "frank.h"
#include "prepared.h"

namespace {


// Arguments below this count as u = 0 in the boundary rules.
constexpr double kUZero = 1e-10;

void set_record(KernelDerivs *out, double h, double dh_dpar, double c,
                double dc_dpar, double dc_du)
{
    out->h = h;
    out->dh_dpar = dh_dpar;
    out->c = c;
    out->dc_dpar = dc_dpar;
    out->dc_du = dc_du;
}

void set_nan(KernelDerivs *out)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    set_record(out, nan, nan, nan, nan, nan);
}

}  // namespace

// ---- family kernels on unrotated arguments ---------------------------------

// ---- Clayton, Gumbel and Joe on the log scale --------------------------------
//
// Each kernel takes the arguments with their complements, abar = 1 - a and
// bbar = 1 - b, writes the record of the unrotated copula and returns
// 1 - h, so that a rotation that reflects u takes h from the complement.
// h and c come from the log forms of hfunc.cpp and density.cpp; the
// derivatives are those of log h and log c, formed from the same terms
// without cancellation, and scaled by h and c at the end. At the exact
// edges the limits of the record are set directly.

namespace {

// Records at the edges: h = 0 or h = 1, everything else 0. Each returns the
// complement of its h.
double edge_zero(KernelDerivs *out)
{
    set_record(out, 0.0, 0.0, 0.0, 0.0, 0.0);
    return 1.0;
}

double edge_one(KernelDerivs *out)
{
    set_record(out, 1.0, 0.0, 0.0, 0.0, 0.0);
    return 0.0;
}

// The edges of the extreme-value copulas (Gumbel, Galambos, Huesler-Reiss),
// in this order: b = 1 gives h = 0, b = 0 gives h = 1, a = 1 gives h = 1 and
// a = 0 gives h = 0. True, with the record written and the complement of h
// in *complement, where one applies. With by_complement, an argument that
// has rounded to 1 is at the edge only when its complement is 0 too: a
// reflected score below 2^-54 keeps its distance from 1 in the complement
// (the Gumbel kernel forms its terms from the complements).
bool extreme_value_edge(double a, double abar, double b, double bbar, KernelDerivs *out,
                        double *complement, bool by_complement = false)
{
    const bool b_one = by_complement ? bbar == 0.0 : (b == 1.0 || bbar == 0.0);
    const bool a_one = by_complement ? abar == 0.0 : (a == 1.0 || abar == 0.0);
    if (b_one) *complement = edge_zero(out);
    else if (b == 0.0) *complement = edge_one(out);
    else if (a_one) *complement = edge_one(out);
    else if (a == 0.0) *complement = edge_zero(out);
    else return false;
    return true;
}

// Below this theta max(-log a, -log b, 1), Clayton's derivatives in theta are
// taken from their Taylor series about theta = 0: the closed forms are
// differences of terms of order 1/theta there.
constexpr double kClaytonSeries = 1e-3;

// d log h / d theta and d log c / d theta of Clayton to order theta^4, in
// alpha = -log a and beta = -log b.
void clayton_theta_series(double alpha, double beta, double theta,
                          double *dlog_h, double *dlog_c)
{
    const double al = alpha, be = beta, ab = al * be;
    const double al2 = al * al, be2 = be * be, al3 = al2 * al, be3 = be2 * be;
    const double h0 = al * (be - 1.0);
    const double h1 = -ab * (al + be - 2.0);
    const double h2 = ab * (2.0 * al2 + 9.0 * ab - 6.0 * al + 2.0 * be2 - 6.0 * be) / 4.0;
    const double h3 = -ab * (al3 + 14.0 * al2 * be - 4.0 * al2 + 14.0 * al * be2 - 18.0 * ab +
                             be3 - 4.0 * be2) / 6.0;
    const double h4 = ab * (6.0 * al2 * al2 + 225.0 * al3 * be - 30.0 * al3 +
                            620.0 * al2 * be2 - 420.0 * al2 * be + 225.0 * al * be3 -
                            420.0 * al * be2 + 6.0 * be2 * be2 - 30.0 * be3) / 144.0;
    const double c0 = (al - 1.0) * (be - 1.0);
    const double c1 = -al2 * be - al * be2 + 4.0 * ab - 1.0;
    const double c2 = (2.0 * al3 * be + 9.0 * al2 * be2 - 12.0 * al2 * be + 2.0 * al * be3 -
                       12.0 * al * be2 + 4.0) / 4.0;
    const double c3 = -(al2 * al2 * be + 14.0 * al3 * be2 - 8.0 * al3 * be + 14.0 * al2 * be3 -
                        36.0 * al2 * be2 + al * be2 * be2 - 8.0 * al * be3 + 6.0) / 6.0;
    const double c4 = (6.0 * al3 * al2 * be + 225.0 * al2 * al2 * be2 - 60.0 * al2 * al2 * be +
                       620.0 * al3 * be3 - 840.0 * al3 * be2 + 225.0 * al2 * be2 * be2 -
                       840.0 * al2 * be3 + 6.0 * al * be3 * be2 - 60.0 * al * be2 * be2 +
                       144.0) / 144.0;
    *dlog_h = h0 + theta * (h1 + theta * (h2 + theta * (h3 + theta * h4)));
    *dlog_c = c0 + theta * (c1 + theta * (c2 + theta * (c3 + theta * c4)));
}

// Clayton, theta >= 0 (theta = 0 is independence). With X = theta alpha,
// Y = theta beta, T = (e^X - 1) e^-Y, D = log1p(T) and
// S = e^X + e^Y - 1:
//   log h = -(1 + 1/theta) D,
//   d log h / d theta = D / theta^2 - (1 + 1/theta)(alpha e^(X - Y - D) - beta T/(1 + T)),
//   d log c / d theta = 1/(1 + theta) + alpha + beta + log S / theta^2
//                       - (2 + 1/theta)(alpha e^X + beta e^Y) / S,
//   dc/da = (c / a)(theta e^X - (1 + theta)(e^Y - 1)) / S.
double clayton_deriv_pair(double a, double abar, double b, double bbar,
                          double theta, KernelDerivs *out)
{
    // negative theta, outside the family, and negligible theta are
    // independence; a NaN theta passes
    if (theta < 0.0 || clayton_independent(theta)) theta = 0.0;
    if (b == 0.0) return edge_one(out);
    if (a == 0.0) return edge_zero(out);

    const ClaytonTerms t = clayton_terms(a, abar, b, bbar, theta);
    const double alpha = t.alpha, beta = t.beta, X = t.X, Y = t.Y;
    const double log_S = clayton_log_s(t);
    // theta = 0: the independence copula, h = a and c = 1
    const double D = theta == 0.0 ? 0.0 : clayton_log1p_t(t);
    const double log_h = theta == 0.0 ? -alpha : clayton_log_h(D, theta);
    const double log_c = theta == 0.0 ? 0.0 : clayton_log_c(t, log_S, theta);

    double dlog_h, dlog_c;
    if (theta * std::fmax(std::fmax(alpha, beta), 1.0) < kClaytonSeries) {
        clayton_theta_series(alpha, beta, theta, &dlog_h, &dlog_c);
    } else {
        dlog_h = D / (theta * theta) -
                 (1.0 + 1.0 / theta) * (alpha * std::exp(X - Y - D) + beta * std::expm1(-D));
        dlog_c = 1.0 / (1.0 + theta) + alpha + beta + log_S / (theta * theta) -
                 (2.0 + 1.0 / theta) *
                     (alpha * std::exp(X - log_S) + beta * std::exp(Y - log_S));
    }
    const double h = std::exp(log_h), c = std::exp(log_c);
    const double dc_da = theta == 0.0
                             ? 0.0
                             : c / a *
                                   (theta * std::exp(X - log_S) -
                                    (1.0 + theta) * std::exp(Y + log1mexp(Y) - log_S));
    set_record(out, h, h * dlog_h, c, c * dlog_c, dc_da);
    return theta == 0.0 ? abar : -std::expm1(log_h);
}

// Gumbel, theta >= 1. With x = -log a, y = -log b, M and mu the larger and
// smaller, Delta = log mu - log M, t = e^(theta Delta), the copula's
// r = (x^theta + y^theta)^(1/theta) = M (1 + t)^(1/theta),
// rho = d log r / d theta = -(t |Delta| / (1 + t) + log1p(t) / theta) / theta
// and s = r + (theta - 1):
//   d log h / d theta = (log y - log r) - s rho,
//   d log c / d theta = (1 - r) rho + Delta (1 - t)/(1 + t) + (r rho + 1) / s,
//   dc/da = -(c / a) d log c / dx,
//   d log c / dx = 1 - (x/r)^(theta - 1)
//                  + (theta - 1)((1 - w) - w (r + theta) / s) / x,
// where w = x^theta / (x^theta + y^theta); at theta = 1 the last two vanish
// exactly, as the independence copula's derivatives do.
double gumbel_deriv_pair(double a, double abar, double b, double bbar,
                         double theta, KernelDerivs *out)
{
    if (theta < 1.0) theta = 1.0;  // a NaN theta passes
    double complement;
    if (extreme_value_edge(a, abar, b, bbar, out, &complement, true)) return complement;

    const ExponentPair e = exponent_pair(a, abar, b, bbar, theta);
    const double t = e.t, log1p_t = e.log1p_t, Delta = e.Delta;
    const double r = e.M + e.M * std::expm1(log1p_t / theta);
    const double rho = (t * Delta / (1.0 + t) - log1p_t / theta) / theta;

    const double log_h = gumbel_log_h(e, theta), log_c = gumbel_log_c(e, theta);
    const double h = std::exp(log_h), c = std::exp(log_c);
    const double s = r + (theta - 1.0);
    // log y - log r and log x - log r, the logarithm of r = M (1 + t)^(1/theta)
    // kept apart so that neither loses log1p(t) to rounding
    const double dlog_h = ((e.log_y - e.log_M) - log1p_t / theta) - s * rho;
    const double dlog_c = (1.0 - r) * rho + Delta * (1.0 - t) / (1.0 + t) + (r * rho + 1.0) / s;
    const double w = e.x >= e.y ? 1.0 / (1.0 + t) : t / (1.0 + t);
    const double dlog_c_dx =
        -std::expm1((theta - 1.0) * ((e.log_x - e.log_M) - log1p_t / theta)) +
        (theta - 1.0) * ((1.0 - w) - w * (r + theta) / s) / e.x;
    set_record(out, h, h * dlog_h, c, c * dlog_c, -c / a * dlog_c_dx);
    return -std::expm1(log_h);
}

// Joe, theta >= 1. With e = abar^theta, f = bbar^theta, l = 1 + e(1 - f)/f
// and R = e + f - e f, all through their logarithms:
//   d log h / d theta = -log l / theta^2
//       + (1/theta - 1) (e/f)/l ((log abar - log bbar) - f log abar)
//       - e log abar / (1 - e),
//   d log c / d theta = -log R / theta^2 + (1/theta - 2) R'/R + log abar
//       + log bbar + (1 + R') / (theta - 1 + R),
//   R'/R = w_a log abar + w_b log bbar, w_a = e(1 - f)/R, w_b = f(1 - e)/R,
//   dc/da = -(c / abar)((1 - 2 theta) w_a + theta - 1 + theta w_a R/(theta - 1 + R)).
double joe_deriv_pair(double a, double abar, double b, double bbar,
                      double theta, KernelDerivs *out)
{
    // the edges as for Gumbel: an argument at 1 only with its complement 0
    if (bbar == 0.0) return edge_zero(out);
    const JoeTerms t = joe_terms(a, abar, b, bbar, theta);
    const double log_l = joe_log_l(t);
    const double log_h = joe_log_h(t, log_l, theta);
    if (abar == 0.0) {
        set_record(out, std::exp(log_h), 0.0, 0.0, 0.0, 0.0);
        return -std::expm1(log_h);
    }

    const double log_abar = t.log_abar, log_bbar = t.log_bbar;
    const double log_e = t.log_e, log_f = t.log_f;
    const double log_one_minus_e = t.log_one_minus_e, log_one_minus_f = t.log_one_minus_f;
    const double theta2 = theta * theta;
    const double dlog_h =
        -log_l / theta2 +
        (1.0 / theta - 1.0) * std::exp(log_e - log_f - log_l) *
            ((log_abar - log_bbar) - std::exp(log_f) * log_abar) -
        std::exp(log_e - log_one_minus_e) * log_abar;

    const double log_R = joe_log_r(t);
    const double log_theta_R = log_add_exp(std::log(theta - 1.0), log_R);
    const double w_a = std::exp(log_e + log_one_minus_f - log_R);
    const double w_b = std::exp(log_f + log_one_minus_e - log_R);
    const double dR_over_R = w_a * log_abar + w_b * log_bbar;
    const double R_share = std::exp(log_R - log_theta_R);  // R / (theta - 1 + R)
    const double dlog_c = -log_R / theta2 + (1.0 / theta - 2.0) * dR_over_R + log_abar +
                          log_bbar + std::exp(-log_theta_R) + dR_over_R * R_share;
    const double h = std::exp(log_h);
    const double c = std::exp(joe_log_c(t, log_R, theta));
    const double dc_da = -c / abar *
                         ((1.0 - 2.0 * theta) * w_a + (theta - 1.0) + theta * w_a * R_share);
    // at a = 0, h = 0 for every theta while e log abar / (1 - e) is 0/0
    set_record(out, h, a == 0.0 ? 0.0 : h * dlog_h, c, c * dlog_c, dc_da);
    return -std::expm1(log_h);
}

// -e^log_scale * factor, formed as one exponential so that a scale that
// overflows on its own (c/a at a subnormal a) meets a factor of 0 as 0.
double minus_exp_times(double log_scale, double factor)
{
    if (factor == 0.0) return -factor;
    return -std::copysign(std::exp(log_scale + std::log(std::fabs(factor))), factor);
}

// Galambos, theta > 0, on the exponents of exponent_pair(): x = -log a,
// y = -log b, M and mu the larger and smaller, Delta = log mu - log M,
// t = (mu / M)^theta, k = 1 + 1/theta, delta = mu (1 + t)^(-1/theta). The
// shares of x^-theta and y^-theta in their sum are 1/(1 + t) for mu and
// t/(1 + t) for M, and d delta / dx = P_x, d delta / dy = P_y with
// P_mu = (1 + t)^-k and P_M = t^k (1 + t)^-k. Then
//   log h = delta - x + log(1 - P_y),
//   c = e^delta B,  B = (1 - P_mu)(1 - P_M) + (theta + 1) P_mu P_M / delta,
// and, with rho = d log delta / d theta = (log1p(t)/theta - t Delta/(1 + t)) / theta
// and d log P_mu / d theta = t D, D = log1p(t)/(t theta^2)
// - (theta + 1) Delta / (theta (1 + t)), d log P_M / d theta = t D + Delta:
//   d log h / d theta = delta rho - P_y/(1 - P_y) d log P_y / d theta,
//   d log c / d theta = delta rho + (dB/d theta) / B,
//   d log c / dx = P_x + (dB/dx) / B,  dc/da = -(c/a) d log c / dx.
// B and its derivatives are of the order of t (1 - P_mu, P_M and P_mu P_M /
// delta all are), so they are formed divided by t, from (1 - P_mu)/t,
// P_M/t = e^(Delta - k log1p(t)) and P_mu P_M / (delta t) =
// (1 + t)^(-k - 1) / M, which keep their values where t underflows. Where
// delta underflows (theta near 0, the independence copula, where delta ~
// mu 2^(-1/theta)), h and c are independence's to the last bit and every
// derivative, of the order of delta / theta^2, is 0.
double galambos_deriv_pair(double a, double abar, double b, double bbar,
                           double theta, KernelDerivs *out)
{
    double complement;
    if (extreme_value_edge(a, abar, b, bbar, out, &complement)) return complement;

    const ExponentPair e = exponent_pair(a, abar, b, bbar, theta);
    const double t = e.t, L = e.log1p_t, Delta = e.Delta;
    const double k = 1.0 + 1.0 / theta;
    const double delta = e.mu * std::exp(-L / theta);
    const double log_h = galambos_log_h(e, theta), log_c = galambos_log_c(e, theta);
    const double h = std::exp(log_h), c = std::exp(log_c);
    if (delta == 0.0) {
        set_record(out, h, 0.0, c, 0.0, 0.0);
        return -std::expm1(log_h);
    }
    const double P_mu = std::exp(-k * L);
    const double log_P_M = k * (theta * Delta - L);
    const double P_M = std::exp(log_P_M);
    const double one_minus_P_M = -std::expm1(log_P_M);
    const double one_minus_P_mu_t = t > 0.0 ? -std::expm1(-k * L) / t : k;
    const double G_t = std::exp(-(k + 1.0) * L) / e.M;  // P_mu P_M / (delta t)
    const double B_t = one_minus_P_mu_t * one_minus_P_M + (theta + 1.0) * G_t;

    const double rho = (L / theta - t * Delta / (1.0 + t)) / theta;
    const double D = (t > 0.0 ? L / t : 1.0) / (theta * theta) -
                     (theta + 1.0) * Delta / (theta * (1.0 + t));
    const double dlog_P_mu = t * D, dlog_P_M = dlog_P_mu + Delta;
    const double dB_t = -P_mu * D * one_minus_P_M - one_minus_P_mu_t * P_M * dlog_P_M +
                        G_t * (1.0 + (theta + 1.0) * (dlog_P_mu + dlog_P_M - rho));
    const double dlog_c = delta * rho + dB_t / B_t;

    // y is mu where x >= y (exponent_pair orders a tie so)
    const bool y_is_mu = e.x >= e.y;
    const double dlog_h = y_is_mu ? delta * rho - P_mu * D / one_minus_P_mu_t
                                  : delta * rho - P_M * dlog_P_M / one_minus_P_M;
    // dB/dx, over t and (theta + 1) / (x (1 + t)); x is M where y is mu
    const double dB_dx = y_is_mu
        ? one_minus_P_mu_t * P_M - one_minus_P_M * P_mu + G_t * (theta * t - (theta + 1.0))
        : one_minus_P_M * P_mu - one_minus_P_mu_t * P_M + G_t * (theta - (theta + 1.0) * t);
    const double dlog_c_dx = (y_is_mu ? P_M : P_mu) +
                             (theta + 1.0) / (e.x * (1.0 + t)) * dB_dx / B_t;

    set_record(out, h, h * dlog_h, c, c * dlog_c, minus_exp_times(log_c + e.x, dlog_c_dx));
    return -std::expm1(log_h);
}

// Huesler-Reiss, theta > 0, on the terms of extreme_value.h: X = -log a,
// Y = -log b, r = log(Y/X), z_a = 1/theta - (theta/2) r, z_b = 1/theta +
// (theta/2) r, V = X Phi(z_a) + Y Phi(z_b). By X phi(z_a) = Y phi(z_b),
// dV/dX = Phi(z_a), dV/dY = Phi(z_b) and dV/d theta = -2 X phi(z_a) / theta^2, so
//   log h = Y - V + log Phi(z_b),
//   log c = X + Y - V + log W,  W = Phi(z_a) Phi(z_b) + (theta / (2Y)) phi(z_a),
//   d log h / d theta = 2 X phi(z_a) / theta^2 + (phi(z_b)/Phi(z_b)) dz_b/d theta,
//   d log c / d theta = 2 X phi(z_a) / theta^2 + (dW/d theta) / W,
//   d log c / dX = Phi(-z_a) + (theta/(2X)) (w_1 - w_2 - z_a w_3),
//   dc/da = -(c/a) d log c / dX,
// with dz_a/d theta = -1/theta^2 - r/2, dz_b/d theta = -1/theta^2 + r/2 and
// the three shares of W, w_1 = phi(z_a) Phi(z_b) / W, w_2 = Phi(z_a) phi(z_b) / W,
// w_3 = (theta/(2Y)) phi(z_a) / W, each from logarithms. Below
// kHueslerReissNegligibleTheta, phi(1/theta) is 0 to the last bit, h and c
// are independence's and so are their derivatives (0); 1/theta^2, which the
// formulas take, would overflow there.
constexpr double kHueslerReissNegligibleTheta = 1e-100;

double huesler_reiss_deriv_pair(double a, double abar, double b, double bbar,
                                double theta, KernelDerivs *out)
{
    double complement;
    if (extreme_value_edge(a, abar, b, bbar, out, &complement)) return complement;

    const HueslerReissTerms t = huesler_reiss_terms(a, abar, b, bbar, theta);
    const double log_h = huesler_reiss_log_h(t), log_c = huesler_reiss_log_c(t, theta);
    const double h = std::exp(log_h), c = std::exp(log_c);
    if (theta > 0.0 && theta < kHueslerReissNegligibleTheta) {
        set_record(out, h, 0.0, c, 0.0, 0.0);
        return -std::expm1(log_h);
    }
    const double log_Phi_a = log_normal_cdf(t.z_a), log_Phi_b = log_normal_cdf(t.z_b);
    const double log_phi_a = log_normal_pdf(t.z_a), log_phi_b = log_normal_pdf(t.z_b);
    const double log_w3 = std::log(theta / 2.0) + log_phi_a - std::log(t.Y);
    const double log_W = log_add_exp(log_Phi_a + log_Phi_b, log_w3);
    const double w_1 = std::exp(log_phi_a + log_Phi_b - log_W);
    const double w_2 = std::exp(log_Phi_a + log_phi_b - log_W);
    const double w_3 = std::exp(log_w3 - log_W);

    const double theta2 = theta * theta;
    const double dz_a = -1.0 / theta2 - t.r / 2.0, dz_b = -1.0 / theta2 + t.r / 2.0;
    const double dlog_C = 2.0 * std::exp(std::log(t.X) + log_phi_a) / theta2;
    const double dlog_h = dlog_C + std::exp(log_phi_b - log_Phi_b) * dz_b;
    const double dlog_c = dlog_C + w_1 * dz_a + w_2 * dz_b + w_3 * (1.0 / theta - t.z_a * dz_a);
    const double dlog_c_dX =
        normal_cdf(-t.z_a) + theta / (2.0 * t.X) * (w_1 - w_2 - t.z_a * w_3);

    set_record(out, h, h * dlog_h, c, c * dlog_c, minus_exp_times(log_c + t.X, dlog_c_dX));
    return -std::expm1(log_h);
}

using PairDeriv = double (*)(double a, double abar, double b, double bbar,
                             double theta, KernelDerivs *out);

// Rotated copulas: C90(u, v) = v - C(1 - u, v),
// C180(u, v) = u + v - 1 + C(1 - u, 1 - v), C270(u, v) = u - C(u, 1 - v).
// A reflection of u takes h from the kernel's complement and turns the signs
// of dh/dpar and dc/du; a reflected argument keeps the caller's value as its
// complement.
void rotated_pair_deriv(PairDeriv kernel, int rotation, double u, double ubar,
                        double v, double vbar, double theta, KernelDerivs *out)
{
    const bool reflect_u = rotation == 90 || rotation == 180;
    const bool reflect_v = !(rotation == 0 || rotation == 90);
    const double complement = kernel(reflect_u ? ubar : u, reflect_u ? u : ubar,
                                     reflect_v ? vbar : v, reflect_v ? v : vbar, theta, out);
    if (reflect_u) {
        out->h = complement;
        out->dh_dpar = -out->dh_dpar;
        out->dc_du = -out->dc_du;
    }
}

}  // namespace

void clayton_deriv(double u, double v, double theta, KernelDerivs *out)
{
    clayton_deriv_pair(u, 1.0 - u, v, 1.0 - v, theta, out);
}

void gumbel_deriv(double u, double v, double theta, KernelDerivs *out)
{
    gumbel_deriv_pair(u, 1.0 - u, v, 1.0 - v, theta, out);
}

void joe_deriv(double u, double v, double theta, KernelDerivs *out)
{
    joe_deriv_pair(u, 1.0 - u, v, 1.0 - v, theta, out);
}

void galambos_deriv(double u, double v, double theta, KernelDerivs *out)
{
    galambos_deriv_pair(u, 1.0 - u, v, 1.0 - v, theta, out);
}

void huesler_reiss_deriv(double u, double v, double theta, KernelDerivs *out)
{
    huesler_reiss_deriv_pair(u, 1.0 - u, v, 1.0 - v, theta, out);
}

namespace {

// Plackett for theta >= 1, with F = 1 + 2d (u(1 - v) + v(1 - u)) + d^2 (u - v)^2
// (the expansion of e^2 - 4 theta d uv, e = 1 + d(u + v), whose terms are
// non-negative for d = theta - 1 >= 0), G = sqrt(F) and k = (1 - 2u) + d(v - u):
// h = (1 - k/G)/2 and 1 - h = (1 + k/G)/2, and (G - k)(G + k) = 4 theta u ubar
// gives whichever of the two would cancel as 2 theta u ubar / (G (G +- k)).
// With delta = u - v (formed by the caller, plackett_difference),
//   dh/dtheta = (2 F delta + k dF/dtheta) / (4 F G)
//             = u ubar ((1 - 2v) + d delta) / (F G),
// which is 0 where it should be (at u = v = 1/2 for every theta) and keeps
// its relative precision in the tails, where a difference of the
// log-derivatives 1/theta, l/(2F), ... of order 1/theta each would leave
// only rounding for theta far from 1. dF/du = 2d (1 - 2v) + 2d^2 delta,
// where 2d e - 4d theta v, its textbook form, subtracts two terms of order
// d^2. Also returns 1 - h.
double plackett_above_one(double u, double ubar, double v, double delta, double theta,
                          KernelDerivs *out)
{
    const double d = theta - 1.0;
    const double S = u * (1.0 - v) + v * ubar;
    const double F = 1.0 + 2.0 * d * S + d * d * delta * delta;
    const double G = std::sqrt(F);
    const double G3 = G * G * G, G5 = G3 * G * G;
    const double k = (ubar - u) - d * delta;
    // l = d F / d theta
    const double l = 2.0 * S + 2.0 * d * delta * delta;
    double h, h_complement;
    if (k > 0.0) {
        h = 2.0 * theta * u * ubar / (G * (G + k));
        h_complement = (G + k) / (2.0 * G);
    } else {
        h = (G - k) / (2.0 * G);
        h_complement = 2.0 * theta * u * ubar / (G * (G - k));
    }
    const double dh_dpar = u * ubar * ((1.0 - 2.0 * v) + d * delta) / (F * G);
    const double o = 1.0 + d * S;
    const double c = theta * o / G3;
    const double dc_dpar = ((2.0 * theta - 1.0) * S + 1.0) / G3 - 1.5 * theta * o * l / G5;
    const double dF_du = 2.0 * d * (1.0 - 2.0 * v) + 2.0 * d * d * delta;
    const double dc_du = (1.0 - 2.0 * v) * theta * d / G3 - 1.5 * theta * o * dF_du / G5;
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
    return h_complement;
}

}  // namespace

// Plackett: theta below 1 by the reflection C(u, v; theta) =
// v - C(1 - u, v; 1/theta), which keeps the terms of F non-negative: h is
// the complement, dh/dtheta = (dh/dtheta')/theta^2, dc/dtheta =
// -(dc/dtheta')/theta^2 and dc/du = -dc/du' with theta' = 1/theta. theta = 1
// gives the independence values.
void plackett_deriv(double u, double v, double theta, KernelDerivs *out)
{
    if (!(theta < 1.0)) {
        plackett_above_one(u, 1.0 - u, v, plackett_difference(u, 1.0 - u, v, false), theta,
                           out);
        return;
    }
    const double theta2 = theta * theta;
    out->h = plackett_above_one(1.0 - u, u, v, plackett_difference(u, 1.0 - u, v, true),
                                1.0 / theta, out);
    out->dh_dpar = out->dh_dpar / theta2;
    out->dc_dpar = -out->dc_dpar / theta2;
    out->dc_du = -out->dc_du;
}

void fgm_deriv(double u, double v, double theta, KernelDerivs *out)
{
    const double h = u * (1.0 + theta * (1.0 - u) * (1.0 - 2.0 * v));
    const double dh_dpar = u * (1.0 - u) * (1.0 - 2.0 * v);
    const double c = fgm_density(u, v, theta);
    const double dc_dpar = (1.0 - 2.0 * u) * (1.0 - 2.0 * v);
    const double dc_du = -2.0 * theta * (1.0 - 2.0 * v);
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

// ---- families computed in the dispatcher -----------------------------------

namespace {

// Gaussian copula. The density is formed from its logarithm, and its
// derivative in u as c / phi(x) in one exponential, so that neither
// underflows or overflows on its own in the tails; a density below the
// smallest double is returned as 0, with dc/drho and dc/du 0 too. At the
// edges u <= 0, u >= 1, v <= 0 and v >= 1 only h is formed (the limit of the
// density is 0 there for |rho| < 1).
void gaussian_deriv(double u, double v, double rho, KernelDerivs *out)
{
    gaussian_deriv_scores(u, v, qnorm_approx_pair(u, 1.0 - u),
                          qnorm_approx_pair(v, 1.0 - v), rho, false, out);
}

// Student t: v exactly at 0 or 1 is moved inside as in the h-function; the
// kernel itself is student_t_deriv_scores() below.
void student_t_deriv(double u, double v, double rho, double nu, KernelDerivs *out)
{
    if (v == 0.0)
        v = kStudentLowerEdge;
    else if (v == 1.0)
        v = kStudentUpperEdge;
    const StudentTConstants k = student_t_constants(nu);
    student_t_deriv_scores(u, qt_solve_pair(u, 1.0 - u, nu),
                           qt_solve_pair(v, 1.0 - v, nu), rho, nu, k, false, out);
}

}  // namespace

// The two kernels above on the quantiles x of u and y of v as they form them
// (prepared.h); with density_only, h and dh/dpar are not formed (0).
void gaussian_deriv_scores(double u, double v, double x, double y, double rho,
                           bool density_only, KernelDerivs *out)
{
    const double r = (1.0 - rho) * (1.0 + rho);
    const double s = std::sqrt(r);
    const double z = (x - rho * y) / s;
    // u at an edge gives its limit whatever v, also where x and y are both
    // infinite and z is not defined
    const double h = density_only ? 0.0 : u <= 0.0 ? 0.0 : u >= 1.0 ? 1.0 : normal_cdf(z);
    if (u <= 0.0 || u >= 1.0 || v <= 0.0 || v >= 1.0)
        return set_record(out, h, 0.0, 0.0, 0.0, 0.0);

    const double log_c = gaussian_log_density(x, y, rho);
    const double c = std::exp(log_c);
    const double dh_dpar = density_only ? 0.0 : normal_pdf(z) * (rho * x - y) / (r * s);
    const double dc_dpar = c * gaussian_dlog_density_drho(x, y, rho);
    const double dc_du = kSqrt2Pi * rho * (y - rho * x) / r * std::exp(log_c + 0.5 * x * x);
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

// Student t with nu degrees of freedom held fixed. At u = 1, h(1 | v) = 1 for
// every rho, so every derivative vanishes and the density factor plays no
// part: the four other fields are 0 there, as at u = 0. Densities are formed
// from their logarithms, as for the Gaussian.
StudentTConstants student_t_constants(double nu)
{
    const double r = nu + 1.0;
    return {log_gamma_half_step(nu / 2.0) - 0.5 * (kLogPi + std::log(nu)),
            log_gamma_half_step(r / 2.0) - 0.5 * (kLogPi + std::log(r))};
}

namespace {

// The conditional t variable of the Student t kernel on x, y: its scale E
// and log E, its value w = (x - rho y) / E, the log of its density with
// r = nu + 1 degrees of freedom (student_t_log_pdf, the constant term taken
// from k) and g = d w / d rho. A y from kStudentHugeScore on, whose square
// would overflow, is divided out: E = |y| e with e = sqrt((1 + nu/y^2)(1 -
// rho^2)/r), w = (x/|y| - rho sign y)/e and g = -(sign y - w rho e/(1 -
// rho^2))/e.
struct StudentTConditional {
    double one_minus_rho2, E, log_E, w, log_K, g;
};

StudentTConditional student_t_conditional(double x, double y, double rho,
                                          double nu, const StudentTConstants &k)
{
    const double r = nu + 1.0;
    const double one_minus_rho2 = (1.0 - rho) * (1.0 + rho);
    double E, log_E, w, g;
    if (std::fabs(y) >= kStudentHugeScore) {
        const double a = std::fabs(y), sign = std::copysign(1.0, y);
        const double e = std::sqrt((1.0 + nu / a / a) * one_minus_rho2 / r);
        E = a * e;
        log_E = std::log(a) + std::log(e);
        w = (x / a - rho * sign) / e;
        g = -(sign - w * rho * e / one_minus_rho2) / e;
    } else {
        E = std::sqrt((y * y + nu) * one_minus_rho2 / r);
        log_E = std::log(E);
        w = (x - rho * y) / E;
        g = -(y - w * rho * E / one_minus_rho2) / E;
    }
    const double log_K = k.log_norm_r - ((r + 1.0) / 2.0) * student_t_log1p_square(w, r);
    return {one_minus_rho2, E, log_E, w, log_K, g};
}

// z / (n + z^2), by 1 / (z + n/z) where z^2 would overflow.
double student_t_ratio(double z, double n)
{
    if (std::fabs(z) >= kStudentHugeScore) return 1.0 / (z + n / z);
    return z / (n + z * z);
}

}  // namespace

double student_t_dh_drho_scores(double u, double x, double y, double rho,
                                double nu, const StudentTConstants &k)
{
    if (u <= 0.0 || u >= 1.0) return 0.0;
    const StudentTConditional t = student_t_conditional(x, y, rho, nu, k);
    return std::exp(t.log_K) * t.g;
}

void student_t_deriv_scores(double u, double x, double y, double rho, double nu,
                            const StudentTConstants &k, bool density_only,
                            KernelDerivs *out)
{
    const double r = nu + 1.0;
    const StudentTConditional t = student_t_conditional(x, y, rho, nu, k);
    const double one_minus_rho2 = t.one_minus_rho2, E = t.E, w = t.w, g = t.g;
    // an infinite x (a score beyond the doubles) gives h its limit, as the
    // h-function on the scores takes it, also where y is infinite too
    const double h = density_only ? 0.0
                     : u <= 0.0   ? 0.0
                     : u >= 1.0   ? 1.0
                     : std::isinf(x) ? (x > 0.0 ? 1.0 : 0.0)
                                     : pt_cdf(w, r);
    if (u <= 0.0 || u >= 1.0) return set_record(out, h, 0.0, 0.0, 0.0, 0.0);
    // x, or w = (x - rho y) / E, beyond the doubles: h is 0 or 1 to the last
    // bit and stays there as rho moves, and the density takes its limit (0
    // along x alone, unbounded where y is infinite too)
    if (std::isinf(x) || std::isinf(w))
        return set_record(out, h, 0.0, std::isinf(x) && std::isinf(y) ? HUGE_VAL : 0.0, 0.0,
                          0.0);

    // log f: t density with nu degrees of freedom at x
    const double log_f = k.log_norm_nu - ((nu + 1.0) / 2.0) * student_t_log1p_square(x, nu);
    const double log_K = t.log_K;
    const double log_c = log_K - t.log_E - log_f;
    const double c = std::exp(log_c);
    // from |w| = kStudentHugeScore on, K g (of the order of |w|^-(nu + 1))
    // lies below 1e-300, and g itself may overflow: dh/drho is 0 there
    const bool huge_w = std::fabs(w) >= kStudentHugeScore;
    const double dh_dpar = density_only || huge_w ? 0.0 : std::exp(log_K) * g;
    const bool huge = std::fmax(std::fabs(x), std::fabs(y)) >= kStudentHugeScore || huge_w;
    double dc_dpar, dc_du;
    if (!huge) {
        dc_dpar = c * (rho / one_minus_rho2 - g * (nu + 2.0) * w / (r * (1.0 + w * w / r)));
        dc_du = std::exp(log_c - std::log(E) - log_f) *
                (x * E * r / (x * x + nu) - (nu + 2.0) * w / (r + w * w));
    } else {
        // the same with every square divided out; g w / (r + w^2) with
        // g = -y/E + w rho / (1 - rho^2) taken apart where g would overflow
        const double g_ratio = huge_w ? (-y / E) * student_t_ratio(w, r) +
                                            rho / one_minus_rho2 / (1.0 + r / w / w)
                                      : g * student_t_ratio(w, r);
        dc_dpar = c * (rho / one_minus_rho2 - (nu + 2.0) * g_ratio);
        // c / (E f) would underflow where E is huge: E taken into the bracket
        dc_du = std::exp(log_c - log_f) *
                (r * student_t_ratio(x, nu) - (nu + 2.0) * student_t_ratio(w, r) / E);
    }
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

// ---- Student t: derivatives in the degrees of freedom ------------------------
//
// With r = nu + 1, x and y the t quantiles of u and v with nu degrees of
// freedom, E = sqrt((y^2 + nu)(1 - rho^2) / r) and w = (x - rho y) / E,
//   h = T_r(w),  c = t_r(w) / (E t_nu(x)),
// so that, with x' = dx/dnu = -(dT_nu/dnu)(x) / t_nu(x) at fixed u (and y'
// likewise),
//   d log E / dnu = y y' / (y^2 + nu) + (1 - y^2) / (2 (y^2 + nu) r),
//   w' = (x' - rho y') / E - w d log E / dnu,
//   dh/dnu = (dT_r/dr)(w) + t_r(w) w',
//   d log c / dnu = g_r(w) - (r + 1) w w' / (r + w^2) - d log E / dnu
//                   - g_nu(x) + (nu + 1) x x' / (nu + x^2),
// where g_n(z) = d log t_n(z) / dn at fixed z
//   = J(n) + (log(1 - q) + q) / 2 + q / (2n),  q = z^2 / (n + z^2),
//   J(n) = (psi((n + 1)/2) - psi(n/2)) / 2 - 1/(2n).
// The derivative of the t distribution function in its degrees of freedom
// at a fixed point has no closed form: it is taken numerically, as the
// derivative of the logarithm of the smaller tail S_n(t) = T_n(-|t|) in
// log n, by central differences at steps kDfStep, kDfStep/2 and kDfStep/4
// combined by Richardson's rule. log S is as smooth in log n as its
// derivative is large (log S_n(t) is near -n log|t| in the far tails), so
// the error of the extrapolation, of the order of kDfStep^6 relative, holds
// from nu = 0.5 to 1e6. What limits the derivative is the rounding of log S,
// divided by the change of log S over a step, which shrinks as 1/n: pt_cdf
// forms lgamma(n/2 + 1/2) - lgamma(n/2) as a difference of two numbers of
// the order of n log n, and stops its continued fraction at 3e-12, so the
// tail is taken here from the incomplete beta function run to the last
// bits, with that difference from its asymptotic series, whose rounding does
// not grow with n. The derivative of log S so taken is good to about 1e-11
// relative up to n = 1e3, 1e-9 at 1e4 and a few 1e-6 at 1e6 (the continued
// fraction's own rounding, amplified by n as z approaches 1).

namespace {

constexpr double kDfStep = 0.1;
constexpr int kDfLevels = 3;

// log1p(x) - x, without the cancellation of the two near 0.
double log1p_minus_x(double x)
{
    if (std::fabs(x) >= 0.1) return std::log1p(x) - x;
    // -x^2/2 + x^3/3 - ...: 16 terms leave 0.1^18 / 18
    double term = -x * x, sum = 0.0;
    for (int k = 2; k <= 17; ++k) {
        sum += term / k;
        term *= -x;
    }
    return sum;
}

// J(n) = (psi((n + 1)/2) - psi(n/2)) / 2 - 1/(2n). With a = n/2 and
// D(a) = psi(a + 1/2) - psi(a): D(a) = D(a + 1) + 1/(2a(a + 1/2)) up to
// a >= 10, then the asymptotic series of psi differenced term by term,
//   D(a) = log1p(e) + 1/(4a(a + 1/2)) - sum_k B_2k/(2k) a^-2k expm1(-2k log1p(e)),
// e = 1/(2a), whose terms have no cancellation; for a >= 10 itself, J is
// formed from log1p(e) - e so that it keeps its digits as it tends to 0
// like 1/n^2.
constexpr double kBernoulliTerms[] = {1.0 / 12,  -1.0 / 120,    1.0 / 252, -1.0 / 240,
                                      1.0 / 132, -691.0 / 32760, 1.0 / 12};

double student_t_j(double n)
{
    // outside the family (and before a recurrence that would not end)
    if (!(n > 0.0)) return NAN;
    double a = n / 2.0, recurrence = 0.0;
    const double a0 = a;
    while (a < 10.0) {
        recurrence += 1.0 / (2.0 * a * (a + 0.5));
        a += 1.0;
    }
    const double e = 1.0 / (2.0 * a), log1p_e = std::log1p(e);
    double series = 1.0 / (4.0 * a * (a + 0.5)), power = 1.0;
    for (int k = 1; k <= 7; ++k) {
        power /= a * a;
        series -= kBernoulliTerms[k - 1] * power * std::expm1(-2.0 * k * log1p_e);
    }
    if (a == a0) return 0.5 * (log1p_minus_x(e) + series);
    return 0.5 * (log1p_e + series + recurrence) - 1.0 / (4.0 * a0);
}

// g_n(z) = d log t_n(z) / dn at fixed z, with log(1 - q) = -log1p(z^2/n)
// (q itself rounds to 1 in the far tails).
double student_t_log_pdf_dn(double z, double n)
{
    const double q = z * z / (n + z * z);
    const double log_term = q < 0.1 ? log1p_minus_x(-q) : q - std::log1p(z * z / n);
    return student_t_j(n) + 0.5 * log_term + q / (2.0 * n);
}

// Stirling's series of log Gamma, differenced term by term:
// log Gamma(a + 1/2) - log Gamma(a) for a >= 10, with e = 1/(2a),
//   = log(a)/2 + a (log1p(e) - e)
//     + sum_k B_2k / (2k (2k - 1)) a^(1 - 2k) expm1((1 - 2k) log1p(e)),
// every term without cancellation; seven terms leave below 1e-16 of it.
constexpr double kStirlingTerms[] = {1.0 / 12,    -1.0 / 360,        1.0 / 1260, -1.0 / 1680,
                                     1.0 / 1188, -691.0 / 360360, 1.0 / 156};

double log_gamma_half_ratio(double a)
{
    const double e = 1.0 / (2.0 * a), log1p_e = std::log1p(e);
    double sum = 0.5 * std::log(a) + a * log1p_minus_x(e), power = a;
    for (int k = 1; k <= 7; ++k) {
        power /= a * a;
        sum += kStirlingTerms[k - 1] * power * std::expm1((1.0 - 2.0 * k) * log1p_e);
    }
    return sum;
}

// The continued fraction of log_t_tail runs to the last bits: pt_cdf's
// stops at a relative change of 3e-12, whose noise would dominate the
// differences.
constexpr double kDfTailTolerance = 1e-16;
constexpr int kDfTailMaxTerms = 5000;
constexpr double kLogGammaOneHalf = 0.5723649429247001;  // log(pi) / 2
constexpr double kLogHalf = -0.6931471805599453;

// log Gamma(a + 1/2) - log Gamma(a), from Stirling's series for a >= 10.
double log_gamma_half_difference(double a)
{
    if (a >= 10.0) return log_gamma_half_ratio(a);
    return log_gamma(a + 0.5) - log_gamma(a);
}

// log S, S = T_n(-|t|) = I_z(n/2, 1/2) / 2 with z = n / (n + t^2), from the
// continued fraction on whichever side converges, as pt_cdf takes it, with
// the log-Gamma difference of log_gamma_half_difference().
double log_t_tail(double t, double n)
{
    const double t2 = t * t, z = n / (n + t2), w = t2 / (n + t2);
    if (z <= 0.0) return -HUGE_VAL;
    if (w <= 0.0) return kLogHalf;
    const double a = n / 2.0, b = 0.5;
    // log z = -log1p(t^2/n): z near 1 has lost the digits that a log z,
    // of the order of t^2/2, would multiply by a
    const double log_front = log_gamma_half_difference(a) - kLogGammaOneHalf -
                             a * std::log1p(t2 / n) + b * std::log(w);
    if (z < (a + 1.0) / (a + b + 2.0))
        return kLogHalf + log_front +
               std::log(incbeta_cf_to(a, b, z, kDfTailTolerance, kDfTailMaxTerms) / a);
    return std::log(0.5 - std::exp(log_front) *
                              incbeta_cf_to(b, a, w, kDfTailTolerance, kDfTailMaxTerms));
}

// d log S / d log n for S = T_n(-|t|), by Richardson-extrapolated central
// differences in log n; S itself in *tail.
double log_tail_dlog_n(double t, double n, double *tail)
{
    const double log_tail = log_t_tail(t, n);
    *tail = std::exp(log_tail);
    if (!(*tail > 0.0) || t == 0.0) return 0.0;
    double d[kDfLevels];
    for (int k = 0; k < kDfLevels; ++k) {
        const double step = kDfStep / (1 << k);
        d[k] = (log_t_tail(t, n * std::exp(step)) - log_t_tail(t, n * std::exp(-step))) /
               (2.0 * step);
    }
    for (int level = 1; level < kDfLevels; ++level)
        for (int k = kDfLevels - 1; k >= level; --k)
            d[k] += (d[k] - d[k - 1]) / ((1 << (2 * level)) - 1.0);
    return d[kDfLevels - 1];
}

// (dT_n/dn)(t) at fixed t: the smaller tail's derivative, with the sign of
// the side it is on.
double student_t_cdf_dn(double t, double n)
{
    double tail;
    const double dlog = log_tail_dlog_n(t, n, &tail);
    if (dlog == 0.0) return 0.0;
    return (t <= 0.0 ? 1.0 : -1.0) * tail * dlog / n;
}

// dx/dn of the quantile x = T_n^-1(u) at fixed u: -(dT_n/dn)(x) / t_n(x),
// the ratio of the tail to the density formed from their logarithms.
double student_t_quantile_dn(double x, double n)
{
    double tail;
    const double dlog = log_tail_dlog_n(x, n, &tail);
    if (dlog == 0.0) return 0.0;
    const double ratio = std::exp(std::log(tail) - student_t_log_pdf(x, n));
    return -(x <= 0.0 ? 1.0 : -1.0) * ratio * dlog / n;
}

}  // namespace

double pt_log_beta_const_dn(double n)
{
    return student_t_j(n) + 0.5 / n;
}

double pt_cdf_dn(double t, double n, double log_beta_const, double dlog_beta_const)
{
    const double t2 = t * t, s = n + t2, z = n / s, w = t2 / s;
    // T_n(0) = 1/2 and T_n(+-inf) = 1 or 0 whatever n
    if (!(z > 0.0) || !(w > 0.0) || !std::isfinite(t)) return 0.0;
    const double dz = t2 / (s * s);
    const double a = n / 2.0, b = 0.5;
    const double log_bt = log_beta_const - a * std::log1p(t2 / n) + b * std::log(w);
    const double dlog_bt = dlog_beta_const + 0.5 * std::log(z) + a * dz / z - b * dz / w;
    const double bt = std::exp(log_bt);
    double f, df, d_tail;
    if (z < (a + 1.0) / (a + b + 2.0)) {
        // tail = bt f(a, b, z) / (2a)
        incbeta_cf_deriv(a, 0.5, b, 0.0, z, dz, &f, &df);
        d_tail = 0.5 * bt * (dlog_bt * f + df - f * 0.5 / a) / a;
    } else {
        // centre = bt f(b, a, w), tail = 1/2 - centre
        incbeta_cf_deriv(b, 0.0, a, 0.5, w, -dz, &f, &df);
        d_tail = -bt * (dlog_bt * f + df);
    }
    return t > 0.0 ? -d_tail : d_tail;
}

double student_t_quantile_dn_at(double x, double n, double log_beta_const,
                                double dlog_beta_const, double log_pdf)
{
    if (!std::isfinite(x)) return 0.0;
    return -pt_cdf_dn(x, n, log_beta_const, dlog_beta_const) / std::exp(log_pdf);
}

double student_t_log_pdf_dn_at(double z, double n)
{
    return student_t_log_pdf_dn(z, n);
}

void student_t_deriv_df_pair(double u, double ubar, double v, double vbar,
                             double rho, double nu, double *dh_dnu,
                             double *dc_dnu)
{
    student_t_inside_edges(&v, &vbar);
    // h(0 | v) = 0 and h(1 | v) = 1 for every nu, and the record's density
    // is 0 there
    if (u <= 0.0 || u >= 1.0 || ubar <= 0.0) {
        *dh_dnu = 0.0;
        *dc_dnu = 0.0;
        return;
    }
    // the quantiles of hfunc_full and copula_density_full, right beyond
    // the quantile solver's bracket too
    const double x = qt_solve_pair_far(u, ubar, nu), y = qt_solve_pair_far(v, vbar, nu);
    const double r = nu + 1.0;
    const double one_minus_rho2 = (1.0 - rho) * (1.0 + rho);
    const double y2_nu = y * y + nu;
    const double E = std::sqrt(y2_nu * one_minus_rho2 / r);
    const double w = (x - rho * y) / E;

    const double dx = student_t_quantile_dn(x, nu), dy = student_t_quantile_dn(y, nu);
    const double dlog_E = y * dy / y2_nu + (1.0 - y * y) / (2.0 * y2_nu * r);
    const double dw = (dx - rho * dy) / E - w * dlog_E;
    const double log_K = student_t_log_pdf(w, r);
    *dh_dnu = student_t_cdf_dn(w, r) + std::exp(log_K) * dw;

    const double dlog_c = student_t_log_pdf_dn(w, r) - (r + 1.0) * w * dw / (r + w * w) -
                          dlog_E - student_t_log_pdf_dn(x, nu) +
                          (nu + 1.0) * x * dx / (nu + x * x);
    const double log_c = log_K - std::log(E) - student_t_log_pdf(x, nu);
    *dc_dnu = std::exp(log_c) * dlog_c;
}

void student_t_deriv_df(double u, double v, double rho, double nu, double *dh_dnu,
                        double *dc_dnu)
{
    student_t_deriv_df_pair(u, 1.0 - u, v, 1.0 - v, rho, nu, dh_dnu, dc_dnu);
}

namespace {

// Frank for theta > 0, with a = e^(-theta u), b = e^(-theta v), ebar =
// e^(-theta) and R = (1 - ebar) - (1 - a)(1 - b) = b(1 - a) + (a - ebar).
// Every term is formed from the two non-negative parts of R and expm1, never
// as a difference of numbers near 1, and every quantity of the order of a,
// b or R is taken relative to M = max(a, b) (R = M T with T from
// frank_scaled_denominator), so that the record keeps its precision and
// nothing underflows for large theta. ubar = 1 - u is passed exactly so that
// the reflection for theta < 0 loses nothing at small u. For u < 1/2 the
// derivative of h is taken from the log-derivative of whichever of h and
// 1 - h is the smaller,
//   d log h / d theta       = -v + u / (e^(theta u) - 1) - R'/R,
//   d log(1 - h) / d theta  = -1 + ubar / (1 - e^(-theta ubar)) - R'/R,
// with R' = dR/dtheta = ebar - u a (1 - b) - v b (1 - a). Also returns 1 - h.
double frank_positive(double u, double ubar, double v, double theta, KernelDerivs *out)
{
    const double vbar = 1.0 - v;
    double damp;
    bool u_above;
    const double T = frank_scaled_denominator(u, v, vbar, theta, &damp, &u_above);
    // a/M, b/M, ab/M = min(a, b) and ebar/M
    const double a_M = u_above ? damp : 1.0, b_M = u_above ? 1.0 : damp;
    const double ab_M = std::exp(-theta * std::fmax(u, v));
    const double ebar_M = std::exp(-theta * std::fmax(ubar, vbar));
    const double ebar = std::exp(-theta), one_minus_ebar = -std::expm1(-theta);
    const double one_minus_a = -std::expm1(-theta * u);
    const double one_minus_b = -std::expm1(-theta * v);
    const double one_minus_a_ubar = -std::expm1(-theta * ubar);  // (a - ebar)/a

    const double h = b_M * one_minus_a / T;
    const double h_complement = a_M * one_minus_a_ubar / T;
    double dh_dpar;
    if (u >= 0.5) {
        // dh/dtheta = b [ (a - ebar)(u(1 - ebar) - v(1 - a)) + ebar (a - ebar)
        //                 - ubar (1 - ebar) ebar ] / R^2, whose terms are all
        // of the order of (a - ebar) here
        const double a_minus_ebar_M = a_M * one_minus_a_ubar;
        dh_dpar = b_M / T *
                  (a_minus_ebar_M * (u * one_minus_ebar - v * one_minus_a) +
                   ebar * a_minus_ebar_M - ubar * one_minus_ebar * ebar_M) / T;
    } else {
        // ... where they cancel as u -> 0: log-derivatives instead
        const double dR_R = (ebar_M - u * a_M * one_minus_b - v * b_M * one_minus_a) / T;
        if (h <= h_complement) {
            const double u_term = u > 0.0 ? u / std::expm1(theta * u) : 1.0 / theta;
            dh_dpar = h * (-v + u_term - dR_R);
        } else {
            dh_dpar = -h_complement * (-1.0 + ubar / one_minus_a_ubar - dR_R);
        }
    }
    const double c = theta * one_minus_ebar * damp / (T * T);
    // dc/dtheta = c (1/theta + ebar/(1 - ebar) - P/R), where
    // P = (u + v) R + 2 dR/dtheta = (u - v)(b - a) + (u + v) ab + (ubar + vbar) ebar,
    // a sum of non-negative terms.
    const double P_M = std::fabs(u - v) * (1.0 - damp) + (u + v) * ab_M + (ubar + vbar) * ebar_M;
    const double dc_dpar = c * (1.0 / theta + ebar / one_minus_ebar - P_M / T);
    // dc/du = theta c (2a(1 - b) - R) / R, with 2a(1 - b) - R = (a - b) + (ebar - ab).
    const double t = u + v - 1.0;
    const double ebar_minus_ab_M = t >= 0.0 ? -ebar_M * std::expm1(-theta * t)
                                            : ab_M * std::expm1(theta * t);
    const double a_minus_b_M = u_above ? damp - 1.0 : 1.0 - damp;
    const double dc_du = theta * c * (a_minus_b_M + ebar_minus_ab_M) / T;
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
    return h_complement;
}

// Below this |theta| Frank is evaluated by its expansion about independence
// to the third order, with p = u(1 - u), q = v(1 - v):
//   h = u + theta p (1 - 2v)/2 - theta^2 p (2u - 1)(1 - 6q)/12
//       - theta^3 p (2v - 1)(12pq - p - 2q)/24,
//   c = 1 + theta (2u - 1)(2v - 1)/2 + theta^2 (1 - 6p)(1 - 6q)/12
//       + theta^3 (2u - 1)(2v - 1)(12pq - p - q)/12,
// whose error, of the order of theta^4, is below the rounding of the closed
// forms, which lose about eps/theta there.
constexpr double kFrankNearZero = 1e-5;

void frank_series(double u, double v, double theta, KernelDerivs *out)
{
    const double p = u * (1.0 - u), q = v * (1.0 - v);
    const double su = 2.0 * u - 1.0, sv = 2.0 * v - 1.0;
    const double h1 = -p * sv / 2.0, h2 = -p * su * (1.0 - 6.0 * q) / 12.0,
                 h3 = -p * sv * (12.0 * p * q - p - 2.0 * q) / 24.0;
    const double c1 = su * sv / 2.0, c2 = (1.0 - 6.0 * p) * (1.0 - 6.0 * q) / 12.0,
                 c3 = su * sv * (12.0 * p * q - p - q) / 12.0;
    const double c1_u = sv, c2_u = su * (1.0 - 6.0 * q) / 2.0,
                 c3_u = sv * (2.0 * (12.0 * p * q - p - q) - su * su * (12.0 * q - 1.0)) / 12.0;
    set_record(out, u + theta * (h1 + theta * (h2 + theta * h3)),
               h1 + theta * (2.0 * h2 + theta * 3.0 * h3),
               1.0 + theta * (c1 + theta * (c2 + theta * c3)),
               c1 + theta * (2.0 * c2 + theta * 3.0 * c3),
               theta * (c1_u + theta * (c2_u + theta * c3_u)));
}

void frank_deriv(double u, double v, double theta, KernelDerivs *out)
{
    if (std::fabs(theta) < kFrankNearZero) return frank_series(u, v, theta, out);
    if (theta > 0.0 || std::isnan(theta)) {
        frank_positive(u, 1.0 - u, v, theta, out);
        return;
    }
    // C(u, v; theta) = v - C(1 - u, v; -theta): h becomes the complement,
    // the density is unchanged, the derivatives of c in theta and in u change
    // sign, and dh/dtheta keeps its sign (complement and chain rule cancel).
    out->h = frank_positive(1.0 - u, u, v, -theta, out);
    out->dc_dpar = -out->dc_dpar;
    out->dc_du = -out->dc_du;
}

}  // namespace

// ---- dispatcher ------------------------------------------------------------

void hfunc_deriv(double u, double v, int family, int rotation, double par,
                 double par2, KernelDerivs *out)
{
    void (*kernel)(double, double, double, KernelDerivs *) = nullptr;
    switch (static_cast<unsigned>(family)) {
    case 0: return gaussian_deriv(u, v, par, out);
    case 1: return student_t_deriv(u, v, par, par2, out);
    case 2: return rotated_pair_deriv(clayton_deriv_pair, rotation, u, 1.0 - u, v,
                                   1.0 - v, par, out);
    case 3: return frank_deriv(u, v, par, out);
    case 4: return rotated_pair_deriv(gumbel_deriv_pair, rotation, u, 1.0 - u, v,
                                   1.0 - v, par, out);
    case 5: return rotated_pair_deriv(joe_deriv_pair, rotation, u, 1.0 - u, v,
                                   1.0 - v, par, out);
    case 6: kernel = plackett_deriv; break;
    case 7: return rotated_pair_deriv(galambos_deriv_pair, rotation, u, 1.0 - u, v,
                                   1.0 - v, par, out);
    case 8: return rotated_pair_deriv(huesler_reiss_deriv_pair, rotation, u, 1.0 - u, v,
                                   1.0 - v, par, out);
    case 9: kernel = fgm_deriv; break;
    default: return set_nan(out);
    }

    // Rotated copulas: C90(u, v) = v - C(1 - u, v),
    // C180(u, v) = u + v - 1 + C(1 - u, 1 - v), C270(u, v) = u - C(u, 1 - v).
    const bool reflect_u = rotation == 90 || rotation == 180;
    const double u_arg = reflect_u ? 1.0 - u : u;
    const double v_arg = rotation == 0 || rotation == 90 ? v : 1.0 - v;
    kernel(u_arg, v_arg, par, out);
    if (reflect_u) {
        out->h = 1.0 - out->h;
        out->dh_dpar = -out->dh_dpar;
        out->dc_du = -out->dc_du;
    }
}

void hfunc_deriv_pair(double u, double ubar, double v, double vbar, int family,
                      int rotation, double par, double par2, KernelDerivs *out)
{
    switch (static_cast<unsigned>(family)) {
    case 0:
        return gaussian_deriv_scores(u, v, qnorm_approx_pair(u, ubar),
                                     qnorm_approx_pair(v, vbar), par, false, out);
    case 2: return rotated_pair_deriv(clayton_deriv_pair, rotation, u, ubar, v, vbar, par, out);
    case 4: return rotated_pair_deriv(gumbel_deriv_pair, rotation, u, ubar, v, vbar, par, out);
    case 5: return rotated_pair_deriv(joe_deriv_pair, rotation, u, ubar, v, vbar, par, out);
    case 7: return rotated_pair_deriv(galambos_deriv_pair, rotation, u, ubar, v, vbar, par, out);
    case 8:
        return rotated_pair_deriv(huesler_reiss_deriv_pair, rotation, u, ubar, v, vbar, par, out);
    default: return hfunc_deriv(u, v, family, rotation, par, par2, out);
    }
}
