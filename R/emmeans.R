# Support of the emmeans package for the regression margins of one-factor
# fits: the reference grid of the margin's covariates, its linear
# predictor's coefficients and their covariance. The means are marginal
# (the cluster factor integrated out), on the scale of the margin's link.
# Registered when emmeans is installed.

# The fits emmeans can work with: a formula and a regression margin with a
# linear predictor whose coefficients are all those of its design matrix
# (the ordinal margin's cut-points are not).
.need_emmeans_fit <- function(object) {
  .need_1factor(object, "emmeans")
  .need_formula(object, "emmeans")
  if (object$margin$type == "ordinal")
    .stop_arg("emmeans: the ordinal margin is not supported (its ",
              "cut-points are not coefficients of the design matrix)")
  invisible(object)
}

#' Estimated marginal means of the regression margins
#'
#' See the help page \code{?emm_basis.talvreth_fit} (written by hand).
#' @name emm_basis.talvreth_fit
#' @export
recover_data.talvreth_fit <- function(object, ...) {
  .need_emmeans_fit(object)
  emmeans::recover_data(object$call, stats::delete.response(object$terms),
                        object$na.action, frame = object$frame, ...)
}

#' @rdname emm_basis.talvreth_fit
#' @export
emm_basis.talvreth_fit <- function(object, trms, xlev, grid, ...) {
  if (!missing(object)) .nested_unsupported(object, "emmeans")
  .need_emmeans_fit(object)
  m <- stats::model.frame(trms, grid, na.action = stats::na.pass,
                          xlev = xlev)
  X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
  bhat <- fixef.talvreth_fit(object)
  V <- vcov(object)[names(bhat), names(bhat), drop = FALSE]
  link <- switch(object$margin$type, normal = , t = "identity",
                 lognormal = "log", gamma = , poisson = , negbin = "log",
                 binomial = object$margin$link)
  misc <- if (link == "identity") list()
    else list(tran = link, inv.lbl = if (object$margin$type == "lognormal")
      "median" else "response")
  list(X = X, bhat = unname(bhat), nbasis = matrix(NA), V = unname(V),
       dffun = function(k, dfargs) Inf, dfargs = list(), misc = misc)
}
