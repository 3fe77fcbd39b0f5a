# Cluster sizes: one size for all clusters or one per cluster.
.check_sizes <- function(n_clusters, cluster_size) {
  if (!is.numeric(n_clusters) || length(n_clusters) != 1L ||
      !is.finite(n_clusters) || n_clusters < 1 || n_clusters != round(n_clusters))
    .stop_arg("'n_clusters' must be a positive whole number")
  if (!is.numeric(cluster_size) || !(length(cluster_size) %in% c(1L, n_clusters)) ||
      anyNA(cluster_size) || any(!is.finite(cluster_size)) ||
      any(cluster_size < 1) || any(cluster_size != round(cluster_size)))
    .stop_arg("'cluster_size' must be positive whole numbers: one for all ",
              "clusters or one per cluster (", n_clusters, ")")
  # the rows are indexed by R's integers
  rows <- if (length(cluster_size) == 1L) n_clusters * cluster_size
          else sum(cluster_size)
  if (rows > .Machine$integer.max)
    .stop_arg("'n_clusters' and 'cluster_size' give ", format(rows, digits = 15),
              " rows; at most ", format(.Machine$integer.max, big.mark = ","),
              " can be simulated")
  rep_len(as.integer(cluster_size), n_clusters)
}

# A quantile function (or a list of them, one per response) mapping uniform
# scores to responses; NULL keeps the scores.
.check_quantile <- function(quantile, n_resp) {
  if (is.null(quantile)) return(rep(list(identity), n_resp))
  if (is.function(quantile)) return(rep(list(quantile), n_resp))
  if (!is.list(quantile) || length(quantile) != n_resp ||
      !all(vapply(quantile, is.function, logical(1))))
    .stop_arg("'quantile' must be a function or a list of ", n_resp,
              " functions (one per response) mapping uniform scores to ",
              "responses")
  quantile
}

.apply_quantile <- function(q, u, i) {
  y <- q(u)
  if (length(y) != length(u))
    .stop_arg("'quantile' must return one value per score (response ", i, ")")
  y
}

# Pair copulas, one or one per response, checked again.
.check_copulas <- function(copula, n_resp, what) {
  if (inherits(copula, "pair_copula")) copula <- rep(list(copula), n_resp)
  if (!is.list(copula) || length(copula) != n_resp ||
      !all(vapply(copula, inherits, logical(1), "pair_copula")))
    .stop_arg("'", what, "' must be a pair_copula() or a list of ", n_resp,
              " of them (one per response)")
  arrays <- .check_spec(copula, n_resp, what)
  lapply(seq_len(n_resp), function(i)
    list(family = arrays$family[i], rotation = arrays$rotation[i],
         par = arrays$par[i], par2 = arrays$par2[i]))
}

#' Simulate from the one-factor copula model
#'
#' Draws clustered data from the one-factor model: for each cluster a factor
#' value V, uniform on (0, 1); for each row, given V, the uniform score
#' \eqn{U = h^{-1}(W | V)} with W uniform, where h is the h-function of
#' \code{copula} (conditional inversion; closed form for the Gaussian,
#' Student t, Clayton, Frank, FGM and independence families, bisection for
#' the others). The response is \code{quantile(U)}.
#'
#' @param n_clusters number of clusters.
#' @param cluster_size rows per cluster: one number, or one per cluster.
#' @param copula a \code{\link{pair_copula}} linking the scores to V.
#' @param quantile a function mapping uniform scores to responses, such as
#'   \code{function(u) qnorm(u, 10, 2)} or \code{function(u) qbinom(u, 1,
#'   0.4)}; \code{NULL} returns the scores.
#' @return A data frame with columns \code{cluster} (integer labels),
#'   \code{u} (the scores) and \code{y} (the responses); the factor values
#'   are in its attribute \code{"cluster_factors"}.
#' @seealso \code{\link{simulate_bifactor}}, \code{\link{fit_1factor}}.
#' @examples
#' set.seed(2)
#' d <- simulate_1factor(5, 3, pair_copula("clayton", par = 2))
#' head(d)
#' @export
simulate_1factor <- function(n_clusters, cluster_size, copula,
                             quantile = NULL) {
  sizes <- .check_sizes(n_clusters, cluster_size)
  spec <- .check_copulas(copula, 1L, "copula")[[1]]
  q <- .check_quantile(quantile, 1L)[[1]]
  v <- runif(n_clusters)
  cluster <- rep(seq_len(n_clusters), sizes)
  u <- .hinv_r(runif(length(cluster)), v[cluster], spec)
  out <- data.frame(cluster = cluster, u = u, y = .apply_quantile(q, u, 1L))
  attr(out, "cluster_factors") <- v
  out
}

