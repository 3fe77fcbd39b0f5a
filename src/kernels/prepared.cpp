// Kernel forms on prepared arguments for the engines (prepared.h).
#include <cmath>
#include "kernels.h"
#include "elliptic.h"
#include "prepared.h"
#include "prepared_bifactor.h"
#include "special.h"

// The elliptic families return before the rotation is read, so it has no effect on them. The
// default families receive only u and v, and their complements go unused.
double copula_density_pair(double u, double ubar, double v, double vbar,
                           int family, int rotation, double par, double par2)
{
    using LogDensity = double (*)(double, double, double, double, double);
    LogDensity log_c = nullptr;
    // The cast turns a negative family into a large value, which falls to the default branch.
    switch (static_cast<unsigned>(family)) {
    case 0:
    case 1:
        return elliptic_density_scores(family, elliptic_score(family, u, ubar, par2, true),
                                       elliptic_node_score(family, v, vbar, par2),
                                       par, par2);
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
    // Each reflection swaps the members of a pair instead of subtracting from 1, so small tails
    // keep their digits: with u rounded to 1 and ubar = 1e-20, rotation 180 passes 1e-20 as the
    // first argument.
    case 0:   return std::exp(log_c(u, ubar, v, vbar, par));
    case 90:  return std::exp(log_c(ubar, u, v, vbar, par));
    case 180: return std::exp(log_c(ubar, u, vbar, v, par));
    default:  return std::exp(log_c(u, ubar, vbar, v, par));
    }
}


double student_t_node_score(double v, double nu)
{
    // The move comes before 1.0 - v is formed, so that the pair handed to the solver stays
    // consistent.
    if (v == 0.0)
        v = kStudentLowerEdge;
    else if (v == 1.0)
        v = kStudentUpperEdge;
    return qt_solve_pair(v, 1.0 - v, nu);
}

double elliptic_node_score(int family, double v, double vbar, double nu)
{
    // Only the local copies of v and vbar move; the Gaussian takes them unchanged.
    if (family == 1) student_t_inside_edges(&v, &vbar);
    return elliptic_score(family, v, vbar, nu, true);
}

double elliptic_density_scores(int family, double x, double y, double rho,
                               double nu)
{
    if (family == 0) return gaussian_density_scores(x, y, rho);
    return std::exp(student_t_log_density(x, y, rho, nu));
}

double student_t_joint_constant(double rho, double nu)
{
    return student_t_log_joint_constant(rho, nu);
}

// student_t_log_pdf(z, nu), whose first two terms are k.log_norm_nu
double student_t_score_log_pdf(double z, double nu, const StudentTConstants &k)
{
    return k.log_norm_nu - ((nu + 1.0) / 2.0) * student_t_log1p_square(z, nu);
}

// The caller must have formed joint0 and both log densities at this same rho and nu, and from
// these same x and y.
double student_t_density_parts(double x, double y, double rho, double nu,
                               double joint0, double log_pdf_x, double log_pdf_y)
{
    return std::exp(student_t_log_density_terms(x, y, rho, nu, joint0, log_pdf_x, log_pdf_y));
}

double student_t_log_density_dnu(double x, double y, double rho, double nu, double dx,
                                 double dy)
{
    // Written as negated comparisons so that a NaN score also returns 0; 1e150 squared is 1e300,
    // still finite.
    if (!(std::fabs(x) < 1e150) || !(std::fabs(y) < 1e150)) return 0.0;
    const double r = (1.0 - rho) * (1.0 + rho);
    const double q = elliptic_quadratic_form(x, y, rho) / (r * nu);
    // Factor shared by both score derivatives. For x = y = 1, rho = 0, nu = 2: q = 1, k = 1 and
    // dx_log = -1 + 3/3 = 0.
    const double k = (nu + 2.0) / (r * nu * (1.0 + q));
    const double dx_log = -k * (x - rho * y) + (nu + 1.0) * x / (nu + x * x);
    const double dy_log = -k * (y - rho * x) + (nu + 1.0) * y / (nu + y * y);
    // The last two products are the chain rule, since the quantiles themselves move with nu.
    return -0.5 * std::log1p(q) + (nu + 2.0) * q / (2.0 * nu * (1.0 + q)) -
           student_t_log_pdf_dn_at(x, nu) - student_t_log_pdf_dn_at(y, nu) + dx_log * dx +
           dy_log * dy;
}

double gaussian_dh_drho_scores(double u, double x, double v, double y,
                               double rho)
{
    // u and v serve only this edge test; the result comes from x and y.
    if (u <= 0.0 || u >= 1.0 || v <= 0.0 || v >= 1.0) return 0.0;
    const double r = (1.0 - rho) * (1.0 + rho);
    const double s = std::sqrt(r);
    const double z = (x - rho * y) / s;
    // This is phi(z) dz/drho; at rho = 0 it reduces to -y phi(x).
    return normal_pdf(z) * (rho * x - y) / (r * s);
}

double gaussian_density_scores(double x, double y, double rho)
{
    return std::exp(gaussian_log_density(x, y, rho));
}

double gaussian_log_density_scores(double x, double y, double rho)
{
    return gaussian_log_density(x, y, rho);
}

double gaussian_dlog_density_drho_scores(double x, double y, double rho)
{
    return gaussian_dlog_density_drho(x, y, rho);
}

double inverse_normal_pdf(double x)
{
    // Overflows to infinity once |x| passes about 37.65.
    return kSqrt2Pi * std::exp(0.5 * x * x);
}
