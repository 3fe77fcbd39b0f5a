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

#include <cstring>

#include "engines.h"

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
// centre, scale, max_newton, want_row_grad, chunk_end and cluster_weight
// (the weight of each cluster's log-likelihood, or length 0 for 1 each). The
// centres and scales given are left as they are; those used come back in the
// result, a list of negloglik, margin_grad, par_grad, centre, scale,
// row_grad_upper and row_grad_lower (these two of length 0 unless asked for)
// and cluster_loglik (each cluster's log-likelihood, unweighted).
SEXP margin1factor_negloglik_grad_adaptive_call(SEXP args);

// The one-factor model with a regression margin: its negative
// log-likelihood at margin parameters theta, with (want_grad) the gradient
// in theta and the derivative in the copula parameter. Takes theta, y, the
// model matrix (column-major) and its number of columns, offset, size
// (binomial trials per row, or length 0 for one), the number of levels
// (ordinal), margin and link codes (margins.h), the distinct rows (the
// 0-based first row of each and each row's 0-based distinct row, both of
// length 0 for every row its own), the copula's family,
// rotation, par and par2, row_index, cluster_start, then x, w, centre,
// scale, max_newton and chunk_end as the adaptive routine above takes them,
// want_grad, cluster_weight (as above) and want_cluster_loglik. Returns a
// list of negloglik, gradient (length 0 unless asked for), par_grad, centre,
// scale and cluster_loglik (each cluster's log-likelihood, unweighted, with
// the log densities of its continuous rows; length 0 unless asked for).
SEXP margin1factor_objective_call(SEXP args);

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

// Adds a chunk's sums into 'sum' (the first chunk's are taken as they are,
// as R's Reduce(`+`) takes them).
template <int N>
void add_chunk(bool first_chunk, const double (&chunk)[N], double *sum)
{
    for (int k = 0; k < N; ++k) sum[k] = first_chunk ? chunk[k] : sum[k] + chunk[k];
}


struct Margin1FactorCall {
    R_xlen_t n_rows;
    const double *u_upper, *margin_density, *du_dmargin1, *du_dmargin2,
        *ddensity_dmargin1, *ddensity_dmargin2;
    int n_margin_par, is_continuous, want_margin_grad, family, rotation;
    double par, par2;
    const int *row_index, *cluster_start;
    int n_clusters;
};

// The cluster structure from arguments k_row_index and k_cluster_start:
// row_index (positions to 0-based rows) and cluster_start (n_clusters + 1
// ascending positions into row_index, from 0). Their contents are the
// caller's to get right, as for the ".C" routines: checking every position
// would add a pass over the rows to each call.
inline void call_cluster_structure(SEXP args, R_xlen_t k_row_index,
                                   R_xlen_t k_cluster_start, Margin1FactorCall *c)
{
    const R_xlen_t n_pos = call_length(args, k_row_index);
    const R_xlen_t n_start = call_length(args, k_cluster_start);
    c->row_index = call_ints(args, k_row_index, n_pos);
    c->cluster_start = call_ints(args, k_cluster_start, n_start);
    if (n_start < 1 || c->cluster_start[0] != 0 || c->cluster_start[n_start - 1] > n_pos)
        Rf_error("internal: the cluster structure of a native call is not valid");
    c->n_clusters = (int)(n_start - 1);
}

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
    call_cluster_structure(args, kRowIndex, kClusterStart, &c);
    return c;
}

// The adaptive rule of a call: the standard normal rule x, w, the centres
// and scales given (null: NA, a search from 0 or the standard rule), the
// number of Newton steps of the mode search, and the chunks.
struct AdaptiveRuleArgs {
    int n_nodes;
    const double *x, *w, *centre, *scale;
    int max_newton;
    const int *chunk_end;
    int n_chunks;
};

