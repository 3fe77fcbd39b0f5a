// The routines that R enters through its ".Call" interface, and what they
// share. They run the one-factor engines on R's own vectors, read in place:
// the ".C" interface copies every argument vector on the way in and again
// on the way out, which for a call of some milliseconds over many rows
// costs about a tenth of the call and runs on one thread whatever the
// thread count.
//
// A call walks the clusters in chunks (chunk_end: the number of clusters up
// to the end of each chunk, ascending, the last being the number of
// clusters) and takes a pending user interrupt between two chunks, when no
// engine is running and nothing but R's protected vectors is held. The sums
// of the chunks are added in chunk order, as the ".C" wrappers in R add the
// results of their chunked calls.
//
// Like the ".C" routines they trust their caller (R/native.R) for the
// contents of the arguments; their types and lengths are checked, so that a
// slip in the caller stops with an error instead of reading out of bounds.
#ifndef TALVRETH_ENGINES_DOTCALL_H
#define TALVRETH_ENGINES_DOTCALL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

extern "C" {

// Both take first the arguments of margin1factor_negloglik_grad that
// describe the data and the copula: the per-row vectors u_upper,
// margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1 and
// ddensity_dmargin2, then n_margin_par, is_continuous, want_margin_grad,
// family, rotation, par, par2, row_index and cluster_start.

// As margin1factor_negloglik_grad: those, then nodes, weights and
// chunk_end. Returns c(negloglik, margin_grad[1:2], par_grad).
SEXP margin1factor_negloglik_grad_call(SEXP args);

// As margin1factor_negloglik_grad_adaptive: those, then u_upper_bar, x, w,
// centre, scale, max_newton, want_row_grad and chunk_end. The centres and
// scales given are left as they are; those used come back in the result, a
// list of negloglik, margin_grad, par_grad, centre, scale, row_grad_upper
// and row_grad_lower (the last two of length 0 unless asked for).
SEXP margin1factor_negloglik_grad_adaptive_call(SEXP args);

// Sets TCP_NODELAY on the process's connected TCP sockets whose port at
// this end (peer FALSE) or the other (peer TRUE) is 'port'; returns the
// option as read back from each (tcp_no_delay.cpp).
SEXP tcp_no_delay(SEXP port, SEXP peer);

}  // extern "C"

// ---- Reading the arguments --------------------------------------------------
// The arguments come as one list, in the order above; each reader names the
// argument in its error.

inline SEXP call_arg(SEXP args, R_xlen_t k)
{
    if (TYPEOF(args) != VECSXP || k >= XLENGTH(args))
        Rf_error("internal: argument %d of a native call is missing", (int)k + 1);
    return VECTOR_ELT(args, k);
}

// A double vector of length n, or of length 0 where 'optional' (null then:
// an argument the engine does not read in this call).
inline const double *call_doubles(SEXP args, R_xlen_t k, R_xlen_t n,
                                  bool optional = false)
{
    SEXP x = call_arg(args, k);
    if (TYPEOF(x) != REALSXP || (XLENGTH(x) != n && !(optional && XLENGTH(x) == 0)))
        Rf_error("internal: argument %d of a native call must be a double "
                 "vector of length %lld", (int)k + 1, (long long)n);
    return XLENGTH(x) == 0 ? nullptr : REAL(x);
}

inline const int *call_ints(SEXP args, R_xlen_t k, R_xlen_t n)
{
    SEXP x = call_arg(args, k);
    if (TYPEOF(x) != INTSXP || XLENGTH(x) != n)
        Rf_error("internal: argument %d of a native call must be an integer "
                 "vector of length %lld", (int)k + 1, (long long)n);
    return n == 0 ? nullptr : INTEGER(x);
}

inline R_xlen_t call_length(SEXP args, R_xlen_t k)
{
    return XLENGTH(call_arg(args, k));
}

inline int call_int(SEXP args, R_xlen_t k) { return *call_ints(args, k, 1); }

inline double call_double(SEXP args, R_xlen_t k)
{
    return *call_doubles(args, k, 1);
}

