// The routines that R enters through its ".C" interface. Every argument
// is a pointer into an R vector; results go back through output arguments.
#ifndef TALVRETH_ENGINES_H
#define TALVRETH_ENGINES_H

extern "C" {

void bifactor_negloglik(const double *u_upper, const double *u_lower,
                        const double *margin_density, const int *n_rows,
                        const int *n_resp, const int *is_continuous,
                        const int *family_cluster, const int *family_row,
                        const int *rotation_cluster, const int *rotation_row,
                        const double *par_cluster, const double *par_row,
                        const double *par2_cluster, const double *par2_row,
                        const int *row_index, const int *cluster_start,
                        const int *n_clusters, const double *nodes,
                        const double *weights, const int *n_nodes,
                        double *negloglik);

// The same with an adaptive Gauss-Hermite rule for each cluster's factor (x0,
// w0 the standard normal rule; centre and scale per cluster, read and
// written) and a row-factor rule x1, w1 that is fixed or, with row_adaptive
// non-zero, adapted to each row. u_upper_bar and u_lower_bar (1 - u_upper
// and 1 - u_lower from the margins' upper tails, or both null) keep the
// probabilities of discrete data far in the upper tail. With *want_row_grad
// non-zero, row_grad_upper and row_grad_lower (n_rows x n_resp) receive the
// derivatives of the negative log-likelihood in each cell's u_upper and
// u_lower, and par_grad (2 n_resp) those in the copula parameters par_cluster
// and par_row (NaN for a family without derivative kernels), the rules held.
// With *row_rules 1 (and row_adaptive) row_centre and row_scale receive the
// row rules at each cluster-factor node; with 2 and the cluster rules given
// they are read and held (bifactor_negloglik_adaptive.cpp).
// negloglik_cluster (n_clusters) receives each cluster's -log L_g;
// cluster_weight (n_clusters; null: 1 each) weighs each cluster's term and
// derivatives, a cluster of weight w counting as w copies of itself.
void bifactor_negloglik_adaptive(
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
    double *row_centre, double *row_scale, const int *row_rules,
    double *negloglik_cluster, const double *cluster_weight);

// The same over rows of any cells: row r holds the cells row_cells[r] up to
// row_cells[r + 1] - 1 of the score vectors (n_rows + 1 offsets), cell c of
// response cell_resp[c]; a row may lack a response or hold several cells of
// one. The derivatives in the scores have one element per cell.
void bifactor_negloglik_cells(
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
    const double *cluster_weight);

// The log-likelihood of each cluster's rows given V0 = t, all terms, for the
// n_clusters x n_grid matrix of values t with their complements grid_bar;
// the row factor under x1, w1 as in bifactor_negloglik_adaptive, the
// complements read as there.
void bifactor_logh_multi(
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
    const int *max_newton, double *logh);

void cond_median_logh(const double *u_upper, const double *u_lower,
                      const int *n_rows, const int *n_resp,
                      const int *is_continuous, const int *family_cluster,
                      const int *family_row, const int *rotation_cluster,
                      const int *rotation_row, const double *par_cluster,
                      const double *par_row, const double *par2_cluster,
                      const double *par2_row, const double *grid,
                      const int *n_grid, const double *nodes,
                      const double *weights, const int *n_nodes, double *logh);

void cond_median_logh_multi(
    const double *u_upper, const double *u_lower, const int *n_rows,
    const int *n_resp, const int *is_continuous, const int *family_cluster,
    const int *family_row, const int *rotation_cluster,
    const int *rotation_row, const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *cluster_id, const int *n_clusters,
    const double *grid, const int *n_grid, const double *nodes,
    const double *weights, const int *n_nodes, double *logh);

void margin1factor_negloglik_grad(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const void *reserved, const int *n_margin_par, const int *is_continuous,
    const int *want_margin_grad, const int *family, const int *rotation,
    const double *par, const double *par2, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *nodes,
    const double *weights, const int *n_nodes, double *negloglik,
    double *margin_grad, double *par_grad);

// The same with an adaptive Gauss-Hermite rule per cluster: x, w is the
// standard normal rule; centre and scale (per cluster) are read and written.
// u_upper_bar (1 - u_upper from the margin's upper tail, or null) keeps the
// probabilities of discrete data far in the upper tail. With *want_row_grad
// non-zero, row_grad_upper and row_grad_lower (one per row, indexed like
// u_upper) receive the derivatives of the cluster's -log L in each row's
// scores u and u - f.
void margin1factor_negloglik_grad_adaptive(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const double *u_upper_bar, const int *n_margin_par, const int *is_continuous,
    const int *want_margin_grad, const int *family, const int *rotation,
    const double *par, const double *par2, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *x,
    const double *w, const int *n_nodes, double *centre, double *scale,
    const int *max_newton, double *negloglik, double *margin_grad,
    double *par_grad, const int *want_row_grad, double *row_grad_upper,
    double *row_grad_lower);

}  // extern "C"

// margin1factor_negloglik_grad_adaptive with, per cluster, the weight of its
// log-likelihood in the sums and in the rows' derivatives (cluster_weight;
// null: 1: a cluster of weight w counts as w copies of itself) and an output
// of its log-likelihood log L_g, unweighted (cluster_loglik; null: none);
// and, under the Student t copula and want_df_grad, the derivative of the
// negative log-likelihood in the degrees of freedom par2 in *df_grad (under
// the rules as used; otherwise *df_grad is left as it is).
void margin1factor_adaptive_full(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const double *u_upper_bar, const int *n_margin_par, const int *is_continuous,
    const int *want_margin_grad, const int *family, const int *rotation,
    const double *par, const double *par2, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *x,
    const double *w, const int *n_nodes, double *centre, double *scale,
    const int *max_newton, double *negloglik, double *margin_grad,
    double *par_grad, const int *want_row_grad, double *row_grad_upper,
    double *row_grad_lower, const double *cluster_weight, double *cluster_loglik,
    bool want_df_grad, double *df_grad);

#endif
