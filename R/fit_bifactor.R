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
#' Responses with covariates are given as formulas: a common right-hand
#' side, \code{cbind(y1, y2, y3) ~ x1 + x2}, or a list of one formula per
#' response, \code{list(y1 ~ x1, y2 ~ x2, y3 ~ 1)}, with the variables
#' taken from \code{data} and the clusters as a grouping term of the
#' formula, \code{cbind(y1, y2, y3) ~ x1 + (1 | id)} (in the list form in
#' one formula or in several, naming the same clusters), or as a one-sided
#' formula \code{cluster = ~ id} (or a vector of labels), as in
#' \code{\link{fit_1factor}}. Each response then has a regression margin
#' (\code{margin}, one for all or one per response: \code{"normal"},
#' \code{"t"}, \code{"lognormal"}, \code{"gamma"}, \code{"binomial"},
#' \code{"ordinal"}, \code{"poisson"}, \code{"negbin"}, or \code{"auto"},
#' which picks one from the response as \code{\link{fit_1factor}} does);
#' an offset enters through \code{offset()} in a formula, binomial trials
#' through a response \code{cbind(successes, failures)} in the list form.
#' By default (\code{method = "joint"}) all margin parameters and all copula
#' parameters are estimated jointly by maximum likelihood: BFGS with the
#' gradient in the margin parameters by the chain rule from the derivatives
#' of the likelihood in each cell's scores (one evaluation of the likelihood
#' gives them all), and in the copula parameters (on the unconstrained
#' scales described in \code{\link{fit_1factor}}) by central differences.
#' Under the adaptive rule the row factor's rules, adapted to each row, move
#' with the scores where they are searched; the chain rule ignores that
#' motion, an error of the order of the quadrature error, and is exact
#' under rules held. Standard errors come from the Hessian of
#' the joint log-likelihood (the numerical derivative of that gradient), so
#' that they include the margins' uncertainty. With \code{method =
#' "two-stage"} each margin is fitted alone first (rows independent) and
#' held fixed while the copulas are estimated; its standard errors are
#' those of the margin alone and the copulas' ignore the margins'
#' uncertainty. The joint fit starts from these two-stage estimates.
#' \code{print} names the method. Coefficients are named
#' \code{<response>.<parameter>} for the margins, then
#' \code{cluster.<response>} and \code{row.<response>}.
#'
#' Responses given as a data frame or matrix (one column per response, no
#' covariates) are fitted in two stages as before when their margins are
#' \code{"auto"}, \code{"normal"}, \code{"empirical"} or \code{"poisson"}
#' and neither \code{link} nor \code{method} is given: first each
#' response's margin is estimated on its own (\code{"normal"} by the
#' maximum-likelihood mean and standard deviation, \code{"empirical"} by the
#' frequency of each observed value, as ordered categories,
#' \code{"poisson"} by the mean count), then all copula parameters jointly
#' by maximum likelihood with the margins held fixed, by BFGS with
#' finite-difference gradients; standard errors come from the Hessian there
#' and ignore the uncertainty of the margins. The log-likelihood is the full
#' one, margins included, at these estimates. With another margin, a
#' \code{link} or a \code{method}, each column is fitted as a regression on
#' an intercept alone.
#'
#' The row-level parameters are identified only when the row factor is linked
#' to three or more responses (a row-level family other than
#' \code{"independence"}): linked to two, only the dependence between the two
#' given the cluster factor is seen, one number for two parameters; linked to
#' one, the row factor drops out of the likelihood. With two,
#' \code{row_equal = TRUE} sets the two row-level parameters equal, one
#' parameter that is identified (both coefficients are reported, with the
#' same value and standard error, and count once in the degrees of freedom).
#' Otherwise such a fit reports the row-level parameters without standard
#' errors (\code{NA}) and counts what the likelihood sees of them in the
#' degrees of freedom (one parameter for the pair, none for one alone), and
#' warns naming them, as do fits with an estimate at a bound of its family's
#' parameter (its standard error is then \code{NA}), a Hessian that is not
#' positive definite, a single cluster or clusters of one row each (unless
#' the row level is independent, where the several responses of a row
#' identify the cluster factor); the reasons are kept in the element
#' \code{warnings} and repeated by \code{print} and \code{summary}. Progress
#' is shown as in \code{\link{fit_1factor}}.
#'
#' @param y the responses: a formula \code{cbind(y1, y2, ...) ~
#'   covariates}, a list of formulas (one per response, at least two), or a
#'   data frame or matrix of responses, one column per response (at least
#'   two), one row per observation unit: numeric, logical or factor columns.
#'   With formulas a response may be missing (\code{NA}) in some rows: its
#'   cell is left out of the likelihood (missing at random) and the row's
#'   other responses are kept; a data frame or matrix of responses has no
#'   missing values. (For compatibility, a data frame of responses may also
#'   be given as \code{data} when \code{y} is left out.)
#' @param cluster with formulas a one-sided formula such as \code{~ id}
#'   evaluated in \code{data}, or cluster labels, one per row.
#' @param family_cluster,family_row copula family names or codes (see
#'   \code{\link{pair_copula}}): one for all responses or one per response.
#' @param rotation_cluster,rotation_row rotations (0, 90, 180, 270): one for
#'   all responses or one per response.
#' @param margin margin types, one for all responses or one per response:
#'   with formulas one of \code{"auto"}, \code{"normal"}, \code{"t"},
#'   \code{"lognormal"}, \code{"gamma"}, \code{"binomial"},
#'   \code{"ordinal"}, \code{"poisson"}, \code{"negbin"} (see
#'   \code{\link{fit_1factor}}); for a data frame of responses also
#'   \code{"empirical"} (\code{"auto"} there picks among \code{"normal"},
#'   \code{"empirical"} and \code{"poisson"}).
#' @param df degrees of freedom of Student t copulas, held fixed.
#' @param n_nodes number of quadrature nodes for the cluster factor (per
#'   cluster under the adaptive rule), and for the row factor under a fixed
#'   rule. Under the adaptive rule, when neither \code{n_nodes} nor
#'   \code{row_nodes} is given, the fit starts from 15 and 9 nodes and fits
#'   again with twice as many for both factors (at most twice) while the
#'   estimated quadrature error exceeds 0.001, as \code{\link{fit_1factor}}
#'   does; the optimiser ends under the cluster rules held fixed, as there,
#'   and the Hessian is taken with the row factor's rules found at the
#'   estimates held as well.
#' @param rule the quadrature rule, \code{"adaptive"} (the default),
#'   \code{"auto"}, \code{"legendre"} or \code{"hermite"}, as in
#'   \code{\link{fit_1factor}}; the estimated error (from \code{n_nodes}
#'   and \code{row_nodes}, twice and four times as many nodes, as there) is kept in
#'   the element \code{quadrature_error} of the fit, and under the adaptive
#'   rule the fit warns when it exceeds 0.01.
#' @param row_nodes number of nodes of the adaptive rule for the row factor
#'   (default 9); not used by the fixed rules.
#' @param control a list of \code{\link[stats]{optim}} control settings.
#' @param data a data frame holding the variables of the formulas and of
#'   \code{cluster}.
#' @param link link of the binomial and ordinal margins, \code{"probit"}
#'   (the default) or \code{"logit"}: one for all of them, or one per
#'   response (\code{NA} for the others).
#' @param method \code{"joint"} (the default) or \code{"two-stage"}
#'   estimation of regression margins and copulas (see Details).
#' @param row_equal \code{TRUE} to set the row-level parameters of the
#'   responses linked to the row factor equal (one parameter; their
#'   row-level family must be the same), which identifies them when two
#'   responses are linked; \code{FALSE} (the default) estimates one per
#'   response.
#' @param subset,na.action,contrasts the rows used and the contrasts of
#'   factors, as in \code{\link{fit_1factor}} (formulas only): a row with a
#'   missing value in any response's covariates or in the cluster variables
#'   is dropped for all responses (by \code{na.omit}, the default
#'   \code{getOption("na.action")}; \code{na.fail} stops instead); a
#'   missing response leaves only its own cell out, and a row with no
#'   response at all is dropped. \code{contrasts} applies to the factors of
#'   every formula that has them.
#' @param weights an optional expression, evaluated in \code{data}, giving
#'   prior weights of the clusters' log-likelihood contributions, as
#'   \code{weights} of \code{\link{fit_1factor}} (formulas and the joint
#'   method only, not with \code{cl}): one value per row, the same within
#'   each cluster; a cluster of weight w counts as w copies of itself.
#' @param cl \code{NULL} (fit in this process) or a cluster of R worker
#'   processes, as in \code{\link{fit_1factor}} (regression margins only):
#'   each worker gets whole clusters of every response's rows once and
#'   evaluates the likelihood and its gradient on them; the result equals
#'   the fit in one process up to rounding.
#' @return An object of class \code{c("fit_bifactor", "talvreth_fit")}; see
#'   \code{\link{fit_1factor}} for its methods. Its elements include
#'   \code{coefficients} (named \code{cluster.<response>} and
#'   \code{row.<response>}), \code{vcov}, \code{loglik},
#'   \code{copula_cluster} and \code{copula_row} (fitted
#'   \code{\link{pair_copula}} lists), \code{margins} and
#'   \code{warnings} (see \code{\link{fit_1factor}}); with regression
#'   margins also \code{method}, \code{cluster}, \code{formula},
#'   \code{terms}, \code{xlevels} and \code{contrasts} (one per response),
#'   and per response in \code{margins} the margin's \code{type},
#'   \code{link}, \code{model}, unconstrained parameters \code{theta} and
#'   model data \code{d}, with \code{rows}, the rows where the response is
#'   observed (\code{NULL}: all); \code{n_missing_cells} counts the cells
#'   left out (\code{print} and \code{summary} say how many).
#' @references
#' Krupskii, P. and Joe, H. (2015). Structured factor copula models:
#' theory, inference and computation. \emph{Journal of Multivariate
#' Analysis} 138, 53--73.
#'
#' Krupskii, P. and Joe, H. (2013). Factor copula models for multivariate
#' data. \emph{Journal of Multivariate Analysis} 120, 85--101.
#' @seealso \code{\link{simulate_bifactor}}, \code{\link{predict.talvreth_fit}}.
#' @examples
#' set.seed(6)
#' d <- simulate_bifactor(15, 3, 3, pair_copula("gaussian", par = 0.6),
#'                        pair_copula("gaussian", par = 0.5),
#'                        quantile = list(qnorm, function(u) qbinom(u, 1, 0.5),
#'                                        qnorm))
#' fit <- fit_bifactor(d[, c("y1", "y2", "y3")], d$cluster, n_nodes = 8)
#' summary(fit)
#'
#' # covariates: a normal, a binary and an ordinal response; each margin
#' # fitted alone first, then the copulas (method = "two-stage")
#' d$x <- rnorm(nrow(d))
#' d$y1[c(3, 10)] <- NA  # missing responses: their cells are left out
#' d$y3 <- cut(d$y3 + 0.5 * d$x, c(-Inf, -0.5, 0.5, Inf),
#'             ordered_result = TRUE)
#' fit2 <- fit_bifactor(list(y1 ~ x, y2 ~ 1, y3 ~ x), data = d,
#'                      cluster = ~ cluster,
#'                      margin = c("normal", "binomial", "ordinal"),
#'                      n_nodes = 5, row_nodes = 3, method = "two-stage")
#' coef(summary(fit2))
#' @export
fit_bifactor <- function(y, cluster, family_cluster = "gaussian",
                         family_row = "gaussian", rotation_cluster = 0,
                         rotation_row = 0, margin = "auto", df = 5,
                         n_nodes = 15, rule = "adaptive", row_nodes = NULL,
                         control = list(), data = NULL, link = NULL,
                         method = c("joint", "two-stage"), subset,
                         na.action, contrasts = NULL, row_equal = FALSE,
                         weights, cl = NULL) {
  call <- match.call()
  cl <- .check_cl(cl)
  weights <- if (!missing(weights)) .eval_weights(substitute(weights), data,
                                                 parent.frame())
  subset <- if (!missing(subset)) eval(substitute(subset), data, parent.frame())
  if (missing(na.action)) na.action <- NULL
  if (missing(y)) {
    # the responses named 'data', as the first argument was once called
    if (is.null(data) || .is_formulas(data))
      .stop_arg("'y' is required: a formula, a list of formulas or a ",
                "data frame of responses")
    y <- data
    data <- NULL
  }
  cluster_given <- !missing(cluster)
  method_given <- !missing(method)
  method <- .check_method(method)
  model <- NULL
  y_given <- y
  if (.is_formulas(y)) {
    split <- .split_bars_all(y)
    cluster <- .merge_cluster(split$cluster, if (cluster_given) cluster,
                              cluster_given, split$bar)
    model <- .bifactor_regression_data(split$y, data, cluster, margin, link,
                                       subset, na.action, contrasts, weights)
  } else {
    if (!is.null(weights))
      .stop_arg("'weights' are used with formulas only; give 'y' as a ",
                "formula (cbind(y1, y2) ~ covariates) or a list of formulas")
    if (!cluster_given) .stop_arg("'cluster' is required")
    if (!is.null(subset) || !is.null(na.action) || !is.null(contrasts))
      .stop_arg("'subset', 'na.action' and 'contrasts' are used with ",
                "formulas only; give 'y' as a formula (cbind(y1, y2) ~ ",
                "covariates) or a list of formulas")
    if (!is.null(data))
      .stop_arg("'data' is used with formulas only; give 'y' as a formula ",
                "(cbind(y1, y2) ~ covariates) or a list of formulas, or ",
                "leave 'data' out")
    y <- .check_bifactor_data(y)
    if (.matrix_as_regression(margin, link, method_given, ncol(y))) {
      formulas <- lapply(names(y), function(v)
        stats::as.formula(call("~", as.name(v), 1), env = baseenv()))
      model <- .bifactor_regression_data(formulas, y, cluster, margin, link,
                                         na.action = stats::na.fail)
    }
  }
  # fitted on centred and scaled covariates, reported on the user's scale
  if (!is.null(model))
    model$models <- lapply(model$models, function(m) {
      m$d <- .standardise_data(m$d, m$margin)
      m
    })
  k <- if (is.null(model)) ncol(y) else length(model$models)
  n <- if (is.null(model)) nrow(y) else length(model$cluster)
  responses <- if (is.null(model)) names(y) else names(model$models)
  structure <- .check_cluster(if (is.null(model)) cluster else model$cluster,
                              n)
  if (!is.null(weights)) {
    if (method != "joint")
      .stop_arg("'weights' are available with method = \"joint\" only")
    if (!is.null(cl))
      .stop_arg("'weights' and 'cl' cannot be used together: a sharded fit ",
                "has no prior weights")
    structure$weights <- .cluster_weights(model$weights, structure)
  }
  df <- .check_df(df)
  specs_cluster <- .fit_specs(family_cluster, rotation_cluster, df, k,
                              "family_cluster", "rotation_cluster")
  specs_row <- .fit_specs(family_row, rotation_row, df, k, "family_row",
                          "rotation_row")
  if (is.null(model)) margin <- .per_response(margin, k, "margin")
  more_nodes <- missing(n_nodes) && is.null(row_nodes)
  n_nodes <- .check_nodes(n_nodes)
  rule <- .check_rule(rule)
  row_nodes <- .check_nodes(if (is.null(row_nodes)) .default_row_nodes else
                              row_nodes, "row_nodes")
  control <- .check_control(control)
  row_equal <- .check_row_equal(row_equal, specs_row)
  shards <- NULL
  if (!is.null(cl)) {
    if (is.null(model))
      .stop_arg("'cl' needs regression margins: give 'y' as a formula ",
                "(cbind(y1, y2) ~ covariates) or a list of formulas, or ",
                "margins of the regression fits")
    if (!is.null(.present_cells(model$models, length(structure$row_index))))
      .stop_arg("'cl' is not available for responses with missing values: ",
                "the workers evaluate rows with every cell")
    shards <- .shard_open_bifactor(cl, structure, model$models)
    on.exit(.shard_close(shards), add = TRUE)
  }

  fit_with <- function(q, previous = NULL) {
    res <- .collect_warnings(
      if (is.null(model))
        .fit_bifactor_copulas(y, structure, specs_cluster, specs_row, margin,
                              q, control, progress, row_equal)
      else
        .fit_bifactor_regression(model$models, specs_cluster, specs_row,
                                 method, structure, q, control, progress,
                                 start = previous$optim$par,
                                 row_equal = row_equal, shards = shards))
    fit <- res$value
    fit$warnings <- res$warnings
    fit$shards <- shards
    fit
  }
  progress <- .progress(paste0(
    "fit_bifactor (", k, " responses; cluster level ",
    paste(unique(vapply(specs_cluster, .copula_label, "")), collapse = ", "),
    "; row level ",
    paste(unique(vapply(specs_row, .copula_label, "")), collapse = ", "),
    ")"))
  fit <- .fit_with_rule(fit_with, .copula_negloglik_bifactor, rule, n_nodes,
                        row_nodes, more_nodes, progress = progress)
  fit$shards <- NULL
  fit$weights <- model$weights
  progress$done()
  if (!is.null(model)) fit <- .user_scale_bifactor(fit)
  fit$call <- call
  if (is.null(model)) {
    fit$data <- list(cluster = cluster)
  } else {
    fit$cluster <- model$cluster
    fit$formula <- lapply(model$models, function(m) stats::formula(m$terms))
    for (what in c("terms", "xlevels", "contrasts"))
      fit[[what]] <- lapply(model$models, `[[`, what)
    fit$data <- list(y = lapply(model$models, function(m) m$d$y),
                     cluster = model$cluster)
    if (.is_formulas(y_given)) {
      fit$formula_given <- y_given
      fit$cluster_formula <- if (inherits(cluster, "formula")) cluster
      fit$frame <- lapply(model$models, `[[`, "frame")
      fit$na.action <- model$na.action
    }
    fit$n_rows_without_response <- model$n_empty
  }
  fit$warnings <- c(fit$warnings, .loglik_warnings(fit$loglik))
  if (length(fit$copula_cluster)) {
    row_independent <- all(vapply(fit$copula_row, function(s) s$family == 10L,
                                  logical(1)))
    fit$warnings <- c(fit$warnings,
                      .layout_warnings(structure, length(responses), row_independent))
    fit$row_equal <- row_equal
    fit <- .row_level_identification(fit, responses, row_equal)
    specs <- c(fit$copula_cluster, fit$copula_row)
    labels <- .bifactor_copula_labels(responses)
    free <- vapply(specs, function(s) s$family != 10L, logical(1))
    fit <- .flag_bounds(fit, specs[free], labels[free])
  }
  .issue_warnings(fit)
}

