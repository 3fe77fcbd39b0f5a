# Methods that users of mixed-model packages call on a fit: sigma(),
# fixef(), VarCorr(), update(), model.frame(), model.matrix(), terms(),
# formula(), df.residual(), deviance() and family().

# The margins of a fit, one per response, named by the response: a
# one-factor fit's margin (named after its formula's response, or "y"),
# a bi-factor fit's margins.
.fit_margins <- function(fit) {
  if (inherits(fit, "fit_bifactor")) return(fit$margins)
  stats::setNames(list(fit$margin), .response_name(fit))
}

.response_name <- function(fit) {
  if (!is.null(fit$terms) && length(fit$terms) == 3L)
    paste(deparse(fit$terms[[2L]], width.cutoff = 500L), collapse = "")
  else "y"
}

# A margin's parameters on their natural scale, named as in coef() of a
# one-factor fit (no response prefix).
.margin_par <- function(m) {
  if (!is.null(m$model)) return(m$model$natural(m$theta, m$d)$est)
  m$par
}

# Stops for methods that need a fit with a formula (the model frame, the
# terms).
.need_formula <- function(fit, what) {
  if (is.null(fit$formula_given) || is.null(fit$terms))
    .stop_arg(what, " needs a fit with a formula (fit_1factor(y ~ x, data, ",
              "...) or fit_bifactor(cbind(y1, y2) ~ x, data, ...)): this ",
              "fit was given its responses as vectors or columns")
  invisible(fit)
}

# Per response for a bi-factor fit (a list named by the responses), the
# value itself for a one-factor fit.
.per_fit <- function(fit, values) {
  if (inherits(fit, "fit_bifactor")) values else values[[1L]]
}

#' Methods of mixed models for fitted factor copula models
#'
#' See the help page \code{?sigma.talvreth_fit} (written by hand) for
#' what each method returns.
#' @name sigma.talvreth_fit
#' @export
sigma.talvreth_fit <- function(object, ...) {
  .check_dots("sigma", ...)
  out <- vapply(.fit_margins(object), function(m) {
    par <- .margin_par(m)
    if ("sigma" %in% names(par)) return(par[["sigma"]])
    if ("sd" %in% names(par)) return(par[["sd"]])
    if ("shape" %in% names(par)) return(1 / sqrt(par[["shape"]]))
    1
  }, numeric(1))
  if (inherits(object, "fit_bifactor")) out else unname(out)
}

#' @rdname sigma.talvreth_fit
#' @export
fixef.talvreth_fit <- function(object, ...) {
  .check_dots("fixef", ...)
  beta <- lapply(.fit_margins(object), function(m) {
    if (!is.null(m$model)) return(.margin_par(m)[.beta_names(m$d)])
    if (m$type == "normal") return(c(`(Intercept)` = m$par[["mean"]]))
    setNames(numeric(0), character(0))
  })
  if (!inherits(object, "fit_bifactor")) return(beta[[1L]])
  unlist(unname(Map(function(b, r) setNames(b, paste0(r, ".", names(b))),
                    beta, names(beta))))
}

# The share of a standard normal latent response that each level of a fit
# holds under Gaussian copulas: the cluster factor rho0^2, the row factor
# (1 - rho0^2) rho1^2 (its parameter is the correlation given the cluster
# factor), the rest the residual. NULL when a link is not Gaussian (or
# independence).
.gaussian_shares <- function(specs) {
  rho <- vapply(specs, function(s)
    if (s$family == 0L) s$par else if (s$family == 10L) 0 else NA_real_, 0)
  if (anyNA(rho)) return(NULL)
  left <- cumprod(c(1, 1 - rho^2))
  c(rho^2 * left[seq_along(rho)], residual = left[length(left)])
}

# Total variance of the latent normal response of margin m on the scale on
# which the variances are reported, given the residual share: sigma^2 for a
# normal (log-normal: on the log scale) margin; for a probit margin the
# scale of the random-intercept probit model, whose residual variance is 1.
# NULL for other margins.
.latent_total <- function(m, residual) {
  par <- .margin_par(m)
  if (m$type %in% c("normal", "lognormal")) {
    s <- if ("sigma" %in% names(par)) par[["sigma"]] else par[["sd"]]
    return(s^2)
  }
  if (m$type %in% .link_margins && identical(m$link, "probit"))
    return(1 / residual)
  NULL
}

