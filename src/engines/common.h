// Machinery shared by the engines: the parallel loop over clusters with its
// ranges per thread and its once-per-thread merge, the floors taken before a
// logarithm, and the log-sum-exp over quadrature nodes.
#ifndef TALVRETH_ENGINES_COMMON_H
#define TALVRETH_ENGINES_COMMON_H

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

// Floors taken before a logarithm. Written as "floor > x ? floor : x" so that
// a NaN passes through unfloored.
constexpr double kRowIntegralFloor = 1e-100;  // a row's integral (bi-factor)
constexpr double kDifferenceFloor = 1e-100;   // a difference of h-functions
constexpr double kDensityFloor = 1e-300;      // a density factor
constexpr double kScaledSumFloor = 1e-300;    // a scaled quadrature sum
// A discrete probability formed from the scores and their complements, and a
// row's integral made of such probabilities: the smallest positive double,
// so that a probability of 1e-300 keeps its value (a floor of 1e-100 would
// replace it) while a log of 0 stays out of the sums.
constexpr double kProbabilityFloor = std::numeric_limits<double>::denorm_min();

inline double floor_at(double x, double floor)
{
    return floor > x ? floor : x;
}

// A value below 1 whose complement ubar = 1 - u is known and positive, but
// which itself has rounded to 1: the kernels take u = 1 as the edge, where
// h = 1 whatever ubar says, so it goes in as the largest double below 1
// (within rounding of its true value), and the kernels then form the upper
// tail from ubar.
constexpr double kLargestBelowOne = 1.0 - 0x1p-53;

inline double below_one(double u, double ubar)
{
    return u == 1.0 && ubar > 0.0 ? kLargestBelowOne : u;
}

// Largest of L[0..n-1], taken in index order (n >= 1).
inline double node_max(const double *L, int n)
{
    double M = L[0];
    for (int j = 1; j < n; ++j)
        if (L[j] > M) M = L[j];
    return M;
}

// sum_j weights[j] * exp(L[j] - M), in index order.
inline double weighted_exp_sum(const double *L, const double *weights, int n,
                               double M)
{
    double T = 0.0;
    for (int j = 0; j < n; ++j) T += weights[j] * std::exp(L[j] - M);
    return T;
}

// Scratch arrays of one work item: allocated at the start of the item,
// freed at its end, the K arrays in one block (an item often needs several
// small ones, and a cluster is often a microsecond of work). Under
// AddressSanitizer each array is a block of its own, so that a write past
// the end of one is caught instead of landing in the next. ok() is false
// when the allocation failed; the engines then write NaN instead of
// computing (there is no error channel). The elements are doubles unless T
// says otherwise (a trivial type).
#if defined(__SANITIZE_ADDRESS__)
#define TALVRETH_SCRATCH_APART 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVRETH_SCRATCH_APART 1
#endif
#endif
#ifndef TALVRETH_SCRATCH_APART
#define TALVRETH_SCRATCH_APART 0
#endif

template <int K, class T = double>
struct Scratch {
    T *buf[K];
    Scratch(const int (&lengths)[K])
    {
        // offsets of the arrays in the block (an empty one takes one
        // element, so that every array has an address of its own)
        size_t at[K + 1];
        at[0] = 0;
        for (int k = 0; k < K; ++k)
            at[k + 1] = at[k] + (lengths[k] > 0 ? (size_t) lengths[k] : 1);
        for (int k = 0; k < K; ++k) buf[k] = nullptr;
        if (TALVRETH_SCRATCH_APART) {
            for (int k = 0; k < K; ++k)
                buf[k] = (T *) std::malloc((at[k + 1] - at[k]) * sizeof(T));
            return;
        }
        T *block = (T *) std::malloc(at[K] * sizeof(T));
        for (int k = 0; block && k < K; ++k) buf[k] = block + at[k];
    }
    ~Scratch()
    {
        if (TALVRETH_SCRATCH_APART)
            for (int k = 0; k < K; ++k) std::free(buf[k]);
        else
            std::free(buf[0]);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    bool ok() const
    {
        for (int k = 0; k < K; ++k)
            if (!buf[k]) return false;
        return true;
    }
    T *operator[](int k) const { return buf[k]; }
};

// Asks for the cache line of p to be fetched ahead of its use; nothing
// where the compiler has no such hint. Values are never changed by it.
inline void prefetch(const void *p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void) p;
#endif
}

