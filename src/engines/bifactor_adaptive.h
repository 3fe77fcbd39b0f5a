// The body shared by the routines of the bi-factor likelihood under an
// adaptive rule for the cluster factor of each cluster (adaptive_rule.h) and
// a fixed or per-row adapted rule for the row factor, whatever the layout of
// the cells (bifactor_model.h): the clusters' rules searched or taken as
// given, the total, and, with the derivatives, those in every cell's scores
// and in the copula parameters.
#ifndef TALVRETH_ENGINES_BIFACTOR_ADAPTIVE_H
#define TALVRETH_ENGINES_BIFACTOR_ADAPTIVE_H

#include "bifactor_likelihood.h"

// Multiplies cluster g's derivatives (its cells' in the scores and its
// copula-parameter terms, where they are asked for) by its weight w; those
// of a cluster of weight 0 become 0.
inline void weigh_cluster_grads(const BifactorArgs &a, int g, double w, bool row_grad)
{
    if (!row_grad) return;
    auto weigh = [w](double &x) { x = w == 0.0 ? 0.0 : w * x; };
    for (int k = a.cluster_start[g]; k < a.cluster_start[g + 1]; ++k) {
        const RowCells rc = row_cells_of(a.m, a.row_index[k]);
        for (int j = 0; j < rc.n; ++j) {
            weigh(a.row_grad_upper[rc.at(j)]);
            weigh(a.row_grad_lower[rc.at(j)]);
        }
    }
    double *par = a.par_grad_cluster + (std::ptrdiff_t) g * 2 * a.m.n_resp;
    for (int i = 0; i < 2 * a.m.n_resp; ++i) weigh(par[i]);
}

// a: the argument block (its row factor's rule x1, w1 in a.m); x0, w0 (n0
// nodes) the standard normal rule of the cluster factor; centre and scale
// one per cluster, read and written; iterations the Newton steps of each
// cluster's search (<= 0: the rules as given). With row_grad, row_grad_upper
// and row_grad_lower (n_cells each, in the layout of the scores) receive
// d(-log L_g)/du+ and du- of every cell (0 for cells of rows in no cluster)
// and par_grad (2 n_resp) the derivatives in the copula parameters;
// negloglik_cluster (one per cluster; null: none) receives each cluster's
// -log L_g (NaN for all without a node of a rule). cluster_weight (one per
// cluster; null: 1 each) weighs each cluster's term and its derivatives: a
// cluster of weight w counts as w copies of itself, one of weight 0 adds
// nothing (whatever its term), and a weight of 1 leaves every bit as it is.
inline void bifactor_adaptive_negloglik(
    BifactorArgs &a, std::ptrdiff_t n_cells, const double *x0, const double *w0,
    int n0, double *centre, double *scale, int iterations, double *negloglik,
    bool row_grad, double *row_grad_upper, double *row_grad_lower,
    double *par_grad, double *negloglik_cluster = nullptr,
    const double *cluster_weight = nullptr)
{
    const int n_cluster_nodes = n0;
    const int n_par = 2 * a.m.n_resp, st = cell_stride(a.m);
    const int *cluster_start = a.cluster_start;
    Scratch<1> par_grads({row_grad ? a.n_clusters * n_par : 0});
    if (row_grad) {
        for (std::ptrdiff_t c = 0; c < n_cells; ++c)
            row_grad_upper[c] = row_grad_lower[c] = 0.0;
        a.row_grad_upper = row_grad_upper;
        a.row_grad_lower = row_grad_lower;
        a.par_grad_cluster = par_grads[0];
    }

    Scratch<1> node_scores({node_scores_size(a.m)});
    const double *fixed = fixed_node_scores(a, node_scores[0]);

    bifactor_run(a, n_cluster_nodes, [&](int g, double *partial) {
        const int n_rows_g = cluster_start[g + 1] - cluster_start[g];
        const int n_h = a.u_upper_bar ? 2 * st : st;
        Scratch<4> scratch({n_cluster_nodes, n_h, n_h, st});
        Scratch<8> rules({n_cluster_nodes, n_cluster_nodes, n_cluster_nodes,
                          a.m.n_nodes, a.m.n_nodes, a.m.n_nodes, n_rows_g,
                          node_scores_size(a.m)});
        ClusterPrep prep(a, g);
        const int n_row_cells = kGradPerCell * st;
        Scratch<3> grads({row_grad ? n_row_cells : 0, row_grad ? 2 * st : 0,
                          row_grad ? n_cluster_nodes * n_rows_g * n_row_cells : 0});
        if (!scratch.ok() || !rules.ok() || !grads.ok() || !prep.ok()) {
            partial[0] += NAN;
            if (negloglik_cluster) negloglik_cluster[g] = NAN;
            return;
        }
        const RowGradScratch grad = {grads[0], grads[1], grads[2]};
        double *Hu = scratch[1], *Hl = scratch[2], *D = scratch[3];
        const RowRuleScratch rs = prep.fill(a, g, rules[3], rules[4], rules[5],
                                            rules[6], rules[7], fixed);
        for (int k = 0; k < n_rows_g; ++k) rs.centre[k] = NAN;

        const RuleRange range = rule_range(a);
        if (iterations > 0) {
            find_mode(
                [&](double v, double vbar) {
                    return cluster_log_integrand(a, g, v, vbar, Hu, Hl, D, rs);
                },
                iterations, a.all_continuous, range, &centre[g], &scale[g]);
        } else {
            sanitise_rule(range, &centre[g], &scale[g]);
        }
        adapted_rule(centre[g], scale[g], x0, w0, n_cluster_nodes, range,
                     rules[0], rules[1], rules[2]);
        const double term = cluster_negloglik(a, g, rules[0], rules[1], rules[2],
                                              n_cluster_nodes, scratch[0], Hu, Hl, D,
                                              rs, row_grad ? &grad : nullptr);
        if (negloglik_cluster) negloglik_cluster[g] = term;
        const double w = cluster_weight ? cluster_weight[g] : 1.0;
        if (w != 1.0) weigh_cluster_grads(a, g, w, row_grad);
        partial[0] += w == 1.0 ? term : w == 0.0 ? 0.0 : w * term;
    }, negloglik);
    if (negloglik_cluster && (n_cluster_nodes < 1 || a.m.n_nodes < 1))
        for (int g = 0; g < a.n_clusters; ++g) negloglik_cluster[g] = NAN;
    // The clusters' parameter derivatives added in cluster order, so that the
    // sums do not depend on the threads.
    if (!row_grad) return;
    for (int i = 0; i < n_par; ++i) par_grad[i] = 0.0;
    if (!par_grads.ok()) {
        for (int i = 0; i < n_par; ++i) par_grad[i] = NAN;
        return;
    }
    for (int g = 0; g < a.n_clusters; ++g)
        for (int i = 0; i < n_par; ++i) par_grad[i] += par_grads[0][(std::ptrdiff_t) g * n_par + i];
}

#endif
