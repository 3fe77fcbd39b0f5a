# What a fitted model says about its rows and clusters: the margins' means
# and linear predictors (on the fitted data or on new data), residuals on the
# response and the normal-score scale, and the cluster factors with
# posterior intervals.

# ---- the margin of a fit, row by row ---------------------------------------

# Whether a one-factor fit has a regression margin (a margin model with its
# parameters and model data) and the terms of its model frame. Fits of a
# response vector with a regression margin have terms too: their only
# covariate is the intercept.
.has_margin_model <- function(fit) !is.null(fit$margin$model)
.has_terms <- function(fit) .has_margin_model(fit) && !is.null(fit$terms)

# Names of a regression margin's rows: those of its model data's rows.
.row_names <- function(x, d) {
  names(x) <- rownames(d$X)
  x
}

# Stops for methods that need the margin of a one-factor fit: the bi-factor
# fits keep neither their responses nor a margin model per response.
.need_1factor <- function(fit, what) {
  if (!inherits(fit, "fit_1factor"))
    .stop_arg(what, " is not available for fit_bifactor() fits: they keep ",
              "the scores of their responses, not the responses and margin ",
              "models (the cluster factors are: predict(type = \"factor\"), ",
              "cluster_factors())")
  invisible(fit)
}

# The model data of a regression margin for the rows of 'newdata', built
# as the fit built its own: the model frame of the formula's right-hand side
# with the fit's factor levels and contrasts, its offset() terms and the
# fit's 'offset' argument evaluated in newdata, and for a binomial margin
# the numbers of trials (the fit's 'size' argument, or the response
# cbind(successes, failures), evaluated in newdata).
.newdata_model <- function(fit, newdata) {
  if (!is.data.frame(newdata) && !is.list(newdata))
    .stop_arg("'newdata' must be a data frame")
  terms <- stats::delete.response(fit$terms)
  env <- environment(fit$terms)
  mf <- tryCatch(
    stats::model.frame(terms, newdata, na.action = stats::na.pass,
                       xlev = fit$xlevels),
    error = function(e) {
      msg <- conditionMessage(e)
      missing_var <- regmatches(msg, regexpr("object '[^']+' not found", msg))
      if (length(missing_var))
        .stop_arg("'newdata' has no variable ",
                  sub("object ('[^']+') not found", "\\1", missing_var),
                  ", which the formula ", deparse(stats::formula(fit$terms)),
                  " needs")
      .stop_arg("'newdata' does not suit the fit's formula: ", msg)
    })
  .check_frame_complete(mf, "newdata")
  # a variable of another type than in the fitted data (numbers given as
  # text) gives the model matrix other columns than the fit's
  classes <- attr(fit$terms, "dataClasses")
  if (!is.null(classes))
    tryCatch(stats::.checkMFClasses(classes, mf), error = function(e)
      .stop_arg("'newdata': ", conditionMessage(e)))
  n <- nrow(mf)
  X <- stats::model.matrix(terms, mf, contrasts.arg = fit$contrasts)
  if (fit$margin$type == "ordinal")
    X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  per_row <- function(expr, what) {
    value <- tryCatch(eval(expr, newdata, env), error = function(e)
      .stop_arg("the fit's '", what, "' (", deparse(expr), ") cannot be ",
                "evaluated in 'newdata': ", conditionMessage(e)))
    if (!is.numeric(value) || length(value) != n)
      .stop_arg("the fit's '", what, "' (", deparse(expr), "), evaluated ",
                "in 'newdata', must give one number per row of 'newdata' (",
                n, "), not ", length(value), if (what == "offset")
                  "; an offset() term in the formula is taken from 'newdata'"
                else "; a response cbind(successes, failures) takes the trials from 'newdata'")
    .check_per_row(value, what, n)
  }
  off <- stats::model.offset(mf)
  extra <- if (!is.null(fit$call$offset)) per_row(fit$call$offset, "offset")
  off <- (if (is.null(off)) 0 else off) + (if (is.null(extra)) 0 else extra)
  size <- NULL
  if (fit$margin$type == "binomial") {
    if (!is.null(fit$call$size)) {
      size <- per_row(fit$call$size, "size")
    } else if (!is.null(fit$margin$d$size)) {
      # trials from the response cbind(successes, failures)
      response <- fit$terms[[2L]]
      counts <- tryCatch(eval(response, newdata, env), error = function(e)
        .stop_arg("'newdata' must hold the variables of the response ",
                  deparse(response), ", which give the numbers of trials: ",
                  conditionMessage(e)))
      size <- .check_per_row(as.double(rowSums(as.matrix(counts))),
                             "size", n)
    }
  }
  list(X = X, offset = rep_len(as.double(off), n), size = size,
       levels = fit$margin$d$levels)
}

