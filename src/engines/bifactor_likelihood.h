// The bi-factor copula model's likelihood for clustered data with continuous
// and discrete responses, cluster by cluster, under quadrature rules given
// for the cluster factor of each cluster and for the row factor.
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
// Each integral uses the rule given for it. Each row's integral over V1
// is floored at 1e-100 before its logarithm, the product over rows is a sum of
// logarithms, and the integral over V0 is a log-sum-exp with the largest node
// term subtracted. The routine returns sum_g -log L_g.
//
// When the complements 1 - u+ and 1 - u- of the discrete scores are given,
// the cluster level keeps each h_Ci and its complement 1 - h_Ci, each to full
// precision, and the row level forms the discrete term from them
// (hfunc_difference): a row far in the upper tail, whose scores and
// cluster-level h-values round to 1, keeps its probability. A row's integral
// is then floored at the smallest positive double instead of 1e-100.
#ifndef TALVRETH_ENGINES_BIFACTOR_LIKELIHOOD_H
#define TALVRETH_ENGINES_BIFACTOR_LIKELIHOOD_H

#include <cmath>

#include "adaptive_rule.h"
#include "bifactor_model.h"
#include "common.h"

// What the parallel region reads: the model, the marginal densities, the
// cluster structure, and the shared total. The row factor's rule is the
// model's nodes and weights: a rule on (0,1) used as it is, or, when
// row_adaptive is set, a standard normal rule adapted to each row's
// integrand (adaptive_rule.h) by at most row_newton Newton steps.
struct BifactorArgs {
    BifactorModel m;
    const double *margin_density;
    const double *u_upper_bar;  // 1 - u_upper and 1 - u_lower (discrete
    const double *u_lower_bar;  // cells), or both null
    const int *row_index;
    const int *cluster_start;
    int n_clusters;
    bool row_adaptive;
    int row_newton;
    bool all_continuous;  // widen the adapted rules (adaptive_rule.h)
    double total[1];
};

// The argument block of a bi-factor routine: the model, its densities and
// complements, the cluster structure and the row factor's search; whether
// every response is continuous is read off the model.
inline BifactorArgs bifactor_args(const BifactorModel &m,
                                  const double *margin_density,
                                  const double *u_upper_bar,
                                  const double *u_lower_bar,
                                  const int *row_index, const int *cluster_start,
                                  int n_clusters, bool row_adaptive,
                                  int row_newton)
{
    BifactorArgs a = {m, margin_density, u_upper_bar, u_lower_bar, row_index,
                      cluster_start, n_clusters, row_adaptive, row_newton,
                      true, {0.0}};
    for (int i = 0; i < m.n_resp; ++i)
        if (!m.is_continuous[i]) a.all_continuous = false;
    return a;
}

// Scratch of a row-factor rule adapted row by row: its nodes and weights,
// and the centre of each of the cluster's rows, kept from one cluster-factor
// node to the next as the next search's start.
struct RowRuleScratch {
    double *nodes;
    double *weights;
    double *centre;
};

// The product over responses of row r's likelihood terms at row-factor value
// x1, from its cluster-level values Hu, Hl and D, and, unless null, the
// complements Hu_bar = 1 - Hu and Hl_bar = 1 - Hl.
inline double row_integrand(const BifactorModel &m, const double *Hu,
                            const double *Hl, const double *Hu_bar,
                            const double *Hl_bar, const double *D, double x1)
{
    double Q = 1.0;
    for (int i = 0; i < m.n_resp; ++i) {
        if (m.is_continuous[i])
            Q = Q * (copula_density(Hu[i], x1, m.family_row[i],
                                    m.rotation_row[i], m.par_row[i],
                                    m.par2_row[i]) *
                     D[i]);
        else if (Hu_bar)
            Q = Q * hfunc_difference(Hu[i], Hu_bar[i], Hl[i], Hl_bar[i], x1,
                                     1.0 - x1, m.family_row[i],
                                     m.rotation_row[i], m.par_row[i],
                                     m.par2_row[i]);
        else
            Q = Q * (hfunc(Hu[i], x1, m.family_row[i], m.rotation_row[i],
                           m.par_row[i], m.par2_row[i]) -
                     hfunc(Hl[i], x1, m.family_row[i], m.rotation_row[i],
                           m.par_row[i], m.par2_row[i]));
    }
    return Q;
}

// h(u | v) and 1 - h(u | v), each to full precision, from u, ubar = 1 - u, v:
// the complement is taken as 1 - h where h is at most 1/2 (no loss there)
// and from the complement form otherwise. An h that rounds to 1 with a
// positive complement is kept below 1 for the row level (below_one).
inline void hfunc_with_complement(double u, double ubar, double v, int family,
                                  int rotation, double par, double par2,
                                  double *h, double *hbar)
{
    u = below_one(u, ubar);
    *h = hfunc_full(u, ubar, v, 1.0 - v, family, rotation, par, par2);
    *hbar = *h > 0.5 ? hfunc_complement(u, ubar, v, 1.0 - v, family, rotation,
                                        par, par2)
                     : 1.0 - *h;
    *h = below_one(*h, *hbar);
}

