// Negative log-likelihood of the one-factor copula model for one clustered
// response, with its gradient in the copula parameter and, for continuous
// data, in one or two parameters of the margin; one quadrature rule shared by
// all clusters. The model is in margin1factor_model.h.
#include "engines.h"
#include "margin1factor_model.h"

// Argument 7 ('reserved') is never read; the outputs are written as
// margin1factor_run() says.
extern "C" void margin1factor_negloglik_grad(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const void * /* reserved */, const int *n_margin_par,
    const int *is_continuous, const int *want_margin_grad, const int *family,
    const int *rotation, const double *par, const double *par2,
    const int *row_index, const int *cluster_start, const int *n_clusters,
    const double *nodes, const double *weights, const int *n_nodes,
    double *negloglik, double *margin_grad, double *par_grad)
{
    const Margin1FactorArgs a = margin1factor_args(
        u_upper, nullptr, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
        ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad,
        family, rotation, par, par2, row_index, cluster_start, n_nodes);
    // Discrete rows with equal scores share their terms at every node of
    // the rule, computed once for the call.
    const int n_pos = *n_clusters > 0 ? cluster_start[*n_clusters] - cluster_start[0] : 0;
    Scratch<1, int> of_pos({n_pos});
    Scratch<1, RowTerms> table({a.n_nodes * kMaxDistinct});
    DistinctRows D = no_distinct_rows();
    if (a.n_nodes >= 1 && *n_clusters > 0 && of_pos.ok() && table.ok())
        D = shared_distinct_rows(a, *n_clusters, nodes, nullptr, of_pos[0], table[0]);
    // The quantiles of the nodes, once for the call.
    Scratch<1, NodeScores> node_y({a.n_nodes});
    const bool have_y = node_y.ok() && D.n == 0;
    for (int j = 0; have_y && j < a.n_nodes; ++j)
        node_y[0][j] = node_scores(a, nodes[j], 1.0 - nodes[j]);
    const NodeScores *y = have_y ? node_y[0] : nullptr;
    margin1factor_run(
        a, *n_clusters,
        [&a, &D, nodes, weights, y](int g, double *partial) {
            if (D.n > 0) {
                cluster_contribution(a, g, nodes, nullptr, weights, partial, &D);
                return;
            }
            // Otherwise the cluster's rows are prepared here: memoised
            // within the cluster where they can be, their quantiles formed
            // once.
            const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
            Scratch<1> row_x({e - s});
            Scratch<1, int> of_pos({e - s});
            if (!row_x.ok() || !of_pos.ok()) {
                cluster_failed(a, g, partial);
                return;
            }
            DistinctRows local = prepare_rows(a, s, e, of_pos[0], row_x[0]);
            local.node_y = y;
            cluster_contribution(a, g, nodes, nullptr, weights, partial, &local);
        },
        negloglik, margin_grad, par_grad);
}
