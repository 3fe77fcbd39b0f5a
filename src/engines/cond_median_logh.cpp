// placeholder: replaced by the engine implementation
#include "engines.h"
#include "common.h"
extern "C" void cond_median_logh(const double *, const double *, const int *, const int *, const int *, const int *, const int *, const int *, const int *, const double *, const double *, const double *, const double *, const double *, const int *, const double *, const double *, const int *, double *) {}
