#' Fit a bi-factor copula model to clustered rows of several responses
#'
#' Fits the bi-factor copula model: a cluster factor V0 shared by the rows of
#' a cluster and a row factor V1 shared by the responses of a row, both
#' uniform on (0, 1). Response i is linked to V0 by the cluster-level copula
#' \code{family_cluster[i]} and, given V0, to V1 by the row-level copula
#' \code{family_row[i]}; given both factors the responses are independent.
#' Both factors are integrated out by quadrature, by default with adaptive
#' Gauss-Hermite rules (\code{\link{gauss_hermite_adaptive}}): for the
#' cluster factor, \code{n_nodes} nodes centred and scaled for each cluster;
#' for the row factor, \code{row_nodes} nodes centred and scaled for each row
#' at each node of the cluster factor. With Gaussian copulas at both levels
#' and normal margins these rules are exact. The fixed rules of
#' \code{\link{fit_1factor}} remain available through \code{rule}; they use
#' \code{n_nodes} nodes for each factor (the cost grows with its square).
#'
#' The fit has two stages. First each response's margin is estimated on its
#' own: \code{"normal"} by the maximum-likelihood mean and standard
#' deviation, \code{"empirical"} by the frequency of each observed value (as
#' ordered categories), \code{"poisson"} by the mean count. Then all copula
#' parameters are estimated jointly by maximum likelihood with the margins
#' held fixed, by BFGS on unconstrained scales (see \code{\link{fit_1factor}})
#' with finite-difference gradients; standard errors come from the Hessian
#' there and ignore the uncertainty of the margins. The log-likelihood is the
#' full one, margins included, at these estimates.
#'
#' The row-level parameters are identified only when the row factor is linked
#' to three or more responses (a row-level family other than
#' \code{"independence"}): linked to two, only the dependence between the two
#' given the cluster factor is seen, one number for two parameters; linked to
#' one, the row factor drops out of the likelihood. Such a fit warns, as do
#' fits with an estimate at a bound of its family's parameter (its standard
#' error is then \code{NA}), a Hessian that is not positive definite, a single
#' cluster or clusters of one row each; the reasons are kept in the element
#' \code{warnings} and repeated by \code{print} and \code{summary}. Progress
#' is shown as in \code{\link{fit_1factor}}.
#'
#' @param data a data frame or matrix of responses, one column per response
#'   (at least two), one row per observation unit; numeric, logical or factor
#'   columns without missing values.
#' @param cluster cluster labels, one per row of \code{data}.
#' @param family_cluster,family_row copula family names or codes (see
#'   \code{\link{pair_copula}}): one for all responses or one per response.
#' @param rotation_cluster,rotation_row rotations (0, 90, 180, 270): one for
#'   all responses or one per response.
#' @param margin margin types (\code{"auto"}, \code{"normal"},
#'   \code{"empirical"}, \code{"poisson"}; see \code{\link{fit_1factor}}): one
#'   for all responses or one per response.
#' @param df degrees of freedom of Student t copulas, held fixed.
#' @param n_nodes number of quadrature nodes for the cluster factor (per
#'   cluster under the adaptive rule), and for the row factor under a fixed
#'   rule. Under the adaptive rule, when neither \code{n_nodes} nor
#'   \code{row_nodes} is given, the fit starts from 15 and 9 nodes and fits
#'   again with twice as many for both factors (at most twice) while the
#'   estimated quadrature error exceeds 0.001, as \code{\link{fit_1factor}}
#'   does; the optimiser ends under the cluster rules held fixed, as there.
#' @param rule the quadrature rule, \code{"adaptive"} (the default),
#'   \code{"auto"}, \code{"legendre"} or \code{"hermite"}, as in
#'   \code{\link{fit_1factor}}; the estimated error (the change from
#'   \code{n_nodes} and \code{row_nodes} to twice as many nodes) is kept in
#'   the element \code{quadrature_error} of the fit, and under the adaptive
#'   rule the fit warns when it exceeds 0.01.
#' @param row_nodes number of nodes of the adaptive rule for the row factor
#'   (default 9); not used by the fixed rules.
#' @param control a list of \code{\link[stats]{optim}} control settings.
#' @return An object of class \code{c("fit_bifactor", "talvreth_fit")}; see
#'   \code{\link{fit_1factor}} for its methods. Its elements include
#'   \code{coefficients} (named \code{cluster.<response>} and
#'   \code{row.<response>}), \code{vcov}, \code{loglik},
#'   \code{copula_cluster} and \code{copula_row} (fitted
#'   \code{\link{pair_copula}} lists), \code{margins} and
#'   \code{warnings} (see \code{\link{fit_1factor}}).
#' @seealso \code{\link{simulate_bifactor}}, \code{\link{predict.talvreth_fit}}.
#' @examples
#' set.seed(6)
#' d <- simulate_bifactor(15, 3, 3, pair_copula("gaussian", par = 0.6),
#'                        pair_copula("gaussian", par = 0.5),
#'                        quantile = list(qnorm, function(u) qbinom(u, 1, 0.5),
#'                                        qnorm))
#' fit <- fit_bifactor(d[, c("y1", "y2", "y3")], d$cluster, n_nodes = 8)
#' summary(fit)
#' @export
fit_bifactor <- function(data, cluster, family_cluster = "gaussian",
                         family_row = "gaussian", rotation_cluster = 0,
                         rotation_row = 0, margin = "auto", df = 5,
                         n_nodes = 15, rule = "adaptive", row_nodes = NULL,
                         control = list()) {
  call <- match.call()
  data <- .check_bifactor_data(data)
  k <- ncol(data)
  n <- nrow(data)
  structure <- .check_cluster(cluster, n)
  df <- .check_df(df)
  specs_cluster <- .fit_specs(family_cluster, rotation_cluster, df, k,
                              "family_cluster", "rotation_cluster")
  specs_row <- .fit_specs(family_row, rotation_row, df, k, "family_row",
                          "rotation_row")
  margin <- .per_response(margin, k, "margin")
  more_nodes <- missing(n_nodes) && is.null(row_nodes)
  n_nodes <- .check_nodes(n_nodes)
  rule <- .check_rule(rule)
  row_nodes <- .check_nodes(if (is.null(row_nodes)) .default_row_nodes else
                              row_nodes, "row_nodes")
  control <- .check_control(control)

  fit_with <- function(q) {
    res <- .collect_warnings(.fit_bifactor_copulas(
      data, structure, specs_cluster, specs_row, margin, q, control, progress))
    fit <- res$value
    fit$warnings <- res$warnings
    fit
  }
  progress <- .progress("fit_bifactor")
  fit <- .fit_with_rule(fit_with, .copula_negloglik_bifactor, rule, n_nodes,
                        row_nodes, more_nodes)
  progress$done()
  fit$call <- call
  fit$data <- list(cluster = cluster)
  fit$warnings <- c(fit$warnings, .loglik_warnings(fit$loglik))
  if (length(fit$coefficients)) {
    fit$warnings <- c(fit$warnings, .layout_warnings(structure),
                      .row_level_warnings(fit$copula_row, names(data)))
    specs <- c(fit$copula_cluster, fit$copula_row)
    labels <- c(paste0("cluster.", names(data)), paste0("row.", names(data)))
    free <- vapply(specs, function(s) s$family != 10L, logical(1))
    fit <- .flag_bounds(fit, specs[free], labels[free])
  }
  .issue_warnings(fit)
}

