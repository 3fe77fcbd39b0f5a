#' Negative log-likelihood of the bi-factor copula model
#'
#' Computes the negative log-likelihood of a bi-factor copula model for
#' clustered multivariate data whose responses may be continuous or discrete,
#' response by response. A cluster factor \eqn{V_0} is shared by all rows of
#' a cluster and a row factor \eqn{V_1} by the responses of one row. Response
#' \eqn{i} is linked to \eqn{V_0} by the copula \eqn{C_i}
#' (\code{spec_cluster}) and, given \eqn{V_0}, to \eqn{V_1} by the copula
#' \eqn{R_i} (\code{spec_row}); given both factors the responses are
#' independent. The likelihood of a cluster is
#' \deqn{L_g = \int_0^1 \prod_r \int_0^1 \prod_i l_{ri}(v_0, v_1)\,dv_1\,dv_0}{L_g = int dv0 prod_r int dv1 prod_i l_ri(v0, v1)}
#' with, for a continuous response,
#' \eqn{l_{ri} = c_{R_i}(h_{C_i}(u^+ | v_0), v_1)\, c_{C_i}(u^+, v_0)\, f}{l_ri = c_Ri(h_Ci(u+ | v0), v1) c_Ci(u+, v0) f}
#' and, for a discrete response,
#' \eqn{l_{ri} = h_{R_i}(h_{C_i}(u^+ | v_0) | v_1) - h_{R_i}(h_{C_i}(u^- | v_0) | v_1)}{l_ri = h_Ri(h_Ci(u+ | v0) | v1) - h_Ri(h_Ci(u- | v0) | v1)},
#' where \eqn{h} is the conditional distribution function of a copula and
#' \eqn{c} its density.
#'
#' Both factors are integrated out by the same quadrature rule. Each row's
#' integral over the row factor is floored at 1e-100 before its logarithm
#' (at the smallest positive double when the complements
#' \code{u_upper_bar} and \code{u_lower_bar} are given, or under an
#' adaptive rule, where the discrete terms are formed from the scores and
#' their complements as in \code{\link{margin1factor_negloglik_grad}}),
#' and the integral over the cluster factor is taken as a log-sum-exp. The
#' clusters are shared among the threads of the OpenMP runtime (set their
#' number with the environment variable \code{OMP_NUM_THREADS}); results with
#' different thread counts agree up to rounding.
#'
#' @param u_upper numeric matrix, rows x responses: the marginal distribution
#'   function of each response at the observed value. For a continuous
#'   response this is its uniform score and must lie in (0, 1); for a
#'   discrete one it lies in [0, 1].
#' @param u_lower numeric matrix of the same dimensions: for discrete
#'   responses the marginal distribution function just below the observed
#'   value (not above \code{u_upper}). Its columns of continuous responses
#'   are not read, and it may be \code{NULL} when all responses are
#'   continuous.
#' @param margin_density numeric matrix of the same dimensions: for
#'   continuous responses the marginal density at the observed value (finite
#'   and positive). Its columns of discrete responses are not read.
#'   \code{NULL} means a density of 1, so that the result is the copula part
#'   of the negative log-likelihood alone.
#' @param is_continuous logical, one per response (or one value for all):
#'   \code{TRUE} for a continuous response, \code{FALSE} for a discrete one.
#' @param cluster vector of cluster labels, one per row; rows of one cluster
#'   need not be adjacent.
#' @param spec_cluster the copulas linking the responses to the cluster
#'   factor: one \code{\link{pair_copula}} for all responses or a list of one
#'   per response.
#' @param spec_row the copulas linking the responses to the row factor, in
#'   the same form.
#' @param quadrature the quadrature rule for both factors: an adaptive rule
#'   made by \code{\link{gauss_hermite_adaptive}} (for the cluster factor,
#'   one rule per cluster centred where that cluster's integrand is), a number of
#'   Gauss-Legendre nodes (see \code{\link{gauss_legendre}}) or a list with
#'   \code{nodes} in (0, 1) and positive \code{weights} for integrals over
#'   (0, 1) against the uniform density (they should sum to 1). A list such as
#'   \code{\link{gauss_hermite_unit}(25)} (Gauss-Hermite on the normal
#'   scale) is often far more accurate for weak dependence and small
#'   clusters, Gauss-Legendre for strong or tail dependence and large
#'   clusters (see \code{rule} in \code{\link{fit_1factor}}); check the
#'   accuracy by doubling the number of nodes.
#' @param row_quadrature the rule for the row factor: as \code{quadrature}
#'   (the default), where an adaptive rule is adapted to each row's integrand
#'   at each node of the cluster factor. It may differ from
#'   \code{quadrature} only when \code{quadrature} is adaptive.
#' @param u_upper_bar,u_lower_bar \code{NULL} or matrices of the same
#'   dimensions: \code{1 - u_upper} and \code{1 - u_lower} of the discrete
#'   responses, computed from their margins' upper tails (such as
#'   \code{ppois(y, mu, lower.tail = FALSE)} and \code{ppois(y - 1, mu,
#'   lower.tail = FALSE)}): needed for values so far in the upper tail that
#'   \code{u_upper} and \code{u_lower} round to 1. Given together; their
#'   columns of continuous responses are not read. \code{NULL} takes
#'   \code{1 - u_upper} and \code{1 - u_lower} (under an adaptive rule).
#' @return The negative log-likelihood, one number; under an adaptive rule
#'   for the cluster factor with the attributes \code{centre} and
#'   \code{scale} of each cluster's rule.
#' @examples
#' set.seed(1)
#' n <- 40
#' cluster <- rep(1:8, each = 5)
#' w0 <- rnorm(8)[cluster]
#' w1 <- rnorm(n)
#' z1 <- 0.6 * w0 + 0.8 * (0.5 * w1 + sqrt(0.75) * rnorm(n))
#' z2 <- 0.5 * w0 + sqrt(0.75) * (0.4 * w1 + sqrt(0.84) * rnorm(n))
#' y2 <- (z2 > 0) + (z2 > 1)                      # ordinal with 3 levels
#' cuts <- c(-Inf, 0, 1, Inf)
#' u_upper <- cbind(pnorm(z1), pnorm(cuts[y2 + 2]))
#' u_lower <- cbind(NA, pnorm(cuts[y2 + 1]))
#' dens <- cbind(dnorm(z1), NA)
#' bifactor_negloglik(u_upper, u_lower, dens, is_continuous = c(TRUE, FALSE),
#'                    cluster = cluster,
#'                    spec_cluster = list(pair_copula("gaussian", par = 0.6),
#'                                        pair_copula("gaussian", par = 0.5)),
#'                    spec_row = list(pair_copula("gaussian", par = 0.5),
#'                                    pair_copula("clayton", par = 1)),
#'                    quadrature = 15)
#' @export
bifactor_negloglik <- function(u_upper, u_lower = NULL, margin_density = NULL,
                               is_continuous, cluster, spec_cluster, spec_row,
                               quadrature = 25, row_quadrature = quadrature,
                               u_upper_bar = NULL, u_lower_bar = NULL) {
  scores <- .check_score_matrices(if (!missing(u_upper)) u_upper, u_lower,
                                  if (!missing(is_continuous)) is_continuous)
  u_upper <- scores$u_upper
  u_lower <- scores$u_lower
  n_rows <- scores$n_rows
  n_resp <- scores$n_resp
  is_continuous <- scores$is_continuous
  cont <- scores$cont

  if (is.null(margin_density)) {
    margin_density <- matrix(1, n_rows, n_resp)
  } else {
    margin_density <- .check_data_matrix(margin_density, "margin_density",
                                         n_rows, n_resp)
    .check_density(margin_density, "margin_density", cont)
  }

  clusters <- .check_cluster(if (!missing(cluster)) cluster, n_rows)
  spec_cluster <- .check_spec(if (!missing(spec_cluster)) spec_cluster,
                              n_resp, "spec_cluster")
  spec_row <- .check_spec(if (!missing(spec_row)) spec_row, n_resp, "spec_row")
  rule <- if (inherits(quadrature, "adaptive_rule"))
    .check_adaptive_rule(quadrature, clusters$n_clusters)
  else .check_quadrature(quadrature)
  row_rule <- if (inherits(row_quadrature, "adaptive_rule")) row_quadrature
    else .check_quadrature(row_quadrature, "row_quadrature")

  if (is.null(u_upper_bar) != is.null(u_lower_bar))
    .stop_arg("'u_upper_bar' and 'u_lower_bar' must be given together")
  if (!is.null(u_upper_bar)) {
    disc <- which(!is_continuous)
    u_upper_bar <- .check_data_matrix(u_upper_bar, "u_upper_bar", n_rows,
                                      n_resp)
    u_lower_bar <- .check_data_matrix(u_lower_bar, "u_lower_bar", n_rows,
                                      n_resp)
    .check_complement(u_upper_bar, u_upper, "u_upper_bar", "u_upper", disc)
    .check_complement(u_lower_bar, u_lower, "u_lower_bar", "u_lower", disc)
  }

  out <- .bifactor_evaluate(u_upper, u_lower, margin_density, is_continuous,
                            spec_cluster, spec_row, clusters, rule, row_rule,
                            u_upper_bar, u_lower_bar)
  .warn_not_finite(out$negloglik, "bifactor_negloglik()")
  if (!inherits(rule, "adaptive_rule")) return(out$negloglik)
  structure(out$negloglik, centre = out$centre, scale = out$scale)
}

