// The prepared Clayton, Frank, Gumbel and Joe forms of discrete rows
// (prepared_archimedean.h and the one-factor engine's discrete path) take
// the terms of a score once per row and of a node once per node. Their
// fields are held to the general kernels (hfunc_full, hfunc_complement,
// hfunc_deriv_pair, copula_density_pair and hfunc_difference), which are
// the reference here, over one table of (family, rotation, theta, score,
// probability, node) cases with tails and strong dependence; a few far-tail
// probabilities are held to closed forms evaluated in long double; and the
// engine's outputs (value, parameter gradient, row score derivatives) with
// the prepared forms are held to the same engine with them switched off.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "adaptive_rule.h"
#include "engines.h"
#include "margin1factor_model.h"

namespace {

constexpr double kPBound = 1e-13;
constexpr double kDerivBound = 1e-12;

bool near_rel(double x, double ref, double bound)
{
    if (x == ref) return true;  // also equal infinities
    if (std::isnan(x) && std::isnan(ref)) return true;
    return std::fabs(x - ref) <= bound * std::fmax(std::fabs(x), std::fabs(ref));
}

// A discrete row (upper score u with complement ubar, probability f) at a
// node v with complement vbar.
struct Point {
    double u, ubar, f, v, vbar;
};

const Point kPoints[] = {
    {0.3, 0.7, 0.2, 0.6, 0.4},
    {0.9, 0.1, 0.5, 0.05, 0.95},
    {0.55, 0.45, 0.01, 0.5, 0.5},
    {1e-300, 1.0, 6e-301, 0.4, 0.6},            // far lower tail
    {1.0, 1e-18, 2e-18, 0.6, 0.4},              // far upper tail, kept by ubar
    {0.5, 0.5, 0.5, 1e-200, 1.0},               // lowest category, node far down
    {1.0, 0.0, 0.3, 0.999999, 1e-6},            // highest category
    {0.7, 0.3, 0.7, 1.0 - 1e-15, 1e-15},        // lowest category
    {0.2, 0.8, 0.15, 1.0, 1e-250},              // node far up, known by vbar
    {1.0, 1e-300, 1e-300, 0.3, 0.7},            // top row far in the tail
};

struct Family {
    int code;
    std::vector<double> thetas;
};

const Family kFamilies[] = {
    {2, {0.002, 0.5, 3.0, 40.0}},
    {3, {-30.0, -8.0, -0.01, 0.3, 2.0, 45.0}},
    {4, {1.0, 1.7, 25.0}},
    {5, {1.02, 2.5, 30.0}},
};

const int kRotations[] = {0, 90, 180, 270};

std::string label(int family, int rotation, double theta, const Point &p)
{
    return "family " + std::to_string(family) + " rotation " + std::to_string(rotation) +
           " theta " + std::to_string(theta) + " u " + std::to_string(p.u) + " f " +
           std::to_string(p.f) + " v " + std::to_string(p.v);
}

// The arguments of one row at one node.
struct OneRow {
    double u, ubar, f;
    int row_index = 0;
    int cluster_start[2] = {0, 1};
};

Margin1FactorArgs row_args(const OneRow &r, int family, int rotation, double theta,
                           bool par_grad)
{
    Margin1FactorArgs a = {&r.u, &r.ubar, &r.f, nullptr, nullptr, nullptr, nullptr,
                           &r.row_index, r.cluster_start, 1, false, false, false, par_grad,
                           family, rotation, theta, 0.0, StudentTConstants{0.0, 0.0},
                           nullptr, nullptr};
    return a;
}

}  // namespace