# The row factor is shared by the responses linked to it (row-level family
# other than independence). Linked to one response it integrates out of the
# likelihood; linked to two, only the dependence between the two given the
# cluster factor is seen, one number for two parameters.
.row_level_warnings <- function(specs_row, responses) {
  linked <- responses[vapply(specs_row, function(s) s$family != 10L,
                             logical(1))]
  if (length(linked) == 1L)
    return(paste0("the row factor is linked to one response only (",
                  linked, "): its row-level parameter is not identified ",
                  "and its estimate and standard error are meaningless"))
  if (length(linked) == 2L)
    return(paste0("the row factor is linked to two responses only (",
                  paste(linked, collapse = ", "), "): their row-level ",
                  "parameters are not separately identified (only the ",
                  "dependence between the two given the cluster factor is), ",
                  "and their estimates and standard errors are meaningless; ",
                  "link three or more responses to the row factor"))
  character(0)
}

# The copula part of a bi-factor fit's negative log-likelihood (margins left
# out) at its estimates, with the quadrature rule q.
.copula_negloglik_bifactor <- function(fit, q) {
  s <- fit$scores
  k <- ncol(s$u_upper)
  .bifactor_evaluate(
    s$u_upper, s$u_lower, matrix(1, nrow(s$u_upper), k), s$continuous,
    .spec_arrays(fit$copula_cluster, k), .spec_arrays(fit$copula_row, k),
    fit$structure, q, .row_rule(q), s$u_upper_bar, s$u_lower_bar)$negloglik
}

