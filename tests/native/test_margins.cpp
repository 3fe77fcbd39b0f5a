// The regression margins' row scores (margins.h) against independent
// references: R's math library called with the textbook parametrisations
// (location-scale normal and t, gamma with scale mu / a, the lognormal),
// sums of the probability functions in long double for the discrete margins
// (binomial terms from both link tails, Poisson and negative binomial terms
// summed far into the upper tail), Gauss-Legendre integrals of the link
// density for ordinal categories, and the derivatives against Richardson
// central differences of those references. Cases reach both tails: scores
// near 0 and near 1, counts far in the upper tail, binomial rows with
// p > 1/2, the ordinal extreme categories.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <Rmath.h>

#include "gauss_legendre.h"
#include "margins.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Relative error of x against reference r, absolute below 'floor'.
double rel_error(double x, double r, double floor = 1e-300)
{
    if (x == r) return 0.0;
    return std::fabs(x - r) / std::fmax(std::fabs(r), floor);
}

// Derivative of f at x: central differences with steps h and h/2 combined
// by Richardson extrapolation.
// (The references keep their relative precision in the tails, so that a
// small step is affordable: far in a tail the scores change fast.)
double richardson(const std::function<double(double)> &f, double x, double h = 1e-5)
{
    const double d1 = (f(x + h) - f(x - h)) / (2 * h);
    const double d2 = (f(x + h / 2) - f(x - h / 2)) / h;
    return (4 * d2 - d1) / 3;
}

// The Student t degrees of freedom from tau, written out.
double df_of(double tau)
{
    const double lo = std::log(0.5), hi = std::log(1e6);
    return std::exp(lo + (hi - lo) / (1 + std::exp(-tau)));
}

// ---- continuous margins ------------------------------------------------------

struct ContinuousCase {
    int margin;
    double y, eta, extra0, extra1;
};

// Reference u, u_bar and log density of a continuous case at (eta, extra0,
// extra1).
struct ContinuousRef {
    double u, u_bar, log_density;
};

ContinuousRef continuous_reference(int margin, double y, double eta, double e0, double e1)
{
    switch (margin) {
    case kMarginNormal: {
        const double sigma = std::exp(e0);
        return {pnorm(y, eta, sigma, 1, 0), pnorm(y, eta, sigma, 0, 0),
                dnorm(y, eta, sigma, 1)};
    }
    case kMarginLognormal: {
        const double sigma = std::exp(e0);
        return {plnorm(y, eta, sigma, 1, 0), plnorm(y, eta, sigma, 0, 0),
                dlnorm(y, eta, sigma, 1)};
    }
    case kMarginT: {
        const double sigma = std::exp(e0), nu = df_of(e1), z = (y - eta) / sigma;
        return {pt(z, nu, 1, 0), pt(z, nu, 0, 0), dt(z, nu, 1) - e0};
    }
    default: {
        const double a = std::exp(e0), mu = std::exp(eta);
        return {pgamma(y, a, mu / a, 1, 0), pgamma(y, a, mu / a, 0, 0),
                dgamma(y, a, mu / a, 1)};
    }
    }
}

ContinuousScores continuous_kernel(int margin, double y, double eta, double e0, double e1)
{
    ContinuousScores s = {};
    switch (margin) {
    case kMarginNormal: normal_scores(y, eta, e0, true, &s); break;
    case kMarginLognormal: lognormal_scores(y, eta, e0, true, &s); break;
    case kMarginT: t_scores(y, eta, e0, e1, true, &s); break;
    default: gamma_scores(y, eta, e0, true, &s); break;
    }
    return s;
}

