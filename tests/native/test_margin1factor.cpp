// margin1factor_negloglik_grad: the negative log-likelihood of the
// one-factor model against the exact multivariate normal likelihood of its
// Gaussian case, the gradient against central differences of the
// likelihood, and the rules for which outputs are written.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "margin1factor_fixture.h"
#include "reference_copulas.h"

namespace {

using m1f::Call;

// Log-density of z under a standard normal with exchangeable correlation r:
// R = (1 - r) I + r 1 1', so |R| = (1 - r)^(n-1) (1 + (n-1) r) and
// R^-1 = (I - r / (1 + (n-1) r) 1 1') / (1 - r).
double exchangeable_normal_logdensity(const double *z, int n, double r)
{
    double sum = 0.0, sum_sq = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += z[i];
        sum_sq += z[i] * z[i];
    }
    const double a = 1.0 + (n - 1) * r;
    const double quad = (sum_sq - r / a * sum * sum) / (1.0 - r);
    const double log_det = (n - 1) * std::log(1.0 - r) + std::log(a);
    return -0.5 * (n * std::log(2.0 * M_PI) + log_det + quad);
}

double negloglik_at_par(Call call, double par)
{
    call.par = par;
    call.run();
    return call.negloglik;
}

// Central difference of negloglik in the margin parameters (mu, log sd).
double negloglik_at_margin(Call call, const std::vector<double> &y, double mu,
                           double log_sd)
{
    m1f::set_normal_margins(call, y, mu, log_sd);
    call.run();
    return call.negloglik;
}

struct FamilyCase {
    int family, rotation;
    double par, par2;
};

std::string describe(const FamilyCase &c)
{
    return "family " + std::to_string(c.family) + " rotation " +
           std::to_string(c.rotation) + " par " + std::to_string(c.par);
}

// Every supported family, the rotating ones under several rotations, at
// interior parameters away from the clamps.
const FamilyCase kFamilies[] = {
    {0, 0, 0.45, 0.0},  {0, 0, -0.3, 0.0}, {1, 0, 0.5, 5.0},
    {2, 0, 1.5, 0.0},   {2, 90, 1.2, 0.0}, {2, 180, 0.8, 0.0},
    {2, 270, 2.0, 0.0}, {3, 0, 3.0, 0.0},  {3, 0, -2.5, 0.0},
    {4, 0, 1.6, 0.0},   {4, 180, 1.4, 0.0}, {4, 90, 1.8, 0.0},
    {5, 0, 1.8, 0.0},   {5, 270, 1.5, 0.0}, {6, 0, 3.0, 0.0},
    {6, 0, 0.4, 0.0},   {9, 0, 0.5, 0.0},  {9, 90, -0.7, 0.0},
    {7, 0, 1.2, 0.0},   {7, 90, 0.8, 0.0}, {7, 180, 2.0, 0.0},
    {8, 0, 1.5, 0.0},   {8, 270, 1.1, 0.0}, {8, 180, 2.4, 0.0},
};

const std::vector<int> kSizes = {3, 5, 1, 4, 6, 2, 4};

Call continuous_call(const FamilyCase &c, const std::vector<double> &y)
{
    Call call;
    call.set_clusters(kSizes);
    call.set_rule(25);
    m1f::set_normal_margins(call, y, 0.3, std::log(1.4));
    call.family = c.family;
    call.rotation = c.rotation;
    call.par = c.par;
    call.par2 = c.par2;
    return call;
}

const std::vector<double> kProb = {0.3, 0.45, 0.25};

Call ordinal_call(const FamilyCase &c, const std::vector<int> &y)
{
    Call call;
    call.set_clusters(kSizes);
    call.set_rule(25);
    m1f::set_ordinal_margins(call, y, kProb);
    call.family = c.family;
    call.rotation = c.rotation;
    call.par = c.par;
    call.par2 = c.par2;
    return call;
}

void expect_close(double got, double want, double rel, const std::string &what)
{
    EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

}  // namespace

// With normal margins and the Gaussian copula, the model is the exchangeable
// multivariate normal with correlation rho^2 within clusters.
TEST(Margin1Factor, GaussianCaseEqualsMultivariateNormal)
{
    const double mu = 0.3, sd = 1.4, rho = 0.6;
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, mu, sd, rho, 11);
    Call call = continuous_call({0, 0, rho, 0.0}, y);
    call.set_rule(60);
    call.run();

    double exact = 0.0;
    for (int g = 0; g < call.n_clusters; ++g) {
        const int s = call.cluster_start[g], n = call.cluster_start[g + 1] - s;
        std::vector<double> z(n);
        for (int k = 0; k < n; ++k) z[k] = (y[s + k] - mu) / sd;
        exact -= exchangeable_normal_logdensity(z.data(), n, rho * rho) - n * std::log(sd);
    }
    EXPECT_NEAR(call.negloglik, exact, 1e-6 * std::fabs(exact));
}

