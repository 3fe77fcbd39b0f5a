// margin1factor_negloglik_grad through ".Call": R's vectors read in place,
// the clusters in chunks between which an interrupt is taken (dotcall.h).
#include "dotcall.h"
#include "engines.h"

namespace {
// Positions in the argument list.
enum {
    kUUpper, kMarginDensity, kDuDmargin1, kDuDmargin2, kDdensityDmargin1,
    kDdensityDmargin2, kNMarginPar, kIsContinuous, kWantMarginGrad, kFamily,
    kRotation, kPar, kPar2, kRowIndex, kClusterStart, kNodes, kWeights,
    kChunkEnd, kNArgs
};
}  // namespace

extern "C" SEXP margin1factor_negloglik_grad_call(SEXP args)
{
    if (TYPEOF(args) != VECSXP || XLENGTH(args) != kNArgs)
        Rf_error("internal: margin1factor_negloglik_grad_call takes %d arguments",
                 (int)kNArgs);
    const R_xlen_t n_rows = call_length(args, kUUpper);
    const double *u_upper = call_doubles(args, kUUpper, n_rows);
    const double *density = call_doubles(args, kMarginDensity, n_rows);
    const double *du1 = call_doubles(args, kDuDmargin1, n_rows, true);
    const double *du2 = call_doubles(args, kDuDmargin2, n_rows, true);
    const double *dd1 = call_doubles(args, kDdensityDmargin1, n_rows, true);
    const double *dd2 = call_doubles(args, kDdensityDmargin2, n_rows, true);
    const int n_margin_par = call_int(args, kNMarginPar);
    const int is_continuous = call_int(args, kIsContinuous);
    const int want_margin_grad = call_int(args, kWantMarginGrad);
    const int family = call_int(args, kFamily);
    const int rotation = call_int(args, kRotation);
    const double par = call_double(args, kPar), par2 = call_double(args, kPar2);
    const int n_clusters = call_clusters(args, kRowIndex, kClusterStart);
    const int *row_index = call_ints(args, kRowIndex, call_length(args, kRowIndex));
    const int *cluster_start =
        call_ints(args, kClusterStart, call_length(args, kClusterStart));
    const int n_nodes = (int)call_length(args, kNodes);
    const double *nodes = call_doubles(args, kNodes, n_nodes, true);
    const double *weights = call_doubles(args, kWeights, n_nodes, true);
    int n_chunks = 0;
    const int *chunk_end = call_chunk_ends(args, kChunkEnd, n_clusters, &n_chunks);

    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    double *sum = REAL(out);  // negloglik, margin_grad[2], par_grad
    for (int k = 0; k < 4; ++k) sum[k] = 0.0;
    over_chunks(chunk_end, n_chunks, [&](int first, int n) {
        double negloglik = 0.0, margin_grad[2] = {0.0, 0.0}, par_grad = 0.0;
        margin1factor_negloglik_grad(
            u_upper, density, du1, du2, dd1, dd2, nullptr, &n_margin_par,
            &is_continuous, &want_margin_grad, &family, &rotation, &par, &par2,
            row_index, cluster_start + first, &n, nodes, weights, &n_nodes,
            &negloglik, margin_grad, &par_grad);
        add_chunk(first == 0, {negloglik, margin_grad[0], margin_grad[1], par_grad},
                  sum);
    });
    UNPROTECT(1);
    return out;
}
