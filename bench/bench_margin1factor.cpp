// One call of margin1factor_negloglik_grad on 1000 clusters of 20 rows with
// 25 quadrature nodes: Gaussian and Student t copulas, continuous data with
// the two-parameter margin gradient and binary data, on 1 and 2 threads.
// Arguments: family (0 Gaussian, 1 Student t), continuous (1) or binary (0),
// thread count.
//
// The same data through margin1factor_negloglik_grad_adaptive (25-node
// Gauss-Hermite rule per cluster, binary data with the complements of their
// scores, as R passes them): the rules searched from the previous call's
// centres (an optimiser's warm start) or taken as given. Arguments: family,
// continuous or binary, search (1) or given (0), thread count.
//
// Binary probit data with a row covariate (every row's scores distinct, so
// that no row is memoised) through the adaptive routine under the Gaussian,
// Clayton, Frank, Gumbel and Joe copulas, as a fit evaluates it: 2000
// clusters of 10 rows, 15 nodes, rules searched from the previous call's
// centres, the rows' score derivatives asked for, one thread. Argument:
// family.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engines.h"

namespace {

constexpr int kClusters = 1000, kRows = 20, kNodes = 25;

double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }
double normal_density(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI); }

// Data of a one-factor Gaussian model with standard normal margins (rho =
// 0.6); binary data cut at 0.3 (P(Y = 1) = 1 - pnorm(0.3)). The cost does
// not depend on the rule, so Chebyshev points with equal weights stand in
// for Gauss-Legendre.
struct Data {
    std::vector<double> u, f, du1, du2, dd1, dd2;
    std::vector<int> row_index, cluster_start;
    std::vector<double> nodes, weights;
    std::vector<double> u_bar, x, w;  // complements; Gauss-Hermite rule
};

Data make_data(bool continuous)
{
    Data d;
    std::mt19937 gen(20240601);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double rho = 0.6, cut = 0.3, p0 = normal_cdf(cut);
    d.cluster_start.push_back(0);
    for (int g = 0; g < kClusters; ++g) {
        const double z0 = normal(gen);
        for (int k = 0; k < kRows; ++k) {
            const double z = rho * z0 + std::sqrt(1 - rho * rho) * normal(gen);
            const double phi = normal_density(z);
            if (continuous) {
                d.u.push_back(normal_cdf(z));
                d.f.push_back(phi);
            } else {
                d.u.push_back(z > cut ? 1.0 : p0);
                d.f.push_back(z > cut ? 1.0 - p0 : p0);
            }
            d.du1.push_back(-phi);
            d.du2.push_back(-phi * z);
            d.dd1.push_back(phi * z);
            d.dd2.push_back(phi * (z * z - 1.0));
            d.row_index.push_back((int) d.row_index.size());
        }
        d.cluster_start.push_back((int) d.row_index.size());
    }
    for (int j = 0; j < kNodes; ++j) {
        d.nodes.push_back(0.5 - 0.5 * std::cos(M_PI * (j + 0.5) / kNodes));
        d.weights.push_back(1.0 / kNodes);
    }
    for (double u : d.u) d.u_bar.push_back(1.0 - u);
    // The cost does not depend on the rule either: equally spaced points
    // on (-5, 5) with normal weights stand in for the Gauss-Hermite rule.
    double total = 0.0;
    for (int j = 0; j < kNodes; ++j) {
        const double z = -5.0 + 10.0 * (j + 0.5) / kNodes;
        d.x.push_back(z);
        d.w.push_back(normal_density(z));
        total += d.w.back();
    }
    for (double &w : d.w) w /= total;
    return d;
}