# One evaluation of the bi-factor likelihood: the shared-rule routine when
# both rules are the same fixed rule on (0, 1); else the adaptive routine,
# the cluster factor under the adaptive 'rule' and the row factor under
# 'row_rule', fixed or adapted to each row. Returns list(negloglik, centre,
# scale); warm starts as in .m1f_evaluate(). With the complements
# u_upper_bar = 1 - u_upper and u_lower_bar = 1 - u_lower of the discrete
# scores, taken from the margins' upper tails, the probabilities keep their
# precision far in the upper tail, under a shared fixed rule too (evaluated
# through the adaptive routine, the cluster factor's rule as given). With
# want_row_grad the list also holds row_grad_upper and row_grad_lower, the
# derivatives of the negative log-likelihood in each cell's u_upper and
# u_lower (n_rows x n_resp, the rules held where they are; cells of the
# responses where .bifactor_row_grad_ok() is FALSE are NaN), and par_grad,
# the derivatives in the copula parameters (cluster level, then row level,
# one per response; NaN for a family without derivative kernels), from the
# adaptive routine under every rule. With want_cluster too the adaptive
# routine runs under every rule, and cluster_negloglik holds each cluster's
# term of the negative log-likelihood.
.bifactor_evaluate <- function(u_upper, u_lower, margin_density,
                               is_continuous, spec_cluster, spec_row,
                               structure, rule, row_rule, u_upper_bar = NULL,
                               u_lower_bar = NULL, want_row_grad = FALSE,
                               present = NULL, want_cluster = FALSE) {
  n_rows <- NROW(u_upper)
  n_resp <- NCOL(u_upper)
  # With every row-level copula the independence one the row factor drops
  # out: each row's integrand is constant in it, and one node of weight 1
  # integrates it exactly (an adapted rule would search each row's mode of
  # a constant and sum its weights to about 1).
  if (inherits(rule, "adaptive_rule") && all(spec_row$family == 10L))
    row_rule <- list(nodes = 0.5, weights = 1)
  row_adaptive <- inherits(row_rule, "adaptive_rule")
  if (!is.null(present) && !all(present))
    return(.bifactor_evaluate_cells(
      u_upper, u_lower, margin_density, is_continuous, spec_cluster,
      spec_row, structure, rule, row_rule, u_upper_bar, u_lower_bar,
      want_row_grad, present))
  if (!inherits(rule, "adaptive_rule") && !row_adaptive &&
      (!is.null(u_upper_bar) || want_row_grad || want_cluster ||
       !is.null(structure$weights)) &&
      identical(rule$nodes, row_rule$nodes) &&
      identical(rule$weights, row_rule$weights))
    rule <- .fixed_as_given(rule, structure$n_clusters)
  if (!inherits(rule, "adaptive_rule") && !row_adaptive &&
      identical(rule$nodes, row_rule$nodes) &&
      identical(rule$weights, row_rule$weights))
    return(list(negloglik = .c_bifactor_negloglik(
      u_upper, u_lower, margin_density, n_rows, n_resp, is_continuous,
      spec_cluster, spec_row, structure$row_index, structure$cluster_start,
      structure$n_clusters, rule$nodes, rule$weights)))
  if (!inherits(rule, "adaptive_rule"))
    .stop_arg("'row_quadrature' may differ from 'quadrature' only when ",
              "'quadrature' is an adaptive rule (gauss_hermite_adaptive())")
  start <- .adaptive_start(rule, structure$n_clusters)
  # A fit's warm start keeps the row rules of the last search with the
  # cluster rules; where it says so (hold_rows, with the cluster rules
  # held: the Hessian at the estimates) they are held too, the objective
  # then smooth and its derivatives exact. (Held while the optimiser moves
  # far, rules searched at its start mislead it where they are coarse.)
  warm <- rule$warm
  keep_rows <- row_adaptive && is.environment(warm)
  n_rules <- structure$cluster_start[structure$n_clusters + 1L] * length(rule$z)
  held_rows <- keep_rows && start$max_newton == 0L && isTRUE(warm$frozen) &&
    isTRUE(warm$hold_rows) &&
    length(warm$row_centre) == n_rules && length(warm$row_scale) == n_rules
  out <- .c_bifactor_negloglik_adaptive(
    u_upper, u_lower, margin_density, n_rows, n_resp, is_continuous,
    spec_cluster, spec_row, structure$row_index, structure$cluster_start,
    structure$n_clusters, rule$z, rule$weights, start$centre, start$scale,
    start$max_newton,
    if (row_adaptive) row_rule$z else row_rule$nodes, row_rule$weights,
    row_adaptive, u_upper_bar, u_lower_bar, want_row_grad,
    row_centre = if (held_rows) warm$row_centre,
    row_scale = if (held_rows) warm$row_scale, keep_row_rules = keep_rows,
    cluster_weight = structure$weights)
  kept <- !is.null(warm) && !isTRUE(warm$frozen) && all(is.finite(out$centre))
  .adaptive_keep(rule, out)
  # row rules found under cluster rules that are now kept, or held
  if (keep_rows && !held_rows && (kept || isTRUE(warm$frozen))) {
    warm$row_centre <- out$row_centre
    warm$row_scale <- out$row_scale
  }
  out
}

