// Quad-precision (__float128) reference values of the Gaussian, Student t,
// Frank, Plackett and Farlie-Gumbel-Morgenstern copulas: h(u | v), its
// complement 1 - h(u | v) and the density c(u, v) from their textbook forms,
// and the parameter and u derivatives by fourth-order central differences
// of those forms in quad precision (truncation and rounding both far below
// the double rounding unit). Every point is given with its complement,
// (u, ubar) and (v, vbar), so that a point 1e-12 below 1 is 1 - 1e-12 in
// quad and not the double nearest to it.
//
// The normal quantile is Newton's method on erfcq, the Student-t quantile
// Newton's method on a quad continued fraction of the incomplete beta
// function, each from the smaller tail and started from R's double
// quantile; the iterations converge to the quad root whatever the start.
#ifndef TALVRETH_REFERENCE_QUAD_ELLIPTIC_H
#define TALVRETH_REFERENCE_QUAD_ELLIPTIC_H

#include <quadmath.h>
#include <Rmath.h>
#include "reference_deriv.h"  // refd::diff

namespace refq {

using quad = __float128;

const quad kPiQ = acosq(-1);

inline quad normal_cdf(quad z) { return quad(0.5) * erfcq(-z / sqrtq(quad(2.0))); }
inline quad normal_pdf(quad z) { return expq(-z * z / 2) / sqrtq(2 * kPiQ); }

// Phi^-1 of p, given p and pbar = 1 - p.
inline quad normal_quantile(quad p, quad pbar)
{
    const bool lower = p <= pbar;
    const quad target = lower ? p : pbar;
    quad x = qnorm((double) target, 0.0, 1.0, 1, 0);
    for (int i = 0; i < 8; ++i) x -= (normal_cdf(x) - target) / normal_pdf(x);
    return lower ? x : -x;
}

// Continued fraction of I_x(a, b) (modified Lentz) in quad precision.
inline quad incbeta_cf_q(quad a, quad b, quad x)
{
    const quad tiny = scalbnq(1, -13000);
    quad c = 1, d = 1 - (a + b) * x / (a + 1);
    if (fabsq(d) < tiny) d = tiny;
    d = 1 / d;
    quad h = d;
    for (int m = 1; m < 100000; ++m) {
        quad alpha = m * (b - m) * x / ((a - 1 + 2 * m) * (a + 2 * m));
        d = 1 + alpha * d;
        if (fabsq(d) < tiny) d = tiny;
        c = 1 + alpha / c;
        if (fabsq(c) < tiny) c = tiny;
        d = 1 / d;
        h *= d * c;
        alpha = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 1 + 2 * m));
        d = 1 + alpha * d;
        if (fabsq(d) < tiny) d = tiny;
        c = 1 + alpha / c;
        if (fabsq(c) < tiny) c = tiny;
        d = 1 / d;
        const quad delta = d * c;
        h *= delta;
        if (fabsq(delta - 1) < quad(1e-33)) break;
    }
    return h;
}

// I_x(a, b) given x and xbar = 1 - x.
inline quad incbeta_q(quad a, quad b, quad x, quad xbar)
{
    if (x <= 0) return 0;
    if (xbar <= 0) return 1;
    const quad front =
        expq(lgammaq(a + b) - lgammaq(a) - lgammaq(b) + a * logq(x) + b * logq(xbar));
    if (x < (a + 1) / (a + b + 2)) return front * incbeta_cf_q(a, b, x) / a;
    return 1 - front * incbeta_cf_q(b, a, xbar) / b;
}

// P(T <= t), n degrees of freedom.
inline quad t_cdf(quad t, quad n)
{
    if (t > 0) return 1 - t_cdf(-t, n);
    const quad t2 = t * t;
    return quad(0.5) * incbeta_q(n / 2, quad(0.5), n / (n + t2), t2 / (n + t2));
}

inline quad t_log_pdf(quad t, quad n)
{
    return lgammaq((n + 1) / 2) - lgammaq(n / 2) - quad(0.5) * logq(n * kPiQ) -
           (n + 1) / 2 * log1pq(t * t / n);
}

// Student-t quantile of p, given p and pbar = 1 - p.
inline quad t_quantile(quad p, quad pbar, quad n)
{
    const bool lower = p <= pbar;
    const quad target = lower ? p : pbar;
    quad x = qt((double) target, (double) n, 1, 0);
    for (int i = 0; i < 12; ++i) x -= (t_cdf(x, n) - target) / expq(t_log_pdf(x, n));
    return lower ? x : -x;
}

enum Family { kGaussian = 0, kStudentT = 1, kFrank = 3, kPlackett = 6, kFgm = 9 };

// A point with its complements; for the Gaussian and Student t families also
// the quantiles x of u and y of v, which do not depend on the correlation.
struct Point {
    quad u, ubar, v, vbar, x, y;
};

// The quantile of a point coordinate on the family's scale (unused by the
// families that work on the unit square).
inline quad score(int family, double par2, quad a, quad abar)
{
    if (family == kGaussian) return normal_quantile(a, abar);
    if (family == kStudentT) return t_quantile(a, abar, par2);
    return 0;
}

inline Point make_point(int family, double par2, quad u, quad ubar, quad v, quad vbar)
{
    return {u, ubar, v, vbar, score(family, par2, u, ubar), score(family, par2, v, vbar)};
}

struct Values {
    quad h, hbar, c;
};