void BM_margin1factor(benchmark::State &state)
{
    const int family = (int) state.range(0);
    const int continuous = (int) state.range(1);
    const int threads = (int) state.range(2);
    const Data d = make_data(continuous != 0);
    const int n_margin_par = 2, want = 1, rotation = 0, n_clusters = kClusters,
              n_nodes = kNodes;
    const double par = family == 0 ? 0.6 : 0.5, par2 = 5.0;
    double negloglik = 0.0, par_grad = 0.0, margin_grad[2] = {0.0, 0.0};

    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (auto _ : state) {
        margin1factor_negloglik_grad(
            d.u.data(), d.f.data(), d.du1.data(), d.du2.data(), d.dd1.data(),
            d.dd2.data(), nullptr, &n_margin_par, &continuous, &want, &family,
            &rotation, &par, &par2, d.row_index.data(), d.cluster_start.data(),
            &n_clusters, d.nodes.data(), d.weights.data(), &n_nodes, &negloglik,
            margin_grad, &par_grad);
        benchmark::DoNotOptimize(negloglik);
        benchmark::DoNotOptimize(par_grad);
    }
    omp_set_num_threads(saved);

    const double kernel_calls = (double) kClusters * kRows * kNodes * (continuous ? 1 : 2);
    state.counters["per_kernel_call"] = benchmark::Counter(
        kernel_calls * state.iterations(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(std::string(family == 0 ? "gaussian" : "student_t") +
                   (continuous ? " continuous" : " binary") + " threads=" +
                   std::to_string(threads));
}

void BM_margin1factor_adaptive(benchmark::State &state)
{
    const int family = (int) state.range(0);
    const int continuous = (int) state.range(1);
    const int search = (int) state.range(2);
    const int threads = (int) state.range(3);
    const Data d = make_data(continuous != 0);
    const int n_margin_par = 2, want = 1, rotation = 0, n_clusters = kClusters,
              n_nodes = kNodes, max_newton = search ? 50 : 0, no_row_grad = 0;
    const double par = family == 0 ? 0.6 : 0.5, par2 = 5.0;
    double negloglik = 0.0, par_grad = 0.0, margin_grad[2] = {0.0, 0.0};
    // the rules of a first search: the warm start, or the rules as given
    std::vector<double> centre(kClusters, NAN), scale(kClusters, NAN);
    auto call = [&](int newton) {
        margin1factor_negloglik_grad_adaptive(
            d.u.data(), d.f.data(), d.du1.data(), d.du2.data(), d.dd1.data(),
            d.dd2.data(), continuous ? nullptr : d.u_bar.data(), &n_margin_par,
            &continuous, &want, &family, &rotation, &par, &par2,
            d.row_index.data(), d.cluster_start.data(), &n_clusters,
            d.x.data(), d.w.data(), &n_nodes, centre.data(), scale.data(),
            &newton, &negloglik, margin_grad, &par_grad, &no_row_grad, nullptr,
            nullptr);
    };
    call(50);

    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    for (auto _ : state) {
        call(max_newton);
        benchmark::DoNotOptimize(negloglik);
        benchmark::DoNotOptimize(par_grad);
    }
    omp_set_num_threads(saved);
    state.SetLabel(std::string(family == 0 ? "gaussian" : "student_t") +
                   (continuous ? " continuous" : " binary") +
                   (search ? " search" : " given") + " threads=" +
                   std::to_string(threads));
}

// The covariate data: y = 1{0.3 + 0.5 x + 0.8 b + e > 0} with a cluster
// effect b and standard normal x and e; the margin's scores are those of
// the marginal probit model, P(Y = 1) = Phi((0.3 + 0.5 x) / sqrt(1.64)).
struct CovariateData {
    std::vector<double> u, u_bar, f;
    std::vector<int> row_index, cluster_start;
    std::vector<double> x, w;
};

CovariateData make_covariate_data(int n_clusters, int n_rows, int n_nodes)
{
    CovariateData d;
    std::mt19937 gen(20270104);
    std::normal_distribution<double> normal(0.0, 1.0);
    d.cluster_start.push_back(0);
    for (int g = 0; g < n_clusters; ++g) {
        const double b = normal(gen);
        for (int k = 0; k < n_rows; ++k) {
            const double eta = 0.3 + 0.5 * normal(gen);
            const bool y = eta + 0.8 * b + normal(gen) > 0.0;
            const double p = normal_cdf(eta / std::sqrt(1.64)), q = normal_cdf(-eta / std::sqrt(1.64));
            d.u.push_back(y ? 1.0 : q);
            d.u_bar.push_back(y ? 0.0 : p);
            d.f.push_back(y ? p : q);
            d.row_index.push_back((int) d.row_index.size());
        }
        d.cluster_start.push_back((int) d.row_index.size());
    }
    double total = 0.0;
    for (int j = 0; j < n_nodes; ++j) {
        const double z = -5.0 + 10.0 * (j + 0.5) / n_nodes;
        d.x.push_back(z);
        d.w.push_back(normal_density(z));
        total += d.w.back();
    }
    for (double &w : d.w) w /= total;
    return d;
}

void BM_margin1factor_adaptive_covariate(benchmark::State &state)
{
    const int family = (int) state.range(0);
    const int n_clusters = 2000, n_rows = 10, n_nodes = 15;
    const CovariateData d = make_covariate_data(n_clusters, n_rows, n_nodes);
    const int n_margin_par = 0, continuous = 0, no = 0, rotation = 0, row_grad = 1,
              newton = 50;
    const double pars[] = {0.6, 0.0, 1.5, 4.0, 1.6, 1.8};
    const double par = pars[family], par2 = 0.0;
    const char *names[] = {"gaussian", "", "clayton", "frank", "gumbel", "joe"};
    double negloglik = 0.0, par_grad = 0.0, margin_grad[2] = {0.0, 0.0};
    std::vector<double> centre(n_clusters, NAN), scale(n_clusters, NAN);
    std::vector<double> up(d.u.size()), low(d.u.size());
    auto call = [&]() {
        margin1factor_negloglik_grad_adaptive(
            d.u.data(), d.f.data(), nullptr, nullptr, nullptr, nullptr, d.u_bar.data(),
            &n_margin_par, &continuous, &no, &family, &rotation, &par, &par2,
            d.row_index.data(), d.cluster_start.data(), &n_clusters, d.x.data(),
            d.w.data(), &n_nodes, centre.data(), scale.data(), &newton, &negloglik,
            margin_grad, &par_grad, &row_grad, up.data(), low.data());
    };
    call();

    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    for (auto _ : state) {
        call();
        benchmark::DoNotOptimize(negloglik);
        benchmark::DoNotOptimize(par_grad);
    }
    omp_set_num_threads(saved);
    state.SetLabel(std::string(names[family]) + " binary covariate search threads=1");
}

}  // namespace

BENCHMARK(BM_margin1factor_adaptive_covariate)
    ->ArgsProduct({{0, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_margin1factor_adaptive)
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 0}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_margin1factor)
    ->ArgsProduct({{0, 1}, {1, 0}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