# Whether 'y' gives the responses as formulas: one formula, or a list of
# formulas.
.is_formulas <- function(y) {
  inherits(y, "formula") ||
    (is.list(y) && !is.data.frame(y) && length(y) > 0L &&
       all(vapply(y, inherits, logical(1), "formula")))
}

# One two-sided formula per response, named after the response: a formula
# whose left side is cbind(y1, y2, ...) gives each response the common right
# side; a list gives one formula per response (names from the list, else
# from the left sides).
.response_formulas <- function(y) {
  if (inherits(y, "formula")) {
    lhs <- if (length(y) == 3L) y[[2L]]
    if (!is.call(lhs) || !identical(lhs[[1L]], as.name("cbind")) ||
        length(lhs) < 3L)
      .stop_arg("'y': a formula of several responses has them bound on its ",
                "left side, cbind(y1, y2, ...) ~ covariates; or give a list ",
                "of formulas, one per response")
    parts <- as.list(lhs)[-1L]
    formulas <- lapply(parts, function(e) {
      f <- y
      f[[2L]] <- e
      f
    })
    labels <- names(parts)
  } else {
    if (!all(vapply(y, length, integer(1)) == 3L))
      .stop_arg("'y': every formula of the list must be two-sided ",
                "(response ~ covariates)")
    formulas <- y
    labels <- names(y)
  }
  if (length(formulas) < 2L)
    .stop_arg("'y' must give at least two responses; for one response use ",
              "fit_1factor()")
  deparsed <- vapply(formulas, function(f)
    paste(deparse(f[[2L]], width.cutoff = 500L), collapse = ""), "")
  if (is.null(labels)) labels <- deparsed
  labels <- ifelse(is.na(labels) | labels == "", deparsed, labels)
  if (anyDuplicated(labels))
    .stop_arg("'y' must give each response once (",
              paste(labels[duplicated(labels)], collapse = ", "),
              " appears twice)")
  stats::setNames(formulas, labels)
}

