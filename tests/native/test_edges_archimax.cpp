// Clayton, Gumbel, Joe, Galambos and Huesler-Reiss at the edges of the unit
// square and under strong dependence, against quad-precision textbook
// values: one table of families x rotations x parameters up to the bounds
// that the R layer accepts x points at 1e-12, 1e-8 and 1e-4 from each edge
// and at the outer nodes of the 80-node Gauss-Hermite rule mapped to (0, 1).
// Checked: hfunc, hfunc_full, hfunc_complement, copula_density and, for the
// families with derivative kernels, every field of hfunc_deriv; then
// hfunc_difference on pairs of scores in both tails.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kernels.h"
#include "reference_quad_archimax.h"

namespace {

using refq::quad;

struct Family {
    int code;
    const char *name;
    bool has_deriv;
    std::vector<double> thetas;
};

// Parameters from near independence to the bound of pair_copula(): Kendall's
// tau = 0.95 is Clayton 38, Gumbel 20, Joe 38.72, Galambos 19.29.
const Family kFamilies[] = {
    {2, "Clayton", true, {1e-6, 1e-3, 0.7, 3.0, 38.0, 200.0}},
    {4, "Gumbel", true, {1.0, 1.0001, 1.3, 3.0, 20.0, 100.0}},
    {5, "Joe", true, {1.0, 1.5, 4.0, 38.72, 100.0}},
    {7, "Galambos", false, {1e-3, 0.05, 0.6, 2.0, 19.29, 100.0}},
    {8, "Huesler-Reiss", false, {1e-3, 0.05, 0.8, 2.5, 5.0, 25.0, 100.0}},
};

const int kRotations[] = {0, 90, 180, 270};

// A point and its complement, each exact.
struct Score {
    double x, xbar;
};

Score low(double x) { return {x, 1.0 - x}; }
// x near 1 and 1 - x, which a double holds exactly.
Score high(double xbar) { return {1.0 - xbar, 1.0 - (1.0 - xbar)}; }

// Outer nodes of gauss_hermite_unit(80), an outer node of a longer rule, and
// 1e-12, 1e-8, 1e-4 from each edge, with two interior points.
const Score kScores[] = {
    low(6.2e-17), low(1.5420227333990716e-16), low(1e-12), low(1e-8), low(1e-4),
    low(0.3),     high(0.3),                   high(1e-4), high(1e-8), high(1e-12),
    high(1.1102230246251565e-16),
};

bool away_from_edges(Score u, Score v)
{
    return std::fmin(std::fmin(u.x, u.xbar), std::fmin(v.x, v.xbar)) >= 1e-4;
}

std::string describe(const Family &f, int rotation, double theta, Score u, Score v)
{
    std::ostringstream s;
    s.precision(17);
    s << f.name << ", rotation " << rotation << ", theta " << theta << ", u " << u.x << ", v "
      << v.x;
    return s.str();
}

// Relative tolerance of values: 1e-12 at least 1e-4 from the edges, 1e-9
// nearer. Values that no double holds are not compared; below 1e-300 the
// kernels may round to a subnormal or 0.
bool value_ok(double got, quad want, double tolerance, double absolute)
{
    if (want > (quad)DBL_MAX) return true;
    const double w = (double)want;
    if (!std::isfinite(got)) return false;
    const double error = std::fabs(got - w);
    return error <= tolerance * std::fabs(w) || error <= absolute || (w < 1e-300 && got < 1e-300);
}

// Log-derivatives compared relative above 1, absolute below.
bool log_derivative_ok(double got, quad want, double tolerance)
{
    if (!std::isfinite(got)) return false;
    const double w = (double)want;
    return std::fabs(got - w) <= tolerance * std::fmax(1.0, std::fabs(w));
}

class Failures {
public:
    void check(bool ok, const std::string &what, const std::string &label, double got,
               quad want)
    {
        if (ok) return;
        ++count_;
        if (count_ <= 40)
            ADD_FAILURE() << what << " at " << label << ": got " << got << ", want "
                          << (double)want;
    }
    int count() const { return count_; }

private:
    int count_ = 0;
};

}  // namespace

