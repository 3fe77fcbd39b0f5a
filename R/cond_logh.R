# The conditional log-likelihood of a cluster's rows given its factor, over a
# grid of candidate values, and the prediction of the cluster factors from it.

# Checks the data and model arguments shared by cond_logh_curve() and
# predict_cluster_factors(), in the manner of bifactor_negloglik(). Returns
# them in the storage the native routines read.
.check_cond_args <- function(u_upper, u_lower, is_continuous, spec_cluster,
                             spec_row, quadrature) {
  s <- .check_score_matrices(u_upper, u_lower, is_continuous)
  n_resp <- s$n_resp
  list(u_upper = s$u_upper, u_lower = s$u_lower, n_rows = s$n_rows,
       n_resp = n_resp, is_continuous = s$is_continuous,
       spec_cluster = .check_spec(spec_cluster, n_resp, "spec_cluster"),
       spec_row = .check_spec(spec_row, n_resp, "spec_row"),
       rule = .check_quadrature(quadrature))
}

# The grid of cond_logh_curve(): a vector in (0, 1), or with clusters also a
# matrix with one row per cluster. Returns the n_clusters x n_grid matrix
# (n_clusters = NULL: the vector).
.check_cond_grid <- function(grid, n_clusters) {
  if (is.null(grid))
    .stop_arg("'grid' is required: candidate values of the cluster factor ",
              "in (0, 1)")
  if (is.matrix(grid)) {
    if (is.null(n_clusters) || nrow(grid) != n_clusters)
      .stop_arg("'grid' must be a vector, or a matrix with one row per ",
                "cluster", if (!is.null(n_clusters))
                  paste0(" (", n_clusters, ")"))
    values <- .check_open_unit(as.vector(grid), "grid")
    return(matrix(values, nrow = n_clusters))
  }
  values <- .check_open_unit(grid, "grid")
  if (is.null(n_clusters)) return(values)
  matrix(values, nrow = n_clusters, ncol = length(values), byrow = TRUE)
}

