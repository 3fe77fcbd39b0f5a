// Random and extreme arguments into every kernel: NaN, infinities, signed
// zeros, 0 and 1 and their neighbours, subnormals, huge and negative
// parameters, every family and rotation code and invalid ones. No call may
// crash, trip a sanitizer or fail to return; the h-functions keep their
// u-boundary rule; the derivative kernels write every field of their
// records (and the Student t derivatives in nu both their outputs).
//
// Tuple i is drawn from its own generator seeded by (kSeed, i), so a
// failure names a tuple that can be replayed alone. The number of tuples is
// kDefaultTuples, or the value of the environment variable
// TALVRETH_FUZZ_TUPLES, for the long run:
//   TALVRETH_FUZZ_TUPLES=1000000 ./build/sanitize/test_kernel_fuzz
// A watchdog thread aborts with the tuple in hand when one tuple takes
// longer than kHangSeconds. Tuples inside the families' parameter domains
// with u and v inside (0, 1) are also counted, with how many of their
// results were NaN or, for h, outside [0, 1]: a summary for the reader,
// not a condition of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "kernels.h"

namespace {

constexpr uint64_t kSeed = 0x7a1f'2e11'c0b0'1a5eULL;
constexpr uint64_t kDefaultTuples = 20000;
constexpr double kHangSeconds = 30.0;
constexpr int kMaxReported = 20;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kDenormMin = std::numeric_limits<double>::denorm_min();
const double kMax = std::numeric_limits<double>::max();
const double kBelowOne = std::nextafter(1.0, 0.0);

// Arguments meant to lie in [0, 1], and their neighbours outside.
const double kSpecialUnit[] = {
    kNaN, kInf, -kInf, 0.0, -0.0, 1.0, kDenormMin, 1e-310,
    std::numeric_limits<double>::min(), 1e-300, 1e-100, 1e-16, 1e-10, 1e-7,
    1e-5, 0.5, 0.99999, 0.9999999, 1.0 - 1e-10, kBelowOne,
    std::nextafter(1.0, 2.0), 2.0, -1e-300, -0.5, 1e300, kMax, -kMax};
// Parameters: family boundaries, their neighbours and absurd values.
const double kSpecialPar[] = {
    kNaN, kInf, -kInf, 0.0, -0.0, kDenormMin, 1e-300, 1e-12, 1e-6, 1e-5,
    0.5, -0.5, kBelowOne, -kBelowOne, 1.0, -1.0, std::nextafter(1.0, 2.0),
    2.0, 10.0, 40.0, 100.0, 700.0, 800.0, 1e6, 1e300, kMax, -2.0, -40.0,
    -800.0, -1e300, -kMax};
// Degrees of freedom of the Student t family.
const double kSpecialDf[] = {
    kNaN, kInf, -kInf, 0.0, -1.0, kDenormMin, 1e-300, 1e-3, 0.5, 1.0, 2.0,
    2.5, 4.0, 30.0, 1e3, 1e6, 1e300, kMax};
const int kFamilies[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, 11, 12, 100,
                         INT_MIN, INT_MAX};
const int kRotations[] = {0, 90, 180, 270, -90, 45, 1, -1, 360, INT_MIN,
                          INT_MAX};

// SplitMix64: a small generator that is good enough to scatter arguments.
struct Generator {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e37'79b9'7f4a'7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return (next() >> 11) * 0x1.0p-53; }  // in [0, 1)
    template <class T, size_t N>
    T pick(const T (&pool)[N]) { return pool[next() % N]; }
};

struct Tuple {
    double u, ubar;        // u and its complement
    double u_lo, ubar_lo;  // a second score for the difference
    double v, vbar;
    double par, par2;
    int family, rotation;
};

// A score with its complement: either a consistent pair (1 - x formed
// exactly for the small side) or, now and then, two unrelated values.
void draw_unit(Generator &g, double *x, double *xbar)
{
    const uint64_t kind = g.next() % 8;
    if (kind < 3) {  // interior
        *x = g.uniform();
        *xbar = 1.0 - *x;
    } else if (kind == 3) {  // near 0, down into the subnormals
        *x = std::pow(10.0, -324.0 * g.uniform());
        *xbar = 1.0 - *x;
    } else if (kind == 4) {  // near 1, its complement exact
        *xbar = std::pow(10.0, -324.0 * g.uniform());
        *x = 1.0 - *xbar;
    } else if (kind < 7) {
        *x = g.pick(kSpecialUnit);
        *xbar = 1.0 - *x;
    } else {
        *x = g.pick(kSpecialUnit);
        *xbar = g.pick(kSpecialUnit);
    }
}

double draw_par(Generator &g)
{
    switch (g.next() % 6) {
    case 0: return 2.0 * g.uniform() - 1.0;
    case 1: return 100.0 * g.uniform() - 50.0;
    case 2: return 1.0 + std::exp(30.0 * g.uniform() - 25.0);
    case 3: return std::exp(80.0 * g.uniform() - 40.0);
    default: return g.pick(kSpecialPar);
    }
}

Tuple make_tuple(uint64_t index)
{
    Generator g{kSeed ^ (index * 0xd134'2543'de82'ef95ULL)};
    g.next();
    Tuple t;
    draw_unit(g, &t.u, &t.ubar);
    draw_unit(g, &t.u_lo, &t.ubar_lo);
    draw_unit(g, &t.v, &t.vbar);
    // most tuples take a valid family and rotation
    t.family = g.next() % 4 ? static_cast<int>(g.next() % 11) : g.pick(kFamilies);
    t.rotation = g.next() % 4 ? 90 * static_cast<int>(g.next() % 4) : g.pick(kRotations);
    t.par = draw_par(g);
    t.par2 = g.next() % 2 ? 60.0 * g.uniform() : g.pick(kSpecialDf);
    return t;
}

constexpr uint64_t kFixedTuple = UINT64_MAX;  // a tuple printed without its index

void print_tuple(FILE *out, uint64_t index, const Tuple &t)
{
    if (index != kFixedTuple)
        std::fprintf(out, "tuple %llu: ", static_cast<unsigned long long>(index));
    std::fprintf(out,
                 "u=%.17g ubar=%.17g u_lo=%.17g ubar_lo=%.17g "
                 "v=%.17g vbar=%.17g family=%d rotation=%d par=%.17g "
                 "par2=%.17g\n",
                 t.u, t.ubar, t.u_lo,
                 t.ubar_lo, t.v, t.vbar, t.family, t.rotation, t.par, t.par2);
}

// A signalling NaN with a payload that no arithmetic produces: a field that
// still holds it after the call was never written.
constexpr uint64_t kSentinelBits = 0x7ff4'dead'beef'0001ULL;

double sentinel()
{
    double d;
    std::memcpy(&d, &kSentinelBits, sizeof d);
    return d;
}

bool is_sentinel(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits == kSentinelBits;
}

// Whether the tuple lies where the package's R functions let calls through:
// a valid family with its rotation and parameters, u and v inside (0, 1)
// with consistent complements.
bool in_domain(const Tuple &t)
{
    auto open_unit = [](double x, double xbar) {
        return x > 0.0 && x < 1.0 && xbar > 0.0 && xbar < 1.0 &&
               std::fabs(x + xbar - 1.0) <= 1e-15;
    };
    if (!open_unit(t.u, t.ubar) || !open_unit(t.v, t.vbar)) return false;
    const bool rotates = t.family == 2 || t.family == 4 || t.family == 5 ||
                         t.family == 7 || t.family == 8 || t.family == 9;
    if (rotates ? !(t.rotation == 0 || t.rotation == 90 || t.rotation == 180 ||
                    t.rotation == 270)
                : t.rotation != 0)
        return false;
    const double p = t.par;
    if (!std::isfinite(p)) return false;
    switch (t.family) {
    case 0: return std::fabs(p) < 1.0;
    case 1: return std::fabs(p) < 1.0 && t.par2 > 0.0 && std::isfinite(t.par2);
    case 2: case 6: case 7: case 8: return p > 0.0;
    case 3: return p != 0.0;
    case 4: case 5: return p >= 1.0;
    case 9: return std::fabs(p) <= 1.0;
    case 10: return true;
    default: return false;
    }
}

// Whether an in-domain tuple is also moderate: u and v in [1e-12, 1 - 1e-12],
// |par| at most 50 and, for the Student t family, 0.5 <= par2 <= 1000. A
// NaN there is an outright fault; further out it may be an overflow the
// kernel does not guard against.
bool moderate(const Tuple &t)
{
    auto inner = [](double x) { return x >= 1e-12 && x <= 1.0 - 1e-12; };
    return inner(t.u) && inner(t.v) && std::fabs(t.par) <= 50.0 &&
           (t.family != 1 || (t.par2 >= 0.5 && t.par2 <= 1000.0));
}

// Counts of in-domain tuples and of their doubtful results, by family;
// [0] all in-domain tuples, [1] the moderate ones.
struct DomainSummary {
    long tuples[2][11] = {};
    long h_nan[2][11] = {};
    long h_outside[2][11] = {};
    long density_nan[2][11] = {};
    long deriv_nan[2][11] = {};  // families with derivative kernels only
    // the first moderate tuples of each family with a NaN result
    static constexpr int kExamples = 3;
    int n_examples[11] = {};
    Tuple examples[11][kExamples];
    const char *what[11][kExamples];
};

bool outside_unit(double h) { return h < -1e-12 || h > 1.0 + 1e-12; }

// Runs every kernel on tuple t; returns a description of the first broken
// rule, or nullptr.
const char *check_tuple(const Tuple &t, DomainSummary *summary)
{
    const int f = t.family, r = t.rotation;
    const double h = hfunc(t.u, t.v, f, r, t.par, t.par2);
    const double full = hfunc_full(t.u, t.ubar, t.v, t.vbar, f, r, t.par, t.par2);
    const double complement =
        hfunc_complement(t.u, t.ubar, t.v, t.vbar, f, r, t.par, t.par2);
    const double difference = hfunc_difference(
        t.u, t.ubar, t.u_lo, t.ubar_lo, t.v, t.vbar, f, r, t.par, t.par2);
    const double density = copula_density(t.u, t.v, f, r, t.par, t.par2);
    KernelDerivs d = {sentinel(), sentinel(), sentinel(), sentinel(), sentinel()};
    hfunc_deriv(t.u, t.v, f, r, t.par, t.par2, &d);
    KernelDerivs d_pair = {sentinel(), sentinel(), sentinel(), sentinel(), sentinel()};
    hfunc_deriv_pair(t.u, t.ubar, t.v, t.vbar, f, r, t.par, t.par2, &d_pair);
    // the Student t derivatives in the degrees of freedom
    double df[2] = {sentinel(), sentinel()};
    if (f == 1) student_t_deriv_df_pair(t.u, t.ubar, t.v, t.vbar, t.par, t.par2, &df[0], &df[1]);

    if (t.u == 0.0 && !(h == 0.0)) return "hfunc at u = 0 is not 0";
    if (t.u == 1.0 && !(h == 1.0)) return "hfunc at u = 1 is not 1";
    const bool zero = t.u == 0.0, one = !zero && (t.u == 1.0 || t.ubar == 0.0);
    if (zero && !(full == 0.0)) return "hfunc_full at u = 0 is not 0";
    if (one && !(full == 1.0)) return "hfunc_full at u = 1 is not 1";
    if (zero && !(complement == 1.0)) return "hfunc_complement at u = 0 is not 1";
    if (one && !(complement == 0.0)) return "hfunc_complement at u = 1 is not 0";
    const bool lo_zero = t.u_lo == 0.0,
               lo_one = !lo_zero && (t.u_lo == 1.0 || t.ubar_lo == 0.0);
    if (one && lo_zero && !(difference == 1.0))
        return "hfunc_difference from u = 0 to u = 1 is not 1";
    if (((zero && lo_zero) || (one && lo_one)) && !(difference == 0.0))
        return "hfunc_difference between equal boundary scores is not 0";
    if (is_sentinel(d.h) || is_sentinel(d.dh_dpar) || is_sentinel(d.c) ||
        is_sentinel(d.dc_dpar) || is_sentinel(d.dc_du))
        return "hfunc_deriv left a field of its record unwritten";
    if (is_sentinel(d_pair.h) || is_sentinel(d_pair.dh_dpar) || is_sentinel(d_pair.c) ||
        is_sentinel(d_pair.dc_dpar) || is_sentinel(d_pair.dc_du))
        return "hfunc_deriv_pair left a field of its record unwritten";
    if (f == 1 && (is_sentinel(df[0]) || is_sentinel(df[1])))
        return "student_t_deriv_df_pair left an output unwritten";

    if (in_domain(t)) {
        for (int tier = 0; tier <= (moderate(t) ? 1 : 0); ++tier) {
            ++summary->tuples[tier][f];
            const double values[] = {h, full, complement};
            for (double x : values) {
                if (std::isnan(x)) ++summary->h_nan[tier][f];
                else if (outside_unit(x)) ++summary->h_outside[tier][f];
            }
            const bool deriv_nan =
                f <= 9 &&
                (std::isnan(d.h) || std::isnan(d.dh_dpar) || std::isnan(d.c) ||
                 std::isnan(d.dc_dpar) || std::isnan(d.dc_du));
            if (std::isnan(density)) ++summary->density_nan[tier][f];
            if (deriv_nan) ++summary->deriv_nan[tier][f];
            const char *what = std::isnan(h + full + complement) ? "h"
                               : std::isnan(density)             ? "density"
                               : deriv_nan ? "derivative record" : nullptr;
            int &k = summary->n_examples[f];
            if (tier == 1 && what && k < DomainSummary::kExamples) {
                summary->examples[f][k] = t;
                summary->what[f][k++] = what;
            }
        }
    }
    return nullptr;
}

uint64_t tuple_count()
{
    const char *env = std::getenv("TALVRETH_FUZZ_TUPLES");
    if (!env || !*env) return kDefaultTuples;
    char *end = nullptr;
    const unsigned long long n = std::strtoull(env, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : kDefaultTuples;
}

// Aborts the process, naming the tuple in hand, when 'done' stops moving
// for kHangSeconds. Polls until 'finished' is set.
void watch(const std::atomic<uint64_t> &done, const std::atomic<bool> &finished)
{
    using Clock = std::chrono::steady_clock;
    uint64_t last = done.load();
    Clock::time_point since = Clock::now();
    while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now_done = done.load();
        if (now_done != last) {
            last = now_done;
            since = Clock::now();
        } else if (std::chrono::duration<double>(Clock::now() - since).count() >
                   kHangSeconds) {
            std::fprintf(stderr, "a kernel call has not returned after %.0f s\n",
                         kHangSeconds);
            print_tuple(stderr, now_done, make_tuple(now_done));
            std::abort();
        }
    }
}

TEST(KernelFuzz, EveryKernelSurvivesAndKeepsItsRules)
{
    const uint64_t n = tuple_count();
    std::atomic<uint64_t> done{0};
    std::atomic<bool> finished{false};
    std::thread watchdog(watch, std::cref(done), std::cref(finished));

    DomainSummary summary;
    long violations = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const Tuple t = make_tuple(i);
        if (const char *broken = check_tuple(t, &summary)) {
            if (++violations <= kMaxReported) {
                std::fprintf(stderr, "%s\n  ", broken);
                print_tuple(stderr, i, t);
            }
        }
        done.store(i + 1, std::memory_order_relaxed);
    }
    finished.store(true);
    watchdog.join();

    std::printf("%llu tuples (seed %#llx). In the families' domains (then in "
                "their moderate part), by family code: tuples, h values "
                "(hfunc, hfunc_full, hfunc_complement) NaN, h outside [0, 1], "
                "density NaN, derivative records with a NaN\n",
                static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(kSeed));
    for (int k = 0; k < 11; ++k)
        std::printf("  %2d: %6ld %6ld %6ld %6ld %6ld   (%6ld %6ld %6ld %6ld %6ld)\n",
                    k, summary.tuples[0][k], summary.h_nan[0][k],
                    summary.h_outside[0][k], summary.density_nan[0][k],
                    summary.deriv_nan[0][k], summary.tuples[1][k],
                    summary.h_nan[1][k], summary.h_outside[1][k],
                    summary.density_nan[1][k], summary.deriv_nan[1][k]);
    for (int k = 0; k < 11; ++k)
        for (int j = 0; j < summary.n_examples[k]; ++j) {
            std::printf("  NaN %s at ", summary.what[k][j]);
            print_tuple(stdout, kFixedTuple, summary.examples[k][j]);
        }
    EXPECT_EQ(violations, 0) << "tuples that broke a rule (first "
                             << kMaxReported << " printed above)";
}

// Fixed tuples at the corners that random draws reach only rarely.
TEST(KernelFuzz, CornersOfEveryFamilyAndRotation)
{
    const double corners[] = {0.0, 1.0, kDenormMin, kBelowOne, kNaN, -kInf};
    const double v_corners[] = {0.0, 1.0, kNaN, 0.5};
    const double pars[] = {0.0, 1.0, kNaN, -1e300};
    const int rotations[] = {0, 90, 180, 270, -1, INT_MIN};
    DomainSummary summary;
    long violations = 0;
    for (int family : kFamilies)
        for (int rotation : rotations)
            for (double u : corners)
                for (double v : v_corners)
                    for (double par : pars) {
                        const Tuple t = {u, 1.0 - u, 0.0, 1.0, v, 1.0 - v,
                                         par, 4.0, family, rotation};
                        if (const char *broken = check_tuple(t, &summary)) {
                            if (++violations <= kMaxReported) {
                                std::fprintf(stderr, "%s\n  ", broken);
                                print_tuple(stderr, kFixedTuple, t);
                            }
                        }
                    }
    EXPECT_EQ(violations, 0);
}

}  // namespace