TEST(EdgesArchimax, KernelsAgreeWithQuadReferenceEverywhere)
{
    Failures failures;
    for (const Family &f : kFamilies)
        for (double theta : f.thetas)
            for (int rotation : kRotations)
                for (Score u : kScores)
                    for (Score v : kScores) {
                        const std::string label = describe(f, rotation, theta, u, v);
                        const refq::Record want = refq::record(f.code, rotation, theta, u.x, v.x);
                        const double tolerance = away_from_edges(u, v) ? 1e-12 : 1e-9;
                        // h below 1e-6: 1e-15 absolute; 1 - h to the
                        // reference's own resolution near 1e-33
                        const double h_abs = want.h < quad(1e-6) ? 1e-15 : 0.0;

                        const double h = hfunc(u.x, v.x, f.code, rotation, theta, 0.0);
                        failures.check(value_ok(h, want.h, tolerance, h_abs), "hfunc", label, h,
                                       want.h);
                        const double full = hfunc_full(u.x, u.xbar, v.x, v.xbar, f.code, rotation,
                                                       theta, 0.0);
                        failures.check(value_ok(full, want.h, tolerance, h_abs), "hfunc_full",
                                       label, full, want.h);
                        const double comp = hfunc_complement(u.x, u.xbar, v.x, v.xbar, f.code,
                                                             rotation, theta, 0.0);
                        failures.check(value_ok(comp, want.complement, tolerance, 1e-33),
                                       "hfunc_complement", label, comp, want.complement);
                        const double c = copula_density(u.x, v.x, f.code, rotation, theta, 0.0);
                        failures.check(value_ok(c, want.c, tolerance, 0.0), "copula_density",
                                       label, c, want.c);
                        const double c_full = copula_density_full(u.x, u.xbar, v.x, v.xbar,
                                                                  f.code, rotation, theta, 0.0);
                        failures.check(value_ok(c_full, want.c, tolerance, 0.0),
                                       "copula_density_full", label, c_full, want.c);
                        if (!f.has_deriv) continue;

                        KernelDerivs d;
                        hfunc_deriv(u.x, v.x, f.code, rotation, theta, 0.0, &d);
                        failures.check(value_ok(d.h, want.h, tolerance, h_abs), "deriv h", label,
                                       d.h, want.h);
                        failures.check(value_ok(d.c, want.c, tolerance, 0.0), "deriv c", label,
                                       d.c, want.c);
                        // log-derivatives where h and c are resolved: the
                        // reference's differences of h lose 1e-34 / step
                        if (want.h > quad(1e-18) && want.h < quad(1e300))
                            failures.check(
                                log_derivative_ok(d.dh_dpar / (double)want.h,
                                                  want.dh_dpar / want.h, 1e-9),
                                "dh/dtheta / h", label, d.dh_dpar / (double)want.h,
                                want.dh_dpar / want.h);
                        if (want.c > quad(1e-290) && want.c < quad(1e290)) {
                            failures.check(log_derivative_ok(d.dc_dpar / (double)want.c,
                                                             want.dlogc_dpar, 1e-9),
                                           "dc/dtheta / c", label, d.dc_dpar / (double)want.c,
                                           want.dlogc_dpar);
                            failures.check(log_derivative_ok(d.dc_du / (double)want.c,
                                                             want.dlogc_du, 1e-9),
                                           "dc/du / c", label, d.dc_du / (double)want.c,
                                           want.dlogc_du);
                        }
                    }
    EXPECT_EQ(failures.count(), 0) << "(the first 40 are listed)";
}

// h(u_hi | v) - h(u_lo | v) from the scores and their complements: the
// probability of a discrete response, in the lower tail (both h near 0 under
// the rotations that do not reflect u) and the upper tail (both near 1).
TEST(EdgesArchimax, DifferencesKeepTheirRelativePrecisionInBothTails)
{
    struct Pair {
        Score lo, hi;
    };
    const Pair pairs[] = {
        {{0.0, 1.0}, low(1e-12)}, {low(1e-12), low(2e-12)}, {low(1e-8), low(3e-8)},
        {low(1e-4), low(1.5e-4)}, {high(2e-12), high(1e-12)}, {high(3e-8), high(1e-8)},
        {high(1.5e-4), high(1e-4)}, {high(1e-12), {1.0, 0.0}}, {low(0.3), high(0.3)},
    };
    const Score vs[] = {low(1e-8), low(0.3), high(0.1), high(1e-8)};
    Failures failures;
    for (const Family &f : kFamilies)
        for (double theta : f.thetas)
            for (int rotation : kRotations)
                for (const Pair &p : pairs)
                    for (Score v : vs) {
                        const std::string label =
                            describe(f, rotation, theta, p.hi, v) + ", u_lo " + std::to_string(p.lo.x);
                        // from whichever side the reference resolves
                        const quad h_hi = refq::h(f.code, rotation, theta, p.hi.x, v.x);
                        const quad h_lo = p.lo.x == 0.0 ? quad(0.0)
                                                        : refq::h(f.code, rotation, theta, p.lo.x, v.x);
                        const quad c_lo = p.lo.x == 0.0 ? quad(1.0)
                                                        : refq::complement(f.code, rotation, theta,
                                                                           p.lo.x, v.x);
                        const quad c_hi = p.hi.xbar == 0.0 ? quad(0.0)
                                                           : refq::complement(f.code, rotation,
                                                                              theta, p.hi.x, v.x);
                        const quad want = h_hi < quad(0.5) ? h_hi - h_lo : c_lo - c_hi;
                        const double got = hfunc_difference(p.hi.x, p.hi.xbar, p.lo.x, p.lo.xbar,
                                                            v.x, v.xbar, f.code, rotation, theta,
                                                            0.0);
                        failures.check(value_ok(got, want, 1e-10, 1e-33), "hfunc_difference",
                                       label, got, want);
                    }
    EXPECT_EQ(failures.count(), 0) << "(the first 40 are listed)";
}