# The model data of every response of a bi-factor regression (see
# .regression_data()): 'margin' holds one value for all responses or one
# per response; 'link' one value for all binomial and ordinal responses, or
# one per response (NA for the others). Errors name the response.
.bifactor_regression_data <- function(y, data, cluster, margin, link,
                                      subset = NULL, na.action = NULL,
                                      contrasts = NULL, weights = NULL) {
  formulas <- .response_formulas(y)
  k <- length(formulas)
  # the rows used: those of 'subset' with no missing value in any response's
  # variables or the clusters (na.action), the same for all responses
  na.action <- .check_na_action(na.action)
  if (!is.null(data) && !is.data.frame(data) && !is.list(data))
    .stop_arg("'data' must be a data frame")
  frames <- Map(function(f, label) tryCatch(
    .eval_frame(f, data, "formula"), error = function(e)
      .stop_arg(conditionMessage(e), " (response ", label, ")")),
    formulas, names(formulas))
  # a missing response leaves its cell out of the likelihood (missing at
  # random) and keeps the row: na.action decides on the rows with a
  # missing covariate or cluster only
  if (!is.null(weights) && (!is.numeric(weights) || !is.null(dim(weights)) ||
                            length(weights) != nrow(frames[[1L]])))
    .stop_arg("'weights' must be a numeric vector of one value per row of ",
              "the data (", nrow(frames[[1L]]), ")")
  used <- .used_rows(lapply(frames, .frame_covariates),
                     .cluster_columns(cluster, data), list(weights), subset,
                     na.action)
  observed <- vapply(frames, function(f)
    stats::complete.cases(stats::model.response(f)),
    logical(nrow(frames[[1L]])))
  observed <- matrix(observed, ncol = k)[used$rows, , drop = FALSE]
  # rows with no response at all carry nothing
  some <- rowSums(observed) > 0L
  rows_all <- used$rows[some]
  observed <- observed[some, , drop = FALSE]
  if (length(rows_all) < 2L)
    .stop_arg("'y': fewer than two rows have an observed response")
  margin <- .per_response(margin, k, "margin")
  shared_link <- length(link) == 1L
  link <- if (is.null(link)) vector("list", k) else
    lapply(.per_response(link, k, "link"), function(l)
      if (length(l) == 1L && is.na(l)) NULL else l)
  one <- function(f, m, l, frame, rows) {
    used_contrasts <- contrasts[names(contrasts) %in% names(frame)]
    if (!length(used_contrasts)) used_contrasts <- NULL
    out <- .regression_data(f, data, cluster, m, if (!shared_link) l, NULL,
                            NULL, frame, rows, used_contrasts)
    if (shared_link && out$margin %in% .link_margins)
      out <- .regression_data(f, data, cluster, m, l, NULL, NULL, frame,
                              rows, used_contrasts)
    out
  }
  models <- Map(function(f, m, l, label, frame, i) {
    out <- tryCatch(one(f, m, l, frame, rows_all[observed[, i]]),
      error = function(e) .stop_arg(conditionMessage(e), " (response ",
                                    label, ")"))
    # the response's rows among all rows of the fit (NULL: all)
    out$rows <- if (!all(observed[, i])) which(observed[, i])
    out
  }, formulas, margin, link, names(formulas), frames, seq_len(k))
  if (shared_link &&
      !any(vapply(models, function(m) m$margin %in% .link_margins, NA)))
    .stop_arg("'link' applies to the binomial and ordinal margins only, ",
              "and no response has one")
  n <- vapply(models, function(m) length(m$d$y), integer(1))
  if (any(n != colSums(observed)))
    .stop_arg("'y': the responses must have the same number of rows (",
              paste(n, collapse = ", "), ")")
  list(models = models,
       cluster = .formula_cluster(cluster, data, nrow(frames[[1L]]), rows_all),
       na.action = used$na.action, n_missing = sum(!observed),
       n_empty = sum(!some),
       weights = if (!is.null(weights)) .check_weights(weights[rows_all]))
}

