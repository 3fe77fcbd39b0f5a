// Machinery shared by the engines: the parallel loop over clusters with its
// once-per-thread merge, the floors taken before a logarithm, and the
// log-sum-exp over quadrature nodes.
#ifndef TALVRETH_ENGINES_COMMON_H
#define TALVRETH_ENGINES_COMMON_H

#include <cmath>
#include <cstdlib>
#include <limits>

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
// n_items - 1 are dealt out 'chunk' consecutive items at a time (dynamic
// schedule; one by default, for items of much work each) and the loop ends
// without a barrier of its own.
//
// With K > 0 accumulators, item_body(g, partial) adds item g's contribution
// to the thread's private partial[0..K-1]; each thread merges its partials
// into total[] exactly once: one atomic addition when K == 1, one critical
// section around all K additions otherwise. A thread that received no item
// adds zeros. The library never sets a thread count.
template <int K, class Body>
void parallel_cluster_sum(int n_items, double (&total)[K], Body item_body,
                          int chunk = 1)
{
#pragma omp parallel if (n_items > 1)
    {
        double partial[K];
        for (int k = 0; k < K; ++k) partial[k] = 0.0;

#pragma omp for schedule(dynamic, chunk) nowait
        for (int g = 0; g < n_items; ++g) item_body(g, partial);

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