# The rows a method works on: the fitted data, or newdata (formula fits
# only; an error otherwise, since newdata would be ignored).
.margin_rows <- function(fit, newdata) {
  if (is.null(newdata)) return(fit$margin$d)
  if (!.has_terms(fit))
    .stop_arg("'newdata' needs a fit with a formula (fit_1factor(y ~ x, ",
              "data, ...)): this fit was given a response vector, so it ",
              "has no covariates to take from 'newdata'")
  .newdata_model(fit, newdata)
}

# Values of the response as the fit's margin reads them: numbers, or NULL
# when the response has no numeric values (categories of a factor under the
# empirical margin).
.response_values <- function(fit) {
  if (.has_margin_model(fit)) return(fit$margin$d$y)
  y <- fit$data$y
  if (is.factor(y)) NULL else as.double(y)
}

# Distinct values of a vector fit's empirical margin, in the order of its
# category probabilities (NULL: categories of a factor).
.empirical_values <- function(fit) {
  y <- fit$data$y
  if (is.factor(y)) return(NULL)
  values <- sort(unique(as.double(y)))
  if (length(values) != length(fit$margin$par)) return(NULL)
  values
}

# Mean of the margin per row (type "response") or its linear predictor (type
# "link"), on the fitted data or on newdata.
.margin_mean <- function(fit, newdata, type) {
  m <- fit$margin
  if (.has_margin_model(fit)) {
    d <- .margin_rows(fit, newdata)
    out <- if (type == "link")
      drop(d$X %*% m$theta[seq_len(ncol(d$X))]) + d$offset
    else m$model$fitted(m$theta, d)
    return(.row_names(out, d))
  }
  .margin_rows(fit, newdata)
  n <- fit$nobs
  switch(m$type,
    normal = rep(m$par[["mean"]], n),
    poisson = rep(if (type == "link") log(m$par[["lambda"]]) else
                    m$par[["lambda"]], n),
    empirical = {
      values <- .empirical_values(fit)
      if (type == "link")
        .stop_arg("type = \"link\": the empirical margin has no linear ",
                  "predictor (its categories have probabilities of their own)")
      if (is.null(values))
        .stop_arg("the empirical margin of a factor response has no mean: ",
                  "its categories have no numeric values")
      rep(sum(values * m$par), n)
    })
}

# ---- predict(), fitted(), residuals() --------------------------------------

.predict_types <- c("response", "link", "factor")

