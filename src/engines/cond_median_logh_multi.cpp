// Conditional log-likelihood over a grid of candidate values of the cluster
// factor, for many work items at once. Item g evaluates the rows of cluster
// cluster_id[g] at the grid values in row g of the n_clusters x n_grid grid
// matrix and writes row g of the output; no other item touches those cells,
// so the items run in parallel without a merge. The per-row arithmetic lives
// in cond_row.h.
#include "engines.h"
#include "cond_row.h"

extern "C" void cond_median_logh_multi(
    const double *u_upper, const double *u_lower, const int *n_rows,
    const int *n_resp, const int *is_continuous, const int *family_cluster,
    const int *family_row, const int *rotation_cluster,
    const int *rotation_row, const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *cluster_id, const int *n_clusters,
    const double *grid, const int *n_grid, const double *nodes,
    const double *weights, const int *n_nodes, double *logh)
{
    const BifactorModel m = {u_upper,      u_lower,      *n_rows,
                         *n_resp,      is_continuous, family_cluster,
                         family_row,   rotation_cluster, rotation_row,
                         par_cluster,  par_row,      par2_cluster,
                         par2_row,     nodes,        weights,
                         *n_nodes};
    const int n_items = *n_clusters, n_cells = *n_grid;

    parallel_cluster_for(n_items, [&](int g) {
        const int c = cluster_id[g];
        cond_item_logh(m, [row_index](int k) { return row_index[k]; },
                       cluster_start[c], cluster_start[c + 1], grid + g,
                       logh + g, n_items, n_cells);
    });
}
