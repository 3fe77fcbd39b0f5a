# Per-cluster log-likelihood contributions of a fit: the clusters are the
# independent units of the model, so that the log-likelihood is the sum of
# one term per cluster. The Vuong test of non-nested fits (anova(),
# compare_fits()) and influence diagnostics read them.

#' Log-likelihood contributions of the clusters
#'
#' The log-likelihood of a fit of \code{\link{fit_1factor}} or
#' \code{\link{fit_bifactor}} at its estimates, cluster by cluster: given
#' the cluster factor the rows of a cluster are independent, and the
#' clusters are independent of each other, so that the log-likelihood is
#' the sum of one term per cluster, the logarithm of the cluster's
#' likelihood with its factor integrated out. For continuous responses a
#' term includes the logarithms of the marginal densities of the cluster's
#' observations. The terms are those of the quadrature rule of the fit (for
#' the adaptive rule, the rule of each cluster at the estimates), so that
#' they add up to \code{logLik(fit)} to rounding. The engines give them
#' from one evaluation over all clusters. With prior weights (\code{weights}
#' of \code{\link{fit_1factor}}) the terms are those of the clusters
#' themselves, unweighted: \code{logLik(fit)} is then
#' \code{sum(w * cluster_loglik(fit))} with \code{w} the clusters'
#' weights.
#'
#' The Vuong test of \code{\link[=anova.talvreth_fit]{anova}} and
#' \code{\link{compare_fits}} compares two fits of the same data through
#' the differences of these terms.
#'
#' @param fit a fit of \code{\link{fit_1factor}} or
#'   \code{\link{fit_bifactor}}.
#' @return A numeric vector with one value per cluster, named by the
#'   cluster labels, in the order of the clusters' first appearance in the
#'   data.
#' @references
#' Vuong, Q. H. (1989). Likelihood ratio tests for model selection and
#' non-nested hypotheses. \emph{Econometrica} 57, 307--333.
#' @examples
#' set.seed(2)
#' d <- simulate_1factor(10, 4, pair_copula("gaussian", par = 0.6),
#'                       quantile = function(u) qnorm(u, 5, 2))
#' fit <- fit_1factor(d$y, d$cluster, n_nodes = 15)
#' ll <- cluster_loglik(fit)
#' ll
#' all.equal(sum(ll), as.numeric(logLik(fit)))
#' @export
cluster_loglik <- function(fit) {
  if (!missing(fit)) .nested_unsupported(fit, "cluster_loglik()")
  if (missing(fit) || !inherits(fit, "talvreth_fit"))
    .stop_arg("'fit' must be a fit of fit_1factor() or fit_bifactor()")
  out <- .cluster_loglik(fit)
  w <- fit$structure$weights
  total <- if (is.null(w)) sum(out) else sum(w[w != 0] * out[w != 0])
  if (!isTRUE(all.equal(total, fit$loglik, tolerance = 1e-7)))
    warning("the clusters' log-likelihood contributions add up to ",
            format(total, digits = 10), ", not to the fit's ",
            format(fit$loglik, digits = 10), call. = FALSE)
  out
}

# Each cluster's log-likelihood at the estimates, unweighted: from the
# engines' own per-cluster output in one call where they give it
# (.cluster_loglik_engine()), else cluster by cluster (.cluster_loglik_loop()).
.cluster_loglik <- function(fit) {
  out <- .cluster_loglik_engine(fit)
  if (is.null(out)) return(.cluster_loglik_loop(fit))
  names(out) <- fit$structure$levels
  out
}

# The rule of a fit's estimates for one evaluation over all clusters: an
# adaptive rule at the centres and scales that the fit's last search found
# (taken as given), or searched again when the fit kept none; a fixed rule
# as it is.
.rule_of_estimates <- function(q, n_clusters) {
  if (!inherits(q, "adaptive_rule")) return(q)
  warm <- q$warm
  q$warm <- NULL
  if (!is.null(warm) && length(warm$centre) == n_clusters &&
      length(warm$scale) == n_clusters && all(is.finite(warm$centre)) &&
      all(is.finite(warm$scale))) {
    q$centre <- warm$centre
    q$scale <- warm$scale
  }
  q
}