# The columns of a model frame but its response, for .used_rows().
.frame_covariates <- function(frame) {
  out <- frame[-1L]
  attr(out, "row.names") <- attr(frame, "row.names")
  out
}

# The cells of a fit's rows (n rows) that hold a response: a logical matrix,
# rows x responses, from each model's rows (NULL: all rows); NULL when every
# cell is there.
.present_cells <- function(models, n) {
  if (all(vapply(models, function(m) is.null(m$rows), NA))) return(NULL)
  present <- matrix(FALSE, n, length(models))
  for (i in seq_along(models))
    present[if (is.null(models[[i]]$rows)) seq_len(n) else models[[i]]$rows,
            i] <- TRUE
  present
}

# The cluster structure of the rows 'rows' of a structure's rows.
.structure_rows <- function(structure, rows) {
  id <- integer(length(structure$row_index))
  id[structure$row_index + 1L] <- rep(seq_len(structure$n_clusters),
                                      diff(structure$cluster_start))
  .check_cluster(id[rows], length(rows))
}

# Whether the matrix form of the responses is fitted as regressions on an
# intercept alone: margins of the regression fits only, a link, or 'method'
# given; the margins "normal", "empirical" and "poisson" (and "auto", which
# picks among them) otherwise fit in two stages as they always have.
.matrix_as_regression <- function(margin, link, method_given, k) {
  old <- c("auto", "normal", "empirical", "poisson")
  margin <- .per_response(margin, k, "margin")
  types <- c(old, .regression_margins)
  if (!all(vapply(margin, function(m) is.character(m) && length(m) == 1L &&
                    m %in% types, logical(1))))
    .stop_arg("'margin' must be one of ",
              paste0("\"", types, "\"", collapse = ", "))
  if (all(unlist(margin) %in% old) && is.null(link) && !method_given)
    return(FALSE)
  if (any(unlist(margin) == "empirical"))
    .stop_arg("'margin' = \"empirical\" takes no link and fits in two ",
              "stages; leave 'link' and 'method' out")
  TRUE
}

