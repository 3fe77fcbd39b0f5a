// The bi-factor model's data and pair copulas as the engines read them,
// and the cluster-level h-values of one row, which the likelihood and the
// conditional curve both compute the same way.
#ifndef TALVRETH_ENGINES_BIFACTOR_MODEL_H
#define TALVRETH_ENGINES_BIFACTOR_MODEL_H

#include <cstddef>

#include "../kernels/kernels.h"

// Response i is linked to the cluster factor by the copula
// (family_cluster[i], rotation_cluster[i], par_cluster[i], par2_cluster[i])
// and, given it, to the row factor by the *_row copula. The quadrature rule
// integrates the row factor. Counts are copies taken by the entry.
//
// The scores are held in one of two layouts. Dense (row_cells null): every
// row has one cell of every response, in column-major matrices with n_rows
// rows, cell j of row r (response j) at r + j * n_rows. Cells (row_cells
// given): row r has the cells row_cells[r] up to row_cells[r + 1] - 1 of
// flat vectors, cell c of response cell_resp[c]; a row may lack a response
// or hold several cells of one. A row's scratch holds up to cell_stride
// cells (dense: n_resp), each at its position j within the row; the
// copulas and the node scores prepared for them stay per response.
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
    const int *row_cells = nullptr;  // n_rows + 1 offsets, or null: dense
    const int *cell_resp = nullptr;
    int cell_stride = 0;  // most cells of a row (dense: n_resp)
};

inline std::ptrdiff_t cell_of(const BifactorModel &m, int r, int i)
{
    return r + (std::ptrdiff_t) i * m.n_rows;
}

// The cells of one row: their number n, the position of cell j in the
// score vectors and its response.
struct RowCells {
    int n;
    std::ptrdiff_t first;
    std::ptrdiff_t step;
    const int *resp;  // null: cell j is response j

    std::ptrdiff_t at(int j) const { return first + (std::ptrdiff_t) j * step; }
    int resp_of(int j) const { return resp ? resp[j] : j; }
};

inline RowCells row_cells_of(const BifactorModel &m, int r)
{
    if (!m.row_cells) return {m.n_resp, r, m.n_rows, nullptr};
    const int first = m.row_cells[r];
    return {m.row_cells[r + 1] - first, first, 1, m.cell_resp + first};
}

// The length of a row's scratch of per-cell values.
inline int cell_stride(const BifactorModel &m)
{
    return m.row_cells ? m.cell_stride : m.n_resp;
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
