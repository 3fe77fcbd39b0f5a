# Methods for fitted models: objects of class "talvreth_fit", made by
# fit_1factor() and fit_bifactor().

.copula_label <- function(spec) {
  label <- .family_table$label[spec$family + 1L]
  paste0(label, if (spec$rotation != 0) paste0(" (", spec$rotation, " deg)"),
         if (spec$family == 1L) paste0(", df = ", format(spec$par2)))
}

# A margin's type, with the reason when margin = "auto" chose it.
.margin_label <- function(m) {
  type <- if (!(m$type %in% .link_margins)) m$type else
    paste0(m$type, " (", m$link, " link)")
  if (is.null(m$chosen) || !nzchar(m$chosen)) type else
    paste0(type, " (chosen by margin = \"auto\": ", m$chosen, ")")
}

.model_lines <- function(x) {
  if (inherits(x, "fit_nested"))
    return(c(paste0("Nested factor copula model: ", x$n_subclusters, " ",
                    x$groups[2L], " within ", x$n_clusters, " ", x$groups[1L]),
             paste("Cluster level:", .copula_label(x$copula_cluster[[1L]]),
                   "| subcluster level:", .copula_label(x$copula_row[[1L]])),
             paste("Margin:", .margin_label(x$margins[[1L]]), "|", x$method)))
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

# A line saying that the regression coefficients of the margins are
# marginal effects, for fits that have any.
.marginal_line <- function(x) {
  margins <- .fit_margins(x)
  has_beta <- vapply(margins, function(m) !is.null(m$model) &&
                       ncol(m$d$X) > 0L, logical(1))
  if (!any(has_beta)) return(character(0))
  paste("Regression coefficients are marginal effects: the margin of a row",
        "given its covariates, the cluster factor integrated out",
        "(population-averaged, not conditional on the cluster)")
}

# The fit's warnings, one per line, for print() and summary().
.warning_lines <- function(warnings) {
  if (!length(warnings)) return(character(0))
  c(paste0("Warning", if (length(warnings) > 1L) "s", ":"),
    paste("-", unique(warnings)))
}

# Methods take no arguments beyond their own: an argument in '...' would
# otherwise be dropped without a word (predict(fit, n_grid = 5) predicting
# on the default grid).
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
#' \code{nobs} is the number of rows (of those with a prior weight of 0
#' left out, as for \code{glm}; see \code{weights} of
#' \code{\link{fit_1factor}}). \code{print} and \code{summary} end
#' with the fit's warnings (the element \code{warnings}: why estimates or
#' standard errors cannot be trusted), and say how \code{margin = "auto"}
#' chose each margin. \code{summary} also shows the dependence of each link
#' on a common scale, Kendall's tau with its standard error and interval
#' and the tail-dependence coefficients (\code{\link{dependence}}; its
#' element \code{dependence}).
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
  structure(object$loglik, df = object$df, nobs = .nobs_used(object),
            class = "logLik")
}

#' @rdname talvreth_fit
#' @export
nobs.talvreth_fit <- function(object, ...) {
  .check_dots("nobs", ...)
  .nobs_used(object)
}

# What print() says of a fit's prior weights (nothing without them).
.weights_line <- function(x) {
  w <- x$structure$weights
  if (is.null(x$weights)) return(character(0))
  paste0("Prior weights of the clusters: from ", format(min(x$weights)),
         " to ", format(max(x$weights)), if (any(w == 0))
           paste0(", ", sum(w == 0), " of weight 0"), "\n")
}

# The number of rows of a fit, those of prior weight 0 left out (as glm
# counts them).
.nobs_used <- function(object) {
  if (is.null(object$weights)) object$nobs else sum(object$weights != 0)
}