// Each prepared field of each side of a row against the general kernel.
TEST(PreparedArchimedean, SidesMatchGeneralKernels)
{
    for (const Family &fam : kFamilies)
        for (int rot : kRotations)
            for (double theta : fam.thetas)
                for (const Point &p : kPoints) {
                    ASSERT_TRUE(archimedean_prepared(fam.code, theta));
                    const std::string where = label(fam.code, rot, theta, p);
                    double n[kArchNodeTerms];
                    archimedean_node_terms(fam.code, rot, theta, p.v, p.vbar, n);
                    const double u_lo = p.u - p.f, ubar_lo = p.ubar + p.f;
                    const double sides[2][2] = {{below_one(p.u, p.ubar), p.ubar},
                                                {below_one(u_lo, ubar_lo), ubar_lo}};
                    for (const auto &side : sides) {
                        const double w = side[0], wbar = side[1];
                        double s[kArchSideTerms];
                        archimedean_side_terms(fam.code, rot, theta, w, wbar, s);
                        if (s[0] != kArchPrepared || n[0] != kArchPrepared) continue;
                        ArchimedeanAt at;
                        archimedean_at(fam.code, theta, s, n, &at);
                        const double h = hfunc_full(w, wbar, p.v, p.vbar, fam.code, rot, theta, 0.0);
                        const double hbar =
                            hfunc_complement(w, wbar, p.v, p.vbar, fam.code, rot, theta, 0.0);
                        KernelDerivs R;
                        hfunc_deriv_pair(w, wbar, p.v, p.vbar, fam.code, rot, theta, 0.0, &R);
                        const double c =
                            copula_density_pair(w, wbar, p.v, p.vbar, fam.code, rot, theta, 0.0);
                        EXPECT_PRED3(near_rel, archimedean_h(fam.code, rot, &at, false), h, kPBound)
                            << where << " w " << w;
                        EXPECT_PRED3(near_rel, archimedean_h(fam.code, rot, &at, true), hbar, kPBound)
                            << where << " w " << w;
                        EXPECT_PRED3(near_rel, archimedean_dh(fam.code, rot, theta, &at, s, n),
                                     R.dh_dpar, kDerivBound)
                            << where << " w " << w;
                        EXPECT_PRED3(near_rel, archimedean_c(fam.code, theta, at, s, n, true), R.c,
                                     kDerivBound)
                            << where << " w " << w;
                        EXPECT_PRED3(near_rel, archimedean_c(fam.code, theta, at, s, n, false), c,
                                     kDerivBound)
                            << where << " w " << w;
                    }
                }
}

// A row's terms (P, d log P / dpar, the score derivatives) on its prepared
// terms against the general path of the same engine code (no prepared
// terms: hfunc_difference, hfunc_deriv_pair, copula_density_pair), with
// and without the parameter gradient; parameters without prepared forms
// (Clayton below 1e-3, Joe at 1) take the general kernels either way.
TEST(PreparedArchimedean, RowTermsMatchGeneralPath)
{
    std::vector<Family> families(std::begin(kFamilies), std::end(kFamilies));
    families[0].thetas.push_back(1e-4);
    families[3].thetas.push_back(1.0);
    for (const Family &fam : families)
        for (int rot : kRotations)
            for (double theta : fam.thetas)
                for (const Point &p : kPoints)
                    for (bool par_grad : {true, false}) {
                        const std::string where = label(fam.code, rot, theta, p);
                        const OneRow r = {p.u, p.ubar, p.f};
                        const Margin1FactorArgs a = row_args(r, fam.code, rot, theta, par_grad);
                        EXPECT_EQ(archimedean_rows(a), archimedean_prepared(fam.code, theta));
                        double x[kRowXPerRow];
                        archimedean_row_scores(a, 0, x);
                        const NodeScores y = node_scores(a, p.v, p.vbar);
                        const RowTerms general =
                            discrete_row_terms(a, p.u, p.ubar, p.f, p.v, p.vbar, true, nullptr, y);
                        const RowTerms prepared = archimedean_rows(a)
                            ? discrete_row_terms(a, p.u, p.ubar, p.f, p.v, p.vbar, true, x, y)
                            : general;
                        EXPECT_PRED3(near_rel, prepared.p, general.p, kPBound) << where;
                        EXPECT_PRED3(near_rel, prepared.sp, general.sp, kDerivBound) << where;
                        EXPECT_PRED3(near_rel, prepared.du, general.du, kDerivBound) << where;
                        EXPECT_PRED3(near_rel, prepared.dl, general.dl, kDerivBound) << where;
                        // the reference is hfunc_difference itself
                        const double u_lo = p.u - p.f, ubar_lo = p.ubar + p.f;
                        const double P = hfunc_difference(below_one(p.u, p.ubar), p.ubar,
                                                          below_one(u_lo, ubar_lo), ubar_lo, p.v,
                                                          p.vbar, fam.code, rot, theta, 0.0);
                        EXPECT_PRED3(near_rel, prepared.p, floor_at(P, kProbabilityFloor), kPBound)
                            << where;
                    }
}

