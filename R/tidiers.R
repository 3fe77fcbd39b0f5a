# tidy(), glance() and augment() for the generics of the 'generics' package
# (those of broom and broom.mixed), registered when that package is
# installed; the columns follow broom.mixed's for mixed models.

# The kind of each coefficient of a fit for tidy(): "fixed" for the
# regression coefficients and cut-points of the margins, "ran_pars" for the
# copula parameters (group "cluster" or "row") and for the margins' scale,
# shape, size and degrees of freedom (group "Residual"); with the response
# and the term's name without the response's prefix.
.coef_kinds <- function(fit) {
  est <- fit$coefficients
  n <- length(est)
  effect <- rep("fixed", n)
  group <- rep(NA_character_, n)
  response <- rep(NA_character_, n)
  term <- names(est)
  margins <- .fit_margins(fit)
  responses <- names(margins)
  bifactor <- inherits(fit, "fit_bifactor")
  dispersion <- c("sigma", "sd", "shape", "size", "df")
  for (r in responses) {
    par <- names(.margin_par(margins[[r]]))
    full <- if (bifactor) paste0(r, ".", par) else par
    k <- match(full, names(est))
    k <- k[!is.na(k)]
    response[k] <- r
    term[k] <- par[match(names(est)[k], full)]
    disp <- k[term[k] %in% dispersion]
    effect[disp] <- "ran_pars"
    group[disp] <- "Residual"
  }
  if (bifactor) {
    for (level in c("cluster", "row")) {
      k <- which(names(est) %in% paste0(level, ".", responses))
      effect[k] <- "ran_pars"
      group[k] <- level
      response[k] <- sub(paste0("^", level, "\\."), "", names(est)[k])
      specs <- if (level == "cluster") fit$copula_cluster else fit$copula_row
      term[k] <- vapply(specs[match(response[k], responses)],
                        function(s) .par_name(s$family), "")
    }
  } else {
    copula <- setdiff(which(is.na(response)), integer(0))
    effect[copula] <- "ran_pars"
    group[copula] <- "cluster"
    response[copula] <- responses[1L]
  }
  data.frame(effect = effect, response = response, group = group,
             term = term, stringsAsFactors = FALSE)
}

#' Tidy summaries of fitted factor copula models
#'
#' See the help page \code{?tidy.talvreth_fit} (written by hand).
#' @name tidy.talvreth_fit
#' @export
tidy.talvreth_fit <- function(x, effects = c("fixed", "ran_pars"),
                              conf.int = FALSE, conf.level = 0.95,
                              conf.method = c("Wald", "profile"), ...) {
  .check_dots("tidy", ...)
  if (!is.character(effects) || !length(effects) ||
      !all(effects %in% c("fixed", "ran_pars")))
    .stop_arg("'effects' must hold \"fixed\", \"ran_pars\" or both")
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int))
    .stop_arg("'conf.int' must be TRUE or FALSE")
  conf.method <- .check_choice(conf.method, c("Wald", "profile"),
                               "conf.method")
  kinds <- .coef_kinds(x)
  est <- x$coefficients
  se <- sqrt(diag(x$vcov))
  z <- ifelse(kinds$effect == "fixed", est / se, NA_real_)
  out <- data.frame(kinds, estimate = unname(est), std.error = unname(se),
                    statistic = unname(z),
                    p.value = unname(2 * stats::pnorm(-abs(z))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level,
                  method = if (conf.method == "Wald") "wald" else "profile")
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  out <- out[out$effect %in% effects, , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' @rdname tidy.talvreth_fit
#' @export
glance.talvreth_fit <- function(x, ...) {
  .check_dots("glance", ...)
  data.frame(nobs = .nobs_used(x), n_clusters = x$n_clusters,
             sigma = if (inherits(x, "fit_1factor")) sigma(x) else NA_real_,
             logLik = x$loglik, AIC = AIC(x), BIC = BIC(x),
             deviance = -2 * x$loglik, df.residual = .nobs_used(x) - x$df)
}

#' @rdname tidy.talvreth_fit
#' @export
augment.talvreth_fit <- function(x, data = NULL, newdata = NULL, ...) {
  if (!missing(x)) .nested_unsupported(x, "augment()")
  .check_dots("augment", ...)
  .need_1factor(x, "augment()")
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata)) .stop_arg("'newdata' must be a data frame")
    out <- newdata
    out$.fitted <- as.vector(predict(x, newdata))
    return(out)
  }
  if (is.null(data)) {
    .need_formula(x, "augment() without 'data'")
    data <- model.frame(x)
    pad <- function(v) .margin_mean_rows(x, v)
  } else {
    if (!is.data.frame(data)) .stop_arg("'data' must be a data frame")
    pad <- function(v) v
  }
  fitted <- as.vector(pad(fitted(x)))
  if (length(fitted) != nrow(data))
    .stop_arg("'data' must have the fitted rows (", length(fitted), "), not ",
              nrow(data), "; with na.action = na.exclude give the data the ",
              "fit was given, else leave 'data' out")
  out <- data
  out$.fitted <- fitted
  y <- .response_values(x)
  if (!is.null(y)) out$.resid <- as.vector(pad(residuals(x)))
  out$.resid_normal <- as.vector(pad(residuals(x, type = "normal")))
  out$.cluster <- as.vector(.cluster_of_rows(x, length(fitted)))
  out
}

# Values for the rows of a fit's model frame (the rows used): those that
# na.exclude padded with NA left out.
.margin_mean_rows <- function(fit, v) {
  if (inherits(fit$na.action, "exclude")) v[-as.integer(fit$na.action)] else v
}

# The cluster label of each row of a fit, padded as fitted() is.
.cluster_of_rows <- function(fit, n) {
  labels <- fit$cluster
  if (length(labels) == n) return(labels)
  .pad_dropped(fit, as.character(labels))
}