inline AdaptiveRuleArgs call_adaptive_rule(SEXP args, R_xlen_t k_x, R_xlen_t k_w,
                                           R_xlen_t k_centre, R_xlen_t k_scale,
                                           R_xlen_t k_max_newton,
                                           R_xlen_t k_chunk_end, int n_clusters)
{
    AdaptiveRuleArgs r;
    r.n_nodes = (int)call_length(args, k_x);
    r.x = call_doubles(args, k_x, r.n_nodes, true);
    r.w = call_doubles(args, k_w, r.n_nodes, true);
    r.centre = call_doubles(args, k_centre, n_clusters, true);
    r.scale = call_doubles(args, k_scale, n_clusters, true);
    r.max_newton = call_int(args, k_max_newton);
    r.chunk_end = call_chunk_ends(args, k_chunk_end, n_clusters, &r.n_chunks);
    return r;
}

// The sums of an adaptive one-factor evaluation.
struct Margin1FactorSums {
    double negloglik, margin_grad[2], par_grad;
    double df_grad;  // with want_df_grad under the Student t copula, else 0
};

// Runs margin1factor_negloglik_grad_adaptive on the data of c over the
// chunks of rule r. centre and scale (one per cluster) receive the rule's
// starting centres and scales and are then read and written by the engine;
// with want_row_grad the rows' derivatives go to row_grad_upper and
// row_grad_lower (zeroed by the caller: rows in no cluster keep 0). The
// chunks' sums are added in chunk order. cluster_weight (null: 1) weighs
// each cluster's terms; cluster_loglik (null: none) receives each cluster's
// log-likelihood. With want_df_grad, under the Student t copula, also the
// derivative in the degrees of freedom.
inline Margin1FactorSums margin1factor_adaptive_chunks(
    const Margin1FactorCall &c, const double *u_upper_bar, const AdaptiveRuleArgs &r,
    double *centre, double *scale, int want_row_grad, double *row_grad_upper,
    double *row_grad_lower, bool want_df_grad = false,
    const double *cluster_weight = nullptr, double *cluster_loglik = nullptr)
{
    for (int g = 0; g < c.n_clusters; ++g) {
        centre[g] = r.centre ? r.centre[g] : NA_REAL;
        scale[g] = r.scale ? r.scale[g] : NA_REAL;
    }
    Margin1FactorSums sums = {0.0, {0.0, 0.0}, 0.0, 0.0};
    over_chunks(r.chunk_end, r.n_chunks, [&](int first, int n) {
        double chunk_negloglik = 0.0, chunk_margin_grad[2] = {0.0, 0.0},
               chunk_par_grad = 0.0, chunk_df_grad = 0.0;
        margin1factor_adaptive_full(
            c.u_upper, c.margin_density, c.du_dmargin1, c.du_dmargin2,
            c.ddensity_dmargin1, c.ddensity_dmargin2, u_upper_bar, &c.n_margin_par,
            &c.is_continuous, &c.want_margin_grad, &c.family, &c.rotation, &c.par,
            &c.par2, c.row_index, c.cluster_start + first, &n, r.x, r.w, &r.n_nodes,
            centre + first, scale + first, &r.max_newton, &chunk_negloglik,
            chunk_margin_grad, &chunk_par_grad, &want_row_grad, row_grad_upper,
            row_grad_lower, cluster_weight ? cluster_weight + first : nullptr,
            cluster_loglik ? cluster_loglik + first : nullptr, want_df_grad,
            &chunk_df_grad);
        const bool first_chunk = first == 0;
        add_chunk<1>(first_chunk, {chunk_negloglik}, &sums.negloglik);
        add_chunk(first_chunk, chunk_margin_grad, sums.margin_grad);
        add_chunk<1>(first_chunk, {chunk_par_grad}, &sums.par_grad);
        add_chunk<1>(first_chunk, {chunk_df_grad}, &sums.df_grad);
    });
    return sums;
}

// A list of n_out double vectors of the given lengths, zero-filled, named
// 'names'; protected once (the caller unprotects 1).
inline SEXP call_result(int n_out, const char *const *names, const R_xlen_t *lengths)
{
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n_out));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, n_out));
    for (int k = 0; k < n_out; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(1);
    for (int k = 0; k < n_out; ++k) {
        SEXP v = Rf_allocVector(REALSXP, lengths[k]);
        SET_VECTOR_ELT(out, k, v);
        if (lengths[k] > 0) std::memset(REAL(v), 0, sizeof(double) * lengths[k]);
    }
    return out;
}

#endif
