#include <cmath>
#include "kernels.h"
// placeholder: replaced by the quantile implementation
double qnorm_approx(double) { return NAN; }
double incbeta_cf(double, double, double) { return NAN; }
double pt_cdf(double, double) { return NAN; }
double qt_solve(double, double) { return NAN; }
