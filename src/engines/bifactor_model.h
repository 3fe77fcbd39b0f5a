// The bi-factor model's data and pair copulas as the engines read them,
// and the cluster-level h-values of one row, which the likelihood and the
// conditional curve both compute the same way.
#ifndef TALVRETH_ENGINES_BIFACTOR_MODEL_H
#define TALVRETH_ENGINES_BIFACTOR_MODEL_H

#include <cstddef>

#include "../kernels/kernels.h"

// Score matrices are column-major with n_rows rows: cell (r, i) lies at
// r + i * n_rows. Response i is linked to the cluster factor by the copula
// (family_cluster[i], rotation_cluster[i], par_cluster[i], par2_cluster[i])
// and, given it, to the row factor by the *_row copula. The quadrature rule
// integrates the row factor. Counts are copies taken by the entry.
struct BifactorModel {
    const double *u_upper;
    const double *u_lower;
    int n_rows;
    int n_resp;
    const int *is_continuous;
    const int *family_cluster;
    const int *family_row;
    const int *rotation_cluster;
    const int *rotation_row;
    const double *par_cluster;
    const double *par_row;
    const double *par2_cluster;
    const double *par2_row;
    const double *nodes;
    const double *weights;
    int n_nodes;
};

inline std::ptrdiff_t cell_of(const BifactorModel &m, int r, int i)
{
    return r + (std::ptrdiff_t) i * m.n_rows;
}

// Cluster-level h-values of row r at cluster-factor value x0: Hu[i] =
// h_Ci(u+ | x0) for every response, Hl[i] = h_Ci(u- | x0) for the discrete
// ones (u_lower is never read for a continuous response).
inline void cluster_level_hvalues(const BifactorModel &m, int r, double x0,
                                  double *Hu, double *Hl)
{
    for (int i = 0; i < m.n_resp; ++i) {
        const std::ptrdiff_t cell = cell_of(m, r, i);
        Hu[i] = hfunc(m.u_upper[cell], x0, m.family_cluster[i],
                      m.rotation_cluster[i], m.par_cluster[i], m.par2_cluster[i]);
        if (!m.is_continuous[i])
            Hl[i] = hfunc(m.u_lower[cell], x0, m.family_cluster[i],
                          m.rotation_cluster[i], m.par_cluster[i],
                          m.par2_cluster[i]);
    }
}

#endif
