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
// is then floored at the smallest positive double instead of 1e-100. Every
// term then also takes the factors' values with their complements (nodes
// v = Phi(z) with Phi(-z), a continuous cell's h_Ci with 1 - h_Ci), so that
// the adapted rules reach clusters and rows far in either tail
// (adaptive_rule.h: kWideRangeOneTail).
#ifndef TALVRETH_ENGINES_BIFACTOR_LIKELIHOOD_H
#define TALVRETH_ENGINES_BIFACTOR_LIKELIHOOD_H

#include <cmath>

#include "adaptive_rule.h"
#include "bifactor_model.h"
#include "common.h"
#include "../kernels/prepared.h"
#include "../kernels/prepared_bifactor.h"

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
    // With the cells' derivatives, also d(-log L_g)/d par of each response's
    // copula at the cluster level (first n_resp) and at the row level (next
    // n_resp), per cluster: 2 n_resp at par_grad_cluster + 2 n_resp g.
    double *par_grad_cluster;
    // The row factor's adapted rules of the final pass over each cluster's
    // nodes, or null: the centre and scale of the row at position p of
    // cluster g (rows from s = cluster_start[g]) at cluster-factor node j at
    // s n0 + j n_rows_g + p. With row_rules_held they are read, and the rows'
    // searches left out; otherwise the searches write them.
    double *row_centre;
    double *row_scale;
    bool row_rules_held;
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
                      true, nullptr, nullptr, nullptr, nullptr, nullptr, false,
                      {0.0}};
    for (int i = 0; i < m.n_resp; ++i)
        if (!m.is_continuous[i]) a.all_continuous = false;
    return a;
}

// Scratch of a row-factor rule adapted row by row: its nodes with their
// complements and its weights, and the centre of each of the cluster's rows,
// kept from one cluster-factor node to the next as the next search's start.
//
// Quantiles prepared for the row level's Gaussian and Student t copulas:
// node_scores (node_scores_size) for an adapted rule, fixed_scores those of
// a fixed rule computed once per call (null: none prepared), and
// cell_scores (3 st, st the cell stride) those of the current row's
// cluster-level values.
struct RowRuleScratch {
    double *nodes;
    double *node_bars;
    double *weights;
    double *centre;
    double *node_scores;
    const double *fixed_scores;
    double *cell_scores;
    // The cluster level's prepared scores: of the cluster's cells (3 st
    // per row, prepare_cluster_cell_scores; null: the kernels) and of the
    // current cluster-factor value (3 n_resp).
    const double *cluster_cell_scores;
    double *cluster_node_scores;
    // The memo of the cluster's discrete responses under a fixed row rule
    // (null: none).
    const struct DiscreteMemo *memo;
    // The adapted row rules of the current cluster-factor node, one centre
    // and scale per row position (BifactorArgs::row_centre; null: none).
    double *rule_centre = nullptr;
    double *rule_scale = nullptr;
};

// The reach of the adapted rules (adaptive_rule.h): with the complements of
// the scores given, every term takes each node with its complement, and the
// rules reach where doubles end; without them the terms form 1 - v from v.
inline RuleRange rule_range(const BifactorArgs &a)
{
    return a.u_upper_bar ? kWideRangeOneTail : kNarrowRange;
}

// Whether some response's cluster-level copula has a prepared form.
inline bool cluster_level_prepared(const BifactorModel &m)
{
    for (int i = 0; i < m.n_resp; ++i)
        if (has_prepared_form(m.family_cluster[i])) return true;
    return false;
}

// Length of the node scores of a rule: per response, the quantiles of the
// nodes, the margin's log density at them, and the log density's constant.
inline int node_scores_size(const BifactorModel &m)
{
    return m.n_resp * (2 * m.n_nodes + 1);
}

// The node scores of a row rule for the responses with prepared forms:
// Y[i * n_nodes + k] the quantile of node k on the scale of response i's
// row-level copula, Y[(n_resp + i) * n_nodes + k] the margin's log density
// there, and Y[2 n_resp n_nodes + i] the constant of the copula's log
// density. The nodes' complements are node_bars (null: 1 - v), whose
// Student t quantiles are then taken beyond the solver's bracket as the
// complement forms of the kernels take them. False when some node lies at an
// edge (where the kernels move it), there is no node, or no response has a
// prepared form: the row level then takes the kernels.
inline bool prepare_node_scores(const BifactorModel &m, const double *nodes,
                                const double *node_bars, double *Y)
{
    const int n = m.n_nodes;
    if (n < 1) return false;
    bool any = false;
    for (int i = 0; i < m.n_resp; ++i) {
        const int family = m.family_row[i];
        if (!has_prepared_form(family)) continue;
        any = true;
        const double nu = m.par2_row[i];
        for (int k = 0; k < n; ++k) {
            const double v = nodes[k], vbar = node_bars ? node_bars[k] : 1.0 - v;
            if (!(v > 0.0 && vbar > 0.0 && vbar < 1.0 && v < 1.0)) return false;
            const double y = elliptic_score(family, v, vbar, nu, node_bars != nullptr);
            Y[(std::ptrdiff_t) i * n + k] = y;
            Y[(std::ptrdiff_t) (m.n_resp + i) * n + k] =
                elliptic_margin_log_pdf(family, y, nu);
        }
        Y[(std::ptrdiff_t) 2 * m.n_resp * n + i] =
            elliptic_log_density_constant(family, m.par_row[i], nu);
    }
    return any;
}

// The quantiles of a fixed row rule's nodes, once per call (scores: n_resp x
// n_nodes); null where the rule is adapted or nothing is prepared.
inline const double *fixed_node_scores(const BifactorArgs &a, double *scores)
{
    if (a.row_adaptive || !scores) return nullptr;
    return prepare_node_scores(a.m, a.m.nodes, nullptr, scores) ? scores : nullptr;
}

// The likelihood term of a row's cell j, of response i, at row-factor value
// x1, with its complement x1bar, from the row's cluster-level values Hu, Hl
// and D (at j), and,
// unless null, the complements Hu_bar = 1 - Hu and Hl_bar = 1 - Hl (x1bar
// is read only with them).
inline double row_term(const BifactorModel &m, int i, int j, const double *Hu,
                       const double *Hl, const double *Hu_bar,
                       const double *Hl_bar, const double *D, double x1,
                       double x1bar)
{
    if (m.is_continuous[i])
        return (Hu_bar ? copula_density_full(Hu[j], Hu_bar[j], x1, x1bar,
                                             m.family_row[i], m.rotation_row[i],
                                             m.par_row[i], m.par2_row[i])
                       : copula_density(Hu[j], x1, m.family_row[i],
                                        m.rotation_row[i], m.par_row[i],
                                        m.par2_row[i])) *
               D[j];
    if (Hu_bar)
        return hfunc_difference(Hu[j], Hu_bar[j], Hl[j], Hl_bar[j], x1, x1bar,
                                m.family_row[i], m.rotation_row[i],
                                m.par_row[i], m.par2_row[i]);
    return hfunc(Hu[j], x1, m.family_row[i], m.rotation_row[i], m.par_row[i],
                 m.par2_row[i]) -
           hfunc(Hl[j], x1, m.family_row[i], m.rotation_row[i], m.par_row[i],
                 m.par2_row[i]);
}

// Quantiles of a row's cluster-level values for the cells rc whose
// responses have prepared forms, X[j] (of Hu[j]) and X[st + j] (of Hl[j]),
// st the cell stride, on the scale and in the form that row_term's kernels
// take them: the densities' at the value moved inside the edges, with the
// margin's log density there at X[2 st + j]; the h-functions' (and, inside
// the edges, the densities') with the complements when given. The cells
// where skip (unless null) is set, read from the memo, are left alone.
inline void prepare_cell_scores(const BifactorModel &m, const RowCells &rc,
                                const double *Hu,
                                const double *Hl, const double *Hu_bar,
                                const double *Hl_bar, const bool *skip,
                                double *X)
{
    const int st = cell_stride(m);
    for (int j = 0; j < rc.n; ++j) {
        const int i = rc.resp_of(j);
        const int family = m.family_row[i];
        if (!has_prepared_form(family) || (skip && skip[j])) continue;
        const double nu = m.par2_row[i];
        if (m.is_continuous[i]) {
            // the quantile from Hu with its complement inside (0, 1), as
            // copula_density_full forms it; at an edge moved inside
            if (Hu_bar && Hu[j] > 0.0 && Hu_bar[j] > 0.0) {
                X[j] = elliptic_score(family, Hu[j], Hu_bar[j], nu, true);
            } else {
                const double u = inside_edges(Hu[j]);
                X[j] = elliptic_score(family, u, 1.0 - u, nu, false);
            }
            X[2 * st + j] = elliptic_margin_log_pdf(family, X[j], nu);
            continue;
        }
        const bool far = Hu_bar != nullptr;
        X[j] = elliptic_score(family, Hu[j], far ? Hu_bar[j] : 1.0 - Hu[j], nu, far);
        X[st + j] =
            elliptic_score(family, Hl[j], far ? Hl_bar[j] : 1.0 - Hl[j], nu, far);
    }
}

