// Negative log-likelihood of the bi-factor copula model for clustered data
// with continuous and discrete responses; one quadrature rule on (0,1) serves
// both factors of every cluster. The model is in bifactor_likelihood.h.
#include "engines.h"
#include "bifactor_likelihood.h"

extern "C" void bifactor_negloglik(
    const double *u_upper, const double *u_lower, const double *margin_density,
    const int *n_rows, const int *n_resp, const int *is_continuous,
    const int *family_cluster, const int *family_row,
    const int *rotation_cluster, const int *rotation_row,
    const double *par_cluster, const double *par_row,
    const double *par2_cluster, const double *par2_row, const int *row_index,
    const int *cluster_start, const int *n_clusters, const double *nodes,
    const double *weights, const int *n_nodes, double *negloglik)
{
    BifactorArgs a = bifactor_args(
        {u_upper, u_lower, *n_rows, *n_resp, is_continuous, family_cluster,
         family_row, rotation_cluster, rotation_row, par_cluster, par_row,
         par2_cluster, par2_row, nodes, weights, *n_nodes},
        margin_density, nullptr, nullptr, row_index, cluster_start,
        *n_clusters, false, 0);
    // The quantiles of the rule's nodes, once per call (none: the kernels).
    Scratch<1> node_scores({node_scores_size(a.m)});
    const double *fixed = fixed_node_scores(a, node_scores[0]);

    bifactor_run(a, a.m.n_nodes, [&a, fixed](int g, double *partial) {
        Scratch<4> scratch({a.m.n_nodes, a.m.n_resp, a.m.n_resp, a.m.n_resp});
        ClusterPrep prep(a, g);
        // No error channel to R: a cluster whose scratch could not be
        // allocated turns the total into NaN rather than failing.
        if (!scratch.ok() || !prep.ok()) {
            partial[0] += NAN;
            return;
        }
        const RowRuleScratch fixed_row =
            prep.fill(a, g, nullptr, nullptr, nullptr, nullptr, nullptr, fixed);
        partial[0] += cluster_negloglik(a, g, a.m.nodes, nullptr, a.m.weights,
                                        a.m.n_nodes, scratch[0], scratch[1],
                                        scratch[2], scratch[3], fixed_row);
    }, negloglik);
}
