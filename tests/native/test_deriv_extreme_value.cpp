// The derivative kernels of the Galambos (7) and Huesler-Reiss (8) copulas
// under every rotation code: each field against a quad-precision reference
// from the textbook forms, the derivatives also against Richardson-
// extrapolated central differences of the library's own h-functions and
// densities, h and c against those functions, and the boundary records.
#include <cmath>
#include <sstream>
#include <string>
#include <gtest/gtest.h>
#include "kernels.h"
#include "reference_extreme_value.h"

namespace {

struct Case {
    const char *what;
    int family;
    double theta, u, ubar, v, vbar;
};

// (u, ubar) with ubar exact: u near 1 is given by its complement.
constexpr double kNearOne = 1e-9;

const Case kCases[] = {
    {"interior", 7, 1.2, 0.3, 0.7, 0.6, 0.4},
    {"interior", 7, 2.5, 0.75, 0.25, 0.2, 0.8},
    {"weak", 7, 0.1, 0.35, 0.65, 0.7, 0.3},
    {"weak", 7, 0.02, 0.6, 0.4, 0.25, 0.75},
    {"strong", 7, 20.0, 0.45, 0.55, 0.55, 0.45},
    {"strong", 7, 60.0, 0.48, 0.52, 0.52, 0.48},
    {"u near 0", 7, 1.5, 1e-8, 1.0 - 1e-8, 0.3, 0.7},
    {"u near 1", 7, 1.5, 1.0 - kNearOne, kNearOne, 0.5, 0.5},
    {"v near 0", 7, 0.8, 0.4, 0.6, 1e-7, 1.0 - 1e-7},
    {"v near 1", 7, 0.8, 0.4, 0.6, 1.0 - 1e-7, 1e-7},
    {"both near 0", 7, 3.0, 1e-6, 1.0 - 1e-6, 3e-6, 1.0 - 3e-6},
    {"interior", 8, 1.5, 0.3, 0.7, 0.6, 0.4},
    {"interior", 8, 0.6, 0.8, 0.2, 0.35, 0.65},
    {"weak", 8, 0.15, 0.4, 0.6, 0.65, 0.35},
    {"strong", 8, 20.0, 0.45, 0.55, 0.55, 0.45},
    {"strong", 8, 60.0, 0.48, 0.52, 0.52, 0.48},
    {"u near 0", 8, 1.5, 1e-8, 1.0 - 1e-8, 0.3, 0.7},
    {"u near 1", 8, 1.5, 1.0 - kNearOne, kNearOne, 0.5, 0.5},
    {"v near 0", 8, 0.9, 0.4, 0.6, 1e-7, 1.0 - 1e-7},
    {"v near 1", 8, 0.9, 0.4, 0.6, 1.0 - 1e-7, 1e-7},
    {"both near 0", 8, 3.0, 1e-6, 1.0 - 1e-6, 3e-6, 1.0 - 3e-6},
};
const int kRotations[] = {0, 90, 180, 270, 45};

std::string describe(const Case &k, int rotation)
{
    std::ostringstream s;
    s.precision(17);
    s << k.what << ": family " << k.family << " rotation " << rotation << " theta "
      << k.theta << " at (" << k.u << " [" << k.ubar << "], " << k.v << ")";
    return s.str();
}

KernelDerivs pair_record(const Case &k, int rotation)
{
    KernelDerivs out;
    hfunc_deriv_pair(k.u, k.ubar, k.v, k.vbar, k.family, rotation, k.theta, 0.0, &out);
    return out;
}

// |got - want| relative to |want|, with a floor for a derivative that
// crosses zero: scale times the natural size of the field.
double error(double got, double want, double floor)
{
    return std::fabs(got - want) / (std::fabs(want) + floor);
}

// d log f / dx at x by central differences at steps s, s/2, s/4, s/8,
// extrapolated by Richardson's rule (error of the order of s^10).
template <class F>
double richardson(F f, double x, double s)
{
    double d[5];
    for (int i = 0; i < 5; ++i) {
        const double step = s / (1 << i);
        d[i] = (std::log(f(x + step)) - std::log(f(x - step))) / (2.0 * step);
    }
    for (int level = 1; level < 5; ++level)
        for (int i = 4; i >= level; --i)
            d[i] += (d[i] - d[i - 1]) / (std::pow(4.0, level) - 1.0);
    return d[4];
}

}  // namespace

