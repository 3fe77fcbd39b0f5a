// Negative log-likelihood of the bi-factor copula model for clustered data
// with continuous and discrete responses.
//
// Cluster g with rows r has likelihood
//
//   L_g = int dV0  prod_r  int dV1  prod_i  l_ri(V0, V1)
//
// with, for response i linked to the cluster factor V0 by the copula C_i and,
// given V0, to the row factor V1 by the copula R_i,
//
//   continuous:  l_ri = c_Ri(h_Ci(u+ | V0), V1) * c_Ci(u+, V0) * f
//   discrete:    l_ri = h_Ri(h_Ci(u+ | V0) | V1) - h_Ri(h_Ci(u- | V0) | V1).
//
// Both integrals use the caller's quadrature rule. Each row's integral over V1
// is floored at 1e-100 before its logarithm, the product over rows is a sum of
// logarithms, and the integral over V0 is a log-sum-exp with the largest node
// term subtracted. The routine returns sum_g -log L_g.
#include "engines.h"

#include <cmath>

#include "bifactor_model.h"
#include "common.h"

namespace {

// What the parallel region reads: the model, the marginal densities, the
// cluster structure, and the shared total.
struct BifactorArgs {
    BifactorModel m;
    const double *margin_density;
    const int *row_index;
    const int *cluster_start;
    int n_clusters;
    double total[1];
};

// log of row r's integral over the row factor, at cluster-factor value x0.
// Hu, Hl and D hold the row's cluster-level values (n_resp each).
double row_log_integral(const BifactorArgs &a, int r, double x0, double *Hu,
                        double *Hl, double *D)
{
    // Cluster level: computed once per row and cluster node, reused for every
    // row-factor node below.
    const BifactorModel &m = a.m;
    cluster_level_hvalues(m, r, x0, Hu, Hl);
    for (int i = 0; i < m.n_resp; ++i)
        if (m.is_continuous[i]) {
            const std::ptrdiff_t cell = cell_of(m, r, i);
            D[i] = copula_density(m.u_upper[cell], x0, m.family_cluster[i],
                                  m.rotation_cluster[i], m.par_cluster[i],
                                  m.par2_cluster[i]) *
                   a.margin_density[cell];
        }

    // Row level: integrate the product over responses against the row factor.
    double S = 0.0;
    for (int l = 0; l < m.n_nodes; ++l) {
        const double x1 = m.nodes[l];
        double Q = 1.0;
        for (int i = 0; i < m.n_resp; ++i) {
            if (m.is_continuous[i])
                Q = Q * (copula_density(Hu[i], x1, m.family_row[i],
                                        m.rotation_row[i], m.par_row[i],
                                        m.par2_row[i]) *
                         D[i]);
            else
                Q = Q * (hfunc(Hu[i], x1, m.family_row[i], m.rotation_row[i],
                               m.par_row[i], m.par2_row[i]) -
                         hfunc(Hl[i], x1, m.family_row[i], m.rotation_row[i],
                               m.par_row[i], m.par2_row[i]));
        }
        S = S + Q * m.weights[l];
    }
    return std::log(floor_at(S, kRowIntegralFloor));
}

// -log L_g. L holds the log-likelihood of the cluster's rows at each node of
// the cluster factor (n_nodes >= 1).
double cluster_negloglik(const BifactorArgs &a, int g, double *L, double *Hu,
                         double *Hl, double *D)
{
    const int s = a.cluster_start[g];
    const int e = a.cluster_start[g + 1];
    for (int j = 0; j < a.m.n_nodes; ++j) {
        const double x0 = a.m.nodes[j];
        double A = 0.0;
        for (int k = s; k < e; ++k)
            A = A + row_log_integral(a, a.row_index[k], x0, Hu, Hl, D);
        L[j] = A;
    }
    const double M = node_max(L, a.m.n_nodes);
    const double T = weighted_exp_sum(L, a.m.weights, a.m.n_nodes, M);
    return -std::log(T) - M;
}

}  // namespace

extern "C" void bifactor_negloglik(
    const double *u_upper, const double *u_lower, const double *margin_density,
    const int *n_rows, const int *n_resp, const int *is_continuous,
    const int *family_cluster, const int *family_row,
    const int *rotation_cluster, const int *rotation_row,
    const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *nodes,
    const double *weights, const int *n_nodes, double *negloglik)
{
    BifactorArgs a = {{u_upper, u_lower, *n_rows, *n_resp, is_continuous,
                       family_cluster, family_row, rotation_cluster,
                       rotation_row, par_cluster, par_row, par2_cluster,
                       par2_row, nodes, weights, *n_nodes},
                      margin_density, row_index, cluster_start, *n_clusters,
                      {0.0}};

    // Without a quadrature node the integral over the cluster factor is
    // undefined (an empty sum with no maximum): the result is NaN.
    if (a.m.n_nodes < 1) {
        *negloglik = NAN;
        return;
    }

    parallel_cluster_sum<1>(a.n_clusters, a.total, [&a](int g, double *partial) {
        Scratch<4> scratch({a.m.n_nodes, a.m.n_resp, a.m.n_resp, a.m.n_resp});
        // No error channel to R: a cluster whose scratch could not be
        // allocated turns the total into NaN rather than failing.
        if (!scratch.ok()) {
            partial[0] += NAN;
            return;
        }
        partial[0] += cluster_negloglik(a, g, scratch[0], scratch[1],
                                        scratch[2], scratch[3]);
    });

    *negloglik = a.total[0];
}
