// margin1factor_negloglik_grad_adaptive through ".Call": R's vectors read in
// place, the clusters in chunks between which an interrupt is taken
// (dotcall.h).
#include "dotcall.h"
#include "engines.h"

namespace {
// Positions in the argument list after the common ones.
enum {
    kUUpperBar = kMargin1FactorArgs, kX, kW, kCentre, kScale, kMaxNewton,
    kWantRowGrad, kChunkEnd, kClusterWeight, kNArgs
};

// Names of the result's elements.
enum { kOutNegloglik, kOutMarginGrad, kOutParGrad, kOutCentre, kOutScale,
       kOutRowGradUpper, kOutRowGradLower, kOutClusterLoglik, kNOut };
const char *const kOutNames[kNOut] = {"negloglik",      "margin_grad",    "par_grad",
                                      "centre",         "scale",          "row_grad_upper",
                                      "row_grad_lower", "cluster_loglik"};
}  // namespace

extern "C" SEXP margin1factor_negloglik_grad_adaptive_call(SEXP args)
{
    const Margin1FactorCall c = margin1factor_call(
        args, kNArgs, "margin1factor_negloglik_grad_adaptive_call");
    const R_xlen_t n_rows = c.n_rows;
    const int n_clusters = c.n_clusters;
    const double *u_upper_bar = call_doubles(args, kUUpperBar, n_rows, true);
    const AdaptiveRuleArgs rule = call_adaptive_rule(args, kX, kW, kCentre, kScale,
                                                     kMaxNewton, kChunkEnd, n_clusters);
    const int want_row_grad = call_int(args, kWantRowGrad);
    // the clusters' weights (length 0: 1 each)
    const double *cluster_weight = call_doubles(args, kClusterWeight, n_clusters, true);

    const R_xlen_t n_grad = want_row_grad != 0 ? n_rows : 0;
    const R_xlen_t lengths[kNOut] = {1,      2,      1,         n_clusters, n_clusters,
                                     n_grad, n_grad, n_clusters};
    SEXP out = call_result(kNOut, kOutNames, lengths);
    // The centres and scales are read and written by the engine: it works
    // on the result's copies.
    double *row_grad_upper = n_grad > 0 ? REAL(VECTOR_ELT(out, kOutRowGradUpper)) : nullptr;
    double *row_grad_lower = n_grad > 0 ? REAL(VECTOR_ELT(out, kOutRowGradLower)) : nullptr;
    const Margin1FactorSums sums = margin1factor_adaptive_chunks(
        c, u_upper_bar, rule, REAL(VECTOR_ELT(out, kOutCentre)),
        REAL(VECTOR_ELT(out, kOutScale)), want_row_grad, row_grad_upper, row_grad_lower,
        false, cluster_weight, REAL(VECTOR_ELT(out, kOutClusterLoglik)));
    REAL(VECTOR_ELT(out, kOutNegloglik))[0] = sums.negloglik;
    REAL(VECTOR_ELT(out, kOutMarginGrad))[0] = sums.margin_grad[0];
    REAL(VECTOR_ELT(out, kOutMarginGrad))[1] = sums.margin_grad[1];
    REAL(VECTOR_ELT(out, kOutParGrad))[0] = sums.par_grad;
    UNPROTECT(1);
    return out;
}