// The parallel pattern of the engines. One OpenMP region per call, kept on
// the calling thread when there is at most one item; the items g = 0 ..
// n_items - 1 are dealt out 'chunk' consecutive items at a time (one by
// default, for items of much work each).
//
// Each thread owns a range of the items, the t-th of n_threads equal
// ranges, and first takes the chunks of its own range, front to back; then
// it helps the others, taking chunks from the front of what is left of
// their ranges. A thread thus works on the same items call after call, and
// their rows stay in its own cache between the calls of an optimiser (under
// a dynamic schedule the items fall to the threads anew in every call, and
// the threads read rows that the other core last held: 5 to 10 % of a call
// of one-factor binary data at 1000 clusters on two threads). The load
// still balances as under a dynamic schedule: a thread that is done with
// its range, on a faster core or with cheaper items, takes the others'
// chunks. Ranges are at most kMaxRanges; threads beyond start on the range
// of their number modulo that.
//
// With K > 0 accumulators, item_body(g, partial) adds item g's contribution
// to the thread's private partial[0..K-1]; each thread merges its partials
// into total[] exactly once: one atomic addition when K == 1, one critical
// section around all K additions otherwise. A thread that received no item
// adds zeros. On one thread the items are taken in order. The library never
// sets a thread count.
constexpr int kMaxRanges = 64;

// The number of chunks taken from a range so far, times the chunk (past the
// range's length once it is done), alone in its cache line.
struct alignas(64) RangeTaken {
    std::atomic<long long> taken;
};

inline int team_size()
{
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

inline int team_member()
{
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

inline int max_team_size()
{
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// The items of the calling thread, range by range as described above
// (taken[0..n_ranges-1] set to 0 before the region).
template <class Body>
void take_ranges(int n_items, int chunk, RangeTaken *taken, int n_ranges,
                 Body item_body)
{
    const int nt = team_size(), me = team_member();
    const int nr = nt < n_ranges ? nt : n_ranges;
    for (int k = 0; k < nr; ++k) {
        const int t = (me + k) % nr;
        const long long lo = (long long) n_items * t / nr;
        const long long hi = (long long) n_items * (t + 1) / nr;
        for (;;) {
            const long long i = taken[t].taken.fetch_add(chunk, std::memory_order_relaxed);
            if (i >= hi - lo) break;
            const long long end = lo + i + chunk < hi ? lo + i + chunk : hi;
            for (long long g = lo + i; g < end; ++g) item_body((int) g);
        }
    }
}

template <int K, class Body>
void parallel_cluster_sum(int n_items, double (&total)[K], Body item_body,
                          int chunk = 1)
{
    if (chunk < 1) chunk = 1;
    RangeTaken taken[kMaxRanges];
    const int max_threads = max_team_size();
    const int n_ranges = max_threads < 1 ? 1 : max_threads < kMaxRanges ? max_threads : kMaxRanges;
    for (int t = 0; t < n_ranges; ++t) taken[t].taken.store(0, std::memory_order_relaxed);

#pragma omp parallel if (n_items > 1)
    {
        double partial[K];
        for (int k = 0; k < K; ++k) partial[k] = 0.0;

        take_ranges(n_items, chunk, taken, n_ranges,
                    [&](int g) { item_body(g, partial); });

        if constexpr (K == 1) {
#pragma omp atomic
            total[0] += partial[0];
        } else {
#pragma omp critical
            {
                for (int k = 0; k < K; ++k) total[k] += partial[k];
            }
        }
    }
}

// The same loop for items that write disjoint cells of an output and need
// no merge.
template <class Body>
void parallel_cluster_for(int n_items, Body item_body)
{
#pragma omp parallel if (n_items > 1)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (int g = 0; g < n_items; ++g) item_body(g);
    }
}

#endif
