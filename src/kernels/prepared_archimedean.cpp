// The per-score and per-node terms of the prepared Clayton, Frank, Gumbel
// and Joe forms (prepared_archimedean.h), each formed by the expression
// that the general kernels use for it.
#include <cmath>
#include "prepared_archimedean.h"
#include "log_scale.h"

bool archimedean_prepared(int family, double par)
{
    if (!std::isfinite(par)) return false;
    switch (family) {
    case 2: return par >= kArchClaytonSeries;
    case 3: return std::fabs(par) >= kArchFrankSeries;
    case 4: return par >= 1.0;
    case 5: return par > 1.0;
    default: return false;
    }
}

namespace {

// The edge rules of the h-functions on the score as given (before any
// reflection): u = 0 gives h = 0, u = 1 or ubar = 0 gives h = 1.
int score_edge(double u, double ubar)
{
    if (u == 0.0) return kArchEdgeZero;
    if (u == 1.0 || ubar == 0.0) return kArchEdgeOne;
    return kArchPrepared;
}

}  // namespace

void archimedean_side_terms(int family, int rotation, double par, double u,
                            double ubar, double *s)
{
    for (int k = 0; k < kArchSideTerms; ++k) s[k] = 0.0;
    const int edge = score_edge(u, ubar);
    if (edge != kArchPrepared) {
        s[0] = edge;
        return;
    }
    // the kernels' own edges and anything that is not a number inside
    // (0, 1) are left to them
    if (!(u > 0.0 && u < 1.0 && ubar > 0.0)) return;
    const bool reflect = archimedean_reflects_u(family, rotation);
    const double a = reflect ? ubar : u, abar = reflect ? u : ubar;
    const double theta = par;
    switch (family) {
    case 2:
        if (!(a > 0.0)) return;
        s[kClAlpha] = -log_from_pair(a, abar);
        s[kClX] = theta * s[kClAlpha];
        s[kClLog1mexpX] = log1mexp(s[kClX]);
        break;
    case 4:
        if (!(a > 0.0 && a < 1.0 && abar > 0.0)) return;
        s[kGuX] = -log_from_pair(a, abar);
        s[kGuLogX] = std::log(s[kGuX]);
        break;
    case 5:
        if (!(a > 0.0 && a < 1.0 && abar > 0.0)) return;
        s[kJoLogAbar] = log_from_pair(abar, a);
        s[kJoLogE] = theta * s[kJoLogAbar];
        s[kJoLog1mE] = log1mexp(-s[kJoLogE]);
        s[kJoERatio] = std::exp(s[kJoLogE] - s[kJoLog1mE]);
        break;
    case 3: {
        const double t = std::fabs(theta);
        s[kFrU] = u;
        s[kFrUbar] = ubar;
        s[kFrOmU] = -std::expm1(-t * u);
        s[kFrOmUbar] = -std::expm1(-t * ubar);
        // the derivative kernel reflects u itself for theta < 0, and takes
        // 1 - u rather than ubar
        const double w = theta < 0.0 ? 1.0 - u : u;
        const double wbar = theta < 0.0 ? u : 1.0 - u;
        s[kFrW] = w;
        s[kFrWbar] = wbar;
        s[kFrEWbar] = std::exp(-t * wbar);
        s[kFrOmW] = -std::expm1(-t * w);
        s[kFrOmWbar] = -std::expm1(-t * wbar);
        s[kFrWTerm] = w > 0.0 ? w / std::expm1(t * w) : 1.0 / t;
        break;
    }
    default:
        return;
    }
    s[0] = kArchPrepared;
}

