// Copula densities of every family under every rotation code, against the
// mixed second difference of the textbook distribution function and against
// the textbook densities, plus total mass one and the boundary values.
#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include "kernels.h"
#include "reference_copulas.h"
#include "reference_densities.h"

namespace {

struct FamilyCase {
    const char *name;
    int family;
    double par, par2;
    bool rotates;  // the density applies the rotation code
};

const FamilyCase kFamilies[] = {
    {"Gaussian", 0, 0.6, 0.0, false},     {"Gaussian", 0, -0.4, 0.0, false},
    {"Student t", 1, 0.5, 4.0, false},    {"Student t", 1, -0.3, 7.5, false},
    {"Clayton", 2, 2.0, 0.0, true},       {"Clayton", 2, 0.7, 0.0, true},
    {"Frank", 3, 5.0, 0.0, false},        {"Frank", 3, -4.0, 0.0, false},
    {"Gumbel", 4, 2.5, 0.0, true},        {"Gumbel", 4, 1.3, 0.0, true},
    {"Joe", 5, 2.0, 0.0, true},           {"Plackett", 6, 4.0, 0.0, true},
    {"Plackett", 6, 0.3, 0.0, true},      {"Galambos", 7, 1.5, 0.0, true},
    {"Huesler-Reiss", 8, 2.0, 0.0, true}, {"FGM", 9, 0.7, 0.0, true},
    {"FGM", 9, -0.5, 0.0, true},          {"independence", 10, 0.0, 0.0, false},
};

const int kRotations[] = {0, 90, 180, 270};

struct Point { double u, v; };

// Interior points, where finite differences of the distribution function are
// accurate, and points near the edges for the closed-form comparison.
const Point kInteriorPoints[] = {{0.3, 0.6},   {0.1, 0.85},  {0.75, 0.2}, {0.5, 0.5},
                                 {0.05, 0.07}, {0.93, 0.96}, {0.02, 0.97}};
const Point kEdgePoints[] = {{1e-3, 0.999}, {0.999, 2e-3}, {1e-6, 0.5}, {0.4, 1.0 - 1e-6},
                             {1e-4, 2e-4}, {0.9995, 0.9999}};

std::string describe(const FamilyCase &f, int rotation, Point p)
{
    std::ostringstream out;
    out << f.name << " (par " << f.par << ", par2 " << f.par2 << "), rotation " << rotation
        << ", u " << p.u << ", v " << p.v;
    return out.str();
}

double density_of(const FamilyCase &f, int rotation, Point p)
{
    return copula_density(p.u, p.v, f.family, rotation, f.par, f.par2);
}

// Textbook density; the rotation code only where the family applies it.
double textbook_density(const FamilyCase &f, int rotation, Point p)
{
    switch (f.family) {
    case 0:  return ref::gauss_density(p.u, p.v, f.par);
    case 1:  return ref::t_density(p.u, p.v, f.par, f.par2);
    default: return (double) refdens::density(f.family, f.rotates ? rotation : 0, f.par, p.u, p.v);
    }
}

// Density from the textbook distribution functions: a central difference in
// u of the conditional distribution (Gaussian, Student t) or the mixed second
// difference of C (the others).
double difference_density(const FamilyCase &f, int rotation, Point p)
{
    const double step = 1e-5;
    switch (f.family) {
    case 0:
        return (ref::gauss_h(p.u + step, p.v, f.par) - ref::gauss_h(p.u - step, p.v, f.par)) /
               (2.0 * step);
    case 1:
        return (ref::t_h(p.u + step, p.v, f.par, f.par2) -
                ref::t_h(p.u - step, p.v, f.par, f.par2)) / (2.0 * step);
    default: {
        double edge = std::fmin(std::fmin(p.u, 1.0 - p.u), std::fmin(p.v, 1.0 - p.v));
        return ref::cdf_dudv(f.family, f.rotates ? rotation : 0, f.par, p.u, p.v,
                             std::fmin(1e-4, 1e-3 * edge));
    }
    }
}

TEST(CopulaDensity, MatchesDifferencesOfTextbookDistributionFunctions)
{
    for (const FamilyCase &f : kFamilies)
        for (int rotation : kRotations)
            for (Point p : kInteriorPoints) {
                double reference = difference_density(f, rotation, p);
                EXPECT_NEAR(density_of(f, rotation, p), reference, 1e-6 * (1.0 + reference))
                    << describe(f, rotation, p);
            }
}

TEST(CopulaDensity, MatchesTextbookDensities)
{
    std::vector<Point> points(std::begin(kInteriorPoints), std::end(kInteriorPoints));
    points.insert(points.end(), std::begin(kEdgePoints), std::end(kEdgePoints));
    for (const FamilyCase &f : kFamilies)
        for (int rotation : kRotations)
            for (Point p : points) {
                double reference = textbook_density(f, rotation, p);
                EXPECT_NEAR(density_of(f, rotation, p), reference, 1e-9 * reference + 1e-13)
                    << describe(f, rotation, p);
            }
}

// Total mass one over the unit square, on a tensor rule whose panels shrink
// towards the edges, so that mass near a corner is not missed.
double total_mass(const refdens::Rule &rule, int family, int rotation, double par, double par2)
{
    double total = 0.0;
    for (size_t i = 0; i < rule.nodes.size(); ++i)
        for (size_t j = 0; j < rule.nodes.size(); ++j)
            total += rule.weights[i] * rule.weights[j] *
                     copula_density(rule.nodes[i], rule.nodes[j], family, rotation, par, par2);
    return total;
}

TEST(CopulaDensity, IntegratesToOne)
{
    const refdens::Rule rule = refdens::graded_gauss_legendre(10, 8);
    for (const FamilyCase &f : kFamilies)
        for (int rotation : kRotations) {
            if (!f.rotates && rotation != 0) continue;
            EXPECT_NEAR(total_mass(rule, f.family, rotation, f.par, f.par2), 1.0, 1e-6)
                << f.name << " par " << f.par << " rotation " << rotation;
        }
}

// ---- boundary values and codes ---------------------------------------------

TEST(CopulaDensity, IndependenceIsExactlyOneEverywhere)
{
    for (double u : {0.3, -2.0, 0.0, 1.0, 7.5, std::nan("")})
        for (int rotation : {0, 90, 180, 270, 45})
            EXPECT_EQ(copula_density(u, 0.4, 10, rotation, 3.0, 2.0), 1.0) << u;
    EXPECT_EQ(copula_density(0.2, -1.0, 10, 0, NAN, NAN), 1.0);
}

TEST(CopulaDensity, UnknownFamilyCodesGiveNaN)
{
    for (int family : {11, -1, 1000, INT_MIN})
        for (int rotation : {0, 90})
            EXPECT_TRUE(std::isnan(copula_density(0.3, 0.6, family, rotation, 1.5, 4.0)))
                << family;
}

TEST(CopulaDensity, RotationCodesOutsideTheTableActAs270)
{
    const Point p = {0.3, 0.8};
    for (const FamilyCase &f : kFamilies) {
        double c270 = density_of(f, 270, p);
        for (int rotation : {45, -90, 1, 360, INT_MAX})
            EXPECT_EQ(density_of(f, rotation, p), c270) << describe(f, rotation, p);
        if (!f.rotates) {
            for (int rotation : {0, 90, 180})
                EXPECT_EQ(density_of(f, rotation, p), c270) << describe(f, rotation, p);
        }
    }
}

TEST(CopulaDensity, FarlieGumbelMorgensternValues)
{
    EXPECT_DOUBLE_EQ(copula_density(0.25, 0.25, 9, 0, 0.5, 0.0), 9.0 / 8.0);
    EXPECT_DOUBLE_EQ(copula_density(0.25, 0.25, 9, 90, 0.5, 0.0), 7.0 / 8.0);
    EXPECT_DOUBLE_EQ(copula_density(0.25, 0.25, 9, 180, 0.5, 0.0), 9.0 / 8.0);
    EXPECT_DOUBLE_EQ(copula_density(0.25, 0.25, 9, 270, 0.5, 0.0), 7.0 / 8.0);
    EXPECT_DOUBLE_EQ(copula_density(0.25, 0.25, 9, 45, 0.5, 0.0), 7.0 / 8.0);
}

TEST(CopulaDensity, IndependenceCasesOfParametricFamilies)
{
    for (Point p : kInteriorPoints) {
        EXPECT_NEAR(copula_density(p.u, p.v, 0, 0, 0.0, 0.0), 1.0, 1e-13);
        EXPECT_NEAR(copula_density(p.u, p.v, 6, 0, 1.0, 0.0), 1.0, 1e-14);
        EXPECT_TRUE(std::isnan(copula_density(p.u, p.v, 3, 0, 0.0, 0.0)));
    }
}

// An h-value of the level above that rounds to exactly 0 or 1 reaches the
// density as an argument on the edge of the square. Every family must give a
// finite value there, the one it has just inside the edge (1e-15 away, where
// every formula is finite) up to the variation of the density over that last
// stretch; a NaN would make a whole likelihood NaN. (Galambos's formula is a
// difference of terms near 1 at its upper edge and leaves rounding noise of
// order 1e-14 around a value of that order, either sign.)
TEST(CopulaDensity, EdgeArgumentsGiveTheValueJustInside)
{
    for (const FamilyCase &f : kFamilies)
        for (int rotation : kRotations)
            for (double w : {0.0022, 0.4, 0.9978})
                for (double edge : {0.0, 1.0}) {
                    const double inside = edge == 0.0 ? 1e-15 : 1.0 - 1e-15;
                    const double on_u = copula_density(edge, w, f.family, rotation, f.par, f.par2);
                    const double on_v = copula_density(w, edge, f.family, rotation, f.par, f.par2);
                    const double near_u = copula_density(inside, w, f.family, rotation, f.par, f.par2);
                    const double near_v = copula_density(w, inside, f.family, rotation, f.par, f.par2);
                    EXPECT_TRUE(std::isfinite(on_u) && on_u > -1e-13)
                        << f.name << " rotation " << rotation << " c(" << edge << ", " << w << ") = " << on_u;
                    EXPECT_TRUE(std::isfinite(on_v) && on_v > -1e-13)
                        << f.name << " rotation " << rotation << " c(" << w << ", " << edge << ") = " << on_v;
                    // the densities vary slowly near the edges: within a factor
                    // of 3 over the last 1e-15, or both below about 1e-6
                    auto log_ratio = [](double a, double b) {
                        return std::fabs(std::log((std::fabs(a) + 1e-6) / (b + 1e-6)));
                    };
                    EXPECT_LT(log_ratio(on_u, near_u), std::log(3.0))
                        << f.name << " rotation " << rotation << " u " << edge << " v " << w
                        << ": " << on_u << " vs " << near_u;
                    EXPECT_LT(log_ratio(on_v, near_v), std::log(3.0))
                        << f.name << " rotation " << rotation << " u " << w << " v " << edge
                        << ": " << on_v << " vs " << near_v;
                }
    // outside the square nothing is moved: the formulas decide
    EXPECT_TRUE(std::isnan(copula_density(1.5, 0.4, 0, 0, 0.5, 0.0)));
    EXPECT_TRUE(std::isnan(copula_density(-0.5, 0.4, 1, 0, 0.5, 4.0)));
}

// ---- Clayton near the corner and at large theta -----------------------------

TEST(ClaytonDensity, FiniteAndAccurateNearTheLowerCorner)
{
    struct Case { double u, v, theta; int rotation; };
    const Case cases[] = {
        {5e-5, 5e-4, 2.0, 0},     {5e-5, 5e-5, 2.0, 0},    {1e-9, 3e-9, 2.0, 0},
        {1e-4, 1e-4, 100.0, 0},   {0.3, 0.32, 101.0, 0},   {0.5, 0.5, 150.0, 0},
        {5e-5, 6e-5, 150.0, 0},   {0.2, 1e-300, 0.5, 0},   {0.99999, 0.3, 2.0, 90},
        {0.99995, 0.99999, 3.0, 180}, {2e-5, 0.999995, 1.5, 270}, {1e-3, 0.7, 1e-9, 0},
    };
    for (const Case &k : cases) {
        double a = k.rotation == 90 || k.rotation == 180 ? 1.0 - k.u : k.u;
        double b = k.rotation == 180 || k.rotation == 270 ? 1.0 - k.v : k.v;
        double c = copula_density(k.u, k.v, 2, k.rotation, k.theta, 0.0);
        EXPECT_LT(refdens::relative_error(c, refdens::clayton_c(a, b, k.theta)), 1e-12)
            << "u " << k.u << " v " << k.v << " theta " << k.theta << " rotation " << k.rotation
            << ": " << c;
    }
    EXPECT_NEAR(copula_density(5e-5, 5e-4, 2, 0, 2.0, 0.0), 58.5, 0.05);
    EXPECT_NEAR(copula_density(5e-5, 5e-5, 2, 0, 2.0, 0.0), 10607.0, 1.0);
}

// Away from the corner and from large theta the log-scale form gives the
// direct power form's values to rounding.
TEST(ClaytonDensity, AgreesWithDirectFormAtOrdinaryPoints)
{
    for (double theta : {0.3, 1.0, 2.0, 7.0, 20.0})
        for (double u : {1e-3, 0.05, 0.3, 0.6, 0.95})
            for (double v : {2e-3, 0.1, 0.5, 0.9}) {
                double a = std::pow(u, -theta), b = std::pow(v, -theta);
                double direct = (1.0 + theta) * std::pow(a + b - 1.0, -1.0 / theta - 2.0) * a * b / (u * v);
                EXPECT_NEAR(clayton_density(u, v, theta), direct, 1e-12 * direct)
                    << "theta " << theta << " u " << u << " v " << v;
            }
}

TEST(ClaytonDensity, MassNearACornerIsKept)
{
    const refdens::Rule rule = refdens::graded_gauss_legendre(24, 12);
    for (double theta : {2.0, 6.0})
        for (int rotation : kRotations)
            EXPECT_NEAR(total_mass(rule, 2, rotation, theta, 0.0), 1.0, 1e-7)
                << "theta " << theta << " rotation " << rotation;
}

TEST(ClaytonDensity, ZeroThetaIsIndependence)
{
    EXPECT_EQ(copula_density(0.3, 0.7, 2, 0, 0.0, 0.0), 1.0);
    EXPECT_EQ(copula_density(0.3, 0.7, 2, 90, 0.0, 0.0), 1.0);
}

}  // namespace
