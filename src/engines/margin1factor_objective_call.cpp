// The negative log-likelihood of the one-factor model with a regression
// margin and its gradient in the margin parameters, in one ".Call": the
// rows' linear predictors and margin scores (margins.h), the adaptive
// one-factor engine with the rows' derivatives in their scores, and the
// chain rule from those to the margin parameters.
//
// Rows are taken in blocks of kRowBlock consecutive rows. Each block's sums
// (log densities, gradient) are formed by one thread and the blocks are
// added in order, so that the result is the same on any number of threads.
#include <cmath>
#include <limits>

#include "dotcall.h"
#include "engines.h"
#include "../kernels/margins.h"

namespace {

// Positions in the argument list.
enum {
    kTheta, kY, kModelMatrix, kNCols, kOffset, kSize, kNLevels, kMargin, kLink,
    kDistinctFirst, kDistinctIndex, kCopulaFamily, kCopulaRotation, kCopulaPar, kCopulaPar2, kClusterRows, kClusterStarts, kX, kW,
    kCentre, kScale, kMaxNewton, kChunkEnd, kWantGrad, kWantDfGrad, kClusterWeight,
    kWantClusterLoglik, kNArgs
};

enum { kOutNegloglik, kOutGradient, kOutParGrad, kOutCentre, kOutScale, kOutDfGrad,
       kOutClusterLoglik, kNOut };
const char *const kOutNames[kNOut] = {"negloglik", "gradient", "par_grad", "centre",
                                      "scale",     "df_grad",  "cluster_loglik"};

constexpr R_xlen_t kRowBlock = 1024;
// Fewer rows than this are taken on the calling thread alone: a parallel
// region would cost more than it saves.
constexpr R_xlen_t kParallelRows = 8 * kRowBlock;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The model data and the parameters of one evaluation.
struct MarginData {
    R_xlen_t n_rows;
    int n_cols, margin, link, n_levels, n_extra;
    const double *y, *model_matrix, *offset, *size;  // size: null (1) or per row
    const double *beta, *extra;
    const double *alpha;  // ordinal cut-points
};

// The per-row results of the margin pass: u (u_upper), f (1 for continuous
// rows, else P(Y = y) held at most u_upper), u_bar (u_upper_bar, discrete),
// the log density (continuous), and the derivatives of the scores in eta
// (d_upper, d_lower) and in the extra parameters (e_upper[k], e_lower[k]).
// For continuous rows 'upper' holds u's derivatives and 'lower' the log
// density's; for discrete rows they are those of u_upper and u_lower.
struct RowResults {
    double *u, *f, *u_bar, *log_density, *d_upper, *d_lower, *e_upper[2], *e_lower[2];
};

double linear_predictor(const MarginData &m, R_xlen_t i)
{
    double eta = 0.0;
    for (int j = 0; j < m.n_cols; ++j) eta += m.model_matrix[i + j * m.n_rows] * m.beta[j];
    return eta + m.offset[i];
}

// The scores of data row i into slot k of r (with their derivatives when
// want_deriv).
void row_scores(const MarginData &m, R_xlen_t i, R_xlen_t k, double eta, bool want_deriv,
                const RowResults &r)
{
    const double y = m.y[i];
    if (!margin_is_discrete(m.margin)) {
        ContinuousScores s = {};
        switch (m.margin) {
        case kMarginNormal: normal_scores(y, eta, m.extra[0], want_deriv, &s); break;
        case kMarginLognormal: lognormal_scores(y, eta, m.extra[0], want_deriv, &s); break;
        case kMarginT: t_scores(y, eta, m.extra[0], m.extra[1], want_deriv, &s); break;
        default: gamma_scores(y, eta, m.extra[0], want_deriv, &s); break;
        }
        r.u[k] = s.u;
        r.f[k] = 1.0;
        r.log_density[k] = s.log_density;
        if (!want_deriv) return;
        r.d_upper[k] = s.du_deta;
        r.d_lower[k] = s.dlog_deta;
        for (int j = 0; j < m.n_extra; ++j) {
            r.e_upper[j][k] = s.du_dextra[j];
            r.e_lower[j][k] = s.dlog_dextra[j];
        }
        return;
    }
    DiscreteScores s = {};
    switch (m.margin) {
    case kMarginBinomial:
        binomial_scores(y, m.size ? m.size[i] : 1.0, eta, m.link, want_deriv, &s);
        break;
    case kMarginOrdinal: {
        const int y_level = (int)y;
        const double above = (y_level < m.n_levels ? m.alpha[y_level - 1] : kInf) - eta;
        const double below = (y_level > 1 ? m.alpha[y_level - 2] : -kInf) - eta;
        ordinal_scores(above, below, m.link, want_deriv, &s);
        break;
    }
    case kMarginPoisson: poisson_scores(y, eta, want_deriv, &s); break;
    default: negbin_scores(y, eta, m.extra[0], want_deriv, &s); break;
    }
    r.u[k] = s.u_upper;
    // a lowest category's probability can exceed its score by rounding
    r.f[k] = std::isnan(s.prob) || s.prob < s.u_upper ? s.prob : s.u_upper;
    r.u_bar[k] = s.u_upper_bar;
    if (!want_deriv) return;
    r.d_upper[k] = s.dupper_deta;
    r.d_lower[k] = s.dlower_deta;
    if (r.e_upper[0]) {
        r.e_upper[0][k] = s.dupper_dextra;
        r.e_lower[0][k] = s.dlower_dextra;
    }
}

// Block b's sums: sum[0] the log densities (continuous), sum[1 + j] the
// gradient in beta_j, sum[1 + n_cols + k] that in extra parameter k (for
// ordinal margins: in cut-point alpha_k, mapped to the extra parameters
// afterwards). Row i's scores are in slot index[i] of r (slot i without an
// index). Row i's own terms (its log density and its derivatives) count
// row_weight[i] times (null: once); the copula part's derivatives
// row_upper, row_lower come weighted from the engine.
void block_sums(const MarginData &m, const RowResults &r, const int *index,
                const double *row_upper, const double *row_lower, bool want_grad,
                const double *row_weight, R_xlen_t b, double *sum)
{
    const R_xlen_t first = b * kRowBlock;
    const R_xlen_t last = first + kRowBlock < m.n_rows ? first + kRowBlock : m.n_rows;
    const bool discrete = margin_is_discrete(m.margin);
    double *beta_grad = sum + 1, *extra_grad = sum + 1 + m.n_cols;
    for (R_xlen_t i = first; i < last; ++i) {
        const R_xlen_t slot = index ? index[i] : i;
        const double wr = row_weight ? row_weight[i] : 1.0;
        if (wr == 0.0) continue;
        if (!discrete) sum[0] += wr * r.log_density[slot];
        if (!want_grad) continue;
        const double ru = row_upper[i], rl = discrete ? row_lower[i] : 0.0;
        // continuous: the copula part's derivative less the log density's
        const double g_eta = discrete ? ru * r.d_upper[slot] + rl * r.d_lower[slot]
                                      : ru * r.d_upper[slot] - wr * r.d_lower[slot];
        for (int j = 0; j < m.n_cols; ++j)
            beta_grad[j] += g_eta * m.model_matrix[i + j * m.n_rows];
        if (m.margin == kMarginOrdinal) {
            const int k = (int)m.y[i];
            if (k < m.n_levels) extra_grad[k - 1] += ru * r.e_upper[0][slot];
            if (k > 1) extra_grad[k - 2] += rl * r.e_lower[0][slot];
        } else if (discrete) {
            if (m.n_extra > 0) extra_grad[0] += ru * r.e_upper[0][slot] + rl * r.e_lower[0][slot];
        } else {
            for (int k = 0; k < m.n_extra; ++k)
                extra_grad[k] += ru * r.e_upper[k][slot] - wr * r.e_lower[k][slot];
        }
    }
}

double *scratch(R_xlen_t n) { return (double *)R_alloc(n > 0 ? n : 1, sizeof(double)); }

}  // namespace