void archimedean_node_terms(int family, int rotation, double par, double v,
                            double vbar, double *n)
{
    for (int k = 0; k < kArchNodeTerms; ++k) n[k] = 0.0;
    const bool reflect = archimedean_reflects_v(family, rotation);
    const double b = reflect ? vbar : v, bbar = reflect ? v : vbar;
    // the kernels' edges in the node (Gumbel moves b = 0 or 1 inside, Joe
    // takes b = 1 as one) are left to them
    if (!(b > 0.0 && b < 1.0 && bbar > 0.0)) return;
    const double theta = par;
    switch (family) {
    case 2:
        n[kClBeta] = -log_from_pair(b, bbar);
        n[kClY] = theta * n[kClBeta];
        n[kClLog1pTheta] = std::log1p(theta);
        break;
    case 4:
        n[kGuY] = -log_from_pair(b, bbar);
        n[kGuLogY] = std::log(n[kGuY]);
        break;
    case 5:
        n[kJoLogBbar] = log_from_pair(bbar, b);
        n[kJoLogF] = theta * n[kJoLogBbar];
        n[kJoLog1mF] = log1mexp(-n[kJoLogF]);
        n[kJo1mF] = -std::expm1(n[kJoLogF]);
        n[kJoF] = std::exp(n[kJoLogF]);
        break;
    case 3: {
        const double t = std::fabs(theta);
        const double v1 = 1.0 - v;
        n[kFrV] = v;
        n[kFrV1] = v1;
        n[kFrOmV] = -std::expm1(-t * v);
        n[kFrOmVbar] = -std::expm1(-t * vbar);
        n[kFrOmV1] = -std::expm1(-t * v1);
        n[kFrEV1] = std::exp(-t * v1);
        n[kFrEbar] = std::exp(-t);
        n[kFrOmEbar] = -std::expm1(-t);
        n[kFrT] = t;
        break;
    }
    default:
        return;
    }
    n[0] = kArchPrepared;
}


void archimedean_at(int family, double theta, const double *s, const double *n,
                    ArchimedeanAt *out)
{
    ArchimedeanAt &r = *out;
    r.has_K = false;
    switch (family) {
    case 2: {
        // D = log1p(T) as log1pexp() forms it from log T, and with it
        // q = T / (1 + T) from the same exponential
        const double X = s[kClX], Y = n[kClY];
        const double log_T = X - Y + s[kClLog1mexpX];
        double D, q;
        if (log_T > 0.0) {
            const double e = std::exp(-log_T);
            D = log_T + std::log1p(e);
            q = 1.0 / (1.0 + e);
        } else {
            const double e = std::exp(log_T);
            D = std::log1p(e);
            q = e / (1.0 + e);
        }
        r.w[0] = D;
        r.w[1] = q;
        r.log_h = -(1.0 + 1.0 / theta) * D;
        break;
    }
    case 4: {
        double M, mu, log_M, log_mu;
        order_pair(s[kGuX], n[kGuY], &M, &mu);
        order_pair(s[kGuLogX], n[kGuLogY], &log_M, &log_mu);
        const double Delta = log_mu - log_M;
        const double t = std::exp(theta * Delta);
        const double log1p_t = std::log1p(t);
        const double E = std::expm1(log1p_t / theta);
        r.w[0] = M;
        r.w[1] = mu;
        r.w[2] = log_M;
        r.w[3] = Delta;
        r.w[4] = t;
        r.w[5] = log1p_t;
        r.h = E;  // kept here for the derivative and the density
        r.log_h = (n[kGuY] - M) - M * E +
                  (theta - 1.0) * ((n[kGuLogY] - log_M) - log1p_t / theta);
        break;
    }
    case 5: {
        // log l = log1p(q), q = e (1 - f) / f, as log1pexp() forms it from
        // log q, and with it g = e / (f l) = q / ((1 - f)(1 + q)) and
        // R = e + f - e f = f l where q is at most 1
        const double log_q = s[kJoLogE] - n[kJoLogF] + n[kJoLog1mF];
        double log_l;
        if (log_q > 0.0) {
            const double e = std::exp(-log_q);
            log_l = log_q + std::log1p(e);
            r.w[1] = 1.0 / (n[kJo1mF] * (1.0 + e));
            r.w[2] = -1.0;  // R from its logarithm
        } else {
            const double e = std::exp(log_q);
            log_l = std::log1p(e);
            r.w[1] = e / (n[kJo1mF] * (1.0 + e));
            r.w[2] = n[kJoF] * (1.0 + e);
        }
        r.w[0] = log_l;
        r.log_h = theta == 1.0 ? s[kJoLog1mE]
                               : (1.0 / theta - 1.0) * log_l + s[kJoLog1mE];
        break;
    }
    default: {
        // Frank: h from frank_hfunc_pair(u, ubar, v, vbar, theta), 1 - h
        // from frank_hfunc_pair(ubar, u, v, vbar, -theta), which share x,
        // the damping factor and the denominator.
        const double t = n[kFrT];
        const bool negative = theta < 0.0;
        const double x = negative ? s[kFrUbar] : s[kFrU];
        const double v = n[kFrV];
        const bool x_above = x >= v;
        const double damp = std::exp(-t * std::fabs(x - v));
        const double T = x_above ? damp * n[kFrOmV] + n[kFrOmVbar]
                                 : n[kFrOmV] + damp * n[kFrOmVbar];
        r.h = s[kFrOmU] / T * ((x_above != negative) ? 1.0 : damp);
        r.hbar = s[kFrOmUbar] / T * ((x_above != !negative) ? 1.0 : damp);
        // the derivative kernel's damping factor at w, the same where w = x
        const double w = s[kFrW];
        r.w[0] = w == x ? damp : std::exp(-t * std::fabs(w - v));
        r.log_h = 0.0;
        break;
    }
    }
}