const ContinuousCase kContinuous[] = {
    {kMarginNormal, 0.3, -0.2, 0.1, 0},
    {kMarginNormal, -25.0, 1.0, 0.0, 0},    // u near 0
    {kMarginNormal, 31.0, 0.5, 0.0, 0},     // u near 1
    {kMarginLognormal, 2.5, 0.4, -0.5, 0},
    {kMarginLognormal, 1e-8, 0.4, 0.2, 0},
    {kMarginT, 1.2, 0.3, -0.1, 0.0},
    {kMarginT, -40.0, 0.3, 0.0, -1.0},      // heavy tails, u near 0
    {kMarginT, 60.0, 0.3, 0.0, 1.5},
    {kMarginT, 0.3, 0.3, 0.0, 0.5},         // z = 0
    {kMarginT, 2.0, 0.0, 0.0, 4.0},         // nearly normal (large df)
    {kMarginGamma, 1.7, 0.2, 0.7, 0},
    {kMarginGamma, 1e-6, 0.5, 0.3, 0},      // u near 0
    {kMarginGamma, 40.0, 0.5, 1.2, 0},      // u near 1
    {kMarginGamma, 0.05, -1.0, -1.5, 0},    // shape below 1
};

TEST(Margins, ContinuousScoresAndDerivatives)
{
    for (const ContinuousCase &c : kContinuous) {
        const std::string label = "margin " + std::to_string(c.margin) + " y " +
                                  std::to_string(c.y) + " eta " + std::to_string(c.eta);
        const ContinuousScores s = continuous_kernel(c.margin, c.y, c.eta, c.extra0, c.extra1);
        const ContinuousRef r = continuous_reference(c.margin, c.y, c.eta, c.extra0, c.extra1);
        EXPECT_LT(rel_error(s.u, r.u), 1e-13) << label;
        EXPECT_LT(rel_error(s.u_bar, r.u_bar), 1e-13) << label;
        EXPECT_LT(rel_error(s.log_density, r.log_density, 1.0), 1e-13) << label;

        // derivatives of u from the tail below 1/2 (that of u_bar negated
        // where u > 1/2), of the log density directly
        const bool upper = r.u > 0.5;
        const auto tail = [&](double eta, double e0, double e1) {
            const ContinuousRef t = continuous_reference(c.margin, c.y, eta, e0, e1);
            return upper ? -t.u_bar : t.u;
        };
        const double scale = upper ? r.u_bar : r.u;
        const auto log_density = [&](double eta, double e0, double e1) {
            return continuous_reference(c.margin, c.y, eta, e0, e1).log_density;
        };
        const double du_deta = richardson([&](double x) { return tail(x, c.extra0, c.extra1); }, c.eta);
        const double du_d0 = richardson([&](double x) { return tail(c.eta, x, c.extra1); }, c.extra0);
        const double dl_deta = richardson([&](double x) { return log_density(x, c.extra0, c.extra1); }, c.eta);
        const double dl_d0 = richardson([&](double x) { return log_density(c.eta, x, c.extra1); }, c.extra0);
        // relative to the tail's own size (the derivative may vanish)
        EXPECT_LE(std::fabs(s.du_deta - du_deta), 1e-7 * std::fmax(scale, std::fabs(du_deta))) << label;
        EXPECT_LE(std::fabs(s.du_dextra[0] - du_d0), 1e-7 * std::fmax(scale, std::fabs(du_d0))) << label;
        EXPECT_LE(std::fabs(s.dlog_deta - dl_deta), 1e-7 * std::fmax(1.0, std::fabs(dl_deta))) << label;
        EXPECT_LE(std::fabs(s.dlog_dextra[0] - dl_d0), 1e-7 * std::fmax(1.0, std::fabs(dl_d0))) << label;
        if (c.margin == kMarginT) {
            const double du_d1 = richardson([&](double x) { return tail(c.eta, c.extra0, x); }, c.extra1);
            const double dl_d1 = richardson([&](double x) { return log_density(c.eta, c.extra0, x); }, c.extra1);
            // the kernel's own differences (step 1e-3): error of order 1e-12 x
            // the fifth derivative
            EXPECT_LE(std::fabs(s.du_dextra[1] - du_d1), 1e-6 * std::fmax(scale, std::fabs(du_d1))) << label;
            EXPECT_LE(std::fabs(s.dlog_dextra[1] - dl_d1), 1e-7 * std::fmax(1.0, std::fabs(dl_d1))) << label;
        }
    }
}