// Every field against the quad-precision textbook reference (whose
// derivatives, differences in quad precision, are exact to ~1e-20): h and c
// to 1e-12 (the h of the Huesler-Reiss log form, a sum of terms of both
// signs, keeps about 12 digits where it is near 1e-136), the derivatives to
// 1e-10 (the worst case, dh/dtheta of Galambos at u = 1 - 1e-8 turned by 90
// degrees, is 6e-11 relative, the difference of two terms of 1e-19).
TEST(ExtremeValueDeriv, MatchesQuadPrecisionReference)
{
    const double value_tolerance = 1e-12, deriv_tolerance = 1e-10;
    for (const Case &k : kCases)
        for (int rotation : kRotations) {
            const std::string label = describe(k, rotation);
            const KernelDerivs got = pair_record(k, rotation);
            const refd::Record want =
                refev::record(k.family, rotation, k.theta, k.u, k.ubar, k.v, k.vbar);
            const double u_scale = 1.0 / std::fmin(k.u, k.ubar);
            EXPECT_LT(error(got.h, want.h, 0.0), value_tolerance) << label << " h " << got.h;
            EXPECT_LT(error(got.c, want.c, 0.0), value_tolerance) << label << " c " << got.c;
            EXPECT_LT(error(got.dh_dpar, want.dh_dpar, 1e-6 * want.h / k.theta), deriv_tolerance)
                << label << " dh_dpar " << got.dh_dpar << " vs " << want.dh_dpar;
            EXPECT_LT(error(got.dc_dpar, want.dc_dpar, 1e-6 * want.c / k.theta), deriv_tolerance)
                << label << " dc_dpar " << got.dc_dpar << " vs " << want.dc_dpar;
            EXPECT_LT(error(got.dc_du, want.dc_du, 1e-6 * want.c * u_scale), deriv_tolerance)
                << label << " dc_du " << got.dc_du << " vs " << want.dc_du;
        }
}

