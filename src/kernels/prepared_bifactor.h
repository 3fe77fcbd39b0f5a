// Internal forms of the Gaussian and Student t kernels on the quantile scale,
// for the bi-factor engines: the row level evaluates each cluster-level value
// against every node of the row rule, so the quantile of each value and of
// each node is computed once and passed in. The public kernels compute the
// quantiles and call the same forms, so that both give the same values, bit
// for bit.
#ifndef TALVRETH_KERNELS_PREPARED_BIFACTOR_H
#define TALVRETH_KERNELS_PREPARED_BIFACTOR_H

#include <cmath>

#include "kernels.h"

// h(u | v), or 1 - h(u | v) with want_complement, at the quantiles x of u and
// y of v: normal quantiles for the Gaussian copula, t quantiles with nu
// degrees of freedom for the Student t.
double gaussian_hfunc_scores(bool want_complement, double x, double y, double rho);
double student_t_hfunc_scores(bool want_complement, double x, double y,
                              double rho, double nu);
// The same with log_beta_r = pt_log_beta_const(nu + 1) given (NaN: formed
// here), for many x, y at one nu: the same values bit for bit.
double student_t_hfunc_scores(bool want_complement, double x, double y,
                              double rho, double nu, double log_beta_r);

// An argument of exactly 0 or 1 moved to 2^-53 or 1 - 2^-53, as the densities
// take it (density.cpp says why).
constexpr double kEdgeInside = 0x1p-53;

inline double inside_edges(double x)
{
    if (x == 0.0) return kEdgeInside;
    if (x == 1.0) return 1.0 - kEdgeInside;
    return x;
}

// Row-level families with forms on the quantile scale.
inline bool has_prepared_form(int family)
{
    return family == 0 || family == 1;
}

// The quantile of u (with ubar = 1 - u) on the scale of the family: far
// takes Student t quantiles beyond the solver's bracket from the far-tail
// expansion, as the complement forms of the h-function do.
inline double elliptic_score(int family, double u, double ubar, double nu,
                             bool far)
{
    if (family == 0) return qnorm_approx_pair(u, ubar);
    return far ? qt_solve_pair_far(u, ubar, nu) : qt_solve_pair(u, ubar, nu);
}

// The Gaussian (family 0) or Student t (1) density at the quantiles x of u
// and y of v, as copula_density forms it, from the terms of its logarithm
// that depend on the parameters alone (elliptic_log_density_constant) and,
// for the Student t, on one margin alone (elliptic_margin_log_pdf).
double elliptic_log_density_constant(int family, double rho, double nu);
double elliptic_margin_log_pdf(int family, double x, double nu);
double elliptic_density_terms(int family, double x, double y, double rho,
                              double nu, double constant, double log_pdf_x,
                              double log_pdf_y);

// h(u | v) or 1 - h(u | v) as hfunc_full and hfunc_complement (and hfunc,
// with ubar = 1 - u and the plain quantiles) form it, from u, ubar and its
// quantile x and v, vbar and its quantile y; v strictly inside (0, 1), where
// the Student t kernel takes v as it is.
inline double elliptic_hfunc_side(bool want_complement, int family, double u,
                                  double ubar, double x, double v, double vbar,
                                  double y, double rho, double nu,
                                  double log_beta_r = NAN)
{
    if (u == 0.0) return want_complement ? 1.0 : 0.0;
    if (u == 1.0 || ubar == 0.0) return want_complement ? 0.0 : 1.0;
    if (family == 1)
        return student_t_hfunc_scores(want_complement, x, y, rho, nu, log_beta_r);
    if (u <= 0.0 || v <= 0.0 || v >= 1.0 || vbar <= 0.0)
        return want_complement ? 1.0 : 0.0;
    return gaussian_hfunc_scores(want_complement, x, y, rho);
}

// h(u_hi | v) - h(u_lo | v) as hfunc_difference forms it (both sides with
// their edge rules), on the quantiles x_hi, x_lo of the pairs (u_hi, ubar_hi),
// (u_lo, ubar_lo) and y of (v, vbar) (elliptic_node_score); log_beta_r as
// student_t_hfunc_scores() takes it.
inline double elliptic_difference_scores(int family, double u_hi, double ubar_hi,
                                         double x_hi, double u_lo, double ubar_lo,
                                         double x_lo, double v, double vbar,
                                         double y, double rho, double nu,
                                         double log_beta_r = NAN)
{
    const double h_hi = elliptic_hfunc_side(false, family, u_hi, ubar_hi, x_hi,
                                            v, vbar, y, rho, nu, log_beta_r);
    if (!(h_hi > 0.5))
        return h_hi - elliptic_hfunc_side(false, family, u_lo, ubar_lo, x_lo, v,
                                          vbar, y, rho, nu, log_beta_r);
    return elliptic_hfunc_side(true, family, u_lo, ubar_lo, x_lo, v, vbar, y, rho, nu,
                               log_beta_r) -
           elliptic_hfunc_side(true, family, u_hi, ubar_hi, x_hi, v, vbar, y, rho, nu,
                               log_beta_r);
}

#endif
