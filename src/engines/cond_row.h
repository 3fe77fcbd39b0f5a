// The conditional log-likelihood of a cluster's rows given its factor
// V0 = t, with each row's factor V1 integrated out by quadrature:
//
//   logh(t) = sum_r log( integral over V1 of prod_i l_ri(t, V1) )
//
//   continuous i:  l_ri = c_Ri( h_Ci(u+ | t), V1 )
//   discrete i:    l_ri = h_Ri( h_Ci(u+ | t) | V1 ) - h_Ri( h_Ci(u- | t) | V1 )
//
// A continuous response contributes its row-level density only: neither the
// cluster-level density c_Ci(u+, t) nor a marginal density is part of it.
//
// Written once here for cond_median_logh and cond_median_logh_multi, so that
// the two routines evaluate the same kernels in the same order and their
// cells agree bit for bit.
#ifndef TALVRETH_ENGINES_COND_ROW_H
#define TALVRETH_ENGINES_COND_ROW_H

#include <cmath>
#include <cstddef>

#include "bifactor_model.h"
#include "common.h"

// Row r's term log( integral over V1 ) at V0 = t. Hu and Hl hold n_resp
// doubles, L holds n_nodes >= 1 doubles. The cluster-level h-values are taken
// once and reused at every row-factor node; each factor is floored before its
// logarithm (density 1e-300, difference 1e-100) and the integral is a
// log-sum-exp over the nodes with the scaled sum floored at 1e-300. The
// floors let a NaN through.
inline double cond_row_logh(const BifactorModel &m, int r, double t, double *Hu,
                            double *Hl, double *L)
{
    cluster_level_hvalues(m, r, t, Hu, Hl);

    for (int q = 0; q < m.n_nodes; ++q) {
        const double x = m.nodes[q];
        double A = 0.0;
        for (int i = 0; i < m.n_resp; ++i) {
            const int family = m.family_row[i], rotation = m.rotation_row[i];
            const double par = m.par_row[i], par2 = m.par2_row[i];
            if (m.is_continuous[i]) {
                double c = copula_density(Hu[i], x, family, rotation, par, par2);
                A += std::log(floor_at(c, kDensityFloor));
            } else {
                double d = hfunc(Hu[i], x, family, rotation, par, par2) -
                           hfunc(Hl[i], x, family, rotation, par, par2);
                A += std::log(floor_at(d, kDifferenceFloor));
            }
        }
        L[q] = A;
    }

    const double M = node_max(L, m.n_nodes);
    const double S = weighted_exp_sum(L, m.weights, m.n_nodes, M);
    return std::log(floor_at(S, kScaledSumFloor)) + M;
}

// One work item: the cells logh[j * stride], j = 0 .. n_grid - 1, for the
// grid values grid[j * stride] and the rows row_of(k), k = begin .. end - 1,
// in that order (no rows: every cell 0.0). The scratch Hu, Hl and L is
// allocated here, once for the item, and freed on return.
//
// Two cases would leave L unwritten before it is read: fewer than one node
// (outside the routines' contract) and a failed allocation. With no error
// channel to R, the item then writes NaN to every cell it would fill, so the
// fault shows in the output instead of as an uninitialised read.
template <class RowOf>
void cond_item_logh(const BifactorModel &m, RowOf row_of, int begin, int end,
                    const double *grid, double *logh, std::ptrdiff_t stride, int n_grid)
{
    Scratch<3> scratch({m.n_resp, m.n_resp, m.n_nodes});
    if (n_grid <= 0) return;
    if (m.n_nodes < 1 || !scratch.ok()) {
        for (int j = 0; j < n_grid; ++j) logh[j * stride] = NAN;
        return;
    }
    double *Hu = scratch[0], *Hl = scratch[1], *L = scratch[2];

    for (int j = 0; j < n_grid; ++j) {
        const double t = grid[j * stride];
        double T = 0.0;
        for (int k = begin; k < end; ++k)
            T += cond_row_logh(m, row_of(k), t, Hu, Hl, L);
        logh[j * stride] = T;
    }
}

#endif
