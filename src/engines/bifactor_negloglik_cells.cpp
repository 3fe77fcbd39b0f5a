// The bi-factor negative log-likelihood, as bifactor_negloglik_adaptive
// computes it, over rows that hold any cells: row r has the cells
// row_cells[r] up to row_cells[r + 1] - 1 of the score vectors, cell c of
// response cell_resp[c] (its margin scores at c, its copulas those of its
// response). A row may lack responses (a missing response is a cell left
// out: its factor of the likelihood is 1) or hold several cells of one
// response (exchangeable cells sharing its copulas). The rules, the
// complements u_upper_bar and u_lower_bar, and the outputs are as in
// bifactor_negloglik_adaptive; row_grad_upper and row_grad_lower have one
// element per cell, par_grad 2 n_resp.
#include "engines.h"
#include "bifactor_adaptive.h"

extern "C" void bifactor_negloglik_cells(
    const double *u_upper, const double *u_lower, const double *u_upper_bar,
    const double *u_lower_bar, const double *margin_density,
    const int *row_cells, const int *cell_resp, const int *n_rows,
    const int *n_resp, const int *is_continuous, const int *family_cluster,
    const int *family_row, const int *rotation_cluster,
    const int *rotation_row, const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *x0,
    const double *w0, const int *n0, double *centre, double *scale,
    const int *max_newton, const double *x1, const double *w1, const int *n1,
    const int *row_adaptive, double *negloglik, const int *want_row_grad,
    double *row_grad_upper, double *row_grad_lower, double *par_grad,
    const double *cluster_weight)
{
    int stride = 0;
    for (int r = 0; r < *n_rows; ++r)
        if (row_cells[r + 1] - row_cells[r] > stride) stride = row_cells[r + 1] - row_cells[r];
    BifactorModel m = {u_upper, u_lower, *n_rows, *n_resp, is_continuous,
                       family_cluster, family_row, rotation_cluster,
                       rotation_row, par_cluster, par_row, par2_cluster,
                       par2_row, x1, w1, *n1};
    m.row_cells = row_cells;
    m.cell_resp = cell_resp;
    m.cell_stride = stride;
    BifactorArgs a = bifactor_args(
        m, margin_density, u_upper_bar, u_lower_bar, row_index, cluster_start,
        *n_clusters, *row_adaptive != 0,
        *max_newton > 0 ? *max_newton : kRowNewtonGiven);
    bifactor_adaptive_negloglik(a, *n_rows > 0 ? row_cells[*n_rows] : 0, x0, w0,
                                *n0, centre, scale, *max_newton, negloglik,
                                *want_row_grad != 0, row_grad_upper,
                                row_grad_lower, par_grad, nullptr, cluster_weight);
}
