// Bivariate copula kernels: quantile functions, h-functions, densities and
// kernels with parameter derivatives. Every function here is pure: it reads
// only its arguments, keeps no state and allocates nothing, so the engines
// call them from all their threads at once.
//
// Family codes: 0 Gaussian, 1 Student t, 2 Clayton, 3 Frank, 4 Gumbel,
// 5 Joe, 6 Plackett, 7 Galambos, 8 Huesler-Reiss, 9 Farlie-Gumbel-Morgenstern,
// 10 independence. Rotation codes: 0, 90, 180; any other value acts as 270.
#ifndef TALVRETH_KERNELS_H
#define TALVRETH_KERNELS_H

// ---- quantiles.cpp: normal and Student-t quantiles, Student-t cdf ----------
double qnorm_approx(double p);
double incbeta_cf(double a, double b, double x);
// incbeta_cf with its own stopping rule: a relative change below tolerance,
// or max_terms pairs of terms.
double incbeta_cf_to(double a, double b, double x, double tolerance, int max_terms);
double pt_cdf(double t, double n);
// pt_cdf for many t at one n: log_beta_const = pt_log_beta_const(n), formed
// once, gives pt_cdf(t, n) bit for bit (NaN: formed where it is needed).
double pt_log_beta_const(double n);
double pt_cdf_with(double t, double n, double log_beta_const);
// incbeta_cf(a, b, x) as *f with *df its derivative along a direction in
// which a, b and x move at rates da, db and dx.
void incbeta_cf_deriv(double a, double da, double b, double db, double x, double dx,
                      double *f, double *df);
double qt_solve(double p, double n);
// The quantiles of p given p and pbar = 1 - p, each accurate, taken from the
// smaller of the two (so that an upper-tail probability known only through
// pbar keeps its precision); p <= 0 gives -inf, pbar <= 0 gives +inf. The
// Student t quantiles (qt_solve and qt_solve_pair) take quantiles at or
// beyond the solver's bracket [-1e5, 1e5] from the expansion of the far
// tail, so that they keep their precision however small the smaller tail
// probability is (-inf or +inf where they lie beyond the doubles).
double qnorm_approx_pair(double p, double pbar);
double qt_solve_pair(double p, double pbar, double n);
// qt_solve_pair under the name of its far-tail form: the same values.
double qt_solve_pair_far(double p, double pbar, double n);
// qt_solve_pair_far from x = qt_solve_pair(p, pbar, n), for a caller that
// has x already.
double qt_far_from_pair(double x, double p, double pbar, double n);

// ---- hfunc.cpp: h(u | v) = dC(u, v)/dv -------------------------------------
// Unrotated family kernels K(a, b); the dispatcher applies the rotation.
double clayton_hfunc(double a, double b, double theta);
double gumbel_hfunc(double a, double b, double theta);
double joe_hfunc(double a, double b, double theta);
double galambos_hfunc(double a, double b, double theta);
double huesler_reiss_hfunc(double a, double b, double theta);
double hfunc(double u, double v, int family, int rotation, double par,
             double par2);

// h(u | v) and its complement 1 - h(u | v), each to full relative precision,
// from the arguments and their complements ubar = 1 - u and vbar = 1 - v
// (the caller forms each of a pair from whichever side it knows exactly, for
// example an upper-tail probability from the margin's upper tail). Same
// families, rotations and u-boundary rule as hfunc: u = 0 gives h = 0 and
// u = 1 (or ubar = 0) gives h = 1.
double hfunc_full(double u, double ubar, double v, double vbar, int family,
                  int rotation, double par, double par2);
double hfunc_complement(double u, double ubar, double v, double vbar,
                        int family, int rotation, double par, double par2);
// h(u_hi | v) - h(u_lo | v) for u_lo <= u_hi: the probability of a discrete
// response given v. Taken from h when h(u_hi | v) <= 1/2 and from the
// complements otherwise, so that it keeps its relative precision when both
// values lie near 0 or both near 1.
double hfunc_difference(double u_hi, double ubar_hi, double u_lo,
                        double ubar_lo, double v, double vbar, int family,
                        int rotation, double par, double par2);

// Unrotated family h-functions K(a | b) and their complements 1 - K(a | b) on
// the arguments and their complements; the dispatcher applies the rotation
// by exchanging a with abar and b with bbar.
double clayton_hfunc_full(double a, double abar, double b, double bbar, double theta);
double clayton_hfunc_complement(double a, double abar, double b, double bbar, double theta);
double gumbel_hfunc_full(double a, double abar, double b, double bbar, double theta);
double gumbel_hfunc_complement(double a, double abar, double b, double bbar, double theta);
double joe_hfunc_full(double a, double abar, double b, double bbar, double theta);
double joe_hfunc_complement(double a, double abar, double b, double bbar, double theta);
double galambos_hfunc_full(double a, double abar, double b, double bbar, double theta);
double galambos_hfunc_complement(double a, double abar, double b, double bbar, double theta);
double huesler_reiss_hfunc_full(double a, double abar, double b, double bbar, double theta);
double huesler_reiss_hfunc_complement(double a, double abar, double b, double bbar, double theta);
double fgm_hfunc_full(double a, double abar, double b, double bbar, double theta);
double fgm_hfunc_complement(double a, double abar, double b, double bbar, double theta);

