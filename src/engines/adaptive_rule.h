// Adaptive Gauss-Hermite rules, one per cluster (or per row).
//
// A latent factor V, uniform on (0,1), is V = Phi(Z) with Z standard normal,
// so an integral of a likelihood l(v) over (0,1) is
//
//   int l(Phi(z)) phi(z) dz = int exp(G(z)) dz,  G(z) = log l(Phi(z)) - z^2/2.
//
// The rule is centred at the mode mu of G and scaled by s = (-G''(mu))^(-1/2):
// with x_k, w_k the Gauss-Hermite rule of the standard normal (weights summing
// to 1), the nodes are z_k = mu + s x_k and
//
//   int exp(G(z)) dz ~ sum_k W_k l(Phi(z_k)),  W_k = w_k s phi(z_k) / phi(x_k).
//
// When exp(G) is a normal density times a polynomial of degree below 2n the
// rule is exact; a Gaussian integrand is integrated exactly by any n.
//
// The mode is found by Newton's method on G with central differences for G'
// and G'' (step 1e-3 times the current scale estimate, so that an integrand
// that is itself a quadrature, as in the bi-factor model, is not
// differentiated below its own accuracy), safeguarded by a unit ascent step where G is not concave and by
// halving a step that lowers G. Each node is carried with its complement,
// v_k = Phi(z_k) and vbar_k = Phi(-z_k), both from erfc (or the larger of
// the two as 1 minus the smaller), so that neither rounds to 0 or 1 where
// doubles still hold them: the likelihood is given
// (v, vbar) and a cluster far in either tail keeps its rule. The centre is
// kept within +-centre_cap and a node beyond +-node_cap (RuleRange), where
// Phi(-|z|) nears the smallest normal double, is dropped (weight 0, the node itself
// put at the cap). The weight's ratio phi(z_k) / phi(x_k) is one exp of
// (x_k^2 - z_k^2) / 2, so that phi(z_k) far in a tail does not underflow
// before the ratio is taken.
#ifndef TALVRETH_ENGINES_ADAPTIVE_RULE_H
#define TALVRETH_ENGINES_ADAPTIVE_RULE_H

#include <cmath>
#include <initializer_list>

// How far the rule may reach: |mu| at most centre_cap, a node beyond
// +-node_cap dropped. kWideRange reaches where doubles end, Phi(-37.5) =
// 5e-308, for likelihoods that take each node with its complement;
// kNarrowRange keeps every node's v below 1 (Phi(8) = 1 - 6e-16) for those
// that form 1 - v from v.
// complements: the likelihood reads each node's complement (node_cdf()).
// one_tail: v and vbar are formed from the smaller of the two alone
// (node_cdf_pair()), the same precision from one erfc instead of two.
struct RuleRange {
    double centre_cap;
    double node_cap;
    bool complements;
    bool one_tail = false;
};
constexpr RuleRange kWideRange = {35.0, 37.5, true};
constexpr RuleRange kWideRangeOneTail = {35.0, 37.5, true, true};
constexpr RuleRange kNarrowRange = {6.0, 8.0, false};
constexpr double kScanNear = 8.0;    // the coarse scan's first range, |t| <=
constexpr double kModeStep = 1e-3;   // difference step for G' and G'', times s
constexpr double kModeTol = 1e-6;    // stop once |Newton step| < kModeTol * s
constexpr double kMaxStep = 2.0;     // longest step on the normal scale
constexpr int kMaxHalvings = 30;
constexpr int kRowNewtonGiven = 50;  // row searches under given cluster rules
constexpr double kSqrtHalf = 0.70710678118654752440;

inline double normal_cdf(double z)
{
    return 0.5 * std::erfc(-z * kSqrtHalf);
}

