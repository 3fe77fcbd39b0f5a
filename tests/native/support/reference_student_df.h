// A quad-precision reference for the Student t copula as a function of its
// degrees of freedom, on the t distribution function, density and quantile
// of reference_quad_elliptic.h (the incomplete beta function's continued
// fraction and Newton's method in __float128): the textbook h-function and
// density,
//   h(u | v) = T_{nu+1}((x - rho y) / E),  E = sqrt((y^2 + nu)(1 - rho^2)/(nu + 1)),
//   c(u, v) = t_{nu+1}((x - rho y) / E) / (E t_nu(x)),
// with x and y the quantiles of u and v, and their derivatives in nu by
// fourth-order central differences with a step of 1e-6 nu, exact to far
// beyond double precision at every nu up to 1e6.
#ifndef TALVRETH_REFERENCE_STUDENT_DF_H
#define TALVRETH_REFERENCE_STUDENT_DF_H

#include "reference_quad_elliptic.h"

namespace refdf {

using quad = __float128;

struct Copula {
    quad h, h_complement, c;
};

inline Copula t_copula_q(double u, double ubar, double v, double vbar, double rho, quad nu)
{
    const quad x = refq::t_quantile(u, ubar, nu), y = refq::t_quantile(v, vbar, nu);
    const quad r = nu + 1, q_rho = rho;
    const quad E = sqrtq((y * y + nu) * (1 - q_rho) * (1 + q_rho) / r);
    const quad w = (x - q_rho * y) / E;
    Copula out;
    // h = T_r(w), from the tail on its own side
    const quad tail = refq::t_cdf(-fabsq(w), r);
    out.h = w <= 0 ? tail : 1 - tail;
    out.h_complement = w <= 0 ? 1 - tail : tail;
    out.c = expq(refq::t_log_pdf(w, r) - refq::t_log_pdf(x, nu)) / E;
    return out;
}

// d/dnu of h and c at (u, v); dh/dnu from whichever of h and 1 - h is the
// smaller.
inline void t_df_derivs_q(double u, double ubar, double v, double vbar, double rho,
                          double nu, double *dh_dnu, double *dc_dnu)
{
    const quad n = nu, s = (quad) 1e-6 * n;
    const bool upper = t_copula_q(u, ubar, v, vbar, rho, n).h > (quad) 0.5;
    auto h_side = [&](quad m) {
        const Copula p = t_copula_q(u, ubar, v, vbar, rho, m);
        return upper ? -p.h_complement : p.h;
    };
    auto c_at = [&](quad m) { return t_copula_q(u, ubar, v, vbar, rho, m).c; };
    *dh_dnu = (double) refd::diff<quad>(h_side, n, s);
    *dc_dnu = (double) refd::diff<quad>(c_at, n, s);
}

}  // namespace refdf

#endif
