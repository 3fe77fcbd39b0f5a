// Kernel forms on prepared arguments for the engines (prepared.h).
#include <cmath>
#include "kernels.h"
#include "elliptic.h"
#include "prepared.h"

double copula_density_pair(double u, double ubar, double v, double vbar,
                           int family, int rotation, double par, double par2)
{
    using LogDensity = double (*)(double, double, double, double, double);
    LogDensity log_c = nullptr;
    switch (static_cast<unsigned>(family)) {
    case 0:
        return std::exp(gaussian_log_density(qnorm_approx_pair(u, ubar),
                                             qnorm_approx_pair(v, vbar), par));
    case 1:
        student_t_inside_edges(&v, &vbar);
        return std::exp(student_t_log_density(qt_solve_pair_far(u, ubar, par2),
                                              qt_solve_pair_far(v, vbar, par2),
                                              par, par2));
    case 2: log_c = clayton_log_density; break;
    case 4: log_c = gumbel_log_density; break;
    case 5: log_c = joe_log_density; break;
    case 7: log_c = galambos_log_density; break;
    case 8: log_c = huesler_reiss_log_density; break;
    default: return copula_density(u, v, family, rotation, par, par2);
    }
    // c90(u, v) = c(1 - u, v), c180(u, v) = c(1 - u, 1 - v),
    // c270(u, v) = c(u, 1 - v)
    switch (rotation) {
    case 0:   return std::exp(log_c(u, ubar, v, vbar, par));
    case 90:  return std::exp(log_c(ubar, u, v, vbar, par));
    case 180: return std::exp(log_c(ubar, u, vbar, v, par));
    default:  return std::exp(log_c(u, ubar, vbar, v, par));
    }
}

