// References for the tests of the conditional log-likelihood over a grid:
// Gauss-Legendre nodes, textbook h-functions and densities of a few families
// with their rotations, a plain (linear-domain) quadrature of the curve, and
// the closed form of the curve when both levels are Gaussian copulas.
// Written independently of the library's kernels.
#ifndef TALVRETH_COND_REFERENCE_H
#define TALVRETH_COND_REFERENCE_H

#include <cmath>
#include <vector>
#include <Rmath.h>

#include "reference_copulas.h"

#include "gauss_legendre.h"

namespace condref {

inline void gauss_legendre(int n, std::vector<double> &nodes,
                           std::vector<double> &weights)
{
    gauss_legendre_01(n, nodes, weights);
}

// A pair copula as the library's arrays hold it.
struct Spec {
    int family;
    int rotation;
    double par;
    double par2;
};

// Unrotated h(u | v) = dC/dv and density, closed forms.
inline double h0(int family, double theta, double u, double v)
{
    switch (family) {
    case 2:  // Clayton
        return std::pow(v, -theta - 1.0) *
               std::pow(std::pow(u, -theta) + std::pow(v, -theta) - 1.0,
                        -1.0 - 1.0 / theta);
    case 3: {  // Frank
        double a = std::expm1(-theta * u), b = std::expm1(-theta * v);
        return (b + 1.0) * a / (std::expm1(-theta) + a * b);
    }
    case 4: {  // Gumbel
        double x = -std::log(u), y = -std::log(v);
        double A = std::pow(x, theta) + std::pow(y, theta);
        double C = std::exp(-std::pow(A, 1.0 / theta));
        return C * std::pow(A, 1.0 / theta - 1.0) * std::pow(y, theta - 1.0) / v;
    }
    case 10:
        return u;
    default:
        return NAN;
    }
}

inline double c0(int family, double theta, double u, double v)
{
    switch (family) {
    case 2:  // Clayton
        return (1.0 + theta) * std::pow(u * v, -theta - 1.0) *
               std::pow(std::pow(u, -theta) + std::pow(v, -theta) - 1.0,
                        -2.0 - 1.0 / theta);
    case 3: {  // Frank
        double e = -std::expm1(-theta);
        double d = e - (-std::expm1(-theta * u)) * (-std::expm1(-theta * v));
        return theta * e * std::exp(-theta * (u + v)) / (d * d);
    }
    case 10:
        return 1.0;
    default:
        return NAN;
    }
}

// Rotations as in C_90(u, v) = v - C(1-u, v), C_180 = u + v - 1 + C(1-u, 1-v),
// C_270 = u - C(u, 1-v). The Gaussian family goes through R's math library.
inline double h(const Spec &s, double u, double v)
{
    if (s.family == 0) return ref::gauss_h(u, v, s.par);
    switch (s.rotation) {
    case 0:   return h0(s.family, s.par, u, v);
    case 90:  return 1.0 - h0(s.family, s.par, 1.0 - u, v);
    case 180: return 1.0 - h0(s.family, s.par, 1.0 - u, 1.0 - v);
    default:  return h0(s.family, s.par, u, 1.0 - v);
    }
}

inline double density(const Spec &s, double u, double v)
{
    if (s.family == 0) return ref::gauss_density(u, v, s.par);
    switch (s.rotation) {
    case 0:   return c0(s.family, s.par, u, v);
    case 90:  return c0(s.family, s.par, 1.0 - u, v);
    case 180: return c0(s.family, s.par, 1.0 - u, 1.0 - v);
    default:  return c0(s.family, s.par, u, 1.0 - v);
    }
}

// The curve at V0 = t by plain quadrature, in the linear domain and without
// floors: sum over rows of log sum_q w_q prod_i l_ri(t, x_q). Matrices are
// column-major with n_rows rows; rows lists the rows to take.
inline double curve(const std::vector<double> &u_upper,
                    const std::vector<double> &u_lower, int n_rows,
                    const std::vector<int> &is_continuous,
                    const std::vector<Spec> &cluster,
                    const std::vector<Spec> &row, const std::vector<int> &rows,
                    double t, const std::vector<double> &nodes,
                    const std::vector<double> &weights)
{
    const int n_resp = (int) is_continuous.size();
    double total = 0.0;
    for (int r : rows) {
        double S = 0.0;
        for (size_t q = 0; q < nodes.size(); ++q) {
            double Q = 1.0;
            for (int i = 0; i < n_resp; ++i) {
                double hu = h(cluster[i], u_upper[r + i * n_rows], t);
                if (is_continuous[i]) {
                    Q *= density(row[i], hu, nodes[q]);
                } else {
                    double hl = h(cluster[i], u_lower[r + i * n_rows], t);
                    Q *= h(row[i], hu, nodes[q]) - h(row[i], hl, nodes[q]);
                }
            }
            S += weights[q] * Q;
        }
        total += std::log(S);
    }
    return total;
}

// Gaussian copulas at both levels (correlations rho0 to the cluster factor,
// rho1 to the row factor), continuous responses. Given V0 = t the scores
// z_i = qnorm(h(u_i | t)) of a row are normal with unit variances and
// correlations rho1_i rho1_j, Sigma = D + rho1 rho1' with D = diag(1 - rho1^2),
// and the row's integral over V1 is phi_Sigma(z) / prod_i phi(z_i).
inline double gauss_curve(const std::vector<double> &u, int n_rows,
                          const std::vector<double> &rho0,
                          const std::vector<double> &rho1, double t)
{
    const int p = (int) rho0.size();
    const double w = qnorm(t, 0.0, 1.0, 1, 0);
    double total = 0.0;
    for (int r = 0; r < n_rows; ++r) {
        double a = 0.0, zDz = 0.0, bz = 0.0, logdetD = 0.0, sum_log_phi = 0.0;
        for (int i = 0; i < p; ++i) {
            double x = qnorm(u[r + i * n_rows], 0.0, 1.0, 1, 0);
            double z = (x - rho0[i] * w) / std::sqrt(1.0 - rho0[i] * rho0[i]);
            double d = 1.0 - rho1[i] * rho1[i];
            a += rho1[i] * rho1[i] / d;
            zDz += z * z / d;
            bz += rho1[i] * z / d;
            logdetD += std::log(d);
            sum_log_phi += dnorm(z, 0.0, 1.0, 1);
        }
        // Sherman-Morrison: det Sigma = det D (1 + a), and
        // z' Sigma^-1 z = z' D^-1 z - (rho1' D^-1 z)^2 / (1 + a).
        double quad = zDz - bz * bz / (1.0 + a);
        double log_phi_sigma = -0.5 * p * std::log(2.0 * M_PI) -
                               0.5 * (logdetD + std::log1p(a)) - 0.5 * quad;
        total += log_phi_sigma - sum_log_phi;
    }
    return total;
}

}  // namespace condref

#endif
