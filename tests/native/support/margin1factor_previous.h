// The one-factor engines as they were before they reused quantiles and
// memoised the terms of discrete rows with equal scores: a verbatim copy
// of their model and both routines, in namespace previous, for the tests
// that hold the new engines to the same results. Its adapted rules take the
// node v alone (1 - v formed from it), within the narrow range |z| <= 8.
#ifndef TALVRETH_MARGIN1FACTOR_PREVIOUS_H
#define TALVRETH_MARGIN1FACTOR_PREVIOUS_H

#include <cmath>

#include "adaptive_rule.h"
#include "common.h"
#include "kernels.h"
#include "prepared.h"

namespace previous {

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
    // Per row, d(-log L_g) / d u_r and d(-log L_g) / d(u_r - f_r), indexed
    // like u_upper; null: not asked for.
    double *row_grad_upper;
    double *row_grad_lower;
};

// Accumulator slots: negative log-likelihood, d/dpar, d/deta1, d/deta2.
enum { kNegloglik, kParGrad, kMargin1, kMargin2, kAccumulators };

// d log c from a derivative of c and c itself. Where c has underflowed to 0
// the node's log-likelihood is -inf and its posterior weight 0, and the ratio
// (0/0, its numerator having underflowed too) is taken as 0 so that it adds
// nothing instead of a NaN.
inline double log_derivative(double dc, double c)
{
    return c == 0.0 ? 0.0 : dc / c;
}

// Whether the family has derivative kernels; without them a row's score
// derivatives are given as 0.
inline bool has_score_derivs(int family)
{
    return family != 7 && family != 8;
}

// log P(u - f < U <= u | V = v) of a discrete row from its scores and their
// complements, with d log P / dpar added to *sigma_p when the gradient is
// on. The derivative of P = h(u | v) - h(u - f | v) is that of
// (1 - h(u - f | v)) - (1 - h(u | v)) as well, so one pair of derivative
// records serves both sides; it is divided by P taken from the accurate side.
// (The derivative kernels take u and not 1 - u: where u rounds to 1 their
// dh/dpar is 0, and the row adds nothing to the gradient.) A probability
// below the smallest double is floored there; its derivative is then left
// out. With d_upper non-null, d log P / du and d log P / d(u - f), that is
// c(u, v) / P and -c(u - f, v) / P, go to *d_upper and *d_lower, the
// densities taken on the scores and their complements.
inline double discrete_log_prob(const Margin1FactorArgs &a, double u,
                                double ubar, double f, double v,
                                double *sigma_p, double *d_upper,
                                double *d_lower)
{
    const double u_lo = u - f, ubar_lo = ubar + f;
    const double m = floor_at(
        hfunc_difference(below_one(u, ubar), ubar, below_one(u_lo, ubar_lo),
                         ubar_lo, v, 1.0 - v, a.family, a.rotation, a.par,
                         a.par2),
        kProbabilityFloor);
    if (a.par_grad_on && m > kProbabilityFloor) {
        KernelDerivs R, Rlow;
        hfunc_deriv(u, v, a.family, a.rotation, a.par, a.par2, &R);
        hfunc_deriv(u_lo, v, a.family, a.rotation, a.par, a.par2, &Rlow);
        *sigma_p = *sigma_p + (R.dh_dpar - Rlow.dh_dpar) / m;
    }
    if (d_upper) {
        const bool live = m > kProbabilityFloor && has_score_derivs(a.family);
        *d_upper = live && ubar > 0.0 && u > 0.0
                       ? copula_density_pair(below_one(u, ubar), ubar, v,
                                             1.0 - v, a.family, a.rotation,
                                             a.par, a.par2) / m
                       : 0.0;
        *d_lower = live && u_lo > 0.0 && ubar_lo > 0.0
                       ? -copula_density_pair(below_one(u_lo, ubar_lo),
                                              ubar_lo, v, 1.0 - v, a.family,
                                              a.rotation, a.par, a.par2) / m
                       : 0.0;
    }
    return std::log(m);
}