#' Predictions from a fitted factor copula model
#'
#' \code{predict} gives the margin's mean (\code{type = "response"}) or
#' linear predictor (\code{type = "link"}) for the fitted rows or for the
#' rows of \code{newdata}, or the cluster factors of the fitted clusters
#' with posterior intervals (\code{type = "factor"}, the same as
#' \code{\link{cluster_factors}}). \code{fitted} gives the margin's mean for
#' the fitted rows, \code{residuals} the residuals on the response scale or
#' as normal scores.
#'
#' The means are \emph{marginal}: the expected response of a row given its
#' covariates, with the cluster factor integrated out (the margin of a
#' copula model is the distribution of each response on its own). They do
#' not move with a cluster's predicted factor. Per margin, the mean is: the
#' linear predictor (normal; Student t: its location, the mean where the
#' degrees of freedom exceed 1); \eqn{\exp(\eta + \sigma^2/2)}{exp(eta +
#' sigma^2/2)} (log-normal); \eqn{\exp(\eta)}{exp(eta)} (gamma, Poisson,
#' negative binomial); the number of trials times the probability of success
#' (binomial); the expected category number \eqn{\sum_k k P(Y = k)}{sum_k k
#' P(Y = k)}, with the category probabilities as the attribute
#' \code{"probabilities"} (ordinal). The linear predictor \eqn{\eta = X\beta
#' + }{eta = X beta + offset}\code{offset} is on the scale of the link (the
#' mean of the logarithm for the log-normal margin; without the cut-points
#' for the ordinal margin, whose \eqn{P(Y \le k) = F(\alpha_k - \eta)}{P(Y <=
#' k) = F(alpha_k - eta)}).
#'
#' Fits of a response vector (no formula) have a margin without covariates:
#' \code{"normal"} (its mean), \code{"poisson"} (its mean; link: its
#' logarithm) and \code{"empirical"} (the mean of the observed values, when
#' they are numbers; no link). They take no \code{newdata}. (A response
#' vector fitted with one of the regression margins, such as \code{"t"}, is
#' a regression on the intercept alone: \code{newdata} then gives only the
#' number of rows.)
#'
#' \code{residuals(type = "response")} is the response minus its fitted mean
#' (binomial: successes minus the expected number; ordinal: the category
#' number minus the expected category number). \code{residuals(type =
#' "normal")} is the normal score of each row's probability integral
#' transform at the estimates: \code{qnorm(u)} for continuous responses,
#' where \eqn{u = F(y)}{u = F(y)}, taken from the upper tail above 1/2 so
#' that it keeps its precision there; for discrete responses the normal score
#' of the mid-probability \eqn{(P(Y < y) + P(Y \le y)) / 2}{(P(Y < y) + P(Y
#' <= y)) / 2}, a deterministic choice (no randomisation), so that the
#' residuals are reproducible; it is not exactly standard normal, least of
#' all for binary data. Under the model the normal scores of a continuous
#' response are standard normal, and those of one cluster are correlated
#' through its factor.
#'
#' \code{fitted} and \code{residuals} need the responses and the margin:
#' fits of \code{\link{fit_bifactor}} give their cluster factors only, and
#' the other methods stop saying so.
#'
#' @param object a fitted model from \code{\link{fit_1factor}} (or, for
#'   \code{type = "factor"}, \code{\link{fit_bifactor}}).
#' @param newdata \code{NULL} (the fitted rows) or a data frame with the
#'   variables of the formula's right-hand side; fits with a formula only.
#'   With \code{type = "factor"}, the rows of new clusters: their responses,
#'   covariates and cluster variables (see \code{\link{cluster_factors}}). Factor levels and
#'   contrasts are those of the fit; missing values and unknown levels are
#'   errors naming the variable. Offsets: \code{offset()} terms of the
#'   formula are taken from \code{newdata}, and a fit's \code{offset}
#'   argument is evaluated in \code{newdata} (as \code{predict.lm} does),
#'   which must then give one value per row. Binomial trials likewise: from
#'   the variables of a response \code{cbind(successes, failures)}, or the
#'   fit's \code{size} argument evaluated in \code{newdata}; without either,
#'   one trial per row.
#' @param type \code{"response"} (the default), \code{"link"} or
#'   \code{"factor"} (\code{predict}); \code{"response"} or \code{"normal"}
#'   (\code{residuals}).
#' @param level,grid_size the probability of the posterior intervals and the
#'   number of grid cells of the posterior, for \code{type = "factor"} only
#'   (see \code{\link{cluster_factors}}).
#' @param ... nothing: any further argument is an error (it would
#'   otherwise be ignored without a word).
#' @return \code{predict} with \code{type} \code{"response"} or
#'   \code{"link"}, \code{fitted} and \code{residuals}: a numeric vector with
#'   one value per row (of the fitted data or of \code{newdata}). With
#'   \code{type = "factor"}: the data frame of \code{\link{cluster_factors}}.
#' @seealso \code{\link{cluster_factors}}, \code{\link{simulate.talvreth_fit}},
#'   \code{\link{plot.talvreth_fit}}.
#' @examples
#' fit <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                    margin = "normal")
#' head(fitted(fit))
#' predict(fit, newdata = data.frame(wt = c(2, 3, 4)))
#' summary(residuals(fit, type = "normal"))
#' predict(fit, type = "factor")
#' @export
predict.talvreth_fit <- function(object, newdata = NULL,
                                 type = c("response", "link", "factor"),
                                 level = 0.95, grid_size = 400, ...) {
  if (!missing(object)) .nested_unsupported(object, "predict()")
  .check_dots("predict", ...)
  type <- .check_choice(type, .predict_types, "type")
  if (type == "factor")
    return(cluster_factors(object, level = level, grid_size = grid_size,
                           newdata = newdata))
  if (!missing(level) || !missing(grid_size))
    .stop_arg("'level' and 'grid_size' apply to type = \"factor\" only")
  .need_1factor(object, paste0("predict(type = \"", type, "\")"))
  out <- .margin_mean(object, newdata, type)
  if (is.null(newdata)) .pad_dropped(object, out) else out
}

