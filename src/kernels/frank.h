// Frank copula terms shared by the h-function, the density and the
// derivative kernels.
// placeholder forms: to be replaced by forms that keep full precision
#ifndef TALVRETH_FRANK_H
#define TALVRETH_FRANK_H
#include <cmath>

// R = (1 - e^-theta) - (1 - e^-theta u)(1 - e^-theta v)
inline double frank_denominator(double u, double v, double theta)
{
    return (1.0 - std::exp(-theta)) -
           (1.0 - std::exp(-theta * u)) * (1.0 - std::exp(-theta * v));
}

inline double frank_hfunc(double u, double v, double theta)
{
    double w = 1.0 - std::exp(-theta * v);
    return (1.0 - w) / ((1.0 - std::exp(-theta)) / (1.0 - std::exp(-theta * u)) - w);
}

inline double frank_density(double u, double v, double theta)
{
    double E = std::exp(-theta), Eu = std::exp(-theta * u), Ev = std::exp(-theta * v);
    double R = (1.0 - E) - (1.0 - Eu) * (1.0 - Ev);
    return theta * (1.0 - E) * Eu * Ev / (R * R);
}
#endif
