// The Student-t quantile and distribution function against the forms they
// had before their faster start values and closed forms: a verbatim copy of
// those forms below (Newton's method from the normal quantile, the
// distribution function always by the continued fraction), over a table of
// (p, n) from 1e-300 to 1 - 1.1e-16 and degrees of freedom from 0.5 to 1000.
// The new values stay within 1e-13 relative of the old ones, except where
// the old ones were themselves further than that from the quad-precision
// reference (the old distribution function is good only to about 1e-12 for
// large n, so the root it defines is not sharp): there the new ones are no
// further from the reference than the old ones plus 2e-13 for the quantile
// and 1e-13 for the distribution function.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kernels.h"
#include "reference_quad_elliptic.h"

namespace previous {

// log Gamma without the global sign, as the library takes it.
double log_gamma(double x)
{
    int sign;
    return lgamma_r(x, &sign);
}

struct TParts {
    double tail;
    double centre;
};

TParts pt_parts(double t, double n, double log_beta_const)
{
    const double t2 = t * t, z = n / (n + t2), w = t2 / (n + t2);
    if (z <= 0.0) return {0.0, 0.5};
    if (w <= 0.0) return {0.5, 0.0};
    const double a = n / 2.0, b = 0.5;
    const double bt = std::exp(log_beta_const + a * std::log(z) + b * std::log(w));
    if (z < (a + 1.0) / (a + b + 2.0)) {
        const double tail = 0.5 * bt * incbeta_cf(a, b, z) / a;
        return {tail, 0.5 - tail};
    }
    const double centre = bt * incbeta_cf(b, a, w);
    return {0.5 - centre, centre};
}

double pt_cdf(double t, double n)
{
    const double t2 = t * t;
    const double a = n / 2.0, b = 0.5;
    const double K = (n / (n + t2) > 0.0 && t2 / (n + t2) > 0.0)
                         ? log_gamma(a + b) - log_gamma(a) - log_gamma(b)
                         : 0.0;
    const TParts parts = pt_parts(t, n, K);
    return t > 0.0 ? 0.5 + parts.centre : parts.tail;
}

double qt_lower(double p, double n)
{
    const double kPi = 3.141592653589793;
    double x = qnorm_approx(p);
    const double lg_half_n_plus = log_gamma((n + 1.0) / 2.0);
    const double lg_half_n = log_gamma(n / 2.0);
    const double beta_const = lg_half_n_plus - lg_half_n - log_gamma(0.5);
    const double density_const = lg_half_n_plus - lg_half_n - 0.5 * std::log(kPi * n);
    const bool about_median = p >= 0.25;
    const bool log_tail = p < 0.01;
    const double p_centre = p - 0.5, log_p = std::log(p);
    double lo = -100000.0, hi = 100000.0;
    for (int pass = 0; pass < 50; ++pass) {
        const TParts parts = pt_parts(x, n, beta_const);
        const double F = x > 0.0 ? 0.5 + parts.centre : parts.tail;
        const double D = about_median ? (x > 0.0 ? parts.centre : -parts.centre) - p_centre
                                      : F - p;
        if (D > 0.0)
            hi = x;
        else
            lo = x;
        const double f =
            std::exp(density_const - ((n + 1.0) / 2.0) * std::log(x * x / n + 1.0));
        double next;
        if (f > 1e-300) {
            if (log_tail && x < 0.0 && F > 0.0)
                next = x * std::exp(-(std::log(F) - log_p) * (F / (f * x)));
            else
                next = x - D / f;
            if (!(next >= lo && next <= hi)) next = (lo + hi) / 2.0;
            if (std::fabs(next - x) < (std::fabs(x) + 1.0) * 1e-12) return next;
        } else {
            next = (lo + hi) / 2.0;
        }
        x = next;
    }
    return x;
}

double qt_solve_pair(double p, double pbar, double n)
{
    if (std::isnan(p) || std::isnan(pbar)) return p + pbar;
    if (p <= 0.0) return -INFINITY;
    if (pbar <= 0.0) return INFINITY;
    return p <= pbar ? qt_lower(p, n) : -qt_lower(pbar, n);
}

}  // namespace previous