// The derivatives against Richardson-extrapolated central differences of
// the logarithms of hfunc_full (or of hfunc_complement where h is above
// 1/2, so that the smaller side is differenced) and of copula_density_full,
// each relative to its size or, for a derivative near zero, to 1e-3 of the
// scale 1/theta or 1/min(u, 1 - u) (the differences in double precision are
// good to about 1e-10 of those scales); h and c against those functions and against hfunc
// and copula_density, which take u and v alone.
TEST(ExtremeValueDeriv, AgreesWithTheLibrarysHfuncAndDensity)
{
    const double tolerance = 1e-7, agreement = 1e-15;
    for (const Case &k : kCases)
        for (int rotation : kRotations) {
            const std::string label = describe(k, rotation);
            const KernelDerivs got = pair_record(k, rotation);
            const int f = k.family;
            auto h_at = [&](double theta) {
                return hfunc_full(k.u, k.ubar, k.v, k.vbar, f, rotation, theta, 0.0);
            };
            auto c_at = [&](double theta) {
                return copula_density_full(k.u, k.ubar, k.v, k.vbar, f, rotation, theta, 0.0);
            };
            auto c_at_u = [&](double u) {
                return copula_density_full(u, 1.0 - u, k.v, k.vbar, f, rotation, k.theta, 0.0);
            };
            EXPECT_LT(error(got.h, h_at(k.theta), 0.0), agreement) << label << " h";
            EXPECT_LT(error(got.c, c_at(k.theta), 0.0), agreement) << label << " c";
            if (k.ubar == 1.0 - k.u && k.vbar == 1.0 - k.v) {
                EXPECT_LT(error(got.h, hfunc(k.u, k.v, f, rotation, k.theta, 0.0), 0.0),
                          agreement) << label << " h against hfunc";
                EXPECT_LT(error(got.c, copula_density(k.u, k.v, f, rotation, k.theta, 0.0), 0.0),
                          agreement) << label << " c against copula_density";
                KernelDerivs plain;
                hfunc_deriv(k.u, k.v, f, rotation, k.theta, 0.0, &plain);
                EXPECT_TRUE(plain.h == got.h && plain.dh_dpar == got.dh_dpar &&
                            plain.c == got.c && plain.dc_dpar == got.dc_dpar &&
                            plain.dc_du == got.dc_du) << label << " hfunc_deriv";
            }

            // d log h, or d log(1 - h) where h is above 1/2:
            // dh/dtheta = -(1 - h) d log(1 - h) / dtheta there
            const double step = 0.02 * k.theta;
            const bool upper = got.h > 0.5;
            const double dlog_h = richardson(
                [&](double theta) {
                    return upper ? hfunc_complement(k.u, k.ubar, k.v, k.vbar, f, rotation,
                                                    theta, 0.0)
                                 : h_at(theta);
                },
                k.theta, step);
            const double got_dlog_h =
                upper ? -got.dh_dpar / hfunc_complement(k.u, k.ubar, k.v, k.vbar, f, rotation,
                                                        k.theta, 0.0)
                      : got.dh_dpar / got.h;
            const double theta_floor = 1e-3 / k.theta;
            EXPECT_LT(error(got_dlog_h, dlog_h, theta_floor), tolerance)
                << label << " d log h " << got_dlog_h << " vs " << dlog_h;
            const double dlog_c = richardson(c_at, k.theta, step);
            EXPECT_LT(error(got.dc_dpar / got.c, dlog_c, theta_floor), tolerance)
                << label << " d log c " << got.dc_dpar / got.c << " vs " << dlog_c;
            // u near 1 moves by its complement, which the density takes
            if (k.ubar >= 1e-3) {
                const double u_edge = std::fmin(k.u, k.ubar);
                // the density varies on the scale 1/theta across the diagonal
                const double dlog_c_du =
                    richardson(c_at_u, k.u, 0.05 * std::fmin(u_edge, 1.0 / k.theta));
                EXPECT_LT(error(got.dc_du / got.c, dlog_c_du, 1e-3 / u_edge), tolerance)
                    << label << " d log c / du " << got.dc_du / got.c << " vs " << dlog_c_du;
            }
        }
}

// At the edges of the unit square the records take their limits: v = 1
// gives h = 0, v = 0 gives h = 1, u = 1 gives h = 1 and u = 0 gives h = 0,
// the other fields 0 (tested in that order, on the rotated arguments).
TEST(ExtremeValueDeriv, BoundaryRecords)
{
    struct Edge { const char *what; int rotation; double u, v, h; };
    const Edge edges[] = {
        {"v = 1", 0, 0.4, 1.0, 0.0},          {"v = 0", 0, 0.4, 0.0, 1.0},
        {"u = 1", 0, 1.0, 0.4, 1.0},          {"u = 0", 0, 0.0, 0.4, 0.0},
        {"v = 1 overrides u = 1", 0, 1.0, 1.0, 0.0},
        {"rotation 90, u = 1", 90, 1.0, 0.4, 1.0},
        {"rotation 90, u = 0", 90, 0.0, 0.4, 0.0},
        {"rotation 270, v = 0", 270, 0.4, 0.0, 0.0},
        {"rotation 180, v = 1", 180, 0.4, 1.0, 0.0},
    };
    for (int family : {7, 8})
        for (const Edge &e : edges) {
            KernelDerivs got;
            hfunc_deriv(e.u, e.v, family, e.rotation, 1.3, 0.0, &got);
            const std::string label = std::string(e.what) + ", family " + std::to_string(family);
            EXPECT_EQ(got.h, e.h) << label;
            EXPECT_EQ(got.dh_dpar, 0.0) << label;
            EXPECT_EQ(got.c, 0.0) << label;
            EXPECT_EQ(got.dc_dpar, 0.0) << label;
            EXPECT_EQ(got.dc_du, 0.0) << label;
            // hfunc has the same limits wherever u is inside (0, 1)
            if (e.u > 0.0 && e.u < 1.0) {
                EXPECT_EQ(hfunc(e.u, e.v, family, e.rotation, 1.3, 0.0), e.h) << label;
            }
        }
}
