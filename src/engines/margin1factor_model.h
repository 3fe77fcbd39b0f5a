// The one-factor copula model of one clustered response, as the engines
// read it: its negative log-likelihood with the gradient in the copula
// parameter and, for continuous data, in one or two parameters of the
// margin, cluster by cluster under a quadrature rule given for the cluster.
//
// Cluster g has likelihood L_g = integral over v in (0,1) of prod_r l_r(v),
//   continuous: l_r(v) = c(u_r, v) * f_r,
//   discrete:   l_r(v) = h(u_r | v) - h(u_r - f_r | v),
// with u_r the upper score and f_r the marginal density or probability. When
// the complements ubar_r = 1 - u_r are given (u_upper_bar not null), a
// discrete row's probability is formed by hfunc_difference from the scores
// and their complements, so that a row far in the upper tail, whose u_r and
// u_r - f_r both round to 1, keeps its probability (its lower complement is
// ubar_r + f_r). The integral is a log-sum-exp over the quadrature nodes. The gradient of
// -log L_g is minus the posterior-weighted mean over the nodes of the summed
// d log l_r / d(parameter), the posterior weight of node j being
// w_j prod_r l_r(v_j) / L_g. For a margin parameter eta,
//   d log l_r / d eta = (df/deta) / f + (dc/du) / c * du/deta.
// Asked for, the derivatives of -log L_g in each row's scores come out per
// row, posterior-weighted in the same way, so that a margin model of any
// form gets its gradient by the chain rule:
//   continuous, in u_r with f_r held:   -E[(dc/du) / c (u_r, v)],
//   discrete, in u_r holding u_r - f_r: -E[c(u_r, v) / P_r(v)],
//   discrete, in u_r - f_r holding u_r: +E[c(u_r - f_r, v) / P_r(v)],
// with P_r(v) = l_r(v). A score that cannot move (u_r - f_r = 0 at the
// lowest category, u_r = 1 with nothing above it) and a row whose
// probability was floored give 0.
#ifndef TALVRETH_ENGINES_MARGIN1FACTOR_MODEL_H
#define TALVRETH_ENGINES_MARGIN1FACTOR_MODEL_H

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "common.h"
#include "../kernels/kernels.h"
#include "../kernels/prepared.h"
#include "../kernels/prepared_archimedean.h"
#include "../kernels/prepared_bifactor.h"

struct Margin1FactorArgs {
    const double *u_upper;
    const double *u_upper_bar;  // 1 - u_upper, or null: differences of h
    const double *margin_density;
    const double *du_dmargin1;
    const double *du_dmargin2;
    const double *ddensity_dmargin1;
    const double *ddensity_dmargin2;
    const int *row_index;
    const int *cluster_start;
    int n_nodes;
    bool is_continuous;
    bool margin_grad_on;  // continuous data and the margin gradient asked for
    bool two_margin_par;  // ... and a second margin parameter
    bool par_grad_on;     // false: the log-likelihood alone (a mode search)
    int family;
    int rotation;
    double par;
    double par2;
    StudentTConstants t_constants;  // of par2, for the Student t family
    // Per row, d(-log L_g) / d u_r and d(-log L_g) / d(u_r - f_r), indexed
    // like u_upper; null: not asked for.
    double *row_grad_upper;
    double *row_grad_lower;
    // Rows that are not memoised sum their log-probabilities as a product
    // (LogProduct) instead of one logarithm each: the same up to rounding.
    bool product_logs = false;
    // Discrete rows with complements under Clayton, Frank, Gumbel and Joe
    // take the prepared forms (prepared_archimedean.h), rows that are not
    // memoised and memoised triples alike; false: the general kernels at
    // every node (the same probabilities, the derivatives within rounding).
    bool prepared_archimedean = true;
    // Student t: what the h-functions and densities of every row and node
    // share, formed once (student_t_prepare()); NaN: formed by the kernels
    // at each call.
    double t_log_beta_r = NAN;  // pt_log_beta_const(par2 + 1)
    double t_joint0 = NAN;      // student_t_joint_constant(par, par2)
    // Student t: the gradient in the degrees of freedom par2 asked for (the
    // objective's), with the constants of its derivative kernels.
    bool df_grad_on = false;
    double t_dlog_beta_r = NAN;   // pt_log_beta_const_dn(par2 + 1)
    double t_log_beta_nu = NAN;   // pt_log_beta_const(par2)
    double t_dlog_beta_nu = NAN;  // pt_log_beta_const_dn(par2)
    // Per cluster of the call, the weight of its log-likelihood in the sums
    // and in the rows' derivatives (null: 1), and its log-likelihood log L_g
    // itself, unweighted (null: not asked for).
    const double *cluster_weight = nullptr;
    double *cluster_loglik = nullptr;
};

// Sets the constants of the Student t kernels in a (family 1 only).
inline void student_t_prepare(Margin1FactorArgs *a)
{
    if (a->family != 1) return;
    a->t_log_beta_r = pt_log_beta_const(a->par2 + 1.0);
    a->t_joint0 = student_t_joint_constant(a->par, a->par2);
    a->t_dlog_beta_r = pt_log_beta_const_dn(a->par2 + 1.0);
    a->t_log_beta_nu = pt_log_beta_const(a->par2);
    a->t_dlog_beta_nu = pt_log_beta_const_dn(a->par2);
}

// dq/dnu of a Student t quantile q = T_nu^-1(u) at fixed u (nu = par2).
inline double student_t_score_dnu(const Margin1FactorArgs &a, double q)
{
    if (!(std::fabs(q) < 1e150)) return 0.0;
    return student_t_quantile_dn_at(q, a.par2, a.t_log_beta_nu, a.t_dlog_beta_nu,
                                    student_t_score_log_pdf(q, a.par2, a.t_constants));
}

// Accumulator slots: negative log-likelihood, d/dpar, d/deta1, d/deta2,
// d/dpar2 (the Student t degrees of freedom, df_grad_on).
enum { kNegloglik, kParGrad, kMargin1, kMargin2, kDfGrad, kAccumulators };

// d log c from a derivative of c and c itself. Where c has underflowed to 0
// the node's log-likelihood is -inf and its posterior weight 0, and the ratio
// (0/0, its numerator having underflowed too) is taken as 0 so that it adds
// nothing instead of a NaN.
inline double log_derivative(double dc, double c)
{
    return c == 0.0 ? 0.0 : dc / c;
}

// Whether the family has derivative kernels; without them a row's score
// derivatives would be given as 0. Every family code has them (an unknown
// code's record is NaN, which passes through).
inline bool has_score_derivs(int family)
{
    (void) family;
    return true;
}

// The terms of one discrete row at one node: P (floored), d log P / dpar (0
// where it is left out) and, when asked for, d log P / du and
// d log P / d(u - f); log P where with_log() has set it.
struct RowTerms {
    double log_p;
    double sp;
    double du;
    double dl;
    double p;
    double sdf;  // d log P / dpar2 (df_grad_on), else 0
};

inline RowTerms with_log(RowTerms t)
{
    t.log_p = std::log(t.p);
    return t;
}

// A sum of the logarithms of probabilities p_i taken as a running product,
// with one logarithm where the product nears the bottom of the range of
// doubles (or a factor is itself that small) instead of one per factor:
// log(p_1 ... p_k) equals the sum of the log p_i up to rounding. A NaN
// factor makes the sum NaN.
constexpr double kLogProductSmall = 1e-150;

struct LogProduct {
    double sum = 0.0;
    double product = 1.0;
    void add(double p)
    {
        if (!(p >= kLogProductSmall)) {
            sum = sum + std::log(p);
            return;
        }
        product = product * p;
        if (product < kLogProductSmall) {
            sum = sum + std::log(product);
            product = 1.0;
        }
    }
    double value() const { return sum + std::log(product); }
};

// Quantiles that the Gaussian and Student t kernels would form at every
// node, formed once instead: per row or distinct row (x) and per node (y),
// with the same calls as the kernels, so that the terms stay bit for bit.
// A discrete row has four: of its upper and lower scores paired with their
// complements (for the probability and the densities) and paired with
// 1 - u (for the derivative records); under the Gaussian copula with
// complements, the last two are not read and the places hold instead
// 1 / phi of the first two (for the densities, gaussian_row_terms()).
// Under the Student t copula with complements, when the rows' score
// derivatives are asked for, two more places hold the log densities of the
// first two quantiles (for the densities, student_t_density_parts()); NaN
// otherwise.
// With df_grad_on two more hold the first two quantiles' derivatives in the
// degrees of freedom.
enum { kXUpperPair, kXLowerPair, kXUpper, kXLower, kLogPdfUpperPair, kLogPdfLowerPair,
       kDxUpperPair, kDxLowerPair, kRowScores };
enum { kInvPdfUpper = kXUpper, kInvPdfLower = kXLower };

inline bool elliptic_scores(const Margin1FactorArgs &a)
{
    return a.family == 0 || a.family == 1;
}

