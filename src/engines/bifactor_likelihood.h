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
    double *row_grad_upper;  // d(-log L_g)/d u+ and d u- of each cell, or
    double *row_grad_lower;  // both null (bifactor_row_grad.h)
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
                      true, nullptr, nullptr, {0.0}};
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

// Response i's likelihood term of a row at row-factor value x1, from the
// row's cluster-level values Hu, Hl and D, and, unless null, the complements
// Hu_bar = 1 - Hu and Hl_bar = 1 - Hl.
inline double row_term(const BifactorModel &m, int i, const double *Hu,
                       const double *Hl, const double *Hu_bar,
                       const double *Hl_bar, const double *D, double x1)
{
    if (m.is_continuous[i])
        return copula_density(Hu[i], x1, m.family_row[i], m.rotation_row[i],
                              m.par_row[i], m.par2_row[i]) *
               D[i];
    if (Hu_bar)
        return hfunc_difference(Hu[i], Hu_bar[i], Hl[i], Hl_bar[i], x1,
                                1.0 - x1, m.family_row[i], m.rotation_row[i],
                                m.par_row[i], m.par2_row[i]);
    return hfunc(Hu[i], x1, m.family_row[i], m.rotation_row[i], m.par_row[i],
                 m.par2_row[i]) -
           hfunc(Hl[i], x1, m.family_row[i], m.rotation_row[i], m.par_row[i],
                 m.par2_row[i]);
}