// Values measured where the former kernels gave NaN,
// a capped value or cancellation noise; the expected values are 50-digit
// evaluations of the textbook formulas (at the doubles nearest the points).
TEST(EdgesArchimax, MeasuredFaultsAreMended)
{
    const double u = 1.0 - 1e-8;
    KernelDerivs d;
    hfunc_deriv(1e-8, 1e-8, 2, 0, 38.0, 0.0, &d);
    EXPECT_NEAR(d.c, 957376523.65413909, 1e-9 * 957376523.65413909);
    hfunc_deriv(0.5, 0.6, 2, 0, 60.0, 0.0, &d);
    EXPECT_NEAR(d.c, 0.0018042149560758319, 1e-9 * 0.0018042149560758319);
    EXPECT_NEAR(copula_density(u, u, 4, 0, 20.0, 0.0), 491750838.90700676, 0.5);
    EXPECT_NEAR(copula_density(u, u, 5, 0, 38.72, 0.0), 960033141.27959509, 1.0);
    hfunc_deriv(u, u, 5, 0, 38.72, 0.0, &d);
    EXPECT_NEAR(d.c, 960033141.27959509, 1.0);
    EXPECT_NEAR(copula_density(0.5, 1e-8, 7, 0, 19.29, 0.0), 1.4319081833662261e-27,
                1e-9 * 1.4319081833662261e-27);
    // Gumbel theta = 2 rotated by 90 degrees: h(1e-12 | 0.3) - h(0 | 0.3)
    const double diff = hfunc_difference(1e-12, 1.0 - 1e-12, 0.0, 1.0, 0.3, 0.7, 4, 90, 2.0, 0.0);
    EXPECT_NEAR(diff, 7.6022628522296654e-25, 1e-10 * 7.6022628522296654e-25);
}

// Clayton's parameter below 1e-300, subnormal values included, where 1/theta
// overflows: the independence copula, whose values the true ones equal to
// rounding (they differ by terms of the order of theta log^2 u; h comes back
// through exp(log u)).
TEST(EdgesArchimax, ClaytonAtNegligibleThetaIsIndependence)
{
    const double points[][2] = {{0.3, 0.6}, {1e-12, 0.5}, {0.999, 1e-8}};
    for (double theta : {4.9406564584124654e-324, 1e-310, 1e-301})
        for (int rotation : {0, 90, 180, 270})
            for (const auto &p : points) {
                const double u = p[0], v = p[1];
                SCOPED_TRACE(::testing::Message() << "theta " << theta << " rotation "
                                                  << rotation << " at (" << u << ", " << v << ")");
                EXPECT_NEAR(hfunc(u, v, 2, rotation, theta, 0.0), u, 1e-14 * u);
                EXPECT_NEAR(hfunc_complement(u, 1.0 - u, v, 1.0 - v, 2, rotation, theta, 0.0),
                            1.0 - u, 1e-14 * (1.0 - u));
                EXPECT_NEAR(copula_density(u, v, 2, rotation, theta, 0.0), 1.0, 1e-14);
                KernelDerivs d;
                hfunc_deriv(u, v, 2, rotation, theta, 0.0, &d);
                EXPECT_NEAR(d.h, u, 1e-14 * u);
                EXPECT_NEAR(d.c, 1.0, 1e-14);
                EXPECT_TRUE(std::isfinite(d.dh_dpar) && std::isfinite(d.dc_dpar) &&
                            std::isfinite(d.dc_du));
            }
}