# Values for the rows of a fit, padded with NA at the rows that na.exclude
# dropped (stats::naresid(), as lm's residuals and fitted values are).
.pad_dropped <- function(fit, x) {
  if (is.null(fit$na.action)) return(x)
  probs <- attr(x, "probabilities")
  attr(x, "probabilities") <- NULL
  out <- stats::naresid(fit$na.action, x)
  if (!is.null(probs))
    attr(out, "probabilities") <- stats::naresid(fit$na.action, probs)
  out
}

# One of 'choices' (the first when the argument was left at its default,
# the vector of all choices), or an error naming the argument.
.check_choice <- function(x, choices, what) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !(x %in% choices))
    .stop_arg("'", what, "' must be one of ",
              paste0("\"", choices, "\"", collapse = ", "))
  x
}

#' @rdname predict.talvreth_fit
#' @export
fitted.talvreth_fit <- function(object, ...) {
  if (!missing(object)) .nested_unsupported(object, "fitted()")
  .check_dots("fitted", ...)
  .need_1factor(object, "fitted()")
  .pad_dropped(object, .margin_mean(object, NULL, "response"))
}

#' @rdname predict.talvreth_fit
#' @export
residuals.talvreth_fit <- function(object, type = c("response", "normal"),
                                   ...) {
  if (!missing(object)) .nested_unsupported(object, "residuals()")
  .check_dots("residuals", ...)
  type <- .check_choice(type, c("response", "normal"), "type")
  .need_1factor(object, "residuals()")
  if (type == "normal")
    return(.pad_dropped(object, .normal_residuals(object)))
  y <- .response_values(object)
  if (is.null(y))
    .stop_arg("residuals(type = \"response\") needs numeric responses: ",
              "this fit's response is a factor (use type = \"normal\")")
  mean <- .margin_mean(object, NULL, "response")
  out <- y - as.vector(mean)
  names(out) <- names(mean)
  .pad_dropped(object, out)
}

# Normal scores of the probability integral transform at the estimates, per
# row of a one-factor fit (see residuals.talvreth_fit()).
.normal_residuals <- function(fit) {
  m <- fit$margin
  if (.has_margin_model(fit))
    return(.row_names(m$model$normal_scores(m$theta, m$d), m$d))
  if (m$type == "normal")
    return((fit$data$y - m$par[["mean"]]) / m$par[["sd"]])
  s <- fit$scores
  u_lower_bar <- s$u_upper_bar + s$prob
  .normal_score((s$u_lower + s$u_upper) / 2,
                (u_lower_bar + s$u_upper_bar) / 2)
}

# ---- cluster factors -------------------------------------------------------

# A fitted copula whose parameter is exactly 0 under the Frank family is its
# limit, the independence copula (pair_copula() takes no Frank copula at 0).
.frank_limit <- function(spec) {
  if (spec$family == 3L && spec$par == 0) pair_copula("independence") else spec
}