// Phi(z) as a node of a rule that carries complements: below 1 even where
// it rounds to 1 (z above 8.3), as the largest double below 1, so that the
// kernels, which take an argument of exactly 1 for the edge, read the node
// as inside (0, 1) and form their values from its complement Phi(-z).
inline double node_cdf(double z)
{
    const double p = normal_cdf(z);
    return p < 1.0 ? p : 1.0 - 0x1p-53;
}

// Phi(z) and Phi(-z) from one erfc: the smaller, Phi(-|z|), to full
// precision, and the larger as 1 minus it (which lies in [1/2, 1), so that
// the subtraction loses nothing), kept below 1 as node_cdf() keeps it.
inline void node_cdf_pair(double z, double *v, double *vbar)
{
    const double small = normal_cdf(-std::fabs(z));
    double large = 1.0 - small;
    if (!(large < 1.0)) large = 1.0 - 0x1p-53;
    *v = z > 0.0 ? large : small;
    *vbar = z > 0.0 ? small : large;
}

// Phi(z) and Phi(-z) as a rule of this range gives them to its likelihood.
inline void range_cdf_pair(RuleRange range, double z, double *v, double *vbar)
{
    if (range.one_tail) {
        node_cdf_pair(z, v, vbar);
    } else if (range.complements) {
        *v = node_cdf(z);
        *vbar = node_cdf(-z);
    } else {
        *v = normal_cdf(z);
        *vbar = 1.0 - *v;
    }
}

inline double clamp_to(double x, double cap)
{
    return x > cap ? cap : (x < -cap ? -cap : x);
}

// Where G is skewed (tail-dependent copulas) the curvature at the mode
// gives the sd of the narrower side, and a rule of that scale misses the
// wider side's mass: the integrand over the weight grows there like
// exp(c x^2). For continuous data the scale is therefore widened to the
// larger of the one-sided sds sigma = d / sqrt(2 (G(mu) - G(mu +- d))) seen
// at distances d = kWidenAt * s on either side (for a normal integrand these
// equal s), and at most kMaxScale. (For discrete data, whose integrands are
// cut off rather than skewed, widening was measured to do more harm than
// good, and the scale stays that of the curvature.)
constexpr double kWidenAt[] = {1.5, 3.0};
constexpr double kMaxScale = 2.0;

template <class Integrand>
double widened_scale(Integrand G, double mu, double g_mu, double s)
{
    double widest = s;
    for (double k : kWidenAt)
        for (double d : {-k * s, k * s}) {
            const double drop = g_mu - G(mu + d);
            if (!(drop > 0.0)) return kMaxScale > widest ? kMaxScale : widest;
            const double sigma = std::fabs(d) / std::sqrt(2.0 * drop);
            if (sigma > widest) widest = sigma;
        }
    return widest < kMaxScale ? widest : kMaxScale;
}