// row_term on the quantile scale at node k (x1, complement x1bar) of a rule:
// X the row's cell scores (prepare_cell_scores) and Y the rule's
// (prepare_node_scores). The same operations as the kernels after their
// quantiles, so the same value.
inline double row_term_prepared(const BifactorModel &m, int i, int j,
                                const double *Hu,
                                const double *Hl, const double *Hu_bar,
                                const double *Hl_bar, const double *D,
                                const double *X, const double *Y, int k,
                                double x1, double x1bar)
{
    const int family = m.family_row[i], n = m.n_nodes, st = cell_stride(m);
    const double rho = m.par_row[i], nu = m.par2_row[i];
    const double y = Y[(std::ptrdiff_t) i * n + k];
    if (m.is_continuous[i])
        return elliptic_density_terms(family, X[j], y, rho, nu,
                                      Y[(std::ptrdiff_t) 2 * m.n_resp * n + i],
                                      X[2 * st + j],
                                      Y[(std::ptrdiff_t) (m.n_resp + i) * n + k]) *
               D[j];
    const double *xl = X + st;
    if (!Hu_bar)
        return elliptic_hfunc_side(false, family, Hu[j], 1.0 - Hu[j], X[j], x1,
                                   x1bar, y, rho, nu) -
               elliptic_hfunc_side(false, family, Hl[j], 1.0 - Hl[j], xl[j], x1,
                                   x1bar, y, rho, nu);
    // as hfunc_difference
    const double h_hi = elliptic_hfunc_side(false, family, Hu[j], Hu_bar[j], X[j],
                                            x1, x1bar, y, rho, nu);
    if (!(h_hi > 0.5))
        return h_hi - elliptic_hfunc_side(false, family, Hl[j], Hl_bar[j], xl[j],
                                          x1, x1bar, y, rho, nu);
    return elliptic_hfunc_side(true, family, Hl[j], Hl_bar[j], xl[j], x1, x1bar,
                               y, rho, nu) -
           elliptic_hfunc_side(true, family, Hu[j], Hu_bar[j], X[j], x1, x1bar,
                               y, rho, nu);
}

// The product over the cells rc of a row's likelihood terms at x1
// (complement x1bar).
inline double row_integrand(const BifactorModel &m, const RowCells &rc,
                            const double *Hu,
                            const double *Hl, const double *Hu_bar,
                            const double *Hl_bar, const double *D, double x1,
                            double x1bar)
{
    double Q = 1.0;
    for (int j = 0; j < rc.n; ++j)
        Q = Q * row_term(m, rc.resp_of(j), j, Hu, Hl, Hu_bar, Hl_bar, D, x1, x1bar);
    return Q;
}

// h(u | v) and 1 - h(u | v), each to full precision, from u, ubar = 1 - u,
// v and vbar = 1 - v: the complement is taken as 1 - h where h is at most 1/2 (no loss there)
// and from the complement form otherwise. An h that rounds to 1 with a
// positive complement is kept below 1 for the row level (below_one).
inline void hfunc_with_complement(double u, double ubar, double v,
                                  double vbar, int family, int rotation,
                                  double par, double par2, double *h,
                                  double *hbar)
{
    u = below_one(u, ubar);
    *h = hfunc_full(u, ubar, v, vbar, family, rotation, par, par2);
    *hbar = *h > 0.5 ? hfunc_complement(u, ubar, v, vbar, family, rotation,
                                        par, par2)
                     : 1.0 - *h;
    *h = below_one(*h, *hbar);
}

// The cluster-level values at x0 (complement x0bar, read only with the
// complements of the scores) of the cell at position cell of the score
// vectors, of response i and at j in its row, from the kernels: Hu[j] =
// h_Ci(u+ | x0) and, for a continuous response, D[j] = c_Ci(u+, x0) f; for a
// discrete one Hl[j] = h_Ci(u- | x0). With the complements of the scores
// given, Hu and Hl come with their complements at Hu[st + j] and Hl[st + j]
// (st the cell stride; hfunc_with_complement; a continuous score's
// complement is 1 - u+), so that a row far in a tail of its cluster keeps
// them.
inline void cluster_level_cell(const BifactorArgs &a, std::ptrdiff_t cell, int i,
                               int j, double x0, double x0bar, double *Hu, double *Hl, double *D)
{
    const BifactorModel &m = a.m;
    const int family = m.family_cluster[i], rotation = m.rotation_cluster[i];
    const double par = m.par_cluster[i], par2 = m.par2_cluster[i];
    const double up = m.u_upper[cell];
    const int st = cell_stride(m);
    if (m.is_continuous[i] && a.u_upper_bar) {
        hfunc_with_complement(up, 1.0 - up, x0, x0bar, family, rotation, par,
                              par2, &Hu[j], &Hu[st + j]);
        D[j] = copula_density_full(up, 1.0 - up, x0, x0bar, family, rotation,
                                   par, par2) *
               a.margin_density[cell];
    } else if (m.is_continuous[i]) {
        Hu[j] = hfunc(up, x0, family, rotation, par, par2);
        D[j] = copula_density(up, x0, family, rotation, par, par2) *
               a.margin_density[cell];
    } else if (a.u_upper_bar) {
        hfunc_with_complement(up, a.u_upper_bar[cell], x0, x0bar, family,
                              rotation, par, par2, &Hu[j], &Hu[st + j]);
        hfunc_with_complement(m.u_lower[cell], a.u_lower_bar[cell], x0, x0bar,
                              family, rotation, par, par2, &Hl[j],
                              &Hl[st + j]);
    } else {
        Hu[j] = hfunc(m.u_upper[cell], x0, family, rotation, par, par2);
        Hl[j] = hfunc(m.u_lower[cell], x0, family, rotation, par, par2);
    }
}

// ---- The cluster level on the quantile scale --------------------------------
//
// The Gaussian and Student t cluster-level copulas take the quantiles of the
// scores, computed once per cluster, and of each cluster-factor value,
// computed once for all the cluster's rows; the same operations as the
// kernels after their quantiles, so the same values.

// The scores' quantiles of cluster g's cells whose cluster-level copula has
// a prepared form, three per cell at C[((k - s) st + j) 3] for cell j of
// the row at position k (st the cell stride): for a
// continuous response the h-function's and the density's quantile of u+
// and the margin's log density at the latter; for a discrete one the
// quantiles of u+ and u- (with their complements, when given, as
// hfunc_with_complement takes them; a continuous score's then as the
// complement forms take u+ with 1 - u+).
inline void prepare_cluster_cell_scores(const BifactorArgs &a, int g, double *C)
{
    const BifactorModel &m = a.m;
    const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
    const int st = cell_stride(m);
    for (int k = s; k < e; ++k) {
        const RowCells rc = row_cells_of(m, a.row_index[k]);
        for (int j = 0; j < rc.n; ++j) {
            const int i = rc.resp_of(j);
            const int family = m.family_cluster[i];
            if (!has_prepared_form(family)) continue;
            const std::ptrdiff_t cell = rc.at(j);
            double *c = C + ((std::ptrdiff_t) (k - s) * st + j) * 3;
            const double nu = m.par2_cluster[i], up = m.u_upper[cell];
            if (m.is_continuous[i]) {
                const double inside = inside_edges(up);
                const bool far = a.u_upper_bar != nullptr;
                c[0] = elliptic_score(family, up, 1.0 - up, nu, far);
                c[1] = elliptic_score(family, inside, 1.0 - inside, nu, far);
                c[2] = elliptic_margin_log_pdf(family, c[1], nu);
            } else if (a.u_upper_bar) {
                const double lo = m.u_lower[cell];
                const double up_bar = a.u_upper_bar[cell], lo_bar = a.u_lower_bar[cell];
                c[0] = elliptic_score(family, below_one(up, up_bar), up_bar, nu, true);
                c[1] = elliptic_score(family, below_one(lo, lo_bar), lo_bar, nu, true);
            } else {
                const double lo = m.u_lower[cell];
                c[0] = elliptic_score(family, up, 1.0 - up, nu, false);
                c[1] = elliptic_score(family, lo, 1.0 - lo, nu, false);
            }
        }
    }
}