// Fills, for one node v, the log-likelihood of the rows s..e-1 and the sums
// of their log-derivatives in par, eta1 and eta2; with d_upper non-null,
// also each row's log-derivatives in its scores u and u - f,
// d_upper[k - s] and d_lower[k - s].
inline void node_sums(const Margin1FactorArgs &a, int s, int e, double v,
               double *lambda, double *sigma_p, double *sigma_1,
               double *sigma_2, double *d_upper = nullptr,
               double *d_lower = nullptr)
{
    double l = 0.0, sp = 0.0, s1 = 0.0, s2 = 0.0;
    KernelDerivs R, Rlow;
    const bool scores = d_upper && has_score_derivs(a.family);
    for (int k = s; k < e; ++k) {
        const int r = a.row_index[k];
        const double u = a.u_upper[r], f = a.margin_density[r];
        double *du = d_upper ? &d_upper[k - s] : nullptr;
        double *dl = d_lower ? &d_lower[k - s] : nullptr;
        if (a.is_continuous) {
            hfunc_deriv(u, v, a.family, a.rotation, a.par, a.par2, &R);
            l = l + std::log(R.c * f);
            sp = sp + log_derivative(R.dc_dpar, R.c);
            const double q = log_derivative(R.dc_du, R.c);
            if (a.margin_grad_on) {
                s1 = s1 + a.ddensity_dmargin1[r] / f + a.du_dmargin1[r] * q;
                if (a.two_margin_par)
                    s2 = s2 + a.ddensity_dmargin2[r] / f + q * a.du_dmargin2[r];
            }
            if (du) {
                *du = scores ? q : 0.0;
                *dl = 0.0;
            }
        } else if (a.u_upper_bar) {
            l = l + discrete_log_prob(a, u, a.u_upper_bar[r], f, v, &sp, du, dl);
        } else {
            hfunc_deriv(u, v, a.family, a.rotation, a.par, a.par2, &R);
            hfunc_deriv(u - f, v, a.family, a.rotation, a.par, a.par2, &Rlow);
            const double m = floor_at(R.h - Rlow.h, kDifferenceFloor);
            l = l + std::log(m);
            sp = sp + (R.dh_dpar - Rlow.dh_dpar) / m;
            if (du) {
                const bool live = scores && m > kDifferenceFloor;
                *du = live && u > 0.0 && u < 1.0 ? R.c / m : 0.0;
                *dl = live && u - f > 0.0 && u - f < 1.0 ? -Rlow.c / m : 0.0;
            }
        }
    }
    *lambda = l;
    *sigma_p = sp;
    *sigma_1 = s1;
    *sigma_2 = s2;
}

