#include <cmath>
#include "kernels.h"
// placeholder: replaced by the h-function implementation
double clayton_hfunc(double, double, double) { return NAN; }
double gumbel_hfunc(double, double, double) { return NAN; }
double joe_hfunc(double, double, double) { return NAN; }
double galambos_hfunc(double, double, double) { return NAN; }
double huesler_reiss_hfunc(double, double, double) { return NAN; }
double hfunc(double, double, int, int, double, double) { return NAN; }
