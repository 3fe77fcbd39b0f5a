// Conditional log-likelihood of one cluster's rows over a grid of candidate
// values of its factor, on the calling thread. The per-row arithmetic lives
// in cond_row.h.
#include "engines.h"
#include "cond_row.h"

extern "C" void cond_median_logh(
    const double *u_upper, const double *u_lower, const int *n_rows,
    const int *n_resp, const int *is_continuous, const int *family_cluster,
    const int *family_row, const int *rotation_cluster,
    const int *rotation_row, const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const double *grid,
    const int *n_grid, const double *nodes, const double *weights,
    const int *n_nodes, double *logh)
{
    const BifactorModel m = {u_upper,      u_lower,      *n_rows,
                         *n_resp,      is_continuous, family_cluster,
                         family_row,   rotation_cluster, rotation_row,
                         par_cluster,  par_row,      par2_cluster,
                         par2_row,     nodes,        weights,
                         *n_nodes};

    // All rows 0 .. n_rows - 1, in order; grid and output are plain vectors.
    cond_item_logh(m, [](int k) { return k; }, 0, m.n_rows, grid, logh, 1,
                   *n_grid);
}
