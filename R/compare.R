#' Compare fitted factor copula models
#'
#' \code{compare_fits} tabulates fitted models side by side, ranked by AIC:
#' log-likelihood, number of parameters, AIC, BIC, the estimates with their
#' standard errors, and the time each fit took. \code{compare_families} fits
#' the one-factor model of \code{\link{fit_1factor}} with each of several
#' copula families to the same data and compares them. A warning of one of
#' its fits names the family it came from (and stays in that fit's element
#' \code{warnings}); a family whose fit fails is left out of the table with
#' a warning that names it and gives the error (the table lists it under
#' \dQuote{Not fitted}), and when every family fails the comparison stops
#' with the first one's error. Long comparisons show their progress as the
#' fits do (see \code{\link{fit_1factor}}).
#'
#' @param ... fitted models (\code{compare_fits}), optionally named; for
#'   \code{compare_families}, further arguments of \code{\link{fit_1factor}}
#'   (\code{data}, \code{margin}, \code{df}, \code{n_nodes}, \code{rule},
#'   \code{control}, \code{subset}, \code{weights}, ...; \code{subset} and
#'   \code{weights} are evaluated in \code{data}, as there).
#' @param y,cluster the response and its clusters, as for
#'   \code{\link{fit_1factor}}: a formula with its variables in
#'   \code{data}, the clusters as its grouping term (\code{y ~ x + (1 |
#'   g)}, \code{cluster} then left out) or as \code{cluster = ~ g}; or a
#'   response vector and its cluster labels.
#' @param families copula families to fit: names or codes; a name may carry a
#'   rotation after a colon, as in \code{"clayton:180"}.
#' @param cores the number of R processes that fit the families at the same
#'   time (a socket cluster of the \pkg{parallel} package, which takes a
#'   second or two to start); 1, the default, fits them one after another in
#'   this session. Each process shares its fits among the threads of the
#'   OpenMP runtime as well, so more processes than cores gain nothing.
#' @return An object of class \code{"talvreth_comparison"}: a data frame with
#'   one row per model, best AIC first among the fits that can be ranked
#'   and, last, those that cannot (below), with columns \code{model},
#'   \code{logLik}, \code{df}, \code{AIC}, \code{BIC}, \code{delta_AIC},
#'   \code{quadrature_error} (the estimated quadrature error of the
#'   log-likelihood under the rule the fit used, see \code{rule} in
#'   \code{\link{fit_1factor}}: differences of AIC smaller than twice the
#'   errors of the two fits do not rank them), \code{estimates} (text:
#'   estimate (standard error) of each parameter), \code{seconds},
#'   \code{tau} (Kendall's tau of a one-factor fit's link, see
#'   \code{\link{dependence}}; \code{NA} for a bi-factor fit),
#'   \code{vuong_z} and \code{vuong_p} (Vuong's statistic of the first
#'   model over the model of the row, with the Akaike correction, from the
#'   clusters' log-likelihood contributions, and its two-sided p-value, as
#'   \code{\link[=anova.talvreth_fit]{anova}} computes them; \code{NA}
#'   for the first model and for fits of other data); the
#'   fits are in its attribute \code{"fits"}, and the errors of the families
#'   that could not be fitted (\code{compare_families}) in its attribute
#'   \code{"not_fitted"}, named by family. A fit whose estimated quadrature
#'   error exceeds 0.01 (the error at which the fits warn: refit with more
#'   nodes), whose log-likelihood is not finite, or which failed (a
#'   one-factor fit no better than independence at an estimate away from
#'   it, such as a Student t copula at \eqn{\rho = 1}{rho = 1}) is not
#'   ranked: it comes after the others, its \code{delta_AIC},
#'   \code{vuong_z} and \code{vuong_p} are \code{NA}, \code{delta_AIC} is
#'   taken from the best of the ranked fits, and the reason is in the
#'   attribute \code{"not_ranked"} (named by model) and in a line
#'   \dQuote{Not ranked} of the printed table. Its \code{print} method fits
#'   the table into the width of the console (\code{getOption("width")}),
#'   shortening the model names when they do not fit, and lists the
#'   estimates and warnings of each model under it.
#' @references
#' Vuong, Q. H. (1989). Likelihood ratio tests for model selection and
#' non-nested hypotheses. \emph{Econometrica} 57, 307--333.
#' @seealso \code{\link[=anova.talvreth_fit]{anova}}, \code{\link{dependence}},
#'   \code{\link{cluster_loglik}}.
#' @examples
#' set.seed(7)
#' d <- simulate_1factor(20, 4, pair_copula("clayton", par = 2),
#'                       quantile = function(u) qbinom(u, 1, 0.5))
#' compare_families(d$y, d$cluster, c("gaussian", "clayton", "gumbel:180"),
#'                  n_nodes = 15)
#' # the formula spelling, the clusters as a grouping term
#' compare_families(y ~ 1 + (1 | cluster), data = d,
#'                  families = c("gaussian", "clayton"), n_nodes = 15)
#' @export
compare_fits <- function(...) {
  fits <- list(...)
  if (!length(fits) || !all(vapply(fits, inherits, logical(1), "talvreth_fit")))
    .stop_arg("'...' must be one or more fitted models from fit_1factor() ",
              "or fit_bifactor()")
  labels <- names(fits)
  if (is.null(labels)) labels <- rep("", length(fits))
  labels[labels == ""] <- vapply(fits[labels == ""], .fit_label, "")
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  aic <- vapply(fits, AIC, numeric(1))
  # fits whose log-likelihood cannot be trusted are listed last, unranked
  reasons <- setNames(vapply(fits, .unranked_reason, ""), labels)
  ranked <- !nzchar(reasons)
  table <- data.frame(
    model = labels,
    logLik = ll,
    df = vapply(fits, function(f) as.integer(f$df), integer(1)),
    AIC = aic,
    BIC = vapply(fits, BIC, numeric(1)),
    delta_AIC = if (any(ranked)) ifelse(ranked, aic - min(aic[ranked]), NA)
      else NA_real_,
    quadrature_error = vapply(fits, .quadrature_error, numeric(1)),
    estimates = vapply(fits, .estimate_text, ""),
    seconds = vapply(fits, function(f) f$time, numeric(1)),
    stringsAsFactors = FALSE)
  ord <- order(!ranked, table$AIC)
  table <- table[ord, , drop = FALSE]
  rownames(table) <- NULL
  # Kendall's tau of a one-factor fit's link; Vuong's test of the best fit
  # against each of the others ranked
  table$tau <- vapply(fits[ord], .fit_tau, numeric(1))
  vuong <- .vuong_against_first(fits[ord])
  table$vuong_z <- ifelse(ranked[ord], vuong$z, NA_real_)
  table$vuong_p <- ifelse(ranked[ord], vuong$p, NA_real_)
  structure(table, fits = fits[ord], not_ranked = reasons[!ranked],
            class = c("talvreth_comparison", "data.frame"))
}