#' Conditional log-likelihood of a cluster's rows over a grid
#'
#' For the rows of a cluster and each candidate value \eqn{t} of its cluster
#' factor \eqn{V_0}, the logarithm of the likelihood of the rows given
#' \eqn{V_0 = t} under the bi-factor copula model of
#' \code{\link{bifactor_negloglik}}, with each row's factor \eqn{V_1}
#' integrated out by quadrature:
#' \deqn{\log h(t) = \sum_r \log \int_0^1 \prod_i l_{ri}(t, v_1)\,dv_1}{logh(t) = sum_r log int dv1 prod_i l_ri(t, v1)}
#' with, for a continuous response,
#' \eqn{l_{ri} = c_{R_i}(h_{C_i}(u^+ | t), v_1)}{l_ri = c_Ri(h_Ci(u+ | t), v1)}
#' and, for a discrete one,
#' \eqn{l_{ri} = h_{R_i}(h_{C_i}(u^+ | t) | v_1) - h_{R_i}(h_{C_i}(u^- | t) | v_1)}{l_ri = h_Ri(h_Ci(u+ | t) | v1) - h_Ri(h_Ci(u- | t) | v1)}.
#'
#' For a continuous response the curve holds the row-level part only: the
#' cluster-level copula density \eqn{c_{C_i}(u^+, t)} of each observation and
#' its marginal density are not in it. (\code{\link{predict_cluster_factors}}
#' adds the cluster-level densities itself.) Each factor is floored before its
#' logarithm (at 1e-300 for a density, 1e-100 for a difference), and the
#' integral over the row factor is taken as a log-sum-exp.
#'
#' Without \code{cluster} all rows form one cluster and the curve is computed
#' on the calling thread. With \code{cluster} the curves of all clusters are
#' computed in one call, shared among the threads of the OpenMP runtime; the
#' result does not depend on the number of threads.
#'
#' @inheritParams bifactor_negloglik
#' @param grid candidate values of the cluster factor, in (0, 1). With
#'   \code{cluster} it may also be a matrix with one row of candidates per
#'   cluster (in the order of the cluster labels' first appearance), or an
#'   adaptive rule made by \code{\link{gauss_hermite_adaptive}}: the
#'   candidates of cluster \eqn{g} are then the nodes of its own rule,
#'   \eqn{\Phi(\mu_g + s_g x_k)}{pnorm(mu_g + s_g x_k)} with the standard
#'   normal rule \eqn{x_k} (clamped to \eqn{|z| \le 8.2}{|z| <= 8.2}), where
#'   the centres \eqn{\mu_g} and scales \eqn{s_g} are the rule's own when it
#'   has scales, and otherwise are found by the mode search of the bi-factor
#'   likelihood (as \code{\link{bifactor_negloglik}} finds them, with the row
#'   factor integrated by \code{quadrature}).
#' @param cluster \code{NULL} (all rows form one cluster) or a vector of
#'   cluster labels, one per row.
#' @param quadrature the quadrature rule for the row factor: a number of
#'   Gauss-Legendre nodes (see \code{\link{gauss_legendre}}) or a list with
#'   \code{nodes} in (0, 1) and positive \code{weights} for integrals over
#'   (0, 1) against the uniform density. A list such as
#'   \code{\link{gauss_hermite_unit}(25)} (Gauss-Hermite on the normal
#'   scale) is often far more accurate for weak dependence and small
#'   clusters, Gauss-Legendre for strong or tail dependence and large
#'   clusters (see \code{rule} in \code{\link{fit_1factor}}); check the
#'   accuracy by doubling the number of nodes.
#' @return Without \code{cluster}, a numeric vector: the curve at each grid
#'   value. With \code{cluster}, a matrix with one row per cluster (named by
#'   the cluster labels) and one column per grid value; when \code{grid} is
#'   an adaptive rule, with the attributes \code{grid} (the candidates, one
#'   row per cluster), \code{centre} and \code{scale} (each cluster's rule).
#' @seealso \code{\link{predict_cluster_factors}}
#' @examples
#' set.seed(2)
#' u <- matrix(runif(12), 4, 3)
#' spec0 <- pair_copula("gaussian", par = 0.6)
#' spec1 <- pair_copula("clayton", par = 1.5)
#' grid <- c(0.1, 0.3, 0.5, 0.7, 0.9)
#' cond_logh_curve(u, is_continuous = TRUE, spec_cluster = spec0,
#'                 spec_row = spec1, grid = grid)
#' cond_logh_curve(u, is_continuous = TRUE, spec_cluster = spec0,
#'                 spec_row = spec1, grid = grid, cluster = c(1, 1, 2, 2))
#' @export
cond_logh_curve <- function(u_upper, u_lower = NULL, is_continuous,
                            spec_cluster, spec_row, grid, cluster = NULL,
                            quadrature = 25) {
  a <- .check_cond_args(if (!missing(u_upper)) u_upper, u_lower,
                        if (!missing(is_continuous)) is_continuous,
                        if (!missing(spec_cluster)) spec_cluster,
                        if (!missing(spec_row)) spec_row, quadrature)
  if (is.null(cluster)) {
    if (!missing(grid) && inherits(grid, "adaptive_rule"))
      .stop_arg("'grid' may be an adaptive rule only with 'cluster'")
    grid <- .check_cond_grid(if (!missing(grid)) grid, NULL)
    return(.c_cond_median_logh(a$u_upper, a$u_lower, a$n_rows, a$n_resp,
                               a$is_continuous, a$spec_cluster, a$spec_row,
                               grid, a$rule$nodes, a$rule$weights))
  }
  clusters <- .check_cluster(cluster, a$n_rows)
  rule <- NULL
  if (!missing(grid) && inherits(grid, "adaptive_rule")) {
    rule <- .cluster_rules(a, clusters, grid, "grid")
    grid <- pnorm(.clamp_normal(rule$centre + outer(rule$scale, rule$z)))
  }
  grid <- .check_cond_grid(if (!missing(grid)) grid, clusters$n_clusters)
  out <- .cond_curves(a, clusters, grid)
  dimnames(out) <- list(clusters$levels, NULL)
  if (!is.null(rule)) attributes(out)[c("grid", "centre", "scale")] <-
    list(grid, rule$centre, rule$scale)
  out
}

# Largest |z| of a node on the normal scale: pnorm() rounds to 1 beyond.
.clamp_normal <- function(z) pmin(pmax(z, -8.2), 8.2)

