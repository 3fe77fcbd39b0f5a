#' Negative log-likelihood and gradient of the one-factor copula model
#'
#' Computes the negative log-likelihood of a one-factor copula model for one
#' clustered response, with its derivative in the copula parameter and, for
#' continuous data, in one or two parameters of the marginal distribution.
#'
#' A latent factor \eqn{V}, uniform on (0, 1), is shared by the rows of a
#' cluster; each observation is linked to \eqn{V} by the copula \code{spec},
#' and given \eqn{V} the observations of a cluster are independent. The
#' likelihood of cluster \eqn{g} is
#' \deqn{L_g = \int_0^1 \prod_r l_r(v)\,dv}{L_g = int dv prod_r l_r(v)}
#' with \eqn{l_r(v) = c(u_r, v) f_r}{l_r(v) = c(u_r, v) f_r} for continuous
#' data and \eqn{l_r(v) = h(u_r | v) - h(u_r - f_r | v)}{l_r(v) = h(u_r | v) -
#' h(u_r - f_r | v)} for discrete data, where \eqn{u_r} is the marginal
#' distribution function at the observed value, \eqn{f_r} the marginal
#' density (continuous) or the probability of the observed value (discrete),
#' \eqn{c} the copula density and \eqn{h} its conditional distribution
#' function. \eqn{V} is integrated out by the quadrature rule. Under a fixed
#' rule without \code{u_upper_bar} each probability \eqn{l_r} of discrete
#' data is formed as that difference and floored at 1e-100; otherwise it is
#' formed from the scores and their complements \eqn{1 - u_r}{1 - u_r} (from
#' the differences of \eqn{1 - h} where \eqn{h} is above 1/2), which keeps
#' the probability of a value far in the upper tail, whose \eqn{u_r} rounds
#' to 1, and floored at the smallest positive double.
#'
#' The gradient in a parameter is minus the sum over clusters of the mean of
#' \eqn{\sum_r \partial \log l_r / \partial \theta}{sum_r d log l_r / d theta}
#' under the posterior weights of the quadrature nodes. For a margin
#' parameter \eqn{\eta} of continuous data, \eqn{\partial \log l_r /
#' \partial\eta = (\partial f_r/\partial\eta)/f_r + (\partial c/\partial u)/c
#' \cdot \partial u_r/\partial\eta}{d log l_r / d eta = (df_r/deta)/f_r +
#' (dc/du)/c * du_r/deta}: pass the derivatives of the scores and densities in
#' \code{du_dmargin} and \code{ddensity_dmargin}. The margin parameters are
#' common to all rows.
#'
#' The clusters are shared among the threads of the OpenMP runtime (set their
#' number with the environment variable \code{OMP_NUM_THREADS}); results with
#' different thread counts agree up to rounding.
#'
#' @param u_upper numeric vector, one per row: the marginal distribution
#'   function at the observed value; in (0, 1) for continuous data, in
#'   [0, 1] for discrete data.
#' @param margin_density numeric vector, one per row: for continuous data the
#'   marginal density at the observed value (finite and positive); for
#'   discrete data the probability of the observed value, in [0,
#'   \code{u_upper}] (up to 1e-12, and then taken as \code{u_upper}), so
#'   that \code{u_upper - margin_density} is the distribution function just
#'   below the observed value.
#' @param is_continuous \code{TRUE} for continuous data, \code{FALSE} for
#'   discrete data.
#' @param cluster vector of cluster labels, one per row; rows of one cluster
#'   need not be adjacent.
#' @param spec the copula linking the observations to the factor, a
#'   \code{\link{pair_copula}} of family \code{"gaussian"}, \code{"t"},
#'   \code{"clayton"}, \code{"frank"}, \code{"gumbel"}, \code{"joe"},
#'   \code{"plackett"} or \code{"fgm"} (the families with parameter
#'   derivatives). For \code{"t"} the degrees of freedom are held fixed.
#' @param du_dmargin \code{NULL} (no margin gradient) or, for continuous data
#'   only, the derivatives of \code{u_upper} in the margin parameters: a
#'   vector (one parameter) or a matrix with one row per row of data and one
#'   or two columns (one per parameter).
#' @param ddensity_dmargin the derivatives of \code{margin_density} in the
#'   same parameters, of the same shape as \code{du_dmargin}; given together
#'   with it.
#' @param quadrature the quadrature rule for the factor: an adaptive rule
#'   made by \code{\link{gauss_hermite_adaptive}} (one rule per cluster,
#'   centred where that cluster's integrand is), a number of
#'   Gauss-Legendre nodes (see \code{\link{gauss_legendre}}) or a list with
#'   \code{nodes} in (0, 1) and positive \code{weights} for integrals over
#'   (0, 1) against the uniform density (they should sum to 1). A list such as
#'   \code{\link{gauss_hermite_unit}(25)} (Gauss-Hermite on the normal
#'   scale) is often far more accurate for weak dependence and small
#'   clusters, Gauss-Legendre for strong or tail dependence and large
#'   clusters (see \code{rule} in \code{\link{fit_1factor}}); check the
#'   accuracy by doubling the number of nodes.
#' @param u_upper_bar \code{NULL} or, for discrete data, the complements
#'   \code{1 - u_upper} computed from the margin's upper tail (such as
#'   \code{ppois(y, mu, lower.tail = FALSE)}), one per row in [0, 1]:
#'   needed for values so far in the upper tail that \code{u_upper} rounds
#'   to 1. \code{NULL} takes \code{1 - u_upper} (under an adaptive rule).
#' @return A list with \code{negloglik}, the negative log-likelihood;
#'   \code{par_grad}, its derivative in the copula parameter \code{spec$par};
#'   and \code{margin_grad}, its derivatives in the margin parameters (one
#'   per column of \code{du_dmargin}, named after its columns), or
#'   \code{NULL} when \code{du_dmargin} is \code{NULL}. Under an adaptive
#'   rule also \code{centre} and \code{scale}, those of each cluster's rule
#'   (pass them back through \code{\link{gauss_hermite_adaptive}} to start
#'   the next search from them or to reuse the rules). Under an adaptive
#'   rule the gradient is the posterior mean of the score under the rules
#'   used: with the rules given (\code{centre} and \code{scale}) it is
#'   exactly the derivative of the value under those rules; with the rules
#'   searched, it leaves out how the centres and scales move with the
#'   parameters, a part that vanishes as the rule becomes exact (as it
#'   does for the Gaussian copula with a normal margin) but is of the order
#'   of the quadrature error otherwise. \code{\link{fit_1factor}} therefore
#'   ends its optimisation under rules held fixed.
#' @examples
#' set.seed(1)
#' cluster <- rep(1:20, each = 5)
#' y <- 1 + 0.6 * rnorm(20)[cluster] + 0.8 * rnorm(100)
#' # normal margins N(mu, sd^2), derivatives in mu and log(sd)
#' mu <- 1; sd <- 1.1
#' z <- (y - mu) / sd
#' dens <- dnorm(z) / sd
#' res <- margin1factor_negloglik_grad(
#'   pnorm(z), dens, is_continuous = TRUE, cluster = cluster,
#'   spec = pair_copula("gaussian", par = 0.6),
#'   du_dmargin = cbind(mu = -dnorm(z) / sd, log_sd = -dnorm(z) * z),
#'   ddensity_dmargin = cbind(mu = dens * z / sd, log_sd = dens * (z^2 - 1)),
#'   quadrature = 25)
#' res
#'
#' # binary data: the probability of each observed value
#' yb <- as.integer(y > 1)
#' p1 <- mean(yb)
#' margin1factor_negloglik_grad(
#'   ifelse(yb == 1, 1, 1 - p1), ifelse(yb == 1, p1, 1 - p1),
#'   is_continuous = FALSE, cluster = cluster,
#'   spec = pair_copula("clayton", rotation = 180, par = 1))
#' @export
margin1factor_negloglik_grad <- function(u_upper, margin_density,
                                         is_continuous, cluster, spec,
                                         du_dmargin = NULL,
                                         ddensity_dmargin = NULL,
                                         quadrature = 25,
                                         u_upper_bar = NULL) {
  if (missing(u_upper)) .stop_arg("'u_upper' is required")
  u_upper <- .check_response_vector(u_upper, "u_upper")
  n_rows <- length(u_upper)
  if (missing(margin_density)) .stop_arg("'margin_density' is required")
  margin_density <- .check_response_vector(margin_density, "margin_density",
                                            n_rows)
  continuous <- .check_is_continuous(if (!missing(is_continuous)) is_continuous,
                                     1L)
  .check_scores(u_upper, "u_upper", 1L, continuous)
  if (continuous) {
    .check_density(margin_density, "margin_density", 1L)
  } else {
    margin_density <- .check_discrete_prob(margin_density, u_upper,
                                           "margin_density")
  }
  if (!is.null(u_upper_bar)) {
    if (continuous)
      .stop_arg("'u_upper_bar' is for discrete data only")
    u_upper_bar <- .check_response_vector(u_upper_bar, "u_upper_bar", n_rows)
    .check_complement(matrix(u_upper_bar), matrix(u_upper), "u_upper_bar",
                      "u_upper", 1L)
  }

  margin <- .check_margin_derivatives(du_dmargin, ddensity_dmargin, n_rows,
                                      continuous)
  clusters <- .check_cluster(if (!missing(cluster)) cluster, n_rows,
                             labels = FALSE)
  spec <- .check_spec(if (!missing(spec)) spec, 1L, "spec",
                      families = .m1f_families)
  rule <- if (inherits(quadrature, "adaptive_rule"))
    .check_adaptive_rule(quadrature, clusters$n_clusters)
  else .check_quadrature(quadrature)

  out <- .m1f_evaluate(u_upper, margin_density, margin$du, margin$ddensity,
                       margin$n_par, continuous, margin$n_par > 0L, spec,
                       clusters, rule, u_upper_bar)
  margin_grad <- NULL
  if (margin$n_par > 0L)
    margin_grad <- setNames(out$margin_grad[seq_len(margin$n_par)],
                            margin$names)
  .warn_not_finite(out$negloglik, "margin1factor_negloglik_grad()")
  res <- list(negloglik = out$negloglik, par_grad = out$par_grad,
              margin_grad = margin_grad)
  if (inherits(rule, "adaptive_rule"))
    res[c("centre", "scale")] <- out[c("centre", "scale")]
  res
}