// Out of memory in cluster g: there is no error channel, so the failure
// shows as NaN in the sums and in the cluster's row derivatives.
inline void cluster_failed(const Margin1FactorArgs &a, int g, double *partial)
{
    for (int k = 0; k < kAccumulators; ++k) partial[k] += NAN;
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

// Adds cluster g's negative log-likelihood and gradient to partial[], with
// the rule nodes[0..n_nodes-1], weights[0..n_nodes-1] for its factor, and
// writes its rows' score derivatives when they are asked for.
inline void cluster_contribution(const Margin1FactorArgs &a, int g,
                                 const double *nodes, const double *weights,
                                 double *partial)
{
    const int n = a.n_nodes;
    const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
    const bool row_grad = a.row_grad_upper != nullptr;
    // Per row and node (node-major), d log l_r / d u and d log l_r / d(u - f).
    const int terms = row_grad ? (e - s) * n : 0;
    Scratch<7> scratch({n, n, n, n, n, terms, terms});
    if (!scratch.ok()) {
        cluster_failed(a, g, partial);
        return;
    }
    double *L = scratch[0], *Sp = scratch[1], *S1 = scratch[2],
           *S2 = scratch[3], *post = scratch[4], *Du = scratch[5],
           *Dl = scratch[6];

    for (int j = 0; j < n; ++j)
        node_sums(a, s, e, nodes[j], &L[j], &Sp[j], &S1[j], &S2[j],
                  row_grad ? Du + j * (e - s) : nullptr,
                  row_grad ? Dl + j * (e - s) : nullptr);

    const double M = node_max(L, n);
    const double T = weighted_exp_sum(L, weights, n, M);
    partial[kNegloglik] = partial[kNegloglik] - (std::log(T) + M);

    for (int j = 0; j < n; ++j) {
        const double p = std::exp(L[j] - M) * weights[j] / T;
        post[j] = p;
        // A node whose likelihood underflowed to 0 (a density factor of 0)
        // adds nothing; its log-derivatives are 0/0 there.
        if (p == 0.0) continue;
        partial[kParGrad] = partial[kParGrad] - Sp[j] * p;
        if (a.margin_grad_on)
            partial[kMargin1] = partial[kMargin1] - S1[j] * p;
        if (a.two_margin_par)
            partial[kMargin2] = partial[kMargin2] - p * S2[j];
    }
    if (row_grad) posterior_row_means(a, s, e, post, Du, Dl);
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
    return {u_upper,        continuous ? nullptr : u_upper_bar,
            margin_density, du_dmargin1,    du_dmargin2,  ddensity_dmargin1,
            ddensity_dmargin2, row_index,   cluster_start, *n_nodes,
            continuous,     margin_grad_on, two_margin_par, true,
            *family,        *rotation,      *par,         *par2,
            nullptr,        nullptr};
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
                       double *margin_grad, double *par_grad)
{
    double total[kAccumulators] = {0.0, 0.0, 0.0, 0.0};
    if (a.n_nodes < 1) {
        for (int k = 0; k < kAccumulators; ++k) total[k] = NAN;
        for (int k = 0; a.row_grad_upper && k < a.cluster_start[n_clusters]; ++k)
            a.row_grad_upper[a.row_index[k]] = a.row_grad_lower[a.row_index[k]] = NAN;
    } else {
        parallel_cluster_sum<kAccumulators>(n_clusters, total, cluster_body);
    }
    *negloglik = total[kNegloglik];
    *par_grad = total[kParGrad];
    if (a.margin_grad_on) margin_grad[0] = total[kMargin1];
    if (a.two_margin_par) margin_grad[1] = total[kMargin2];
}


inline void margin1factor_negloglik_grad(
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
    margin1factor_run(
        a, *n_clusters,
        [&a, nodes, weights](int g, double *partial) {
            cluster_contribution(a, g, nodes, weights, partial);
        },
        negloglik, margin_grad, par_grad);
}

inline void margin1factor_negloglik_grad_adaptive(
    const double *u_upper, const double *margin_density,
    const double *du_dmargin1, const double *du_dmargin2,
    const double *ddensity_dmargin1, const double *ddensity_dmargin2,
    const double *u_upper_bar, const int *n_margin_par,
    const int *is_continuous, const int *want_margin_grad, const int *family,
    const int *rotation, const double *par, const double *par2,
    const int *row_index, const int *cluster_start, const int *n_clusters,
    const double *x, const double *w, const int *n_nodes, double *centre,
    double *scale, const int *max_newton, double *negloglik,
    double *margin_grad, double *par_grad, const int *want_row_grad,
    double *row_grad_upper, double *row_grad_lower)
{
    Margin1FactorArgs a = margin1factor_args(
        u_upper, u_upper_bar, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
        ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad,
        family, rotation, par, par2, row_index, cluster_start, n_nodes);
    if (*want_row_grad != 0) {
        a.row_grad_upper = row_grad_upper;
        a.row_grad_lower = row_grad_lower;
    }
    // The mode search needs the log-likelihood only.
    Margin1FactorArgs value_only = a;
    value_only.margin_grad_on = value_only.two_margin_par = false;
    value_only.par_grad_on = false;
    value_only.row_grad_upper = value_only.row_grad_lower = nullptr;
    const int iterations = *max_newton;

    margin1factor_run(
        a, *n_clusters,
        [&](int g, double *partial) {
            Scratch<2> rule({a.n_nodes, a.n_nodes});
            if (!rule.ok()) {
                cluster_failed(a, g, partial);
                return;
            }
            const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
            if (iterations > 0) {
                find_mode(
                    [&value_only, s, e](double v, double) {
                        double l, sp, s1, s2;
                        node_sums(value_only, s, e, v, &l, &sp, &s1, &s2);
                        return l;
                    },
                    iterations, a.is_continuous, kNarrowRange, &centre[g], &scale[g]);
            } else {
                sanitise_rule(kNarrowRange, &centre[g], &scale[g]);
            }
            adapted_rule(centre[g], scale[g], x, w, a.n_nodes, kNarrowRange, rule[0],
                         nullptr, rule[1]);
            cluster_contribution(a, g, rule[0], rule[1], partial);
        },
        negloglik, margin_grad, par_grad);
}

}  // namespace previous

#endif