// The ends of the chunks, checked against the number of clusters.
inline const int *call_chunk_ends(SEXP args, R_xlen_t k, int n_clusters,
                                  int *n_chunks)
{
    const R_xlen_t n = call_length(args, k);
    const int *end = call_ints(args, k, n);
    bool ok = n >= 1 && end[n - 1] == n_clusters;
    for (R_xlen_t c = 0; ok && c < n; ++c) ok = end[c] >= (c > 0 ? end[c - 1] : 0);
    if (!ok) Rf_error("internal: the chunks of a native call do not cover its clusters");
    *n_chunks = (int)n;
    return end;
}

// Runs run(first, n) for the clusters of each chunk in turn, taking a
// pending interrupt after every chunk but the last. run must leave nothing
// behind that needs a destructor: an interrupt leaves this frame by a long
// jump.
template <class Run>
void over_chunks(const int *chunk_end, int n_chunks, Run run)
{
    int first = 0;
    for (int c = 0; c < n_chunks; ++c) {
        run(first, chunk_end[c] - first);
        first = chunk_end[c];
        if (c + 1 < n_chunks) R_CheckUserInterrupt();
    }
}

// The arguments that both one-factor forms take first, read from the list
// of n_args arguments.
enum {
    kUUpper, kMarginDensity, kDuDmargin1, kDuDmargin2, kDdensityDmargin1,
    kDdensityDmargin2, kNMarginPar, kIsContinuous, kWantMarginGrad, kFamily,
    kRotation, kPar, kPar2, kRowIndex, kClusterStart, kMargin1FactorArgs
};

struct Margin1FactorCall {
    R_xlen_t n_rows;
    const double *u_upper, *margin_density, *du_dmargin1, *du_dmargin2,
        *ddensity_dmargin1, *ddensity_dmargin2;
    int n_margin_par, is_continuous, want_margin_grad, family, rotation;
    double par, par2;
    const int *row_index, *cluster_start;
    int n_clusters;
};

inline Margin1FactorCall margin1factor_call(SEXP args, R_xlen_t n_args,
                                            const char *routine)
{
    if (TYPEOF(args) != VECSXP || XLENGTH(args) != n_args)
        Rf_error("internal: %s takes %d arguments", routine, (int)n_args);
    Margin1FactorCall c;
    c.n_rows = call_length(args, kUUpper);
    c.u_upper = call_doubles(args, kUUpper, c.n_rows);
    c.margin_density = call_doubles(args, kMarginDensity, c.n_rows);
    c.du_dmargin1 = call_doubles(args, kDuDmargin1, c.n_rows, true);
    c.du_dmargin2 = call_doubles(args, kDuDmargin2, c.n_rows, true);
    c.ddensity_dmargin1 = call_doubles(args, kDdensityDmargin1, c.n_rows, true);
    c.ddensity_dmargin2 = call_doubles(args, kDdensityDmargin2, c.n_rows, true);
    c.n_margin_par = call_int(args, kNMarginPar);
    c.is_continuous = call_int(args, kIsContinuous);
    c.want_margin_grad = call_int(args, kWantMarginGrad);
    c.family = call_int(args, kFamily);
    c.rotation = call_int(args, kRotation);
    c.par = call_double(args, kPar);
    c.par2 = call_double(args, kPar2);
    // The cluster structure: row_index (positions to 0-based rows) and
    // cluster_start (n_clusters + 1 ascending positions into row_index,
    // from 0). Their contents are the caller's to get right, as for the
    // ".C" routines: checking every position would add a pass over the
    // rows to each call.
    const R_xlen_t n_pos = call_length(args, kRowIndex);
    const R_xlen_t n_start = call_length(args, kClusterStart);
    c.row_index = call_ints(args, kRowIndex, n_pos);
    c.cluster_start = call_ints(args, kClusterStart, n_start);
    if (n_start < 1 || c.cluster_start[0] != 0 || c.cluster_start[n_start - 1] > n_pos)
        Rf_error("internal: the cluster structure of a native call is not valid");
    c.n_clusters = (int)(n_start - 1);
    return c;
}

// Adds a chunk's sums into 'sum' (the first chunk's are taken as they are,
// as R's Reduce(`+`) takes them).
template <int N>
void add_chunk(bool first_chunk, const double (&chunk)[N], double *sum)
{
    for (int k = 0; k < N; ++k) sum[k] = first_chunk ? chunk[k] : sum[k] + chunk[k];
}

#endif
