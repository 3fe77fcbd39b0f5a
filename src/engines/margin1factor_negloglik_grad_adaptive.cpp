// The one-factor negative log-likelihood with its gradient, as
// margin1factor_negloglik_grad computes it, but with an adaptive
// Gauss-Hermite rule for each cluster (adaptive_rule.h): the standard normal
// rule x, w is centred at the mode of the cluster's log-integrand on the
// normal scale and scaled by its curvature there. The gradient is the
// posterior-weighted mean under the same adapted rule.
//
// centre and scale (one per cluster) are read and written: with
// max_newton > 0 the mode search starts from centre[g] (a previous call's
// centres make a warm start; a value that is not finite starts from 0) and
// takes at most max_newton Newton steps; with max_newton <= 0 the rules are
// taken as given (a centre that is not finite becomes 0, a scale that is not
// positive becomes 1). Either way the centre and scale used are written back.
//
// u_upper_bar holds the complements 1 - u of the upper scores of discrete
// data, each computed from the margin's upper tail; the probabilities are
// then formed without cancellation far in the upper tail
// (margin1factor_model.h). Null gives the differences of h as the fixed-rule
// routine forms them; continuous data never read it.
//
// With *want_row_grad != 0, row_grad_upper and row_grad_lower (indexed like
// u_upper) receive each row's derivatives of its cluster's -log L in the
// row's scores under the cluster's rule as used (margin1factor_model.h):
// continuous rows in u with the density factor held (row_grad_lower 0),
// discrete rows in u and in u - f, each holding the other.
//
// The weighted form takes besides, per cluster, the weight of its
// log-likelihood in the sums and in the rows' derivatives (null: 1) and an
// output of its log-likelihood, unweighted (null: none).
#include "engines.h"
#include "adaptive_rule.h"
#include "margin1factor_model.h"

extern "C" void margin1factor_negloglik_grad_adaptive(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const double *u_upper_bar, const int *n_margin_par,
    const int *is_continuous, const int *want_margin_grad, const int *family,
    const int *rotation, const double *par, const double *par2,
    const int *row_index, const int *cluster_start, const int *n_clusters,
    const double *x, const double *w, const int *n_nodes, double *centre,
    double *scale, const int *max_newton, double *negloglik,
    double *margin_grad, double *par_grad, const int *want_row_grad,
    double *row_grad_upper, double *row_grad_lower)
{
    margin1factor_adaptive_full(
        u_upper, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
        ddensity_dmargin2, u_upper_bar, n_margin_par, is_continuous, want_margin_grad,
        family, rotation, par, par2, row_index, cluster_start, n_clusters, x, w, n_nodes,
        centre, scale, max_newton, negloglik, margin_grad, par_grad, want_row_grad,
        row_grad_upper, row_grad_lower, nullptr, nullptr, false, nullptr);
}

void margin1factor_adaptive_full(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const double *u_upper_bar, const int *n_margin_par,
    const int *is_continuous, const int *want_margin_grad, const int *family,
    const int *rotation, const double *par, const double *par2,
    const int *row_index, const int *cluster_start, const int *n_clusters,
    const double *x, const double *w, const int *n_nodes, double *centre,
    double *scale, const int *max_newton, double *negloglik,
    double *margin_grad, double *par_grad, const int *want_row_grad,
    double *row_grad_upper, double *row_grad_lower, const double *cluster_weight,
    double *cluster_loglik, bool want_df_grad, double *df_grad)
{
    Margin1FactorArgs a = margin1factor_args(
        u_upper, u_upper_bar, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
        ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad,
        family, rotation, par, par2, row_index, cluster_start, n_nodes);
    a.product_logs = true;
    a.df_grad_on = want_df_grad && a.family == 1;
    a.cluster_weight = cluster_weight;
    a.cluster_loglik = cluster_loglik;
    if (*want_row_grad != 0) {
        a.row_grad_upper = row_grad_upper;
        a.row_grad_lower = row_grad_lower;
    }
    // The mode search needs the log-likelihood only.
    Margin1FactorArgs value_only = a;
    value_only.margin_grad_on = value_only.two_margin_par = false;
    value_only.par_grad_on = false;
    value_only.row_grad_upper = value_only.row_grad_lower = nullptr;
    value_only.df_grad_on = false;
    const int iterations = *max_newton;
    const int n = *n_clusters;

    // Rules taken as given that are one and the same rule in every cluster
    // (a fixed rule passed this way): the terms of discrete rows with equal
    // scores are computed once for the call, as under the fixed-rule
    // routine.
    if (iterations <= 0 && a.n_nodes >= 1 && n > 0) {
        bool shared = true;
        for (int g = 0; g < n; ++g) {
            sanitise_rule(kWideRange, &centre[g], &scale[g]);
            shared = shared && same_bits(centre[g], centre[0]) &&
                     same_bits(scale[g], scale[0]);
        }
        if (shared && !a.is_continuous) {
            Scratch<3> rule({a.n_nodes, a.n_nodes, a.n_nodes});
            if (rule.ok()) {
                adapted_rule(centre[0], scale[0], x, w, a.n_nodes, kWideRange, rule[0],
                             rule[1], rule[2]);
                shared_rule_run(a, n, rule[0], rule[1], rule[2], negloglik, margin_grad,
                                par_grad, df_grad);
                return;
            }
        }
    }

    margin1factor_run(
        a, n,
        [&](int g, double *partial) {
            const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
            Scratch<4> rule({a.n_nodes, a.n_nodes, a.n_nodes, kRowXPerRow * (e - s)});
            Scratch<1, int> of_pos({e - s});
            if (!rule.ok() || !of_pos.ok()) {
                cluster_failed(a, g, partial);
                return;
            }
            // Discrete rows with equal scores share their terms at each
            // node; quantiles of the rows are formed once.
            const DistinctRows D = prepare_rows(a, s, e, of_pos[0], rule[3]);
            // Under the Gaussian copula the search takes the derivatives in z
            // from the rows themselves; elsewhere, and where that fails, from
            // differences of the log-likelihood.
            auto logh_z = [&a, &D, s, e](double z, double *d1, double *d2) {
                return gaussian_logh_z(a, s, e, D, z, d1, d2);
            };
            if (iterations <= 0) {
                sanitise_rule(kWideRange, &centre[g], &scale[g]);
            } else if (!(gaussian_z_search(a, D) &&
                         find_mode_analytic(logh_z, iterations, kWideRange, &centre[g],
                                            &scale[g]))) {
                find_mode(
                    [&value_only, &D, s, e](double v, double vbar) {
                        double l, sp, s1, s2;
                        node_sums(value_only, s, e, v, vbar, &l, &sp, &s1, &s2,
                                  nullptr, nullptr, &D);
                        return l;
                    },
                    iterations, a.is_continuous, kWideRange, &centre[g], &scale[g]);
            }
            adapted_rule(centre[g], scale[g], x, w, a.n_nodes, kWideRange, rule[0], rule[1],
                         rule[2]);
            cluster_contribution(a, g, rule[0], rule[1], rule[2], partial, &D);
        },
        negloglik, margin_grad, par_grad, df_grad);
}