# The line on the cells of a bi-factor fit left out of its likelihood
# (missing responses), if any.
.missing_cells_line <- function(x) {
  n <- x$n_missing_cells
  if (is.null(n) || !n) return(character(0))
  k <- length(x$margins)
  empty <- x$n_rows_without_response
  paste0(n, " of ", x$nobs * k, " cells missing (responses left out of ",
         "the likelihood, missing at random)",
         if (!is.null(empty) && empty)
           paste0("; ", empty, " rows without any response dropped"))
}

#' @rdname talvreth_fit
#' @export
print.talvreth_fit <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat(.model_lines(x), sep = "\n")
  cat(x$nobs, "rows in", x$n_clusters, "clusters\n")
  cat(.missing_cells_line(x), sep = "\n")
  cat(.weights_line(x))
  if (length(x$coefficients)) {
    cat("Estimates:\n")
    print(signif(x$coefficients, digits))
    cat(.marginal_line(x), sep = "\n")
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
  z <- object$coefficients / se
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se,
                 `z value` = z, `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  structure(list(model = .model_lines(object), table = table,
                 marginal = .marginal_line(object),
                 loglik = object$loglik, df = object$df,
                 aic = AIC(object), bic = BIC(object), nobs = object$nobs,
                 n_clusters = object$n_clusters, time = object$time,
                 n_missing_cells = object$n_missing_cells,
                 n_rows_without_response = object$n_rows_without_response,
                 margins = object$margins,
                 evaluations = object$evaluations,
                 warnings = object$warnings,
                 dependence = .dependence_table(object)),
            class = "summary.talvreth_fit")
}

#' @rdname talvreth_fit
#' @export
coef.summary.talvreth_fit <- function(object, ...) {
  .check_dots("coef", ...)
  object$table
}

#' @rdname talvreth_fit
#' @export
print.summary.talvreth_fit <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat(x$model, sep = "\n")
  cat(x$nobs, "rows in", x$n_clusters, "clusters\n")
  cat(.missing_cells_line(x), sep = "\n")
  cat("\n")
  if (nrow(x$table)) stats::printCoefmat(x$table, digits = digits) else
    cat("No copula parameter estimated.\n")
  if (length(lines <- .dependence_lines(x$dependence)))
    cat("", lines, sep = "\n")
  cat(x$marginal, sep = "\n")
  cat("\nlog-likelihood:", format(x$loglik, digits = digits + 3),
      "on", x$df, "parameters;  AIC:", format(x$aic, digits = digits + 3),
      " BIC:", format(x$bic, digits = digits + 3), "\n")
  cat("Fitted in", format(x$time, digits = 3), "seconds",
      if (length(x$evaluations) == 2L && sum(x$evaluations) > 0)
        paste0("(", x$evaluations[1L], " evaluations of the likelihood, ",
               x$evaluations[2L], " of its gradient)"),
      "\n")
  cat(.warning_lines(x$warnings), sep = "\n")
  invisible(x)
}

# The unconstrained scale of each coefficient whose value is bounded, as
# list(to, from, deriv) (NULL: the coefficient is unbounded): the copula
# parameter on its family's .par_scale(), the t degrees of freedom on
# .df_scale(), positive margin parameters (a scale, shape or size that the
# margin model takes as the exponential of its parameter, the old normal
# margin's "sd") on the log scale.
.coef_scales <- function(fit) {
  est <- fit$coefficients
  out <- setNames(vector("list", length(est)), names(est))
  log_scale <- list(to = exp, from = log, deriv = exp)
  if (!inherits(fit, "fit_1factor")) return(out)
  m <- fit$margin
  if (!is.null(m$model)) {
    jac <- m$model$natural(m$theta, m$d)$jacobian
    for (j in seq_len(nrow(jac))) {
      k <- which(jac[j, ] != 0)
      if (length(k) == 1L && est[[j]] > 0 &&
          isTRUE(all.equal(unname(jac[j, k]), est[[j]])) &&
          isTRUE(all.equal(exp(m$theta[k]), est[[j]])))
        out[[j]] <- log_scale
    }
  } else if ("sd" %in% names(est)) {
    out[["sd"]] <- log_scale
  }
  label <- .par_name(fit$copula$family)
  if (label %in% names(est))
    out[[label]] <- .par_scale(fit$copula$family)
  if (fit$copula$family == 1L) {
    df_name <- .copula_df_name(names(est)[seq_len(match(label, names(est)))])
    if (df_name %in% names(est)) out[[df_name]] <- .df_scale()
  }
  out
}

#' Confidence intervals, likelihood-ratio and Vuong tests
#'
#' \code{confint} gives Wald intervals for the coefficients of a fit. The
#' regression coefficients and cut-points of a margin and unbounded
#' parameters get estimate \eqn{\pm}{+-} z times standard error. A
#' parameter with bounds (a margin's standard deviation, scale, shape or
#' size; the copula parameter; the Student t degrees of freedom) gets the
#' Wald interval on the unconstrained scale the fit optimises it on (the
#' logarithm of a positive parameter, Fisher's z of a correlation, the
#' scales described in \code{\link{fit_1factor}}), mapped back, so that
#' the interval stays inside the bounds. A standard error that is
#' \code{NA} (see the fit's warnings) gives an interval of \code{NA}.
#'
#' With \code{method = "profile"} the limits are those of the profile
#' likelihood: the values of the coefficient at which the log-likelihood,
#' maximised over all other parameters with the coefficient held there, is
#' \code{qchisq(level, 1) / 2} below its maximum. Each value of the profile
#' is a refit with the coefficient held (on the scale the fit optimises it
#' on): Newton steps on the Hessian at the estimates, from where its
#' quadratic approximation puts the other parameters (the quasi-Newton
#' optimiser where the steps fail); the limits are found by secant steps
#' from the Wald limits on the signed square root of twice the drop, which is
#' close to linear, or where those fail bracketed and found by
#' \code{\link{uniroot}}, to within 1e-3 of that root. It is the profile of
#' the joint likelihood, for joint fits with regression margins (a
#' two-stage fit, or a response vector with one of the older margins, is an
#' error), and not of the cut-points of an ordinal margin (functions of
#' several of the parameters the fit optimises). For the families whose
#' likelihood does not change with the sign of the dependence (see
#' \code{\link{fit_1factor}}) the lower limit is the bound of no dependence
#' where the profile stays within the limit down to it. A profile that does
#' not reach the limit within the range searched gives \code{NA} and a
#' warning. Each limit takes a few refits: \code{parm} chooses the
#' coefficients.
#'
#' \code{anova} compares fits of the same data, each against the previous
#' one in the order of their numbers of parameters, and its heading says
#' which test it ran. When each fit is nested in the next (rule below) it
#' runs likelihood-ratio tests (\dQuote{Likelihood-ratio tests of nested
#' fits}): the statistic is twice the difference of their
#' log-likelihoods, referred to a chi-squared distribution with the
#' difference of their numbers of parameters as degrees of freedom. The test
#' is valid for nested models whose smaller model is not at the boundary of
#' the larger one's parameter space (no dependence is such a boundary for a
#' copula parameter: the p-value is then conservative).
#'
#' Otherwise (\dQuote{Vuong test of non-nested fits}) it runs the test of
#' Vuong (1989) for each pair that is not nested, and the likelihood-ratio
#' test for the pairs that are. With \eqn{m_g}{m_g} the difference of the
#' two fits' log-likelihood contributions of cluster \eqn{g} (see
#' \code{\link{cluster_loglik}}: the clusters are the independent units),
#' \eqn{n} clusters, \eqn{\omega}{omega} the standard deviation of the
#' \eqn{m_g}{m_g} and \eqn{p_1}, \eqn{p_2} the numbers of parameters of the
#' fit above and of the fit of the row,
#' \eqn{z = (\sum_g m_g - c) / (\sqrt{n}\,\omega)}{z = (sum(m_g) - c) /
#' (sqrt(n) omega)} with \eqn{c = 0} (column \code{z}), \eqn{c = p_2 - p_1}
#' (\code{z_AIC}, the Akaike correction) or \eqn{c = (p_2 - p_1) \log(n) / 2}
#' (\code{z_BIC}, the Schwarz correction). When the two fits are equally
#' close to the distribution of the data, \eqn{z} is standard normal;
#' \eqn{z > 0} favours the fit of the row, and the p-values are two-sided.
#'
#' Nestedness: fit A, with fewer parameters, is nested in fit B when both
#' are one-factor or both bi-factor fits; each margin of A has the type and
#' link of B's (or is the Poisson margin of B's negative binomial, or the
#' normal margin of B's Student t), and the names of A's regression
#' coefficients are among B's; and each link of A is the independence
#' copula (which every family contains) or has B's family and rotation (a
#' Gaussian link is also nested in a Student t link, and a Student t link
#' with fixed degrees of freedom in one that estimates them). Two fits with
#' as many parameters are nested only when they are the same model (the
#' likelihood-ratio test then has no degrees of freedom). Fits that differ
#' in family (Clayton against Gumbel), in rotation, or in a margin outside
#' these pairs are not nested. Fits of different data are an error.
#'
#' A fit that \code{\link{compare_fits}} would not rank (an estimated
#' quadrature error above 0.01, a log-likelihood that is not finite, a
#' failed fit) is kept in the table, but no test involves it: the
#' statistics and p-values of its row and of the row after it are
#' \code{NA}, and the heading names it and says why.
#'
#' @param object a fit of \code{\link{fit_1factor}} (\code{anova}: also
#'   \code{\link{fit_bifactor}}).
#' @param parm coefficients: names or positions (default all).
#' @param level confidence level.
#' @param method \code{"wald"} (the default) or \code{"profile"} (see
#'   Details).
#' @param ... \code{anova}: further fits of the same data; \code{confint}:
#'   nothing (any further argument is an error).
#' @return \code{confint}: a matrix with a row per coefficient and the lower
#'   and upper limits as columns. \code{anova}: a data frame of class
#'   \code{"anova"}, one row per fit.
#' @examples
#' fit0 <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                     family = "independence", margin = "normal")
#' fit1 <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                     margin = "normal")
#' confint(fit1)
#' confint(fit1, "wt", method = "profile")
#' anova(fit0, fit1)
#' # two families: not nested, Vuong's test over the clusters
#' set.seed(8)
#' d <- simulate_1factor(40, 5, pair_copula("gumbel", par = 1.8),
#'                       quantile = function(u) qnorm(u, 5, 2))
#' fit_gauss <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster)
#' fit_gumbel <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster,
#'                           family = "gumbel")
#' anova(fit_gauss, fit_gumbel)
#' @references
#' Vuong, Q. H. (1989). Likelihood ratio tests for model selection and
#' non-nested hypotheses. \emph{Econometrica} 57, 307--333.
#' @seealso \code{\link{cluster_loglik}}, \code{\link{compare_fits}}.
#' @name talvreth_inference
NULL

# A probability of intervals: one number in (0, 1).
.check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    .stop_arg("'level' must be one number between 0 and 1")
  invisible(level)
}

#' @rdname talvreth_inference
#' @export
confint.talvreth_fit <- function(object, parm, level = 0.95,
                                 method = c("wald", "profile"), ...) {
  .check_dots("confint", ...)
  est <- object$coefficients
  .check_level(level)
  method <- .check_choice(method, c("wald", "profile"), "method")
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) {
    if (any(!is.finite(parm)) || any(parm < 1 | parm > length(est)))
      .stop_arg("'parm' must hold positions 1 to ", length(est))
    parm <- names(est)[parm]
  }
  if (!is.character(parm) || !all(parm %in% names(est)))
    .stop_arg("'parm' must name coefficients of the fit: ",
              paste(setdiff(parm, names(est)), collapse = ", "),
              " not among ", paste(names(est), collapse = ", "))
  pct <- paste(format(100 * c(1 - level, 1 + level) / 2, trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  if (method == "profile") {
    out <- .profile_confint(object, parm, level)
    dimnames(out) <- list(parm, pct)
    return(out)
  }
  z <- stats::qnorm((1 + level) / 2)
  se <- sqrt(diag(object$vcov))
  scales <- .coef_scales(object)
  out <- t(vapply(parm, function(p) {
    sc <- scales[[p]]
    if (is.null(sc)) return(est[[p]] + c(-1, 1) * z * se[[p]])
    a <- sc$from(est[[p]])
    se_a <- se[[p]] / sc$deriv(a)
    sort(sc$to(a + c(-1, 1) * z * se_a), na.last = TRUE)
  }, numeric(2)))
  dimnames(out) <- list(parm, pct)
  out
}

#' @rdname talvreth_inference
#' @export
anova.talvreth_fit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    .stop_arg("anova() needs at least two fits of the same data")
  if (!all(vapply(fits, inherits, logical(1), "talvreth_fit")))
    .stop_arg("anova() compares fits of fit_1factor() or fit_bifactor() only")
  args <- as.list(match.call())[-1L]
  named <- setdiff(names(args)[nzchar(names(args))], "object")
  if (length(named))
    .stop_arg("anova() takes fits only, not the named argument(s) ",
              paste0("'", named, "'", collapse = ", "))
  # one fit given twice gets two distinct labels (the table's row names)
  labels <- make.unique(vapply(args, function(e)
    paste(deparse(e, width.cutoff = 500L), collapse = ""), ""))
  first <- fits[[1L]]
  for (k in seq_along(fits)[-1L])
    if (!identical(fits[[k]]$nobs, first$nobs) ||
        !isTRUE(all.equal(fits[[k]]$data, first$data, check.attributes = FALSE)) ||
        !isTRUE(all.equal(fits[[k]]$weights, first$weights)))
      .stop_arg("the fits in anova() must be fits of the same data: ",
                labels[k], " and ", labels[1L], " differ in their ",
                if (!identical(fits[[k]]$nobs, first$nobs)) "numbers of rows"
                else if (!isTRUE(all.equal(fits[[k]]$weights, first$weights)))
                  "prior weights"
                else "responses or clusters")
  # fits that are not all nested in one another: Vuong's test where not
  if (!.all_nested(fits)) return(.anova_mixed(fits, labels, .nobs_used(first)))
  npar <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  loglik <- vapply(fits, function(f) f$loglik, numeric(1))
  o <- order(npar)
  npar <- npar[o]
  loglik <- loglik[o]
  chisq <- c(NA, 2 * diff(loglik))
  chi_df <- c(NA, diff(npar))
  # no test involves a fit whose log-likelihood cannot be trusted
  reasons <- setNames(vapply(fits[o], .unranked_reason, ""), labels[o])
  untested <- .pairs_untested(reasons)
  chisq[untested] <- NA_real_
  p <- ifelse(!is.na(chi_df) & chi_df > 0 & !untested,
              stats::pchisq(pmax(chisq, 0), pmax(chi_df, 1), lower.tail = FALSE),
              NA_real_)
  table <- data.frame(npar = npar, AIC = -2 * loglik + 2 * npar,
                      BIC = -2 * loglik + log(.nobs_used(first)) * npar,
                      logLik = loglik, Chisq = chisq, Df = chi_df,
                      `Pr(>Chisq)` = p, row.names = labels[o],
                      check.names = FALSE)
  structure(table, heading = paste0(c("Likelihood-ratio tests of nested fits",
    .unranked_heading(reasons), ""), collapse = "\n"),
            class = c("anova", "data.frame"))
}