// Centre and scale of the rule for exp(G), G(z) = log_lik(Phi(z)) - z^2/2,
// where log_lik(v, vbar) is the log-likelihood at factor value v, vbar = 1 - v. Starts from
// *centre (0 if it is not finite) and takes at most max_iter Newton steps.
// When G has no finite curvature (for instance NaN from the kernels), the
// centre stays where the search stopped and the scale is 1. With widen, the
// scale is widened as widened_scale() says.
template <class LogLik>
void find_mode(LogLik log_lik, int max_iter, bool widen, RuleRange range,
               double *centre, double *scale)
{
    const double cap = range.centre_cap;
    const double near = kScanNear < cap ? kScanNear : cap;
    auto G = [&log_lik, range](double z) {
        double v, vbar;
        range_cdf_pair(range, z, &v, &vbar);
        return log_lik(v, vbar) - 0.5 * z * z;
    };
    double z = std::isfinite(*centre) ? clamp_to(*centre, cap) : 0.0;
    double s = 1.0;
    bool converged = false;
    double g0 = G(z);
    // A start where the integrand vanishes (or is not a number) gives Newton
    // nothing to go by: start instead from the best of a coarse scan in unit
    // steps, over |t| <= kScanNear and, only if nothing there is finite,
    // over the rest of the centre's range.
    auto scan = [&G, &z, &g0](double lo, double hi) {
        for (double t = lo; t <= hi; t += 1.0) {
            const double gt = G(t);
            if (std::isfinite(gt) && !(std::isfinite(g0) && gt <= g0)) {
                z = t;
                g0 = gt;
            }
        }
    };
    if (!std::isfinite(g0)) {
        scan(-near, near);
        if (!std::isfinite(g0)) {
            scan(-cap, -near - 1.0);
            scan(near + 1.0, cap);
        }
    }
    for (int it = 0; it < max_iter && std::isfinite(g0); ++it) {
        const double h = kModeStep * s;
        const double gp = G(z + h), gm = G(z - h);
        const double d1 = (gp - gm) / (2.0 * h);
        const double d2 = (gp - 2.0 * g0 + gm) / (h * h);
        if (!std::isfinite(d1) || !std::isfinite(d2)) break;
        double step;
        if (d2 < 0.0) {
            s = 1.0 / std::sqrt(-d2);
            step = -d1 / d2;
            if (std::fabs(step) < kModeTol * s) {
                z = clamp_to(z + step, cap);
                converged = true;
                break;
            }
            // Within half a scale of the mode G is close to its quadratic:
            // take the step as it is (a test of G there would only see
            // rounding).
            if (std::fabs(step) < 0.5 * s) {
                z = clamp_to(z + step, cap);
                g0 = G(z);
                continue;
            }
        } else {
            step = d1 > 0.0 ? 1.0 : -1.0;
        }
        step = clamp_to(step, kMaxStep);
        // Halve the step until G does not fall (by more than rounding).
        double z_new = z, g_new = g0;
        for (int k = 0; k < kMaxHalvings; ++k, step *= 0.5) {
            z_new = clamp_to(z + step, cap);
            g_new = G(z_new);
            if (g_new >= g0 - 1e-12 * (1.0 + std::fabs(g0))) break;
        }
        if (!(g_new >= g0 - 1e-12 * (1.0 + std::fabs(g0))) || z_new == z) break;
        z = z_new;
        g0 = g_new;
    }
    *centre = z;
    *scale = s;
    if (!std::isfinite(g0)) return;
    // The scale from the curvature at the centre itself, so that it does not
    // depend on the path of the search (a warm start gives the same rule).
    // A converged search measured it within kModeTol * s of the centre.
    double g_mode = g0;
    if (!converged) {
        const double h = kModeStep * s;
        g_mode = G(z);
        const double d2 = (G(z + h) - 2.0 * g_mode + G(z - h)) / (h * h);
        if (std::isfinite(d2) && d2 < 0.0) s = 1.0 / std::sqrt(-d2);
        *scale = s;
    }
    if (widen && std::isfinite(g_mode)) *scale = widened_scale(G, z, g_mode, s);
}

