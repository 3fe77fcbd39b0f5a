// The Student t copula's derivatives in its degrees of freedom
// (student_t_deriv_df, student_t_deriv_df_pair): against a quad-precision
// reference (the textbook h-function and density on the t distribution
// function from its incomplete beta function, differenced in nu), against Richardson-extrapolated differences of the
// library's own h-function and density, and at the edges.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "kernels.h"
#include "reference_student_df.h"

namespace {

struct Case {
    double rho, nu, u, ubar, v, vbar;
};

std::string describe(const Case &k)
{
    std::ostringstream s;
    s.precision(17);
    s << "rho " << k.rho << " nu " << k.nu << " at (" << k.u << " [" << k.ubar << "], " << k.v
      << " [" << k.vbar << "])";
    return s.str();
}

// A table over the degrees of freedom (the quantile solver's small ones,
// both sides of 64, where the tail is taken from the incomplete beta
// function of the kernel's own), weak, strong and negative correlation,
// and points near the edges (u near 1 given by its complement).
std::vector<Case> moderate_cases()
{
    std::vector<Case> cases;
    const double nus[] = {0.5, 1.0, 2.5, 4.0, 7.5, 30.0, 63.0, 65.0, 200.0, 1e3};
    const double rhos[] = {0.0, 0.45, -0.7, 0.97};
    struct Point { double u, ubar, v, vbar; };
    const Point points[] = {
        {0.3, 0.7, 0.6, 0.4},       {0.8, 0.2, 0.15, 0.85},  {0.5, 0.5, 0.5, 0.5},
        {1e-8, 1.0 - 1e-8, 0.4, 0.6}, {1.0 - 1e-9, 1e-9, 0.7, 0.3},
        {0.2, 0.8, 1e-6, 1.0 - 1e-6}, {0.6, 0.4, 1.0 - 1e-6, 1e-6},
    };
    for (double nu : nus)
        for (double rho : rhos)
            for (const Point &p : points) cases.push_back({rho, nu, p.u, p.ubar, p.v, p.vbar});
    return cases;
}

struct Derivs {
    double dh, dc;
};

Derivs kernel(const Case &k)
{
    Derivs d;
    student_t_deriv_df_pair(k.u, k.ubar, k.v, k.vbar, k.rho, k.nu, &d.dh, &d.dc);
    return d;
}

// The reference and the scale of its smaller h side and its density.
struct Reference {
    double dh, dc, h_small, c;
};

Reference reference(const Case &k)
{
    Reference r;
    refdf::t_df_derivs_q(k.u, k.ubar, k.v, k.vbar, k.rho, k.nu, &r.dh, &r.dc);
    const refdf::Copula at = refdf::t_copula_q(k.u, k.ubar, k.v, k.vbar, k.rho, k.nu);
    r.h_small = (double) (at.h > 0.5 ? at.h_complement : at.h);
    r.c = (double) at.c;
    return r;
}

// |got - want| relative to |want|, or to 1e-3 of the derivative's natural
// size, scale / (nu (1 + nu)), where it crosses zero.
double error(double got, double want, double scale, double nu)
{
    return std::fabs(got - want) / (std::fabs(want) + 1e-3 * scale / (nu * (1.0 + nu)));
}

// d log f / d log nu by central differences at steps s, s/2, ..., s/16,
// extrapolated by Richardson's rule.
template <class F>
double richardson_log_nu(F f, double nu, double s)
{
    double d[5];
    for (int i = 0; i < 5; ++i) {
        const double step = s / (1 << i);
        d[i] = (std::log(f(nu * std::exp(step))) - std::log(f(nu * std::exp(-step)))) /
               (2.0 * step);
    }
    for (int level = 1; level < 5; ++level)
        for (int i = 4; i >= level; --i) d[i] += (d[i] - d[i - 1]) / (std::pow(4.0, level) - 1.0);
    return d[4];
}

}  // namespace

// Both derivatives against the quad-precision reference, to 5e-8 of
// themselves (the numerical derivative of the tail, the only part not in
// closed form, is good to about 1e-10 at these nu; the worst case measured
// is 7e-9).
TEST(StudentTDerivDf, MatchesQuadPrecisionReference)
{
    const double tolerance = 5e-8;
    for (const Case &k : moderate_cases()) {
        const std::string label = describe(k);
        const Derivs got = kernel(k);
        const Reference want = reference(k);
        EXPECT_LT(error(got.dh, want.dh, want.h_small, k.nu), tolerance)
            << label << " dh/dnu " << got.dh << " vs " << want.dh;
        EXPECT_LT(error(got.dc, want.dc, want.c, k.nu), tolerance)
            << label << " dc/dnu " << got.dc << " vs " << want.dc;
    }
}