extern "C" SEXP margin1factor_objective_call(SEXP args)
{
    if (TYPEOF(args) != VECSXP || XLENGTH(args) != kNArgs)
        Rf_error("internal: margin1factor_objective_call takes %d arguments", (int)kNArgs);
    MarginData m;
    m.n_rows = call_length(args, kY);
    m.y = call_doubles(args, kY, m.n_rows);
    m.n_cols = call_int(args, kNCols);
    m.model_matrix = call_doubles(args, kModelMatrix, m.n_rows * m.n_cols, true);
    m.offset = call_doubles(args, kOffset, m.n_rows);
    m.size = call_doubles(args, kSize, m.n_rows, true);
    m.n_levels = call_int(args, kNLevels);
    m.margin = call_int(args, kMargin);
    m.link = call_int(args, kLink);
    if (m.margin < kMarginNormal || m.margin > kMarginNegbin ||
        (m.margin == kMarginOrdinal && m.n_levels < 2) || m.n_cols < 0)
        Rf_error("internal: margin1factor_objective_call: margin %d not known", m.margin);
    m.n_extra = margin_n_extra(m.margin, m.n_levels);
    const int n_theta = m.n_cols + m.n_extra;
    const double *theta = call_doubles(args, kTheta, n_theta);
    m.beta = theta;
    m.extra = theta + m.n_cols;
    double *alpha = nullptr;
    if (m.margin == kMarginOrdinal) {
        // alpha = cumsum(c(extra_1, exp(extra_2), ...)), summed as R sums
        alpha = scratch(m.n_extra);
        long double cum = 0.0L;
        for (int k = 0; k < m.n_extra; ++k) {
            cum += k == 0 ? m.extra[0] : std::exp(m.extra[k]);
            alpha[k] = (double)cum;
        }
    }
    m.alpha = alpha;

    Margin1FactorCall c;
    c.n_rows = m.n_rows;
    c.du_dmargin1 = c.du_dmargin2 = c.ddensity_dmargin1 = c.ddensity_dmargin2 = nullptr;
    c.n_margin_par = 0;
    c.is_continuous = margin_is_discrete(m.margin) ? 0 : 1;
    c.want_margin_grad = 0;
    c.family = call_int(args, kCopulaFamily);
    c.rotation = call_int(args, kCopulaRotation);
    c.par = call_double(args, kCopulaPar);
    c.par2 = call_double(args, kCopulaPar2);
    call_cluster_structure(args, kClusterRows, kClusterStarts, &c);
    const AdaptiveRuleArgs rule = call_adaptive_rule(args, kX, kW, kCentre, kScale,
                                                     kMaxNewton, kChunkEnd, c.n_clusters);
    const bool want_grad = call_int(args, kWantGrad) != 0;
    // the derivative in the Student t degrees of freedom, by the chain rule
    // through the kernels' quantiles and conditional distributions
    const bool want_df_grad = call_int(args, kWantDfGrad) != 0 && c.family == 1;
    const double *cluster_weight = call_doubles(args, kClusterWeight, c.n_clusters, true);
    const bool want_cluster_loglik = call_int(args, kWantClusterLoglik) != 0;

    // The distinct rows (a row's scores are a function of its response,
    // model-matrix row, offset and size alone): the first data row of each
    // (0-based) and each row's distinct row; none given, every row is one.
    const R_xlen_t n = m.n_rows;
    const R_xlen_t n_first = call_length(args, kDistinctFirst);
    const int *first = call_ints(args, kDistinctFirst, n_first);
    const int *index = n_first > 0 ? call_ints(args, kDistinctIndex, n) : nullptr;
    const R_xlen_t n_slots = n_first > 0 ? n_first : n;

    const bool discrete = c.is_continuous == 0;
    RowResults r;
    r.u = scratch(n_slots);
    r.f = scratch(n_slots);
    r.u_bar = discrete ? scratch(n_slots) : nullptr;
    r.log_density = discrete ? nullptr : scratch(n_slots);
    const int n_row_extra = m.margin == kMarginOrdinal ? 1 : m.n_extra;
    r.d_upper = want_grad ? scratch(n_slots) : nullptr;
    r.d_lower = want_grad ? scratch(n_slots) : nullptr;
    for (int k = 0; k < 2; ++k) {
        const bool used = want_grad && k < n_row_extra;
        r.e_upper[k] = used ? scratch(n_slots) : nullptr;
        r.e_lower[k] = used ? scratch(n_slots) : nullptr;
    }

    // The margin pass: every distinct row whose arguments keep R's math
    // library quiet on a worker thread; the others afterwards on this
    // thread.
    char *loud = (char *)R_alloc(n_slots > 0 ? n_slots : 1, 1);
    double *eta = scratch(n_slots);
    R_xlen_t n_loud = 0;
#pragma omp parallel for schedule(static) reduction(+ : n_loud) if (n_slots >= kParallelRows)
    for (R_xlen_t k = 0; k < n_slots; ++k) {
        const R_xlen_t i = first ? first[k] : k;
        eta[k] = linear_predictor(m, i);
        const bool quiet = margin_row_quiet(m.margin, m.link, m.y[i],
                                            m.size ? m.size[i] : 1.0, eta[k], m.extra);
        loud[k] = quiet ? 0 : 1;
        if (quiet) row_scores(m, i, k, eta[k], want_grad, r);
        else ++n_loud;
    }
    if (n_loud > 0)
        for (R_xlen_t k = 0; k < n_slots; ++k)
            if (loud[k]) row_scores(m, first ? first[k] : k, k, eta[k], want_grad, r);

    // The copula part, with each row's derivatives of its cluster's
    // -log L in its scores: the engine reads the scores of every row.
    c.u_upper = r.u;
    c.margin_density = r.f;
    const double *u_bar = r.u_bar;
    if (index) {
        double *u = scratch(n), *f = scratch(n), *ub = discrete ? scratch(n) : nullptr;
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
        for (R_xlen_t i = 0; i < n; ++i) {
            u[i] = r.u[index[i]];
            f[i] = r.f[index[i]];
            if (ub) ub[i] = r.u_bar[index[i]];
        }
        c.u_upper = u;
        c.margin_density = f;
        u_bar = ub;
    }
    double *row_upper = nullptr, *row_lower = nullptr;
    if (want_grad) {
        row_upper = scratch(n);
        row_lower = scratch(n);
        for (R_xlen_t i = 0; i < n; ++i) row_upper[i] = row_lower[i] = 0.0;
    }
    const R_xlen_t lengths[kNOut] = {1, want_grad ? n_theta : 0, 1, c.n_clusters,
                                     c.n_clusters, want_df_grad ? 1 : 0,
                                     want_cluster_loglik ? c.n_clusters : 0};
    SEXP out = call_result(kNOut, kOutNames, lengths);
    double *cluster_loglik =
        want_cluster_loglik ? REAL(VECTOR_ELT(out, kOutClusterLoglik)) : nullptr;
    const Margin1FactorSums sums = margin1factor_adaptive_chunks(
        c, u_bar, rule, REAL(VECTOR_ELT(out, kOutCentre)), REAL(VECTOR_ELT(out, kOutScale)),
        want_grad ? 1 : 0, row_upper, row_lower, want_df_grad, cluster_weight, cluster_loglik);
    // Each row's weight, that of its cluster (rows in no cluster count once).
    double *row_weight = nullptr;
    if (cluster_weight) {
        row_weight = scratch(n);
        for (R_xlen_t i = 0; i < n; ++i) row_weight[i] = 1.0;
        for (int g = 0; g < c.n_clusters; ++g)
            for (int k = c.cluster_start[g]; k < c.cluster_start[g + 1]; ++k)
                row_weight[c.row_index[k]] = cluster_weight[g];
    }
    // The clusters' log-likelihoods with their rows' log densities.
    if (cluster_loglik && !discrete)
        for (int g = 0; g < c.n_clusters; ++g)
            for (int k = c.cluster_start[g]; k < c.cluster_start[g + 1]; ++k) {
                const int i = c.row_index[k];
                cluster_loglik[g] += r.log_density[index ? index[i] : i];
            }

    // The chain rule and the log densities, block by block.
    const R_xlen_t n_blocks = (n + kRowBlock - 1) / kRowBlock;
    const int width = 1 + n_theta;
    double *partial = scratch(n_blocks * width);
    for (R_xlen_t k = 0; k < n_blocks * width; ++k) partial[k] = 0.0;
#pragma omp parallel for schedule(static) if (n >= kParallelRows)
    for (R_xlen_t b = 0; b < n_blocks; ++b)
        block_sums(m, r, index, row_upper, row_lower, want_grad, row_weight, b,
                   partial + b * width);
    double *total = scratch(width);
    for (int k = 0; k < width; ++k) total[k] = 0.0;
    for (R_xlen_t b = 0; b < n_blocks; ++b)
        for (int k = 0; k < width; ++k) total[k] += partial[b * width + k];

    REAL(VECTOR_ELT(out, kOutNegloglik))[0] = sums.negloglik - total[0];
    REAL(VECTOR_ELT(out, kOutParGrad))[0] = sums.par_grad;
    if (want_df_grad) REAL(VECTOR_ELT(out, kOutDfGrad))[0] = sums.df_grad;
    if (want_grad) {
        double *gradient = REAL(VECTOR_ELT(out, kOutGradient));
        for (int k = 0; k < n_theta; ++k) gradient[k] = total[1 + k];
        if (m.margin == kMarginOrdinal) {
            // d alpha_k / d extra_j: 1 for j = 0, exp(extra_j) for 1 <= j <= k
            double *cut = gradient + m.n_cols;
            double tail = 0.0;
            for (int j = m.n_extra - 1; j >= 0; --j) {
                tail += total[1 + m.n_cols + j];
                cut[j] = j == 0 ? tail : tail * std::exp(m.extra[j]);
            }
        }
    }
    UNPROTECT(1);
    return out;
}