namespace {

// Gumbel and Joe at (a, abar, b, bbar) in quad precision, each argument near
// 1 taken from its complement, so that a reflected score far below 2^-54 (1 -
// u rounds to 1 in quad too) keeps its distance from 1: Gumbel on x = -log a
// = -log1p(-abar), Joe on abar itself. Returns log K(a | b) and log c(a, b).
struct LogValues {
    quad log_h, log_c;
};

quad minus_log(quad a, quad abar) { return a > quad(0.5) ? -log1pq(-abar) : -logq(a); }

LogValues gumbel_joe_pair(int family, quad theta, quad a, quad abar, quad b, quad bbar)
{
    if (family == 4) {
        const quad x = minus_log(a, abar), y = minus_log(b, bbar);
        const quad L = log1pq(powq(x / y, theta));
        const quad m = powq(x, theta) + powq(y, theta), r = powq(m, 1 / theta);
        return {-y * expm1q(L / theta) + (1 / theta - 1) * L,
                -r + x + y + (theta - 1) * (logq(x) + logq(y)) + (1 / theta - 2) * logq(m) +
                    logq(r + (theta - 1))};
    }
    const quad la = a > quad(0.5) ? logq(abar) : log1pq(-a);
    const quad lb = b > quad(0.5) ? logq(bbar) : log1pq(-b);
    const quad e = expq(theta * la), f = expq(theta * lb);
    const quad one_minus_e = -expm1q(theta * la), one_minus_f = -expm1q(theta * lb);
    // log(1 - e) from e itself where e is small (1 - e rounds to 1 in quad
    // for e below 1e-34) and from 1 - e otherwise; R = e + f (1 - e) near 0
    // and 1 - P, P = (1 - e)(1 - f), near 1, where theta - 1 + R = theta - P
    // e and f by their logarithms, which stay finite where the powers
    // underflow even quad
    const quad log_e = theta * la, log_f = theta * lb;
    const quad log_one_minus_e = e < quad(0.5) ? log1pq(-e) : logq(one_minus_e);
    const quad log_one_minus_f = f < quad(0.5) ? log1pq(-f) : logq(one_minus_f);
    const quad P = one_minus_e * one_minus_f;
    // near 0: R = e + f - e f = (e + f)(1 - e f / (e + f))
    const quad log_sum = fmaxq(log_e, log_f) + log1pq(expq(-fabsq(log_e - log_f)));
    const quad log_R =
        P < quad(0.5) ? log1pq(-P) : log_sum + log1pq(-expq(log_e + log_f - log_sum));
    const quad log_theta_R = P < quad(0.5) ? logq(theta) + log1pq(-P / theta)
                                           : logq(theta - 1 + expq(log_R));
    return {(1 / theta - 1) * log1pq(expq(log_e - log_f + log_one_minus_f)) + log_one_minus_e,
            (1 / theta - 2) * log_R + (theta - 1) * (la + lb) + log_theta_R};
}

// h, 1 - h and log c of the rotated copula at (u, ubar, v, vbar).
struct PairRecord {
    quad h, hbar, log_c;
};

PairRecord gumbel_joe_rotated(int family, int rotation, quad theta, quad u, quad ubar, quad v,
                              quad vbar)
{
    const bool ru = refq::reflects_u(rotation), rv = refq::reflects_v(rotation);
    const LogValues k = gumbel_joe_pair(family, theta, ru ? ubar : u, ru ? u : ubar,
                                        rv ? vbar : v, rv ? v : vbar);
    const quad K = expq(k.log_h), Kbar = -expm1q(k.log_h);
    return {ru ? Kbar : K, ru ? K : Kbar, k.log_c};
}

}  // namespace