# Newton steps allowed to the mode search of an adaptive rule.
.max_newton <- 50L

# One evaluation of the one-factor routine: under a fixed rule (nodes,
# weights) or under an adaptive rule (an "adaptive_rule": searched from its
# centres, or used as given when it has scales). du and ddensity are
# n x 2 matrices (or length-0 when the margin gradient is off). An adaptive
# rule that carries an environment 'warm' starts from the centres found by
# the previous evaluation and stores the new ones there: the warm start of
# an optimiser. With the complements u_bar = 1 - u of discrete scores, taken
# from the margin's upper tail, the probabilities keep their precision far in
# the upper tail, under a fixed rule too (evaluated through the adaptive
# routine, .fixed_as_given()). With want_row_grad, the result also holds each
# row's derivatives of its cluster's negative log-likelihood in its scores
# (row_grad_upper in u, row_grad_lower in u - f, the rules held; see
# .c_margin1factor_negloglik_grad_adaptive()), from which a margin model
# with any parameters gets its gradient by the chain rule; row_grad_available
# says whether the family has derivative kernels (every family of
# .m1f_families has). The clusters' prior weights structure$weights (NULL:
# 1 each) weigh the negative log-likelihood and every derivative; with
# want_cluster_loglik (or weights) the rule goes through the adaptive
# routine, whose result holds each cluster's log-likelihood, unweighted
# (cluster_loglik).
.m1f_evaluate <- function(u, f, du, ddensity, n_margin_par, continuous,
                          want_margin_grad, spec, structure, rule,
                          u_bar = NULL, want_row_grad = FALSE,
                          want_cluster_loglik = FALSE) {
  weights <- structure$weights
  if (!inherits(rule, "adaptive_rule") &&
      (want_row_grad || want_cluster_loglik || !is.null(weights) ||
         (!is.null(u_bar) && !continuous)))
    rule <- .fixed_as_given(rule, structure$n_clusters)
  if (!inherits(rule, "adaptive_rule"))
    return(.c_margin1factor_negloglik_grad(
      u, f, du[, 1L], du[, 2L], ddensity[, 1L], ddensity[, 2L],
      n_margin_par, continuous, want_margin_grad, spec,
      structure$row_index, structure$cluster_start, structure$n_clusters,
      rule$nodes, rule$weights))
  rule <- unclass(rule)  # `$` on a classed list looks for a method each time
  start <- .adaptive_start(rule, structure$n_clusters)
  out <- .c_margin1factor_negloglik_grad_adaptive(
    u, f, du[, 1L], du[, 2L], ddensity[, 1L], ddensity[, 2L],
    n_margin_par, continuous, want_margin_grad, spec,
    structure$row_index, structure$cluster_start, structure$n_clusters,
    rule$z, rule$weights, start$centre, start$scale, start$max_newton,
    u_bar, want_row_grad, weights)
  .adaptive_keep(rule, out)
  if (want_row_grad)
    out$row_grad_available <- spec$family %in% .m1f_families
  out
}