#' @rdname sigma.talvreth_fit
#' @export
VarCorr.talvreth_fit <- function(x, sigma = 1, ...) {
  if (!missing(x)) .nested_unsupported(x, "VarCorr()")
  .check_dots("VarCorr", ...)
  if (!missing(sigma))
    .stop_arg("'sigma' is not used: the variances are those the fit implies")
  margins <- .fit_margins(x)
  responses <- names(margins)
  bifactor <- inherits(x, "fit_bifactor")
  se <- sqrt(pmax(diag(x$vcov), 0))
  rows <- list()
  for (i in seq_along(margins)) {
    r <- responses[i]
    specs <- if (bifactor) list(x$copula_cluster[[i]], x$copula_row[[i]])
      else list(x$copula)
    labels <- if (bifactor) paste0(c("cluster.", "row."), r)
      else .par_name(x$copula$family)
    levels <- c("cluster", "row")[seq_along(specs)]
    shares <- .gaussian_shares(specs)
    total <- if (!is.null(shares))
      .latent_total(margins[[i]], shares[["residual"]])
    variance <- if (is.null(total)) rep(NA_real_, length(specs) + 1L)
      else total * shares
    for (j in seq_along(specs)) {
      s <- specs[[j]]
      free <- s$family != 10L
      rows[[length(rows) + 1L]] <- data.frame(
        level = levels[j], response = r, family = .copula_label(s),
        parameter = if (free) .par_name(s$family) else "",
        estimate = if (free) s$par else NA_real_,
        std.error = if (free && labels[j] %in% names(se)) se[[labels[j]]]
          else NA_real_,
        variance = variance[j], stringsAsFactors = FALSE)
    }
    if (!is.null(total))
      rows[[length(rows) + 1L]] <- data.frame(
        level = "residual", response = r, family = "", parameter = "",
        estimate = NA_real_, std.error = NA_real_,
        variance = variance[length(variance)], stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, rows)
  out$std.dev <- sqrt(out$variance)
  rownames(out) <- NULL
  class(out) <- c("VarCorr.talvreth_fit", "data.frame")
  out
}

#' @rdname sigma.talvreth_fit
#' @export
print.VarCorr.talvreth_fit <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat("Dependence on the factors: copula families and parameters\n")
  shown <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  shown <- shown[, c("level", "response", "family", "parameter", "estimate",
                     "std.error", "variance", "std.dev")]
  if (all(is.na(shown$variance))) shown$variance <- shown$std.dev <- NULL
  for (v in intersect(c("estimate", "std.error", "variance", "std.dev"),
                      names(shown)))
    shown[[v]] <- ifelse(is.na(shown[[v]]), "",
                         format(signif(shown[[v]], digits)))
  print(shown, row.names = FALSE, right = FALSE)
  if ("variance" %in% names(shown))
    cat("variance: the random-intercept variance that Gaussian copulas",
        "imply (normal and log-normal margins: on the response's (log)",
        "scale; probit margins: on the latent scale with residual variance",
        "1)\n")
  invisible(x)
}

#' @rdname sigma.talvreth_fit
#' @export
update.talvreth_fit <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) .stop_arg("update() needs the fit's call")
  if (!missing(formula.)) {
    old <- object$formula_given
    if (is.null(old) || !inherits(old, "formula"))
      .stop_arg("'formula.': update() changes a formula only when the fit ",
                "was given one formula; give the new responses as y = ...")
    call$y <- stats::update.formula(old, formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  # a name that abbreviates several arguments of the fitting function
  # (family for family_cluster and family_row) would stop the new call with
  # R's "matches multiple formal arguments", naming none
  fun_name <- as.character(call[[1L]])
  fun <- get0(fun_name[length(fun_name)], envir = asNamespace("Talvreth"),
              mode = "function")
  if (!is.null(fun)) {
    formal <- names(formals(fun))
    for (a in setdiff(names(extras), c("", formal))) {
      hits <- formal[startsWith(formal, a)]
      if (length(hits) > 1L)
        .stop_arg("'", a, "' abbreviates several arguments of ",
                  fun_name[length(fun_name)], "(): ",
                  paste0("'", hits, "'", collapse = ", "),
                  "; give the one meant in full")
    }
  }
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (!length(names(extras)) && length(extras))
    .stop_arg("update() takes named arguments only")
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname sigma.talvreth_fit
#' @export
formula.talvreth_fit <- function(x, ...) {
  .check_dots("formula", ...)
  .need_formula(x, "formula()")
  x$formula_given
}

#' @rdname sigma.talvreth_fit
#' @export
terms.talvreth_fit <- function(x, ...) {
  .check_dots("terms", ...)
  .need_formula(x, "terms()")
  x$terms
}

#' @rdname sigma.talvreth_fit
#' @export
model.frame.talvreth_fit <- function(formula, ...) {
  .check_dots("model.frame", ...)
  .need_formula(formula, "model.frame()")
  formula$frame
}

#' @rdname sigma.talvreth_fit
#' @export
model.matrix.talvreth_fit <- function(object, ...) {
  .check_dots("model.matrix", ...)
  .need_formula(object, "model.matrix()")
  .per_fit(object, lapply(.fit_margins(object), function(m) m$d$X))
}

#' @rdname sigma.talvreth_fit
#' @export
df.residual.talvreth_fit <- function(object, ...) {
  .check_dots("df.residual", ...)
  .nobs_used(object) - object$df
}

#' @rdname sigma.talvreth_fit
#' @export
deviance.talvreth_fit <- function(object, ...) {
  .check_dots("deviance", ...)
  -2 * object$loglik
}

# A family object for a margin: stats' own for the margins it has
# (gaussian, binomial, poisson, Gamma with the log link, the negative
# binomial of MASS when installed), else an object of class "family" with
# the margin's name and link and the link's functions only.
.margin_family <- function(m) {
  par <- .margin_par(m)
  link <- if (!is.null(m$link)) m$link else
    switch(m$type, normal = , t = , lognormal = "identity", "log")
  if (m$type == "empirical")
    return(structure(list(family = "empirical", link = "none"),
                     class = "family"))
  switch(m$type,
    normal = return(stats::gaussian()),
    binomial = return(stats::binomial(link)),
    poisson = return(stats::poisson()),
    gamma = return(stats::Gamma("log")),
    negbin = if (requireNamespace("MASS", quietly = TRUE))
      return(MASS::negative.binomial(par[["size"]])))
  scale <- if (m$type == "lognormal") "identity" else link
  structure(c(list(family = m$type, link = if (m$type == "lognormal")
    "identity (of the log)" else link), stats::make.link(scale)[
      c("linkfun", "linkinv", "mu.eta", "valideta")]), class = "family")
}

#' @rdname sigma.talvreth_fit
#' @export
family.talvreth_fit <- function(object, ...) {
  .check_dots("family", ...)
  .per_fit(object, lapply(.fit_margins(object), .margin_family))
}
