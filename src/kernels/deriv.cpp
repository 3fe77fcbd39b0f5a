#include <cmath>
#include "kernels.h"
// placeholder: replaced by the derivative kernels
static void fill_nan(KernelDerivs *out) { out->h = out->dh_dpar = out->c = out->dc_dpar = out->dc_du = NAN; }
void clayton_deriv(double, double, double, KernelDerivs *out) { fill_nan(out); }
void gumbel_deriv(double, double, double, KernelDerivs *out) { fill_nan(out); }
void joe_deriv(double, double, double, KernelDerivs *out) { fill_nan(out); }
void plackett_deriv(double, double, double, KernelDerivs *out) { fill_nan(out); }
void fgm_deriv(double, double, double, KernelDerivs *out) { fill_nan(out); }
void hfunc_deriv(double, double, int, int, double, double, KernelDerivs *out) { fill_nan(out); }
