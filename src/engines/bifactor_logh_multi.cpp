// The log-likelihood of each cluster's rows given its cluster factor V0 = t,
// for a grid of values t per cluster, in the bi-factor model with every
// term: the cluster-level densities and marginal densities of continuous
// responses included (unlike cond_median_logh_multi, which holds the
// row-level part only), each row's factor integrated out by a fixed rule on
// (0,1) or, with row_adaptive non-zero, by a standard normal rule adapted to
// each row (at most max_newton Newton steps). Cluster g's row of the
// n_clusters x n_grid matrices grid, grid_bar and logh (column-major)
// belongs to it alone, so the clusters run in parallel without a merge.
// grid_bar holds the complements 1 - t of the values, each to full
// precision (Phi(-z) for t = Phi(z)), so that a cluster far in a tail has
// its posterior where its mass is. The row integrals are those of
// bifactor_negloglik_adaptive (bifactor_likelihood.h), with the complements
// u_upper_bar and u_lower_bar read as there.
#include "engines.h"
#include "bifactor_likelihood.h"

extern "C" void bifactor_logh_multi(
    const double *u_upper, const double *u_lower, const double *u_upper_bar,
    const double *u_lower_bar, const double *margin_density,
    const int *n_rows, const int *n_resp, const int *is_continuous,
    const int *family_cluster, const int *family_row,
    const int *rotation_cluster, const int *rotation_row,
    const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *grid,
    const double *grid_bar, const int *n_grid, const double *x1,
    const double *w1, const int *n1, const int *row_adaptive,
    const int *max_newton, double *logh)
{
    BifactorArgs a = bifactor_args(
        {u_upper, u_lower, *n_rows, *n_resp, is_continuous, family_cluster,
         family_row, rotation_cluster, rotation_row, par_cluster, par_row,
         par2_cluster, par2_row, x1, w1, *n1},
        margin_density, u_upper_bar, u_lower_bar, row_index, cluster_start,
        *n_clusters, *row_adaptive != 0, *max_newton > 0 ? *max_newton : 0);
    const int n_cells = *n_grid;
    const std::ptrdiff_t stride = a.n_clusters;

    Scratch<1> node_scores({node_scores_size(a.m)});
    const double *fixed = fixed_node_scores(a, node_scores[0]);

    parallel_cluster_for(a.n_clusters, [&](int g) {
        const int n_rows_g = cluster_start[g + 1] - cluster_start[g];
        const int n_h = a.u_upper_bar ? 2 * a.m.n_resp : a.m.n_resp;
        Scratch<7> scratch({n_h, n_h, a.m.n_resp, a.m.n_nodes, a.m.n_nodes,
                            a.m.n_nodes, node_scores_size(a.m)});
        ClusterPrep prep(a, g);
        Scratch<1> centres({n_rows_g});
        // No row-factor node, or no memory: the cells show NaN.
        if (a.m.n_nodes < 1 || !scratch.ok() || !centres.ok() || !prep.ok()) {
            for (int j = 0; j < n_cells; ++j) logh[g + j * stride] = NAN;
            return;
        }
        const RowRuleScratch rs = prep.fill(a, g, scratch[3], scratch[4],
                                            scratch[5], centres[0], scratch[6],
                                            fixed);
        for (int k = 0; k < n_rows_g; ++k) rs.centre[k] = NAN;
        for (int j = 0; j < n_cells; ++j) {
            const std::ptrdiff_t c = g + j * stride;
            const double t = below_one(grid[c], grid_bar[c]);
            logh[c] = cluster_log_integrand(a, g, t, grid_bar[c], scratch[0],
                                            scratch[1], scratch[2], rs);
        }
    });
}
