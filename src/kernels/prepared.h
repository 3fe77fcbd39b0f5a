// Kernel forms for the engines that take what the public kernels work out
// for themselves: the complement of an argument, given by the caller from
// the side it knows exactly. Pure, like the kernels they build on
// (prepared.cpp).
#ifndef TALVRETH_PREPARED_H
#define TALVRETH_PREPARED_H

// c(u, v) from u, v and their complements ubar = 1 - u, vbar = 1 - v, for u
// strictly inside (0, 1): a u that has rounded to 1 keeps its density from
// ubar (a discrete score far in the upper tail, whose upper and lower
// scores both round to 1). The families whose densities depend on the tail
// through the quantiles or through log u (Gaussian, Student t, Clayton,
// Gumbel, Joe, Galambos, Huesler-Reiss) are taken from their log densities
// on the pair; Frank, Plackett and Farlie-Gumbel-Morgenstern are smooth up
// to the edge and come from copula_density().
double copula_density_pair(double u, double ubar, double v, double vbar,
                           int family, int rotation, double par, double par2);

#endif