// The scores of a cluster-factor value x0 for the responses whose cluster
// level has a prepared form, three per response at Y0[3 i]: its quantile,
// the margin's log density there and the log density's constant, from x0
// and its complement x0bar (with far, the Student t quantile beyond the
// solver's bracket as the complement forms take it). False when x0 lies at
// an edge, where the kernels move it.
inline bool prepare_cluster_node_scores(const BifactorModel &m, double x0,
                                        double x0bar, bool far, double *Y0)
{
    if (!(x0 > 0.0 && x0bar > 0.0 && x0bar < 1.0 && x0 < 1.0)) return false;
    for (int i = 0; i < m.n_resp; ++i) {
        const int family = m.family_cluster[i];
        if (!has_prepared_form(family)) continue;
        const double nu = m.par2_cluster[i];
        Y0[3 * i] = elliptic_score(family, x0, x0bar, nu, far);
        Y0[3 * i + 1] = elliptic_margin_log_pdf(family, Y0[3 * i], nu);
        Y0[3 * i + 2] = elliptic_log_density_constant(family, m.par_cluster[i], nu);
    }
    return true;
}

// cluster_level_cell on the quantile scale, from the cell's scores c
// (prepare_cluster_cell_scores) and x0's Y0 (prepare_cluster_node_scores).
inline void cluster_level_cell_prepared(const BifactorArgs &a, std::ptrdiff_t cell,
                                        int i, int j, double x0, double x0bar, const double *c,
                                        const double *Y0, double *Hu,
                                        double *Hl, double *D)
{
    const BifactorModel &m = a.m;
    const int family = m.family_cluster[i], st = cell_stride(m);
    const double rho = m.par_cluster[i], nu = m.par2_cluster[i];
    const double y0 = Y0[3 * i];
    const double up = m.u_upper[cell], lo = m.u_lower[cell];
    if (m.is_continuous[i]) {
        D[j] = elliptic_density_terms(family, c[1], y0, rho, nu, Y0[3 * i + 2],
                                      c[2], Y0[3 * i + 1]) *
               a.margin_density[cell];
        if (!a.u_upper_bar) {
            Hu[j] = elliptic_hfunc_side(false, family, up, 1.0 - up, c[0], x0,
                                        x0bar, y0, rho, nu);
            return;
        }
    } else if (!a.u_upper_bar) {
        Hu[j] = elliptic_hfunc_side(false, family, up, 1.0 - up, c[0], x0, x0bar,
                                    y0, rho, nu);
        Hl[j] = elliptic_hfunc_side(false, family, lo, 1.0 - lo, c[1], x0, x0bar,
                                    y0, rho, nu);
        return;
    }
    // as hfunc_with_complement (for a continuous response u+ alone, with
    // 1 - u+)
    const bool continuous = m.is_continuous[i] != 0;
    const double score_bar[2] = {continuous ? 1.0 - up : a.u_upper_bar[cell],
                                 continuous ? 0.0 : a.u_lower_bar[cell]};
    const double score[2] = {below_one(up, score_bar[0]), below_one(lo, score_bar[1])};
    double *out[2] = {Hu, Hl};
    for (int side = 0; side < (continuous ? 1 : 2); ++side) {
        double h = elliptic_hfunc_side(false, family, score[side], score_bar[side],
                                       c[side], x0, x0bar, y0, rho, nu);
        const double hbar =
            h > 0.5 ? elliptic_hfunc_side(true, family, score[side], score_bar[side],
                                          c[side], x0, x0bar, y0, rho, nu)
                    : 1.0 - h;
        out[side][j] = below_one(h, hbar);
        out[side][st + j] = hbar;
    }
}

// ---- Discrete responses on their distinct scores -----------------------------
//
// A discrete response takes few distinct scores (two for binary data), so
// under a fixed row rule its row-level h-values at each node depend on the
// row only through which of the cluster's distinct scores it has: they are
// computed once per distinct score, cluster-factor value and node, and the
// rows read them. The same operations on the same arguments as each row's
// own terms, so the same values. A response with more distinct scores than
// the cluster has rows (cells, when the rows hold cells), or than
// kMemoMaxDistinct, is left to the rows.
constexpr int kMemoMaxDistinct = 32;
constexpr int kMaxMemoResp = 64;  // responses of a memoised model at most

// The memo of one cluster. index (2 per cell, by row position and the
// cell's position j in its row, at (p st + j) 2 with st the cell stride:
// u+ then u-) points into the response's distinct scores
// (-1: not memoised); score holds the distinct (u, ubar) pairs, count their
// number per response (0: not memoised); at the current cluster-factor value
// H holds each distinct score's cluster-level h, its complement and its
// quantile on the row level's scale (prepared families), full the row-level
// h at each node and comp its complement (NaN until a row needs it).
struct DiscreteMemo {
    int cap;
    double *index;
    double *score;
    double *count;
    double *H;
    double *full;
    double *comp;
};

inline int memo_cap(int n_rows_g)
{
    return n_rows_g < kMemoMaxDistinct ? n_rows_g : kMemoMaxDistinct;
}

// The distinct scores of cluster g's discrete responses and each row's
// index into them. False when no response is memoised.
inline bool prepare_discrete_memo(const BifactorArgs &a, int g,
                                  const DiscreteMemo &memo)
{
    const BifactorModel &m = a.m;
    const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
    const int st = cell_stride(m);
    bool any = false;
    for (int i = 0; i < m.n_resp; ++i) {
        int count = 0;
        bool ok = !m.is_continuous[i];
        double *score = memo.score + (std::ptrdiff_t) 2 * i * memo.cap;
        for (int k = s; k < e && ok; ++k) {
            const RowCells rc = row_cells_of(m, a.row_index[k]);
            for (int j = 0; j < rc.n && ok; ++j) {
            if (rc.resp_of(j) != i) continue;
            const std::ptrdiff_t cell = rc.at(j);
            for (int side = 0; side < 2 && ok; ++side) {
                const double u = side ? m.u_lower[cell] : m.u_upper[cell];
                const double *bar = side ? a.u_lower_bar : a.u_upper_bar;
                const double ubar = bar ? bar[cell] : 1.0 - u;
                int d = 0;
                while (d < count && !(score[2 * d] == u && score[2 * d + 1] == ubar)) ++d;
                if (d == count) {
                    if (count == memo.cap) {
                        ok = false;
                        break;
                    }
                    score[2 * d] = u;
                    score[2 * d + 1] = ubar;
                    ++count;
                }
                memo.index[((std::ptrdiff_t) (k - s) * st + j) * 2 + side] = d;
            }
            }
        }
        if (!ok) {
            count = 0;
            for (int k = s; k < e; ++k) {
                const RowCells rc = row_cells_of(m, a.row_index[k]);
                for (int j = 0; j < rc.n; ++j)
                    if (rc.resp_of(j) == i)
                        for (int side = 0; side < 2; ++side)
                            memo.index[((std::ptrdiff_t) (k - s) * st + j) * 2 + side] = -1.0;
            }
        }
        memo.count[i] = count;
        any = any || count > 0;
    }
    return any;
}