// The product over responses of a row's likelihood terms at x1.
inline double row_integrand(const BifactorModel &m, const double *Hu,
                            const double *Hl, const double *Hu_bar,
                            const double *Hl_bar, const double *D, double x1)
{
    double Q = 1.0;
    for (int i = 0; i < m.n_resp; ++i)
        Q = Q * row_term(m, i, Hu, Hl, Hu_bar, Hl_bar, D, x1);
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

// ---- Derivatives in the scores of each cell ---------------------------------
//
// The fits form the gradient of a margin model by the chain rule from
// d(-log L_g)/du+ and d(-log L_g)/du- of every cell (r, i), the quadrature
// rules held where they are. With R_r(v0) = sum_k w1_k prod_i l_ri(v0, v1_k)
// and L_g = sum_j w0_j prod_r R_r(v0_j),
//
//   d(-log L_g)/du = - sum_j pi_j sum_k pi_k|j (d l_ri/du) / l_ri
//
// at (v0_j, v1_k), where pi_j = w0_j prod_r R_r(v0_j) / L_g and pi_k|j =
// w1_k prod_i l_ri / R_r(v0_j) are the posterior weights of the nodes. The
// cluster-level value a = h_Ci(u | v0) moves with u by da/du = c_Ci(u, v0):
//
//   continuous (f held fixed):
//     d log l/du = c_Ci(u, v0) (dc_Ri/da)(a, v1) / c_Ri(a, v1)
//                  + (dc_Ci/du)(u, v0) / c_Ci(u, v0)
//   discrete:
//     dl/du+ = c_Ri(a+, v1) c_Ci(u+, v0),  dl/du- = -c_Ri(a-, v1) c_Ci(u-, v0),
//
// the discrete numerators taken with the product of the row's other terms,
// so that a term of 0 at some node divides nothing, and their densities from
// the scores and h-values with their complements (copula_density_full), so
// that rows far in the upper tail keep their precision. A continuous cell needs
// dc/du at both levels, from the derivative kernels (families 0 to 6 and 9;
// independence has none to take): with another family at either level its
// cell is NaN, and the caller differentiates otherwise. A discrete cell
// needs only densities, which every family has. A score at its edge (u- = 0,
// or u+ = 1 with no complement left) stays there: its derivative is 0. A
// row integral at its floor is a constant, and contributes 0.
//
// A row rule adapted to each row moves with the scores; the derivative
// holds it where it is, which differs from the derivative of the computed
// value by the order of the quadrature error. For fixed rules it is exact.

// Scratch of the derivatives of one cluster: E and T (2 n_resp each) for
// one row at a time, and G, d log R_r/du+ (at i) and d log R_r/du- (at
// n_resp + i) of each of the cluster's rows at each cluster-factor node.
struct RowGradScratch {
    double *E;
    double *T;
    double *G;
};

inline bool has_deriv_kernel(int family)
{
    return (family >= 0 && family <= 6) || family == 9;
}

// (dc/du)(u, v) / c(u, v), with c(u, v) in *c, from the derivative kernels;
// 0 for the independence copula and where c is 0, NaN for the families
// without a derivative kernel.
inline double density_dlog_du(double u, double v, int family, int rotation,
                              double par, double par2, double *c)
{
    if (family == 10) {
        *c = 1.0;
        return 0.0;
    }
    if (!has_deriv_kernel(family)) {
        *c = NAN;
        return NAN;
    }
    KernelDerivs k;
    hfunc_deriv(u, v, family, rotation, par, par2, &k);
    *c = k.c;
    return k.c == 0.0 ? 0.0 : k.dc_du / k.c;
}

// Cluster-level factors of row r's derivatives at x0: for a continuous
// response E[i] = c_Ci(u+, x0) and E[n_resp + i] = (dc_Ci/du)/c_Ci there;
// for a discrete one E[i] = c_Ci(u+, x0) and E[n_resp + i] = c_Ci(u-, x0),
// each 0 when its score is at its edge.
inline void cluster_level_grad_factors(const BifactorArgs &a, int r, double x0,
                                       double *E)
{
    const BifactorModel &m = a.m;
    const int n = m.n_resp;
    for (int i = 0; i < n; ++i) {
        const std::ptrdiff_t cell = cell_of(m, r, i);
        const double up = m.u_upper[cell], lo = m.u_lower[cell];
        if (m.is_continuous[i]) {
            E[n + i] = density_dlog_du(up, x0, m.family_cluster[i],
                                       m.rotation_cluster[i], m.par_cluster[i],
                                       m.par2_cluster[i], &E[i]);
            continue;
        }
        const double up_bar = a.u_upper_bar ? a.u_upper_bar[cell] : 1.0 - up;
        const double lo_bar = a.u_lower_bar ? a.u_lower_bar[cell] : 1.0 - lo;
        E[i] = up_bar > 0.0 ? copula_density_full(
                                  below_one(up, up_bar), up_bar, x0, 1.0 - x0,
                                  m.family_cluster[i], m.rotation_cluster[i],
                                  m.par_cluster[i], m.par2_cluster[i])
                            : 0.0;
        E[n + i] = lo > 0.0 ? copula_density_full(
                                  below_one(lo, lo_bar), lo_bar, x0, 1.0 - x0,
                                  m.family_cluster[i], m.rotation_cluster[i],
                                  m.par_cluster[i], m.par2_cluster[i])
                            : 0.0;
    }
}

// The row integrand at x1, computed as row_integrand computes it, with w
// times the numerators of d log R_r/du+ and d log R_r/du- of each of the
// row's cells added into G (cluster-level factors E; T is scratch).
inline double row_integrand_grad(const BifactorModel &m, const double *Hu,
                                 const double *Hl, const double *Hu_bar,
                                 const double *Hl_bar, const double *D,
                                 const double *E, double x1, double w,
                                 double *T, double *G)
{
    const int n = m.n_resp;
    double Q = 1.0;
    for (int i = 0; i < n; ++i) {
        T[i] = row_term(m, i, Hu, Hl, Hu_bar, Hl_bar, D, x1);
        Q = Q * T[i];
    }
    if (w == 0.0) return Q;
    // after[i]: the product of the terms after term i.
    double *after = T + n;
    if (n > 0) after[n - 1] = 1.0;
    for (int i = n - 2; i >= 0; --i) after[i] = after[i + 1] * T[i + 1];
    double before = 1.0;
    for (int i = 0; i < n; ++i) {
        const double others = before * after[i];
        before = before * T[i];
        if (m.is_continuous[i]) {
            if (Q == 0.0) continue;
            double c1;
            const double dlog = density_dlog_du(Hu[i], x1, m.family_row[i],
                                                m.rotation_row[i], m.par_row[i],
                                                m.par2_row[i], &c1);
            G[i] += w * Q * (E[i] * dlog + E[n + i]);
            continue;
        }
        if (others == 0.0) continue;
        if (E[i] != 0.0)
            G[i] += w * others * E[i] *
                    copula_density_full(Hu[i], Hu_bar ? Hu_bar[i] : 1.0 - Hu[i],
                                        x1, 1.0 - x1, m.family_row[i],
                                        m.rotation_row[i], m.par_row[i],
                                        m.par2_row[i]);
        if (E[n + i] != 0.0)
            G[n + i] -= w * others * E[n + i] *
                        copula_density_full(Hl[i], Hl_bar ? Hl_bar[i] : 1.0 - Hl[i],
                                            x1, 1.0 - x1, m.family_row[i],
                                            m.rotation_row[i], m.par_row[i],
                                            m.par2_row[i]);
    }
    return Q;
}

// log of row r's integral over the row factor, at cluster-factor value x0.
// Hu, Hl and D hold the row's cluster-level values (n_resp each; Hu and Hl
// 2 n_resp when the complements are given); rs is the
// scratch of an adapted row rule and centre the slot of this row's centre
// (both unused for a fixed row rule). With grad, G (2 n_resp) receives
// d log R_r/du+ and d log R_r/du- of the row's cells.
inline double row_log_integral(const BifactorArgs &a, int r, double x0,
                               double *Hu, double *Hl, double *D,
                               const RowRuleScratch &rs, double *centre,
                               const RowGradScratch *grad = nullptr,
                               double *G = nullptr)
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
    const double floor = complements ? kProbabilityFloor : kRowIntegralFloor;
    double S = 0.0;
    if (!G) {
        for (int l = 0; l < m.n_nodes; ++l)
            S = S + row_integrand(m, Hu, Hl, Hu_bar, Hl_bar, D, nodes[l]) *
                        weights[l];
        return std::log(floor_at(S, floor));
    }
    cluster_level_grad_factors(a, r, x0, grad->E);
    for (int i = 0; i < 2 * m.n_resp; ++i) G[i] = 0.0;
    for (int l = 0; l < m.n_nodes; ++l)
        S = S + row_integrand_grad(m, Hu, Hl, Hu_bar, Hl_bar, D, grad->E,
                                   nodes[l], weights[l], grad->T, G) *
                    weights[l];
    for (int i = 0; i < 2 * m.n_resp; ++i)
        G[i] = floor > S ? 0.0 : G[i] / S;
    return std::log(floor_at(S, floor));
}