TEST(Margins, StudentDegreesOfFreedomMap)
{
    for (double tau : {-30.0, -2.0, 0.0, 1.3, 30.0}) {
        EXPECT_LT(rel_error(margin_t_df(tau), df_of(tau)), 1e-14) << tau;
        // d nu / d tau = nu (log 1e6 - log 0.5) e^-tau / (1 + e^-tau)^2
        const double e = std::exp(-std::fabs(tau));
        const double slope = df_of(tau) * (std::log(1e6) - std::log(0.5)) * e / ((1 + e) * (1 + e));
        EXPECT_LT(rel_error(margin_t_df_slope(tau), slope), 1e-13) << tau;
    }
}

// ---- discrete margins ----------------------------------------------------------

struct DiscreteRef {
    double u_upper, u_upper_bar, u_lower, u_lower_bar, prob;
};

// The four scores and the probability from the probability function
// pmf(k) on 0..n (n = infinity: summed until the terms vanish), each tail
// summed on its own side.
DiscreteRef sum_reference(const std::function<long double(double)> &pmf, double y, double n)
{
    const auto sum_range = [&](double from, double to) {
        long double total = 0.0L;
        for (double k = from; k <= to; ++k) {
            const long double term = pmf(k);
            total += term;
            if (std::isinf(n) && k > y + 50 && term < total * 1e-25L) break;
        }
        return total;
    };
    const double last = std::isinf(n) ? 1e7 : n;
    return {(double)sum_range(0, y), (double)sum_range(y + 1, last),
            (double)sum_range(0, y - 1), (double)sum_range(y, last), (double)pmf(y)};
}

struct DiscreteCase {
    int margin, link;
    double y, size, eta, extra;
};

DiscreteRef discrete_reference(const DiscreteCase &c, double eta, double extra)
{
    switch (c.margin) {
    case kMarginBinomial: {
        // log p and log q each from its own tail of the link
        const double n = c.size;
        const double log_p = c.link == kLinkLogit ? plogis(eta, 0, 1, 1, 1) : pnorm(eta, 0, 1, 1, 1);
        const double log_q = c.link == kLinkLogit ? plogis(-eta, 0, 1, 1, 1) : pnorm(-eta, 0, 1, 1, 1);
        return sum_reference(
            [=](double k) {
                return expl((long double)lchoose(n, k) + k * (long double)log_p +
                            (n - k) * (long double)log_q);
            },
            c.y, n);
    }
    case kMarginPoisson: {
        const double mu = std::exp(eta);
        return sum_reference(
            [=](double k) { return expl(-(long double)mu + k * logl(mu) - lgammal(k + 1)); },
            c.y, kInf);
    }
    default: {  // negative binomial
        const double mu = std::exp(eta), s = std::exp(extra);
        const long double log_p = logl((long double)s / (s + mu)),
                          log_q = logl((long double)mu / (s + mu));
        return sum_reference(
            [=](double k) {
                return expl(lgammal(k + s) - lgammal(s) - lgammal(k + 1) + s * log_p + k * log_q);
            },
            c.y, kInf);
    }
    }
}

DiscreteScores discrete_kernel(const DiscreteCase &c, double eta, double extra)
{
    DiscreteScores s = {};
    switch (c.margin) {
    case kMarginBinomial: binomial_scores(c.y, c.size, eta, c.link, true, &s); break;
    case kMarginPoisson: poisson_scores(c.y, eta, true, &s); break;
    default: negbin_scores(c.y, eta, extra, true, &s); break;
    }
    return s;
}