// The memo's values at cluster-factor value x0 (complement x0bar) under the
// fixed row rule, whose node scores are Y (null: none prepared).
inline void fill_discrete_memo(const BifactorArgs &a, double x0, double x0bar,
                               const double *Y, const DiscreteMemo &memo)
{
    const BifactorModel &m = a.m;
    const int n = m.n_nodes;
    const bool complements = a.u_upper_bar != nullptr;
    for (int i = 0; i < m.n_resp; ++i) {
        const int count = (int) memo.count[i];
        const int family = m.family_row[i], rotation = m.rotation_row[i];
        const double rho = m.par_row[i], nu = m.par2_row[i];
        const bool prepared = Y && has_prepared_form(family);
        for (int d = 0; d < count; ++d) {
            const double *sc = memo.score + (std::ptrdiff_t) 2 * (i * memo.cap + d);
            double *H = memo.H + (std::ptrdiff_t) 3 * (i * memo.cap + d);
            // the cluster level, as cluster_level_cell takes a discrete score
            if (complements)
                hfunc_with_complement(sc[0], sc[1], x0, x0bar, m.family_cluster[i],
                                      m.rotation_cluster[i], m.par_cluster[i],
                                      m.par2_cluster[i], &H[0], &H[1]);
            else {
                H[0] = hfunc(sc[0], x0, m.family_cluster[i], m.rotation_cluster[i],
                             m.par_cluster[i], m.par2_cluster[i]);
                H[1] = 1.0 - H[0];
            }
            // the row level, as row_term and row_term_prepared take it
            if (prepared) H[2] = elliptic_score(family, H[0], H[1], nu, complements);
            double *full = memo.full + (std::ptrdiff_t) (i * memo.cap + d) * n;
            double *comp = memo.comp + (std::ptrdiff_t) (i * memo.cap + d) * n;
            for (int k = 0; k < n; ++k) {
                const double v = m.nodes[k];
                if (prepared)
                    full[k] = elliptic_hfunc_side(false, family, H[0], H[1], H[2], v,
                                                  1.0 - v, Y[(std::ptrdiff_t) i * n + k],
                                                  rho, nu);
                else if (complements)
                    full[k] = hfunc_full(H[0], H[1], v, 1.0 - v, family, rotation, rho, nu);
                else
                    full[k] = hfunc(H[0], v, family, rotation, rho, nu);
                comp[k] = NAN;
            }
        }
    }
}

// 1 - h at node k of distinct score d of response i, computed when first
// needed.
inline double memo_complement(const BifactorModel &m, const DiscreteMemo &memo,
                              const double *Y, int i, int d, int k)
{
    double &comp = memo.comp[(std::ptrdiff_t) (i * memo.cap + d) * m.n_nodes + k];
    if (!std::isnan(comp)) return comp;
    const double *H = memo.H + (std::ptrdiff_t) 3 * (i * memo.cap + d);
    const int family = m.family_row[i];
    const double v = m.nodes[k];
    if (Y && has_prepared_form(family))
        comp = elliptic_hfunc_side(true, family, H[0], H[1], H[2], v, 1.0 - v,
                                   Y[(std::ptrdiff_t) i * m.n_nodes + k], m.par_row[i],
                                   m.par2_row[i]);
    else
        comp = hfunc_complement(H[0], H[1], v, 1.0 - v, family, m.rotation_row[i],
                                m.par_row[i], m.par2_row[i]);
    return comp;
}

// The term of cell j, of response i, of the row at position p of the
// cluster at node k, from the memo: the difference of h-values as row_term forms it.
inline double memo_term(const BifactorModel &m, const DiscreteMemo &memo,
                        const double *Y, bool complements, int i, int j, int p,
                        int k)
{
    const double *index = memo.index + ((std::ptrdiff_t) p * cell_stride(m) + j) * 2;
    const int hi = (int) index[0], lo = (int) index[1], n = m.n_nodes;
    const double *full = memo.full + (std::ptrdiff_t) i * memo.cap * n;
    const double h_hi = full[hi * n + k];
    if (!complements) return h_hi - full[lo * n + k];
    // as hfunc_difference
    if (!(h_hi > 0.5)) return h_hi - full[lo * n + k];
    return memo_complement(m, memo, Y, i, lo, k) - memo_complement(m, memo, Y, i, hi, k);
}

// Whether cell j of the row at position p is read from the memo.
inline bool memoised(const BifactorModel &m, const DiscreteMemo *memo, int j,
                     int p)
{
    return memo && memo->index[((std::ptrdiff_t) p * cell_stride(m) + j) * 2] >= 0.0;
}

// The product over the cells rc of a row's likelihood terms at node k (x1,
// complement x1bar) of a rule: from the memo for the responses it holds
// (memo: the cluster's, p the row's position; null: none), on the quantile
// scale where the node scores Y (null: none) and the cell scores X are
// prepared, and from the kernels otherwise.
inline double row_integrand_prepared(const BifactorModel &m, const RowCells &rc,
                                     const double *Hu,
                                     const double *Hl, const double *Hu_bar,
                                     const double *Hl_bar, const double *D,
                                     const double *X, const double *Y,
                                     const DiscreteMemo *memo, int p, int k,
                                     double x1, double x1bar)
{
    double Q = 1.0;
    for (int j = 0; j < rc.n; ++j) {
        const int i = rc.resp_of(j);
        Q = Q * (memoised(m, memo, j, p)
                     ? memo_term(m, *memo, Y, Hu_bar != nullptr, i, j, p, k)
                 : Y && has_prepared_form(m.family_row[i])
                     ? row_term_prepared(m, i, j, Hu, Hl, Hu_bar, Hl_bar, D, X, Y, k,
                                         x1, x1bar)
                     : row_term(m, i, j, Hu, Hl, Hu_bar, Hl_bar, D, x1, x1bar));
    }
    return Q;
}

// The scratch of one cluster's prepared scores and memo, allocated at its
// start and freed at its end: the row level's cell scores, the cluster
// level's scores (when some cluster-level copula has a prepared form) and
// the memo of the discrete responses (under a fixed row rule).
// The number of cells of cluster g's rows.
inline int cluster_cells(const BifactorArgs &a, int g)
{
    const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
    if (!a.m.row_cells) return (e - s) * a.m.n_resp;
    int n = 0;
    for (int k = s; k < e; ++k) n += row_cells_of(a.m, a.row_index[k]).n;
    return n;
}

struct ClusterPrep {
    const int n, st, rows, cap, nodes;
    Scratch<9> buf;
    DiscreteMemo memo;

    ClusterPrep(const BifactorArgs &a, int g)
        : n(a.m.n_resp), st(cell_stride(a.m)),
          rows(a.cluster_start[g + 1] - a.cluster_start[g]),
          cap(a.row_adaptive ? 0
                             : memo_cap(a.m.row_cells ? cluster_cells(a, g) : rows)),
          nodes(a.m.n_nodes),
          buf({3 * st, 3 * st * rows, 3 * n, 2 * rows * st, 2 * n * cap, n,
               3 * n * cap, n * cap * nodes, n * cap * nodes}),
          memo{cap, buf[3], buf[4], buf[5], buf[6], buf[7], buf[8]}
    {
    }
    bool ok() const { return buf.ok(); }

    // The cluster's row scratch, with its prepared scores filled: the rule
    // scratch of an adapted row rule (nodes, node_bars, weights, centre,
    // node_scores) or a fixed rule's node scores (fixed).
    RowRuleScratch fill(const BifactorArgs &a, int g, double *row_nodes,
                        double *row_node_bars, double *row_weights,
                        double *centre, double *node_scores,
                        const double *fixed)
    {
        const bool prepared = cluster_level_prepared(a.m);
        if (prepared) prepare_cluster_cell_scores(a, g, buf[1]);
        const bool memoised = cap > 0 && prepare_discrete_memo(a, g, memo);
        return {row_nodes, row_node_bars, row_weights, centre, node_scores,
                fixed, buf[0], prepared ? buf[1] : nullptr, buf[2],
                memoised ? &memo : nullptr};
    }
};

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
// dc/du at both levels, from the derivative kernels (families 0 to 9;
// independence has none to take): with another family at either level its
// cell is NaN, and the caller differentiates otherwise. A discrete cell
// needs only densities, which every family has. A score at its edge (u- = 0,
// or u+ = 1 with no complement left) stays there: its derivative is 0. A
// row integral at its floor is a constant, and contributes 0.
//
// A row rule adapted to each row moves with the scores; the derivative
// holds it where it is, which differs from the derivative of the computed
// value by the order of the quadrature error. For fixed rules it is exact.
//
// The copula parameters come out of the same sums, from the derivative
// records of both levels: with p_C the parameter of C_i and p_R that of R_i,
//   continuous:
//     d log l/dp_C = (dc_Ri/da)(a, v1) / c_Ri(a, v1) dh_Ci(u | v0)/dp_C
//                    + (dc_Ci/dp_C)(u, v0) / c_Ci(u, v0),
//     d log l/dp_R = (dc_Ri/dp_R)(a, v1) / c_Ri(a, v1);
//   discrete:
//     dl/dp_C = c_Ri(a+, v1) dh_Ci(u+ | v0)/dp_C - c_Ri(a-, v1) dh_Ci(u- | v0)/dp_C,
//     dl/dp_R = dh_Ri(a+ | v1)/dp_R - dh_Ri(a- | v1)/dp_R,
// posterior-weighted over both factors' nodes and summed over the rows.
// The families without derivative kernels give NaN.