namespace {

// The unrotated h = exp(log h), formed once.
double kernel_value(ArchimedeanAt *r)
{
    if (!r->has_K) {
        r->K = std::exp(r->log_h);
        r->has_K = true;
    }
    return r->K;
}

}  // namespace

// h or 1 - h of the rotated copula: a reflection of u exchanges them.
double archimedean_h(int family, int rotation, ArchimedeanAt *r, bool complement)
{
    if (family == 3) return complement ? r->hbar : r->h;
    const bool kernel_complement = complement != archimedean_reflects_u(family, rotation);
    if (kernel_complement) return -std::expm1(r->log_h);
    return kernel_value(r);
}

namespace {

// Frank's derivative kernel (frank_positive in deriv.cpp) at w, wbar = 1 - w
// and v, 1 - v, t = |theta|: the denominator T, the factors a/M and b/M and
// the damping.
struct FrankRecordTerms {
    double T, a_M, b_M, damp;
    bool above;
};

FrankRecordTerms frank_record_terms(const ArchimedeanAt &r, const double *s,
                                           const double *n)
{
    FrankRecordTerms f;
    f.damp = r.w[0];
    f.above = s[kFrW] >= n[kFrV];
    f.T = f.above ? f.damp * n[kFrOmV] + n[kFrOmV1] : n[kFrOmV] + f.damp * n[kFrOmV1];
    f.a_M = f.above ? f.damp : 1.0;
    f.b_M = f.above ? 1.0 : f.damp;
    return f;
}

}  // namespace

