// placeholder: replaced by the engine implementation
#include "engines.h"
#include "common.h"
extern "C" void margin1factor_negloglik_grad(const double *, const double *, const double *, const double *, const double *, const double *, const void *, const int *, const int *, const int *, const int *, const int *, const double *, const double *, const int *, const int *, const int *, const double *, const double *, const int *, double *negloglik, double *, double *par_grad) { *negloglik = NAN; *par_grad = NAN; }