// Scratch of the derivatives of one cluster, with st the cell stride: E
// (kGradPerCell st) and T (2 st) for one row at a time, and G, d log
// R_r/du+ (at j), d log R_r/du- (at st + j), d log R_r/dp_C (at 2 st + j)
// and d log R_r/dp_R (at 3 st + j) of each cell j of each of the cluster's
// rows (kGradPerCell st per row) at each cluster-factor node.
constexpr int kGradPerCell = 4;

struct RowGradScratch {
    double *E;
    double *T;
    double *G;
};

inline bool has_deriv_kernel(int family)
{
    return family >= 0 && family <= 9;
}

// (dc/du)(u, v) / c(u, v), with c(u, v) in *c, (dc/dpar) / c in *dlog_par
// and dh(u | v)/dpar in *dh_par (each unless null), from the derivative
// kernels on u and v with their complements ubar and vbar
// (hfunc_deriv_pair); 0 for the independence copula and where c is 0, NaN
// for the families without a derivative kernel.
inline double density_dlog_du(double u, double ubar, double v, double vbar,
                              int family, int rotation, double par,
                              double par2, double *c, double *dlog_par = nullptr,
                              double *dh_par = nullptr)
{
    if (family == 10) {
        *c = 1.0;
        if (dlog_par) *dlog_par = 0.0;
        if (dh_par) *dh_par = 0.0;
        return 0.0;
    }
    if (!has_deriv_kernel(family)) {
        *c = NAN;
        if (dlog_par) *dlog_par = NAN;
        if (dh_par) *dh_par = NAN;
        return NAN;
    }
    KernelDerivs k;
    hfunc_deriv_pair(u, ubar, v, vbar, family, rotation, par, par2, &k);
    *c = k.c;
    if (dlog_par) *dlog_par = k.c == 0.0 ? 0.0 : k.dc_dpar / k.c;
    if (dh_par) *dh_par = k.dh_dpar;
    return k.c == 0.0 ? 0.0 : k.dc_du / k.c;
}

// dh(u | v)/dpar from the derivative kernels on u and v with their
// complements; 0 for the independence copula and at u = 0 or a u with no
// complement left (where h is 0 or 1 whatever the parameter), NaN for the
// families without a derivative kernel.
inline double hfunc_dpar(double u, double ubar, double v, double vbar, int family,
                         int rotation, double par, double par2)
{
    if (family == 10 || u <= 0.0 || ubar <= 0.0) return 0.0;
    if (!has_deriv_kernel(family)) return NAN;
    KernelDerivs k;
    hfunc_deriv_pair(below_one(u, ubar), ubar, v, vbar, family, rotation, par, par2, &k);
    return k.dh_dpar;
}

// cluster_level_grad_factors for cell j (of response i; st the cell
// stride) under a Gaussian cluster level, from the cell's quantiles c (prepare_cluster_cell_scores)
// and x0's quantile y0, x0 strictly inside (0, 1): the records of
// hfunc_deriv_pair on the quantiles it forms from the same pairs. False
// (E left alone) for a discrete cell with a score at an edge, where the
// kernels move the argument inside.
inline bool gaussian_grad_factors(const BifactorArgs &a, std::ptrdiff_t cell,
                                  int i, int j, double x0, const double *c,
                                  double y0, double *E)
{
    const BifactorModel &m = a.m;
    const int st = cell_stride(m);
    const double rho = m.par_cluster[i];
    const double up = m.u_upper[cell], lo = m.u_lower[cell];
    KernelDerivs k;
    if (m.is_continuous[i]) {
        // density_dlog_du on hfunc_deriv_pair(u+, 1 - u+, x0, 1 - x0)
        gaussian_deriv_scores(up, x0, c[0], y0, rho, false, &k);
        E[j] = k.c;
        E[st + j] = k.c == 0.0 ? 0.0 : k.dc_du / k.c;
        E[2 * st + j] = k.c == 0.0 ? 0.0 : k.dc_dpar / k.c;
        E[3 * st + j] = k.dh_dpar;
        return true;
    }
    const double up_bar = a.u_upper_bar ? a.u_upper_bar[cell] : 1.0 - up;
    const double lo_bar = a.u_lower_bar ? a.u_lower_bar[cell] : 1.0 - lo;
    if (!(up > 0.0 && up_bar > 0.0 && lo > 0.0 && lo_bar > 0.0)) return false;
    gaussian_deriv_scores(below_one(up, up_bar), x0, c[0], y0, rho, false, &k);
    E[j] = k.c;
    E[2 * st + j] = k.dh_dpar;
    gaussian_deriv_scores(below_one(lo, lo_bar), x0, c[1], y0, rho, false, &k);
    E[st + j] = k.c;
    E[3 * st + j] = k.dh_dpar;
    return true;
}

// Cluster-level factors of row r's derivatives at x0 (complement x0bar),
// for its cell j of response i (st the cell stride): for a continuous
// response E[j] = c_Ci(u+, x0), E[st + j] = (dc_Ci/du)/c_Ci, E[2 st + j] =
// (dc_Ci/dp_C)/c_Ci and E[3 st + j] = dh_Ci(u+ | x0)/dp_C there; for a
// discrete one E[j] = c_Ci(u+, x0), E[st + j] = c_Ci(u-, x0), each 0 when
// its score is at its edge, E[2 st + j] = dh_Ci(u+ | x0)/dp_C and
// E[3 st + j] = dh_Ci(u- | x0)/dp_C.
//
// A Gaussian cluster level takes the quantiles of the row's cells (C_row,
// prepare_cluster_cell_scores) and of x0 (Y0, prepare_cluster_node_scores)
// where they are given: the derivative kernel's records on the quantiles it
// would form itself (gaussian_deriv_scores), the same values.
inline void cluster_level_grad_factors(const BifactorArgs &a, int r, double x0,
                                       double x0bar, double *E,
                                       const double *C_row = nullptr,
                                       const double *Y0 = nullptr)
{
    const BifactorModel &m = a.m;
    const int st = cell_stride(m);
    const RowCells rc = row_cells_of(m, r);
    for (int j = 0; j < rc.n; ++j) {
        const int i = rc.resp_of(j);
        const std::ptrdiff_t cell = rc.at(j);
        const double up = m.u_upper[cell], lo = m.u_lower[cell];
        if (C_row && Y0 && m.family_cluster[i] == 0 &&
            gaussian_grad_factors(a, cell, i, j, x0, C_row + 3 * j, Y0[3 * i], E))
            continue;
        if (m.is_continuous[i]) {
            E[st + j] = density_dlog_du(up, 1.0 - up, x0, x0bar,
                                       m.family_cluster[i], m.rotation_cluster[i],
                                       m.par_cluster[i], m.par2_cluster[i], &E[j],
                                       &E[2 * st + j], &E[3 * st + j]);
            continue;
        }
        const double up_bar = a.u_upper_bar ? a.u_upper_bar[cell] : 1.0 - up;
        const double lo_bar = a.u_lower_bar ? a.u_lower_bar[cell] : 1.0 - lo;
        E[j] = up_bar > 0.0 ? copula_density_full(
                                  below_one(up, up_bar), up_bar, x0, x0bar,
                                  m.family_cluster[i], m.rotation_cluster[i],
                                  m.par_cluster[i], m.par2_cluster[i])
                            : 0.0;
        E[st + j] = lo > 0.0 ? copula_density_full(
                                  below_one(lo, lo_bar), lo_bar, x0, x0bar,
                                  m.family_cluster[i], m.rotation_cluster[i],
                                  m.par_cluster[i], m.par2_cluster[i])
                            : 0.0;
        E[2 * st + j] = hfunc_dpar(up, up_bar, x0, x0bar, m.family_cluster[i],
                                  m.rotation_cluster[i], m.par_cluster[i],
                                  m.par2_cluster[i]);
        E[3 * st + j] = hfunc_dpar(lo, lo_bar, x0, x0bar, m.family_cluster[i],
                                  m.rotation_cluster[i], m.par_cluster[i],
                                  m.par2_cluster[i]);
    }
}

