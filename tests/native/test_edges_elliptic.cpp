// The Gaussian, Student t, Frank, Plackett and Farlie-Gumbel-Morgenstern
// kernels at the edges of the unit square and under strong dependence,
// against the quad-precision textbook copulas of reference_quad_elliptic.h:
// one table of families and parameters, crossed with every rotation code
// and with points 1e-12, 1e-8 and 1e-4 from either edge, the outermost nodes
// of the 80-node Gauss-Hermite rule mapped to (0, 1), and interior points.
//
// Targets: h, 1 - h and c to 1e-12 relative at least 1e-4 from the edges
// (Student t 1e-10), 1e-9 nearer (1e-15 absolute for h below 1e-6); the
// derivatives to 1e-9 on the scale of their log-derivative (relative above
// 1, absolute below); h(u+ | v) - h(u- | v) to 1e-10 relative; never NaN or
// an infinity where the true value is a finite double.
//
// The kernels that take u alone reflect it as 1 - u in double precision
// under the rotations 90 and 180 (Plackett, FGM): their reference is the
// copula at the point they see, (1 - u) rounded, and hfunc_deriv's h there
// is 1 - K, good to the rounding of 1. hfunc_full,
// hfunc_complement and hfunc_difference take each point with its exact
// complement.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kernels.h"
#include "reference_quad_elliptic.h"