const DiscreteCase kDiscrete[] = {
    {kMarginBinomial, kLinkProbit, 1, 1, 0.3, 0},
    {kMarginBinomial, kLinkProbit, 0, 1, -0.4, 0},
    {kMarginBinomial, kLinkLogit, 2, 5, 0.8, 0},     // p > 1/2
    {kMarginBinomial, kLinkProbit, 3, 10, 6.5, 0},   // p near 1: few failures' tail
    {kMarginBinomial, kLinkProbit, 10, 10, 6.5, 0},
    {kMarginBinomial, kLinkLogit, 1, 20, -12.0, 0},  // p near 0
    {kMarginBinomial, kLinkLogit, 19, 20, 25.0, 0},
    {kMarginPoisson, 0, 0, 0, 0.2, 0},
    {kMarginPoisson, 0, 3, 0, 1.1, 0},
    {kMarginPoisson, 0, 45, 0, 0.7, 0},             // far in the upper tail
    {kMarginPoisson, 0, 2, 0, 4.0, 0},               // far in the lower tail
    {kMarginNegbin, 0, 0, 0, 0.5, 0.7},
    {kMarginNegbin, 0, 4, 0, 1.0, -0.5},
    {kMarginNegbin, 0, 80, 0, 0.3, 1.5},             // far in the upper tail
    {kMarginNegbin, 0, 1, 0, 3.0, 2.0},              // far in the lower tail
};

TEST(Margins, DiscreteScoresAndDerivatives)
{
    for (const DiscreteCase &c : kDiscrete) {
        const std::string label = "margin " + std::to_string(c.margin) + " y " +
                                  std::to_string(c.y) + " eta " + std::to_string(c.eta);
        const DiscreteScores s = discrete_kernel(c, c.eta, c.extra);
        const DiscreteRef r = discrete_reference(c, c.eta, c.extra);
        EXPECT_LT(rel_error(s.u_upper, r.u_upper), 1e-12) << label;
        EXPECT_LT(rel_error(s.u_upper_bar, r.u_upper_bar), 1e-12) << label;
        EXPECT_LT(rel_error(s.u_lower, r.u_lower), 1e-12) << label;
        EXPECT_LT(rel_error(s.u_lower_bar, r.u_lower_bar), 1e-12) << label;
        EXPECT_LT(rel_error(s.prob, r.prob), 1e-12) << label;

        // derivatives from each score's tail below 1/2
        const auto check = [&](bool upper_score, double kernel_deta, double kernel_dextra) {
            const double u = upper_score ? r.u_upper : r.u_lower;
            const double u_bar = upper_score ? r.u_upper_bar : r.u_lower_bar;
            const bool from_upper = u > 0.5;
            const auto tail = [&](double eta, double extra) {
                const DiscreteRef t = discrete_reference(c, eta, extra);
                return from_upper ? -(upper_score ? t.u_upper_bar : t.u_lower_bar)
                                  : (upper_score ? t.u_upper : t.u_lower);
            };
            const double size = from_upper ? u_bar : u;
            const double deta = richardson([&](double x) { return tail(x, c.extra); }, c.eta);
            EXPECT_LE(std::fabs(kernel_deta - deta), 1e-7 * std::fmax(size, std::fabs(deta)))
                << label << (upper_score ? " upper" : " lower");
            if (c.margin == kMarginNegbin) {
                const double dextra = richardson([&](double x) { return tail(c.eta, x); }, c.extra);
                EXPECT_LE(std::fabs(kernel_dextra - dextra),
                          1e-7 * std::fmax(size, std::fabs(dextra)))
                    << label << (upper_score ? " upper" : " lower");
            }
        };
        check(true, s.dupper_deta, s.dupper_dextra);
        if (c.y > 0) check(false, s.dlower_deta, s.dlower_dextra);
        else EXPECT_EQ(s.dlower_deta, 0.0) << label;
    }
}

// ---- ordinal margins -----------------------------------------------------------

double link_cdf(double x, int link)
{
    return link == kLinkLogit ? plogis(x, 0, 1, 1, 0) : pnorm(x, 0, 1, 1, 0);
}

// P(below < X <= above) for the link's distribution by a 60-point
// Gauss-Legendre rule on the interval (both ends finite).
double interval_probability(double below, double above, int link)
{
    std::vector<double> t, w;
    gauss_legendre_01(60, t, w);
    long double total = 0.0L;
    for (size_t i = 0; i < t.size(); ++i) {
        const double x = below + (above - below) * t[i];
        total += w[i] * (link == kLinkLogit ? dlogis(x, 0, 1, 0) : dnorm(x, 0, 1, 0));
    }
    return (double)(total * (above - below));
}

