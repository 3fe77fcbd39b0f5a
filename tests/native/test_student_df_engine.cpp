// The one-factor engine's derivatives in the Student t degrees of freedom
// (student_t_side_dnu() of a discrete row's side, student_t_log_density_dnu()
// of a continuous row, both on the quantiles and their derivatives as the
// engine prepares them) against the quad-precision reference of the
// h-function and density differenced in nu.
#include <cmath>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

#include "margin1factor_model.h"
#include "reference_student_df.h"

namespace {

// The engine's arguments for the Student t copula (rho, nu) with the
// derivative in nu asked for.
Margin1FactorArgs t_args(double rho, double nu)
{
    Margin1FactorArgs a = {};
    a.family = 1;
    a.par = rho;
    a.par2 = nu;
    a.t_constants = student_t_constants(nu);
    a.df_grad_on = true;
    student_t_prepare(&a);
    return a;
}

// |got - want| relative to |want|, or to 1e-3 of the derivative's natural
// size, scale / (nu (1 + nu)), where it crosses zero.
double error(double got, double want, double scale, double nu)
{
    return std::fabs(got - want) / (std::fabs(want) + 1e-3 * scale / (nu * (1.0 + nu)));
}

std::string describe(double rho, double nu, double u, double v)
{
    std::ostringstream s;
    s.precision(17);
    s << "rho " << rho << " nu " << nu << " at (" << u << ", " << v << ")";
    return s.str();
}

}  // namespace

// dh/dnu and d log c/dnu to 1e-7 of themselves, over degrees of freedom
// below and above the quantile solver's switches, weak, strong and negative
// correlation, and points in the tails (u near 1 given by its complement).
TEST(StudentDfEngine, MatchesQuadPrecisionReference)
{
    const double nus[] = {1.5, 4.0, 7.5, 30.0, 65.0, 200.0};
    const double rhos[] = {0.0, 0.45, -0.7, 0.95};
    struct Point { double u, ubar, v, vbar; };
    const Point points[] = {
        {0.3, 0.7, 0.6, 0.4},        {0.8, 0.2, 0.15, 0.85}, {0.5, 0.5, 0.3, 0.7},
        {1e-8, 1.0 - 1e-8, 0.4, 0.6}, {1.0 - 1e-9, 1e-9, 0.7, 0.3},
        {0.2, 0.8, 1e-6, 1.0 - 1e-6},
    };
    for (double nu : nus)
        for (double rho : rhos)
            for (const Point &p : points) {
                const std::string label = describe(rho, nu, p.u, p.v);
                const Margin1FactorArgs a = t_args(rho, nu);
                const double x = qt_solve_pair_far(p.u, p.ubar, nu);
                const double y = qt_solve_pair_far(p.v, p.vbar, nu);
                NodeScores n = node_pair(y, y);
                n.dy_pair = n.dy = student_t_score_dnu(a, y);
                const double dx = student_t_score_dnu(a, x);
                double dh_want, dc_want;
                refdf::t_df_derivs_q(p.u, p.ubar, p.v, p.vbar, rho, nu, &dh_want, &dc_want);
                const refdf::Copula at = refdf::t_copula_q(p.u, p.ubar, p.v, p.vbar, rho, nu);
                const double h_small = (double) (at.h > 0.5 ? at.h_complement : at.h);
                const double c = (double) at.c;

                const double dh = student_t_side_dnu(a, p.u, p.ubar, x, dx, n);
                EXPECT_LT(error(dh, dh_want, h_small, nu), 1e-7)
                    << label << " dh/dnu " << dh << " vs " << dh_want;
                const double dlog_c = student_t_log_density_dnu(x, y, rho, nu, dx, n.dy);
                EXPECT_LT(error(dlog_c * c, dc_want, c, nu), 1e-7)
                    << label << " dc/dnu " << dlog_c * c << " vs " << dc_want;
            }
}

// At the edges h is 0 or 1 whatever nu: no derivative.
TEST(StudentDfEngine, EdgesGiveZero)
{
    const Margin1FactorArgs a = t_args(0.5, 4.0);
    NodeScores n = node_pair(0.3, 0.3);
    n.dy_pair = 0.01;
    EXPECT_EQ(student_t_side_dnu(a, 0.0, 1.0, -INFINITY, 0.0, n), 0.0);
    EXPECT_EQ(student_t_side_dnu(a, 1.0, 0.0, INFINITY, 0.0, n), 0.0);
    EXPECT_EQ(pt_cdf_dn(0.0, 5.0, pt_log_beta_const(5.0), pt_log_beta_const_dn(5.0)), 0.0);
}
