// Kernel forms for the engines that take what the public kernels work out
// for themselves: the complement of an argument, given by the caller from
// the side it knows exactly. Pure, like the kernels they build on
// (prepared.cpp).
#ifndef TALVRETH_PREPARED_H
#define TALVRETH_PREPARED_H

#include "kernels.h"

// ---- quantiles computed once ------------------------------------------------
// The derivative kernels of the Gaussian and Student t copulas (hfunc_deriv)
// on the quantiles that they would form themselves: x = Phi^-1(u) from
// qnorm_approx_pair(u, 1 - u) and y likewise from v, or the Student t
// quantiles qt_solve_pair(u, 1 - u, nu) and student_t_node_score(v, nu). A
// caller that forms each quantile once (per row, per node) gets the records
// of hfunc_deriv bit for bit. With density_only, only the density and its
// derivatives are formed (h and dh/dpar are 0). The Student t kernel takes
// the constant terms of its two log densities (nu and nu + 1 degrees of
// freedom) from student_t_constants(nu), formed once per nu.
struct StudentTConstants {
    double log_norm_nu;
    double log_norm_r;
};
StudentTConstants student_t_constants(double nu);
void gaussian_deriv_scores(double u, double v, double x, double y, double rho,
                           bool density_only, KernelDerivs *out);
void student_t_deriv_scores(double u, double x, double y, double rho, double nu,
                            const StudentTConstants &k, bool density_only,
                            KernelDerivs *out);
// dh/drho of the Student t derivative kernel at u on its x, y.
double student_t_dh_drho_scores(double u, double x, double y, double rho,
                                double nu, const StudentTConstants &k);
// The Student t quantile of v as the derivative kernel forms it, v exactly
// at 0 or 1 moved inside first.
double student_t_node_score(double v, double nu);

// dh/drho of the Gaussian derivative kernel at (u, v) on its x, y.
double gaussian_dh_drho_scores(double u, double x, double v, double y,
                               double rho);
// The Gaussian copula density on x = Phi^-1(u) and y = Phi^-1(v).
double gaussian_density_scores(double x, double y, double rho);
// Its logarithm, the derivative of that in rho, and 1 / phi(x).
double gaussian_log_density_scores(double x, double y, double rho);
double gaussian_dlog_density_drho_scores(double x, double y, double rho);
double inverse_normal_pdf(double x);

// The Gaussian (family 0) or Student t (1) copula density, h-function and
// difference of h-functions as copula_density_pair, hfunc_full,
// hfunc_complement and hfunc_difference form them from an argument and its
// complement, on the quantiles that they would form themselves: x of
// (u, ubar) from elliptic_score(family, u, ubar, nu, true) and y of
// (v, vbar) from elliptic_node_score (v moved inside an edge first for the
// Student t). A caller that forms each quantile once gets the kernels'
// values bit for bit.
double elliptic_node_score(int family, double v, double vbar, double nu);
double elliptic_density_scores(int family, double x, double y, double rho,
                               double nu);

// The Student t copula density of elliptic_density_scores(1, x, y, rho, nu)
// on the parts that do not change from one x or y to the next, for many
// pairs at one rho and nu: joint0 = student_t_joint_constant(rho, nu) and
// the log densities of the scores, student_t_score_log_pdf(x, nu, k) and
// the same of y, with k = student_t_constants(nu). The same values bit for
// bit.
double student_t_joint_constant(double rho, double nu);
double student_t_score_log_pdf(double z, double nu, const StudentTConstants &k);
double student_t_density_parts(double x, double y, double rho, double nu,
                               double joint0, double log_pdf_x, double log_pdf_y);

// ---- derivatives in the Student t degrees of freedom ------------------------
// (dT_n/dn)(t) at fixed t, T_n the t distribution function, by the
// continued fraction of pt_cdf differentiated along with it (its branch for
// every n, the relative change of a step below 3e-12), with
// log_beta_const = pt_log_beta_const(n) and dlog_beta_const =
// pt_log_beta_const_dn(n) = (psi((n + 1)/2) - psi(n/2)) / 2. 0 at t = 0 and
// for t infinite.
double pt_log_beta_const_dn(double n);
double pt_cdf_dn(double t, double n, double log_beta_const, double dlog_beta_const);
// dx/dn of the quantile x = T_n^-1(u) at fixed u, -(dT_n/dn)(x) / t_n(x),
// with log_pdf = log t_n(x) (0 for an infinite x).
double student_t_quantile_dn_at(double x, double n, double log_beta_const,
                                double dlog_beta_const, double log_pdf);
// d log t_n(z) / dn at fixed z.
double student_t_log_pdf_dn_at(double z, double n);
// d log c / dnu of the Student t copula density (correlation rho, nu degrees
// of freedom) at its quantiles x, y, whose derivatives at fixed u and v are
// dx and dy: with q = Q / ((1 - rho^2) nu), Q = x^2 + y^2 - 2 rho x y, and
// the constant of log c free of nu,
//   d log c/dnu = -log1p(q)/2 + (nu + 2) q / (2 nu (1 + q)) - g(x) - g(y)
//                 + (d log c/dx) dx + (d log c/dy) dy,
//   d log c/dx  = -(nu + 2)(x - rho y) / ((1 - rho^2) nu (1 + q))
//                 + (nu + 1) x / (nu + x^2),
// g(z) = d log t_nu(z)/dnu. 0 for scores whose squares would overflow.
double student_t_log_density_dnu(double x, double y, double rho, double nu, double dx,
                                 double dy);

// c(u, v) from u, v and their complements ubar = 1 - u, vbar = 1 - v, for u
// strictly inside (0, 1): a u that has rounded to 1 keeps its density from
// ubar (a discrete score far in the upper tail, whose upper and lower
// scores both round to 1). The families whose densities depend on the tail
// through the quantiles or through log u (Gaussian, Student t, Clayton,
// Gumbel, Joe, Galambos, Huesler-Reiss) are taken from their log densities
// on the pair; Frank, Plackett and Farlie-Gumbel-Morgenstern are smooth up
// to the edge and come from copula_density().
double copula_density_pair(double u, double ubar, double v, double vbar,
                           int family, int rotation, double par, double par2);

#endif
