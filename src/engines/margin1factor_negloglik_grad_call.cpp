// margin1factor_negloglik_grad through ".Call": R's vectors read in place,
// the clusters in chunks between which an interrupt is taken (dotcall.h).
#include "dotcall.h"
#include "engines.h"

namespace {
// Positions in the argument list after the common ones.
enum { kNodes = kMargin1FactorArgs, kWeights, kChunkEnd, kNArgs };
}  // namespace

extern "C" SEXP margin1factor_negloglik_grad_call(SEXP args)
{
    const Margin1FactorCall c =
        margin1factor_call(args, kNArgs, "margin1factor_negloglik_grad_call");
    const int n_nodes = (int)call_length(args, kNodes);
    const double *nodes = call_doubles(args, kNodes, n_nodes, true);
    const double *weights = call_doubles(args, kWeights, n_nodes, true);
    int n_chunks = 0;
    const int *chunk_end = call_chunk_ends(args, kChunkEnd, c.n_clusters, &n_chunks);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    double *sum = REAL(out);  // negloglik, margin_grad[2], par_grad
    for (int k = 0; k < 4; ++k) sum[k] = 0.0;
    over_chunks(chunk_end, n_chunks, [&](int first, int n) {
        double negloglik = 0.0, margin_grad[2] = {0.0, 0.0}, par_grad = 0.0;
        margin1factor_negloglik_grad(
            c.u_upper, c.margin_density, c.du_dmargin1, c.du_dmargin2,
            c.ddensity_dmargin1, c.ddensity_dmargin2, nullptr, &c.n_margin_par,
            &c.is_continuous, &c.want_margin_grad, &c.family, &c.rotation, &c.par,
            &c.par2, c.row_index, c.cluster_start + first, &n, nodes, weights,
            &n_nodes, &negloglik, margin_grad, &par_grad);
        add_chunk(first == 0, {negloglik, margin_grad[0], margin_grad[1], par_grad},
                  sum);
    });
    UNPROTECT(1);
    return out;
}