# The adaptive rule 'rule' for the cluster factor of each cluster, checked
# ('what' names it), with its centres and scales: as given, or found by the
# mode search of the bi-factor likelihood (cluster-level copula densities
# included, marginal densities left out), the row factor integrated by
# a$rule, the scores' complements a$u_upper_bar and a$u_lower_bar (NULL:
# 1 - u) read as there.
.cluster_rules <- function(a, clusters, rule, what) {
  rule <- .check_adaptive_rule(rule, clusters$n_clusters, what)
  if (is.null(rule$scale)) {
    ones <- matrix(1, a$n_rows, a$n_resp)  # marginal densities drop out
    rule[c("centre", "scale")] <- .bifactor_evaluate(
      a$u_upper, a$u_lower, ones, a$is_continuous, a$spec_cluster,
      a$spec_row, clusters, rule, a$rule, a$u_upper_bar,
      a$u_lower_bar)[c("centre", "scale")]
  }
  rule
}

# The curves of all clusters of 'clusters' in one parallel call; grid is the
# n_clusters x n_grid matrix.
.cond_curves <- function(a, clusters, grid) {
  .c_cond_median_logh_multi(a$u_upper, a$u_lower, a$n_rows, a$n_resp,
                            a$is_continuous, a$spec_cluster, a$spec_row,
                            clusters$row_index, clusters$cluster_start,
                            seq_len(clusters$n_clusters) - 1L, grid,
                            a$rule$nodes, a$rule$weights)
}

# Sum over each cluster's rows and continuous responses of log c_Ci(u+, t),
# for every t of 'values': an n_clusters x length(values) matrix. The same
# routine serves, with independence at the cluster level (so that its
# h-value is u+ itself), the cluster-level copula at the row level and a single
# row-factor node at t of weight 1: the row's term is then exactly
# sum_i log c_Ci(u+, t), each factor floored at 1e-300.
.cluster_log_density <- function(a, clusters, values) {
  cont <- which(a$is_continuous)
  out <- matrix(0, clusters$n_clusters, length(values))
  if (!length(cont)) return(out)
  take <- function(s) lapply(s, function(x) x[cont])
  independence <- list(family = rep(10L, length(cont)),
                       rotation = rep(0L, length(cont)),
                       par = rep(0, length(cont)), par2 = rep(0, length(cont)))
  u <- a$u_upper[, cont, drop = FALSE]
  ids <- seq_len(clusters$n_clusters) - 1L
  anywhere <- matrix(0.5, clusters$n_clusters, 1L)  # not read: h = u+
  for (j in seq_along(values))
    out[, j] <- .c_cond_median_logh_multi(
      u, u, a$n_rows, length(cont), rep(1L, length(cont)), independence,
      take(a$spec_cluster), clusters$row_index, clusters$cluster_start, ids,
      anywhere, values[j], 1)
  out
}

# Quantiles (probabilities 'probs') of the distribution on (0, 1) whose
# density is constant on each of the n equal cells, with log-masses 'logw'
# (a vector of n): the masses are normalised after subtracting the largest,
# and each quantile is placed by linear interpolation inside the cell where
# the cumulative mass reaches its probability.
.grid_quantiles <- function(logw, probs) {
  if (anyNA(logw)) return(rep(NA_real_, length(probs)))
  w <- exp(logw - max(logw))
  w <- w / sum(w)
  cdf <- cumsum(w)
  vapply(probs, function(p) {
    j <- which(cdf >= p)[1L]
    if (is.na(j)) j <- length(w)  # cdf ends a rounding error below p
    below <- if (j > 1L) cdf[j - 1L] else 0
    ((j - 1) + (p - below) / w[j]) / length(w)
  }, numeric(1))
}