# The clusters' log-likelihoods of a one-factor fit from one engine call:
# the native objective for a regression margin, the one-factor routine on
# the fit's scores otherwise (with the marginal log-densities of continuous
# rows added per cluster), the rows' probabilities for the independence
# copula; for a bi-factor fit, the bi-factor routine's terms of the
# clusters (copula part) with the marginal log-densities of the continuous
# cells (complete rows only). NULL where the engines do not give them.
.cluster_loglik_engine <- function(fit) {
  if (!is.null(fit$shards)) return(NULL)
  st <- fit$structure
  st$weights <- NULL
  n_clusters <- st$n_clusters
  s <- fit$scores
  rule <- .rule_of_estimates(fit$quadrature, n_clusters)
  id <- rep.int(seq_len(n_clusters), diff(st$cluster_start))
  per_cluster <- function(x) {
    out <- numeric(n_clusters)
    sums <- rowsum(x[st$row_index + 1L], id, reorder = TRUE)
    out[as.integer(rownames(sums))] <- sums[, 1L]
    out
  }
  if (inherits(fit, "fit_bifactor")) {
    # rows with missing cells go through the routine of rows of any cells,
    # which gives the total alone
    if (!is.null(s$present) && !all(s$present)) return(NULL)
    k <- ncol(s$u_upper)
    res <- .bifactor_evaluate(
      s$u_upper, s$u_lower, matrix(1, nrow(s$u_upper), k), s$continuous,
      .spec_arrays(fit$copula_cluster, k), .spec_arrays(fit$copula_row, k),
      st, rule, .row_rule(rule), s$u_upper_bar, s$u_lower_bar,
      want_cluster = TRUE)
    return(-res$cluster_negloglik + per_cluster(.row_margin_log_density(fit)))
  }
  if (!inherits(fit, "fit_1factor")) return(NULL)
  family <- fit$copula$family
  m <- fit$margin
  if (!is.null(m$model) && family %in% .m1f_families) {
    native <- .native_margin_data(m$model, m$d)
    if (!is.null(native))
      return(.c_margin1factor_objective(native, m$theta, fit$copula, st, rule,
                                        FALSE, want_cluster_loglik = TRUE)$cluster_loglik)
  }
  margin_part <- per_cluster(.row_margin_log_density(fit))
  if (family == 10L)
    return(margin_part + if (isTRUE(s$continuous)) 0 else
      per_cluster(log(s$prob)))
  if (!(family %in% .m1f_families)) return(NULL)
  n <- length(s$u_upper)
  none <- matrix(0, 0L, 2L)
  res <- if (isTRUE(s$continuous))
    .m1f_evaluate(s$u_upper, rep(1, n), none, none, 0L, TRUE, FALSE,
                  fit$copula, st, rule, want_cluster_loglik = TRUE)
  else
    .m1f_evaluate(s$u_upper, s$prob, none, none, 0L, FALSE, FALSE,
                  fit$copula, st, rule, s$u_upper_bar,
                  want_cluster_loglik = TRUE)
  res$cluster_loglik + margin_part
}

# Each cluster's log-likelihood at the estimates, cluster by cluster: the
# copula part of the cluster's rows alone (margins left out, as .copula_negloglik_1factor()
# and .copula_negloglik_bifactor() compute it), evaluated cluster by
# cluster under that cluster's quadrature rule, plus the marginal
# log-densities of its continuous observations. One call of the routines
# per cluster.
.cluster_loglik_loop <- function(fit) {
  st <- fit$structure
  n_clusters <- st$n_clusters
  one_factor <- inherits(fit, "fit_1factor")
  margin_rows <- .row_margin_log_density(fit)
  rule_of <- .cluster_rule_maker(fit$quadrature, n_clusters)
  copula_part <- if (one_factor) .copula_negloglik_1factor else
    .copula_negloglik_bifactor
  scores <- fit$scores
  out <- numeric(n_clusters)
  for (g in seq_len(n_clusters)) {
    from <- st$cluster_start[g]
    size <- st$cluster_start[g + 1L] - from
    rows <- st$row_index[from + seq_len(size)] + 1L
    sub <- fit
    sub$shards <- NULL
    sub$scores <- .score_rows(scores, rows)
    sub$structure <- list(row_index = seq_len(size) - 1L,
                          cluster_start = c(0L, size), n_clusters = 1L)
    out[g] <- -copula_part(sub, rule_of(g)) + sum(margin_rows[rows])
    if (g %% 200L == 0L) .take_interrupt()
  }
  names(out) <- st$levels
  out
}

# The rows 'rows' of a fit's scores: vectors and matrices (rows x
# responses, the cells present among them) subset by row, flags kept.
.score_rows <- function(s, rows) {
  lapply(s, function(x) {
    if (is.null(x) || (is.logical(x) && !is.matrix(x))) x
    else if (is.matrix(x)) x[rows, , drop = FALSE]
    else x[rows]
  })
}

# A function of g giving the quadrature rule of cluster g alone: a fixed
# rule as it is; under an adaptive rule the rule that the fit's last search
# found for that cluster at the estimates (its centre and scale, used as
# given), or a new search when the fit kept none.
.cluster_rule_maker <- function(q, n_clusters) {
  if (!inherits(q, "adaptive_rule")) return(function(g) q)
  warm <- q$warm
  kept <- !is.null(warm) && length(warm$centre) == n_clusters &&
    length(warm$scale) == n_clusters && all(is.finite(warm$centre)) &&
    all(is.finite(warm$scale))
  function(g) {
    r <- if (kept) gauss_hermite_adaptive(q$n_nodes, warm$centre[g],
                                          warm$scale[g])
      else gauss_hermite_adaptive(q$n_nodes)
    r$row <- q$row
    r$rule <- q$rule
    r
  }
}

# The marginal log-density of each row's continuous observations (0 for
# discrete ones, whose probabilities are inside the copula part): a vector
# with one value per row.
.row_margin_log_density <- function(fit) {
  n <- fit$nobs
  if (inherits(fit, "fit_1factor")) {
    m <- fit$margin
    if (!is.null(m$model)) {
      if (m$model$discrete) return(numeric(n))
      return(m$model$scores(m$theta, m$d, deriv = FALSE)$log_density)
    }
    if (identical(m$type, "normal"))
      return(stats::dnorm(fit$data$y, m$par[["mean"]], m$par[["sd"]],
                          log = TRUE))
    return(numeric(n))
  }
  # one per row of the scores (an item fit has rows per person and group)
  out <- numeric(NROW(fit$scores$u_upper))
  for (i in seq_along(fit$margins)) {
    m <- fit$margins[[i]]
    if (!is.null(m$model)) {
      if (!m$model$discrete) {
        rows <- if (is.null(m$rows)) seq_len(n) else m$rows
        out[rows] <- out[rows] +
          m$model$scores(m$theta, m$d, deriv = FALSE)$log_density
      }
    } else if (identical(m$type, "normal")) {
      out <- out + log(fit$scores$density[, i])
    }
  }
  out
}