# The row factor's rule of a fit's rule q: its own under an adaptive rule,
# else q itself.
.row_rule <- function(q) if (is.null(q$row)) q else q$row

# Both stages of the bi-factor fit with the quadrature rule 'rule'.
.fit_bifactor_copulas <- function(data, structure, specs_cluster, specs_row,
                                  margin, rule, control, progress) {
  k <- ncol(data)
  n <- nrow(data)
  started <- proc.time()[["elapsed"]]
  stage1 <- .bifactor_margins(data, margin)
  margins <- stage1$margins
  continuous <- stage1$continuous
  u_upper <- stage1$u_upper
  u_lower <- stage1$u_lower
  u_upper_bar <- stage1$u_upper_bar
  u_lower_bar <- stage1$u_lower_bar
  density <- stage1$density

  specs <- c(specs_cluster, specs_row)
  scales <- lapply(specs, function(s) .par_scale(s$family))
  free <- !vapply(scales, is.null, logical(1))
  apply_theta <- function(theta) {
    out <- specs
    out[free] <- Map(function(s, sc, a) .with_par(s, sc$to(a)),
                     specs[free], scales[free], theta)
    out
  }
  nll <- function(theta) {
    s <- apply_theta(theta)
    v <- .bifactor_evaluate(
      u_upper, u_lower, density, continuous,
      .spec_arrays(s[seq_len(k)], k), .spec_arrays(s[k + seq_len(k)], k),
      structure, rule, .row_rule(rule), u_upper_bar, u_lower_bar)$negloglik
    if (is.finite(v)) v else Inf
  }
  start <- unlist(Map(function(s, sc) sc$from(s$par), specs[free],
                      scales[free]))
  ctrl <- list(ndeps = rep(1e-4, length(start)))
  ctrl[names(control)] <- control
  opt <- if (length(start)) .optimise(start, nll, NULL, ctrl, progress, rule) else
    list(par = numeric(0), value = nll(numeric(0)), hessian = matrix(0, 0, 0),
         counts = c(0, 0), convergence = 0)
  time <- proc.time()[["elapsed"]] - started

  fitted <- apply_theta(opt$par)
  labels <- c(paste0("cluster.", names(data)), paste0("row.", names(data)))[free]
  est <- setNames(vapply(fitted[free], `[[`, numeric(1), "par"), labels)
  jac <- unlist(Map(function(sc, a) sc$deriv(a), scales[free], opt$par))
  v <- .delta_vcov(.hessian_inverse(opt$hessian), diag(jac, length(jac)))
  dimnames(v) <- list(labels, labels)
  fit <- list(coefficients = est, vcov = v, loglik = -opt$value,
              df = length(est) + sum(vapply(margins, `[[`, 0L, "n_par")),
              copula_cluster = fitted[seq_len(k)],
              copula_row = fitted[k + seq_len(k)],
              margins = lapply(margins, `[`,
                               c("type", "par", "n_par", "chosen")),
              scores = list(u_upper = u_upper, u_lower = u_lower,
                            u_upper_bar = u_upper_bar,
                            u_lower_bar = u_lower_bar,
                            continuous = continuous),
              structure = structure, quadrature = rule,
              optim = opt[c("counts", "convergence")],
              method = "two-stage: margins first, then copulas jointly",
              time = time, nobs = n,
              n_clusters = structure$n_clusters)
  names(fit$margins) <- names(data)
  class(fit) <- c("fit_bifactor", "talvreth_fit")
  fit
}

