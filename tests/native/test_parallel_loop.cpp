// The engines' parallel loop over clusters (common.h): every item is taken
// exactly once whatever the thread count, chunk and number of items, each
// thread merges its sum once, and one thread takes the items in order.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "common.h"

namespace {

// Runs the loop with 'threads' threads; counts how often each item was
// taken and adds 2^(g mod 40) for item g (exact in a double), so that the
// sum also shows an item lost or taken twice.
void check_every_item_once(int n_items, int chunk, int threads)
{
    SCOPED_TRACE(testing::Message() << "n_items " << n_items << ", chunk " << chunk
                                    << ", threads " << threads);
    std::vector<std::atomic<int>> seen(n_items > 0 ? n_items : 1);
    for (auto &s : seen) s.store(0);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    double total[2] = {0.0, 0.0};
    parallel_cluster_sum<2>(
        n_items, total,
        [&](int g, double *partial) {
            seen[g].fetch_add(1);
            partial[0] += std::ldexp(1.0, g % 40);
            partial[1] += 1.0;
        },
        chunk);
    omp_set_num_threads(saved);

    double expected = 0.0;
    for (int g = 0; g < n_items; ++g) {
        EXPECT_EQ(seen[g].load(), 1) << "item " << g;
        expected += std::ldexp(1.0, g % 40);
    }
    EXPECT_EQ(total[0], expected);
    EXPECT_EQ(total[1], (double) n_items);
}

TEST(ParallelLoop, TakesEveryItemOnce)
{
    // More threads than cores and than items, ranges of unequal length,
    // chunks larger than a range.
    for (int threads : {1, 2, 3, 5})
        for (int n_items : {0, 1, 2, 3, 7, 64, 65, 1000})
            for (int chunk : {0, 1, 3, 8, 2000})
                check_every_item_once(n_items, chunk, threads);
}

TEST(ParallelLoop, MoreThreadsThanRanges)
{
    // Threads beyond kMaxRanges share the ranges of the first ones.
    check_every_item_once(10000, 7, kMaxRanges + 3);
}

TEST(ParallelLoop, OneThreadTakesTheItemsInOrder)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<int> order;
    double total[1] = {0.0};
    parallel_cluster_sum<1>(
        100, total, [&](int g, double *partial) {
            order.push_back(g);
            partial[0] += g;
        },
        6);
    omp_set_num_threads(saved);
    ASSERT_EQ(order.size(), 100u);
    for (int g = 0; g < 100; ++g) EXPECT_EQ(order[g], g);
    EXPECT_EQ(total[0], 4950.0);
}

}  // namespace
