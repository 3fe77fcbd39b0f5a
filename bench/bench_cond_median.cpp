// cond_median_logh_multi on 200 clusters of 10 rows with 4 responses (two
// continuous, two discrete), 50 grid values per cluster and 25 row-factor
// nodes, at 1 and 2 threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engines.h"

namespace {

// Times the engine call on pseudo-random input from a fixed seed. The constructor builds the rows,
// clusters, grid, quadrature rule and output buffer once, in a static object that both thread
// counts share, so setup stays outside the timed loop. The benchmark sets the thread count, calls
// the engine repeatedly with the same buffer, restores the count and reports throughput in
// cluster-by-grid cells.
struct Data {
    static constexpr int kClusters = 200, kRowsPerCluster = 10, kResp = 4;
    static constexpr int kGrid = 50, kNodes = 25;
    int n_rows = kClusters * kRowsPerCluster, n_resp = kResp;
    int n_clusters = kClusters, n_grid = kGrid, n_nodes = kNodes;
    std::vector<double> u_upper, u_lower, grid, nodes, weights, logh;
    std::vector<int> is_continuous = {1, 1, 0, 0};
    std::vector<int> fam_c = {0, 4, 2, 3}, fam_r = {0, 2, 0, 3};
    std::vector<int> rot_c = {0, 0, 180, 0}, rot_r = {0, 90, 0, 0};
    std::vector<double> par_c = {0.6, 1.5, 1.2, 4.0}, par_r = {0.4, 0.8, 0.5, 2.0};
    std::vector<double> par2_c = {0, 0, 0, 0}, par2_r = {0, 0, 0, 0};
    std::vector<int> row_index, cluster_start, cluster_id;

    Data()
    {
        std::mt19937 gen(1);
        std::uniform_real_distribution<double> unif(0.01, 0.99);
        for (int k = 0; k < n_rows * n_resp; ++k) {
            double a = unif(gen), b = unif(gen);
            // Sorting the two draws keeps u_lower at or below u_upper in each cell, for continuous
            // and discrete responses alike.
            u_upper.push_back(std::max(a, b));
            u_lower.push_back(std::min(a, b));
        }
        for (int r = 0; r < n_rows; ++r) row_index.push_back(r);
        for (int g = 0; g <= n_clusters; ++g) cluster_start.push_back(g * kRowsPerCluster);
        for (int g = 0; g < n_clusters; ++g) cluster_id.push_back(g);
        // The cluster index runs fastest: cluster 3 at grid index 2 sits at 2 * 200 + 3 = 403 and
        // holds 2.5 / 50 = 0.05.
        for (int j = 0; j < n_grid; ++j)
            for (int g = 0; g < n_clusters; ++g) grid.push_back((j + 0.5) / n_grid);
        for (int q = 0; q < n_nodes; ++q) {  // midpoint rule: cost is what counts
            nodes.push_back((q + 0.5) / n_nodes);
            weights.push_back(1.0 / n_nodes);
        }
        logh.assign((size_t) n_clusters * n_grid, 0.0);
    }
};

void BM_CondMedianLoghMulti(benchmark::State &state)
{
    // Not const, since the call is handed a writable pointer to logh.
    static Data d;
    const int saved = omp_get_max_threads();
    omp_set_num_threads((int) state.range(0));
    for (auto _ : state) {
        cond_median_logh_multi(
            d.u_upper.data(), d.u_lower.data(), &d.n_rows, &d.n_resp,
            d.is_continuous.data(), d.fam_c.data(), d.fam_r.data(),
            d.rot_c.data(), d.rot_r.data(), d.par_c.data(), d.par_r.data(),
            d.par2_c.data(), d.par2_r.data(), d.row_index.data(),
            d.cluster_start.data(), d.cluster_id.data(), &d.n_clusters,
            d.grid.data(), &d.n_grid, d.nodes.data(), d.weights.data(),
            &d.n_nodes, d.logh.data());
        benchmark::DoNotOptimize(d.logh.data());
    }
    omp_set_num_threads(saved);
    // The value is the work of one iteration; the library multiplies it by the iteration count and
    // divides by elapsed time. With 10000 cells a call, 100 calls in 2 s give 500000 per second.
    state.counters["cells/s"] = benchmark::Counter(
        (double) d.n_clusters * d.n_grid, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_CondMedianLoghMulti)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