// The quantiles of a node v: y as the derivative kernels form it and, for
// the probabilities of discrete rows with complements, y_pair as the
// h-functions on (v, 1 - v) form it. The two are the same under the
// Gaussian copula; under the Student t, y_pair is the far-tail form on v
// moved inside the edges.
struct NodeScores {
    double y;
    double y_pair;
    double log_pdf_pair;  // Student t, scores asked for: the log density at y_pair, else NaN
    double dy, dy_pair;   // Student t, df_grad_on: dy/dnu and dy_pair/dnu, else 0
    double arch[kArchNodeTerms];  // archimedean_rows(): the node's terms
};

// Whether the discrete rows that are not memoised take the prepared forms
// of Clayton, Frank, Gumbel and Joe: with complements, at a parameter that
// has them.
inline bool archimedean_rows(const Margin1FactorArgs &a)
{
    return a.prepared_archimedean && !a.is_continuous && a.u_upper_bar &&
           archimedean_prepared(a.family, a.par);
}

inline NodeScores node_pair(double y, double y_pair)
{
    NodeScores n;
    n.y = y;
    n.y_pair = y_pair;
    n.log_pdf_pair = NAN;
    n.dy = n.dy_pair = 0.0;
    for (double &t : n.arch) t = 0.0;
    return n;
}

// The quantiles of node v, with complement vbar, for the prepared kernels
// of this family and data
// (0 where none is used: a Student t search on discrete rows with
// complements reads y_pair alone).
inline NodeScores node_scores(const Margin1FactorArgs &a, double v,
                              double vbar)
{
    if (a.family == 0) {
        const double y = qnorm_approx_pair(v, vbar);
        return node_pair(y, y);
    }
    if (a.family != 1) {
        NodeScores n = node_pair(0.0, 0.0);
        if (archimedean_rows(a))
            archimedean_node_terms(a.family, a.rotation, a.par, v, vbar, n.arch);
        return n;
    }
    const bool pair = !a.is_continuous && a.u_upper_bar;
    if (!pair) {
        NodeScores n = node_pair(student_t_node_score(v, a.par2), 0.0);
        if (a.df_grad_on) n.dy = student_t_score_dnu(a, n.y);
        return n;
    }
    if (!a.par_grad_on) return node_pair(0.0, elliptic_node_score(1, v, vbar, a.par2));
    // Where neither form moves v (1 - v is neither 0 nor 1), both start
    // from the solver's quantile of (v, 1 - v).
    if (vbar == 0.0 || vbar == 1.0 || !(v > 0.0)) {
        NodeScores n = node_pair(student_t_node_score(v, a.par2),
                                 elliptic_node_score(1, v, vbar, a.par2));
        if (a.row_grad_upper)
            n.log_pdf_pair = student_t_score_log_pdf(n.y_pair, a.par2, a.t_constants);
        if (a.df_grad_on) n.dy_pair = student_t_score_dnu(a, n.y_pair);
        return n;
    }
    const double y = student_t_node_score(v, a.par2);
    NodeScores n = node_pair(y, qt_far_from_pair(y, v, vbar, a.par2));
    if (a.row_grad_upper) n.log_pdf_pair = student_t_score_log_pdf(n.y_pair, a.par2, a.t_constants);
    if (a.df_grad_on) n.dy_pair = student_t_score_dnu(a, n.y_pair);
    return n;
}

// The row scores x[kRowScores] of a discrete row under the Gaussian or
// Student t copula.
inline void discrete_row_scores(const Margin1FactorArgs &a, int r, double *x)
{
    const double u = a.u_upper[r], f = a.margin_density[r], u_lo = u - f;
    if (a.u_upper_bar) {
        const double ubar = a.u_upper_bar[r], ubar_lo = ubar + f;
        x[kXUpperPair] = elliptic_score(a.family, below_one(u, ubar), ubar, a.par2, true);
        x[kXLowerPair] =
            elliptic_score(a.family, below_one(u_lo, ubar_lo), ubar_lo, a.par2, true);
        if (a.family == 0) {
            x[kInvPdfUpper] = inverse_normal_pdf(x[kXUpperPair]);
            x[kInvPdfLower] = inverse_normal_pdf(x[kXLowerPair]);
            return;
        }
    }
    x[kXUpper] = elliptic_score(a.family, u, 1.0 - u, a.par2, false);
    x[kXLower] = elliptic_score(a.family, u_lo, 1.0 - u_lo, a.par2, false);
    const bool log_pdfs = a.family == 1 && a.u_upper_bar && a.row_grad_upper;
    x[kLogPdfUpperPair] =
        log_pdfs ? student_t_score_log_pdf(x[kXUpperPair], a.par2, a.t_constants) : NAN;
    x[kLogPdfLowerPair] =
        log_pdfs ? student_t_score_log_pdf(x[kXLowerPair], a.par2, a.t_constants) : NAN;
    const bool dx = a.family == 1 && a.u_upper_bar && a.df_grad_on;
    x[kDxUpperPair] = dx ? student_t_score_dnu(a, x[kXUpperPair]) : 0.0;
    x[kDxLowerPair] = dx ? student_t_score_dnu(a, x[kXLowerPair]) : 0.0;
}

// dh/dnu of a side of a discrete row under the Student t copula (score u
// with complement ubar, its quantile x and dx/dnu) at a node n: with
// r = nu + 1, E = sqrt((y^2 + nu)(1 - rho^2) / r) and w = (x - rho y) / E,
// h = T_r(w) and
//   dh/dnu = (dT_r/dr)(w) + t_r(w) dw/dnu,
//   dw/dnu = (dx - rho dy) / E - w dlog E/dnu,
//   dlog E/dnu = y dy / (y^2 + nu) + (1 - y^2) / (2 (y^2 + nu) r),
// the quantiles' derivatives dx, dy at fixed u and v. 0 at the edges, where
// h is 0 or 1 whatever nu, and for scores whose squares would overflow.
inline double student_t_side_dnu(const Margin1FactorArgs &a, double u, double ubar,
                                 double x, double dx, const NodeScores &n)
{
    if (u == 0.0 || u == 1.0 || ubar == 0.0) return 0.0;
    const double y = n.y_pair, dy = n.dy_pair;
    if (!(std::fabs(y) < 1e150) || !(std::fabs(x) < 1e150)) return 0.0;
    const double nu = a.par2, rho = a.par, r = nu + 1.0;
    const double y2_nu = y * y + nu;
    const double E = std::sqrt(y2_nu * (1.0 - rho) * (1.0 + rho) / r);
    const double w = (x - rho * y) / E;
    const double dlog_E = y * dy / y2_nu + (1.0 - y * y) / (2.0 * y2_nu * r);
    const double dw = (dx - rho * dy) / E - w * dlog_E;
    const double log_k = a.t_constants.log_norm_r - ((r + 1.0) / 2.0) * std::log1p(w * w / r);
    return pt_cdf_dn(w, r, a.t_log_beta_r, a.t_dlog_beta_r) + std::exp(log_k) * dw;
}


// The derivative record of hfunc_deriv at (u, v), v with its complement
// vbar, on the row's quantile x and the node's y when given (x not null).
// With density_only, h and dh/dpar may be left out (0).
inline void deriv_record(const Margin1FactorArgs &a, double u, double v,
                         double vbar, const double *x, double y,
                         bool density_only, KernelDerivs *R)
{
    if (!x)
        hfunc_deriv_pair(u, 1.0 - u, v, vbar, a.family, a.rotation, a.par,
                         a.par2, R);
    else if (a.family == 0)
        gaussian_deriv_scores(u, v, *x, y, a.par, density_only, R);
    else
        student_t_deriv_scores(u, *x, y, a.par, a.par2, a.t_constants,
                               density_only, R);
}

// The terms of a discrete row with scores u, complement ubar and probability
// f at node v (x: its quantiles, y the node's, when prepared). The
// probability is formed without cancellation from the complements: the
// derivative of P = h(u | v) - h(u - f | v) is that of
// (1 - h(u - f | v)) - (1 - h(u | v)) as well, so one pair of derivative
// records serves both sides; it is divided by P taken from the accurate
// side. (The derivative kernels take u and not 1 - u: where u rounds to 1
// their dh/dpar is 0, and the row adds nothing to the gradient.) A
// probability below the smallest double is floored there; its derivative is
// then left out. With scores, c(u, v) / P and -c(u - f, v) / P, the
// densities taken on the scores and their complements.
// A side of a discrete row under the Gaussian copula on its prepared
// quantile x (of the score u paired with its complement ubar) at a node v,
// vbar with quantile y: h by the edge rules of elliptic_hfunc_side()
// (h_edge, where edge) or from z = (x - rho y) / s, s = sqrt(1 - rho^2);
// and phi(z), or 0 where gaussian_dh_drho_scores() gives 0.
struct GaussianSide {
    bool edge;
    double h_edge;
    double z;
    double pdf;
};

inline GaussianSide gaussian_side(double u, double ubar, double x, double v,
                                  double vbar, double y, double rho, double s)
{
    GaussianSide g = {false, 0.0, (x - rho * y) / s, 0.0};
    if (u == 0.0 || u == 1.0 || ubar == 0.0 || u <= 0.0 || v <= 0.0 || v >= 1.0 ||
        vbar <= 0.0) {
        g.edge = true;
        g.h_edge = u == 0.0 ? 0.0 : (u == 1.0 || ubar == 0.0) ? 1.0 : 0.0;
    }
    if (u > 0.0 && u < 1.0 && v > 0.0 && v < 1.0)
        g.pdf = std::exp(-0.5 * g.z * g.z) / 2.5066282746310002;
    return g;
}