# A fixed rule on (0, 1) (nodes t, weights w) as an adaptive rule taken as
# given, centre 0 and scale 1 in every cluster: its nodes on the normal scale
# are qnorm(t), which the adaptive routines map back to pnorm(qnorm(t)) = t
# (to rounding) with the weights unchanged. A node that rounds to 0 or 1
# gets weight 0 there, as in the mapped Gauss-Hermite rule.
.fixed_as_given <- function(rule, n_clusters)
  structure(list(z = qnorm(rule$nodes), weights = rule$weights,
                 n_nodes = length(rule$nodes), centre = rep(0, n_clusters),
                 scale = rep(1, n_clusters)),
            class = "adaptive_rule")

# Centres, scales and number of Newton steps for an evaluation under an
# adaptive rule: the warm start's centres if the rule keeps them, else the
# rule's own centres (NA: start from 0); no search when the rule has scales,
# nor while the rule's warm start is frozen (.optimise()), when the rules
# kept by the last search are used as given.
.adaptive_start <- function(rule, n_clusters) {
  warm <- rule$warm
  if (!is.null(warm) && isTRUE(warm$frozen) &&
      length(warm$scale) == n_clusters)
    return(list(centre = warm$centre, scale = warm$scale, max_newton = 0L))
  centre <- rule$centre
  if (!is.null(warm) && length(warm$centre) == n_clusters)
    centre <- warm$centre
  if (is.null(centre)) centre <- rep(NA_real_, n_clusters)
  list(centre = centre,
       scale = if (is.null(rule$scale)) rep(NA_real_, n_clusters) else rule$scale,
       max_newton = if (is.null(rule$scale)) .max_newton else 0L)
}

