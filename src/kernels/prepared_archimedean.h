// The Clayton (family 2), Frank (3), Gumbel (4) and Joe (5) kernels in the
// forms that an engine needs for the probability of a discrete response at
// the nodes of a rule: h(u | v) or its complement, dh/dpar and c(u, v) for
// a score u (with its complement ubar) at a node v (with vbar). The terms
// that depend on the score and the parameter alone are formed once per
// score (archimedean_side_terms), those that depend on the node and the
// parameter alone once per node (archimedean_node_terms), and each pair
// takes only the calls that are left (archimedean_at and the functions
// after it), from the same expressions as the general kernels:
// hfunc_full, hfunc_complement and hfunc_deriv_pair (deriv.cpp) and
// copula_density_pair. h and 1 - h are theirs bit for bit, and so are the
// probabilities that an engine forms from them; the derivatives and
// densities of Clayton and Joe take some of their terms from the exponential
// that h has formed already (for Clayton expm1(-D) = -T / (1 + T) and
// log S = Y + log1p(T), for Joe e / (f l) and R = f l, in the notation of
// archimedean.h) and agree with the general kernels' within a few units of
// rounding; Frank's and Gumbel's are theirs bit for bit.
//
// Rotations act in one place: a score is prepared on the argument of the
// unrotated kernel (1 - u for rotations 90 and 180, with u as its
// complement) and a node on its own (1 - v for 180 and 270); a reflection
// of u takes h from the kernel's complement and turns the sign of dh/dpar
// (Frank has no rotation).
//
// A score or node where the general kernels take an edge rule or a series
// is marked (kArchGeneral) and is left to them, as are parameters outside
// archimedean_prepared(); a score exactly at an edge of its own (u = 0, or
// u = 1 or ubar = 0) has h = 0 or 1 and dh/dpar = 0 (kArchEdgeZero,
// kArchEdgeOne), its density not being read.
#ifndef TALVRETH_PREPARED_ARCHIMEDEAN_H
#define TALVRETH_PREPARED_ARCHIMEDEAN_H

#include "kernels.h"

// Doubles per prepared score and per prepared node; the first of each says
// how it is taken.
constexpr int kArchSideTerms = 11;
constexpr int kArchNodeTerms = 10;
enum { kArchGeneral = 0, kArchPrepared = 1, kArchEdgeZero = 2, kArchEdgeOne = 3 };

// Clayton parameters below this take the series of the derivative kernel at
// some nodes; Frank's below kArchFrankSeries (in magnitude) take its series.
constexpr double kArchClaytonSeries = 1e-3;
constexpr double kArchFrankSeries = 1e-5;

// Whether the family has prepared forms at par (Clayton par >= 1e-3, Frank
// |par| >= 1e-5, Gumbel par >= 1, Joe par > 1, each finite).
bool archimedean_prepared(int family, double par);

// Whether a rotation reflects the score (90, 180) or the node (180, 270);
// Frank has neither.
inline bool archimedean_reflects_u(int family, int rotation)
{
    return family != 3 && (rotation == 90 || rotation == 180);
}
inline bool archimedean_reflects_v(int family, int rotation)
{
    return family != 3 && !(rotation == 0 || rotation == 90);
}

// The terms of score u with complement ubar (s[kArchSideTerms]) and of node
// v with complement vbar (n[kArchNodeTerms]), for a family and parameter
// with archimedean_prepared().
void archimedean_side_terms(int family, int rotation, double par, double u,
                            double ubar, double *s);
void archimedean_node_terms(int family, int rotation, double par, double v,
                            double vbar, double *n);

// Layout of the terms. Clayton, on the unrotated arguments a of the score
// and b of the node: alpha = -log a, X = theta alpha, log(1 - e^-X);
// beta = -log b, Y = theta beta and log1p(theta).
enum { kClAlpha = 1, kClX, kClLog1mexpX };
enum { kClBeta = 1, kClY, kClLog1pTheta };
// Gumbel: x = -log a, log x; y = -log b, log y.
enum { kGuX = 1, kGuLogX };
enum { kGuY = 1, kGuLogY };
// Joe: log abar, log e = theta log abar, log(1 - e), e / (1 - e); log bbar,
// log f = theta log bbar, log(1 - f), 1 - f and f.
enum { kJoLogAbar = 1, kJoLogE, kJoLog1mE, kJoERatio };
enum { kJoLogBbar = 1, kJoLogF, kJoLog1mF, kJo1mF, kJoF };
// Frank, t = |theta|: the score u, ubar, 1 - e^-t u, 1 - e^-t ubar as the
// h-functions take them; (w, wbar) = (u, 1 - u) for theta > 0 and (1 - u, u)
// for theta < 0 as the derivative kernel takes them, e^-t wbar, 1 - e^-t w,
// 1 - e^-t wbar and w / (e^t w - 1). The node v, 1 - v, 1 - e^-t v,
// 1 - e^-t vbar, 1 - e^-t (1 - v), e^-t (1 - v), e^-t, 1 - e^-t and t.
enum { kFrU = 1, kFrUbar, kFrOmU, kFrOmUbar, kFrW, kFrWbar, kFrEWbar, kFrOmW, kFrOmWbar,
       kFrWTerm };
enum { kFrV = 1, kFrV1, kFrOmV, kFrOmVbar, kFrOmV1, kFrEV1, kFrEbar, kFrOmEbar, kFrT };
static_assert(kFrWTerm < kArchSideTerms && kFrT < kArchNodeTerms &&
                  kJoERatio < kArchSideTerms && kJoF < kArchNodeTerms,
              "the terms fit their arrays");

// A prepared score at a prepared node: for Clayton, Gumbel and Joe the
// unrotated log h, its exponential K once formed, and the terms that the
// derivative and the density share (Gumbel keeps E = expm1(log1p(t) / theta)
// in h); for Frank h and 1 - h themselves and the damping factor of the
// derivative kernel.
struct ArchimedeanAt {
    double log_h;
    bool has_K;  // K = exp(log_h), once formed
    double K;
    double h, hbar;
    double w[6];
};

// The score with terms s at the node with terms n (both kArchPrepared).
void archimedean_at(int family, double theta, const double *s, const double *n,
                    ArchimedeanAt *r);
// h (complement false) or 1 - h of the rotated copula, as hfunc_full and
// hfunc_complement give them.
double archimedean_h(int family, int rotation, ArchimedeanAt *r, bool complement);
// dh/dpar of the rotated copula, as hfunc_deriv_pair gives it.
double archimedean_dh(int family, int rotation, double theta, ArchimedeanAt *r,
                      const double *s, const double *n);
// c(u, v): with record, as the derivative record of hfunc_deriv_pair has it
// (which for Frank is formed in another order), otherwise as
// copula_density_pair forms it.
double archimedean_c(int family, double theta, const ArchimedeanAt &r,
                     const double *s, const double *n, bool record);

#endif