#' @rdname compare_fits
#' @export
compare_families <- function(y, cluster,
                             families = c("gaussian", "t", "clayton", "frank",
                                          "gumbel", "joe"), ..., cores = 1) {
  if (!(is.character(families) || is.numeric(families)) ||
      !length(families) || anyNA(families))
    .stop_arg("'families' must be copula family names or codes, such as ",
              "c(\"gaussian\", \"clayton:180\")")
  cores <- .check_cores(cores)
  families <- as.character(families)
  args <- lapply(families, function(f) {
    parts <- strsplit(f, ":", fixed = TRUE)[[1]]
    family <- if (grepl("^[0-9]+$", parts[1])) as.numeric(parts[1]) else parts[1]
    rotation <- if (length(parts) > 1L) suppressWarnings(as.numeric(parts[2])) else 0
    if (length(parts) > 2L || is.na(rotation))
      .stop_arg("'families' entry \"", f, "\" must be a family name, ",
                "optionally followed by \":\" and a rotation")
    list(family = family, rotation = rotation)
  })
  # Each fit returns its warnings and error with it, so that they reach the
  # caller from another process too, named after their family.
  force(y)
  cluster_given <- !missing(cluster)
  if (cluster_given) force(cluster)
  else if (!inherits(y, "formula"))
    .stop_arg("'cluster' is required: one cluster label per row, or give ",
              "'y' as a formula with a grouping term, y ~ x + (1 | g)")
  dots <- .compare_dots(match.call(expand.dots = FALSE)$..., parent.frame())
  one <- function(a) .collect_warnings(tryCatch(
    do.call(fit_1factor, c(list(quote(y)),
                           if (cluster_given) list(cluster = quote(cluster)),
                           list(family = a$family, rotation = a$rotation),
                           dots)),
    error = identity))
  progress <- .progress("compare_families", every = 0)
  fits <- if (cores > 1L) {
    progress$note("fitting ", length(families), " families in ",
                  min(cores, length(families)), " processes")
    Map(.family_result, .fit_in_processes(args, one, cores), families)
  } else {
    lapply(seq_along(args), function(i) {
      fit <- .family_result(one(args[[i]]), families[i])
      progress$tick(i, " of ", length(args), " families fitted (",
                    families[i], ")")
      fit
    })
  }
  progress$done()
  names(fits) <- families
  failed <- vapply(fits, inherits, logical(1), "error")
  # an error of every family is the data's or the arguments': it stops
  if (all(failed))
    .stop_arg("family \"", families[1], "\": ", conditionMessage(fits[[1]]))
  for (f in families[failed])
    warning("family \"", f, "\" was not fitted and is left out of the ",
            "comparison: ", conditionMessage(fits[[f]]), call. = FALSE)
  out <- do.call(compare_fits, fits[!failed])
  attr(out, "not_fitted") <- vapply(fits[failed], conditionMessage, "")
  out
}

