# Methods for fitted models: objects of class "talvreth_fit", made by
# fit_1factor() and fit_bifactor().

.copula_label <- function(spec) {
  label <- .family_table$label[spec$family + 1L]
  paste0(label, if (spec$rotation != 0) paste0(" (", spec$rotation, " deg)"),
         if (spec$family == 1L) paste0(", df = ", format(spec$par2)))
}

# A margin's type, with the reason when margin = "auto" chose it.
.margin_label <- function(m) {
  if (is.null(m$chosen) || !nzchar(m$chosen)) m$type else
    paste0(m$type, " (chosen by margin = \"auto\": ", m$chosen, ")")
}

.model_lines <- function(x) {
  if (inherits(x, "fit_1factor"))
    c(paste("One-factor copula model:", .copula_label(x$copula)),
      paste("Margin:", .margin_label(x$margin), "|", x$method))
  else
    c(paste("Bi-factor copula model with", length(x$copula_cluster),
            "responses"),
      paste("Cluster level:", paste(vapply(x$copula_cluster, .copula_label,
                                           ""), collapse = "; ")),
      paste("Row level:", paste(vapply(x$copula_row, .copula_label, ""),
                                collapse = "; ")),
      paste("Margins:", paste(names(x$margins),
                              vapply(x$margins, .margin_label, ""),
                              collapse = "; "), "|", x$method))
}

# The fit's warnings, one per line, for print() and summary().
.warning_lines <- function(warnings) {
  if (!length(warnings)) return(character(0))
  c(paste0("Warning", if (length(warnings) > 1L) "s", ":"),
    paste("-", unique(warnings)))
}

# Methods take no arguments beyond their own: an argument in '...' would
# otherwise be dropped without a word (predict(fit, newdata = d) predicting
# the fitted data).
.check_dots <- function(method, ...) {
  if (...length()) {
    names <- names(list(...))
    if (is.null(names)) names <- rep("", ...length())
    shown <- ifelse(names == "", "an unnamed argument",
                    paste0("'", names, "'"))
    .stop_arg(method, "() does not take ", paste(shown, collapse = ", "),
              .dots_hint(method, names))
  }
  invisible(NULL)
}

.dots_hint <- function(method, names) {
  if (method == "predict" && "newdata" %in% names)
    return("; it predicts the cluster factors of the data the model was fitted to")
  if (method == "predict" && "n_grid" %in% names)
    return("; the number of grid values is 'grid_size'")
  ""
}

#' Methods for fitted factor copula models
#'
#' \code{print}, \code{summary}, \code{coef}, \code{vcov}, \code{logLik} and
#' \code{nobs} for the results of \code{\link{fit_1factor}} and
#' \code{\link{fit_bifactor}}. \code{logLik} carries the number of estimated
#' parameters, margins included, so that \code{AIC} and \code{BIC} work;
#' \code{nobs} is the number of rows. \code{print} and \code{summary} end
#' with the fit's warnings (the element \code{warnings}: why estimates or
#' standard errors cannot be trusted), and say how \code{margin = "auto"}
#' chose each margin.
#'
#' @param object,x a fitted model.
#' @param digits significant digits to print.
#' @param ... nothing: any further argument is an error (it would
#'   otherwise be ignored without a word).
#' @return \code{coef}: the estimates (for discrete margins, the copula
#'   parameters only); \code{vcov}: their covariance matrix; \code{logLik}:
#'   an object of class \code{"logLik"}; \code{summary}: an object with the
#'   coefficient table (estimates and standard errors).
#' @examples
#' set.seed(4)
#' d <- simulate_1factor(15, 4, pair_copula("gaussian", par = 0.7),
#'                       quantile = function(u) qnorm(u, 5, 1))
#' fit <- fit_1factor(d$y, d$cluster, n_nodes = 15)
#' coef(fit)
#' sqrt(diag(vcov(fit)))
#' logLik(fit)
#' summary(fit)
#' @name talvreth_fit
NULL

#' @rdname talvreth_fit
#' @export
coef.talvreth_fit <- function(object, ...) {
  .check_dots("coef", ...)
  object$coefficients
}

#' @rdname talvreth_fit
#' @export
vcov.talvreth_fit <- function(object, ...) {
  .check_dots("vcov", ...)
  object$vcov
}

#' @rdname talvreth_fit
#' @export
logLik.talvreth_fit <- function(object, ...) {
  .check_dots("logLik", ...)
  structure(object$loglik, df = object$df, nobs = object$nobs,
            class = "logLik")
}

#' @rdname talvreth_fit
#' @export
nobs.talvreth_fit <- function(object, ...) {
  .check_dots("nobs", ...)
  object$nobs
}

