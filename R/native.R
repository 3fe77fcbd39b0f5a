# The native interface, in one place: every ".C" call of the package lives in
# this file. The wrappers take arguments that the exported functions have
# already checked, coerce them to the storage mode each routine expects and
# return the routine's outputs. Matrices are passed column-major; index
# arrays are 0-based.

.c_bifactor_negloglik <- function(u_upper, u_lower, margin_density,
                                  n_rows, n_resp, is_continuous,
                                  spec_cluster, spec_row,
                                  row_index, cluster_start, n_clusters,
                                  nodes, weights) {
  .C(C_bifactor_negloglik,
     as.double(u_upper), as.double(u_lower), as.double(margin_density),
     as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
     as.integer(spec_cluster$family), as.integer(spec_row$family),
     as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
     as.double(spec_cluster$par), as.double(spec_row$par),
     as.double(spec_cluster$par2), as.double(spec_row$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(n_clusters),
     as.double(nodes), as.double(weights), as.integer(length(nodes)),
     negloglik = double(1),
     NAOK = TRUE)$negloglik
}

.c_cond_median_logh <- function(u_upper, u_lower, n_rows, n_resp,
                                is_continuous, spec_cluster, spec_row,
                                grid, nodes, weights) {
  .C(C_cond_median_logh,
     as.double(u_upper), as.double(u_lower),
     as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
     as.integer(spec_cluster$family), as.integer(spec_row$family),
     as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
     as.double(spec_cluster$par), as.double(spec_row$par),
     as.double(spec_cluster$par2), as.double(spec_row$par2),
     as.double(grid), as.integer(length(grid)),
     as.double(nodes), as.double(weights), as.integer(length(nodes)),
     logh = double(length(grid)),
     NAOK = TRUE)$logh
}

# grid: n_items x n_grid matrix; returns the n_items x n_grid matrix of logh.
.c_cond_median_logh_multi <- function(u_upper, u_lower, n_rows, n_resp,
                                      is_continuous, spec_cluster, spec_row,
                                      row_index, cluster_start, cluster_id,
                                      grid, nodes, weights) {
  grid <- as.matrix(grid)
  out <- .C(C_cond_median_logh_multi,
     as.double(u_upper), as.double(u_lower),
     as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
     as.integer(spec_cluster$family), as.integer(spec_row$family),
     as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
     as.double(spec_cluster$par), as.double(spec_row$par),
     as.double(spec_cluster$par2), as.double(spec_row$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(cluster_id),
     as.integer(nrow(grid)), as.double(grid), as.integer(ncol(grid)),
     as.double(nodes), as.double(weights), as.integer(length(nodes)),
     logh = double(length(grid)),
     NAOK = TRUE)$logh
  matrix(out, nrow = nrow(grid), ncol = ncol(grid))
}

# Returns list(negloglik, margin_grad (length 2), par_grad).
.c_margin1factor_negloglik_grad <- function(u_upper, margin_density,
                                            du_dmargin1, du_dmargin2,
                                            ddensity_dmargin1, ddensity_dmargin2,
                                            n_margin_par, is_continuous,
                                            want_margin_grad, spec,
                                            row_index, cluster_start, n_clusters,
                                            nodes, weights) {
  out <- .C(C_margin1factor_negloglik_grad,
     as.double(u_upper), as.double(margin_density),
     as.double(du_dmargin1), as.double(du_dmargin2),
     as.double(ddensity_dmargin1), as.double(ddensity_dmargin2),
     double(1),
     as.integer(n_margin_par), as.integer(is_continuous),
     as.integer(want_margin_grad),
     as.integer(spec$family), as.integer(spec$rotation),
     as.double(spec$par), as.double(spec$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(n_clusters),
     as.double(nodes), as.double(weights), as.integer(length(nodes)),
     negloglik = double(1), margin_grad = double(2), par_grad = double(1),
     NAOK = TRUE)
  list(negloglik = out$negloglik, margin_grad = out$margin_grad,
       par_grad = out$par_grad)
}

# The one-factor routine with an adaptive Gauss-Hermite rule per cluster:
# x, w the standard normal rule, centre and scale one per cluster (the warm
# start, or the rules themselves when max_newton is 0). Returns the list of
# .c_margin1factor_negloglik_grad() with the centres and scales used.
.c_margin1factor_negloglik_grad_adaptive <- function(
    u_upper, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
    ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad, spec,
    row_index, cluster_start, n_clusters, x, w, centre, scale, max_newton) {
  out <- .C(C_margin1factor_negloglik_grad_adaptive,
     as.double(u_upper), as.double(margin_density),
     as.double(du_dmargin1), as.double(du_dmargin2),
     as.double(ddensity_dmargin1), as.double(ddensity_dmargin2),
     double(1),
     as.integer(n_margin_par), as.integer(is_continuous),
     as.integer(want_margin_grad),
     as.integer(spec$family), as.integer(spec$rotation),
     as.double(spec$par), as.double(spec$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(n_clusters),
     as.double(x), as.double(w), as.integer(length(x)),
     centre = as.double(rep_len(centre, n_clusters)),
     scale = as.double(rep_len(scale, n_clusters)),
     as.integer(max_newton),
     negloglik = double(1), margin_grad = double(2), par_grad = double(1),
     NAOK = TRUE)
  out[c("negloglik", "margin_grad", "par_grad", "centre", "scale")]
}

# The bi-factor routine with an adaptive Gauss-Hermite rule per cluster for
# the cluster factor (x0, w0 the standard normal rule; centre and scale one
# per cluster) and, for the row factor, the rule x1, w1: on (0, 1) and used
# as it is, or a standard normal rule adapted to each row when row_adaptive.
# Returns list(negloglik, centre, scale).
.c_bifactor_negloglik_adaptive <- function(u_upper, u_lower, margin_density,
                                           n_rows, n_resp, is_continuous,
                                           spec_cluster, spec_row,
                                           row_index, cluster_start, n_clusters,
                                           x0, w0, centre, scale, max_newton,
                                           x1, w1, row_adaptive) {
  out <- .C(C_bifactor_negloglik_adaptive,
     as.double(u_upper), as.double(u_lower), as.double(margin_density),
     as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
     as.integer(spec_cluster$family), as.integer(spec_row$family),
     as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
     as.double(spec_cluster$par), as.double(spec_row$par),
     as.double(spec_cluster$par2), as.double(spec_row$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(n_clusters),
     as.double(x0), as.double(w0), as.integer(length(x0)),
     centre = as.double(rep_len(centre, n_clusters)),
     scale = as.double(rep_len(scale, n_clusters)),
     as.integer(max_newton),
     as.double(x1), as.double(w1), as.integer(length(x1)),
     as.integer(row_adaptive),
     negloglik = double(1),
     NAOK = TRUE)
  out[c("negloglik", "centre", "scale")]
}

# grid: n_clusters x n_grid matrix of cluster-factor values; returns the
# n_clusters x n_grid matrix of the clusters' full log-likelihoods given them,
# the row factor under x1, w1 (on (0, 1), or a standard normal rule adapted
# to each row when row_adaptive).
.c_bifactor_logh_multi <- function(u_upper, u_lower, margin_density, n_rows,
                                   n_resp, is_continuous, spec_cluster,
                                   spec_row, row_index, cluster_start, grid,
                                   x1, w1, row_adaptive, max_newton) {
  grid <- as.matrix(grid)
  out <- .C(C_bifactor_logh_multi,
     as.double(u_upper), as.double(u_lower), as.double(margin_density),
     as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
     as.integer(spec_cluster$family), as.integer(spec_row$family),
     as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
     as.double(spec_cluster$par), as.double(spec_row$par),
     as.double(spec_cluster$par2), as.double(spec_row$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(nrow(grid)),
     as.double(grid), as.integer(ncol(grid)),
     as.double(x1), as.double(w1), as.integer(length(x1)),
     as.integer(row_adaptive), as.integer(max_newton),
     logh = double(length(grid)),
     NAOK = TRUE)$logh
  matrix(out, nrow = nrow(grid), ncol = ncol(grid))
}
