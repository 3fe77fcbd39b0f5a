#include <cmath>
#include "kernels.h"
// placeholder: replaced by the density implementation
double clayton_density(double, double, double) { return NAN; }
double gumbel_density(double, double, double) { return NAN; }
double joe_density(double, double, double) { return NAN; }
double plackett_density(double, double, double) { return NAN; }
double galambos_density(double, double, double) { return NAN; }
double huesler_reiss_density(double, double, double) { return NAN; }
double copula_density(double, double, int, int, double, double) { return NAN; }