namespace {

using LD = long double;

// Unrotated h(a | b) and 1 - h(a | b) in long double from -log a, log(1 - a)
// and the same of b, in closed forms on the log scale.
struct LogArgs {
    LD x, log_abar;  // -log a, log(1 - a)
};

LogArgs log_args(LD a, LD abar)
{
    return {a < 0.5L ? -std::log(a) : -std::log1p(-abar), abar < 0.5L ? std::log(abar)
                                                                       : std::log1p(-a)};
}

// Clayton: log h = -(1 + 1/theta) log1p((a^-theta - 1) b^theta).
LD clayton_log_h(const LogArgs &A, const LogArgs &B, LD theta)
{
    return -(1 + 1 / theta) * std::log1p(std::expm1(theta * A.x) * std::exp(-theta * B.x));
}

// Gumbel: with q = (x / y)^theta, log h = -y expm1(log1p(q)/theta)
// - (theta - 1) log1p(q) / theta.
LD gumbel_log_h(const LogArgs &A, const LogArgs &B, LD theta)
{
    const LD q = std::pow(A.x / B.x, theta);
    return -B.x * std::expm1(std::log1p(q) / theta) - (theta - 1) * std::log1p(q) / theta;
}

// Joe: with e = abar^theta and f = bbar^theta,
// log h = log(1 - e) + (1/theta - 1) log1p(e (1 - f) / f).
LD joe_log_h(const LogArgs &A, const LogArgs &B, LD theta)
{
    const LD e = std::exp(theta * A.log_abar), f = std::exp(theta * B.log_abar);
    return std::log1p(-e) + (1 / theta - 1) * std::log1p(e * (-std::expm1(theta * B.log_abar)) / f);
}

// Frank: h = e^-theta v (1 - e^-theta u) / R, with the denominator
// R = (1 - e^-theta) - (1 - e^-theta u)(1 - e^-theta v) expanded as
// e^-theta u (1 - e^-theta v) + e^-theta v (1 - e^-theta (1 - v)).
LD frank_h(LD u, LD v, LD theta)
{
    const LD R = std::exp(-theta * u) * -std::expm1(-theta * v) +
                 std::exp(-theta * v) * -std::expm1(-theta * (1 - v));
    return std::exp(-theta * v) * -std::expm1(-theta * u) / R;
}

}  // namespace

