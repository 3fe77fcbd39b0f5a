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
    // The nodes' quantiles once for the call, the terms of discrete rows
    // once per distinct triple of scores.
    shared_rule_run(a, *n_clusters, nodes, nullptr, weights, negloglik, margin_grad,
                    par_grad);
}