// log-likelihood of cluster g's rows at cluster-factor value x0; with grad,
// the rows' d log R_r/du go to G, 2 n_resp per row in the cluster's order.
inline double cluster_log_integrand(const BifactorArgs &a, int g, double x0,
                                    double *Hu, double *Hl, double *D,
                                    const RowRuleScratch &rs,
                                    const RowGradScratch *grad = nullptr,
                                    double *G = nullptr)
{
    const int s = a.cluster_start[g];
    const int e = a.cluster_start[g + 1];
    const int n_cells = 2 * a.m.n_resp;
    double A = 0.0;
    for (int k = s; k < e; ++k)
        A = A + row_log_integral(a, a.row_index[k], x0, Hu, Hl, D, rs,
                                 a.row_adaptive ? rs.centre + (k - s) : nullptr,
                                 grad, G ? G + (std::ptrdiff_t) (k - s) * n_cells
                                         : nullptr);
    return A;
}

// The derivatives of -log L_g in the scores of cluster g's cells, written
// to a.row_grad_upper and a.row_grad_lower, from G (cluster_log_integrand's
// at each node) and the node terms L with their maximum M and scaled sum T.
// L is overwritten by the posterior weights of the nodes.
inline void row_grad_of_cluster(const BifactorArgs &a, int g,
                                const double *weights0, int n0, double *L,
                                double M, double T, const double *G)
{
    const int n = a.m.n_resp, s = a.cluster_start[g], e = a.cluster_start[g + 1];
    const std::ptrdiff_t per_node = (std::ptrdiff_t) (e - s) * 2 * n;
    for (int j = 0; j < n0; ++j) L[j] = weights0[j] * std::exp(L[j] - M) / T;
    for (int k = s; k < e; ++k) {
        const double *Gk = G + (std::ptrdiff_t) (k - s) * 2 * n;
        for (int i = 0; i < n; ++i) {
            double upper = 0.0, lower = 0.0;
            for (int j = 0; j < n0; ++j) {
                if (L[j] == 0.0) continue;  // a node without posterior weight
                upper += L[j] * Gk[j * per_node + i];
                lower += L[j] * Gk[j * per_node + n + i];
            }
            const std::ptrdiff_t cell = cell_of(a.m, a.row_index[k], i);
            a.row_grad_upper[cell] = -upper;
            a.row_grad_lower[cell] = -lower;
        }
    }
}

// -log L_g under the rule nodes0, weights0 (n0 >= 1 nodes) for the cluster
// factor. L holds the log-likelihood of the cluster's rows at each node.
// With grad (and the outputs in a), the derivatives of -log L_g in the
// scores of the cluster's cells are written to a.row_grad_upper and
// a.row_grad_lower.
inline double cluster_negloglik(const BifactorArgs &a, int g,
                                const double *nodes0, const double *weights0,
                                int n0, double *L, double *Hu, double *Hl,
                                double *D, const RowRuleScratch &rs,
                                const RowGradScratch *grad = nullptr)
{
    const int n_rows_g = a.cluster_start[g + 1] - a.cluster_start[g];
    const std::ptrdiff_t per_node = (std::ptrdiff_t) n_rows_g * 2 * a.m.n_resp;
    for (int j = 0; j < n0; ++j)
        L[j] = cluster_log_integrand(a, g, nodes0[j], Hu, Hl, D, rs, grad,
                                     grad ? grad->G + j * per_node : nullptr);
    const double M = node_max(L, n0);
    const double T = weighted_exp_sum(L, weights0, n0, M);
    const double negloglik = -std::log(T) - M;
    if (grad) row_grad_of_cluster(a, g, weights0, n0, L, M, T, grad->G);
    return negloglik;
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