// Far-tail probabilities of the prepared path against long double closed
// forms: P = h(u | v) - h(u - f | v) of the rotated copula, taken as the
// difference of the complements where both h are near 1.
TEST(PreparedArchimedean, FarTailProbabilitiesMatchLongDouble)
{
    struct Case {
        int family, rotation;
        double theta;
        Point p;
        LD P;
    };
    std::vector<Case> cases;
    {
        // Clayton, lower tail: both scores near 1e-100
        const LD t = 0.5L, b = 0.35L;
        const LD P = std::exp(clayton_log_h(log_args(1e-100L, 1), log_args(b, 1 - b), t)) -
                     std::exp(clayton_log_h(log_args(4e-101L, 1), log_args(b, 1 - b), t));
        cases.push_back({2, 0, 0.5, {1e-100, 1.0, 6e-101, 0.35, 0.65}, P});
    }
    {
        // Clayton rotated by 180: a row far in the upper tail is the
        // kernel's lower tail, h = 1 - K(1 - u | 1 - v)
        const LD t = 2, b = 0.4L;
        const LD P = std::exp(clayton_log_h(log_args(3e-18L, 1), log_args(b, 1 - b), t)) -
                     std::exp(clayton_log_h(log_args(1e-18L, 1), log_args(b, 1 - b), t));
        cases.push_back({2, 180, 2.0, {1.0, 1e-18, 2e-18, 0.6, 0.4}, P});
    }
    {
        // Gumbel, upper tail: P = (1 - h(u_lo)) - (1 - h(u_hi))
        const LD t = 1.8L, b = 0.5L;
        const LogArgs B = log_args(b, 1 - b);
        const LogArgs hi = {-std::log1p(-1e-17L), std::log(1e-17L)};
        const LogArgs lo = {-std::log1p(-4e-17L), std::log(4e-17L)};
        const LD P = -std::expm1(gumbel_log_h(lo, B, t)) + std::expm1(gumbel_log_h(hi, B, t));
        cases.push_back({4, 0, 1.8, {1.0, 1e-17, 3e-17, 0.5, 0.5}, P});
    }
    {
        // Joe, upper tail with a node far up
        const LD t = 3;
        const LogArgs B = {-std::log1p(-1e-12L), std::log(1e-12L)};
        const LogArgs hi = {-std::log1p(-1e-15L), std::log(1e-15L)};
        const LogArgs lo = {-std::log1p(-2e-15L), std::log(2e-15L)};
        const LD P = -std::expm1(joe_log_h(lo, B, t)) + std::expm1(joe_log_h(hi, B, t));
        cases.push_back({5, 0, 3.0, {1.0, 1e-15, 1e-15, 1.0 - 1e-12, 1e-12}, P});
    }
    {
        // Frank, strong dependence
        const LD t = 40;
        const LD P = frank_h(0.8L, 0.75L, t) - frank_h(0.7L, 0.75L, t);
        cases.push_back({3, 0, 40.0, {0.8, 0.2, 0.1, 0.75, 0.25}, P});
    }
    for (const Case &c : cases) {
        const OneRow r = {c.p.u, c.p.ubar, c.p.f};
        const Margin1FactorArgs a = row_args(r, c.family, c.rotation, c.theta, true);
        ASSERT_TRUE(archimedean_rows(a));
        double x[kRowXPerRow];
        archimedean_row_scores(a, 0, x);
        const NodeScores y = node_scores(a, c.p.v, c.p.vbar);
        const RowTerms t = discrete_row_terms(a, c.p.u, c.p.ubar, c.p.f, c.p.v, c.p.vbar, false,
                                              x, y);
        EXPECT_PRED3(near_rel, t.p, (double) c.P, 1e-12)
            << label(c.family, c.rotation, c.theta, c.p);
    }
}

