# Cost of one likelihood evaluation with adaptive Gauss-Hermite rules per
# cluster (mode searches included) against today's fixed rule of 25 nodes,
# on the same workloads, and with warm-started centres as inside an
# optimiser (the centres of an evaluation at a nearby parameter), and with
# the rules given (no search of the cluster rules, as under the rules that
# the fits hold fixed at the end of their optimisation; the bi-factor rows'
# rules are still searched).
#
# Workloads:
#   one-factor: binary responses, Gaussian copula (rho 0.7), 1000 clusters
#     x 20 rows; fixed rule Gauss-Legendre 25; adaptive 15 nodes per cluster
#     (fit_1factor()'s default).
#   bi-factor: 200 clusters x 10 rows x 4 responses (2 continuous, 1 binary,
#     1 ordinal with 3 levels), Gaussian copulas at both levels; fixed rule
#     Gauss-Legendre 25 for both factors; adaptive 15 nodes per cluster and
#     9 per row (fit_bifactor()'s defaults).
# Each time is the median of 'reps' evaluations, in seconds, with the thread
# count that OMP_NUM_THREADS sets (run with OMP_NUM_THREADS=1 for one thread).
#
# Run with the installed package:  Rscript bench/adaptive.R [reps]

suppressPackageStartupMessages(library(Talvreth))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 5L

seconds <- function(f) {
  median(vapply(seq_len(reps), function(i) {
    t0 <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - t0
  }, numeric(1)))
}

report <- function(workload, times) {
  cat(sprintf("%-11s %-28s %8.4f s  (%.2f x fixed)\n", workload, names(times),
              times, times / times[[1]]), sep = "")
}

# One-factor, binary.
set.seed(1)
spec <- pair_copula("gaussian", par = 0.7)
d <- simulate_1factor(1000, 20, spec, quantile = function(u) qbinom(u, 1, 0.4))
u <- ifelse(d$y == 1, 1, 0.6)
f <- ifelse(d$y == 1, 0.4, 0.6)
one <- function(q, s = spec)
  margin1factor_negloglik_grad(u, f, FALSE, d$cluster, s, quadrature = q)
first <- one(gauss_hermite_adaptive(15))
nearby <- spec
nearby$par <- 0.71
report("one-factor", c(
  "fixed Gauss-Legendre 25" = seconds(function() one(25)),
  "adaptive 15, cold start" = seconds(function() one(gauss_hermite_adaptive(15))),
  "adaptive 15, warm start" = seconds(function()
    one(gauss_hermite_adaptive(15, centre = first$centre), nearby)),
  "adaptive 15, rules given" = seconds(function()
    one(gauss_hermite_adaptive(15, centre = first$centre, scale = first$scale),
        nearby))))

# Bi-factor, mixed responses.
set.seed(2)
d2 <- simulate_bifactor(200, 10, 4, pair_copula("gaussian", par = 0.6),
                        pair_copula("gaussian", par = 0.5),
                        quantile = list(qnorm, qnorm,
                                        function(u) qbinom(u, 1, 0.5),
                                        function(u) qbinom(u, 2, 0.5)))
y <- as.matrix(d2[c("y1", "y2", "y3", "y4")])
upper <- cbind(pnorm(y[, 1:2]), pbinom(y[, 3], 1, 0.5), pbinom(y[, 4], 2, 0.5))
lower <- cbind(NA, NA, pbinom(y[, 3] - 1, 1, 0.5), pbinom(y[, 4] - 1, 2, 0.5))
dens <- cbind(dnorm(y[, 1:2]), NA, NA)
cont <- c(TRUE, TRUE, FALSE, FALSE)
spec_row <- pair_copula("gaussian", par = 0.5)
bi <- function(q, rq = q, s = spec_row)
  bifactor_negloglik(upper, lower, dens, cont, d2$cluster,
                     pair_copula("gaussian", par = 0.6), s,
                     quadrature = q, row_quadrature = rq)
first <- bi(gauss_hermite_adaptive(15), gauss_hermite_adaptive(9))
nearby <- spec_row
nearby$par <- 0.51
report("bi-factor", c(
  "fixed Gauss-Legendre 25" = seconds(function() bi(25)),
  "adaptive 15/9, cold start" = seconds(function()
    bi(gauss_hermite_adaptive(15), gauss_hermite_adaptive(9))),
  "adaptive 15/9, warm start" = seconds(function()
    bi(gauss_hermite_adaptive(15, centre = attr(first, "centre")),
       gauss_hermite_adaptive(9), nearby)),
  "adaptive 15/9, rules given" = seconds(function()
    bi(gauss_hermite_adaptive(15, centre = attr(first, "centre"),
                              scale = attr(first, "scale")),
       gauss_hermite_adaptive(9), nearby))))