# Coefficient names of the bi-factor copula parameters.
.bifactor_copula_labels <- function(responses)
  c(paste0("cluster.", responses), paste0("row.", responses))

# The copula parameters of a bi-factor fit as a vector a on their
# unconstrained scales (.par_scale(); the independence copula has none):
# n_par of them, 'start' from the copulas' parameters, at(a) the copulas
# (cluster level then row level) with parameters a, 'labels' the names of
# the free copulas' parameters, deriv(a) the derivatives of those
# parameters in their elements of a, jacobian(a) the matrix of those
# derivatives (free copulas x n_par). With row_equal the row level's free
# parameters are one element of a (their families are the same; its start
# the mean of theirs); 'tie' gives each free copula's element of a.
.bifactor_copula_map <- function(specs_cluster, specs_row, responses,
                                 row_equal = FALSE) {
  specs <- c(specs_cluster, specs_row)
  k <- length(specs_cluster)
  scales <- lapply(specs, function(s) .par_scale(s$family))
  free <- !vapply(scales, is.null, logical(1))
  tie <- seq_len(sum(free))
  row_free <- which(free) > k
  if (row_equal && sum(row_free) >= 2L) {
    tie[row_free] <- tie[row_free][1L]
    tie <- match(tie, unique(tie))
  }
  n_par <- length(unique(tie))
  from <- unlist(Map(function(s, sc) sc$from(s$par), specs[free],
                     scales[free]))
  deriv <- function(a)
    unlist(Map(function(sc, x) sc$deriv(x), scales[free], a[tie]))
  list(n_par = n_par, k = k, free = which(free), tie = tie,
       start = if (n_par) unname(vapply(split(from, tie), mean, numeric(1))),
       at = function(a) {
         out <- specs
         out[free] <- Map(function(s, sc, x) .with_par(s, sc$to(x)),
                          specs[free], scales[free], a[tie])
         out
       },
       labels = .bifactor_copula_labels(responses)[free],
       deriv = deriv,
       jacobian = function(a) {
         jac <- matrix(0, length(tie), n_par)
         jac[cbind(seq_along(tie), tie)] <- deriv(a)
         jac
       })
}

# Negative log-likelihood of the bi-factor model from the specs of both
# levels (list, cluster level first) and the score matrices of 'cells'
# (u_upper, u_lower and their complements, rows x responses; continuous
# cells with density 1, their log-densities added by the caller).
.bifactor_cells_negloglik <- function(cells, specs, structure, rule,
                                      want_row_grad = FALSE) {
  k <- ncol(cells$u_upper)
  .bifactor_evaluate(
    cells$u_upper, cells$u_lower, matrix(1, nrow(cells$u_upper), k),
    cells$continuous, .spec_arrays(specs[seq_len(k)], k),
    .spec_arrays(specs[k + seq_len(k)], k), structure, rule, .row_rule(rule),
    cells$u_upper_bar, cells$u_lower_bar, want_row_grad = want_row_grad,
    present = cells$present)
}

# Step of the central differences in the copula parameters' unconstrained
# scales: the gradient of the bi-factor objective in them (the steps of
# optim()'s own differences in the two-stage fit of the matrix form).
.copula_fd_step <- 1e-4