namespace {

// Ordinal data, four categories under a probit margin, in clusters of 1 to
// 12 rows: with a row covariate every row's scores are distinct; without,
// the rows of a cluster repeat (and the larger clusters are memoised).
struct Data {
    std::vector<double> u, ubar, f;
    std::vector<int> row_index, cluster_start;
    int n_clusters = 0;
};

double normal_upper(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

Data make_data(int n_clusters, unsigned seed, bool covariate = true)
{
    Data d;
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> size(1, 12);
    const double cut[] = {-HUGE_VAL, -0.8, 0.1, 1.2, HUGE_VAL};
    d.cluster_start.push_back(0);
    int row = 0;
    for (int g = 0; g < n_clusters; ++g) {
        const int m = size(gen);
        const double b = normal(gen);
        for (int i = 0; i < m; ++i, ++row) {
            const double x = normal(gen);
            const double eta = 0.3 + (covariate ? 0.5 * x : 0.0);
            const double z = eta + 0.8 * b + normal(gen);
            int k = 0;
            while (z > cut[k + 1]) ++k;
            const double hi = cut[k + 1] - eta, lo = cut[k] - eta;
            const double u = k == 3 ? 1.0 : normal_upper(-hi);
            const double ubar = k == 3 ? 0.0 : normal_upper(hi);
            const double u_lo = k == 0 ? 0.0 : normal_upper(-lo);
            d.u.push_back(u);
            d.ubar.push_back(ubar);
            d.f.push_back(k == 0 ? u : k == 3 ? normal_upper(lo) : u - u_lo);
            d.row_index.push_back(row);
        }
        d.cluster_start.push_back(row);
    }
    // rows in an order of their own
    for (size_t k = 0; k + 1 < d.row_index.size(); k += 2)
        std::swap(d.row_index[k], d.row_index[k + 1]);
    d.n_clusters = n_clusters;
    return d;
}

struct Result {
    double negloglik = 0.0, par_grad = 0.0;
    std::vector<double> up, low;
};

constexpr int kNodes = 11;

void standard_rule(std::vector<double> *x, std::vector<double> *w)
{
    double sum = 0.0;
    for (int j = 0; j < kNodes; ++j) {
        x->push_back(-5.0 + j);
        w->push_back(std::exp(-0.5 * x->back() * x->back()));
        sum += w->back();
    }
    for (double &v : *w) v /= sum;
}

Margin1FactorArgs data_args(const Data &d, int family, int rotation, double theta,
                            Result *out)
{
    out->up.assign(d.u.size(), -7.0);
    out->low.assign(d.u.size(), -7.0);
    Margin1FactorArgs a = {d.u.data(), d.ubar.data(), d.f.data(), nullptr, nullptr,
                           nullptr, nullptr, d.row_index.data(), d.cluster_start.data(),
                           kNodes, false, false, false, true, family, rotation, theta, 0.0,
                           StudentTConstants{0.0, 0.0}, out->up.data(), out->low.data()};
    a.product_logs = true;
    return a;
}

// The adaptive routine's clusters under their given rules (centre, scale),
// as the routine sums them, with the prepared forms on or off.
Result engine(const Data &d, int family, int rotation, double theta,
              const std::vector<double> &centre, const std::vector<double> &scale,
              bool prepared)
{
    Result out;
    Margin1FactorArgs a = data_args(d, family, rotation, theta, &out);
    a.prepared_archimedean = prepared;
    std::vector<double> x, w;
    standard_rule(&x, &w);
    double margin_grad[2] = {0.0, 0.0};
    margin1factor_run(
        a, d.n_clusters,
        [&](int g, double *partial) {
            const int s = a.cluster_start[g], e = a.cluster_start[g + 1];
            std::vector<double> nodes(kNodes), bars(kNodes), weights(kNodes),
                row_x(kRowXPerRow * (e - s));
            std::vector<int> of_pos(e - s);
            const DistinctRows D = prepare_rows(a, s, e, of_pos.data(), row_x.data());
            adapted_rule(centre[g], scale[g], x.data(), w.data(), kNodes, kWideRange,
                         nodes.data(), bars.data(), weights.data());
            cluster_contribution(a, g, nodes.data(), bars.data(), weights.data(), partial,
                                 &D);
        },
        &out.negloglik, margin_grad, &out.par_grad);
    return out;
}

void expect_same(const Result &on, const Result &off, const std::string &where)
{
    EXPECT_PRED3(near_rel, on.negloglik, off.negloglik, kDerivBound) << where;
    EXPECT_PRED3(near_rel, on.par_grad, off.par_grad, kDerivBound) << where;
    for (size_t k = 0; k < on.up.size(); ++k) {
        EXPECT_PRED3(near_rel, on.up[k], off.up[k], kDerivBound) << where << " row " << k;
        EXPECT_PRED3(near_rel, on.low[k], off.low[k], kDerivBound) << where << " row " << k;
    }
}

}  // namespace

// The adaptive routine (its own mode search, prepared forms on) against its
// clusters summed under the rules it used with the prepared forms off; and
// the log-likelihood that the mode search reads at a range of nodes.
TEST(PreparedArchimedean, EngineMatchesGeneralPath)
{
    std::vector<double> x, w;
    standard_rule(&x, &w);
    const double thetas[][2] = {{2, 1.5}, {3, -4.0}, {4, 1.6}, {5, 1.8}};
    for (bool covariate : {true, false})
    for (const auto &ft : thetas)
        for (int rot : kRotations) {
            const Data d = make_data(40, 11, covariate);
            const int family = (int) ft[0];
            const double theta = ft[1];
            const std::string where = "family " + std::to_string(family) + " rotation " +
                                      std::to_string(rot) +
                                      (covariate ? " covariate" : " repeated rows");
            Result routine;
            routine.up.assign(d.u.size(), -7.0);
            routine.low.assign(d.u.size(), -7.0);
            std::vector<double> centre(d.n_clusters, 0.0), scale(d.n_clusters, 1.0);
            const int n_margin = 0, continuous = 0, no = 0, yes = 1, nodes = kNodes,
                      newton = 20;
            const double par2 = 0.0;
            double margin_grad[2] = {0.0, 0.0};
            margin1factor_negloglik_grad_adaptive(
                d.u.data(), d.f.data(), nullptr, nullptr, nullptr, nullptr, d.ubar.data(),
                &n_margin, &continuous, &no, &family, &rot, &theta, &par2,
                d.row_index.data(), d.cluster_start.data(), &d.n_clusters, x.data(),
                w.data(), &nodes, centre.data(), scale.data(), &newton, &routine.negloglik,
                margin_grad, &routine.par_grad, &yes, routine.up.data(), routine.low.data());
            ASSERT_TRUE(std::isfinite(routine.negloglik)) << where;
            expect_same(routine, engine(d, family, rot, theta, centre, scale, false), where);
            expect_same(engine(d, family, rot, theta, centre, scale, true),
                        engine(d, family, rot, theta, centre, scale, false), where);

            // the mode search's integrand: the log-likelihood alone
            for (int g = 0; g < d.n_clusters; g += 7) {
                const int s = d.cluster_start[g], e = d.cluster_start[g + 1];
                for (double z : {-30.0, -6.0, -1.0, 0.0, 0.7, 5.0, 30.0}) {
                    double l[2];
                    for (bool prepared : {true, false}) {
                        Result out;
                        Margin1FactorArgs a = data_args(d, family, rot, theta, &out);
                        a.prepared_archimedean = prepared;
                        a.par_grad_on = false;
                        a.row_grad_upper = a.row_grad_lower = nullptr;
                        std::vector<double> row_x(kRowXPerRow * (e - s));
                        std::vector<int> of_pos(e - s);
                        const DistinctRows D = prepare_rows(a, s, e, of_pos.data(), row_x.data());
                        double sp, s1, s2;
                        node_sums(a, s, e, normal_upper(-z), normal_upper(z), &l[prepared], &sp,
                                  &s1, &s2, nullptr, nullptr, &D);
                    }
                    EXPECT_PRED3(near_rel, l[1], l[0], kDerivBound) << where << " z " << z;
                }
            }
        }
}

// Under a rule that every cluster shares, clusters whose rows do not all
// find a place in the table of distinct scores take the prepared forms.
TEST(PreparedArchimedean, SharedRuleMatchesGeneralPath)
{
    const Data d = make_data(80, 5);
    std::vector<double> x, w, nodes(kNodes), bars(kNodes), weights(kNodes);
    standard_rule(&x, &w);
    adapted_rule(0.4, 0.8, x.data(), w.data(), kNodes, kWideRange, nodes.data(), bars.data(),
                 weights.data());
    for (int family : {2, 3, 4, 5}) {
        const double theta = family == 3 ? 5.0 : 2.2;
        Result r[2];
        for (bool prepared : {true, false}) {
            Margin1FactorArgs a = data_args(d, family, 90, theta, &r[prepared]);
            a.prepared_archimedean = prepared;
            double margin_grad[2] = {0.0, 0.0};
            shared_rule_run(a, d.n_clusters, nodes.data(), bars.data(), weights.data(),
                            &r[prepared].negloglik, margin_grad, &r[prepared].par_grad);
        }
        expect_same(r[1], r[0], "family " + std::to_string(family));
    }
}