#' Simulate from the bi-factor copula model
#'
#' Draws clustered rows of several responses from the bi-factor model: a
#' cluster factor V0 per cluster and a row factor V1 per row, both uniform.
#' Given V0, response i's conditional score \eqn{Z = h_{C_i}(U | V0)} is
#' linked to V1 by the row-level copula \eqn{R_i}, so
#' \eqn{Z = h_{R_i}^{-1}(W | V1)} and \eqn{U = h_{C_i}^{-1}(Z | V0)} with W
#' uniform. Responses are \code{quantile[[i]](U)}.
#'
#' @param n_clusters number of clusters.
#' @param cluster_size rows per cluster: one number, or one per cluster.
#' @param n_resp number of responses per row.
#' @param copula_cluster a \code{\link{pair_copula}} or a list of
#'   \code{n_resp}: the links of the responses to the cluster factor.
#' @param copula_row the same for the links to the row factor.
#' @param quantile a function, or a list of \code{n_resp} functions, mapping
#'   uniform scores to responses; \code{NULL} returns the scores.
#' @return A data frame with column \code{cluster} and responses
#'   \code{y1}, ..., \code{yk}; the cluster factor values are in its
#'   attribute \code{"cluster_factors"}, the scores in \code{"scores"}.
#' @seealso \code{\link{simulate_1factor}}, \code{\link{fit_bifactor}}.
#' @examples
#' set.seed(3)
#' d <- simulate_bifactor(4, 3, 2, pair_copula("gaussian", par = 0.6),
#'                        pair_copula("frank", par = 4))
#' head(d)
#' @export
simulate_bifactor <- function(n_clusters, cluster_size, n_resp,
                              copula_cluster, copula_row, quantile = NULL) {
  sizes <- .check_sizes(n_clusters, cluster_size)
  if (!is.numeric(n_resp) || length(n_resp) != 1L || !is.finite(n_resp) ||
      n_resp < 1 || n_resp != round(n_resp))
    .stop_arg("'n_resp' must be a positive whole number")
  # the scores are one matrix, rows x responses, indexed by R's integers
  if (sum(sizes) * n_resp > .Machine$integer.max)
    .stop_arg("'n_resp' gives ", format(sum(sizes) * n_resp, digits = 15),
              " scores (rows x responses); at most ",
              format(.Machine$integer.max, big.mark = ","), " can be simulated")
  specs_cluster <- .check_copulas(copula_cluster, n_resp, "copula_cluster")
  specs_row <- .check_copulas(copula_row, n_resp, "copula_row")
  q <- .check_quantile(quantile, n_resp)
  v0 <- runif(n_clusters)
  cluster <- rep(seq_len(n_clusters), sizes)
  v1 <- runif(length(cluster))
  u <- vapply(seq_len(n_resp), function(i) {
    z <- .hinv_r(runif(length(cluster)), v1, specs_row[[i]])
    .hinv_r(z, v0[cluster], specs_cluster[[i]])
  }, numeric(length(cluster)))
  u <- matrix(u, ncol = n_resp)
  y <- lapply(seq_len(n_resp), function(i) .apply_quantile(q[[i]], u[, i], i))
  names(y) <- paste0("y", seq_len(n_resp))
  out <- data.frame(cluster = cluster, y, check.names = FALSE)
  attr(out, "cluster_factors") <- v0
  attr(out, "scores") <- u
  out
}

# Largest uniform score below 1 and smallest above 0 that the simulation of
# a fit hands to a margin's quantile function: a conditional inversion that
# rounds to 0 or 1 would map to an infinite response.
.sim_score_range <- c(.Machine$double.xmin, 1 - .Machine$double.eps / 2)

