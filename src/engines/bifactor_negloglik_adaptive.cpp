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
// cluster.
//
// With *row_rules non-zero and an adapted row rule, row_centre and
// row_scale (cluster_start[n_clusters] x n0: the rows of cluster g, from s =
// cluster_start[g], at s n0 + j n_rows_g + p for its node j and row
// position p) receive the centre and scale of each row's rule at each
// cluster-factor node. With *row_rules 2 and the cluster rules given
// (max_newton <= 0) they are read instead: each row's rule is held where
// they put it (a centre that is not finite, or a scale that is not finite
// and positive, is searched and written), so that the value is a smooth
// function of the parameters whose derivatives are exact.
//
// negloglik_cluster (one per cluster; null: none) receives each cluster's
// -log L_g (NaN for all without a node of a rule).
#include "engines.h"
#include "bifactor_adaptive.h"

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
    double *row_centre, double *row_scale, const int *row_rules,
    double *negloglik_cluster, const double *cluster_weight)
{
    BifactorArgs a = bifactor_args(
        {u_upper, u_lower, *n_rows, *n_resp, is_continuous, family_cluster,
         family_row, rotation_cluster, rotation_row, par_cluster, par_row,
         par2_cluster, par2_row, x1, w1, *n1},
        margin_density, u_upper_bar, u_lower_bar, row_index, cluster_start,
        *n_clusters, *row_adaptive != 0,
        *max_newton > 0 ? *max_newton : kRowNewtonGiven);
    if (*row_rules != 0 && a.row_adaptive) {
        a.row_centre = row_centre;
        a.row_scale = row_scale;
        a.row_rules_held = *row_rules == 2 && *max_newton <= 0;
    }
    bifactor_adaptive_negloglik(a, (std::ptrdiff_t) a.m.n_rows * a.m.n_resp, x0, w0,
                                *n0, centre, scale, *max_newton, negloglik,
                                *want_row_grad != 0, row_grad_upper,
                                row_grad_lower, par_grad, negloglik_cluster,
                                cluster_weight);
}