# Responses of the bi-factor fit as a data frame of checked columns.
.check_bifactor_data <- function(data) {
  if (is.matrix(data)) data <- as.data.frame(data)
  if (!is.data.frame(data) || ncol(data) < 2L || nrow(data) < 2L)
    .stop_arg("'data' must be a data frame or matrix with at least two ",
              "response columns and two rows",
              if (is.data.frame(data) && ncol(data) == 1L)
                "; for one response use fit_1factor()")
  if (is.null(names(data)) || anyNA(names(data)) || any(names(data) == ""))
    names(data) <- paste0("y", seq_len(ncol(data)))
  for (i in seq_along(data))
    data[[i]] <- .check_response(data[[i]], paste0("data$", names(data)[i]))
  data
}

# One value for all responses or one per response, as a list.
.per_response <- function(x, k, what) {
  if (is.null(x) || !(length(x) %in% c(1L, k)))
    .stop_arg("'", what, "' must have one value for all responses or one ",
              "per response (", k, ")")
  rep_len(as.list(x), k)
}

.fit_specs <- function(family, rotation, df, k, what_family, what_rotation) {
  family <- .per_response(family, k, what_family)
  rotation <- .per_response(rotation, k, what_rotation)
  Map(function(f, r) .fit_spec(f, r, df, what_family, what_rotation),
      family, rotation)
}

# First stage: every response's margin on its own, with the score and
# density matrices (rows x responses) the likelihood reads.
.bifactor_margins <- function(data, margin) {
  n <- nrow(data)
  k <- ncol(data)
  margins <- lapply(seq_len(k), function(i) {
    type <- .margin_type(margin[[i]], data[[i]], "margin")
    m <- .fit_margin(data[[i]], type, paste0("data$", names(data)[i]))
    m$chosen <- if (is.null(attr(type, "chosen"))) "" else attr(type, "chosen")
    m
  })
  scores <- lapply(c(u_upper = "u_upper", u_lower = "u_lower",
                     u_upper_bar = "u_upper_bar", u_lower_bar = "u_lower_bar",
                     density = "density"), function(what)
    matrix(vapply(margins, `[[`, numeric(n), what), n, k))
  c(list(margins = margins,
         continuous = vapply(margins, function(m) m$type == "normal",
                             logical(1))),
    scores)
}

# First-stage margin of one response: scores, their complements (from the
# upper tail for discrete data; not read for continuous data), density (or
# probability) and the number of margin parameters.
.fit_margin <- function(y, type, what) {
  if (type == "normal") {
    n <- length(y)
    m <- mean(y)
    s <- sqrt(sum((y - m)^2) / n)
    if (s == 0) .stop_arg("'", what, "' must vary for a normal margin")
    sc <- .normal_scores(y, m, log(s))
    return(list(type = "normal", par = c(mean = m, sd = s), n_par = 2L,
                u_upper = sc$u, u_lower = sc$u, u_upper_bar = 1 - sc$u,
                u_lower_bar = 1 - sc$u, density = sc$f))
  }
  d <- .discrete_margin(y, type, what)
  list(type = d$type, par = d$par, n_par = d$n_par, u_upper = d$u_upper,
       u_lower = pmax(d$u_upper - d$prob, 0), u_upper_bar = d$u_upper_bar,
       u_lower_bar = d$u_upper_bar + d$prob, density = d$prob)
}
