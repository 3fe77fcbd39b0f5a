// The textbook references agree with each other where their forms meet:
// a copula is a distribution function with uniform margins.
#include <gtest/gtest.h>
#include "reference_copulas.h"

TEST(ReferenceCopulas, UniformMarginsForEveryFamilyAndRotation)
{
    struct Case { int family; double theta; };
    // Family 3 is tried with both signs of its parameter; families 0 and 1 are not in this table.
    const Case cases[] = {{2, 1.5}, {3, 4.0}, {3, -4.0}, {4, 1.7}, {5, 2.2},
                          {6, 3.0}, {7, 1.1}, {8, 1.4}, {9, 0.6}, {10, 0.0}};
    for (const Case &c : cases)
        for (int rot : {0, 90, 180, 270})
            for (double u : {0.1, 0.5, 0.8}) {
                // A copula moves by no more than its argument does, so stopping 1e-15 short of 1
                // shifts C(u, 1) = u far less than the 1e-9 allowed.
                EXPECT_NEAR((double) ref::copula_cdf(c.family, rot, c.theta, u, 1.0L - 1e-15L), u, 1e-9)
                    << "family " << c.family << " rotation " << rot << " u " << u;
                // Rotations 90 and 270 reflect one argument only, so the second margin needs its
                // own check.
                EXPECT_NEAR((double) ref::copula_cdf(c.family, rot, c.theta, 1.0L - 1e-15L, u), u, 1e-9)
                    << "family " << c.family << " rotation " << rot << " v " << u;
            }
}

TEST(ReferenceCopulas, GaussianDensityIsDerivativeOfConditional)
{
    const double rho = 0.6, u = 0.3, v = 0.7, step = 1e-6;
    // The truncation error is of order step squared, 1e-12, and rounding adds about 1e-16 / 1e-6 =
    // 1e-10, both well inside the 1e-6 tolerance.
    double fd = (ref::gauss_h(u + step, v, rho) - ref::gauss_h(u - step, v, rho)) / (2 * step);
    EXPECT_NEAR(fd, ref::gauss_density(u, v, rho), 1e-6);
    double fdt = (ref::t_h(u + step, v, rho, 4.0) - ref::t_h(u - step, v, rho, 4.0)) / (2 * step);
    EXPECT_NEAR(fdt, ref::t_density(u, v, rho, 4.0), 1e-6);
}