// Logarithms of the unrotated h-functions and densities of Clayton, Gumbel,
// Joe, Galambos and Huesler-Reiss on (a, abar, b, bbar), abar = 1 - a and
// bbar = 1 - b, exact in both tails and for strong dependence; the h forms
// above are exp and -expm1 of them.
double clayton_log_hfunc(double a, double abar, double b, double bbar, double theta);
double gumbel_log_hfunc(double a, double abar, double b, double bbar, double theta);
double joe_log_hfunc(double a, double abar, double b, double bbar, double theta);
double galambos_log_hfunc(double a, double abar, double b, double bbar, double theta);
double huesler_reiss_log_hfunc(double a, double abar, double b, double bbar, double theta);
double clayton_log_density(double a, double abar, double b, double bbar, double theta);
double gumbel_log_density(double a, double abar, double b, double bbar, double theta);
double joe_log_density(double a, double abar, double b, double bbar, double theta);
double galambos_log_density(double a, double abar, double b, double bbar, double theta);
double huesler_reiss_log_density(double a, double abar, double b, double bbar, double theta);

// ---- density.cpp: copula density c(u, v) ------------------------------------
double clayton_density(double u, double v, double theta);
double gumbel_density(double u, double v, double theta);
double joe_density(double u, double v, double theta);
double plackett_density(double u, double v, double theta);
double galambos_density(double u, double v, double theta);
double huesler_reiss_density(double u, double v, double theta);
double copula_density(double u, double v, int family, int rotation, double par,
                      double par2);
// c(u, v) from the arguments and their complements ubar = 1 - u and vbar =
// 1 - v, each given to full precision, so that the density keeps its
// precision where u or v lies near 1 (the families whose density is singular
// or vanishes at the edges: Gaussian, Student t, Clayton, Gumbel, Joe,
// Galambos, Huesler-Reiss, Farlie-Gumbel-Morgenstern). An argument at an edge is taken as copula_density takes it.
double copula_density_full(double u, double ubar, double v, double vbar,
                           int family, int rotation, double par, double par2);
// Farlie-Gumbel-Morgenstern density, summed from non-negative terms (it
// vanishes at two corners for |theta| = 1).
double fgm_density(double u, double v, double theta);
double fgm_density_full(double u, double ubar, double v, double vbar,
                        double theta);

// ---- deriv.cpp: h and c with derivatives -----------------------------------
// h = h(u | v), dh_dpar = dh/dpar, c = c(u, v), dc_dpar = dc/dpar,
// dc_du = dc/du. Every kernel writes all five fields.
struct KernelDerivs {
    double h;
    double dh_dpar;
    double c;
    double dc_dpar;
    double dc_du;
};

void clayton_deriv(double u, double v, double theta, KernelDerivs *out);
void gumbel_deriv(double u, double v, double theta, KernelDerivs *out);
void joe_deriv(double u, double v, double theta, KernelDerivs *out);
void galambos_deriv(double u, double v, double theta, KernelDerivs *out);
void huesler_reiss_deriv(double u, double v, double theta, KernelDerivs *out);
void plackett_deriv(double u, double v, double theta, KernelDerivs *out);
void fgm_deriv(double u, double v, double theta, KernelDerivs *out);
void hfunc_deriv(double u, double v, int family, int rotation, double par,
                 double par2, KernelDerivs *out);
// hfunc_deriv with each score given with its complement, so that a score
// within rounding of 1 keeps its distance from 1: the Gaussian (its
// quantiles), Clayton, Gumbel, Joe, Galambos and Huesler-Reiss (whose
// densities are unbounded at the corners or depend on log u) take the
// complements; the other families' records are
// hfunc_deriv's. With ubar = 1 - u and vbar = 1 - v the record is
// hfunc_deriv's bit for bit.
void hfunc_deriv_pair(double u, double ubar, double v, double vbar, int family,
                      int rotation, double par, double par2, KernelDerivs *out);

// The derivatives in the degrees of freedom nu of the Student t copula's
// h(u | v) and c(u, v) (correlation rho), as hfunc_deriv forms them for
// family 1: dh/dnu and dc/dnu. The derivative of the t distribution function
// in nu is taken by Richardson-extrapolated central differences in log nu
// (see deriv.cpp); the rest is analytic. Against a quad-precision reference
// both results are good to 1e-8 relative for nu up to 1e3, 4e-6 at 1e4,
// 1e-4 at 1e5 and 1e-2 at 1e6, where they are of the order of 1/nu^2 and
// the error of nu times the derivative of log h or log c stays below 1e-7. u <= 0 or u >= 1 gives 0 for both; v exactly at 0 or 1 is moved
// inside as in hfunc_deriv. The pair form takes the complements
// ubar = 1 - u and vbar = 1 - v, each given to full precision.
void student_t_deriv_df(double u, double v, double rho, double nu, double *dh_dnu,
                        double *dc_dnu);
void student_t_deriv_df_pair(double u, double ubar, double v, double vbar,
                             double rho, double nu, double *dh_dnu,
                             double *dc_dnu);

#endif