# The bi-factor model with regression margins 'parts' (one .free_margin()
# or .fixed_margin() per response) as an objective in theta = c(the
# margins' parameters in response order, the copula parameters on their
# unconstrained scales, 'copula' from .bifactor_copula_map()): eval(theta)
# gives list(value, gradient), the negative log-likelihood and its gradient,
# in the margin parameters by the chain rule from the engine's derivatives
# in each cell's scores (one engine call), in the copula parameters by
# central differences. 'has_grad' is FALSE when the engine has no
# derivatives for some continuous response's families (every family but
# independence has derivative kernels); the gradient is then NULL. cells(theta) gives the score
# matrices at theta.
.bifactor_joint_objective <- function(parts, copula, structure, rule,
                                      present = NULL) {
  k <- length(parts)
  # each response's rows (NULL: all), its cells elsewhere left out
  n <- length(structure$row_index)
  rows_of <- lapply(seq_len(k), function(i)
    if (!is.null(present) && !all(present[, i])) which(present[, i]))
  at_rows <- function(x, i, fill) {
    rows <- rows_of[[i]]
    if (is.null(rows)) return(x)
    out <- rep(fill, n)
    out[rows] <- x
    out
  }
  of_rows <- function(x, i) if (is.null(rows_of[[i]])) x else x[rows_of[[i]]]
  # the clusters' prior weights on the margins' own terms, each response's
  # at its rows (NULL: none; the engine weighs the copulas' part)
  row_w <- .row_weights(structure)
  w_of <- lapply(seq_len(k), function(i) if (!is.null(row_w)) of_rows(row_w, i))
  n_margin <- vapply(parts, function(p) as.integer(p$n_par), integer(1))
  offsets <- cumsum(n_margin) - n_margin
  m_total <- sum(n_margin)
  discrete <- vapply(parts, function(p) p$discrete, logical(1))
  specs0 <- copula$at(copula$start)
  has_grad <- all(.bifactor_row_grad_ok(
    !discrete, .spec_arrays(specs0[seq_len(k)], k),
    .spec_arrays(specs0[k + seq_len(k)], k)))
  scores_at <- function(theta, deriv)
    lapply(seq_len(k), function(i) parts[[i]]$scores(
      theta[offsets[i] + seq_len(n_margin[i])], deriv && n_margin[i] > 0L))
  cells_of <- function(s) {
    pick <- function(disc, cont)
      do.call(cbind, lapply(seq_len(k), function(i)
        at_rows(s[[i]][[if (discrete[i]) disc else cont]], i, 0.5)))
    list(u_upper = pick("u_upper", "u"), u_lower = pick("u_lower", "u"),
         u_upper_bar = pick("u_upper_bar", "u_bar"),
         u_lower_bar = pick("u_lower_bar", "u_bar"), continuous = !discrete,
         present = present,
         log_density = sum(vapply(which(!discrete), function(i)
           .weighted_sum(s[[i]]$log_density, w_of[[i]]), numeric(1))))
  }
  copula_at <- function(theta) copula$at(theta[m_total + seq_len(copula$n_par)])
  value_of <- function(cells, theta, want_rows = FALSE) {
    res <- .bifactor_cells_negloglik(cells, copula_at(theta), structure, rule,
                                     want_rows)
    res$value <- res$negloglik - cells$log_density
    res
  }
  eval <- function(theta) {
    s <- scores_at(theta, has_grad)
    cells <- cells_of(s)
    res <- value_of(cells, theta, has_grad)
    if (!has_grad || !is.finite(res$value))
      return(list(value = res$value, gradient = NULL))
    grad <- unlist(lapply(seq_len(k), function(i) {
      if (!n_margin[i]) return(numeric(0))
      si <- s[[i]]
      if (discrete[i])
        colSums(of_rows(res$row_grad_upper[, i], i) * si$du_upper +
                  of_rows(res$row_grad_lower[, i], i) * si$du_lower)
      else colSums(of_rows(res$row_grad_upper[, i], i) * si$du) -
        .weighted_sum(si$dlog_density, w_of[[i]])
    }))
    # the copulas' elements from the engine's derivatives in their
    # parameters (copula$deriv: the chain rule to the unconstrained scales),
    # or, for the families without derivative kernels, by central
    # differences under the cluster rules of theta held (.with_rules_held())
    if (copula$n_par == 0L) return(list(value = res$value, gradient = unname(grad)))
    par_grad <- res$par_grad[copula$free]
    if (length(par_grad) == length(copula$free) && all(is.finite(par_grad)))
      return(list(value = res$value, gradient = unname(c(
        grad, crossprod(copula$jacobian(theta[m_total + seq_len(copula$n_par)]),
                        par_grad)))))
    grad <- c(grad, .with_rules_held(rule, function()
      vapply(m_total + seq_len(copula$n_par), function(j) {
        up <- theta
        down <- theta
        up[j] <- up[j] + .copula_fd_step
        down[j] <- down[j] - .copula_fd_step
        (value_of(cells, up)$value - value_of(cells, down)$value) /
          (2 * .copula_fd_step)
      }, numeric(1))))
    list(value = res$value, gradient = unname(grad))
  }
  list(eval = eval, has_grad = has_grad,
       value = function(theta) value_of(cells_of(scores_at(theta, FALSE)),
                                        theta)$value,
       cells = function(theta) cells_of(scores_at(theta, FALSE)),
       copula_at = copula_at)
}

