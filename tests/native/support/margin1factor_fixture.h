// Fixtures for the tests of margin1factor_negloglik_grad: clustered data
// sets with normal or ordinal margins, and one call of the routine with all
// 23 arguments held in vectors (the Gauss-Legendre rule comes from the
// references of the conditional log-likelihood tests).
#ifndef TALVRETH_MARGIN1FACTOR_FIXTURE_H
#define TALVRETH_MARGIN1FACTOR_FIXTURE_H

#include <cmath>
#include <random>
#include <vector>
#include <Rmath.h>

#include "cond_reference.h"
#include "engines.h"

namespace m1f {

// One call of margin1factor_negloglik_grad. The outputs start at a sentinel
// so that a test can see which cells the routine wrote.
struct Call {
    static constexpr double kSentinel = -12345.5;

    std::vector<double> u_upper, margin_density;
    std::vector<double> du_dmargin1, du_dmargin2, ddensity_dmargin1,
        ddensity_dmargin2;
    const void *reserved = nullptr;
    int n_margin_par = 2, is_continuous = 1, want_margin_grad = 1;
    int family = 0, rotation = 0;
    double par = 0.5, par2 = 0.0;
    std::vector<int> row_index, cluster_start;
    int n_clusters = 0;
    std::vector<double> nodes, weights;

    double negloglik = kSentinel, par_grad = kSentinel;
    double margin_grad[2] = {kSentinel, kSentinel};

    void set_rule(int n) { condref::gauss_legendre(n, nodes, weights); }

    // Clusters of the given sizes over rows 0, 1, 2, ... in order.
    void set_clusters(const std::vector<int> &sizes)
    {
        cluster_start.assign(1, 0);
        row_index.clear();
        for (int size : sizes) {
            for (int k = 0; k < size; ++k) row_index.push_back((int) row_index.size());
            cluster_start.push_back((int) row_index.size());
        }
        n_clusters = (int) sizes.size();
    }

    void run()
    {
        negloglik = par_grad = kSentinel;
        margin_grad[0] = margin_grad[1] = kSentinel;
        const int n_nodes = (int) nodes.size();
        auto ptr = [](const std::vector<double> &x) {
            return x.empty() ? nullptr : x.data();
        };
        margin1factor_negloglik_grad(
            ptr(u_upper), ptr(margin_density), ptr(du_dmargin1),
            ptr(du_dmargin2), ptr(ddensity_dmargin1), ptr(ddensity_dmargin2),
            reserved, &n_margin_par, &is_continuous, &want_margin_grad,
            &family, &rotation, &par, &par2,
            row_index.empty() ? nullptr : row_index.data(),
            cluster_start.data(), &n_clusters, ptr(nodes), ptr(weights),
            &n_nodes, &negloglik, margin_grad, &par_grad);
    }
};

// Continuous data y with normal margins N(mu, exp(log_sd)^2): scores,
// densities and their derivatives in eta1 = mu and eta2 = log sd.
inline void set_normal_margins(Call &call, const std::vector<double> &y,
                               double mu, double log_sd)
{
    const double sd = std::exp(log_sd);
    const size_t n = y.size();
    call.u_upper.resize(n);
    call.margin_density.resize(n);
    call.du_dmargin1.resize(n);
    call.du_dmargin2.resize(n);
    call.ddensity_dmargin1.resize(n);
    call.ddensity_dmargin2.resize(n);
    for (size_t r = 0; r < n; ++r) {
        const double z = (y[r] - mu) / sd;
        const double phi = dnorm(z, 0.0, 1.0, 0);
        const double f = phi / sd;
        call.u_upper[r] = pnorm(z, 0.0, 1.0, 1, 0);
        call.margin_density[r] = f;
        call.du_dmargin1[r] = -phi / sd;
        call.du_dmargin2[r] = -phi * z;
        call.ddensity_dmargin1[r] = f * z / sd;
        call.ddensity_dmargin2[r] = f * (z * z - 1.0);
    }
    call.is_continuous = 1;
}

// Ordinal data: category k of 'y' has probability prob[k]; u+ is the
// cumulative probability through k (exactly 1 for the top category) and
// u+ - f the one below it (exactly 0 for the bottom category).
inline void set_ordinal_margins(Call &call, const std::vector<int> &y,
                                const std::vector<double> &prob)
{
    std::vector<double> cum(prob.size());
    double s = 0.0;
    for (size_t k = 0; k < prob.size(); ++k) cum[k] = (s += prob[k]);
    cum.back() = 1.0;
    call.u_upper.resize(y.size());
    call.margin_density.resize(y.size());
    for (size_t r = 0; r < y.size(); ++r) {
        call.u_upper[r] = cum[y[r]];
        call.margin_density[r] = prob[y[r]];
    }
    call.is_continuous = 0;
    call.du_dmargin1.clear();
    call.du_dmargin2.clear();
    call.ddensity_dmargin1.clear();
    call.ddensity_dmargin2.clear();
}

// Responses of a one-factor Gaussian model: y = mu + sd * (rho * Z0 +
// sqrt(1 - rho^2) * Z), Z0 shared within a cluster. Fixed seed.
inline std::vector<double> gaussian_factor_data(const std::vector<int> &sizes,
                                                double mu, double sd,
                                                double rho, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> y;
    for (int size : sizes) {
        const double z0 = z(gen);
        for (int k = 0; k < size; ++k)
            y.push_back(mu + sd * (rho * z0 + std::sqrt(1 - rho * rho) * z(gen)));
    }
    return y;
}

// Ordinal categories 0 .. n_cat-1 from the same latent model, cut at the
// normal quantiles of the cumulative probabilities.
inline std::vector<int> ordinal_factor_data(const std::vector<int> &sizes,
                                            const std::vector<double> &prob,
                                            double rho, unsigned seed)
{
    std::vector<double> latent = gaussian_factor_data(sizes, 0.0, 1.0, rho, seed);
    std::vector<int> y;
    for (double x : latent) {
        const double u = pnorm(x, 0.0, 1.0, 1, 0);
        double cum = 0.0;
        int k = 0;
        while (k + 1 < (int) prob.size() && u > (cum += prob[k])) ++k;
        y.push_back(k);
    }
    return y;
}

}  // namespace m1f

#endif
