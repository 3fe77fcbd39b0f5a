// Frank copula terms shared by the h-function, the density and the
// derivative kernels.
//
// With E = e^-theta, Eu = e^-theta u and Ev = e^-theta v the textbook forms
//   h(u | v) = Ev (1 - Eu) / R,   c(u, v) = theta (1 - E) Eu Ev / R^2,
//   R = (1 - E) - (1 - Eu)(1 - Ev),
// subtract two numbers that both round to 1 once theta is large (R is then
// of the order of e^-theta), and 1 - e^-x loses digits when theta is small.
// Expanding R and regrouping gives
//   R = Eu (1 - Ev) + Ev (1 - e^-theta (1 - v)),
// two terms of one sign for either sign of theta, each formed by exp and
// expm1 without cancellation. For the density and the h-function that sum is
// further divided by sqrt(Eu Ev) and by the larger of e^(+-theta (u - v)/2),
// which leaves terms in [0, 1] for theta > 0; negative theta is taken to
// positive theta by the symmetry c(u, v; -theta) = c(1 - u, v; theta),
// h(u | v; -theta) = 1 - h(1 - u | v; theta), with 1 - h written out as a
// quotient so that no complement is taken. Both values then keep full
// relative precision over the whole unit square for any theta != 0 that does
// not overflow exp. theta = 0 gives 0/0 = NaN (no limit case is taken).
#ifndef TALVRETH_FRANK_H
#define TALVRETH_FRANK_H
#include <cmath>

// Below this |theta| (but not at 0) the copula is independence to the last
// bit: h differs from u by theta u (1 - u)(1 - 2v)/2, 1 - h from 1 - u and c
// from 1 by as little relative to them, less than half a rounding unit,
// while the closed forms underflow (theta u subnormal, or 0 / 0 at theta =
// 5e-324).
constexpr double kFrankNegligibleTheta = 1e-17;

inline bool frank_negligible(double t)
{
    return t > 0.0 && t < kFrankNegligibleTheta;
}

// R = (1 - e^-theta) - (1 - e^-theta u)(1 - e^-theta v), the common
// denominator of the Frank h-function and density (the density has R^2).
inline double frank_denominator(double u, double v, double theta)
{
    return -(std::exp(-theta * u) * std::expm1(-theta * v) +
             std::exp(-theta * v) * std::expm1(-theta * (1.0 - v)));
}

// Scaled denominator for t = |theta| > 0 at the point (x, v), where x is u
// for theta > 0 and 1 - u for theta < 0, with vbar = 1 - v: returns
// T = R / (sqrt(Ex Ev) e^|d|) in (0, 2), with R taken at (x, v, t) and
// d = t (x - v) / 2, and sets *damp = e^-2|d| in (0, 1] and
// *x_above = (x >= v).
inline double frank_scaled_denominator(double x, double v, double vbar, double t,
                                       double *damp, bool *x_above)
{
    double one_minus_ev = -std::expm1(-t * v);
    double one_minus_ev_bar = -std::expm1(-t * vbar);
    *x_above = x >= v;
    *damp = std::exp(-t * std::fabs(x - v));
    return *x_above ? *damp * one_minus_ev + one_minus_ev_bar
                    : one_minus_ev + *damp * one_minus_ev_bar;
}

// c(u, v) = theta (1 - e^-theta) e^-theta (u + v) / R^2.
inline double frank_density(double u, double v, double theta)
{
    double t = std::fabs(theta);
    if (frank_negligible(t)) return 1.0;
    double x = theta < 0.0 ? 1.0 - u : u;
    double damp;
    bool x_above;
    double T = frank_scaled_denominator(x, v, 1.0 - v, t, &damp, &x_above);
    return (-std::expm1(-t) / T) * (t / T) * damp;
}

// h(u | v) = dC(u, v)/dv = e^-theta v (1 - e^-theta u) / R, from u, v and
// their complements ubar = 1 - u, vbar = 1 - v. Its complement is the
// h-function of the reflected copula, 1 - h(u | v; theta) =
// h(1 - u | v; -theta): frank_hfunc_pair(ubar, u, v, vbar, -theta).
inline double frank_hfunc_pair(double u, double ubar, double v, double vbar,
                               double theta)
{
    double t = std::fabs(theta);
    if (frank_negligible(t)) return u;
    bool negative = theta < 0.0;
    double damp;
    bool x_above;
    double T = frank_scaled_denominator(negative ? ubar : u, v, vbar, t, &damp, &x_above);
    // theta > 0: h = (1 - e^-t u) / T, times damp below the diagonal.
    // theta < 0: h = 1 - h(1 - u | v; t) = (1 - e^-t u) / T, times damp
    //            where 1 - u >= v.
    double factor = (x_above != negative) ? 1.0 : damp;
    return -std::expm1(-t * u) / T * factor;
}

inline double frank_hfunc(double u, double v, double theta)
{
    return frank_hfunc_pair(u, 1.0 - u, v, 1.0 - v, theta);
}

#endif