# Fits the bi-factor model with regression margins ('models': per response
# the margin model and its model data, from .regression_data()) by joint
# maximum likelihood of all margin and copula parameters, or in two stages
# (each margin from its model's start() held fixed, then the copulas), with
# the quadrature rule 'rule'. The joint search starts from the two-stage
# estimates: the margins' own, and the copulas' with the margins held there.
.fit_bifactor_regression <- function(models, specs_cluster, specs_row, method,
                                     structure, rule, control, progress,
                                     start = NULL, row_equal = FALSE,
                                     shards = NULL) {
  started <- proc.time()[["elapsed"]]
  k <- length(models)
  responses <- names(models)
  joint <- method == "joint"
  theta0 <- lapply(models, function(m) m$model$start(m$d))
  copula <- .bifactor_copula_map(specs_cluster, specs_row, responses,
                                 row_equal)
  if (!is.null(shards)) .shard_build(shards, "bifactor", theta0, copula)
  n_rows <- length(structure$row_index)
  present <- .present_cells(models, n_rows)
  # the optimiser on the objective of margins 'parts' from 'start'
  refit_error <- NULL
  search <- function(parts, start, hessian, follow = TRUE, polish = TRUE) {
    objective <- .bifactor_joint_objective(parts, copula, structure, rule,
                                           present)
    if (!is.null(shards))
      objective <- .shard_bifactor_objective(objective, shards, rule, parts)
    # under an adaptive rule that may be repeated with more nodes, the
    # quadrature error at the estimates decides whether the Hessian is taken
    # (as .fit_with_rule() decides on the refit, from the same values)
    if (isTRUE(hessian) && isTRUE(rule$may_refit)) hessian <- function(par) {
      cells <- objective$cells(par)
      specs <- objective$copula_at(par)
      error <- .rule_errors(function(q)
        .bifactor_cells_negloglik(cells, specs, structure, q)$negloglik,
        rule$n_nodes, "adaptive", rule$row$n_nodes)
      if (is.finite(error) &&
          error <= .adaptive_error_limit(structure$n_clusters)) return(TRUE)
      refit_error <<- error
      FALSE
    }
    obj <- .cached_objective(objective$eval)
    ctrl <- list(ndeps = rep(1e-4, length(start)))
    ctrl[names(control)] <- control
    opt <- if (length(start))
      .optimise(unname(start), obj$fn, if (objective$has_grad) obj$gr, ctrl,
                progress, rule, obj$reset, hessian, follow, polish,
                finish = !isFALSE(hessian))
    else list(par = numeric(0), value = obj$fn(numeric(0)),
              hessian = matrix(0, 0, 0), counts = c(0, 0), convergence = 0)
    list(opt = opt, objective = objective)
  }
  held <- Map(function(m, th) .fixed_margin(
    m$model$scores(th, m$d, deriv = FALSE), m$model$discrete), models, theta0)
  # the copulas with the margins held at their own estimates: the second
  # stage, or the joint search's start (from moderate dependence the joint
  # search spends most of its steps on the copulas, at the cost of the
  # margins' gradients too); from there the joint search runs under the
  # rules held as searched at its start and again at its estimates
  # a refit with more nodes starts from the estimates of the fit before it
  # (start: its parameters on the optimiser's scale), under rules held
  n_start <- copula$n_par + if (joint) length(unlist(theta0)) else 0L
  restart <- !is.null(start) && length(start) == n_start
  if (joint) {
    parts <- Map(function(m, th) .free_margin(m$model, m$d, th), models,
                 theta0)
    if (restart) {
      res <- search(parts, start, TRUE, FALSE)
    } else {
      # (to the first run's looser tolerance: the joint search finishes)
      stage2 <- search(held, copula$start, FALSE, polish = FALSE)
      res <- search(parts, c(unlist(theta0), stage2$opt$par), TRUE, FALSE)
      res$opt$counts <- res$opt$counts + stage2$opt$counts
    }
  } else {
    parts <- held
    res <- if (restart) search(held, start, TRUE, FALSE)
      else search(held, copula$start, TRUE)
  }
  opt <- res$opt
  objective <- res$objective
  # the row rules (n_nodes per row) served the search; the fit keeps the
  # cluster rules only
  if (is.environment(rule$warm))
    suppressWarnings(rm(list = c("row_centre", "row_scale"), envir = rule$warm))
  if (!is.null(shards)) .shard_fetch_rules(shards, rule)

  n_margin <- vapply(parts, function(p) as.integer(p$n_par), integer(1))
  m_total <- sum(n_margin)
  theta_margin <- if (joint) {
    ends <- cumsum(n_margin)
    Map(function(e, m) opt$par[e - m + seq_len(m)], ends, n_margin)
  } else theta0
  natural <- Map(function(m, th) m$model$natural(th, m$d), models,
                 theta_margin)
  a <- opt$par[m_total + seq_len(copula$n_par)]
  margin_est <- unlist(unname(Map(function(nat, r)
    stats::setNames(nat$est, paste0(r, ".", names(nat$est))),
    natural, responses)))
  specs <- copula$at(a)
  free <- vapply(specs, function(s) s$family != 10L, logical(1))
  est <- c(margin_est, stats::setNames(vapply(specs[free], `[[`, numeric(1),
                                              "par"), copula$labels))
  jac_copula <- copula$jacobian(a)
  jac_margin <- Reduce(.block_diag, lapply(natural, `[[`, "jacobian"),
                       matrix(0, 0, 0))
  v_theta <- if (is.null(refit_error))
    .hessian_inverse_held(opt$hessian, m_total + .row_held(copula))
    else matrix(NA_real_, length(opt$par), length(opt$par))
  v <- if (joint) .delta_vcov(v_theta, .block_diag(jac_margin, jac_copula))
    else .block_diag(
      Reduce(.block_diag, Map(function(m, th, nat) .delta_vcov(
        .margin_alone_vcov(m$model, m$d, th, if (is.null(m$rows)) structure
                           else .structure_rows(structure, m$rows)),
        nat$jacobian),
        models, theta0, natural), matrix(0, 0, 0)),
      .delta_vcov(v_theta, jac_copula))
  dimnames(v) <- list(names(est), names(est))
  cells <- objective$cells(c(if (joint) unlist(theta_margin), a))
  margins <- Map(function(m, th, nat) list(
    type = m$margin, link = m$link, model = m$model, theta = th, d = m$d,
    n_par = length(th), par = nat$est,
    chosen = if (is.null(m$chosen)) "" else m$chosen),
    models, theta_margin, natural)
  for (i in seq_along(margins)) margins[[i]]$rows <- models[[i]]$rows
  fit <- list(coefficients = est, vcov = v, loglik = -opt$value,
              df = length(margin_est) + copula$n_par,
              copula_cluster = specs[seq_len(k)],
              copula_row = specs[k + seq_len(k)], margins = margins,
              scores = cells[c("u_upper", "u_lower", "u_upper_bar",
                               "u_lower_bar", "continuous", "present")],
              structure = structure, quadrature = rule,
              optim = opt[c("counts", "convergence", "par")],
              method = if (joint)
                "joint maximum likelihood of margins and copulas"
                else paste("two-stage: margins alone first, then the",
                           "copulas by maximum likelihood (standard errors",
                           "ignore the margins' uncertainty)"),
              time = proc.time()[["elapsed"]] - started,
              refit_error = refit_error,
              nobs = n_rows,
              n_missing_cells = if (is.null(present)) 0L else sum(!present),
              n_clusters = structure$n_clusters)
  class(fit) <- c("fit_bifactor", "talvreth_fit")
  fit
}

# The row factor is shared by the responses linked to it (row-level family
# other than independence). Linked to one response it integrates out of the
# likelihood; linked to two, only the dependence between the two given the
# cluster factor is seen, one number for two parameters, unless row_equal
# set them equal. The parameters not identified are reported without
# standard errors (NA in vcov) and counted in the degrees of freedom as what
# the likelihood sees of them (one of the pair; none of one alone), with a
# warning that names them; 'unidentified' keeps their names.
.row_level_identification <- function(fit, responses, row_equal = FALSE) {
  linked <- which(vapply(fit$copula_row, function(s) s$family != 10L,
                         logical(1)))
  if (!length(linked) || length(linked) >= 3L ||
      (row_equal && length(linked) == 2L))
    return(fit)
  labels <- paste0("row.", responses[linked])
  fit$vcov[labels, ] <- NA_real_
  fit$vcov[, labels] <- NA_real_
  fit$df <- fit$df - 1L
  fit$unidentified <- labels
  fit$warnings <- c(fit$warnings, if (length(linked) == 1L)
    paste0("the row factor is linked to one response only (",
           responses[linked], "): its row-level parameter ", labels,
           " drops out of the likelihood; it is reported without a ",
           "standard error and left out of the degrees of freedom")
  else
    paste0("the row factor is linked to two responses only (",
           paste(responses[linked], collapse = ", "), "): their row-level ",
           "parameters are not separately identified (",
           paste(labels, collapse = " and "), "; only the dependence between ",
           "the two given the cluster factor is); they are reported without ",
           "standard errors and count as one parameter in the degrees of ",
           "freedom; set ",
           "them equal with row_equal = TRUE, or link three or more ",
           "responses to the row factor"))
  fit
}