// dh/dpar: the kernel's, its sign turned where the rotation reflects u.
double archimedean_dh(int family, int rotation, double theta, ArchimedeanAt *rp,
                      const double *s, const double *n)
{
    const ArchimedeanAt &r = *rp;
    double dK;
    switch (family) {
    case 2: {
        // with q = T / (1 + T): expm1(-D) = -q (e^(X - Y - D) is also
        // q / (1 - e^-X), but 1 - e^-X and the exponential of its logarithm
        // in T differ by eps |log(1 - e^-X)|, which the difference below
        // magnifies for small theta)
        const double alpha = s[kClAlpha], beta = n[kClBeta], X = s[kClX], Y = n[kClY];
        const double D = r.w[0], q = r.w[1];
        const double dlog_h = D / (theta * theta) -
                              (1.0 + 1.0 / theta) *
                                  (alpha * std::exp(X - Y - D) - beta * q);
        dK = kernel_value(rp) * dlog_h;
        break;
    }
    case 4: {
        const double M = r.w[0], log_M = r.w[2], Delta = r.w[3], t = r.w[4],
                     log1p_t = r.w[5], E = r.h;
        const double rr = M + M * E;
        const double rho = (t * Delta / (1.0 + t) - log1p_t / theta) / theta;
        const double sr = rr + (theta - 1.0);
        const double dlog_h = ((n[kGuLogY] - log_M) - log1p_t / theta) - sr * rho;
        dK = kernel_value(rp) * dlog_h;
        break;
    }
    case 5: {
        const double log_l = r.w[0];
        const double log_abar = s[kJoLogAbar], log_bbar = n[kJoLogBbar];
        const double dlog_h =
            -log_l / (theta * theta) +
            (1.0 / theta - 1.0) * r.w[1] * ((log_abar - log_bbar) - n[kJoF] * log_abar) -
            s[kJoERatio] * log_abar;
        dK = kernel_value(rp) * dlog_h;
        break;
    }
    default: {
        // frank_positive at (w, wbar, v), t = |theta|; for theta < 0 the
        // kernel's dh/dtheta keeps its sign
        const double u = s[kFrW], ubar = s[kFrWbar], v = n[kFrV];
        const FrankRecordTerms f = frank_record_terms(r, s, n);
        const double ebar_M = ubar >= n[kFrV1] ? s[kFrEWbar] : n[kFrEV1];
        const double ebar = n[kFrEbar], one_minus_ebar = n[kFrOmEbar];
        const double one_minus_a = s[kFrOmW], one_minus_b = n[kFrOmV];
        const double one_minus_a_ubar = s[kFrOmWbar];
        if (u >= 0.5) {
            const double a_minus_ebar_M = f.a_M * one_minus_a_ubar;
            return f.b_M / f.T *
                   (a_minus_ebar_M * (u * one_minus_ebar - v * one_minus_a) +
                    ebar * a_minus_ebar_M - ubar * one_minus_ebar * ebar_M) /
                   f.T;
        }
        const double h = f.b_M * one_minus_a / f.T;
        const double h_complement = f.a_M * one_minus_a_ubar / f.T;
        const double dR_R =
            (ebar_M - u * f.a_M * one_minus_b - v * f.b_M * one_minus_a) / f.T;
        if (h <= h_complement) return h * (-v + s[kFrWTerm] - dR_R);
        return -h_complement * (-1.0 + ubar / one_minus_a_ubar - dR_R);
    }
    }
    return archimedean_reflects_u(family, rotation) ? -dK : dK;
}

// c(u, v): with record, as the derivative kernel's record has it (which
// for Frank is formed in another order than copula_density_pair's),
// otherwise as copula_density_pair forms it.
double archimedean_c(int family, double theta, const ArchimedeanAt &r,
                     const double *s, const double *n, bool record)
{
    switch (family) {
    case 2: {
        // S = e^X + e^Y - 1 = e^Y (1 + T): log S = Y + D, two terms >= 0
        const double log_S = n[kClY] + r.w[0];
        return std::exp(n[kClLog1pTheta] + (1.0 + theta) * (s[kClAlpha] + n[kClBeta]) -
                        (2.0 + 1.0 / theta) * log_S);
    }
    case 4: {
        const double M = r.w[0], mu = r.w[1], log_M = r.w[2], Delta = r.w[3],
                     log1p_t = r.w[5], E = r.h;
        return std::exp((mu - M * E) + (theta - 1.0) * Delta - log_M +
                        (1.0 / theta - 2.0) * log1p_t + std::log(M + M * E + (theta - 1.0)));
    }
    case 5: {
        // R = e + f - e f = f l: log R = log f + log l, and
        // c = exp((1/theta - 2) log R + (theta - 1)(log abar + log bbar)) (theta - 1 + R)
        const double log_R = n[kJoLogF] + r.w[0];
        const double R = r.w[2] >= 0.0 ? r.w[2] : std::exp(log_R);
        return std::exp((1.0 / theta - 2.0) * log_R +
                        (theta - 1.0) * (s[kJoLogAbar] + n[kJoLogBbar])) *
               ((theta - 1.0) + R);
    }
    default: {
        const double t = n[kFrT];
        const FrankRecordTerms f = frank_record_terms(r, s, n);
        if (record) return t * n[kFrOmEbar] * f.damp / (f.T * f.T);
        return (n[kFrOmEbar] / f.T) * (t / f.T) * f.damp;
    }
    }
}