# The further arguments of compare_families() for fit_1factor(): their
# values, evaluated in the caller's frame 'env', except 'subset' and
# 'weights', which fit_1factor() evaluates in 'data' and which are handed on
# as the expressions given.
.compare_dots <- function(exprs, env) {
  out <- lapply(seq_along(exprs), function(i) {
    if (names(exprs)[i] %in% c("subset", "weights")) exprs[[i]]
    else eval(exprs[[i]], env)
  })
  names(out) <- names(exprs)
  out
}

# The fit of family 'f' from list(value, warnings), or its error (a fit
# that failed: the optimiser found no finite start, say); its warnings are
# passed on, each named after the family.
.family_result <- function(res, f) {
  for (w in unique(res$warnings))
    warning("family \"", f, "\": ", w, call. = FALSE)
  res$value
}

.check_cores <- function(cores) {
  if (!is.numeric(cores) || length(cores) != 1L || !is.finite(cores) ||
      cores < 1 || cores != round(cores))
    .stop_arg("'cores' must be a whole number of processes, at least 1")
  as.integer(cores)
}

# fun(a) for each element of 'args' in a socket cluster of 'cores' R
# processes, load-balanced. Each process loads this package from the library
# this session loaded it from (.load_on_workers()). Forked processes would not do: the OpenMP
# runtime of a process that has run a parallel region cannot be used in a
# forked child.
.fit_in_processes <- function(args, fun, cores) {
  cl <- parallel::makeCluster(min(cores, length(args)))
  on.exit(parallel::stopCluster(cl))
  .load_on_workers(cl, "cores")
  parallel::parLapplyLB(cl, args, fun)
}

.fit_label <- function(fit) {
  if (inherits(fit, "fit_1factor")) .copula_label(fit$copula) else
    paste("bi-factor:", paste(vapply(fit$copula_cluster, .copula_label, ""),
                              collapse = "/"), "|",
          paste(vapply(fit$copula_row, .copula_label, ""), collapse = "/"))
}

.estimate_text <- function(fit) {
  est <- fit$coefficients
  if (!length(est)) return("")
  se <- sqrt(diag(fit$vcov))
  paste0(names(est), " ", trimws(formatC(est, digits = 3, format = "fg")),
         " (", trimws(formatC(se, digits = 2, format = "fg")), ")",
         collapse = ", ")
}

# The estimated quadrature error of a fit's log-likelihood under the rule
# it used (NA when the fit has none).
.quadrature_error <- function(fit) {
  error <- fit$quadrature_error
  if (!length(error)) return(NA_real_)
  rule <- fit$quadrature$rule
  if (!is.null(rule) && rule %in% names(error)) error[[rule]] else error[[1]]
}

# Kendall's tau of the link of a one-factor fit (NA for a bi-factor fit,
# whose links are in dependence()).
.fit_tau <- function(fit) {
  if (!inherits(fit, "fit_1factor")) return(NA_real_)
  .copula_dependence(fit$copula)$tau
}