# Keeps the rules of a search (centres and scales of evaluation 'out') in
# the rule's warm start; a frozen warm start keeps those it has.
.adaptive_keep <- function(rule, out) {
  warm <- rule$warm
  if (!is.null(warm) && !isTRUE(warm$frozen) && all(is.finite(out$centre))) {
    warm$centre <- out$centre
    warm$scale <- out$scale
  }
  invisible(NULL)
}

# An adaptive rule given by the user: its centres and scales, if any, one
# per cluster.
.check_adaptive_rule <- function(rule, n_clusters, what = "quadrature") {
  for (el in c("centre", "scale"))
    if (!is.null(rule[[el]]) && length(rule[[el]]) != n_clusters)
      .stop_arg("'", what, "$", el, "' must have one value per cluster (",
                n_clusters, "), not ", length(rule[[el]]))
  .check_rule_centres(rule$centre, rule$scale, paste0(what, "$"))
  rule
}

# Families whose kernels carry parameter derivatives: all but independence.
.m1f_families <- 0:9

# One number per row: a numeric vector (or one-column matrix) without NA,
# of length n when n is given.
.check_response_vector <- function(x, what, n = NULL) {
  .check_not_column(x, what)
  if (is.matrix(x) && ncol(x) == 1L) x <- as.vector(x)
  if (!is.numeric(x) || !is.null(dim(x)) || length(x) < 1L)
    .stop_arg("'", what, "' must be a numeric vector, one value per row")
  if (!is.null(n) && length(x) != n)
    .stop_arg("'", what, "' must have one value per row of 'u_upper' (", n,
              "), not ", length(x))
  if (anyNA(x))
    .stop_arg("'", what, "' must not contain NA or NaN")
  as.double(x)
}

# The derivatives of scores and densities in the margin parameters: both
# NULL, or both n_rows x 1 or n_rows x 2 with finite values, continuous data
# only. Returns list(n_par, du, ddensity, names); du and ddensity are padded
# to two columns (the routine reads only the first n_par).
.check_margin_derivatives <- function(du, ddensity, n_rows, continuous) {
  if (is.null(du) && is.null(ddensity))
    return(list(n_par = 0L, du = matrix(0, 0L, 2L),
                ddensity = matrix(0, 0L, 2L), names = NULL))
  if (is.null(du) || is.null(ddensity))
    .stop_arg("'du_dmargin' and 'ddensity_dmargin' must be given together ",
              "(or both NULL)")
  if (!continuous)
    .stop_arg("'du_dmargin' and 'ddensity_dmargin' apply to continuous data ",
              "only; leave them NULL for discrete data")
  du <- .check_data_matrix(du, "du_dmargin")
  if (nrow(du) != n_rows || !(ncol(du) %in% 1:2))
    .stop_arg("'du_dmargin' must have one row per row of 'u_upper' (",
              n_rows, ") and one or two columns (one per margin parameter), ",
              "not ", nrow(du), " x ", ncol(du))
  ddensity <- .check_data_matrix(ddensity, "ddensity_dmargin", nrow(du),
                                 ncol(du), like = "du_dmargin")
  for (arg in list(list(du, "du_dmargin"), list(ddensity, "ddensity_dmargin")))
    if (anyNA(arg[[1L]]) || any(!is.finite(arg[[1L]])))
      .stop_arg("'", arg[[2L]], "' must hold finite numbers")
  n_par <- ncol(du)
  list(n_par = n_par, du = cbind(du, du)[, 1:2, drop = FALSE],
       ddensity = cbind(ddensity, ddensity)[, 1:2, drop = FALSE],
       names = colnames(du))
}