# .bifactor_evaluate() over the cells where the logical matrix 'present'
# (rows x responses) is TRUE, the others left out of the likelihood: the
# routine of rows of any cells, a fixed rule for the cluster factor taken as
# given. The derivatives in the scores come back as matrices, 0 at the cells
# left out.
.bifactor_evaluate_cells <- function(u_upper, u_lower, margin_density,
                                     is_continuous, spec_cluster, spec_row,
                                     structure, rule, row_rule, u_upper_bar,
                                     u_lower_bar, want_row_grad, present) {
  n_rows <- NROW(u_upper)
  n_resp <- NCOL(u_upper)
  row_adaptive <- inherits(row_rule, "adaptive_rule")
  if (!inherits(rule, "adaptive_rule")) {
    if (!row_adaptive && !(identical(rule$nodes, row_rule$nodes) &&
                           identical(rule$weights, row_rule$weights)))
      .stop_arg("'row_quadrature' may differ from 'quadrature' only when ",
                "'quadrature' is an adaptive rule (gauss_hermite_adaptive())")
    rule <- .fixed_as_given(rule, structure$n_clusters)
  }
  # the cells row by row, each row's in the order of the responses
  flat <- t(present)
  pick <- function(x) {
    if (is.null(x)) return(NULL)
    x <- matrix(as.double(x), n_rows, n_resp)
    t(x)[flat]
  }
  bars <- .complement_scores(u_upper, u_lower, u_upper_bar, u_lower_bar)
  start <- .adaptive_start(rule, structure$n_clusters)
  out <- .c_bifactor_negloglik_cells(
    pick(u_upper), pick(if (is.null(u_lower)) u_upper else u_lower),
    pick(bars$upper), pick(bars$lower), pick(margin_density),
    c(0L, cumsum(rowSums(present))), (row(flat) - 1L)[flat], n_resp,
    is_continuous, spec_cluster, spec_row, structure$row_index,
    structure$cluster_start, structure$n_clusters, rule$z, rule$weights,
    start$centre, start$scale, start$max_newton,
    if (row_adaptive) row_rule$z else row_rule$nodes, row_rule$weights,
    row_adaptive, want_row_grad, cluster_weight = structure$weights)
  if (want_row_grad)
    for (name in c("row_grad_upper", "row_grad_lower")) {
      grad <- matrix(0, n_resp, n_rows)
      grad[flat] <- out[[name]]
      out[[name]] <- t(grad)
    }
  .adaptive_keep(rule, out)
  out
}

# Per response, whether the routine gives the derivatives of its cells: every
# discrete response; a continuous one when the families at both levels have
# derivative kernels of the density in u (or are the independence copula).
.bifactor_row_grad_ok <- function(is_continuous, spec_cluster, spec_row) {
  with_kernel <- c(.m1f_families, 10L)
  !is_continuous | (spec_cluster$family %in% with_kernel &
                      spec_row$family %in% with_kernel)
}