#' @rdname talvreth_fit
#' @export
print.talvreth_fit <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat(.model_lines(x), sep = "\n")
  cat(x$nobs, "rows in", x$n_clusters, "clusters\n")
  if (length(x$coefficients)) {
    cat("Estimates:\n")
    print(signif(x$coefficients, digits))
  }
  cat("log-likelihood:", format(x$loglik, digits = digits + 3),
      " AIC:", format(AIC(x), digits = digits + 3), "\n")
  cat(.warning_lines(x$warnings), sep = "\n")
  invisible(x)
}

#' @rdname talvreth_fit
#' @export
summary.talvreth_fit <- function(object, ...) {
  .check_dots("summary", ...)
  se <- sqrt(diag(object$vcov))
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se)
  structure(list(model = .model_lines(object), table = table,
                 loglik = object$loglik, df = object$df,
                 aic = AIC(object), bic = BIC(object), nobs = object$nobs,
                 n_clusters = object$n_clusters, time = object$time,
                 warnings = object$warnings),
            class = "summary.talvreth_fit")
}

#' @rdname talvreth_fit
#' @export
print.summary.talvreth_fit <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat(x$model, sep = "\n")
  cat(x$nobs, "rows in", x$n_clusters, "clusters\n\n")
  if (nrow(x$table)) print(signif(x$table, digits)) else
    cat("No copula parameter estimated.\n")
  cat("\nlog-likelihood:", format(x$loglik, digits = digits + 3),
      "on", x$df, "parameters;  AIC:", format(x$aic, digits = digits + 3),
      " BIC:", format(x$bic, digits = digits + 3), "\n")
  cat("Fitted in", format(x$time, digits = 3), "seconds\n")
  cat(.warning_lines(x$warnings), sep = "\n")
  invisible(x)
}

# A Frank copula whose fitted parameter is exactly 0 is its limit, the
# independence copula (pair_copula() takes no Frank copula at 0).
.frank_limit <- function(spec) {
  if (spec$family == 3L && spec$par == 0) pair_copula("independence") else spec
}

#' Predict the cluster factors of a fitted model
#'
#' For each cluster, the conditional median of its factor value given the
#' cluster's data: the posterior of the factor on a grid of \code{grid_size}
#' equally spaced values in (0, 1) is the uniform prior times the likelihood
#' of the cluster's rows given the factor, and its median is read off the
#' cumulative posterior by linear interpolation within a grid cell. The
#' likelihood given the factor integrates out the row factor (bi-factor
#' model) with the fit's quadrature rule (the one its \code{rule} chose).
#' For a fit with adaptive rules the posterior is that of the adaptive rules,
#' on the normal scale, over a grid of \code{grid_size} cells of its own for
#' each cluster around the centre of the cluster's adapted rule (see
#' \code{cluster_rule} in \code{\link{predict_cluster_factors}}).
#'
#' @param object a fitted model from \code{\link{fit_1factor}} or
#'   \code{\link{fit_bifactor}}.
#' @param grid_size number of grid values of the factor.
#' @param ... nothing: any further argument is an error (it would
#'   otherwise be ignored without a word).
#' @return A data frame with one row per cluster: \code{cluster} (its label),
#'   \code{uniform} (the predicted value in (0, 1)) and \code{normal} (its
#'   standard normal quantile); see \code{\link{predict_cluster_factors}},
#'   which does the work.
#' @examples
#' set.seed(5)
#' d <- simulate_1factor(10, 5, pair_copula("gaussian", par = 0.8),
#'                       quantile = qnorm)
#' fit <- fit_1factor(d$y, d$cluster, n_nodes = 15)
#' p <- predict(fit)
#' cor(p$uniform, attr(d, "cluster_factors"))
#' @export
predict.talvreth_fit <- function(object, grid_size = 400, ...) {
  .check_dots("predict", ...)
  if (!is.numeric(grid_size) || length(grid_size) != 1L ||
      !is.finite(grid_size) || grid_size < 2 || grid_size != round(grid_size))
    .stop_arg("'grid_size' must be a whole number of grid values, at least 2")
  s <- object$scores
  if (inherits(object, "fit_1factor")) {
    spec_cluster <- .frank_limit(object$copula)
    spec_row <- pair_copula("independence")
  } else {
    spec_cluster <- lapply(object$copula_cluster, .frank_limit)
    spec_row <- lapply(object$copula_row, .frank_limit)
  }
  quadrature <- object$quadrature
  cluster_rule <- NULL
  if (inherits(quadrature, "adaptive_rule")) {
    # the posterior of the fit's adaptive rules, each cluster on its own grid
    cluster_rule <- gauss_hermite_adaptive(quadrature$n_nodes)
    quadrature <- if (inherits(object, "fit_1factor"))
      list(nodes = 0.5, weights = 1) else .row_rule(quadrature)
  }
  predict_cluster_factors(s$u_upper, s$u_lower, s$continuous,
                          object$data$cluster, spec_cluster, spec_row,
                          quadrature = quadrature, n_grid = grid_size,
                          cluster_rule = cluster_rule)
}