// h of a side, or 1 - h with complement, as elliptic_hfunc_side() forms it
// (gaussian_hfunc_scores(): Phi(z) = erfc(-z / sqrt 2) / 2, on the same z).
inline double gaussian_side_h(const GaussianSide &g, bool complement)
{
    if (g.edge) return complement ? 1.0 - g.h_edge : g.h_edge;
    return 0.5 * std::erfc((complement ? g.z : -g.z) / 1.4142135623730951);
}

// The terms of a discrete row under the Gaussian copula on its prepared
// quantiles x (discrete_row_scores()), with z = (x - rho y) / s on each
// side: the probability P = h(u | v) - h(u - f | v) as
// elliptic_difference_scores() forms it, and from one density phi(z) per
// side both
//   dh/drho = phi(z) (rho x - y) / (r s)  and  c(u, v) = phi(z) / (s phi(x)),
// r = 1 - rho^2 (the density from its logarithm where phi(z) or 1 / phi(x)
// leave the range of doubles). The probability and dh/drho are those of the
// general path bit for bit, the densities within a few units of rounding.
inline RowTerms gaussian_row_terms(const Margin1FactorArgs &a, double u_hi,
                                   double ubar_hi, double u_lo, double ubar_lo,
                                   double v, double vbar, bool scores,
                                   const double *x, double y)
{
    RowTerms t = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double rho = a.par;
    const double r = (1.0 - rho) * (1.0 + rho);
    const double s = std::sqrt(r);
    const double x_hi = x[kXUpperPair], x_lo = x[kXLowerPair];
    const GaussianSide hi = gaussian_side(u_hi, ubar_hi, x_hi, v, vbar, y, rho, s);
    const GaussianSide lo = gaussian_side(u_lo, ubar_lo, x_lo, v, vbar, y, rho, s);
    const double h_hi = gaussian_side_h(hi, false);
    const double p = !(h_hi > 0.5) ? h_hi - gaussian_side_h(lo, false)
                                   : gaussian_side_h(lo, true) - gaussian_side_h(hi, true);
    const double m = floor_at(p, kProbabilityFloor);
    t.p = m;
    if (!(m > kProbabilityFloor)) return t;
    // gaussian_dh_drho_scores() on u_hi, u_lo: 0 at the edges
    const double rs = r * s;
    if (a.par_grad_on) {
        const double dh_hi = hi.pdf == 0.0 ? 0.0 : hi.pdf * (rho * x_hi - y) / rs;
        const double dh_lo = lo.pdf == 0.0 ? 0.0 : lo.pdf * (rho * x_lo - y) / rs;
        t.sp = (dh_hi - dh_lo) / m;
    }
    if (scores) {
        auto density = [&](const GaussianSide &g, double xq, double inv_pdf) {
            const double c = g.pdf * inv_pdf / s;
            if (g.pdf > 1e-300 && inv_pdf < 1e300) return c;
            return elliptic_density_scores(0, xq, y, rho, a.par2);
        };
        if (ubar_hi > 0.0 && u_hi > 0.0) t.du = density(hi, x_hi, x[kInvPdfUpper]) / m;
        if (u_lo > 0.0 && ubar_lo > 0.0) t.dl = -density(lo, x_lo, x[kInvPdfLower]) / m;
    }
    return t;
}

// The prepared terms of discrete row r under Clayton, Frank, Gumbel or Joe
// (archimedean_rows()): of its upper score and of its lower score, each
// paired with its complement as discrete_row_terms() pairs them, in
// x[0..kArchSideTerms-1] and x[kArchSideTerms..2 kArchSideTerms-1].
inline void archimedean_row_scores(const Margin1FactorArgs &a, int r, double *x)
{
    const double u = a.u_upper[r], f = a.margin_density[r], ubar = a.u_upper_bar[r];
    const double u_lo = u - f, ubar_lo = ubar + f;
    archimedean_side_terms(a.family, a.rotation, a.par, below_one(u, ubar), ubar, x);
    archimedean_side_terms(a.family, a.rotation, a.par, below_one(u_lo, ubar_lo), ubar_lo,
                           x + kArchSideTerms);
}

// A side of a discrete row (score w with complement wbar, its prepared
// terms s) at a node with prepared terms n: by the prepared forms, by the
// edge rule of a score at 0 or 1, or, where the side or the node has no
// prepared form, by the general kernels (their derivative record R kept
// once formed, for the density).
struct ArchSide {
    int how;
    double w, wbar;
    const double *s;
    ArchimedeanAt at;
    bool record;
    KernelDerivs R;
};

inline void arch_side(const Margin1FactorArgs &a, double w, double wbar, const double *s,
                      const double *n, ArchSide *d)
{
    d->how = n[0] == kArchPrepared ? (int) s[0] : kArchGeneral;
    d->w = w;
    d->wbar = wbar;
    d->s = s;
    d->record = false;
    if (d->how == kArchPrepared) archimedean_at(a.family, a.par, s, n, &d->at);
}

// h of the side, or 1 - h with complement, as hfunc_full() and
// hfunc_complement() give them.
inline double arch_side_h(const Margin1FactorArgs &a, ArchSide &d, double v,
                          double vbar, bool complement)
{
    switch (d.how) {
    case kArchPrepared: return archimedean_h(a.family, a.rotation, &d.at, complement);
    case kArchEdgeZero: return complement ? 1.0 : 0.0;
    case kArchEdgeOne: return complement ? 0.0 : 1.0;
    default:
        return complement ? hfunc_complement(d.w, d.wbar, v, vbar, a.family, a.rotation,
                                             a.par, a.par2)
                          : hfunc_full(d.w, d.wbar, v, vbar, a.family, a.rotation, a.par,
                                       a.par2);
    }
}

// dh/dpar of the side as hfunc_deriv_pair() gives it (0 for a score at an
// edge, where the kernels' records have 0).
inline double arch_side_dh(const Margin1FactorArgs &a, ArchSide *d, const double *n,
                           double v, double vbar)
{
    switch (d->how) {
    case kArchPrepared: return archimedean_dh(a.family, a.rotation, a.par, &d->at, d->s, n);
    case kArchEdgeZero:
    case kArchEdgeOne: return 0.0;
    default:
        hfunc_deriv_pair(d->w, d->wbar, v, vbar, a.family, a.rotation, a.par, a.par2,
                         &d->R);
        d->record = true;
        return d->R.dh_dpar;
    }
}

// c at the side as discrete_row_terms() takes it: from the derivative
// record where the parameter gradient formed one (and its density is
// finite), else copula_density_pair().
inline double arch_side_c(const Margin1FactorArgs &a, const ArchSide &d, const double *n,
                          double v, double vbar)
{
    if (d.how == kArchPrepared) {
        if (!a.par_grad_on) return archimedean_c(a.family, a.par, d.at, d.s, n, false);
        const double c = archimedean_c(a.family, a.par, d.at, d.s, n, true);
        if (std::isfinite(c) && c >= 0.0) return c;
    } else if (d.record && std::isfinite(d.R.c) && d.R.c >= 0.0) {
        return d.R.c;
    }
    return copula_density_pair(d.w, d.wbar, v, vbar, a.family, a.rotation, a.par, a.par2);
}

// discrete_row_terms() under archimedean_rows() on the row's prepared terms
// x and the node's y.arch: the same terms, with P formed first and the
// derivatives and densities only where they are read.
inline RowTerms archimedean_row_terms(const Margin1FactorArgs &a, double u, double u_hi,
                                      double ubar, double u_lo, double u_lo_in,
                                      double ubar_lo, double v, double vbar, bool scores,
                                      const double *x, const NodeScores &y)
{
    RowTerms t = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double *n = y.arch;
    ArchSide hi, lo;
    arch_side(a, u_hi, ubar, x, n, &hi);
    arch_side(a, u_lo_in, ubar_lo, x + kArchSideTerms, n, &lo);
    const double h_hi = arch_side_h(a, hi, v, vbar, false);
    const double p = !(h_hi > 0.5) ? h_hi - arch_side_h(a, lo, v, vbar, false)
                                   : arch_side_h(a, lo, v, vbar, true) -
                                         arch_side_h(a, hi, v, vbar, true);
    const double m = floor_at(p, kProbabilityFloor);
    t.p = m;
    if (!(m > kProbabilityFloor)) return t;
    if (a.par_grad_on)
        t.sp = (arch_side_dh(a, &hi, n, v, vbar) - arch_side_dh(a, &lo, n, v, vbar)) / m;
    if (scores) {
        if (ubar > 0.0 && u > 0.0) t.du = arch_side_c(a, hi, n, v, vbar) / m;
        if (u_lo > 0.0 && ubar_lo > 0.0) t.dl = -arch_side_c(a, lo, n, v, vbar) / m;
    }
    return t;
}