# Text of 'x' cut to 'width' characters, ending in ".." where it was cut.
.shorten <- function(x, width) {
  long <- nchar(x) > width
  x[long] <- paste0(substr(x[long], 1L, width - 2L), "..")
  x
}

#' @export
print.talvreth_comparison <- function(x, ...) {
  .check_dots("print", ...)
  width <- getOption("width", 80L)
  out <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  num <- c(logLik = 2, AIC = 2, BIC = 2, delta_AIC = 2, seconds = 1,
           tau = 3, vuong_z = 2, vuong_p = 3)
  num <- num[names(num) %in% names(out)]
  for (v in names(num))
    out[[v]] <- ifelse(is.na(out[[v]]), "",
                       formatC(out[[v]], format = "f", digits = num[[v]]))
  out$quadrature_error <- ifelse(is.na(out$quadrature_error), "NA",
    formatC(out$quadrature_error, format = "e", digits = 1))
  cols <- c("logLik", "df", "AIC", "BIC", "delta_AIC", "quadrature_error",
            "seconds")
  header <- c(cols[1:5], "quad_error", "seconds")
  extra <- intersect(c("tau", "vuong_z", "vuong_p"), names(out))
  if (length(extra) && all(out[extra] == "")) extra <- character(0)
  # the columns of tau and Vuong's test as far as they fit beside a model
  # column of 6 characters; those left out go to the lines of estimates
  columns <- function(extra) {
    cols <- c(cols[1:5], extra, cols[6:7])
    list(cols = cols, header = c(header[1:5], extra, header[6:7]))
  }
  width_of <- function(cc) sum(vapply(seq_along(cc$cols), function(i)
    max(nchar(c(cc$header[i], out[[cc$cols[i]]]))), 0)) + length(cc$cols)
  while (length(extra) && width_of(columns(extra)) + 6L > width)
    extra <- extra[-length(extra)]
  cc <- columns(extra)
  shown <- Map(function(v, h) formatC(c(h, as.character(out[[v]])),
                                      width = max(nchar(c(h, out[[v]])))),
               cc$cols, cc$header)
  rest <- nchar(do.call(paste, shown)[1])
  # the model names take what the other columns leave of the width
  model_width <- max(6L, min(max(nchar(out$model)), width - rest - 1L))
  model <- formatC(c("model", .shorten(out$model, model_width)),
                   width = -model_width)
  cat(do.call(paste, c(list(model), shown)), sep = "\n")
  if ("vuong_z" %in% names(out) && any(out$vuong_z != ""))
    cat(strwrap(paste0("vuong_z: Vuong's statistic (Akaike-corrected) of ",
                       "the first model over each other one, over the ",
                       "clusters; vuong_p its two-sided p-value"),
                width = width), sep = "\n")
  left_out <- setdiff(intersect(c("tau", "vuong_z", "vuong_p"), names(out)),
                      extra)
  if (length(left_out))
    out$estimates <- paste0(out$estimates, apply(
      as.matrix(out[left_out]), 1L, function(v) {
        v <- v[v != ""]
        if (length(v)) paste0("; ", paste(names(v), v, collapse = ", "))
        else ""
      }))
  cat("Estimates (standard errors):\n")
  for (i in seq_len(nrow(out)))
    cat(strwrap(paste0(out$model[i], ": ", out$estimates[i]), width = width,
                indent = 2, exdent = 6), sep = "\n")
  warned <- unlist(Map(function(fit, model)
    if (length(fit$warnings)) paste0(model, ": ", unique(fit$warnings)),
    attr(x, "fits"), out$model))
  failed <- attr(x, "not_fitted")
  if (length(failed))
    cat(strwrap(paste0("Not fitted: ", paste0(names(failed), " (", failed, ")",
                                              collapse = "; ")),
                width = width, exdent = 2), sep = "\n")
  unranked <- attr(x, "not_ranked")
  if (length(unranked))
    cat(unlist(lapply(.unranked_lines(unranked), strwrap, width = width,
                      exdent = 2)), sep = "\n")
  lines <- .warning_lines(warned)
  if (length(lines))
    cat(lines[1], unlist(lapply(lines[-1], strwrap, width = width,
                                exdent = 2)), sep = "\n")
  invisible(x)
}