#' Predict the cluster factors of a bi-factor copula model
#'
#' For each cluster, the conditional median of its cluster factor
#' \eqn{V_0} given the cluster's rows, under the bi-factor copula model of
#' \code{\link{bifactor_negloglik}} with the given copulas.
#'
#' The posterior of \eqn{V_0} given a cluster's rows is proportional to its
#' uniform prior times the likelihood of the rows given \eqn{V_0 = t}. That
#' likelihood is the curve of \code{\link{cond_logh_curve}} (each row's
#' factor integrated out by \code{quadrature}) plus, for each continuous
#' response, the log of the cluster-level copula density
#' \eqn{c_{C_i}(u^+, t)} of every observation; marginal densities do not
#' depend on \eqn{t} and drop out. The posterior is evaluated at the midpoints
#' of \code{n_grid} equal cells of (0, 1), for all clusters in one parallel
#' call, normalised after subtracting its largest log value, and its median is
#' located by linear interpolation within a cell: the resolution is
#' \code{1 / n_grid} on the uniform scale. With \code{cluster_rule} the
#' posterior is that of the adaptive rules instead, on a grid of its own for
#' each cluster (see below).
#'
#' @inheritParams bifactor_negloglik
#' @param quadrature the quadrature rule for the row factor, as in
#'   \code{\link{cond_logh_curve}}.
#' @param n_grid the number of cells of (0, 1) at whose midpoints the
#'   posterior is evaluated, a whole number of at least 2; with
#'   \code{cluster_rule}, the number of cells of each cluster's own grid.
#' @param cluster_rule \code{NULL}, or an adaptive rule made by
#'   \code{\link{gauss_hermite_adaptive}}: the posterior is then evaluated on
#'   the normal scale, \eqn{z = \Phi^{-1}(V_0)}{z = qnorm(V0)}, as the
#'   standard normal prior times the full likelihood of the cluster's rows
#'   given \eqn{V_0}, over a grid of its own for each cluster: \code{n_grid}
#'   equal cells spanning 7 scales on either side of the centre of the
#'   cluster's adapted rule (the rule's \code{centre} and \code{scale} if it
#'   has them, else those found by the mode search of
#'   \code{\link{bifactor_negloglik}}). The grid then follows the
#'   posterior however narrow it is (large clusters, strong dependence),
#'   where a grid over (0, 1) is too coarse. \code{quadrature} may then also
#'   be an adaptive rule, adapted to each row.
#' @return A data frame with one row per cluster (in the order of the cluster
#'   labels' first appearance): \code{cluster}, the label; \code{uniform},
#'   the conditional median of \eqn{V_0}; \code{normal}, its standard normal
#'   quantile \code{qnorm(uniform)}, the conditional median of
#'   \eqn{\Phi^{-1}(V_0)}{qnorm(V0)}.
#' @seealso \code{\link{cond_logh_curve}}, \code{\link{bifactor_negloglik}}
#' @examples
#' set.seed(3)
#' cluster <- rep(1:6, each = 8)
#' n <- length(cluster)
#' w0 <- rnorm(6)      # cluster factors, normal scale
#' w1 <- rnorm(n)      # row factors
#' z <- sapply(c(0.7, 0.6), function(r)
#'   r * w0[cluster] + sqrt(1 - r^2) * (0.5 * w1 + sqrt(0.75) * rnorm(n)))
#' pred <- predict_cluster_factors(pnorm(z), is_continuous = TRUE,
#'                                 cluster = cluster,
#'                                 spec_cluster = list(
#'                                   pair_copula("gaussian", par = 0.7),
#'                                   pair_copula("gaussian", par = 0.6)),
#'                                 spec_row = pair_copula("gaussian", par = 0.5),
#'                                 n_grid = 200)
#' cbind(pred, true = w0)
#' @export
predict_cluster_factors <- function(u_upper, u_lower = NULL, is_continuous,
                                    cluster, spec_cluster, spec_row,
                                    quadrature = 25, n_grid = 400,
                                    cluster_rule = NULL) {
  post <- .cluster_posterior(
    if (!missing(u_upper)) u_upper, u_lower,
    if (!missing(is_continuous)) is_continuous,
    if (!missing(cluster)) cluster, if (!missing(spec_cluster)) spec_cluster,
    if (!missing(spec_row)) spec_row, quadrature, n_grid, cluster_rule, 0.5)
  data.frame(cluster = post$levels, uniform = post$uniform[, 1L],
             normal = post$normal[, 1L], row.names = NULL,
             stringsAsFactors = FALSE)
}