// The same for discrete row r on its prepared terms x, as discrete_row_terms()
// below would take them (the node sums call it directly).
inline RowTerms archimedean_row(const Margin1FactorArgs &a, int r, double v, double vbar,
                                bool scores, const double *x, const NodeScores &y)
{
    const double u = a.u_upper[r], ubar = a.u_upper_bar[r], f = a.margin_density[r];
    const double u_lo = u - f, ubar_lo = ubar + f;
    return archimedean_row_terms(a, u, below_one(u, ubar), ubar, u_lo,
                                 below_one(u_lo, ubar_lo), ubar_lo, v, vbar, scores, x, y);
}

inline RowTerms discrete_row_terms(const Margin1FactorArgs &a, double u,
                                   double ubar, double f, double v,
                                   double vbar, bool scores, const double *x,
                                   const NodeScores &y)
{
    RowTerms t = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double u_lo = u - f, ubar_lo = ubar + f;
    const double u_hi_in = below_one(u, ubar), u_lo_in = below_one(u_lo, ubar_lo);
    if (x && a.family == 0)
        return gaussian_row_terms(a, u_hi_in, ubar, u_lo_in, ubar_lo, v, vbar, scores, x,
                                  y.y);
    if (x && !elliptic_scores(a))
        return archimedean_row_terms(a, u, u_hi_in, ubar, u_lo, u_lo_in, ubar_lo, v, vbar,
                                     scores, x, y);
    const double m = floor_at(
        x ? elliptic_difference_scores(a.family, u_hi_in, ubar, x[kXUpperPair],
                                       u_lo_in, ubar_lo, x[kXLowerPair], v,
                                       vbar, y.y_pair, a.par, a.par2, a.t_log_beta_r)
          : hfunc_difference(u_hi_in, ubar, u_lo_in, ubar_lo, v, vbar,
                             a.family, a.rotation, a.par, a.par2),
        kProbabilityFloor);
    t.p = m;
    // The derivative records of the general kernels, when formed for dh/dpar,
    // give the densities of the score derivatives as well.
    KernelDerivs R, Rlow;
    bool records = false;
    if (a.df_grad_on && x && a.family == 1 && m > kProbabilityFloor)
        t.sdf = (student_t_side_dnu(a, u_hi_in, ubar, x[kXUpperPair], x[kDxUpperPair], y) -
                 student_t_side_dnu(a, u_lo_in, ubar_lo, x[kXLowerPair], x[kDxLowerPair], y)) /
                m;
    if (a.par_grad_on && m > kProbabilityFloor) {
        if (x) {
            t.sp = (student_t_dh_drho_scores(u, x[kXUpper], y.y, a.par, a.par2,
                                             a.t_constants) -
                    student_t_dh_drho_scores(u_lo, x[kXLower], y.y, a.par,
                                             a.par2, a.t_constants)) / m;
        } else {
            hfunc_deriv_pair(u_hi_in, ubar, v, vbar, a.family, a.rotation,
                             a.par, a.par2, &R);
            hfunc_deriv_pair(u_lo_in, ubar_lo, v, vbar, a.family, a.rotation,
                             a.par, a.par2, &Rlow);
            t.sp = (R.dh_dpar - Rlow.dh_dpar) / m;
            records = true;
        }
    }
    if (scores && m > kProbabilityFloor && has_score_derivs(a.family)) {
        auto density = [&](double w, double wbar, int which, const KernelDerivs &rec) {
            if (x) {
                const double log_pdf_x =
                    which == kXUpperPair ? x[kLogPdfUpperPair] : x[kLogPdfLowerPair];
                if (a.family == 1 && !std::isnan(log_pdf_x) && !std::isnan(y.log_pdf_pair))
                    return student_t_density_parts(x[which], y.y_pair, a.par, a.par2,
                                                   a.t_joint0, log_pdf_x, y.log_pdf_pair);
                return elliptic_density_scores(a.family, x[which], y.y_pair, a.par, a.par2);
            }
            // a record's density where it is finite, else from the pair
            if (records && std::isfinite(rec.c) && rec.c >= 0.0) return rec.c;
            return copula_density_pair(w, wbar, v, vbar, a.family, a.rotation, a.par,
                                       a.par2);
        };
        if (ubar > 0.0 && u > 0.0) t.du = density(u_hi_in, ubar, kXUpperPair, R) / m;
        if (u_lo > 0.0 && ubar_lo > 0.0)
            t.dl = -density(u_lo_in, ubar_lo, kXLowerPair, Rlow) / m;
    }
    return t;
}

// The same without the complements (the fixed-rule routine): P is the
// difference of h floored at kDifferenceFloor, and the densities come from
// the derivative records.
inline RowTerms difference_row_terms(const Margin1FactorArgs &a, double u,
                                     double f, double v, double vbar,
                                     bool scores, const double *x, double y)
{
    RowTerms t = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double u_lo = u - f;
    KernelDerivs R, Rlow;
    deriv_record(a, u, v, vbar, x ? &x[kXUpper] : nullptr, y, false, &R);
    deriv_record(a, u_lo, v, vbar, x ? &x[kXLower] : nullptr, y, false, &Rlow);
    const double m = floor_at(R.h - Rlow.h, kDifferenceFloor);
    t.p = m;
    t.sp = (R.dh_dpar - Rlow.dh_dpar) / m;
    if (scores && m > kDifferenceFloor && has_score_derivs(a.family)) {
        if (u > 0.0 && u < 1.0) t.du = R.c / m;
        if (u_lo > 0.0 && u_lo < 1.0) t.dl = -Rlow.c / m;
    }
    return t;
}

// The terms of discrete row r at node v (complement vbar), from the row's
// complement when given.
inline RowTerms row_terms(const Margin1FactorArgs &a, int r, double v,
                          double vbar, bool scores, const double *x,
                          const NodeScores &y)
{
    const double u = a.u_upper[r], f = a.margin_density[r];
    return a.u_upper_bar
               ? discrete_row_terms(a, u, a.u_upper_bar[r], f, v, vbar, scores, x, y)
               : difference_row_terms(a, u, f, v, vbar, scores, x, y.y);
}

// A cluster of continuous rows under the Gaussian copula, summed once. log c
// is quadratic in a row's normal score x, so over the cluster's m rows, with
// mean score xbar and SS = sum_i (x_i - xbar)^2, at a node's score y
// (r = 1 - rho^2):
//   sum_i log c(x_i, y)           = m log c(xbar, y) - rho^2 SS / (2 r),
//   sum_i d log c(x_i, y) / d rho = m (d log c / d rho)(xbar, y) - rho SS / r^2,
//   d log c(x_i, y) / d u_i       = rho (y - rho x_i) / (r phi(x_i)),
// and for a margin parameter eta, sum_i du_i/deta d log c / d u_i =
// rho ((y - rho xbar) A - rho B) / r with A = sum_i (du_i/deta) / phi(x_i)
// and B = sum_i (du_i/deta) (x_i - xbar) / phi(x_i). A cluster then costs
// its rows once and each node O(1), and a row's score derivative is the
// posterior mean of a function linear in y. The rows' densities are never
// formed one by one, so a node keeps its likelihood where a single row's
// c(x_i, y) would underflow. A cluster with a row at an edge (u = 0 or 1,
// or so near one that 1 / phi(x) overflows) or a density factor that is not
// positive and finite takes the row-by-row path (on = false), as does
// |rho| >= 1.
struct GaussianCluster {
    bool on;
    double m, xbar, ss, log_f;
    double density_sum[2], a[2], b[2];  // per margin parameter, as above
};

// Largest |x| of a row in a Gaussian cluster: 1 / phi(x) = sqrt(2 pi)
// exp(x^2 / 2) is finite up to |x| = 37.7 (u near 1e-311).
constexpr double kGaussianScoreCap = 37.5;

