// Time of one bifactor_negloglik call for 200 clusters of 10 rows with 4
// responses (2 continuous, 2 discrete) and a 25-node Gauss-Legendre rule, for
// Gaussian copulas at both levels, Student t at both levels and a mix of
// rotated Archimedean families, on 1 and 2 threads. The thread count is set
// here, in the benchmark program; the library never sets one.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "engines.h"
#include "gauss_legendre.h"

namespace {

// Times a bi-factor likelihood evaluation on synthetic data that needs no random generator. One
// static data set is filled on first use and shared by the runs; the run's arguments pick a copula
// scenario and a thread count. The scenario's table is split into the parallel arrays the engine
// takes, and only the engine call sits in the timed loop. The last value computed is published as
// a counter.
constexpr int kClusters = 200, kRowsPerCluster = 10, kResp = 4, kNodes = 25;

struct Spec {
    int family, rotation;
    double par, par2;
};

// Entry i of both arrays belongs to response i, so entries 0 and 1 serve the continuous responses
// and 2 and 3 the discrete ones.
struct Scenario {
    const char *name;
    Spec cluster[kResp], row[kResp];
};

const Scenario kScenarios[] = {
    {"gaussian",
     {{0, 0, 0.6, 0}, {0, 0, 0.5, 0}, {0, 0, 0.7, 0}, {0, 0, 0.4, 0}},
     {{0, 0, 0.5, 0}, {0, 0, 0.3, 0}, {0, 0, 0.6, 0}, {0, 0, 0.4, 0}}},
    {"student_t",
     {{1, 0, 0.6, 5}, {1, 0, 0.5, 6}, {1, 0, 0.7, 4}, {1, 0, 0.4, 8}},
     {{1, 0, 0.5, 5}, {1, 0, 0.3, 7}, {1, 0, 0.6, 4}, {1, 0, 0.4, 9}}},
    {"archimedean",
     {{2, 180, 1.5, 0}, {4, 0, 1.6, 0}, {5, 90, 1.8, 0}, {3, 0, 4.0, 0}},
     {{4, 270, 1.4, 0}, {2, 0, 1.1, 0}, {3, 0, -2.5, 0}, {5, 180, 1.5, 0}}},
};

struct Data {
    int n_rows = kClusters * kRowsPerCluster, n_resp = kResp, n_clusters = kClusters,
        n_nodes = kNodes;
    std::vector<double> u_upper, u_lower, margin_density, nodes, weights;
    std::vector<int> is_continuous{1, 1, 0, 0}, row_index, cluster_start;

    Data()
    {
        const int cells = n_rows * n_resp;
        u_upper.assign(cells, 0.0);
        u_lower.assign(cells, 0.0);
        margin_density.assign(cells, 0.0);
        const double cdf[5] = {0.0, 0.15, 0.45, 0.8, 1.0};
        for (int r = 0; r < n_rows; ++r)
            for (int i = 0; i < n_resp; ++i) {
                // Cells are stored response by response: row 3 of response 2 is at 3 + 2 * 2000 =
                // 4003.
                const int c = r + i * n_rows;
                // Steps of 0.618034 modulo 1 spread x over [0, 1): r = 0, i = 0 gives 0.928034,
                // hence u_upper of about 0.9195 and a density of 1.328034.
                const double x = std::fmod(0.31 + 0.618034 * (r * n_resp + i + 1), 1.0);
                if (is_continuous[i]) {
                    u_upper[c] = 0.01 + 0.98 * x;
                    margin_density[c] = 0.4 + x;
                } else {
                    // x below 1 keeps y in 0..3, so y + 1 stays inside cdf; x = 0.782136 gives y =
                    // 3 and the interval 0.8 to 1.
                    const int y = (int) (4 * x);
                    u_lower[c] = cdf[y];
                    u_upper[c] = cdf[y + 1];
                }
            }
        for (int r = 0; r < n_rows; ++r) row_index.push_back(r);
        // One entry more than there are clusters: the last, 2000, marks the end of the last
        // cluster.
        for (int g = 0; g <= n_clusters; ++g) cluster_start.push_back(g * kRowsPerCluster);
        gauss_legendre_01(n_nodes, nodes, weights);
    }
};

void BM_bifactor_negloglik(benchmark::State &state)
{
    static const Data data;
    const Scenario &s = kScenarios[state.range(0)];
    const int threads = (int) state.range(1);
    std::vector<int> fc, fr, rc, rr;
    std::vector<double> pc, pr, p2c, p2r;
    for (int i = 0; i < kResp; ++i) {
        fc.push_back(s.cluster[i].family);
        rc.push_back(s.cluster[i].rotation);
        pc.push_back(s.cluster[i].par);
        p2c.push_back(s.cluster[i].par2);
        fr.push_back(s.row[i].family);
        rr.push_back(s.row[i].rotation);
        pr.push_back(s.row[i].par);
        p2r.push_back(s.row[i].par2);
    }
    // The thread setting outlives this function, so the old one is kept and put back after the
    // loop.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    double value = 0.0;
    for (auto _ : state) {
        bifactor_negloglik(data.u_upper.data(), data.u_lower.data(),
                           data.margin_density.data(), &data.n_rows, &data.n_resp,
                           data.is_continuous.data(), fc.data(), fr.data(), rc.data(),
                           rr.data(), pc.data(), pr.data(), p2c.data(), p2r.data(),
                           data.row_index.data(), data.cluster_start.data(),
                           &data.n_clusters, data.nodes.data(), data.weights.data(),
                           &data.n_nodes, &value);
        benchmark::DoNotOptimize(value);
    }
    omp_set_num_threads(saved);
    state.counters["negloglik"] = value;
    state.SetLabel(std::string(s.name) + ", " + std::to_string(threads) + " thread(s)");
}

}  // namespace

// The first range indexes kScenarios and must stay within its three entries. Wall time is used
// because the main thread's CPU time misses work done on a second thread.
BENCHMARK(BM_bifactor_negloglik)
    ->ArgsProduct({{0, 1, 2}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

BENCHMARK_MAIN();