// The row integrand at x1 (complement x1bar), computed as row_integrand
// computes it, with w times the numerators of d log R_r/du+, d log R_r/du-,
// d log R_r/dp_C and d log R_r/dp_R of each of the row's cells rc added into G
// (cluster-level factors E; T is scratch).
//
// With the quantiles of the cells (X, prepare_cell_scores) and of the rule's
// nodes (Y, prepare_node_scores; k the node), the terms of the responses
// with prepared forms are taken on the quantile scale, and the Gaussian
// row level's densities and derivatives from the quantiles too
// (gaussian_deriv_scores, gaussian_dh_drho_scores): the kernels' values on
// the quantiles they would form themselves.
inline double row_integrand_grad(const BifactorModel &m, const RowCells &rc,
                                 const double *Hu,
                                 const double *Hl, const double *Hu_bar,
                                 const double *Hl_bar, const double *D,
                                 const double *E, double x1, double x1bar,
                                 double w, double *T, double *G,
                                 const double *X = nullptr, const double *Y = nullptr,
                                 int k = 0)
{
    const int n = rc.n, st = cell_stride(m);
    double Q = 1.0;
    for (int j = 0; j < n; ++j) {
        const int i = rc.resp_of(j);
        T[j] = X && Y && has_prepared_form(m.family_row[i])
                   ? row_term_prepared(m, i, j, Hu, Hl, Hu_bar, Hl_bar, D, X, Y, k, x1, x1bar)
                   : row_term(m, i, j, Hu, Hl, Hu_bar, Hl_bar, D, x1, x1bar);
        Q = Q * T[j];
    }
    if (w == 0.0) return Q;
    // after[i]: the product of the terms after term i.
    double *after = T + st;
    if (n > 0) after[n - 1] = 1.0;
    for (int i = n - 2; i >= 0; --i) after[i] = after[i + 1] * T[i + 1];
    double before = 1.0;
    for (int j = 0; j < n; ++j) {
        const int i = rc.resp_of(j);
        const double others = before * after[j];
        before = before * T[j];
        // the Gaussian row level on the quantiles, inside (0, 1)
        const bool gaussian = X && Y && m.family_row[i] == 0 && x1 > 0.0 && x1 < 1.0;
        const double y = gaussian ? Y[(std::ptrdiff_t) i * m.n_nodes + k] : 0.0;
        if (m.is_continuous[i]) {
            if (Q == 0.0) continue;
            double c1, dlog_par, dlog;
            if (gaussian) {
                KernelDerivs rec;
                gaussian_deriv_scores(Hu[j], x1, X[j], y, m.par_row[i], true, &rec);
                c1 = rec.c;
                dlog = rec.c == 0.0 ? 0.0 : rec.dc_du / rec.c;
                dlog_par = rec.c == 0.0 ? 0.0 : rec.dc_dpar / rec.c;
            } else {
                dlog = density_dlog_du(Hu[j], Hu_bar ? Hu_bar[j] : 1.0 - Hu[j], x1, x1bar,
                                       m.family_row[i], m.rotation_row[i], m.par_row[i],
                                       m.par2_row[i], &c1, &dlog_par);
            }
            G[j] += w * Q * (E[j] * dlog + E[st + j]);
            G[2 * st + j] += w * Q * (dlog * E[3 * st + j] + E[2 * st + j]);
            G[3 * st + j] += w * Q * dlog_par;
            continue;
        }
        if (others == 0.0) continue;
        const double hu_bar = Hu_bar ? Hu_bar[j] : 1.0 - Hu[j];
        const double hl_bar = Hl_bar ? Hl_bar[j] : 1.0 - Hl[j];
        const bool upper_moves = E[j] != 0.0 || E[2 * st + j] != 0.0;
        const bool lower_moves = E[st + j] != 0.0 || E[3 * st + j] != 0.0;
        const bool upper_inside = gaussian && Hu[j] > 0.0 && Hu[j] < 1.0 && hu_bar > 0.0;
        const bool lower_inside = gaussian && Hl[j] > 0.0 && Hl[j] < 1.0 && hl_bar > 0.0;
        const double c_upper =
            !upper_moves ? 0.0
            : upper_inside
                ? elliptic_density_scores(0, X[j], y, m.par_row[i], m.par2_row[i])
                : copula_density_full(Hu[j], hu_bar, x1, x1bar, m.family_row[i],
                                      m.rotation_row[i], m.par_row[i], m.par2_row[i]);
        const double c_lower =
            !lower_moves ? 0.0
            : lower_inside
                ? elliptic_density_scores(0, X[st + j], y, m.par_row[i], m.par2_row[i])
                : copula_density_full(Hl[j], hl_bar, x1, x1bar, m.family_row[i],
                                      m.rotation_row[i], m.par_row[i], m.par2_row[i]);
        if (E[j] != 0.0) G[j] += w * others * E[j] * c_upper;
        if (E[st + j] != 0.0) G[st + j] -= w * others * E[st + j] * c_lower;
        double d_cluster = 0.0;
        if (E[2 * st + j] != 0.0) d_cluster += c_upper * E[2 * st + j];
        if (E[3 * st + j] != 0.0) d_cluster -= c_lower * E[3 * st + j];
        G[2 * st + j] += w * others * d_cluster;
        auto dh_dpar = [&](double u, double ubar, bool inside, double x) {
            return inside ? gaussian_dh_drho_scores(u, x, x1, y, m.par_row[i])
                          : hfunc_dpar(u, ubar, x1, x1bar, m.family_row[i],
                                       m.rotation_row[i], m.par_row[i], m.par2_row[i]);
        };
        G[3 * st + j] += w * others *
                        (dh_dpar(Hu[j], hu_bar, upper_inside, upper_inside ? X[j] : 0.0) -
                         dh_dpar(Hl[j], hl_bar, lower_inside, lower_inside ? X[st + j] : 0.0));
    }
    return Q;
}

// Most responses whose row search takes the prepared forms (their node
// scores are kept on the stack).
constexpr int kSearchMaxResp = 32;

inline bool some_row_prepared(const BifactorModel &m)
{
    for (int i = 0; i < m.n_resp; ++i)
        if (has_prepared_form(m.family_row[i])) return true;
    return false;
}

// Whether a row's search can take the derivatives of its integrand in z
// from the cells (gaussian_row_logh_z): every row-level copula Gaussian
// with |rho| < 1 and some response discrete (a row of continuous cells
// widens its rule from differences, find_mode()).
inline bool gaussian_row_search(const BifactorArgs &a)
{
    if (a.all_continuous) return false;
    for (int i = 0; i < a.m.n_resp; ++i)
        if (a.m.family_row[i] != 0 || !(std::fabs(a.m.par_row[i]) < 1.0)) return false;
    return true;
}