// A single node: p = 1, so the cluster adds -log(w0) - L[0] and -Sp[0].
TEST(Margin1Factor, OneNodeIsTheIntegrandAtThatNode)
{
    const double rho = 0.4, v = 0.37, w = 0.8;
    const std::vector<double> u = {0.2, 0.65, 0.9}, f = {0.7, 1.3, 0.4};
    Call call;
    call.set_clusters({3});
    call.u_upper = u;
    call.margin_density = f;
    call.want_margin_grad = 0;
    call.par = rho;
    call.nodes = {v};
    call.weights = {w};
    call.run();

    double L0 = 0.0;
    for (int r = 0; r < 3; ++r) L0 += std::log(ref::gauss_density(u[r], v, rho) * f[r]);
    EXPECT_NEAR(call.negloglik, -std::log(w) - L0, 1e-9);
}

// FGM at theta = 0 is independence: c = 1 and only the margins remain.
TEST(Margin1Factor, IndependenceLeavesTheMargins)
{
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.0, 1.0, 0.5, 3);
    Call call = continuous_call({9, 0, 0.0, 0.0}, y);
    call.weights[0] *= 0.5;  // weights no longer sum to 1
    call.run();
    double sum_w = 0.0, sum_log_f = 0.0;
    for (double w : call.weights) sum_w += w;
    for (double f : call.margin_density) sum_log_f += std::log(f);
    EXPECT_NEAR(call.negloglik, -sum_log_f - call.n_clusters * std::log(sum_w), 1e-10);
}

TEST(Margin1Factor, ContinuousGradientMatchesCentralDifferences)
{
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.3, 1.4, 0.5, 7);
    const double mu = 0.3, log_sd = std::log(1.4), step = 1e-5;
    for (const FamilyCase &c : kFamilies) {
        Call call = continuous_call(c, y);
        call.run();
        const double hp = step * std::max(1.0, std::fabs(c.par));
        const double fd_par = (negloglik_at_par(call, c.par + hp) -
                               negloglik_at_par(call, c.par - hp)) / (2 * hp);
        const double fd_mu = (negloglik_at_margin(call, y, mu + step, log_sd) -
                              negloglik_at_margin(call, y, mu - step, log_sd)) / (2 * step);
        const double fd_sd = (negloglik_at_margin(call, y, mu, log_sd + step) -
                              negloglik_at_margin(call, y, mu, log_sd - step)) / (2 * step);
        ASSERT_TRUE(std::isfinite(call.negloglik)) << describe(c);
        expect_close(call.par_grad, fd_par, 1e-6, describe(c) + ": par");
        expect_close(call.margin_grad[0], fd_mu, 1e-6, describe(c) + ": mu");
        expect_close(call.margin_grad[1], fd_sd, 1e-6, describe(c) + ": log sd");
    }
}

// Ordinal data with a bottom category (u- = 0 exactly) and a top one
// (u+ = 1 exactly). The margin gradient is never written for discrete data.
TEST(Margin1Factor, DiscreteGradientMatchesCentralDifferences)
{
    const std::vector<int> y = m1f::ordinal_factor_data(kSizes, kProb, 0.6, 5);
    int bottom = 0, top = 0;
    for (int k : y) bottom += k == 0, top += k == 2;
    ASSERT_GT(bottom, 0);
    ASSERT_GT(top, 0);
    for (const FamilyCase &c : kFamilies) {
        Call call = ordinal_call(c, y);
        call.want_margin_grad = 1;
        call.n_margin_par = 2;
        call.run();
        const double hp = 1e-5 * std::max(1.0, std::fabs(c.par));
        const double fd = (negloglik_at_par(call, c.par + hp) -
                           negloglik_at_par(call, c.par - hp)) / (2 * hp);
        ASSERT_TRUE(std::isfinite(call.negloglik)) << describe(c);
        expect_close(call.par_grad, fd, 1e-6, describe(c));
        EXPECT_EQ(call.margin_grad[0], Call::kSentinel) << describe(c);
        EXPECT_EQ(call.margin_grad[1], Call::kSentinel) << describe(c);
    }
}