namespace {

using refq::quad;

struct Case {
    int family;
    double par, par2;
    // steps of the reference derivatives: in the parameter, and in u
    // relative to the distance of u to the nearer edge
    double par_step, u_step;
};

// Frank 0.4513 is Kendall's tau 0.05; 4e-6 and 1.5e-5 lie on either side of
// the switch to the series about independence.
const Case kCases[] = {
    {0, 0.5, 0.0, 1e-7, 1e-5},        {0, -0.8, 0.0, 1e-8, 1e-5},
    {0, 0.995, 0.0, 1e-9, 1e-6},      {1, 0.5, 4.0, 1e-7, 1e-5},
    {1, -0.9969, 4.0, 1e-9, 1e-6},    {1, 0.7, 2.5, 1e-7, 1e-5},
    {3, 4e-6, 0.0, 1e-10, 1e-4},      {3, 1.5e-5, 0.0, 1e-9, 1e-4},
    {3, 1e-3, 0.0, 1e-7, 1e-4},       {3, 0.4513, 0.0, 1e-5, 1e-4},
    {3, -12.0, 0.0, 1e-4, 1e-5},      {3, 40.0, 0.0, 1e-4, 1e-6},
    {3, 78.0, 0.0, 1e-4, 1e-6},       {3, 800.0, 0.0, 1e-3, 1e-7},
    {6, 0.05, 0.0, 5e-6, 1e-5},       {6, 3.0, 0.0, 1e-4, 1e-4},
    {6, 200.0, 0.0, 1e-2, 1e-6},      {9, -1.0, 0.0, 1e-4, 1e-4},
    {9, 0.6, 0.0, 1e-4, 1e-4},
};

const int kRotations[] = {0, 90, 180, 270};

// A point by its distance s to the edge it is near: s itself, or 1 - s.
struct Edge {
    double s;
    bool upper;
    double value() const { return upper ? 1.0 - s : s; }
    double complement() const { return upper ? s : 1.0 - s; }
    quad q() const { return upper ? 1 - (quad) s : (quad) s; }
    quad qbar() const { return upper ? (quad) s : 1 - (quad) s; }
};

std::vector<Edge> edge_points()
{
    // 1.54e-16 and 1.11e-16 from the edges: the outermost nodes of
    // gauss_hermite_unit(80)
    std::vector<Edge> e;
    for (double s : {1.5420227333990716e-16, 1.1102230246251565e-16, 1e-12, 1e-8, 1e-4})
        for (bool upper : {false, true}) e.push_back({s, upper});
    for (double s : {0.3, 0.5}) e.push_back({s, false});
    e.push_back({0.23, true});
    return e;
}

// What a kernel that takes x alone sees: x, or under a reflection the
// double 1 - x; as a quad point with its complement.
void visible(double x, bool reflect, quad *xq, quad *xbarq)
{
    if (reflect) {
        const double a = 1.0 - x;
        *xq = 1 - (quad) a;
        *xbarq = a;
    } else {
        *xq = x;
        *xbarq = 1 - (quad) x;
    }
}

// Student-t quantiles beyond +-1e5 lie outside the bracket that the
// quantile solver searches (it returns a value near the bracket's end).
bool outside_bracket(double s, double nu)
{
    return std::fabs(qt(s, nu, 1, 0)) >= 1e5;
}

bool rotation_applies(int family, bool to_h)
{
    // hfunc reads the rotation code only for FGM among these families; the
    // density and the derivative kernels also for Plackett
    return family == 9 || (!to_h && family == 6);
}

std::string describe(const Case &k, int rotation, double u, double v, const char *what)
{
    std::ostringstream s;
    s.precision(17);
    s << what << ": family " << k.family << " par " << k.par << " par2 " << k.par2
      << " rotation " << rotation << " at (" << u << ", " << v << ")";
    return s.str();
}

// A value against its reference: relative to tol, a reference that
// underflows the doubles against the underflow range, one that overflows
// against infinity. abs_small allows 1e-15 absolute below 1e-6, abs_any
// everywhere.
void expect_value(double got, quad want, double tol, bool abs_small, const std::string &label,
                  bool abs_any = false)
{
    const quad tiny = quad(1e-290);
    if (want < tiny) {
        EXPECT_TRUE(got >= 0.0 && got < 1e-280) << label << " got " << got;
        return;
    }
    if (want > (quad) DBL_MAX) {
        EXPECT_EQ(got, INFINITY) << label;
        return;
    }
    const double w = (double) want, err = std::fabs(got - w);
    const bool ok = err <= tol * w || ((abs_any || (abs_small && w < 1e-6)) && err <= 1e-15);
    EXPECT_TRUE(ok) << label << " got " << got << " want " << w << " rel " << err / w;
}

// A derivative on the scale of its log-derivative: |got - want| / base
// within 1e-9, relative where |want / base| exceeds 1.
void expect_log_derivative(double got, quad want, quad base, const std::string &label)
{
    if (base < quad(1e-290)) {
        EXPECT_TRUE(std::isfinite(got)) << label << " got " << got;
        return;
    }
    const quad scale = fmaxq(base, fabsq(want));
    if (scale > (quad) DBL_MAX) {
        EXPECT_FALSE(std::isnan(got)) << label;
        return;
    }
    const double err = (double) (fabsq((quad) got - want) / scale);
    EXPECT_LE(err, 1e-9) << label << " got " << got << " want " << (double) want;
}

double h_tolerance(int family, bool near)
{
    if (near) return 1e-9;
    return family == 1 ? 1e-10 : 1e-12;
}

TEST(EdgesElliptic, KernelsAgainstQuadPrecisionTextbookCopulas)
{
    const std::vector<Edge> points = edge_points();
    for (const Case &k : kCases) {
        const quad par = k.par, par2 = k.par2;
        const bool rotate_h = rotation_applies(k.family, true);
        const bool rotate_c = rotation_applies(k.family, false);
        for (const Edge &pu : points)
            for (const Edge &pv : points) {
                const double u = pu.value(), v = pv.value();
                if (k.family == 1 &&
                    (outside_bracket(pu.s, k.par2) || outside_bracket(pv.s, k.par2)))
                    continue;
                const bool near = std::fmin(pu.s, pv.s) < 1e-4;
                const double tol = h_tolerance(k.family, near);
                // references of rotation 0 serve every code that the kernel ignores
                refq::Values exact{}, plain{};
                refq::Record want{};
                quad exact_c = 0;
                for (int rotation : kRotations) {
                    const int rot_h = rotate_h ? rotation : 0, rot_c = rotate_c ? rotation : 0;
                    const bool reflect_u = rot_c == 90 || rot_c == 180;
                    const bool reflect_v = rot_c == 180 || rot_c == 270;
                    quad uq, ubq, vq, vbq;
                    if (rotation == 0 || rotate_h) {
                        // h and 1 - h from the exact point and its complements
                        exact = refq::rotated(k.family, rot_h, par, par2, pu.q(), pu.qbar(),
                                              pv.q(), pv.qbar());
                        // the kernels that take u and v alone, at the point they see
                        visible(u, rot_h == 90 || rot_h == 180, &uq, &ubq);
                        visible(v, rot_h == 180 || rot_h == 270, &vq, &vbq);
                        plain = refq::rotated(k.family, rot_h, par, par2, uq, ubq, vq, vbq);
                    }
                    if (rotation == 0 || rotate_c) {
                        visible(u, reflect_u, &uq, &ubq);
                        visible(v, reflect_v, &vq, &vbq);
                        want = refq::record(k.family, rot_c, par, par2, k.par_step, k.u_step, uq,
                                            ubq, vq, vbq);
                        exact_c = refq::rotated(k.family, rot_c, par, par2, pu.q(), pu.qbar(),
                                                pv.q(), pv.qbar())
                                      .c;
                    }
                    const double full = hfunc_full(u, pu.complement(), v, pv.complement(),
                                                   k.family, rotation, k.par, k.par2);
                    const double comp = hfunc_complement(u, pu.complement(), v, pv.complement(),
                                                         k.family, rotation, k.par, k.par2);
                    expect_value(full, exact.h, tol, true, describe(k, rotation, u, v, "hfunc_full"));
                    expect_value(comp, exact.hbar, tol, true,
                                 describe(k, rotation, u, v, "hfunc_complement"));
                    expect_value(hfunc(u, v, k.family, rotation, k.par, k.par2), plain.h, tol, true,
                                 describe(k, rotation, u, v, "hfunc"));
                    expect_value(copula_density(u, v, k.family, rotation, k.par, k.par2), want.c,
                                 tol, false, describe(k, rotation, u, v, "copula_density"));
                    expect_value(copula_density_full(u, pu.complement(), v, pv.complement(),
                                                     k.family, rotation, k.par, k.par2),
                                 exact_c, tol, false,
                                 describe(k, rotation, u, v, "copula_density_full"));
                    KernelDerivs got;
                    hfunc_deriv(u, v, k.family, rotation, k.par, k.par2, &got);
                    // under a reflection of u the dispatcher returns 1 - K, good to
                    // the rounding of 1 (hfunc_complement's forms do better)
                    expect_value(got.h, want.h, tol, true, describe(k, rotation, u, v, "deriv h"),
                                 reflect_u);
                    expect_value(got.c, want.c, tol, false, describe(k, rotation, u, v, "deriv c"));
                    expect_log_derivative(got.dh_dpar, want.dh_dpar, want.h,
                                          describe(k, rotation, u, v, "dh_dpar"));
                    expect_log_derivative(got.dc_dpar, want.dc_dpar, want.c,
                                          describe(k, rotation, u, v, "dc_dpar"));
                    expect_log_derivative(got.dc_du, want.dc_du, want.c,
                                          describe(k, rotation, u, v, "dc_du"));
                }
            }
    }
}

// h(u+ | v) - h(u- | v) from the scores and their complements, for pairs
// of points near the same edge or at it (the probabilities of discrete
// responses in the tails), against the quad difference taken on the side
// where it does not cancel.
TEST(EdgesElliptic, DifferencesOfHfunctionsNearTheEdges)
{
    const std::vector<Edge> points = edge_points();
    struct Pair {
        Edge lo, hi;
    };
    std::vector<Pair> pairs;
    const Edge zero = {0.0, false}, one = {0.0, true};
    for (double s : {1.5420227333990716e-16, 1e-12, 1e-8, 1e-4}) {
        pairs.push_back({zero, {s, false}});
        pairs.push_back({{s, true}, one});
    }
    pairs.push_back({{1e-12, false}, {1e-8, false}});
    pairs.push_back({{1e-8, true}, {1e-12, true}});
    pairs.push_back({{1e-4, true}, {1.1102230246251565e-16, true}});
    pairs.push_back({{0.3, false}, {0.23, true}});
    for (const Case &k : kCases) {
        const quad par = k.par, par2 = k.par2;
        for (int rotation : kRotations) {
            const int rot_h = rotation_applies(k.family, true) ? rotation : 0;
            for (const Edge &pv : points) {
                if (k.family == 1 && outside_bracket(pv.s, k.par2)) continue;
                for (const Pair &p : pairs) {
                    if (k.family == 1 &&
                        (outside_bracket(p.lo.s, k.par2) || outside_bracket(p.hi.s, k.par2)))
                        continue;
                    auto at = [&](const Edge &e) {
                        if (e.s == 0.0) return e.upper ? refq::Values{1, 0, 0} : refq::Values{0, 1, 0};
                        return refq::rotated(k.family, rot_h, par, par2, e.q(), e.qbar(), pv.q(),
                                             pv.qbar());
                    };
                    const refq::Values lo = at(p.lo), hi = at(p.hi);
                    const quad want = hi.h <= quad(0.5) ? hi.h - lo.h : lo.hbar - hi.hbar;
                    const double got = hfunc_difference(
                        p.hi.value(), p.hi.complement(), p.lo.value(), p.lo.complement(),
                        pv.value(), pv.complement(), k.family, rotation, k.par, k.par2);
                    const std::string label =
                        describe(k, rotation, p.hi.value(), pv.value(), "hfunc_difference") +
                        " from u- " + std::to_string(p.lo.value());
                    if (want < quad(1e-300)) {
                        EXPECT_TRUE(got >= 0.0 && got < 1e-290) << label << " got " << got;
                        continue;
                    }
                    const double w = (double) want;
                    EXPECT_LE(std::fabs(got - w), 1e-10 * w) << label << " got " << got
                                                              << " want " << w;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Scores of the Student t table below: down to 1e-300 from either edge (the
// far tails of the small degrees of freedom, whose quantiles reach 1e299 at
// nu = 1 and square beyond the doubles), the interior points where the
// quantile of nu near 1 lies beyond 1e5, and two central points.
std::vector<Edge> student_t_points()
{
    std::vector<Edge> e;
    for (double s : {1e-300, 1e-200, 1e-100, 1e-30, 1e-12, 1.2e-4}) e.push_back({s, false});
    for (double s : {1e-300, 1e-30, 1e-8, 1.2e-4}) e.push_back({s, true});
    for (double s : {0.3, 0.5}) e.push_back({s, false});
    e.push_back({0.23, true});
    return e;
}

}  // namespace

// The Student t kernels at every degree of freedom that pair_copula()
// accepts, [1, 1e6], from the Cauchy copula to the edge of the Gaussian:
// h, 1 - h and c to 1e-10 relative at least 1e-4 from the edges, 1e-9
// nearer, and the derivative fields on the scale of their log-derivative,
// against the quad-precision textbook copula. The forms that take u and v
// alone are checked where the doubles u and v lie inside (0, 1); the forms
// on the pairs everywhere, with the exact complements.
TEST(EdgesElliptic, StudentTAtEveryAcceptedDegreeOfFreedom)
{
    const Case cases[] = {
        {1, 0.6, 1.0, 1e-7, 1e-5},   {1, -0.9, 1.0, 1e-8, 1e-5},  {1, 0.6, 1.5, 1e-7, 1e-5},
        {1, 0.97, 2.0, 1e-9, 1e-6},  {1, -0.9, 3.0, 1e-8, 1e-5},  {1, 0.6, 30.0, 1e-7, 1e-5},
        {1, 0.6, 1e3, 1e-7, 1e-5},   {1, 0.6, 1e5, 1e-7, 1e-5},   {1, 0.6, 1e6, 1e-7, 1e-5},
        {1, -0.95, 1e6, 1e-8, 1e-5},
    };
    const std::vector<Edge> points = student_t_points();
    for (const Case &k : cases) {
        const quad par = k.par, par2 = k.par2;
        for (const Edge &pu : points)
            for (const Edge &pv : points) {
                const double u = pu.value(), v = pv.value();
                const bool near = std::fmin(pu.s, pv.s) < 1e-4;
                const double tol = near ? 1e-9 : 1e-10;
                const refq::Values exact =
                    refq::rotated(1, 0, par, par2, pu.q(), pu.qbar(), pv.q(), pv.qbar());
                // the h forms' u-boundary rule takes a u that has rounded to 1
                // as u = 1 (h = 1), whatever its complement
                if (u < 1.0) {
                    expect_value(hfunc_full(u, pu.complement(), v, pv.complement(), 1, 0, k.par,
                                            k.par2),
                                 exact.h, tol, false, describe(k, 0, u, v, "hfunc_full"));
                    expect_value(hfunc_complement(u, pu.complement(), v, pv.complement(), 1, 0,
                                                  k.par, k.par2),
                                 exact.hbar, tol, false,
                                 describe(k, 0, u, v, "hfunc_complement"));
                }
                expect_value(copula_density_full(u, pu.complement(), v, pv.complement(), 1, 0,
                                                 k.par, k.par2),
                             exact.c, tol, false, describe(k, 0, u, v, "copula_density_full"));
                if (!(u > 0.0 && u < 1.0 && v > 0.0 && v < 1.0)) continue;
                // the plain forms, at the doubles u and v
                quad uq, ubq, vq, vbq;
                visible(u, false, &uq, &ubq);
                visible(v, false, &vq, &vbq);
                const refq::Record want =
                    refq::record(1, 0, par, par2, k.par_step, k.u_step, uq, ubq, vq, vbq);
                expect_value(hfunc(u, v, 1, 0, k.par, k.par2), want.h, tol, false,
                             describe(k, 0, u, v, "hfunc"));
                expect_value(copula_density(u, v, 1, 0, k.par, k.par2), want.c, tol, false,
                             describe(k, 0, u, v, "copula_density"));
                KernelDerivs got;
                hfunc_deriv(u, v, 1, 0, k.par, k.par2, &got);
                // the derivative kernel's boundary rule: u below 1e-10 gives
                // h alone
                expect_value(got.h, want.h, tol, false, describe(k, 0, u, v, "deriv h"));
                if (u < 1e-10) continue;
                expect_value(got.c, want.c, tol, false, describe(k, 0, u, v, "deriv c"));
                expect_log_derivative(got.dh_dpar, want.dh_dpar, want.h,
                                      describe(k, 0, u, v, "dh_dpar"));
                expect_log_derivative(got.dc_dpar, want.dc_dpar, want.c,
                                      describe(k, 0, u, v, "dc_dpar"));
                expect_log_derivative(got.dc_du, want.dc_du, want.c,
                                      describe(k, 0, u, v, "dc_du"));
            }
    }
}

// Near one degree of freedom the quantile of a subnormal score lies beyond
// the doubles (1/(pi p) at nu = 1). The kernels take the limits there
// instead of NaN: h(u | v) -> 0 and c -> 0 as u -> 0 with v inside, and
// h(u | v) -> P(T_(nu+1) < rho sqrt((nu + 1)/(1 - rho^2))) as v -> 0 with u
// inside (R's pt as reference); a NaN nowhere.
TEST(EdgesElliptic, StudentTScoresBeyondTheDoublesTakeTheirLimits)
{
    const double tiny[] = {4.9406564584124654e-324, 1e-310};
    for (double nu : {1.0, 1.05})
        for (double rho : {-0.9, 0.6}) {
            const double limit_v0 = pt(rho * std::sqrt((nu + 1.0) / (1.0 - rho * rho)), nu + 1.0,
                                       1, 0);
            for (double s : tiny)
                for (double other : {s, 1e-300, 0.3, 0.5}) {
                    std::ostringstream label;
                    label.precision(17);
                    label << "nu " << nu << " rho " << rho << " scores " << s << ", " << other;
                    for (int swap = 0; swap < 2; ++swap) {
                        const double u = swap ? other : s, v = swap ? s : other;
                        KernelDerivs d;
                        hfunc_deriv(u, v, 1, 0, rho, nu, &d);
                        const double values[] = {
                            hfunc(u, v, 1, 0, rho, nu),
                            hfunc_full(u, 1.0 - u, v, 1.0 - v, 1, 0, rho, nu),
                            hfunc_complement(u, 1.0 - u, v, 1.0 - v, 1, 0, rho, nu),
                            hfunc_complement(1.0 - u, u, v, 1.0 - v, 1, 0, rho, nu),
                            copula_density(u, v, 1, 0, rho, nu),
                            copula_density_full(u, 1.0 - u, v, 1.0 - v, 1, 0, rho, nu),
                            copula_density_full(1.0 - u, u, v, 1.0 - v, 1, 0, rho, nu),
                            d.h, d.dh_dpar, d.c, d.dc_dpar, d.dc_du};
                        for (double x : values) EXPECT_FALSE(std::isnan(x)) << label.str();
                        if (other < 0.3) continue;
                        if (!swap) {
                            EXPECT_EQ(hfunc(u, v, 1, 0, rho, nu), 0.0) << label.str();
                            EXPECT_LT(copula_density(u, v, 1, 0, rho, nu), 1e-290) << label.str();
                        } else {
                            EXPECT_NEAR(hfunc(u, v, 1, 0, rho, nu), limit_v0, 1e-12 * limit_v0)
                                << label.str();
                            EXPECT_NEAR(d.h, limit_v0, 1e-12 * limit_v0) << label.str();
                            EXPECT_NEAR(hfunc_complement(u, 1.0 - u, v, 1.0 - v, 1, 0, rho, nu),
                                        1.0 - limit_v0, 1e-12 * (1.0 - limit_v0))
                                << label.str();
                        }
                    }
                }
        }
}

namespace {

// Plackett in quad precision at (u, ubar, v, vbar) for any theta > 0: for
// theta >= 1 from F = 1 + 2d S + d^2 (u - v)^2, S = u vbar + v ubar, whose
// terms are non-negative (the textbook e^2 - 4 theta d u v cancels to 40
// digits at theta = 1e20), below 1 by the reflection h(u | v; theta) =
// 1 - h(1 - u | v; 1/theta). h, 1 - h, c and d log c / du =
// d (1 - 2v)/o - (3/2) F_u / F with o = 1 + d S, F_u = 2d (1 - 2v) + 2 d^2 (u - v)
// (the derivative of log theta + log o - (3/2) log F).
struct PlackettQ {
    quad h, hbar, c, dlogc_du;
};

PlackettQ plackett_q(quad theta, quad u, quad ubar, quad v, quad vbar)
{
    const bool reflect = theta < 1;
    const quad t = reflect ? 1 / theta : theta;
    const quad a = reflect ? ubar : u, abar = reflect ? u : ubar;
    const quad d = t - 1, S = a * vbar + v * abar, delta = a - v;
    const quad F = 1 + 2 * d * S + d * d * delta * delta, G = sqrtq(F);
    const quad k = (abar - a) - d * delta;
    const quad lower = k > 0 ? 2 * t * a * abar / (G * (G + k)) : (G - k) / (2 * G);
    const quad upper = k > 0 ? (G + k) / (2 * G) : 2 * t * a * abar / (G * (G - k));
    const quad o = 1 + d * S;
    const quad dlog_da = d * (1 - 2 * v) / o - quad(1.5) * (2 * d * (1 - 2 * v) + 2 * d * d * delta) / F;
    return {reflect ? upper : lower, reflect ? lower : upper, t * o / (F * G),
            reflect ? -dlog_da : dlog_da};
}

}  // namespace

// Plackett at the ends of the range that pair_copula() accepts, theta =
// 1e-20 and 1e20, and at 1e-10 and 1e10: there the copula turns from 0 to 1
// across u = v (or u = 1 - v) within about 1/theta, and the kernels lost
// the rounding of 1 - u and differences of terms of order theta^2 (dc/du
// 7.6e4 times off, dh/dtheta 3761 where it is 0, 1 - h above 1, h not
// monotone in u). Against the quad forms above at the point each kernel
// sees (the reflections of the rotations taken in double, as they take
// them), h and c to 1e-12 (1e-9 within 1e-4 of an edge), the derivatives
// to 1e-9 on the scale of their log-derivatives; and h monotone in u with
// h and 1 - h in [0, 1] across the step.
TEST(EdgesElliptic, PlackettAtTheEndsOfItsRange)
{
    const double points[] = {1e-12, 1e-4, 0.3, 0.5, 0.7, 1.0 - 1e-4};
    for (double theta : {1e-20, 1e-10, 1e10, 1e20})
        for (int rotation : kRotations)
            for (double u : points)
                for (double v : points) {
                    const Case k = {6, theta, 0.0, 0.0, 0.0};
                    const bool reflect_u = rotation == 90 || rotation == 180;
                    const bool reflect_v = rotation == 180 || rotation == 270;
                    const double a = reflect_u ? 1.0 - u : u, b = reflect_v ? 1.0 - v : v;
                    const quad tq = theta;
                    const PlackettQ at = plackett_q(tq, a, 1 - (quad)a, b, 1 - (quad)b);
                    const double tol =
                        std::fmin(std::fmin(u, 1.0 - u), std::fmin(v, 1.0 - v)) < 1e-4 ? 1e-9 : 1e-12;
                    // hfunc and its pair forms do not read the rotation code
                    const PlackettQ plain = plackett_q(tq, u, 1 - (quad)u, v, 1 - (quad)v);
                    expect_value(hfunc(u, v, 6, rotation, theta, 0.0), plain.h, tol, true,
                                 describe(k, rotation, u, v, "hfunc"));
                    expect_value(hfunc_full(u, 1.0 - u, v, 1.0 - v, 6, rotation, theta, 0.0),
                                 plain.h, tol, true, describe(k, rotation, u, v, "hfunc_full"));
                    expect_value(hfunc_complement(u, 1.0 - u, v, 1.0 - v, 6, rotation, theta, 0.0),
                                 plain.hbar, tol, true,
                                 describe(k, rotation, u, v, "hfunc_complement"));
                    expect_value(copula_density(u, v, 6, rotation, theta, 0.0), at.c, tol, false,
                                 describe(k, rotation, u, v, "copula_density"));
                    KernelDerivs got;
                    hfunc_deriv(u, v, 6, rotation, theta, 0.0, &got);
                    const quad h = reflect_u ? at.hbar : at.h;
                    expect_value(got.h, h, tol, true, describe(k, rotation, u, v, "deriv h"),
                                 reflect_u);
                    expect_value(got.c, at.c, tol, false, describe(k, rotation, u, v, "deriv c"));
                    // derivatives in theta by central differences of the quad
                    // forms, from the smaller of h and 1 - h; the copula moves
                    // on the scale of theta itself, and a step of 1e-4 of it
                    // keeps the forms' rounding (1e-34) out of the difference
                    const bool from_h = at.h <= at.hbar;
                    const quad step = tq * quad(1e-4);
                    const quad dK = refq::quad(refd::diff<quad>(
                        [&](quad t) {
                            const PlackettQ w = plackett_q(t, a, 1 - (quad)a, b, 1 - (quad)b);
                            return from_h ? w.h : -w.hbar;
                        },
                        tq, step));
                    const quad dc = refd::diff<quad>(
                        [&](quad t) { return plackett_q(t, a, 1 - (quad)a, b, 1 - (quad)b).c; },
                        tq, step);
                    expect_log_derivative(got.dh_dpar, reflect_u ? -dK : dK, fminq(at.h, at.hbar),
                                          describe(k, rotation, u, v, "dh_dpar"));
                    expect_log_derivative(got.dc_dpar, dc, at.c,
                                          describe(k, rotation, u, v, "dc_dpar"));
                    const quad dc_du = at.c * at.dlogc_du * (reflect_u ? -1 : 1);
                    expect_log_derivative(got.dc_du, dc_du, at.c,
                                          describe(k, rotation, u, v, "dc_du"));
                }
    // across the step at v = 0.3 (and, reflected, at 1 - v): h rises from 0
    // to 1, never falls and never leaves [0, 1]
    for (double theta : {1e-20, 1e20}) {
        const double v = 0.3, centre = theta > 1.0 ? v : 1.0 - v;
        double last = -1.0, last_deriv = -1.0;
        for (int i = -40; i <= 40; ++i) {
            const double u = centre + i * 0x1p-54;
            const double h = hfunc(u, v, 6, 0, theta, 0.0);
            const double hbar = hfunc_complement(u, 1.0 - u, v, 1.0 - v, 6, 0, theta, 0.0);
            KernelDerivs d;
            hfunc_deriv(u, v, 6, 0, theta, 0.0, &d);
            EXPECT_TRUE(h >= 0.0 && h <= 1.0 && hbar >= 0.0 && hbar <= 1.0 && d.h >= 0.0 &&
                        d.h <= 1.0)
                << "theta " << theta << " u " << u << ": h " << h << " 1 - h " << hbar
                << " deriv h " << d.h;
            EXPECT_GE(h, last) << "theta " << theta << " u " << u;
            EXPECT_GE(d.h, last_deriv) << "theta " << theta << " u " << u;
            last = h;
            last_deriv = d.h;
        }
    }
}