#' Simulate responses from a fitted one-factor model
#'
#' Draws \code{nsim} new sets of responses for the rows and clusters of the
#' fitted data from the fitted model: for each set, a cluster factor
#' \eqn{V} per cluster, uniform on (0, 1); for each row, its uniform score
#' \eqn{U = h^{-1}(W | V)}{U = h^-1(W | V)} with \eqn{W} uniform, under the
#' fitted copula (as \code{\link{simulate_1factor}} draws them); and the
#' response at that score under the fitted margin with the row's covariates
#' (its quantile function: the smallest \eqn{y} with \eqn{P(Y \le y) \ge
#' U}{P(Y <= y) >= U} for discrete margins). Scores that round to 0 or 1 are
#' moved to the nearest representable values inside (0, 1), so that every
#' response is finite.
#'
#' The responses are on the scale the margin reads them: numbers (binomial:
#' the numbers of successes, 0 or 1 for binary data), an ordered factor of
#' the response's levels (ordinal margin), and for the empirical margin of a
#' response vector its observed values (a factor if the response was one).
#' Fits of \code{\link{fit_bifactor}} are not simulated (their fits keep the
#' scores of the responses, not their values); see
#' \code{\link{simulate_bifactor}} to simulate from a bi-factor model.
#'
#' @param object a fit of \code{\link{fit_1factor}}.
#' @param nsim number of simulated sets of responses.
#' @param seed \code{NULL} or a seed for \code{\link{set.seed}}: the random
#'   number generator's state is then restored afterwards, as in
#'   \code{\link[stats]{simulate}}.
#' @param ... nothing: any further argument is an error.
#' @return A data frame with one row per row of the fitted data and columns
#'   \code{sim_1}, ..., \code{sim_nsim}, with the attribute \code{"seed"} (the
#'   generator's state before the draws, or \code{seed} with the generator's
#'   kind), as \code{\link[stats]{simulate}} returns.
#' @seealso \code{\link{simulate_1factor}}, \code{\link{fit_1factor}}.
#' @examples
#' fit <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                    margin = "normal")
#' sims <- simulate(fit, nsim = 3, seed = 1)
#' head(sims)
#' @export
simulate.talvreth_fit <- function(object, nsim = 1, seed = NULL,
                                  newdata = NULL, ...) {
  if (!missing(object)) .nested_unsupported(object, "simulate()")
  .check_dots("simulate", ...)
  .need_1factor(object, "simulate()")
  new <- if (!is.null(newdata)) .simulate_rows(object, newdata)
  if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) ||
      nsim < 1 || nsim != round(nsim))
    .stop_arg("'nsim' must be a positive whole number")
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L ||
                         !is.finite(seed)))
    .stop_arg("'seed' must be NULL or one number for set.seed()")
  # the generator's state, kept and restored as stats::simulate() does
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  structure <- if (is.null(new)) object$structure else new$structure
  n <- if (is.null(new)) object$nobs else nrow(new$d$X)
  # the scores of all sets are one vector, indexed by R's integers
  if (n * nsim > .Machine$integer.max)
    .stop_arg("'nsim' gives ", format(n * nsim, digits = 15), " simulated ",
              "responses (", n, " rows x ", format(nsim, digits = 15),
              "); at most ", format(.Machine$integer.max, big.mark = ","),
              " can be simulated at once")
  g <- structure$n_clusters
  cluster_of <- .row_cluster_index(structure)
  spec <- .frank_limit(object$copula)
  v <- runif(g * nsim)
  rows <- cluster_of + g * rep(seq_len(nsim) - 1L, each = n)
  u <- .hinv_r(runif(n * nsim), v[rows], spec)
  u <- pmin(pmax(u, .sim_score_range[1L]), .sim_score_range[2L])
  out <- lapply(seq_len(nsim), function(k)
    .margin_quantile(object, u[(k - 1L) * n + seq_len(n)], new$d))
  names(out) <- paste0("sim_", seq_len(nsim))
  out <- as.data.frame(out, stringsAsFactors = FALSE)
  X <- if (is.null(new)) object$margin$d$X else new$d$X
  if (.has_margin_model(object) && !is.null(rownames(X)))
    row.names(out) <- rownames(X)
  attr(out, "seed") <- rng_state
  out
}

# Responses of a one-factor fit's margin at uniform scores u, one per row of
# the fitted data.
.margin_quantile <- function(fit, u, d = NULL) {
  m <- fit$margin
  if (.has_margin_model(fit)) {
    y <- m$model$quantile(u, m$theta, if (is.null(d)) m$d else d)
    if (m$type == "ordinal")
      y <- factor(m$d$levels[y], levels = m$d$levels, ordered = TRUE)
    return(y)
  }
  switch(m$type,
    normal = qnorm(u, m$par[["mean"]], m$par[["sd"]]),
    poisson = qpois(u, m$par[["lambda"]]),
    empirical = {
      k <- 1L + findInterval(u, cumsum(m$par), left.open = TRUE)
      k <- pmin(k, length(m$par))  # a cumulative sum a rounding error below 1
      y <- fit$data$y
      values <- .empirical_values(fit)
      if (is.factor(y)) factor(levels(droplevels(y))[k],
                               levels = levels(droplevels(y)),
                               ordered = is.ordered(y))
      else if (!is.null(values)) values[k]
      else names(m$par)[k]
    })
}

# The rows of newdata that simulate() draws responses for: the margin's
# model data from their covariates and the cluster structure of their
# cluster variables (their clusters get factors of their own).
.simulate_rows <- function(fit, newdata) {
  if (!.has_terms(fit))
    .stop_arg("'newdata' needs a fit with a formula (fit_1factor(y ~ x, ",
              "data, ...))")
  d <- .newdata_model(fit, newdata)
  cluster <- fit$cluster_formula
  if (is.null(cluster))
    .stop_arg("'newdata' needs a fit whose clusters were given as a ",
              "formula (a term (1 | id), or cluster = ~ id), which names ",
              "the variable to read in 'newdata'")
  absent <- setdiff(all.vars(cluster), names(newdata))
  if (length(absent))
    .stop_arg("'newdata' has no cluster variable ",
              paste0("'", absent, "'", collapse = ", "))
  labels <- .formula_cluster(cluster, newdata, nrow(d$X))
  list(d = d, structure = .cluster_groups(labels, labels = FALSE))
}