// The unrotated copula at p with parameter par (and par2 = nu).
inline Values unrotated(int family, quad par, quad par2, const Point &p)
{
    switch (family) {
    case kGaussian: {
        const quad r = 1 - par * par, z = (p.x - par * p.y) / sqrtq(r);
        const quad q = p.x * p.x + p.y * p.y - 2 * par * p.x * p.y;
        return {normal_cdf(z), normal_cdf(-z),
                expq(-q / (2 * r) + (p.x * p.x + p.y * p.y) / 2) / sqrtq(r)};
    }
    case kStudentT: {
        const quad nu = par2, r = 1 - par * par;
        const quad w = (p.x - par * p.y) / sqrtq(r * (nu + p.y * p.y) / (nu + 1));
        const quad q = (p.x * p.x + p.y * p.y - 2 * par * p.x * p.y) / r;
        const quad log_joint = lgammaq((nu + 2) / 2) - lgammaq(nu / 2) - logq(kPiQ * nu) -
                               quad(0.5) * logq(r) - (nu + 2) / 2 * log1pq(q / nu);
        return {t_cdf(w, nu + 1), t_cdf(-w, nu + 1),
                expq(log_joint - t_log_pdf(p.x, nu) - t_log_pdf(p.y, nu))};
    }
    case kFrank: {
        // e^(theta (u + v)) R = e^(theta u) + e^(theta v) - 1 - e^(theta (u + v - 1))
        const quad D = expm1q(par * p.u) + expm1q(par * p.v) - expm1q(par * (p.u + p.v - 1));
        return {expm1q(par * p.u) / D, -expq(par * p.v) * expm1q(-par * p.ubar) / D,
                par * -expm1q(-par) * expq(par * (p.u + p.v)) / (D * D)};
    }
    case kPlackett: {
        if (p.u + p.v > 1) {
            // radial symmetry: C(u, v) = u + v - 1 + C(1 - u, 1 - v), evaluated
            // where the textbook F does not cancel
            const Point q = {p.ubar, p.u, p.vbar, p.v, 0, 0};
            const Values r = unrotated(family, par, par2, q);
            return {r.hbar, r.h, r.c};
        }
        const quad d = par - 1, e = 1 + d * (p.u + p.v);
        const quad F = e * e - 4 * par * d * p.u * p.v, G = sqrtq(F);
        const quad k = 1 + d * p.v - (2 + d) * p.u;
        return {quad(0.5) - quad(0.5) * k / G, quad(0.5) + quad(0.5) * k / G,
                par * (1 + d * (p.u + p.v - 2 * p.u * p.v)) / (F * G)};
    }
    default:
        break;
    }
    // Farlie-Gumbel-Morgenstern
    return {p.u * (1 + par * p.ubar * (1 - 2 * p.v)), p.ubar * (1 - par * p.u * (1 - 2 * p.v)),
            1 + par * (1 - 2 * p.u) * (1 - 2 * p.v)};
}

// The rotated copula: rotation 90 reflects u, 180 both, 270 v; a reflection
// of u swaps h with its complement.
inline Values rotated(int family, int rotation, quad par, quad par2, quad u, quad ubar, quad v,
                      quad vbar)
{
    const bool reflect_u = rotation == 90 || rotation == 180;
    const bool reflect_v = rotation == 180 || (rotation != 0 && rotation != 90);
    const Point p = make_point(family, (double) par2, reflect_u ? ubar : u, reflect_u ? u : ubar,
                               reflect_v ? vbar : v, reflect_v ? v : vbar);
    Values r = unrotated(family, par, par2, p);
    if (reflect_u) {
        const quad h = r.h;
        r.h = r.hbar;
        r.hbar = h;
    }
    return r;
}

// The five fields of the derivative record, with h's complement, for the
// rotated copula at (u, v) given with their complements, with steps par_step
// in the parameter and u_step times the distance of u to the nearer edge in
// u: small against the scale over which the copula changes, so that the
// differences' truncation error (step^4) is negligible, and large enough
// that their rounding error (1e-34 / step, relative) is too.
struct Record {
    quad h, hbar, dh_dpar, c, dc_dpar, dc_du;
};

inline Record record(int family, int rotation, quad par, quad par2, quad par_step,
                     quad u_step, quad u, quad ubar, quad v, quad vbar)
{
    const bool reflect_u = rotation == 90 || rotation == 180;
    const bool reflect_v = rotation == 180 || (rotation != 0 && rotation != 90);
    const Point p = make_point(family, (double) par2, reflect_u ? ubar : u, reflect_u ? u : ubar,
                               reflect_v ? vbar : v, reflect_v ? v : vbar);
    const Values at = unrotated(family, par, par2, p);
    const quad s_par = par_step;
    // derivative of the unrotated h, from the smaller of h and 1 - h
    const bool from_h = at.h <= at.hbar;
    const quad dK = refd::diff<quad>(
        [&](quad t) {
            const Values w = unrotated(family, t, par2, p);
            return from_h ? w.h : -w.hbar;
        },
        par, s_par);
    const quad dc_dpar = refd::diff<quad>(
        [&](quad t) { return unrotated(family, t, par2, p).c; }, par, s_par);
    const quad s_u = u_step * fminq(u, ubar);
    const quad dc_du = refd::diff<quad>(
        [&](quad x) {
            // only u moves: the point p with its first coordinate replaced
            const quad xbar = ubar - (x - u);
            Point q = p;
            q.u = reflect_u ? xbar : x;
            q.ubar = reflect_u ? x : xbar;
            q.x = score(family, (double) par2, q.u, q.ubar);
            return unrotated(family, par, par2, q).c;
        },
        u, s_u);
    Record r;
    r.h = reflect_u ? at.hbar : at.h;
    r.hbar = reflect_u ? at.h : at.hbar;
    r.dh_dpar = reflect_u ? -dK : dK;
    r.c = at.c;
    r.dc_dpar = dc_dpar;
    r.dc_du = dc_du;
    return r;
}

}  // namespace refq

#endif