# The element of the copula parameters a (of .bifactor_copula_map()) that
# the likelihood does not see: the row level's one parameter when the row
# factor is linked to one response, the second of the two when it is linked
# to two (unless they are one element); integer(0) otherwise.
.row_held <- function(copula) {
  row <- unique(copula$tie[copula$free > copula$k])
  if (length(row) == 1L && sum(copula$free > copula$k) == 1L) return(row)
  if (length(row) == 2L) return(row[2L])
  integer(0)
}

# The inverse of the Hessian h with the parameters at positions 'held' held
# at their estimates: the covariance of the others, the rows and columns of
# the held ones 0 (their standard errors are reported as NA).
.hessian_inverse_held <- function(h, held) {
  if (!length(held) || !length(h)) return(.hessian_inverse(h))
  out <- matrix(0, nrow(h), ncol(h))
  out[-held, -held] <- .hessian_inverse(h[-held, -held, drop = FALSE])
  out
}

# row_equal of fit_bifactor(): TRUE or FALSE; TRUE needs one row-level
# family for the responses linked to the row factor (one parameter scale).
.check_row_equal <- function(row_equal, specs_row) {
  if (!is.logical(row_equal) || length(row_equal) != 1L || is.na(row_equal))
    .stop_arg("'row_equal' must be TRUE or FALSE")
  if (row_equal) {
    families <- vapply(specs_row, function(s) as.integer(s$family), integer(1))
    families <- unique(families[families != 10L])
    if (length(families) > 1L)
      .stop_arg("'row_equal' = TRUE sets the row-level parameters equal and ",
                "needs one row-level family for all responses linked to the ",
                "row factor ('family_row')")
  }
  row_equal
}

# The copula part of a bi-factor fit's negative log-likelihood (margins left
# out) at its estimates, with the quadrature rule q.
.copula_negloglik_bifactor <- function(fit, q) {
  if (!is.null(fit$shards)) return(.shard_copula_negloglik_bifactor(fit, q))
  s <- fit$scores
  k <- ncol(s$u_upper)
  .bifactor_evaluate(
    s$u_upper, s$u_lower, matrix(1, nrow(s$u_upper), k), s$continuous,
    .spec_arrays(fit$copula_cluster, k), .spec_arrays(fit$copula_row, k),
    fit$structure, q, .row_rule(q), s$u_upper_bar, s$u_lower_bar,
    present = s$present)$negloglik
}

# The row factor's rule of a fit's rule q: its own under an adaptive rule,
# else q itself.
.row_rule <- function(q) if (is.null(q$row)) q else q$row

# Both stages of the bi-factor fit with the quadrature rule 'rule'.
.fit_bifactor_copulas <- function(data, structure, specs_cluster, specs_row,
                                  margin, rule, control, progress,
                                  row_equal = FALSE) {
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

  copula <- .bifactor_copula_map(specs_cluster, specs_row, names(data),
                                 row_equal)
  nll <- function(theta) {
    s <- copula$at(theta)
    v <- .bifactor_evaluate(
      u_upper, u_lower, density, continuous,
      .spec_arrays(s[seq_len(k)], k), .spec_arrays(s[k + seq_len(k)], k),
      structure, rule, .row_rule(rule), u_upper_bar, u_lower_bar)$negloglik
    if (is.finite(v)) v else Inf
  }
  start <- copula$start
  ctrl <- list(ndeps = rep(1e-4, length(start)))
  ctrl[names(control)] <- control
  opt <- if (length(start)) .optimise(start, nll, NULL, ctrl, progress, rule) else
    list(par = numeric(0), value = nll(numeric(0)), hessian = matrix(0, 0, 0),
         counts = c(0, 0), convergence = 0)
  time <- proc.time()[["elapsed"]] - started

  fitted <- copula$at(opt$par)
  free <- vapply(fitted, function(s) s$family != 10L, logical(1))
  est <- setNames(vapply(fitted[free], `[[`, numeric(1), "par"),
                  copula$labels)
  v <- .delta_vcov(.hessian_inverse_held(opt$hessian, .row_held(copula)),
                   copula$jacobian(opt$par))
  dimnames(v) <- list(copula$labels, copula$labels)
  fit <- list(coefficients = est, vcov = v, loglik = -opt$value,
              df = copula$n_par + sum(vapply(margins, `[[`, 0L, "n_par")),
              copula_cluster = fitted[seq_len(k)],
              copula_row = fitted[k + seq_len(k)],
              margins = lapply(margins, `[`,
                               c("type", "par", "n_par", "chosen")),
              scores = list(u_upper = u_upper, u_lower = u_lower,
                            u_upper_bar = u_upper_bar,
                            u_lower_bar = u_lower_bar,
                            continuous = continuous,
                            # margin densities (probabilities of discrete
                            # cells), for the per-cluster log-likelihoods
                            density = density),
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
    .stop_arg("'y' must be a data frame or matrix with at least two ",
              "response columns and two rows",
              if (is.data.frame(data) && ncol(data) == 1L)
                "; for one response use fit_1factor()")
  if (is.null(names(data)) || anyNA(names(data)) || any(names(data) == ""))
    names(data) <- paste0("y", seq_len(ncol(data)))
  for (i in seq_along(data)) {
    if (anyNA(data[[i]]))
      .stop_arg("'y$", names(data)[i], "' has missing values; give the ",
                "responses as a formula, such as cbind(",
                paste(names(data), collapse = ", "), ") ~ 1 with 'data', ",
                "which leaves the missing responses out of the likelihood ",
                "and keeps their rows")
    data[[i]] <- .check_response(data[[i]], paste0("y$", names(data)[i]))
  }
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
    m <- .fit_margin(data[[i]], type, paste0("y$", names(data)[i]))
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