// At theta = 0 the Frank copula is independence, and the derivative of
// log c in theta is (1 - 2u)(1 - 2v)/2, whose integral over v vanishes: the
// gradient is 0 and agrees with a difference taken on the general formula.
TEST(Margin1Factor, FrankGradientAtIndependence)
{
    Call call;
    call.set_clusters({3});
    call.set_rule(25);
    call.u_upper = {0.15, 0.6, 0.85};
    call.margin_density = {1.0, 1.0, 1.0};
    call.want_margin_grad = 0;
    call.family = 3;
    call.par = 0.0;
    call.run();
    const double h = 1e-3;
    const double fd = (negloglik_at_par(call, h) - negloglik_at_par(call, -h)) / (2 * h);
    EXPECT_NEAR(call.negloglik, 0.0, 1e-12);
    EXPECT_NEAR(fd, 0.0, 1e-6);
    EXPECT_NEAR(call.par_grad, fd, 1e-6);
}

TEST(Margin1Factor, OneAndTwoThreadsAgree)
{
    std::vector<int> sizes;
    for (int g = 0; g < 60; ++g) sizes.push_back(1 + g % 7);
    const std::vector<double> y = m1f::gaussian_factor_data(sizes, 0.0, 1.0, 0.5, 9);
    Call call;
    call.set_clusters(sizes);
    call.set_rule(15);
    m1f::set_normal_margins(call, y, 0.1, 0.2);
    call.family = 1;
    call.par = 0.4;
    call.par2 = 6.0;

    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    call.run();
    const Call one = call;
    omp_set_num_threads(2);
    call.run();
    omp_set_num_threads(saved);

    EXPECT_NEAR(call.negloglik, one.negloglik, 1e-12 * std::fabs(one.negloglik));
    EXPECT_NEAR(call.par_grad, one.par_grad, 1e-10 * std::max(1.0, std::fabs(one.par_grad)));
    for (int k = 0; k < 2; ++k)
        EXPECT_NEAR(call.margin_grad[k], one.margin_grad[k],
                    1e-10 * std::max(1.0, std::fabs(one.margin_grad[k])));
}

// Which margin_grad cells are written: the first when the data are
// continuous and the margin gradient is asked for, the second only if also
// n_margin_par > 1. The others keep the caller's values.
TEST(Margin1Factor, MarginGradientCellsWrittenOnlyAsAsked)
{
    struct Case { int continuous, want, n_margin_par; bool first, second; };
    const Case cases[] = {
        {1, 1, 2, true, true},   {1, 1, 3, true, true},   {1, 1, 1, true, false},
        {1, 1, 0, true, false},  {1, 1, -1, true, false}, {1, 0, 2, false, false},
        {0, 1, 2, false, false}, {0, 0, 1, false, false},
    };
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.0, 1.0, 0.5, 2);
    const std::vector<int> cat = m1f::ordinal_factor_data(kSizes, kProb, 0.5, 2);
    for (const Case &c : cases) {
        Call call = c.continuous ? continuous_call({0, 0, 0.4, 0.0}, y)
                                 : ordinal_call({0, 0, 0.4, 0.0}, cat);
        if (c.continuous && !c.want) {
            // arrays the routine must not read
            call.du_dmargin1.clear(), call.du_dmargin2.clear();
            call.ddensity_dmargin1.clear(), call.ddensity_dmargin2.clear();
        }
        if (c.continuous && c.n_margin_par <= 1)
            call.du_dmargin2.clear(), call.ddensity_dmargin2.clear();
        call.want_margin_grad = c.want;
        call.n_margin_par = c.n_margin_par;
        call.run();
        const std::string what = "continuous " + std::to_string(c.continuous) +
                                 " want " + std::to_string(c.want) + " n_margin_par " +
                                 std::to_string(c.n_margin_par);
        EXPECT_TRUE(std::isfinite(call.negloglik)) << what;
        EXPECT_TRUE(std::isfinite(call.par_grad)) << what;
        EXPECT_EQ(call.margin_grad[0] != Call::kSentinel, c.first) << what;
        EXPECT_EQ(call.margin_grad[1] != Call::kSentinel, c.second) << what;
    }
}