// The log of a row's integrand at the row factor's value z on the normal
// scale, under Gaussian row-level copulas on the cells' quantiles X
// (prepare_cell_scores), with its first and second derivatives in z. With
// s = sqrt(1 - rho^2): a continuous cell's log c(u, Phi(z)) =
// -log s + (2 rho x z - rho^2 (x^2 + z^2)) / (2 s^2) has derivatives
// rho (x - rho z) / s^2 and -rho^2 / s^2; a discrete cell's P = Phi(A) -
// Phi(C), A = (x_hi - rho z) / s, C = (x_lo - rho z) / s, has P' = -(rho / s)
// (phi(A) - phi(C)) and P'' = -(rho / s)^2 (A phi(A) - C phi(C)). NaN where a
// probability is too small for the ratios (the caller then differences).
inline double gaussian_row_logh_z(const BifactorModel &m, const RowCells &rc,
                                  const double *Hu,
                                  const double *Hl, const double *Hu_bar,
                                  const double *Hl_bar, const double *D,
                                  const double *X, double z, double *d1, double *d2)
{
    constexpr double kInvSqrt2Pi = 0.39894228040143267794;
    constexpr double kSqrtHalf = 0.70710678118654752440;
    double l = 0.0, g1 = 0.0, g2 = 0.0;
    const int st = cell_stride(m);
    for (int j = 0; j < rc.n; ++j) {
        const int i = rc.resp_of(j);
        const double rho = m.par_row[i];
        const double r = (1.0 - rho) * (1.0 + rho), s = std::sqrt(r);
        if (m.is_continuous[i]) {
            const double x = X[j];
            l += -0.5 * std::log(r) + (2.0 * rho * x * z - rho * rho * (x * x + z * z)) / (2.0 * r) +
                 std::log(D[j]);
            g1 += rho * (x - rho * z) / r;
            g2 += -rho * rho / r;
            continue;
        }
        // a side at an edge: h = 1 (an upper score with no complement left)
        // or h = 0 (a lower score at 0); elsewhere from its quantile
        const double hu_bar = Hu_bar ? Hu_bar[j] : 1.0 - Hu[j];
        const double hl_bar = Hl_bar ? Hl_bar[j] : 1.0 - Hl[j];
        const bool hi_edge = !(hu_bar > 0.0) || Hu[j] >= 1.0;
        const bool lo_edge = !(Hl[j] > 0.0);
        const double A = (X[j] - rho * z) / s, C = (X[st + j] - rho * z) / s;
        // P from the lower tails where Phi(A) <= 1/2, else from the upper
        // ones, as the kernels form the difference
        double p;
        const double phi_hi = hi_edge ? 1.0 : 0.5 * std::erfc(-A * kSqrtHalf);
        if (!(phi_hi > 0.5))
            p = phi_hi - (lo_edge ? 0.0 : 0.5 * std::erfc(-C * kSqrtHalf));
        else
            p = (lo_edge ? 1.0 : 0.5 * std::erfc(C * kSqrtHalf)) -
                (hi_edge ? 0.0 : 0.5 * std::erfc(A * kSqrtHalf));
        if (!(p > 1e-280) || !(hl_bar >= 0.0)) return NAN;
        const double pdf_hi = hi_edge ? 0.0 : kInvSqrt2Pi * std::exp(-0.5 * A * A);
        const double pdf_lo = lo_edge ? 0.0 : kInvSqrt2Pi * std::exp(-0.5 * C * C);
        const double k1 = rho / s;
        const double q1 = -k1 * (pdf_hi - pdf_lo) / p;
        const double q2 = -k1 * k1 * ((hi_edge ? 0.0 : A * pdf_hi) - (lo_edge ? 0.0 : C * pdf_lo)) / p;
        l += std::log(p);
        g1 += q1;
        g2 += q2 - q1 * q1;
    }
    *d1 = g1;
    *d2 = g2;
    return l;
}

// log of row r's integral over the row factor, at cluster-factor value x0
// with its complement x0bar; p is the row's position in its cluster. Hu, Hl
// and D hold the row's cluster-level values (st each, st the cell stride;
// Hu and Hl 2 st when the complements are given); rs is the scratch of an
// adapted row rule and centre the slot of this row's centre (both unused
// for a fixed row rule). C_row holds the row's prepared cluster-level
// scores (null: the kernels). With grad, G (kGradPerCell st) receives d log
// R_r/du+, d log R_r/du-, d log R_r/dp_C and d log R_r/dp_R of the row's
// cells (RowGradScratch).
inline double row_log_integral(const BifactorArgs &a, int r, int p, double x0,
                               double x0bar, double *Hu, double *Hl, double *D,
                               const RowRuleScratch &rs, double *centre,
                               const double *C_row,
                               const RowGradScratch *grad = nullptr,
                               double *G = nullptr)
{
    // Cluster level: computed once per row and cluster node, reused for every
    // row-factor node below; on the quantile scale where the scores are
    // prepared (C_row, and rs.cluster_node_scores for x0); not at all for the
    // responses read from the memo (which derivatives do not use).
    const BifactorModel &m = a.m;
    const RowCells rc = row_cells_of(m, r);
    const int st = cell_stride(m);
    const bool complements = a.u_upper_bar != nullptr;
    const DiscreteMemo *memo = G ? nullptr : rs.memo;
    bool skip[kMaxMemoResp];
    const bool some_skipped = memo && rc.n <= kMaxMemoResp;
    for (int j = 0; j < rc.n; ++j) {
        const int i = rc.resp_of(j);
        if (some_skipped) skip[j] = memoised(m, memo, j, p);
        if (some_skipped && skip[j]) continue;
        if (C_row && has_prepared_form(m.family_cluster[i]))
            cluster_level_cell_prepared(a, rc.at(j), i, j, x0, x0bar, C_row + 3 * j,
                                        rs.cluster_node_scores, Hu, Hl, D);
        else
            cluster_level_cell(a, rc.at(j), i, j, x0, x0bar, Hu, Hl, D);
    }
    if (!some_skipped) memo = nullptr;
    const double *Hu_bar = complements ? Hu + st : nullptr;
    const double *Hl_bar = complements ? Hl + st : nullptr;

    // Row level: integrate the product over responses against the row factor,
    // each node with its complement (1 - v under a fixed rule).
    const double *nodes = m.nodes, *weights = m.weights, *node_bars = nullptr;
    bool cells_prepared = false;  // rs.cell_scores hold this row's quantiles
    if (a.row_adaptive) {
        double scale = 1.0;
        const RuleRange range = rule_range(a);
        // a rule held as given (a finite centre and a positive scale)
        // leaves the search out
        const bool held = rs.rule_centre && a.row_rules_held &&
                          std::isfinite(rs.rule_centre[p]) &&
                          std::isfinite(rs.rule_scale[p]) && rs.rule_scale[p] > 0.0;
        if (held) {
            *centre = rs.rule_centre[p];
            scale = rs.rule_scale[p];
        } else {
            // The search evaluates the row's integrand at one value at a time:
            // on the quantile scale where the row level has prepared forms, the
            // cells' quantiles formed once for the search and each value's once
            // (a rule of one node), with the kernels' values.
            const bool search_prepared = rs.node_scores && m.n_resp <= kSearchMaxResp &&
                                         some_row_prepared(m);
            if (search_prepared)
                prepare_cell_scores(m, rc, Hu, Hl, Hu_bar, Hl_bar, nullptr, rs.cell_scores);
            cells_prepared = search_prepared;
            BifactorModel one = m;
            one.n_nodes = 1;
            // Gaussian row levels: the derivatives in z from the cells
            const bool analytic =
                search_prepared && gaussian_row_search(a) &&
                find_mode_analytic(
                    [&](double z, double *d1, double *d2) {
                        return gaussian_row_logh_z(m, rc, Hu, Hl, Hu_bar, Hl_bar, D, rs.cell_scores,
                                                   z, d1, d2);
                    },
                    a.row_newton, range, centre, &scale);
            if (!analytic) find_mode(
                [&](double v, double vbar) {
                    double Y1[3 * kSearchMaxResp];
                    if (!search_prepared || !prepare_node_scores(one, &v, &vbar, Y1))
                        return std::log(row_integrand(m, rc, Hu, Hl, Hu_bar, Hl_bar, D, v, vbar));
                    double Q = 1.0;
                    for (int j = 0; j < rc.n; ++j) {
                        const int i = rc.resp_of(j);
                        Q = Q * (has_prepared_form(m.family_row[i])
                                     ? row_term_prepared(one, i, j, Hu, Hl, Hu_bar, Hl_bar, D,
                                                         rs.cell_scores, Y1, 0, v, vbar)
                                     : row_term(m, i, j, Hu, Hl, Hu_bar, Hl_bar, D, v, vbar));
                    }
                    return std::log(Q);
                },
                a.row_newton, a.all_continuous, range, centre, &scale);
        }
        if (rs.rule_centre && !held) {
            rs.rule_centre[p] = *centre;
            rs.rule_scale[p] = scale;
        }
        adapted_rule(*centre, scale, m.nodes, m.weights, m.n_nodes, range,
                     rs.nodes, rs.node_bars, rs.weights);
        nodes = rs.nodes;
        weights = rs.weights;
        node_bars = rs.node_bars;
    }
    auto bar = [node_bars, nodes](int l) {
        return node_bars ? node_bars[l] : 1.0 - nodes[l];
    };
    const double floor = complements ? kProbabilityFloor : kRowIntegralFloor;
    double S = 0.0;
    const double *Y = rs.fixed_scores;
    if (a.row_adaptive && rs.node_scores &&
        prepare_node_scores(m, nodes, node_bars, rs.node_scores))
        Y = rs.node_scores;
    if (!G && (Y || memo)) {
        if (Y && !cells_prepared)
            prepare_cell_scores(m, rc, Hu, Hl, Hu_bar, Hl_bar, memo ? skip : nullptr,
                                rs.cell_scores);
        for (int l = 0; l < m.n_nodes; ++l)
            S = S + row_integrand_prepared(m, rc, Hu, Hl, Hu_bar, Hl_bar, D,
                                           rs.cell_scores, Y, memo, p, l,
                                           nodes[l], bar(l)) *
                        weights[l];
        return std::log(floor_at(S, floor));
    }
    if (!G) {
        for (int l = 0; l < m.n_nodes; ++l)
            S = S + row_integrand(m, rc, Hu, Hl, Hu_bar, Hl_bar, D, nodes[l], bar(l)) *
                        weights[l];
        return std::log(floor_at(S, floor));
    }
    cluster_level_grad_factors(a, r, x0, x0bar, grad->E, C_row,
                               C_row ? rs.cluster_node_scores : nullptr);
    for (int i = 0; i < kGradPerCell * st; ++i) G[i] = 0.0;
    if (Y && !cells_prepared)
        prepare_cell_scores(m, rc, Hu, Hl, Hu_bar, Hl_bar, nullptr, rs.cell_scores);
    for (int l = 0; l < m.n_nodes; ++l)
        S = S + row_integrand_grad(m, rc, Hu, Hl, Hu_bar, Hl_bar, D, grad->E,
                                   nodes[l], bar(l), weights[l], grad->T, G,
                                   Y ? rs.cell_scores : nullptr, Y, l) *
                    weights[l];
    for (int i = 0; i < kGradPerCell * st; ++i)
        G[i] = floor > S ? 0.0 : G[i] / S;
    return std::log(floor_at(S, floor));
}

