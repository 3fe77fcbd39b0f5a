// A quad-precision reference for the Student t copula as a function of its
// degrees of freedom: the t distribution function from the regularised
// incomplete beta function (its continued fraction, by Lentz's method, in
// __float128), the quantile by Newton's method on it, and the copula's
// h-function and density from their textbook forms,
//   h(u | v) = T_{nu+1}((x - rho y) / E),  E = sqrt((y^2 + nu)(1 - rho^2)/(nu + 1)),
//   c(u, v) = t_{nu+1}((x - rho y) / E) / (E t_nu(x)),
// so that central differences in nu, with a step of 1e-6 nu, are exact to
// far beyond double precision, at every nu up to 1e6.
#ifndef TALVRETH_REFERENCE_STUDENT_DF_H
#define TALVRETH_REFERENCE_STUDENT_DF_H

#include <quadmath.h>

namespace refdf {

using quad = __float128;

// I_x(a, b) by its continued fraction, for x < (a + 1)/(a + b + 2).
inline quad incbeta_cf_q(quad a, quad b, quad x)
{
    const quad tiny = (quad) 1e-300, eps = (quad) 1e-33;
    const quad qab = a + b, qap = a + 1, qam = a - 1;
    quad c = 1, d = 1 - qab * x / qap;
    if (fabsq(d) < tiny) d = tiny;
    d = 1 / d;
    quad h = d;
    for (int m = 1; m <= 200000; ++m) {
        quad aa = m * (b - m) * x / ((qam + 2 * m) * (a + 2 * m));
        d = 1 + aa * d;
        if (fabsq(d) < tiny) d = tiny;
        c = 1 + aa / c;
        if (fabsq(c) < tiny) c = tiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + 2 * m) * (qap + 2 * m));
        d = 1 + aa * d;
        if (fabsq(d) < tiny) d = tiny;
        c = 1 + aa / c;
        if (fabsq(c) < tiny) c = tiny;
        d = 1 / d;
        const quad del = d * c;
        h *= del;
        if (fabsq(del - 1) < eps) break;
    }
    return h;
}

// P(T <= -|t|), n degrees of freedom: I_z(n/2, 1/2) / 2 with z = n/(n + t^2),
// or 1/2 - I_w(1/2, n/2) / 2 with w = t^2/(n + t^2) where z is near 1.
inline quad t_tail_q(quad t, quad n)
{
    const quad t2 = t * t, z = n / (n + t2), w = t2 / (n + t2);
    const quad a = n / 2, b = (quad) 0.5;
    const quad log_front =
        lgammaq(a + b) - lgammaq(a) - lgammaq(b) + a * logq(z) + b * logq(w);
    if (z < (a + 1) / (a + b + 2)) return expq(log_front) * incbeta_cf_q(a, b, z) / a / 2;
    return (1 - expq(log_front) * incbeta_cf_q(b, a, w) / b) / 2;
}

inline quad t_log_pdf_q(quad t, quad n)
{
    return lgammaq((n + 1) / 2) - lgammaq(n / 2) - logq(n * acosq((quad) -1)) / 2 -
           (n + 1) / 2 * log1pq(t * t / n);
}

// The quantile of (u, ubar): Newton's method on the smaller tail from the
// start x0.
inline quad t_quantile_q(double u, double ubar, quad n, double x0)
{
    const bool lower = u <= 0.5;
    const quad p = lower ? (quad) u : (quad) ubar;
    quad x = -fabsq((quad) x0);
    for (int i = 0; i < 60; ++i) {
        const quad step = (t_tail_q(x, n) - p) / expq(t_log_pdf_q(x, n));
        x -= step;
        if (fabsq(step) <= (quad) 1e-30 * fabsq(x)) break;
    }
    return lower ? x : -x;
}

struct Copula {
    quad h, h_complement, c;
};

inline Copula t_copula_q(double u, double ubar, double v, double vbar, double rho,
                         quad nu, double x0, double y0)
{
    const quad x = t_quantile_q(u, ubar, nu, x0), y = t_quantile_q(v, vbar, nu, y0);
    const quad r = nu + 1, q_rho = rho;
    const quad E = sqrtq((y * y + nu) * (1 - q_rho) * (1 + q_rho) / r);
    const quad w = (x - q_rho * y) / E;
    Copula out;
    // h = T_r(w), taken from the tail on its own side
    const quad tail = t_tail_q(w, r);
    out.h = w <= 0 ? tail : 1 - tail;
    out.h_complement = w <= 0 ? 1 - tail : tail;
    out.c = expq(t_log_pdf_q(w, r) - t_log_pdf_q(x, nu)) / E;
    return out;
}

// d/dnu of h and c at (u, v) by fourth-order central differences in nu;
// dh/dnu from whichever of h and 1 - h is the smaller. x0, y0: starting
// points of the quantiles.
inline void t_df_derivs_q(double u, double ubar, double v, double vbar, double rho,
                          double nu, double x0, double y0, double *dh_dnu, double *dc_dnu)
{
    const quad n = nu, s = (quad) 1e-6 * n;
    const Copula at = t_copula_q(u, ubar, v, vbar, rho, n, x0, y0);
    const bool upper = at.h > (quad) 0.5;
    quad dh = 0, dc = 0;
    const int offsets[4] = {-2, -1, 1, 2};
    const quad weights[4] = {1, -8, 8, -1};
    for (int k = 0; k < 4; ++k) {
        const Copula p = t_copula_q(u, ubar, v, vbar, rho, n + offsets[k] * s, x0, y0);
        dh += weights[k] * (upper ? -p.h_complement : p.h);
        dc += weights[k] * p.c;
    }
    *dh_dnu = (double) (dh / (12 * s));
    *dc_dnu = (double) (dc / (12 * s));
}

}  // namespace refdf

#endif