// Scores far below 2^-54 under the rotations that reflect them: 1 - u or
// 1 - v rounds to 1, and the complement the caller gives carries the
// distance from 1. The kernels that take complements (hfunc_full,
// hfunc_complement, copula_density_full and hfunc_deriv_pair) keep every
// value there, against quad textbook forms on the complements; the
// derivatives by central differences of those.
TEST(EdgesArchimax, ReflectedScoresBelowRoundingOfOneKeepTheirComplements)
{
    struct Case {
        int family;
        double theta;
    };
    const Case cases[] = {{4, 1.0001}, {4, 1.5}, {4, 20.0}, {5, 1.0001}, {5, 1.5}, {5, 38.72}};
    const double tiny[] = {1e-300, 1e-100, 1e-20, 3e-17};
    const double others[] = {0.3, 0.8};
    Failures failures;
    for (const Case &k : cases)
        for (int rotation : kRotations)
            for (double s : tiny)
                for (int which = 0; which < 4; ++which) {
                    // both scores tiny, or one tiny and the other interior
                    const double u = which == 2 ? others[0] : which == 3 ? others[1] : s;
                    const double v = which == 0 || which >= 2 ? s : others[which == 1 ? 0 : 1];
                    const double ubar = 1.0 - u, vbar = 1.0 - v;
                    const quad uq = u, ubq = 1 - uq, vq = v, vbq = 1 - vq;
                    const quad theta = k.theta;
                    const PairRecord want =
                        gumbel_joe_rotated(k.family, rotation, theta, uq, ubq, vq, vbq);
                    std::ostringstream label;
                    label.precision(17);
                    label << (k.family == 4 ? "Gumbel" : "Joe") << " theta " << k.theta
                          << " rotation " << rotation << " u " << u << " v " << v;
                    const double full =
                        hfunc_full(u, ubar, v, vbar, k.family, rotation, k.theta, 0.0);
                    const double comp =
                        hfunc_complement(u, ubar, v, vbar, k.family, rotation, k.theta, 0.0);
                    const double dens =
                        copula_density_full(u, ubar, v, vbar, k.family, rotation, k.theta, 0.0);
                    const quad c = expq(want.log_c);
                    failures.check(value_ok(full, want.h, 1e-9, 0.0), "hfunc_full", label.str(),
                                   full, want.h);
                    failures.check(value_ok(comp, want.hbar, 1e-9, 0.0), "hfunc_complement",
                                   label.str(), comp, want.hbar);
                    failures.check(value_ok(dens, c, 1e-9, 0.0), "copula_density_full",
                                   label.str(), dens, c);
                    KernelDerivs d;
                    hfunc_deriv_pair(u, ubar, v, vbar, k.family, rotation, k.theta, 0.0, &d);
                    failures.check(value_ok(d.h, want.h, 1e-9, 0.0), "deriv h", label.str(), d.h,
                                   want.h);
                    failures.check(value_ok(d.c, c, 1e-9, 0.0), "deriv c", label.str(), d.c, c);
                    // derivatives: in theta from the smaller of h and 1 - h, in u
                    // with ubar moving against u
                    const bool from_h = want.h <= want.hbar;
                    const quad st = quad(1e-6) * (theta - 1 + quad(1e-3));
                    const quad dh = refq::central_difference(
                        [&](quad t) {
                            const PairRecord r =
                                gumbel_joe_rotated(k.family, rotation, t, uq, ubq, vq, vbq);
                            return from_h ? r.h : -r.hbar;
                        },
                        theta, st);
                    const quad dlc = refq::central_difference(
                        [&](quad t) {
                            return gumbel_joe_rotated(k.family, rotation, t, uq, ubq, vq, vbq)
                                .log_c;
                        },
                        theta, st);
                    const quad su = quad(1e-6) * fminq(uq, ubq);
                    const quad dlu = refq::central_difference(
                        [&](quad x) {
                            return gumbel_joe_rotated(k.family, rotation, theta, x,
                                                      ubq - (x - uq), vq, vbq)
                                .log_c;
                        },
                        uq, su);
                    const quad base = from_h ? want.h : want.hbar;
                    if (base > quad(1e-290))
                        failures.check(
                            log_derivative_ok((double)((quad)d.dh_dpar / base), dh / base, 1e-9),
                            "dh/dtheta / h", label.str(), d.dh_dpar, dh);
                    if (c > quad(1e-290) && c < quad(1e290)) {
                        failures.check(log_derivative_ok(d.dc_dpar / (double)c, dlc, 1e-9),
                                       "dc/dtheta / c", label.str(), d.dc_dpar, dlc * c);
                        // dc/du overflows where c / u does; where log c changes
                        // over the step by less than quad resolves (a tiny score
                        // that is not reflected, where d log c / du stays of
                        // order 1), the difference says nothing
                        const bool resolved =
                            fabsq(dlu) * su > quad(1e-24) * (1 + fabsq(want.log_c));
                        if (resolved && fabsq(dlu * c) < quad(1e300))
                            failures.check(log_derivative_ok((double)((quad)d.dc_du / c), dlu,
                                                             1e-9),
                                           "dc/du / c", label.str(), d.dc_du, dlu * c);
                    }
                }
    EXPECT_EQ(failures.count(), 0) << "(the first 40 are listed)";
}