#' Cluster factors of a fitted model, with posterior intervals
#'
#' For each cluster of the fitted data, the posterior distribution of its
#' cluster factor \eqn{V} given the cluster's rows at the estimates: its
#' median (the prediction of the factor) and an equal-tailed interval of
#' probability \code{level}, on the uniform scale of \eqn{V} and on the
#' normal scale \eqn{\Phi^{-1}(V)}{qnorm(V)}. This is what \code{ranef()}
#' gives for a mixed model: for the Gaussian copula with a normal margin,
#' the normal-scale factor is the random intercept divided by its standard
#' deviation, and the median and interval are those of the conditional
#' normal distribution of the random intercept (its BLUP plus or minus
#' \code{qnorm((1 + level) / 2)} conditional standard deviations).
#'
#' With \code{newdata}, the same for the clusters of the rows of
#' \code{newdata} (new clusters, or new rows of the fitted ones), from
#' their responses at the fit's estimates.
#'
#' The posterior is the prior of the factor times the likelihood of the
#' cluster's rows given the factor, evaluated on a grid of \code{grid_size}
#' cells; every quantile is read off the cumulative posterior by linear
#' interpolation within a cell (see \code{\link{predict_cluster_factors}},
#' which gives the medians). For fits with the adaptive rule (the default of
#' the fits) the grid is on the normal scale, each cluster's own, spanning 7
#' scales of its adapted rule either side of its centre; for fits with a
#' fixed rule it spans (0, 1) on the uniform scale, a resolution of
#' \code{1 / grid_size} there, which is coarse on the normal scale near 0
#' and 1 (large clusters, strong dependence): use the adaptive rule or a
#' larger \code{grid_size} there. The posterior is at the estimates: the
#' intervals ignore the uncertainty of the estimates.
#'
#' \code{ranef()} (the generic of the nlme and lme4 packages) gives the
#' same, when one of these packages is loaded.
#'
#' @param fit,object a fit of \code{\link{fit_1factor}} or
#'   \code{\link{fit_bifactor}}.
#' @param level probability of the intervals, in (0, 1).
#' @param grid_size number of grid cells of the posterior, at least 2 and at
#'   most 100000.
#' @param newdata \code{NULL} (the clusters of the fitted data), or a data
#'   frame with rows of other clusters (one-factor fits with a formula and a
#'   cluster formula \code{cluster = ~ id}): their responses, covariates and
#'   cluster variables. Their factors' posteriors are at the fit's estimates
#'   (the factors of new clusters, as a mixed model predicts the random
#'   effects of new groups from their data); the response is read as the fit
#'   read its own (a binary factor's second level is the success, an ordered
#'   factor must have the fit's levels).
#' @param ... nothing: any further argument is an error.
#' @return A data frame with one row per cluster (in the order of the
#'   clusters' first appearance): \code{cluster} (its label), \code{uniform}
#'   and \code{normal} (the posterior median on each scale),
#'   \code{lower_uniform}, \code{upper_uniform}, \code{lower_normal},
#'   \code{upper_normal} (the interval limits), with the attribute
#'   \code{level}.
#' @seealso \code{\link{predict.talvreth_fit}},
#'   \code{\link{predict_cluster_factors}}.
#' @examples
#' fit <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                    margin = "normal")
#' cluster_factors(fit, level = 0.9)
#' @export
cluster_factors <- function(fit, level = 0.95, grid_size = 400,
                            newdata = NULL) {
  if (!missing(fit)) .nested_unsupported(fit, "cluster_factors()")
  if (missing(fit) || !inherits(fit, "talvreth_fit"))
    .stop_arg("'fit' must be a fit of fit_1factor() or fit_bifactor()")
  .check_level(level)
  if (!is.numeric(grid_size) || length(grid_size) != 1L ||
      !is.finite(grid_size) || grid_size < 2 || grid_size != round(grid_size))
    .stop_arg("'grid_size' must be a whole number of grid values, at least 2")
  .check_count(grid_size, "grid_size", 2L, .max_grid_values, "grid values",
               .grid_values_why)
  if (isTRUE(fit$n_missing_cells > 0))
    .stop_arg("cluster_factors() is not available for fit_bifactor() fits ",
              "with missing responses (", fit$n_missing_cells, " cells ",
              "missing) yet")
  s <- fit$scores
  cluster <- fit$data$cluster
  if (!is.null(newdata)) {
    .need_1factor(fit, "'newdata' in cluster_factors()")
    if (is.data.frame(newdata) && nrow(newdata) == 0L)
      .stop_arg("'newdata' has no rows: the cluster factors are predicted ",
                "from the rows of their clusters")
    s <- .newdata_scores(fit, newdata)
    cluster <- s$cluster
  }
  if (inherits(fit, "fit_1factor")) {
    spec_cluster <- .frank_limit(fit$copula)
    spec_row <- pair_copula("independence")
  } else {
    spec_cluster <- lapply(fit$copula_cluster, .frank_limit)
    spec_row <- lapply(fit$copula_row, .frank_limit)
  }
  quadrature <- fit$quadrature
  cluster_rule <- NULL
  if (inherits(quadrature, "adaptive_rule")) {
    # the posterior of the fit's adaptive rules, each cluster on its own grid
    cluster_rule <- gauss_hermite_adaptive(quadrature$n_nodes)
    quadrature <- if (inherits(fit, "fit_1factor"))
      list(nodes = 0.5, weights = 1) else .row_rule(quadrature)
  }
  tail <- (1 - level) / 2
  # the complements of discrete scores as the fit kept them, so that counts
  # far in the upper tail keep their probabilities
  lower_bar <- if (is.null(s$u_lower_bar) && !is.null(s$u_upper_bar))
    s$u_upper_bar + s$prob else s$u_lower_bar
  post <- .cluster_posterior(s$u_upper, s$u_lower, s$continuous,
                             cluster, spec_cluster, spec_row,
                             quadrature, grid_size, cluster_rule,
                             c(0.5, tail, 1 - tail), s$u_upper_bar, lower_bar)
  structure(data.frame(cluster = post$levels, uniform = post$uniform[, 1L],
                       normal = post$normal[, 1L],
                       lower_uniform = post$uniform[, 2L],
                       upper_uniform = post$uniform[, 3L],
                       lower_normal = post$normal[, 2L],
                       upper_normal = post$normal[, 3L],
                       row.names = NULL, stringsAsFactors = FALSE),
            level = level)
}