// The search of find_mode() for a likelihood that gives its own derivatives
// on the normal scale: log_lik_z(z, &d1, &d2) returns log l(Phi(z)) and
// writes its first and second derivatives in z, all three from one pass
// over the rows, so that a Newton step costs one evaluation instead of the
// three of the differences. The same steps, safeguards and stopping rule
// as find_mode(); the scale is (-G'')^(-1/2) at the centre (at the last
// point before a converged step, within kModeTol * s of it). Returns false,
// with centre and scale as they were given, as soon as a value or
// derivative is not finite (a likelihood beyond the range where its
// derivatives are formed): the caller then searches with find_mode().
template <class LogLikZ>
bool find_mode_analytic(LogLikZ log_lik_z, int max_iter, RuleRange range,
                        double *centre, double *scale)
{
    const double cap = range.centre_cap;
    struct Point {
        double z, g, g1, g2;
    };
    auto at = [&log_lik_z](double z, Point *p) {
        double d1 = 0.0, d2 = 0.0;
        const double l = log_lik_z(z, &d1, &d2);
        *p = {z, l - 0.5 * z * z, d1 - z, d2 - 1.0};
        return std::isfinite(p->g) && std::isfinite(p->g1) && std::isfinite(p->g2);
    };
    Point p;
    if (!at(std::isfinite(*centre) ? clamp_to(*centre, cap) : 0.0, &p)) return false;
    double s = 1.0;
    double z_out = p.z;
    bool converged = false;
    for (int it = 0; it < max_iter; ++it) {
        double step;
        if (p.g2 < 0.0) {
            s = 1.0 / std::sqrt(-p.g2);
            step = -p.g1 / p.g2;
            if (std::fabs(step) < kModeTol * s) {
                z_out = clamp_to(p.z + step, cap);
                converged = true;
                break;
            }
            if (std::fabs(step) < 0.5 * s) {
                if (!at(clamp_to(p.z + step, cap), &p)) return false;
                z_out = p.z;
                continue;
            }
        } else {
            step = p.g1 > 0.0 ? 1.0 : -1.0;
        }
        step = clamp_to(step, kMaxStep);
        Point q = p;
        bool rose = false;
        for (int k = 0; k < kMaxHalvings; ++k, step *= 0.5) {
            if (!at(clamp_to(p.z + step, cap), &q)) return false;
            if (q.g >= p.g - 1e-12 * (1.0 + std::fabs(p.g))) {
                rose = true;
                break;
            }
        }
        if (!rose || q.z == p.z) break;
        p = q;
        z_out = p.z;
    }
    if (!converged) {
        if (!(p.g2 < 0.0)) return false;
        s = 1.0 / std::sqrt(-p.g2);
    }
    *centre = z_out;
    *scale = s;
    return true;
}

// W_k = w_k s phi(z_k) / phi(x_k) of standard node x_k, weight w_k. The
// outer nodes of a rule of a few hundred nodes (|x_k| beyond 38) have
// weights that underflow to 0 or to subnormals while exp((x_k^2 - z_k^2) / 2)
// of a narrow rule overflows: the product, 0 * Inf = NaN or Inf, is then
// formed from log w_k, so that such a node weighs what it should (0 where
// w_k is 0).
inline double adapted_weight(double x, double w, double z, double scale)
{
    const double ratio = std::exp(0.5 * (x * x - z * z));
    if (std::isfinite(ratio)) return w * scale * ratio;
    if (!(w > 0.0)) return 0.0;
    return scale * std::exp(std::log(w) + 0.5 * (x * x - z * z));
}

// The adapted rule: nodes v_k = Phi(z_k) on (0,1), their complements
// node_bars[k] = Phi(-z_k) (if node_bars is not null), both by node_cdf()
// where the range says the likelihood reads complements, and weights W_k for integrals over (0,1) against
// the uniform density, from the standard normal Gauss-Hermite rule
// x[0..n-1], w[0..n-1].
inline void adapted_rule(double centre, double scale, const double *x,
                         const double *w, int n, RuleRange range,
                         double *nodes, double *node_bars, double *weights)
{
    const double cap = range.node_cap;
    for (int k = 0; k < n; ++k) {
        const double z = centre + scale * x[k];
        const double zc = clamp_to(z, cap);
        double vbar;
        range_cdf_pair(range, zc, &nodes[k], &vbar);
        if (node_bars) node_bars[k] = vbar;
        weights[k] = std::fabs(z) > cap ? 0.0 : adapted_weight(x[k], w[k], z, scale);
    }
}

// A centre and scale given by the caller, made usable: a centre that is not
// finite becomes 0, a scale that is not finite and positive becomes 1.
inline void sanitise_rule(RuleRange range, double *centre, double *scale)
{
    *centre = std::isfinite(*centre) ? clamp_to(*centre, range.centre_cap) : 0.0;
    if (!(std::isfinite(*scale) && *scale > 0.0)) *scale = 1.0;
}

#endif