// Large degrees of freedom, where the copula is Gaussian up to terms of
// 1/nu and the derivatives vanish as 1/nu^2: the error of nu times the
// derivative of log h (of its smaller side) and of log c stays below 1e-6
// (measured: 1e-7), against values of the order of 1/nu.
TEST(StudentTDerivDf, LargeDegreesOfFreedom)
{
    for (double nu : {1e4, 1e5, 1e6})
        for (double rho : {0.3, -0.8, 0.97})
            for (double u : {1e-6, 0.05, 0.5, 0.9})
                for (double v : {0.01, 0.45, 0.8}) {
                    const Case k = {rho, nu, u, 1.0 - u, v, 1.0 - v};
                    const std::string label = describe(k);
                    const Derivs got = kernel(k);
                    const Reference want = reference(k);
                    EXPECT_LT(nu * std::fabs(got.dh - want.dh) / want.h_small, 1e-6)
                        << label << " dh/dnu " << got.dh << " vs " << want.dh;
                    EXPECT_LT(nu * std::fabs(got.dc - want.dc) / want.c, 1e-6)
                        << label << " dc/dnu " << got.dc << " vs " << want.dc;
                }
}

// Against Richardson-extrapolated differences in log nu of the library's
// hfunc_full (or hfunc_complement, the smaller side) and copula_density_full,
// whose own rounding limits the comparison to about 1e-7.
TEST(StudentTDerivDf, AgreesWithDifferencesOfTheLibrarysKernels)
{
    const double tolerance = 1e-6;
    for (const Case &k : moderate_cases()) {
        if (k.nu > 100.0) continue;
        const std::string label = describe(k);
        const Derivs got = kernel(k);
        const double h = hfunc_full(k.u, k.ubar, k.v, k.vbar, 1, 0, k.rho, k.nu);
        const bool upper = h > 0.5;
        auto side = [&](double nu) {
            return upper ? hfunc_complement(k.u, k.ubar, k.v, k.vbar, 1, 0, k.rho, nu)
                         : hfunc_full(k.u, k.ubar, k.v, k.vbar, 1, 0, k.rho, nu);
        };
        auto density = [&](double nu) {
            return copula_density_full(k.u, k.ubar, k.v, k.vbar, 1, 0, k.rho, nu);
        };
        const double h_small = side(k.nu), c = density(k.nu);
        const double dh = (upper ? -1.0 : 1.0) * h_small *
                          richardson_log_nu(side, k.nu, 0.05) / k.nu;
        const double dc = c * richardson_log_nu(density, k.nu, 0.05) / k.nu;
        EXPECT_LT(error(got.dh, dh, h_small, k.nu), tolerance)
            << label << " dh/dnu " << got.dh << " vs " << dh;
        EXPECT_LT(error(got.dc, dc, c, k.nu), tolerance)
            << label << " dc/dnu " << got.dc << " vs " << dc;
    }
}

// u at its edges gives 0 (h is 0 or 1 for every nu); v exactly at 0 or 1
// is moved inside as the derivative kernel does; the plain form is the pair
// form with the complements 1 - u and 1 - v; NaN passes.
TEST(StudentTDerivDf, EdgesAndForms)
{
    for (double u : {0.0, 1.0, -0.5}) {
        double dh = -1.0, dc = -1.0;
        student_t_deriv_df(u, 0.4, 0.5, 4.0, &dh, &dc);
        EXPECT_EQ(dh, 0.0) << u;
        EXPECT_EQ(dc, 0.0) << u;
    }
    double dh = -1.0, dc = -1.0;
    student_t_deriv_df_pair(1.0, 0.0, 0.4, 0.6, 0.5, 4.0, &dh, &dc);
    EXPECT_EQ(dh, 0.0);
    EXPECT_EQ(dc, 0.0);

    double at_edge[2], inside[2];
    student_t_deriv_df(0.3, 0.0, 0.5, 4.0, &at_edge[0], &at_edge[1]);
    student_t_deriv_df(0.3, 1e-5, 0.5, 4.0, &inside[0], &inside[1]);
    EXPECT_EQ(at_edge[0], inside[0]);
    EXPECT_EQ(at_edge[1], inside[1]);
    student_t_deriv_df(0.3, 1.0, 0.5, 4.0, &at_edge[0], &at_edge[1]);
    student_t_deriv_df(0.3, 0.99999, 0.5, 4.0, &inside[0], &inside[1]);
    EXPECT_EQ(at_edge[0], inside[0]);
    EXPECT_EQ(at_edge[1], inside[1]);

    for (const Case &k : {Case{0.4, 3.0, 0.2, 0.8, 0.7, 0.3}, Case{-0.6, 12.0, 0.9, 0.1, 0.1, 0.9}}) {
        double plain[2], pair[2];
        student_t_deriv_df(k.u, k.v, k.rho, k.nu, &plain[0], &plain[1]);
        student_t_deriv_df_pair(k.u, 1.0 - k.u, k.v, 1.0 - k.v, k.rho, k.nu, &pair[0], &pair[1]);
        EXPECT_EQ(plain[0], pair[0]) << describe(k);
        EXPECT_EQ(plain[1], pair[1]) << describe(k);
    }

    student_t_deriv_df(0.3, 0.4, 0.5, NAN, &dh, &dc);
    EXPECT_TRUE(std::isnan(dh) && std::isnan(dc));
    student_t_deriv_df(NAN, 0.4, 0.5, 4.0, &dh, &dc);
    EXPECT_TRUE(std::isnan(dh) && std::isnan(dc));
}