# The scores of the rows of newdata (response, covariates and cluster
# variables) at a formula fit's estimates, with their cluster labels: the
# rows of new clusters, as cluster_factors() reads them.
.newdata_scores <- function(fit, newdata) {
  d <- .margin_rows(fit, newdata)
  env <- environment(fit$terms)
  cluster <- .fit_cluster_formula(fit)
  if (!inherits(cluster, "formula"))
    .stop_arg("'newdata' gives new clusters only to a fit whose 'cluster' ",
              "was a formula (cluster = ~ id), which names the variable to ",
              "read in 'newdata'")
  absent <- setdiff(all.vars(cluster), names(newdata))
  if (length(absent))
    .stop_arg("'newdata' has no cluster variable ", paste0("'", absent, "'",
              collapse = ", "), " (the fit's cluster = ", deparse(cluster),
              ")")
  response <- fit$terms[[2L]]
  y <- tryCatch(eval(response, newdata, env), error = function(e)
    .stop_arg("'newdata' must hold the response ", deparse(response),
              " of the rows whose clusters it predicts: ",
              conditionMessage(e)))
  .check_frame_complete(setNames(list(y), deparse(response)), "newdata")
  r <- .formula_response(y, if (is.matrix(y)) NULL else d$size)
  if (NROW(y) != nrow(d$X))
    .stop_arg("'newdata': the response ", deparse(response), " has ",
              NROW(y), " values for ", nrow(d$X), " rows")
  m <- fit$margin
  if (m$type == "ordinal" && !identical(r$levels, m$d$levels))
    .stop_arg("'newdata': the response's levels (", paste(r$levels,
              collapse = ", "), ") differ from the fit's (",
              paste(m$d$levels, collapse = ", "), ")")
  d$y <- r$y
  if (!is.null(r$size)) d$size <- r$size
  if (m$model$discrete && m$type != "ordinal") {
    if (any(d$y < 0 | d$y != round(d$y)))
      .stop_arg("'newdata': the response ", deparse(response), " must hold ",
                "non-negative whole numbers for a ", m$type, " margin")
    if (m$type == "binomial" &&
        any(d$y > (if (is.null(d$size)) 1 else d$size)))
      .stop_arg("'newdata': more successes than trials in the response ",
                deparse(response))
  }
  sc <- m$model$scores(m$theta, d, deriv = FALSE)
  density <- if (m$model$discrete) sc$prob else sc$log_density
  bad <- if (m$model$discrete) !(density > 0) else !is.finite(density)
  if (any(bad))
    .stop_arg("'newdata': the response ", deparse(response), " at row ",
              which(bad)[1L], " is outside the fitted margin's support")
  list(u_upper = if (m$model$discrete) sc$u_upper else sc$u,
       u_lower = if (m$model$discrete) sc$u_lower else sc$u,
       continuous = !m$model$discrete,
       cluster = .formula_cluster(cluster, newdata, nrow(d$X)))
}

# The cluster formula of a fit (cluster = ~ id), as the fit was given it;
# NULL when its clusters were a vector of labels. A fit made before fits
# kept the formula has it only in its call: there it is taken only when the
# call holds the formula itself (cluster = ~ id), whose meaning cannot
# change; an expression (a variable holding a formula, a function's
# argument) is not evaluated again, since it may since name other
# variables.
.fit_cluster_formula <- function(fit) {
  if (!is.null(fit$cluster_formula)) return(fit$cluster_formula)
  expr <- fit$call$cluster
  if (!is.call(expr) || !identical(expr[[1L]], as.name("~")))
    return(NULL)
  stats::as.formula(expr, env = environment(fit$terms))
}

#' @rdname cluster_factors
#' @method ranef talvreth_fit
#' @export
ranef.talvreth_fit <- function(object, level = 0.95, grid_size = 400, ...) {
  .check_dots("ranef", ...)
  cluster_factors(object, level = level, grid_size = grid_size)
}