namespace {

using refq::quad;

const double kDegreesOfFreedom[] = {0.5, 1.0, 1.5, 2.0, 2.5, 4.0, 5.0, 6.0, 10.0, 30.0, 100.0, 1000.0};

// Lower-tail probabilities from 1e-300 to 1/2 (log-spaced) and from just
// below 1/2; each serves as p and, through its complement, as 1 - p, down
// to 1 - 1.1e-16.
std::vector<double> lower_probabilities()
{
    std::vector<double> p;
    for (double e = -300.0; e < -0.30103; e += 0.1) p.push_back(std::pow(10.0, e));
    for (double e = -16.0; e < -1.0; e += 0.25) p.push_back(0.5 - std::pow(10.0, e));
    p.push_back(1.1e-16);
    p.push_back(0.5);
    return p;
}

double relative(double got, double want)
{
    if (got == want) return 0.0;
    return std::fabs(got - want) / std::fabs(want);
}

std::string where(double p, double n)
{
    std::ostringstream s;
    s.precision(17);
    s << "p = " << p << ", n = " << n;
    return s.str();
}

}  // namespace

// From either tail, through qt_solve and qt_solve_pair. Where the old form
// stopped at the end of its bracket [-1e5, 1e5], the quantile now lies
// beyond it: good to 1e-12 against the quad-precision one (the far-tail
// expansion carries the rounding of log p, some 700, over n), or beyond
// -1e300 where R's quantile has overflowed.
TEST(StudentTUnchanged, QuantileWithinBoundOfPreviousForm)
{
    for (double n : kDegreesOfFreedom)
        for (double p : lower_probabilities()) {
            const double old = previous::qt_solve_pair(p, 1.0 - p, n);
            const double now = qt_solve(p, n);
            ASSERT_EQ(qt_solve_pair(p, 1.0 - p, n), now) << where(p, n);
            ASSERT_EQ(qt_solve_pair(1.0 - p, p, n), -now) << where(p, n);
            if (std::fabs(old) >= 0.999e5) {
                // R's quantile, the reference's start, is infinite beyond
                // the doubles
                if (!std::isfinite(qt(p, n, 1, 0))) {
                    EXPECT_LT(now, -1e300) << where(p, n);
                    continue;
                }
                const quad exact = refq::t_quantile(p, 1 - (quad) p, n);
                EXPECT_LE(relative(now, (double) exact), 1e-12) << where(p, n);
                continue;
            }
            if (relative(now, old) <= 1e-13) continue;
            // Where the old quantile was itself further than that from the
            // exact one, the change may be larger: the continued fraction's
            // own error (up to 4e-12 relative for n = 1000) makes the
            // computed distribution function step by that much, so that two
            // iterations from different starts settle on roots that far
            // apart. The new one is no further from the exact quantile than
            // the old one plus 2e-13.
            const double exact = (double) refq::t_quantile(p, 1 - (quad) p, n);
            const double old_error = relative(old, exact);
            EXPECT_GT(old_error, 1e-13) << where(p, n);
            EXPECT_LE(relative(now, exact), old_error + 2e-13) << where(p, n);
        }
}

// Tails from 1e-300 to the median, as the quantile solver and the
// h-functions (at n + 1) call it.
TEST(StudentTUnchanged, DistributionWithinBoundOfPrevious)
{
    for (double n : kDegreesOfFreedom) {
        for (double nn : {n, n + 1.0}) {
            for (double p : lower_probabilities()) {
                const double t = previous::qt_solve_pair(p, 1.0 - p, nn);
                for (double s : {t, -t}) {
                    const double old = previous::pt_cdf(s, nn), now = pt_cdf(s, nn);
                    if (relative(now, old) <= 1e-13) continue;
                    const double exact = (double) refq::t_cdf(s, nn);
                    const double old_error = relative(old, exact);
                    EXPECT_GT(old_error, 1e-13) << where(s, nn);
                    EXPECT_LE(relative(now, exact), old_error + 1e-13) << where(s, nn);
                }
            }
        }
    }
}
