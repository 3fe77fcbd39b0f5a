# Diagnostic plots of a fitted model.

# Cluster number (1..n_clusters, in the order of the clusters' first
# appearance) of each row of a cluster structure.
.row_cluster_index <- function(structure) {
  out <- integer(length(structure$row_index))
  out[structure$row_index + 1L] <- rep(seq_len(structure$n_clusters),
                                       diff(structure$cluster_start))
  out
}

#' Diagnostic plots of a fitted factor copula model
#'
#' Up to three panels side by side, in base graphics:
#' \enumerate{
#'   \item a normal quantile-quantile plot of the normal-score residuals
#'     (\code{residuals(x, type = "normal")}) against the line of equality:
#'     under the model the normal scores of a continuous response are
#'     standard normal, so departures show a misfitting margin (for
#'     discrete responses the mid-probability scores are only roughly
#'     normal, and fall on steps);
#'   \item the cluster factors with their posterior intervals (see
#'     \code{\link{cluster_factors}}), sorted: a caterpillar plot on the
#'     normal scale, where the factors are standard normal under the model;
#'   \item the normal-score residual of every row against the predicted
#'     factor of its cluster, with a \code{\link[stats]{lowess}} smooth: the
#'     copula's dependence on the factor, which should be increasing and, for
#'     the Gaussian copula, close to linear; curvature or a fan points to tail
#'     dependence that another family fits better.
#' }
#' Fits of \code{\link{fit_bifactor}} have the second panel only (the others
#' need a response's margin).
#'
#' @param x a fit of \code{\link{fit_1factor}} or \code{\link{fit_bifactor}}.
#' @param which the panels to draw, numbers among 1 to 3 (default all of
#'   them for \code{fit_1factor}, panel 2 for \code{fit_bifactor}).
#' @param level,grid_size the probability of the intervals of the cluster
#'   factors and the grid of their posterior (see
#'   \code{\link{cluster_factors}}).
#' @param ... nothing: any further argument is an error.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{cluster_factors}}, \code{\link{residuals.talvreth_fit}}.
#' @examples
#' fit <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                    margin = "normal")
#' plot(fit)
#' plot(fit, which = 2)
#' @export
plot.talvreth_fit <- function(x, which = NULL, level = 0.95, grid_size = 400,
                              ...) {
  .check_dots("plot", ...)
  bifactor <- inherits(x, "fit_bifactor")
  if (is.null(which)) which <- if (bifactor) 2L else 1:3
  if (!is.numeric(which) || !length(which) || anyNA(which) ||
      any(!(which %in% 1:3)) || anyDuplicated(which))
    .stop_arg("'which' must hold distinct panel numbers among 1, 2 and 3")
  if (bifactor && any(which != 2))
    .stop_arg("'which': fit_bifactor() fits have panel 2 only (the cluster ",
              "factors); panels 1 and 3 need a response's margin")
  factors <- if (any(which %in% 2:3))
    cluster_factors(x, level = level, grid_size = grid_size)
  res <- if (any(which %in% c(1, 3))) .normal_residuals(x)
  old <- par(mfrow = c(1L, length(which)))
  on.exit(par(old))
  copula <- .plot_copula_label(x)
  for (panel in which)
    switch(panel,
           .plot_qq(res, paste(x$margin$type, "margin")),
           .plot_caterpillar(factors, copula),
           .plot_residual_factor(res, factors$normal[.row_cluster_index(
             x$structure)], copula))
  invisible(x)
}

# The copula families of a fit's cluster level, for the panels' titles.
.plot_copula_label <- function(x) {
  specs <- if (inherits(x, "fit_bifactor")) x$copula_cluster else
    list(x$copula)
  paste(paste(unique(vapply(specs, .copula_label, "")), collapse = ", "),
        "copula")
}

.plot_qq <- function(res, margin) {
  stats::qqnorm(res, main = paste0("Normal-score residuals (", margin, ")"),
                xlab = "Standard normal quantiles", ylab = "Normal score")
  abline(0, 1, lty = 2)
}

.plot_caterpillar <- function(factors, copula) {
  o <- order(factors$normal)
  k <- seq_along(o)
  lower <- factors$lower_normal[o]
  upper <- factors$upper_normal[o]
  limits <- range(c(lower, upper, factors$normal)[is.finite(c(lower, upper,
                                                              factors$normal))])
  plot(factors$normal[o], k, xlim = limits, pch = 19, yaxt = "n",
       main = paste0("Cluster factors, ", copula, "\n(",
                     format(100 * attr(factors, "level")), "% intervals)"),
       xlab = "Factor, normal scale", ylab = "Clusters, sorted")
  segments(lower, k, upper, k)
  if (length(o) <= 40L)
    axis(2, at = k, labels = factors$cluster[o], las = 1, cex.axis = 0.7)
  abline(v = 0, lty = 2)
}

.plot_residual_factor <- function(res, factor_of_row, copula) {
  plot(factor_of_row, res, main = paste0("Residuals by cluster factor\n(",
                                         copula, ")"),
       xlab = "Predicted factor of the row's cluster, normal scale",
       ylab = "Normal-score residual")
  abline(h = 0, lty = 2)
  if (length(unique(factor_of_row)) > 3L)
    lines(stats::lowess(factor_of_row, res), col = 2)
}