// Zero margin derivatives give a zero margin gradient.
TEST(Margin1Factor, ZeroMarginDerivativesGiveZeroGradient)
{
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.0, 1.0, 0.5, 4);
    Call call = continuous_call({2, 0, 1.3, 0.0}, y);
    std::fill(call.du_dmargin1.begin(), call.du_dmargin1.end(), 0.0);
    std::fill(call.ddensity_dmargin1.begin(), call.ddensity_dmargin1.end(), 0.0);
    call.run();
    EXPECT_EQ(call.margin_grad[0], 0.0);
    EXPECT_NE(call.margin_grad[1], 0.0);
}

// (One thread, so that the totals are summed in the same order each time.)
TEST(Margin1Factor, ReservedArgumentIsNeverRead)
{
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.0, 1.0, 0.5, 6);
    Call call = continuous_call({4, 90, 1.5, 0.0}, y);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    call.run();
    const Call plain = call;
    const char garbage[3] = {'x', 'y', 'z'};
    for (const void *reserved : {(const void *) nullptr, (const void *) garbage,
                                 (const void *) &call}) {
        call.reserved = reserved;
        call.run();
        EXPECT_EQ(call.negloglik, plain.negloglik);
        EXPECT_EQ(call.par_grad, plain.par_grad);
        EXPECT_EQ(call.margin_grad[0], plain.margin_grad[0]);
        EXPECT_EQ(call.margin_grad[1], plain.margin_grad[1]);
    }
    omp_set_num_threads(saved);
}

TEST(Margin1Factor, NoClustersGivesZeros)
{
    for (int n_clusters : {0, -3}) {
        Call call;
        call.set_rule(5);
        call.cluster_start = {0};
        call.n_clusters = n_clusters;
        call.run();
        EXPECT_EQ(call.negloglik, 0.0);
        EXPECT_EQ(call.par_grad, 0.0);
        EXPECT_EQ(call.margin_grad[0], 0.0);
        EXPECT_EQ(call.margin_grad[1], 0.0);
    }
}

// An empty cluster adds -log(sum of weights) and nothing to the gradient;
// a discrete row of probability 0 adds log(1e-100) at every node and nothing
// to the gradient.
TEST(Margin1Factor, EmptyClusterAndZeroProbabilityRow)
{
    Call call;
    call.set_rule(8);
    for (double &w : call.weights) w *= 0.8;
    call.set_clusters({0, 0});
    call.run();
    EXPECT_NEAR(call.negloglik, -2 * std::log(0.8), 1e-14);
    EXPECT_EQ(call.par_grad, 0.0);
    EXPECT_EQ(call.margin_grad[0], 0.0);
    EXPECT_EQ(call.margin_grad[1], 0.0);

    call.set_clusters({1});
    call.is_continuous = 0;
    call.u_upper = {0.4};
    call.margin_density = {0.0};
    call.family = 2;
    call.par = 1.5;
    call.run();
    EXPECT_NEAR(call.negloglik, -std::log(0.8) - std::log(1e-100), 1e-12);
    EXPECT_EQ(call.par_grad, 0.0);
}

// A rule without nodes integrates nothing: every output that would be
// written is NaN; cells that are not written keep the caller's values.
TEST(Margin1Factor, NoNodesGivesNaN)
{
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.0, 1.0, 0.5, 8);
    for (int n_margin_par : {1, 2}) {
        Call call = continuous_call({0, 0, 0.4, 0.0}, y);
        call.nodes.clear();
        call.weights.clear();
        call.n_margin_par = n_margin_par;
        call.run();
        EXPECT_TRUE(std::isnan(call.negloglik));
        EXPECT_TRUE(std::isnan(call.par_grad));
        EXPECT_TRUE(std::isnan(call.margin_grad[0]));
        if (n_margin_par == 2)
            EXPECT_TRUE(std::isnan(call.margin_grad[1]));
        else
            EXPECT_EQ(call.margin_grad[1], Call::kSentinel);
    }
}

// Families the derivative kernels do not cover give NaN everywhere.
TEST(Margin1Factor, UnsupportedFamilyGivesNaN)
{
    const std::vector<double> y = m1f::gaussian_factor_data(kSizes, 0.0, 1.0, 0.5, 1);
    for (int family : {10, 11, -1}) {
        Call call = continuous_call({family, 0, 1.5, 0.0}, y);
        call.run();
        EXPECT_TRUE(std::isnan(call.negloglik)) << family;
        EXPECT_TRUE(std::isnan(call.par_grad)) << family;
        EXPECT_TRUE(std::isnan(call.margin_grad[0])) << family;
    }
}