# Quantiles of the posterior of each cluster's factor (probabilities
# 'probs'), as predict_cluster_factors() describes it for the median: the
# arguments are checked as there. Returns list(levels, uniform, normal),
# the quantiles as n_clusters x length(probs) matrices on the uniform and
# the normal scale. Without cluster_rule the grid is over (0, 1) and the
# normal values are qnorm() of the uniform ones; with it the grid is on the
# normal scale and the uniform values are pnorm() of the normal ones, and
# the complements u_upper_bar = 1 - u_upper and u_lower_bar = 1 - u_lower of
# discrete scores (from their margins' upper tails, as a fit keeps them;
# NULL: formed from the scores) are read.
.cluster_posterior <- function(u_upper, u_lower, is_continuous, cluster,
                               spec_cluster, spec_row, quadrature, n_grid,
                               cluster_rule, probs, u_upper_bar = NULL,
                               u_lower_bar = NULL) {
  adaptive <- !is.null(cluster_rule)
  if (adaptive && !inherits(cluster_rule, "adaptive_rule"))
    .stop_arg("'cluster_rule' must be NULL or an adaptive rule made by ",
              "gauss_hermite_adaptive()")
  row_rule <- if (adaptive && inherits(quadrature, "adaptive_rule")) quadrature
  a <- .check_cond_args(u_upper, u_lower, is_continuous, spec_cluster,
                        spec_row, if (is.null(row_rule)) quadrature else 25)
  if (!is.null(row_rule)) a$rule <- row_rule
  a[c("u_upper_bar", "u_lower_bar")] <- list(u_upper_bar, u_lower_bar)
  clusters <- .check_cluster(cluster, a$n_rows)
  if (!is.numeric(n_grid) || length(n_grid) != 1L || is.na(n_grid) ||
      !is.finite(n_grid) || n_grid < 2 || n_grid != round(n_grid))
    .stop_arg("'n_grid' must be a whole number of at least 2")
  .check_count(n_grid, "n_grid", 2L, .max_grid_values, "grid values",
               .grid_values_why)
  by_cluster <- function(log_post)
    matrix(apply(log_post, 1L, .grid_quantiles, probs = probs),
           ncol = length(probs), byrow = TRUE)

  if (adaptive) {
    normal <- .adaptive_posterior_quantiles(a, clusters, cluster_rule,
                                            n_grid, by_cluster)
    return(list(levels = clusters$levels, uniform = pnorm(normal),
                normal = normal))
  }
  values <- (seq_len(n_grid) - 0.5) / n_grid
  grid <- matrix(values, nrow = clusters$n_clusters, ncol = n_grid,
                 byrow = TRUE)
  log_post <- .cond_curves(a, clusters, grid) +
    .cluster_log_density(a, clusters, values)
  uniform <- by_cluster(log_post)
  list(levels = clusters$levels, uniform = uniform, normal = qnorm(uniform))
}

# Half-width, in scales of a cluster's adapted rule, of its grid for the
# posterior median.
.posterior_span <- 7

# Largest |z| of a grid value that the bi-factor routines take with its
# complement, pnorm(z) and pnorm(-z): the reach of their adapted rules'
# nodes, where pnorm(-|z|) nears the smallest normal double.
.node_reach <- 37.5

# Posterior quantiles of the cluster factors on the normal scale,
# z = qnorm(V0), each over a grid of its own: n_grid equal cells of centre +- 7 scales of
# the cluster's adapted rule (cluster_rule: its centres and scales, or found
# by a search), where the posterior is the standard normal prior times the
# likelihood of the cluster's rows given V0 = pnorm(z), each grid value
# given with its complement pnorm(-z), so that a cluster far in a tail has
# its grid where its posterior is. The row factor is
# integrated by a$rule, adapted to each row when it is an adaptive rule.
# by_cluster() reads the quantiles off each cluster's log-posterior (a row
# of its argument) as positions in (0, 1) of the grid's span.
.adaptive_posterior_quantiles <- function(a, clusters, cluster_rule, n_grid,
                                          by_cluster) {
  rule <- .cluster_rules(a, clusters, cluster_rule, "cluster_rule")
  row_adaptive <- inherits(a$rule, "adaptive_rule")
  ones <- matrix(1, a$n_rows, a$n_resp)  # marginal densities drop out
  span <- .posterior_span
  tau <- -span + 2 * span * (seq_len(n_grid) - 0.5) / n_grid
  z <- pmin(pmax(rule$centre + outer(rule$scale, tau), -.node_reach),
            .node_reach)
  logh <- .c_bifactor_logh_multi(
    a$u_upper, a$u_lower, ones, a$n_rows, a$n_resp, a$is_continuous,
    a$spec_cluster, a$spec_row, clusters$row_index, clusters$cluster_start,
    pnorm(z), if (row_adaptive) a$rule$z else a$rule$nodes, a$rule$weights,
    row_adaptive, .max_newton, a$u_upper_bar, a$u_lower_bar,
    grid_bar = pnorm(-z))
  log_post <- logh + dnorm(z, log = TRUE)
  rule$centre + rule$scale * (-span + 2 * span * by_cluster(log_post))
}