// log-likelihood of cluster g's rows at cluster-factor value x0 with its
// complement x0bar; with grad, the rows' derivatives of log R_r go to G,
// kGradPerCell st per row (st the cell stride) in the cluster's order.
inline double cluster_log_integrand(const BifactorArgs &a, int g, double x0,
                                    double x0bar, double *Hu, double *Hl,
                                    double *D,
                                    const RowRuleScratch &rs,
                                    const RowGradScratch *grad = nullptr,
                                    double *G = nullptr)
{
    const int s = a.cluster_start[g];
    const int e = a.cluster_start[g + 1];
    const int st = cell_stride(a.m);
    const int n_cells = kGradPerCell * st;
    const double *C = rs.cluster_cell_scores &&
                              prepare_cluster_node_scores(
                                  a.m, x0, x0bar, a.u_upper_bar != nullptr,
                                  rs.cluster_node_scores)
                          ? rs.cluster_cell_scores
                          : nullptr;
    if (rs.memo && !G) fill_discrete_memo(a, x0, x0bar, rs.fixed_scores, *rs.memo);
    double A = 0.0;
    for (int k = s; k < e; ++k)
        A = A + row_log_integral(a, a.row_index[k], k - s, x0, x0bar, Hu, Hl, D, rs,
                                 a.row_adaptive ? rs.centre + (k - s) : nullptr,
                                 C ? C + (std::ptrdiff_t) (k - s) * 3 * st
                                   : nullptr,
                                 grad, G ? G + (std::ptrdiff_t) (k - s) * n_cells
                                         : nullptr);
    return A;
}

// The derivatives of -log L_g in the scores of cluster g's cells, written
// to a.row_grad_upper and a.row_grad_lower, and in the copula parameters,
// written to the cluster's 2 n_resp cells of a.par_grad_cluster, from G
// (cluster_log_integrand's at each node) and the node terms L with their
// maximum M and scaled sum T. L is overwritten by the posterior weights of
// the nodes.
inline void row_grad_of_cluster(const BifactorArgs &a, int g,
                                const double *weights0, int n0, double *L,
                                double M, double T, const double *G)
{
    const int n = a.m.n_resp, s = a.cluster_start[g], e = a.cluster_start[g + 1];
    const int st = cell_stride(a.m);
    const std::ptrdiff_t per_node = (std::ptrdiff_t) (e - s) * kGradPerCell * st;
    for (int j = 0; j < n0; ++j) L[j] = weights0[j] * std::exp(L[j] - M) / T;
    double *par_grad = a.par_grad_cluster + (std::ptrdiff_t) g * 2 * n;
    for (int i = 0; i < 2 * n; ++i) par_grad[i] = 0.0;
    for (int k = s; k < e; ++k) {
        const double *Gk = G + (std::ptrdiff_t) (k - s) * kGradPerCell * st;
        const RowCells rc = row_cells_of(a.m, a.row_index[k]);
        for (int c = 0; c < rc.n; ++c) {
            const int i = rc.resp_of(c);
            double upper = 0.0, lower = 0.0;
            for (int j = 0; j < n0; ++j) {
                if (L[j] == 0.0) continue;  // a node without posterior weight
                upper += L[j] * Gk[j * per_node + c];
                lower += L[j] * Gk[j * per_node + st + c];
            }
            const std::ptrdiff_t cell = rc.at(c);
            a.row_grad_upper[cell] = -upper;
            a.row_grad_lower[cell] = -lower;
            for (int level = 0; level < 2; ++level) {
                double d = 0.0;
                for (int j = 0; j < n0; ++j)
                    if (L[j] != 0.0) d += L[j] * Gk[j * per_node + (2 + level) * st + c];
                par_grad[level * n + i] -= d;
            }
        }
    }
}

// -log L_g under the rule nodes0, weights0 (n0 >= 1 nodes) for the cluster
// factor, the nodes' complements node_bars0 (null: 1 - v). L holds the
// log-likelihood of the cluster's rows at each node.
// With grad (and the outputs in a), the derivatives of -log L_g in the
// scores of the cluster's cells are written to a.row_grad_upper and
// a.row_grad_lower.
inline double cluster_negloglik(const BifactorArgs &a, int g,
                                const double *nodes0, const double *node_bars0,
                                const double *weights0, int n0, double *L,
                                double *Hu, double *Hl,
                                double *D, const RowRuleScratch &rs,
                                const RowGradScratch *grad = nullptr)
{
    const int n_rows_g = a.cluster_start[g + 1] - a.cluster_start[g];
    const std::ptrdiff_t per_node =
        (std::ptrdiff_t) n_rows_g * kGradPerCell * cell_stride(a.m);
    RowRuleScratch rs_j = rs;
    for (int j = 0; j < n0; ++j) {
        if (a.row_adaptive && a.row_centre) {
            const std::ptrdiff_t at =
                (std::ptrdiff_t) a.cluster_start[g] * n0 + (std::ptrdiff_t) j * n_rows_g;
            rs_j.rule_centre = a.row_centre + at;
            rs_j.rule_scale = a.row_scale + at;
        }
        L[j] = cluster_log_integrand(
            a, g, nodes0[j], node_bars0 ? node_bars0[j] : 1.0 - nodes0[j], Hu, Hl,
            D, rs_j, grad, grad ? grad->G + j * per_node : nullptr);
    }
    const double M = node_max(L, n0);
    const double T = weighted_exp_sum(L, weights0, n0, M);
    const double negloglik = -std::log(T) - M;
    if (grad) row_grad_of_cluster(a, g, weights0, n0, L, M, T, grad->G);
    return negloglik;
}

// The entry's frame, shared by the routines: the clusters run through
// cluster_body(g, partial), each adding its term to a slot of its own, and
// the slots added in cluster order into negloglik, so that the total is the
// same on any number of threads (and on one thread the sum it always was).
// Without a node of the cluster-factor rule (n_cluster_nodes < 1) the
// integral over it is undefined (an empty sum with no maximum), and so is a
// row's integral without a row-factor node: the result is NaN, as it is
// when the slots cannot be allocated.
template <class ClusterBody>
void bifactor_run(BifactorArgs &a, int n_cluster_nodes, ClusterBody cluster_body,
                  double *negloglik)
{
    Scratch<1> terms({a.n_clusters});
    if (n_cluster_nodes < 1 || a.m.n_nodes < 1 || !terms.ok()) {
        *negloglik = NAN;
        return;
    }
    double *term = terms[0];
    parallel_cluster_sum<1>(a.n_clusters, a.total, [&](int g, double *) {
        term[g] = 0.0;
        cluster_body(g, &term[g]);
    });
    double total = a.total[0];
    for (int g = 0; g < a.n_clusters; ++g) total += term[g];
    *negloglik = total;
}

#endif
