// The bi-factor negative log-likelihood, as bifactor_negloglik computes it,
// but with an adaptive Gauss-Hermite rule for the cluster factor of each
// cluster (adaptive_rule.h), and for the row factor either a fixed rule on
// (0,1) or one adapted to each row's integrand at each cluster-factor node.
//
// Cluster factor: x0, w0 (n0 nodes) is the standard normal rule; centre and
// scale (one per cluster) are read and written as in
// margin1factor_negloglik_grad_adaptive: with max_newton > 0 the mode search
// starts from centre[g], otherwise the rules are taken as given.
// Row factor: with row_adaptive zero, x1, w1 (n1 nodes) is a rule on (0,1)
// used as it is; otherwise x1, w1 is a standard normal rule, adapted for each
// row and cluster-factor node by at most max_newton Newton steps (by at most
// kRowNewtonGiven when max_newton <= 0: cluster rules given are no reason to
// leave the rows' rules where a search would not put them), each row's
// search starting where its search at the previous cluster-factor node
// ended.
//
// u_upper_bar and u_lower_bar hold 1 - u_upper and 1 - u_lower, each computed
// from the margin's upper tail (cells of continuous responses are not read);
// discrete probabilities far in the upper tail then keep their precision,
// and the adapted rules, whose nodes go to the terms with their complements,
// reach clusters and rows far in either tail (centres within |z| <= 35,
// nodes within 37.5; bifactor_likelihood.h). Both null: differences of h,
// as bifactor_negloglik, and rules within 6 (centres) and 8 (nodes).
//
// With *want_row_grad non-zero, row_grad_upper and row_grad_lower (n_rows x
// n_resp, column-major like u_upper) receive the derivatives of each
// cluster's -log L_g in the scores u+ and u- of each of its cells, the rules
// held where they are (bifactor_likelihood.h says how, and for which
// families); cells of rows in no cluster are 0. Each row belongs to one
// cluster. negloglik_cluster (one per cluster; null: none) receives each
// cluster's -log L_g (NaN for all without a node of a rule).
#include "engines.h"
#include "bifactor_likelihood.h"

extern "C" void bifactor_negloglik_adaptive(
    const double *u_upper, const double *u_lower, const double *u_upper_bar,
    const double *u_lower_bar, const double *margin_density,
    const int *n_rows, const int *n_resp, const int *is_continuous,
    const int *family_cluster, const int *family_row,
    const int *rotation_cluster, const int *rotation_row,
    const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *x0,
    const double *w0, const int *n0, double *centre, double *scale,
    const int *max_newton, const double *x1, const double *w1, const int *n1,
    const int *row_adaptive, double *negloglik, const int *want_row_grad,
    double *row_grad_upper, double *row_grad_lower, double *par_grad,
    double *negloglik_cluster)
{
    BifactorArgs a = bifactor_args(
        {u_upper, u_lower, *n_rows, *n_resp, is_continuous, family_cluster,
         family_row, rotation_cluster, rotation_row, par_cluster, par_row,
         par2_cluster, par2_row, x1, w1, *n1},
        margin_density, u_upper_bar, u_lower_bar, row_index, cluster_start,
        *n_clusters, *row_adaptive != 0,
        *max_newton > 0 ? *max_newton : kRowNewtonGiven);
    const int n_cluster_nodes = *n0, iterations = *max_newton;
    const bool row_grad = *want_row_grad != 0;
    const int n_par = 2 * a.m.n_resp;
    Scratch<1> par_grads({row_grad ? *n_clusters * n_par : 0});
    if (row_grad) {
        const std::ptrdiff_t n_cells = (std::ptrdiff_t) a.m.n_rows * a.m.n_resp;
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
        const int n_h = a.u_upper_bar ? 2 * a.m.n_resp : a.m.n_resp;
        Scratch<4> scratch({n_cluster_nodes, n_h, n_h, a.m.n_resp});
        Scratch<8> rules({n_cluster_nodes, n_cluster_nodes, n_cluster_nodes,
                          a.m.n_nodes, a.m.n_nodes, a.m.n_nodes, n_rows_g,
                          node_scores_size(a.m)});
        ClusterPrep prep(a, g);
        const int n_cells = kGradPerCell * a.m.n_resp;
        Scratch<3> grads({row_grad ? n_cells : 0, row_grad ? 2 * a.m.n_resp : 0,
                          row_grad ? n_cluster_nodes * n_rows_g * n_cells : 0});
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
                                              n_cluster_nodes, scratch[0], Hu, Hl, D, rs,
                                              row_grad ? &grad : nullptr);
        if (negloglik_cluster) negloglik_cluster[g] = term;
        partial[0] += term;
    }, negloglik);
    if (negloglik_cluster && (n_cluster_nodes < 1 || a.m.n_nodes < 1))
        for (int g = 0; g < *n_clusters; ++g) negloglik_cluster[g] = NAN;
    // The clusters' parameter derivatives added in cluster order, so that the
    // sums do not depend on the threads.
    if (!row_grad) return;
    for (int i = 0; i < n_par; ++i) par_grad[i] = 0.0;
    if (!par_grads.ok()) {
        for (int i = 0; i < n_par; ++i) par_grad[i] = NAN;
        return;
    }
    for (int g = 0; g < *n_clusters; ++g)
        for (int i = 0; i < n_par; ++i) par_grad[i] += par_grads[0][(std::ptrdiff_t) g * n_par + i];
}