// The sums of the rows at positions s..e-1, their normal scores x[k - s].
inline GaussianCluster gaussian_cluster(const Margin1FactorArgs &a, int s,
                                        int e, const double *x)
{
    GaussianCluster G = {false, 0.0, 0.0, 0.0, 0.0, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
    if (a.family != 0 || !(std::fabs(a.par) < 1.0) || e <= s) return G;
    double sum = 0.0;
    for (int k = s; k < e; ++k) {
        const int row = a.row_index[k];
        const double u = a.u_upper[row], f = a.margin_density[row];
        if (!(u > 0.0 && u < 1.0) || !(f > 0.0 && f < INFINITY) ||
            !(std::fabs(x[k - s]) <= kGaussianScoreCap))
            return G;
        sum = sum + x[k - s];
        if (f != 1.0) G.log_f = G.log_f + std::log(f);  // densities held at 1 add 0
    }
    G.m = e - s;
    G.xbar = sum / G.m;
    const double *du[2] = {a.du_dmargin1, a.du_dmargin2};
    const double *ddensity[2] = {a.ddensity_dmargin1, a.ddensity_dmargin2};
    const int n_margin = a.two_margin_par ? 2 : a.margin_grad_on ? 1 : 0;
    for (int k = s; k < e; ++k) {
        const double d = x[k - s] - G.xbar;
        G.ss = G.ss + d * d;
        const int row = a.row_index[k];
        for (int p = 0; p < n_margin; ++p) {
            const double w = du[p][row] * inverse_normal_pdf(x[k - s]);
            G.density_sum[p] = G.density_sum[p] + ddensity[p][row] / a.margin_density[row];
            G.a[p] = G.a[p] + w;
            G.b[p] = G.b[p] + w * d;
        }
    }
    G.on = true;
    return G;
}

// The node sums of such a cluster at node score y (see node_sums).
inline void gaussian_cluster_sums(const Margin1FactorArgs &a,
                                  const GaussianCluster &G, double y,
                                  double *lambda, double *sigma_p,
                                  double *sigma_1, double *sigma_2)
{
    const double rho = a.par;
    const double r = (1.0 - rho) * (1.0 + rho);
    *lambda = G.m * gaussian_log_density_scores(G.xbar, y, rho) - rho * rho * G.ss / (2.0 * r) +
              G.log_f;
    *sigma_p = a.par_grad_on
                   ? G.m * gaussian_dlog_density_drho_scores(G.xbar, y, rho) - rho * G.ss / (r * r)
                   : 0.0;
    double *sigma[2] = {sigma_1, sigma_2};
    for (int p = 0; p < 2; ++p) {
        const bool on = p == 0 ? a.margin_grad_on : a.two_margin_par;
        *sigma[p] = on ? G.density_sum[p] +
                             rho * ((y - rho * G.xbar) * G.a[p] - rho * G.b[p]) / r
                       : 0.0;
    }
}

// The rows of a cluster (positions s..e-1) as the node sums take them.
// Discrete responses take few distinct values, and rows with equal scores
// have equal terms at every node: the terms are computed once per distinct
// triple (u, ubar, f) and each row takes its triple's. of_pos[k - base] is
// the triple of the row at position k, rep[d] a row that has triple d, x
// the quantiles of each triple (kRowScores each, under the Gaussian and
// Student t copulas);
// at_nodes, if not null, is the table of a rule that the clusters share
// (SharedTerms below), the terms of triple d at node j being at_nodes[j *
// kMaxDistinct + d]; n then only tells that the rows are memoised. n = 0: the
// rows are not memoised (continuous data, or more distinct triples than
// kMaxDistinct or half the rows), and each row computes its own terms; row_x, if not null,
// then holds the quantile of each continuous row (per position k - base)
// for the Gaussian and Student t kernels.
constexpr int kMaxDistinct = 64;

struct DistinctRows {
    int n;
    int base;
    const int *of_pos;
    int rep[kMaxDistinct];
    bool scored;
    double x[kRowScores * kMaxDistinct];
    const RowTerms *at_nodes;
    const double *row_x;
    const double *arch_x;  // memoised triples' prepared terms (archimedean_rows()), or null
    const double *row_dx;  // continuous rows, df_grad_on: dx/dnu of row_x, or null
    const NodeScores *node_y;  // the nodes' quantiles under a shared rule, or null
    GaussianCluster gaussian;  // continuous rows under the Gaussian copula
};

inline DistinctRows no_distinct_rows()
{
    DistinctRows D;
    D.n = 0;
    D.base = 0;
    D.of_pos = nullptr;
    D.scored = false;
    D.at_nodes = nullptr;
    D.row_x = nullptr;
    D.arch_x = nullptr;
    D.row_dx = nullptr;
    D.node_y = nullptr;
    D.gaussian.on = false;
    return D;
}

inline bool same_bits(double x, double y)
{
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// Whether rows q and r have bitwise equal triples (u, ubar, f): equal
// values then give equal terms.
inline bool same_triple(const Margin1FactorArgs &a, int q, int r)
{
    return same_bits(a.u_upper[q], a.u_upper[r]) &&
           same_bits(a.margin_density[q], a.margin_density[r]) &&
           (!a.u_upper_bar || same_bits(a.u_upper_bar[q], a.u_upper_bar[r]));
}

// The distinct triples of the rows at positions s..e-1: rep[d] receives a
// row of each, of_pos[k - s] the triple of position k. Returns their
// number, or -1 once there are more than most.
inline int find_distinct(const Margin1FactorArgs &a, int s, int e, int most,
                         int *of_pos, int *rep)
{
    int n = 0, last = 0;
    for (int k = s; k < e; ++k) {
        const int r = a.row_index[k];
        int d = -1;
        if (n > 0 && same_triple(a, rep[last], r)) {
            d = last;
        } else {
            for (int c = 0; c < n; ++c)
                if (same_triple(a, rep[c], r)) {
                    d = c;
                    break;
                }
        }
        if (d < 0) {
            if (n == most) return -1;
            rep[n] = r;
            d = n++;
        }
        of_pos[k - s] = last = d;
    }
    return n;
}

// The most distinct triples memoised among the rows at positions s..e-1.
inline int most_distinct(int s, int e)
{
    return (e - s) / 2 < kMaxDistinct ? (e - s) / 2 : kMaxDistinct;
}

// Sets the number of distinct triples of D and their quantiles.
inline void set_distinct(const Margin1FactorArgs &a, int n, DistinctRows *D)
{
    D->n = n;
    D->scored = elliptic_scores(a);
    for (int d = 0; D->scored && d < n; ++d)
        discrete_row_scores(a, D->rep[d], &D->x[kRowScores * d]);
}

// The distinct triples of the discrete rows at positions s..e-1, with
// of_pos (of length e - s) to receive each position's triple, and their
// quantiles.
inline DistinctRows distinct_rows(const Margin1FactorArgs &a, int s, int e,
                                  int *of_pos)
{
    DistinctRows D = no_distinct_rows();
    D.base = s;
    D.of_pos = of_pos;
    if (a.is_continuous || e - s < 2) return D;
    const int n = find_distinct(a, s, e, most_distinct(s, e), of_pos, D.rep);
    if (n > 0) set_distinct(a, n, &D);  // else too many: the plain path
    return D;
}

// Doubles per row of the buffer row_x that prepare_rows() fills: the
// quantiles of a row, or the prepared terms of its two scores.
constexpr int kRowXPerRow =
    kRowScores > 2 * kArchSideTerms ? kRowScores : 2 * kArchSideTerms;

// The rows of positions s..e-1 prepared for the node sums: discrete rows
// memoised where they can be, the quantiles of the rows in row_x (room for
// kRowXPerRow per row) under the Gaussian and Student t copulas otherwise:
// one per continuous row, kRowScores per discrete row that is not
// memoised (rows whose scores are all distinct, as a covariate makes
// them), so that no quantile of a row is formed at every node. Under
// archimedean_rows() the buffer holds instead the prepared terms of each
// row that is not memoised (row_x) or of each memoised triple (arch_x),
// kRowXPerRow apiece.
inline DistinctRows prepare_rows(const Margin1FactorArgs &a, int s, int e,
                                 int *of_pos, double *row_x)
{
    DistinctRows D = distinct_rows(a, s, e, of_pos);
    if (archimedean_rows(a)) {
        // memoised triples (at most half the rows) keep their terms in the
        // same buffer
        if (D.n > 0) {
            for (int d = 0; d < D.n; ++d)
                archimedean_row_scores(a, D.rep[d], &row_x[kRowXPerRow * d]);
            D.arch_x = row_x;
            return D;
        }
        for (int k = s; k < e; ++k)
            archimedean_row_scores(a, a.row_index[k], &row_x[kRowXPerRow * (k - s)]);
        D.row_x = row_x;
        return D;
    }
    if (!elliptic_scores(a)) return D;
    if (!a.is_continuous) {
        if (D.n > 0) return D;
        for (int k = s; k < e; ++k)
            discrete_row_scores(a, a.row_index[k], &row_x[kRowXPerRow * (k - s)]);
        D.row_x = row_x;
        return D;
    }
    for (int k = s; k < e; ++k) {
        const double u = a.u_upper[a.row_index[k]];
        row_x[k - s] = a.family == 0 ? qnorm_approx_pair(u, 1.0 - u)
                                     : qt_solve_pair(u, 1.0 - u, a.par2);
    }
    D.row_x = row_x;
    if (a.family == 1 && a.df_grad_on) {
        // the quantiles' derivatives after them, in the same buffer
        double *dx = row_x + (e - s);
        for (int k = s; k < e; ++k) dx[k - s] = student_t_score_dnu(a, row_x[k - s]);
        D.row_dx = dx;
    }
    D.gaussian = gaussian_cluster(a, s, e, row_x);
    return D;
}

// The terms of the discrete rows under a rule that every cluster shares
// (nodes, their complements node_bars or null for 1 - v, the nodes'
// quantiles node_y), memoised on the distinct triples of the whole call as
// the clusters are summed. The first thread to meet a triple gives it a
// place in the table (under the lock, so that a triple has one place) and
// fills in its terms at every node; its bit in filled then tells the other
// threads that they may read them (a thread that needs them waits until
// then, having filled in its own new triples first). There is no pass over
// the rows before the clusters': the threads find each row's triple where
// they sum its cluster, and a triple's terms are computed once, by one
// thread. No thread waits while a triple it placed is unfilled, so the
// waits end.
struct SharedTerms {
    const double *nodes;
    const double *node_bars;
    const NodeScores *node_y;
    int n_clusters;
    bool scores;      // the terms carry the score derivatives du, dl
    RowTerms *table;  // triple d at node j: table[j * kMaxDistinct + d]
    int rep[kMaxDistinct];  // a row of each triple
    std::atomic<int> placed;  // triples with a place: rep[0..placed-1]
    std::atomic<std::uint64_t> filled;  // bit d: the terms of triple d are in
    std::mutex lock;  // taken to give a triple its place
};
static_assert(kMaxDistinct <= 64, "one bit of SharedTerms::filled per triple");

// What a thread has seen of a SharedTerms: the triples placed and those
// filled in. Filled triples stay filled, so a view is never wrong, only
// short of triples filled in since.
struct SharedView {
    int placed;
    std::uint64_t filled;
};

inline SharedView shared_view(const SharedTerms &S)
{
    SharedView v;
    v.placed = S.placed.load(std::memory_order_acquire);
    v.filled = S.filled.load(std::memory_order_acquire);
    return v;
}

// Gives row r's triple a place in S's table and fills in its terms at every
// node, unless it has a place already; then refreshes the view v. Returns
// its place, or -1 when the table is full (more than kMaxDistinct triples
// in the data).
inline int place_triple(const Margin1FactorArgs &a, SharedTerms &S, int r, SharedView *v)
{
    int d = -1;
    bool mine = false;
    {
        std::lock_guard<std::mutex> hold(S.lock);
        const int m = S.placed.load(std::memory_order_relaxed);
        for (int c = 0; d < 0 && c < m; ++c)
            if (same_triple(a, S.rep[c], r)) d = c;
        if (d < 0 && m < kMaxDistinct) {
            S.rep[m] = r;
            S.placed.store(m + 1, std::memory_order_release);
            d = m;
            mine = true;
        }
    }
    if (mine) {
        double x[kRowScores];
        const bool scored = elliptic_scores(a);
        if (scored) discrete_row_scores(a, r, x);
        for (int j = 0; j < a.n_nodes; ++j)
            S.table[(size_t) j * kMaxDistinct + d] = with_log(row_terms(
                a, r, S.nodes[j], S.node_bars ? S.node_bars[j] : 1.0 - S.nodes[j],
                S.scores, scored ? x : nullptr, S.node_y[j]));
        S.filled.fetch_or(std::uint64_t(1) << d, std::memory_order_release);
    }
    *v = shared_view(S);
    return d;
}

// The place of row r's triple in S's table (tried first: place hint) as
// the view v knows it, placed and filled in here if it has no place yet
// (its terms may still be being filled in by another thread). -1 when the
// table is full and the triple has no place.
inline int shared_triple(const Margin1FactorArgs &a, SharedTerms &S, int r, int hint,
                         SharedView *v)
{
    int d = hint >= 0 && hint < v->placed && same_triple(a, S.rep[hint], r) ? hint : -1;
    for (int c = 0; d < 0 && c < v->placed; ++c)
        if (same_triple(a, S.rep[c], r)) d = c;
    // A full table stays full: no lock is taken for it.
    if (d < 0 && v->placed < kMaxDistinct) d = place_triple(a, S, r, v);
    return d;
}

// Fills, for one node v with complement vbar (node j of a shared rule, or
// -1), the
// log-likelihood of the rows s..e-1 and the sums of their log-derivatives in
// par, eta1 and eta2; with d_upper non-null, also each row's
// log-derivatives in its scores u and u - f, d_upper[k - s] and
// d_lower[k - s]. The rows' terms are added in row order whether they are
// memoised (distinct, with n > 0) or not, so that the sums are the same.
inline void node_sums(const Margin1FactorArgs &a, int s, int e, double v,
               double vbar, double *lambda, double *sigma_p, double *sigma_1,
               double *sigma_2, double *d_upper = nullptr,
               double *d_lower = nullptr,
               const DistinctRows *distinct = nullptr, int j = -1,
               double *sigma_df = nullptr)
{
    double l = 0.0, sp = 0.0, s1 = 0.0, s2 = 0.0, sdf = 0.0;
    const bool scores = d_upper != nullptr;
    const bool shared = distinct && distinct->at_nodes && j >= 0;
    const bool prepared =
        distinct && !shared &&
        (distinct->row_x || (distinct->n > 0 && (distinct->scored || distinct->arch_x)));
    const NodeScores y = !prepared ? node_pair(0.0, 0.0)
                         : distinct->node_y && j >= 0
                             ? distinct->node_y[j]
                             : node_scores(a, v, vbar);
    if (distinct && distinct->n > 0) {
        const int n = distinct->n;
        RowTerms here[kMaxDistinct];
        const RowTerms *terms = here;
        if (shared) {
            terms = distinct->at_nodes + (size_t) j * kMaxDistinct;
        } else {
            for (int d = 0; d < n; ++d)
                here[d] = with_log(row_terms(
                    a, distinct->rep[d], v, vbar, scores,
                    distinct->scored   ? &distinct->x[kRowScores * d]
                    : distinct->arch_x ? &distinct->arch_x[kRowXPerRow * d]
                                       : nullptr,
                    y));
        }
        for (int k = s; k < e; ++k) {
            const RowTerms &t = terms[distinct->of_pos[k - distinct->base]];
            l = l + t.log_p;
            sp = sp + t.sp;
            sdf = sdf + t.sdf;
            if (scores) {
                d_upper[k - s] = t.du;
                d_lower[k - s] = t.dl;
            }
        }
    } else if (distinct && distinct->gaussian.on && v > 0.0 && v < 1.0) {
        // d_upper is not written: cluster_contribution forms the rows' score
        // derivatives from the posterior mean of y.
        gaussian_cluster_sums(a, distinct->gaussian, y.y, &l, &sp, &s1, &s2);
    } else if (!a.is_continuous) {
        const double *row_x = distinct ? distinct->row_x : nullptr;
        const bool archimedean = row_x && archimedean_rows(a);
        LogProduct product;
        for (int k = s; k < e; ++k) {
            const double *x = row_x ? &row_x[kRowXPerRow * (k - distinct->base)] : nullptr;
            const RowTerms t = archimedean
                                   ? archimedean_row(a, a.row_index[k], v, vbar, scores, x, y)
                                   : row_terms(a, a.row_index[k], v, vbar, scores, x, y);
            if (a.product_logs)
                product.add(t.p);
            else
                l = l + std::log(t.p);
            sp = sp + t.sp;
            sdf = sdf + t.sdf;
            if (scores) {
                d_upper[k - s] = t.du;
                d_lower[k - s] = t.dl;
            }
        }
        if (a.product_logs) l = product.value();
    } else {
        KernelDerivs R;
        const bool live_scores = scores && has_score_derivs(a.family);
        const double *row_x = distinct ? distinct->row_x : nullptr;
        for (int k = s; k < e; ++k) {
            const int r = a.row_index[k];
            const double u = a.u_upper[r], f = a.margin_density[r];
            deriv_record(a, u, v, vbar,
                         row_x ? &row_x[k - distinct->base] : nullptr,
                         y.y, true, &R);
            l = l + std::log(R.c * f);
            sp = sp + log_derivative(R.dc_dpar, R.c);
            if (a.df_grad_on && a.family == 1 && row_x && distinct->row_dx && R.c != 0.0)
                sdf = sdf + student_t_log_density_dnu(row_x[k - distinct->base], y.y,
                                                      a.par, a.par2,
                                                      distinct->row_dx[k - distinct->base],
                                                      y.dy);
            const double q = log_derivative(R.dc_du, R.c);
            if (a.margin_grad_on) {
                s1 = s1 + a.ddensity_dmargin1[r] / f + a.du_dmargin1[r] * q;
                if (a.two_margin_par)
                    s2 = s2 + a.ddensity_dmargin2[r] / f + q * a.du_dmargin2[r];
            }
            if (scores) {
                d_upper[k - s] = live_scores ? q : 0.0;
                d_lower[k - s] = 0.0;
            }
        }
    }
    *lambda = l;
    *sigma_p = sp;
    *sigma_1 = s1;
    *sigma_2 = s2;
    if (sigma_df) *sigma_df = sdf;
}

// The quantiles of the discrete row at position k as D prepared them (a
// memoised triple's, or the row's own), or null where there are none.
inline const double *prepared_row_scores(const DistinctRows &D, int k)
{
    if (D.n > 0) return D.scored ? &D.x[kRowScores * D.of_pos[k - D.base]] : nullptr;
    return D.row_x ? &D.row_x[kRowXPerRow * (k - D.base)] : nullptr;
}

// Whether the rows of D give the mode search its derivatives in z
// (gaussian_logh_z): discrete rows with complements under the Gaussian
// copula, their quantiles prepared.
inline bool gaussian_z_search(const Margin1FactorArgs &a, const DistinctRows &D)
{
    return a.family == 0 && !a.is_continuous && a.u_upper_bar &&
           std::fabs(a.par) < 1.0 && ((D.n > 0 && D.scored) || (D.n == 0 && D.row_x));
}

// The log-likelihood of the discrete rows s..e-1 under the Gaussian copula
// at the node z on the normal scale (its quantile y = z), with its first and
// second derivatives in z. On a row's sides A = (x_hi - rho z) / s and
// C = (x_lo - rho z) / s (s = sqrt(1 - rho^2)),
//   P = Phi(A) - Phi(C),  P' = -(rho / s) (phi(A) - phi(C)),
//   P'' = -(rho / s)^2 (A phi(A) - C phi(C)),
// and d log P / dz = P'/P, d2 log P / dz2 = P''/P - (P'/P)^2. NaN where a
// probability is too small for these ratios (the caller then searches by
// differences).
inline double gaussian_logh_z(const Margin1FactorArgs &a, int s, int e,
                              const DistinctRows &D, double z, double *d1, double *d2)
{
    const double rho = a.par;
    const double sr = std::sqrt((1.0 - rho) * (1.0 + rho));
    const double k1 = rho / sr;
    LogProduct product;
    double D1 = 0.0, D2 = 0.0;
    for (int k = s; k < e; ++k) {
        const int r = a.row_index[k];
        const double *x = prepared_row_scores(D, k);
        const double u = a.u_upper[r], f = a.margin_density[r], ubar = a.u_upper_bar[r];
        const double u_lo = u - f, ubar_lo = ubar + f;
        const GaussianSide hi =
            gaussian_side(below_one(u, ubar), ubar, x[kXUpperPair], 0.5, 0.5, z, rho, sr);
        const GaussianSide lo = gaussian_side(below_one(u_lo, ubar_lo), ubar_lo,
                                              x[kXLowerPair], 0.5, 0.5, z, rho, sr);
        const double h_hi = gaussian_side_h(hi, false);
        const double p = !(h_hi > 0.5) ? h_hi - gaussian_side_h(lo, false)
                                       : gaussian_side_h(lo, true) - gaussian_side_h(hi, true);
        if (!(p > 1e-280)) return NAN;
        const double zpdf_hi = hi.pdf > 0.0 ? hi.z * hi.pdf : 0.0;
        const double zpdf_lo = lo.pdf > 0.0 ? lo.z * lo.pdf : 0.0;
        const double q1 = -k1 * (hi.pdf - lo.pdf) / p;
        const double q2 = -k1 * k1 * (zpdf_hi - zpdf_lo) / p;
        product.add(p);
        D1 = D1 + q1;
        D2 = D2 + (q2 - q1 * q1);
    }
    *d1 = D1;
    *d2 = D2;
    return product.value();
}

// Out of memory in cluster g: there is no error channel, so the failure
// shows as NaN in the sums and in the cluster's row derivatives.
inline void cluster_failed(const Margin1FactorArgs &a, int g, double *partial)
{
    for (int k = 0; k < kAccumulators; ++k) partial[k] += NAN;
    if (a.cluster_loglik) a.cluster_loglik[g] = NAN;
    if (!a.row_grad_upper) return;
    for (int k = a.cluster_start[g]; k < a.cluster_start[g + 1]; ++k)
        a.row_grad_upper[a.row_index[k]] = a.row_grad_lower[a.row_index[k]] = NAN;
}

// Writes minus the posterior means of the rows' score log-derivatives
// Du, Dl (node-major over the rows s..e-1) as the rows' score derivatives
// of -log L_g, the posterior weights of the nodes being post[0..n_nodes-1].
inline void posterior_row_means(const Margin1FactorArgs &a, int s, int e,
                                const double *post, const double *Du,
                                const double *Dl)
{
    const int m = e - s;
    for (int k = s; k < e; ++k) {
        double up = 0.0, low = 0.0;
        for (int j = 0; j < a.n_nodes; ++j) {
            if (post[j] == 0.0) continue;
            up = up + Du[j * m + (k - s)] * post[j];
            low = low + Dl[j * m + (k - s)] * post[j];
        }
        a.row_grad_upper[a.row_index[k]] = -up;
        a.row_grad_lower[a.row_index[k]] = -low;
    }
}

// The rows' score derivatives of -log L_g in a Gaussian cluster (see
// GaussianCluster): minus the posterior means of rho (y - rho x_i) /
// (r phi(x_i)), that is rho (rho x_i - E[y]) / (r phi(x_i)), with the
// nodes' posterior weights post[0..n_nodes-1] and their quantiles
// D.node_y.
inline void gaussian_row_means(const Margin1FactorArgs &a, int s, int e,
                               const double *post, const DistinctRows &D)
{
    double mean_y = 0.0;
    for (int j = 0; j < a.n_nodes; ++j)
        if (post[j] != 0.0) mean_y = mean_y + D.node_y[j].y * post[j];
    const double rho = a.par;
    const double r = (1.0 - rho) * (1.0 + rho);
    for (int k = s; k < e; ++k) {
        const double x = D.row_x[k - D.base];
        a.row_grad_upper[a.row_index[k]] = rho * (rho * x - mean_y) / r * inverse_normal_pdf(x);
        a.row_grad_lower[a.row_index[k]] = 0.0;
    }
}

// Adds cluster g's negative log-likelihood and gradient to partial[], with
// the rule nodes[0..n_nodes-1], their complements node_bars (null: 1 - v),
// weights[0..n_nodes-1] for its factor, and
// writes its rows' score derivatives when they are asked for; distinct, if
// given, memoises the terms of its discrete rows (node j of the rule being
// node j of a shared table, if it has one).
inline void cluster_contribution(const Margin1FactorArgs &a, int g,
                                 const double *nodes, const double *node_bars,
                                 const double *weights,
                                 double *partial,
                                 const DistinctRows *distinct = nullptr)
{
    const int n = a.n_nodes;
    const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
    const bool row_grad = a.row_grad_upper != nullptr;
    const bool gaussian = distinct && distinct->gaussian.on;
    // Per row and node (node-major), d log l_r / d u and d log l_r / d(u - f),
    // except in a Gaussian cluster, whose rows take the posterior mean of y.
    const bool row_terms = row_grad && !gaussian;
    const int terms = row_terms ? (e - s) * n : 0;
    Scratch<8> scratch({n, n, n, n, n, terms, terms, a.df_grad_on ? n : 0});
    // The nodes' quantiles of a Gaussian cluster, formed once here for the
    // node sums and the rows' posterior means when no shared rule has them.
    const bool own_y = row_grad && gaussian && !distinct->node_y;
    Scratch<1, NodeScores> node_y({own_y ? n : 0});
    if (!scratch.ok() || !node_y.ok()) {
        cluster_failed(a, g, partial);
        return;
    }
    double *L = scratch[0], *Sp = scratch[1], *S1 = scratch[2],
           *S2 = scratch[3], *post = scratch[4], *Du = scratch[5],
           *Dl = scratch[6], *Sdf = a.df_grad_on ? scratch[7] : nullptr;
    DistinctRows with_y;
    if (own_y) {
        for (int j = 0; j < n; ++j)
            node_y[0][j] = node_scores(a, nodes[j], node_bars ? node_bars[j] : 1.0 - nodes[j]);
        with_y = *distinct;
        with_y.node_y = node_y[0];
        distinct = &with_y;
    }

    for (int j = 0; j < n; ++j)
        node_sums(a, s, e, nodes[j], node_bars ? node_bars[j] : 1.0 - nodes[j], &L[j], &Sp[j], &S1[j], &S2[j],
                  row_terms ? Du + j * (e - s) : nullptr,
                  row_terms ? Dl + j * (e - s) : nullptr, distinct, j,
                  Sdf ? Sdf + j : nullptr);

    // exp(L_j - M) once per node, in post[] until it is the posterior
    // weight: the same sum and the same weights as weighted_exp_sum() and
    // exp(L_j - M) * w_j / T.
    const double M = node_max(L, n);
    double T = 0.0;
    for (int j = 0; j < n; ++j) {
        post[j] = std::exp(L[j] - M);
        T += weights[j] * post[j];
    }
    const double loglik = std::log(T) + M;
    if (a.cluster_loglik) a.cluster_loglik[g] = loglik;
    // A cluster of weight w counts as w copies of itself: w times its terms
    // (a weight of 1 leaves every term as it is, bit for bit). A cluster of
    // weight 0 adds nothing, whatever its likelihood.
    const double cw = a.cluster_weight ? a.cluster_weight[g] : 1.0;
    if (cw == 0.0) {
        for (int k = s; row_grad && k < e; ++k)
            a.row_grad_upper[a.row_index[k]] = a.row_grad_lower[a.row_index[k]] = 0.0;
        return;
    }
    partial[kNegloglik] = partial[kNegloglik] - cw * loglik;

    for (int j = 0; j < n; ++j) {
        const double p = post[j] * weights[j] / T;
        post[j] = p;
        // A node whose likelihood underflowed to 0 (a density factor of 0)
        // adds nothing; its log-derivatives are 0/0 there.
        if (p == 0.0) continue;
        const double wp = cw * p;
        partial[kParGrad] = partial[kParGrad] - Sp[j] * wp;
        if (a.margin_grad_on)
            partial[kMargin1] = partial[kMargin1] - S1[j] * wp;
        if (a.two_margin_par)
            partial[kMargin2] = partial[kMargin2] - wp * S2[j];
        if (Sdf) partial[kDfGrad] = partial[kDfGrad] - wp * Sdf[j];
    }
    if (row_terms) posterior_row_means(a, s, e, post, Du, Dl);
    if (row_grad && gaussian) gaussian_row_means(a, s, e, post, *distinct);
    for (int k = s; row_grad && cw != 1.0 && k < e; ++k) {
        a.row_grad_upper[a.row_index[k]] *= cw;
        a.row_grad_lower[a.row_index[k]] *= cw;
    }
}

// The argument block of either routine, from the ".C" arguments.
inline Margin1FactorArgs margin1factor_args(
    const double *u_upper, const double *u_upper_bar,
    const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const int *n_margin_par, const int *is_continuous,
    const int *want_margin_grad, const int *family, const int *rotation,
    const double *par, const double *par2, const int *row_index,
    const int *cluster_start, const int *n_nodes)
{
    const bool continuous = *is_continuous != 0;
    const bool margin_grad_on = continuous && *want_margin_grad != 0;
    const bool two_margin_par = margin_grad_on && *n_margin_par > 1;
    Margin1FactorArgs a = {u_upper,        continuous ? nullptr : u_upper_bar,
            margin_density, du_dmargin1,    du_dmargin2,  ddensity_dmargin1,
            ddensity_dmargin2, row_index,   cluster_start, *n_nodes,
            continuous,     margin_grad_on, two_margin_par, true,
            *family,        *rotation,      *par,         *par2,
            *family == 1 ? student_t_constants(*par2) : StudentTConstants{0.0, 0.0},
            nullptr,        nullptr};
    student_t_prepare(&a);
    return a;
}

// Clusters dealt out together to a thread: about kChunkTerms row-node terms
// of work, so that taking a chunk (a step of a counter that the threads
// share) costs little beside the work of its clusters, which are often
// small; and at most a 64th of the clusters, so that the last chunks still
// share out evenly.
constexpr long long kChunkTerms = 4096;

inline int cluster_chunk(const Margin1FactorArgs &a, int n_clusters)
{
    if (n_clusters < 64) return 1;
    const long long rows = a.cluster_start[n_clusters] - a.cluster_start[0];
    const long long terms = rows * a.n_nodes / n_clusters;
    long long chunk = terms > 0 ? kChunkTerms / terms : n_clusters;
    if (chunk > n_clusters / 64) chunk = n_clusters / 64;
    return chunk > 1 ? (int) chunk : 1;
}

// Runs cluster_body(g, partial) over the clusters and writes the outputs:
// negloglik and par_grad always, margin_grad[0] only for continuous data
// with the margin gradient asked for, margin_grad[1] only if also
// n_margin_par > 1; otherwise the caller's values stay. The bodies write the
// row derivatives, if asked for, of their own clusters' rows. A rule without
// nodes (n_nodes < 1) cannot integrate anything: every output the routine
// would write receives NaN, whatever the number of clusters.
template <class ClusterBody>
void margin1factor_run(const Margin1FactorArgs &a, int n_clusters,
                       ClusterBody cluster_body, double *negloglik,
                       double *margin_grad, double *par_grad,
                       double *df_grad = nullptr)
{
    double total[kAccumulators] = {0.0, 0.0, 0.0, 0.0, 0.0};
    if (a.n_nodes < 1) {
        for (int k = 0; k < kAccumulators; ++k) total[k] = NAN;
        for (int k = 0; a.row_grad_upper && k < a.cluster_start[n_clusters]; ++k)
            a.row_grad_upper[a.row_index[k]] = a.row_grad_lower[a.row_index[k]] = NAN;
        for (int g = 0; a.cluster_loglik && g < n_clusters; ++g) a.cluster_loglik[g] = NAN;
    } else {
        parallel_cluster_sum<kAccumulators>(n_clusters, total, cluster_body,
                                            cluster_chunk(a, n_clusters));
    }
    *negloglik = total[kNegloglik];
    *par_grad = total[kParGrad];
    if (a.margin_grad_on) margin_grad[0] = total[kMargin1];
    if (a.two_margin_par) margin_grad[1] = total[kMargin2];
    if (a.df_grad_on && df_grad) *df_grad = total[kDfGrad];
}

// Positions of a cluster whose triples are looked up in an array on the
// stack; a larger cluster takes one from the heap.
constexpr int kStackPositions = 256;

// Adds cluster g's terms to partial[] under the rule of S: from S's table
// when every row's triple has a place there (of_pos, of length e - s,
// receives them), else computed in the cluster (discrete rows memoised
// within it, the quantiles of continuous rows formed once), with the
// nodes' quantiles of S either way. A table is only given for discrete
// data (S.table null: none).
inline void shared_rule_cluster(const Margin1FactorArgs &a, int g, SharedTerms &S,
                                const double *weights, double *partial, int *of_pos)
{
    const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
    bool in_table = S.table != nullptr && of_pos != nullptr;
    SharedView v = shared_view(S);
    // The rows' scores are first read here, among the clusters' sums and
    // not in a pass of their own: the next cluster's are fetched into the
    // cache while this one is summed (a line of each array every 8 rows).
    if (in_table && g + 1 < S.n_clusters) {
        for (int k = e; k < a.cluster_start[g + 2]; k += 8) {
            const int r = a.row_index[k];
            prefetch(a.u_upper + r);
            prefetch(a.margin_density + r);
            if (a.u_upper_bar) prefetch(a.u_upper_bar + r);
        }
    }
    std::uint64_t used = 0;
    for (int k = s, d = 0; in_table && k < e; ++k) {
        d = shared_triple(a, S, a.row_index[k], d, &v);
        in_table = d >= 0;
        if (in_table) used |= std::uint64_t(1) << d;
        of_pos[k - s] = d;
    }
    // Triples that other threads are still filling in are waited for, once
    // the cluster's new triples have been filled in here: the terms of a
    // triple at every node take microseconds, less than the cluster's terms
    // computed apart.
    while (in_table && (v.filled & used) != used) {
        std::this_thread::yield();
        v = shared_view(S);
    }
    if (in_table) {
        DistinctRows D = no_distinct_rows();
        D.n = 1;
        D.base = s;
        D.of_pos = of_pos;
        D.at_nodes = S.table;
        cluster_contribution(a, g, S.nodes, S.node_bars, weights, partial, &D);
        return;
    }
    Scratch<1> row_x({kRowXPerRow * (e - s)});
    Scratch<1, int> local_pos({e - s});
    if (!row_x.ok() || !local_pos.ok()) {
        cluster_failed(a, g, partial);
        return;
    }
    DistinctRows D = prepare_rows(a, s, e, local_pos[0], row_x[0]);
    D.node_y = S.node_y;
    // Which clusters find all their triples in the table depends on the
    // order in which the threads meet them: the others sum their rows'
    // logarithms one by one, as the table's terms are summed, so that a
    // cluster's terms do not depend on the threads.
    Margin1FactorArgs own = a;
    own.product_logs = false;
    cluster_contribution(own, g, S.nodes, S.node_bars, weights, partial, &D);
}

// Runs the clusters under one rule that they all share: nodes, their
// complements node_bars (null: 1 - v) and weights. The nodes' quantiles
// are formed once for the call and the terms of discrete rows once per
// distinct triple (SharedTerms); writes the outputs as margin1factor_run().
inline void shared_rule_run(const Margin1FactorArgs &a, int n_clusters,
                            const double *nodes, const double *node_bars,
                            const double *weights, double *negloglik,
                            double *margin_grad, double *par_grad,
                            double *df_grad = nullptr)
{
    const int n_nodes = a.n_nodes > 0 ? a.n_nodes : 0;
    Scratch<1, NodeScores> node_y({n_nodes});
    Scratch<1, RowTerms> table({a.is_continuous ? 0 : kMaxDistinct * n_nodes});
    SharedTerms S;
    S.nodes = nodes;
    S.node_bars = node_bars;
    S.n_clusters = n_clusters;
    S.node_y = node_y[0];
    S.scores = a.row_grad_upper != nullptr;
    S.table = node_y.ok() && table.ok() && !a.is_continuous ? table[0] : nullptr;
    S.placed.store(0, std::memory_order_relaxed);
    S.filled.store(0, std::memory_order_relaxed);
    for (int j = 0; node_y.ok() && j < n_nodes; ++j)
        node_y[0][j] = node_scores(a, nodes[j], node_bars ? node_bars[j] : 1.0 - nodes[j]);
    if (!node_y.ok()) S.node_y = nullptr;
    margin1factor_run(
        a, n_clusters,
        [&a, &S, weights](int g, double *partial) {
            const int m = a.cluster_start[g + 1] - a.cluster_start[g];
            if (m <= kStackPositions) {
                int of_pos[kStackPositions];
                shared_rule_cluster(a, g, S, weights, partial, of_pos);
            } else {
                Scratch<1, int> of_pos({m});
                shared_rule_cluster(a, g, S, weights, partial, of_pos[0]);
            }
        },
        negloglik, margin_grad, par_grad, df_grad);
}

#endif