// The cluster-level values of row r at x0 with the complements of the
// discrete ones: Hu[i], Hl[i] and, at Hu[n_resp + i] and Hl[n_resp + i],
// their complements (continuous responses as cluster_level_hvalues).
inline void cluster_level_hvalues_full(const BifactorArgs &a, int r, double x0,
                                       double *Hu, double *Hl)
{
    const BifactorModel &m = a.m;
    for (int i = 0; i < m.n_resp; ++i) {
        const std::ptrdiff_t cell = cell_of(m, r, i);
        if (m.is_continuous[i]) {
            Hu[i] = hfunc(m.u_upper[cell], x0, m.family_cluster[i],
                          m.rotation_cluster[i], m.par_cluster[i],
                          m.par2_cluster[i]);
            continue;
        }
        hfunc_with_complement(m.u_upper[cell], a.u_upper_bar[cell], x0,
                              m.family_cluster[i], m.rotation_cluster[i],
                              m.par_cluster[i], m.par2_cluster[i], &Hu[i],
                              &Hu[m.n_resp + i]);
        hfunc_with_complement(m.u_lower[cell], a.u_lower_bar[cell], x0,
                              m.family_cluster[i], m.rotation_cluster[i],
                              m.par_cluster[i], m.par2_cluster[i], &Hl[i],
                              &Hl[m.n_resp + i]);
    }
}

// log of row r's integral over the row factor, at cluster-factor value x0.
// Hu, Hl and D hold the row's cluster-level values (n_resp each; Hu and Hl
// 2 n_resp when the complements are given); rs is the
// scratch of an adapted row rule and centre the slot of this row's centre
// (both unused for a fixed row rule).
inline double row_log_integral(const BifactorArgs &a, int r, double x0,
                               double *Hu, double *Hl, double *D,
                               const RowRuleScratch &rs, double *centre)
{
    // Cluster level: computed once per row and cluster node, reused for every
    // row-factor node below.
    const BifactorModel &m = a.m;
    const bool complements = a.u_upper_bar != nullptr;
    if (complements)
        cluster_level_hvalues_full(a, r, x0, Hu, Hl);
    else
        cluster_level_hvalues(m, r, x0, Hu, Hl);
    const double *Hu_bar = complements ? Hu + m.n_resp : nullptr;
    const double *Hl_bar = complements ? Hl + m.n_resp : nullptr;
    for (int i = 0; i < m.n_resp; ++i)
        if (m.is_continuous[i]) {
            const std::ptrdiff_t cell = cell_of(m, r, i);
            D[i] = copula_density(m.u_upper[cell], x0, m.family_cluster[i],
                                  m.rotation_cluster[i], m.par_cluster[i],
                                  m.par2_cluster[i]) *
                   a.margin_density[cell];
        }

    // Row level: integrate the product over responses against the row factor.
    const double *nodes = m.nodes, *weights = m.weights;
    if (a.row_adaptive) {
        double scale = 1.0;
        find_mode(
            [&](double v) {
                return std::log(row_integrand(m, Hu, Hl, Hu_bar, Hl_bar, D, v));
            },
            a.row_newton, a.all_continuous, centre, &scale);
        adapted_rule(*centre, scale, m.nodes, m.weights, m.n_nodes, rs.nodes,
                     rs.weights);
        nodes = rs.nodes;
        weights = rs.weights;
    }
    double S = 0.0;
    for (int l = 0; l < m.n_nodes; ++l)
        S = S + row_integrand(m, Hu, Hl, Hu_bar, Hl_bar, D, nodes[l]) *
                    weights[l];
    return std::log(
        floor_at(S, complements ? kProbabilityFloor : kRowIntegralFloor));
}

// log-likelihood of cluster g's rows at cluster-factor value x0.
inline double cluster_log_integrand(const BifactorArgs &a, int g, double x0,
                                    double *Hu, double *Hl, double *D,
                                    const RowRuleScratch &rs)
{
    const int s = a.cluster_start[g];
    const int e = a.cluster_start[g + 1];
    double A = 0.0;
    for (int k = s; k < e; ++k)
        A = A + row_log_integral(a, a.row_index[k], x0, Hu, Hl, D, rs,
                                 a.row_adaptive ? rs.centre + (k - s) : nullptr);
    return A;
}

// -log L_g under the rule nodes0, weights0 (n0 >= 1 nodes) for the cluster
// factor. L holds the log-likelihood of the cluster's rows at each node.
inline double cluster_negloglik(const BifactorArgs &a, int g,
                                const double *nodes0, const double *weights0,
                                int n0, double *L, double *Hu, double *Hl,
                                double *D, const RowRuleScratch &rs)
{
    for (int j = 0; j < n0; ++j)
        L[j] = cluster_log_integrand(a, g, nodes0[j], Hu, Hl, D, rs);
    const double M = node_max(L, n0);
    const double T = weighted_exp_sum(L, weights0, n0, M);
    return -std::log(T) - M;
}

// The entry's frame, shared by the routines: the argument block with the
// shared total at 0, the clusters run through cluster_body(g, partial), and
// the total written to negloglik. Without a node of the cluster-factor rule
// (n_cluster_nodes < 1) the integral over it is undefined (an empty sum with
// no maximum), and so is a row's integral without a row-factor node: the
// result is NaN.
template <class ClusterBody>
void bifactor_run(BifactorArgs &a, int n_cluster_nodes, ClusterBody cluster_body,
                  double *negloglik)
{
    if (n_cluster_nodes < 1 || a.m.n_nodes < 1) {
        *negloglik = NAN;
        return;
    }
    parallel_cluster_sum<1>(a.n_clusters, a.total, cluster_body);
    *negloglik = a.total[0];
}

#endif
