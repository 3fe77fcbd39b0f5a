// placeholder: replaced by the engine implementation
#include "engines.h"
#include "common.h"
extern "C" void bifactor_negloglik(const double *, const double *, const double *, const int *, const int *, const int *, const int *, const int *, const int *, const int *, const double *, const double *, const double *, const double *, const int *, const int *, const int *, const double *, const double *, const int *, double *negloglik) { *negloglik = NAN; }