TEST(Margins, OrdinalCategories)
{
    struct Case {
        int link;
        double above, below;
    };
    const Case cases[] = {
        {kLinkProbit, 0.5, -0.3},  {kLinkLogit, 1.2, 0.1},
        {kLinkProbit, kInf, 1.5},  {kLinkLogit, -2.0, -kInf},  // extreme categories
        {kLinkProbit, 12.0, 11.0}, {kLinkLogit, 40.0, 39.2},   // both thresholds far up
        {kLinkProbit, -11.0, -12.0}, {kLinkLogit, -39.0, -40.0},
    };
    for (const Case &c : cases) {
        const std::string label = "link " + std::to_string(c.link) + " above " +
                                  std::to_string(c.above) + " below " + std::to_string(c.below);
        DiscreteScores s = {};
        ordinal_scores(c.above, c.below, c.link, true, &s);
        EXPECT_LT(rel_error(s.u_upper, link_cdf(c.above, c.link)), 1e-14) << label;
        EXPECT_LT(rel_error(s.u_upper_bar, link_cdf(-c.above, c.link)), 1e-14) << label;
        EXPECT_LT(rel_error(s.u_lower, link_cdf(c.below, c.link)), 1e-14) << label;
        EXPECT_LT(rel_error(s.u_lower_bar, link_cdf(-c.below, c.link)), 1e-14) << label;
        const double prob = std::isinf(c.above) ? link_cdf(-c.below, c.link)
                            : std::isinf(c.below) ? link_cdf(c.above, c.link)
                                                  : interval_probability(c.below, c.above, c.link);
        EXPECT_LT(rel_error(s.prob, prob), 1e-12) << label;
        // derivatives in the thresholds and in eta (which lowers both)
        const auto cdf_tail = [&](double x) { return x > 0 ? -link_cdf(-x, c.link) : link_cdf(x, c.link); };
        if (!std::isinf(c.above)) {
            const double d = richardson(cdf_tail, c.above);
            EXPECT_LT(rel_error(s.dupper_dextra, d), 1e-7) << label;
            EXPECT_EQ(s.dupper_deta, -s.dupper_dextra) << label;
        } else {
            EXPECT_EQ(s.dupper_dextra, 0.0) << label;
        }
        if (!std::isinf(c.below)) {
            const double d = richardson(cdf_tail, c.below);
            EXPECT_LT(rel_error(s.dlower_dextra, d), 1e-7) << label;
            EXPECT_EQ(s.dlower_deta, -s.dlower_dextra) << label;
        } else {
            EXPECT_EQ(s.dlower_dextra, 0.0) << label;
        }
    }
}

// ---- rows left to the calling thread ----------------------------------------------

TEST(Margins, RowsOutsideTheQuietRange)
{
    const double extra[2] = {0.0, 0.0};
    EXPECT_TRUE(margin_row_quiet(kMarginNormal, 0, 1e300, 0.0, -1e300, extra));
    EXPECT_TRUE(margin_row_quiet(kMarginBinomial, kLinkProbit, 1, 1, 3.0, extra));
    EXPECT_FALSE(margin_row_quiet(kMarginBinomial, kLinkProbit, 1, 1, 40.0, extra));
    EXPECT_TRUE(margin_row_quiet(kMarginBinomial, kLinkLogit, 1, 1, 40.0, extra));
    EXPECT_FALSE(margin_row_quiet(kMarginPoisson, 0, 3, 1, 800.0, extra));
    const double huge_size[1] = {40.0};
    EXPECT_FALSE(margin_row_quiet(kMarginNegbin, 0, 3, 1, 1.0, huge_size));
    EXPECT_FALSE(margin_row_quiet(kMarginT, 0, 1e200, 1, 0.0, extra));
    EXPECT_FALSE(margin_row_quiet(kMarginNormal, 0, 1.0, 1, NAN, extra));
}

}  // namespace
