// margin1factor_negloglik_grad_adaptive through ".Call": R's vectors read in
// place, the clusters in chunks between which an interrupt is taken
// (dotcall.h).
#include <cstring>

#include "dotcall.h"
#include "engines.h"

namespace {
// Positions in the argument list after the common ones.
enum {
    // The first position equals the count of the common arguments, so these follow them without a
    // gap. The order must match the list R passes, and kNArgs must stay last, since it is the
    // total given to margin1factor_call.
    kUUpperBar = kMargin1FactorArgs, kX, kW, kCentre, kScale, kMaxNewton,
    kWantRowGrad, kChunkEnd, kNArgs
};

// Names of the result's elements.
enum { kOutNegloglik, kOutMarginGrad, kOutParGrad, kOutCentre, kOutScale,
       kOutRowGradUpper, kOutRowGradLower, kNOut };
// Indexed by the enum above, so a new result element needs its place in the enum, here and in the
// lengths below.
const char *const kOutNames[kNOut] = {"negloglik", "margin_grad", "par_grad", "centre",
                                      "scale", "row_grad_upper", "row_grad_lower"};
}  // namespace

extern "C" SEXP margin1factor_negloglik_grad_adaptive_call(SEXP args)
{
    const Margin1FactorCall c = margin1factor_call(
        args, kNArgs, "margin1factor_negloglik_grad_adaptive_call");
    const R_xlen_t n_rows = c.n_rows;
    const int n_clusters = c.n_clusters;
    const double *u_upper_bar = call_doubles(args, kUUpperBar, n_rows, true);
    // The length of x sets the number of nodes, and w is then read against that same length.
    const int n_nodes = (int)call_length(args, kX);
    const double *x = call_doubles(args, kX, n_nodes, true);
    const double *w = call_doubles(args, kW, n_nodes, true);
    const double *centre_in = call_doubles(args, kCentre, n_clusters, true);
    const double *scale_in = call_doubles(args, kScale, n_clusters, true);
    const int max_newton = call_int(args, kMaxNewton);
    const int want_row_grad = call_int(args, kWantRowGrad);
    int n_chunks = 0;
    const int *chunk_end = call_chunk_ends(args, kChunkEnd, n_clusters, &n_chunks);

    SEXP out = PROTECT(Rf_allocVector(VECSXP, kNOut));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, kNOut));
    for (int k = 0; k < kNOut; ++k) SET_STRING_ELT(names, k, Rf_mkChar(kOutNames[k]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    const R_xlen_t n_grad = want_row_grad != 0 ? n_rows : 0;
    // In enum order. With 3 clusters and no row gradients the lengths are 1, 2, 1, 3, 3, 0, 0;
    // margin_grad has two places even when the margin has one parameter.
    const int lengths[kNOut] = {1, 2, 1, n_clusters, n_clusters, (int)n_grad, (int)n_grad};
    for (int k = 0; k < kNOut; ++k) {
        SEXP v = Rf_allocVector(REALSXP, lengths[k]);
        // Storing v in the protected list at once keeps it from the garbage collector, so v needs
        // no PROTECT of its own.
        SET_VECTOR_ELT(out, k, v);
        // Rf_allocVector leaves the numbers of a REALSXP unset.
        if (lengths[k] > 0) std::memset(REAL(v), 0, sizeof(double) * lengths[k]);
    }
    double *negloglik = REAL(VECTOR_ELT(out, kOutNegloglik));
    double *margin_grad = REAL(VECTOR_ELT(out, kOutMarginGrad));
    double *par_grad = REAL(VECTOR_ELT(out, kOutParGrad));
    // The centres and scales are read and written by the engine: it works
    // on the result's copies. Where none are given, NA (a search from 0, or
    // the standard rule) as R's wrapper would pass them.
    double *centre = REAL(VECTOR_ELT(out, kOutCentre));
    double *scale = REAL(VECTOR_ELT(out, kOutScale));
    for (int g = 0; g < n_clusters; ++g) {
        centre[g] = centre_in ? centre_in[g] : NA_REAL;
        scale[g] = scale_in ? scale_in[g] : NA_REAL;
    }
    double *row_grad_upper = n_grad > 0 ? REAL(VECTOR_ELT(out, kOutRowGradUpper)) : nullptr;
    double *row_grad_lower = n_grad > 0 ? REAL(VECTOR_ELT(out, kOutRowGradLower)) : nullptr;

    // The engine counts clusters from 0 in each call, so per-cluster pointers are shifted: with
    // first = 100 its cluster 0 is cluster 100 and writes centre[100]. The values in cluster_start
    // remain positions in the whole row_index, so row_index and the row-indexed vectors are passed
    // unshifted.
    over_chunks(chunk_end, n_chunks, [&](int first, int n) {
        double chunk_negloglik = 0.0, chunk_margin_grad[2] = {0.0, 0.0},
               chunk_par_grad = 0.0;
        margin1factor_negloglik_grad_adaptive(
            c.u_upper, c.margin_density, c.du_dmargin1, c.du_dmargin2,
            c.ddensity_dmargin1, c.ddensity_dmargin2, u_upper_bar, &c.n_margin_par,
            &c.is_continuous, &c.want_margin_grad, &c.family, &c.rotation, &c.par,
            &c.par2, c.row_index, c.cluster_start + first, &n, x, w, &n_nodes,
            centre + first,
            scale + first, &max_newton, &chunk_negloglik, chunk_margin_grad,
            &chunk_par_grad, &want_row_grad, row_grad_upper, row_grad_lower);
        const bool first_chunk = first == 0;
        // Only these three totals are combined over chunks; centres, scales and row gradients
        // already stand in the result.
        add_chunk<1>(first_chunk, {chunk_negloglik}, negloglik);
        add_chunk(first_chunk, chunk_margin_grad, margin_grad);
        add_chunk<1>(first_chunk, {chunk_par_grad}, par_grad);
    });
    UNPROTECT(2);
    return out;
}
