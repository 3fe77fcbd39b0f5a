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
#include "frank.h"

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

namespace {
constexpr double kClaytonThetaMin = 1e-6;
constexpr double kClaytonThetaMax = 40.0;
}  // namespace

void clayton_deriv(double u, double v, double theta, KernelDerivs *out)
{
    // A NaN theta fails both comparisons and passes unchanged.
    if (theta < kClaytonThetaMin)
        theta = kClaytonThetaMin;
    else if (theta > kClaytonThetaMax)
        theta = kClaytonThetaMax;
    // v = 0 overrides u = 0.
    if (v == 0.0) return set_record(out, 1.0, 0.0, 0.0, 0.0, 0.0);
    if (u < kUZero) return set_record(out, 0.0, 0.0, 0.0, 0.0, 0.0);

    const double A = std::pow(u, -theta), B = std::pow(v, -theta);
    const double m = A + B - 1.0;
    const double log_u = std::log(u), log_v = std::log(v), log_m = std::log(m);
    const double h = std::pow(m, -1.0 / theta) * (B / v) / m;
    // L = d log(m) / d theta
    const double L = -(B * log_v + A * log_u) / m;
    const double dh_dpar = h * (log_m / (theta * theta) - log_v - (1.0 / theta + 1.0) * L);
    const double c = (theta + 1.0) * (A / u) * h / m;
    const double dc_dpar = c * (1.0 / (theta + 1.0) - log_u - log_v +
                                log_m / (theta * theta) - (1.0 / theta + 2.0) * L);
    const double dc_du = c * ((2.0 * theta + 1.0) * A / m - theta - 1.0) / u;
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

namespace {
constexpr double kGumbelThetaMin = 1.000001;
}  // namespace

void gumbel_deriv(double u, double v, double theta, KernelDerivs *out)
{
    if (theta < kGumbelThetaMin) theta = kGumbelThetaMin;
    // Rules in increasing precedence: u < 1e-10, u = 1, v = 0, v = 1.
    if (v == 1.0) return set_record(out, 0.0, 0.0, 0.0, 0.0, 0.0);
    if (v == 0.0) return set_record(out, 1.0, 0.0, 0.0, 0.0, 0.0);
    if (u == 1.0) return set_record(out, 1.0, 0.0, 0.0, 0.0, 0.0);
    if (u < kUZero) return set_record(out, 0.0, 0.0, 0.0, 0.0, 0.0);

    const double p = -std::log(u), q = -std::log(v);
    const double a = std::pow(p, theta), b = std::pow(q, theta);
    const double m = a + b;
    const double r = std::pow(m, 1.0 / theta);
    const double C = std::exp(-r);
    const double B = a / (p * u), e = b / (q * v);
    const double A = e * r / m, Cm = r / m * B;
    const double h = C * A;
    const double D = A * Cm * C;
    const double D2 = (theta - 1.0) * Cm * e * C / m;
    const double c = D + D2;
    const double log_p = std::log(p), log_q = std::log(q), log_m = std::log(m);
    const double s = (a * log_p + b * log_q) / m;
    const double E = -log_m / (theta * theta) + (1.0 / theta - 1.0) * s;
    // o = d r / d theta
    const double o = (s / theta - log_m / (theta * theta)) * r;
    const double dh_dpar = (log_q - o + E) * h;
    const double dc_dpar = (log_p + log_q + 2.0 * E) * D - o * c +
                           D2 * (E + 1.0 / (theta - 1.0) + log_p + log_q - s);
    const double dc_du = c * ((2.0 * theta - 1.0) * B / m + Cm - Cm / (theta + r - 1.0) -
                              (theta - 1.0) / (p * u) - 1.0 / u);
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

void joe_deriv(double u, double v, double theta, KernelDerivs *out)
{
    if (v == 1.0) return set_record(out, 0.0, 0.0, 0.0, 0.0, 0.0);

    const double ubar = 1.0 - u, vbar = 1.0 - v;
    const double e = std::pow(ubar, theta), f = std::pow(vbar, theta);
    const double mu = 1.0 / theta;
    const double l = e / f + 1.0 - e;
    const double h = std::pow(l, mu - 1.0) * (1.0 - e);
    if (u == 1.0) return set_record(out, h, 0.0, 0.0, 0.0, 0.0);

    const double R = e + f - e * f;
    const double log_ubar = std::log(ubar), log_vbar = std::log(vbar);
    const double theta2 = theta * theta;
    // At u < 1e-10, e log(ubar) / (1 - e) is 0/0 or lost to rounding; h
    // hardly depends on theta there.
    const double dh_dpar =
        u < kUZero ? 0.0
                   : h * (((log_ubar - log_vbar) * e / f - e * log_ubar) * (mu - 1.0) / l -
                          std::log(l) / theta2 - e * log_ubar / (1.0 - e));
    const double c = std::pow(R, mu - 2.0) * e * f * (theta - 1.0 + R) / (ubar * vbar);
    // B_theta = d R / d theta, Du = d R / d u
    const double B_theta = f * log_vbar + e * log_ubar - (log_ubar + log_vbar) * e * f;
    const double dc_dpar = c * ((mu - 2.0) * B_theta / R - std::log(R) / theta2 +
                                (B_theta + 1.0) / (theta - 1.0 + R) + log_ubar + log_vbar);
    const double Du = theta * e * (f - 1.0) / ubar;
    const double dc_du = c * ((1.0 - theta) / ubar + (mu - 2.0) * Du / R +
                              Du / (theta - 1.0 + R));
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

namespace {

// Plackett for theta >= 1, with F = 1 + 2d (u(1 - v) + v(1 - u)) + d^2 (u - v)^2
// (the expansion of e^2 - 4 theta d uv, e = 1 + d(u + v), whose terms are
// non-negative for d = theta - 1 >= 0), G = sqrt(F) and k = (1 - 2u) + d(v - u):
// h = (1 - k/G)/2 and 1 - h = (1 + k/G)/2, and (G - k)(G + k) = 4 theta u ubar
// gives whichever of the two would cancel as 2 theta u ubar / (G (G +- k)).
// dh/dtheta is taken from the logarithm of that form. Also returns 1 - h.
double plackett_above_one(double u, double ubar, double v, double theta, KernelDerivs *out)
{
    const double d = theta - 1.0;
    const double e = 1.0 + d * (u + v);
    const double S = u * (1.0 - v) + v * ubar;
    const double F = 1.0 + 2.0 * d * S + d * d * (u - v) * (u - v);
    const double G = std::sqrt(F);
    const double G3 = G * G * G, G5 = G3 * G * G;
    const double k = (ubar - u) + d * (v - u);
    // l = d F / d theta
    const double l = 2.0 * S + 2.0 * d * (u - v) * (u - v);
    // the log-derivative of 2 theta u ubar / (G (G + s k)) is
    // 1/theta - l/(2F) - (l/(2G) + s (v - u)) / (G + s k)
    double h, h_complement, dh_dpar;
    if (k > 0.0) {
        h = 2.0 * theta * u * ubar / (G * (G + k));
        h_complement = (G + k) / (2.0 * G);
        dh_dpar = h * (1.0 / theta - l / (2.0 * F) - (l / (2.0 * G) + (v - u)) / (G + k));
    } else {
        h = (G - k) / (2.0 * G);
        h_complement = 2.0 * theta * u * ubar / (G * (G - k));
        dh_dpar = -h_complement *
                  (1.0 / theta - l / (2.0 * F) - (l / (2.0 * G) - (v - u)) / (G - k));
    }
    const double o = 1.0 + d * S;
    const double c = theta * o / G3;
    const double dc_dpar = ((2.0 * theta - 1.0) * S + 1.0) / G3 - 1.5 * theta * o * l / G5;
    const double dc_du = (1.0 - 2.0 * v) * theta * d / G3 -
                         1.5 * theta * o * (2.0 * d * e - 4.0 * d * theta * v) / G5;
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
        plackett_above_one(u, 1.0 - u, v, theta, out);
        return;
    }
    const double theta2 = theta * theta;
    out->h = plackett_above_one(1.0 - u, u, v, 1.0 / theta, out);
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
    const double x = qnorm_approx_pair(u, 1.0 - u), y = qnorm_approx_pair(v, 1.0 - v);
    const double r = (1.0 - rho) * (1.0 + rho);
    const double s = std::sqrt(r);
    const double z = (x - rho * y) / s;
    const double h = normal_cdf(z);
    if (u <= 0.0 || u >= 1.0 || v <= 0.0 || v >= 1.0)
        return set_record(out, h, 0.0, 0.0, 0.0, 0.0);

    const double log_c = gaussian_log_density(x, y, rho);
    const double c = std::exp(log_c);
    const double dh_dpar = normal_pdf(z) * (rho * x - y) / (r * s);
    // xy (1 + rho^2) - rho (x^2 + y^2), as two terms that do not cancel
    // when x is close to +-y under strong dependence.
    const double cross = rho >= 0.0
                             ? (1.0 - rho) * (1.0 - rho) * x * y - rho * (x - y) * (x - y)
                             : (1.0 + rho) * (1.0 + rho) * x * y - rho * (x + y) * (x + y);
    const double dc_dpar = c * (cross / (r * r) + rho / r);
    const double dc_du = kSqrt2Pi * rho * (y - rho * x) / r * std::exp(log_c + 0.5 * x * x);
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

// Student t with nu degrees of freedom held fixed. At u = 1, h(1 | v) = 1 for
// every rho, so every derivative vanishes and the density factor plays no
// part: the four other fields are 0 there, as at u = 0. Densities are formed
// from their logarithms, as for the Gaussian.
void student_t_deriv(double u, double v, double rho, double nu, KernelDerivs *out)
{
    const double x = qt_solve_pair(u, 1.0 - u, nu), y = qt_solve_pair(v, 1.0 - v, nu);
    const double r = nu + 1.0;
    const double one_minus_rho2 = (1.0 - rho) * (1.0 + rho);
    const double E = std::sqrt((y * y + nu) * one_minus_rho2 / r);
    const double w = (x - rho * y) / E;
    const double h = pt_cdf(w, r);
    if (u <= 0.0 || u >= 1.0) return set_record(out, h, 0.0, 0.0, 0.0, 0.0);

    // log f: t density with nu degrees of freedom at x; log K: with r at w.
    const double log_f = student_t_log_pdf(x, nu);
    const double log_K = student_t_log_pdf(w, r);
    const double log_c = log_K - std::log(E) - log_f;
    const double c = std::exp(log_c);
    // g = d w / d rho
    const double g = -(y - w * rho * E / one_minus_rho2) / E;
    const double dh_dpar = std::exp(log_K) * g;
    const double dc_dpar = c * (rho / one_minus_rho2 - g * (nu + 2.0) * w / (r * (1.0 + w * w / r)));
    const double dc_du = std::exp(log_c - std::log(E) - log_f) *
                         (x * E * r / (x * x + nu) - (nu + 2.0) * w / (r + w * w));
    set_record(out, h, dh_dpar, c, dc_dpar, dc_du);
}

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
    case 2: kernel = clayton_deriv; break;
    case 3: return frank_deriv(u, v, par, out);
    case 4: kernel = gumbel_deriv; break;
    case 5: kernel = joe_deriv; break;
    case 6: kernel = plackett_deriv; break;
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
