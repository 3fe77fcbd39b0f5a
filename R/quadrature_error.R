# The quadrature error of a fit's log-likelihood, and which fits it keeps
# out of comparisons.
#
# A fit's log-likelihood is its quadrature rule's value at n nodes, L(n).
# The change from n to 2n nodes, e1 = |L(n) - L(2n)|, is only an estimate
# of its error |L(n) - L(infinity)|: when L(2n) is itself still far from
# the limit (a small cluster of discrete data under very strong dependence,
# whose integrand is nearly a step on the normal scale, converges slowly and
# unevenly), the true error is several times e1. So the error is taken
# from three rules, n, 2n and 4n nodes: with e2 = |L(2n) - L(4n)| and the
# observed rate r = e2 / e1 of one doubling,
#
#   error = e1 + max(e1, e2) / (1 - r),  r held in [1/2, 9/10].
#
# The Gauss rules' errors on such integrands do not shrink evenly with n:
# their sign alternates and one doubling can nearly cancel the last (e2
# far below e1, the next difference as large as e1 again). So each later
# difference is bounded by the largest one seen, max(e1, e2), shrinking by
# r per doubling, and |L(2n) - L(infinity)| by their sum, max(e1, e2) /
# (1 - r). Holding r at least 1/2 counts the later differences at least
# twice the largest seen; holding it at most 9/10 keeps the figure finite
# where the rules do not converge yet (e2 >= e1): it is then ten times e2
# or more, and large, which is what it should say. Where 4n nodes would
# exceed the largest rule (.max_rule_nodes), the error is 3 e1, the same
# bound at the rate 1/2. On binary clusters of three rows at Kendall's tau
# 0.9 (Joe, Gumbel and Clayton fits under the three rules at 5 and 10
# nodes, 54 fits), the change from n to 2n nodes was below the error of
# 21 fits, by up to 8.5 times, and this figure above the error of all.
.error_rate_range <- c(0.5, 0.9)

# The error of value L(n) from values = c(L(n), L(2n), L(4n)) (L(4n) NA
# when not evaluated), as above. NaN or infinite values give Inf.
.error_from_levels <- function(values) {
  if (any(is.infinite(values) | is.nan(values))) return(Inf)
  e1 <- abs(values[1L] - values[2L])
  if (length(values) < 3L || is.na(values[3L])) return(3 * e1)
  e2 <- abs(values[2L] - values[3L])
  if (e2 == 0) return(e1)
  r <- if (e1 > 0) e2 / e1 else Inf
  r <- min(max(r, .error_rate_range[1L]), .error_rate_range[2L])
  e1 + max(e1, e2) / (1 - r)
}

# The node counts (cluster, row) of the three rules behind a fit's error
# estimate; the third is left out (NA) where it would exceed the largest
# rule.
.error_levels <- function(n, n_row) {
  k <- c(1L, 2L, 4L)
  ok <- k * max(n, n_row) <= .max_rule_nodes
  k[!ok] <- NA_integer_
  list(n = n * k, n_row = n_row * k)
}

# Estimated quadrature errors above this (log-likelihood units) keep a fit
# out of the rankings of compare_fits(), compare_families() and anova():
# the error of the fit that warns (.quadrature_error_limit).
.rank_error_limit <- function() .quadrature_error_limit

# Why fit 'fit' is kept out of a ranking by AIC or a test between fits
# ("" when it is not): a log-likelihood that is not finite, a fit that
# failed (fit$failed), or an estimated quadrature error (under the rule it
# used) above .rank_error_limit(), which can be the whole difference
# between two fits.
.unranked_reason <- function(fit) {
  if (!is.finite(fit$loglik))
    return(paste0("its log-likelihood is ", format(fit$loglik)))
  if (length(fit$failed) && nzchar(fit$failed)) return(fit$failed)
  error <- .quadrature_error(fit)
  if (!is.na(error) && (!is.finite(error) || error > .rank_error_limit()))
    return(paste0("its estimated quadrature error, ",
                  format(error, digits = 2), ", exceeds ",
                  format(.rank_error_limit()), " log-likelihood units: ",
                  "refit with more nodes ('n_nodes')"))
  ""
}

# The lines that name the fits left out of a ranking and say why.
.unranked_lines <- function(reasons) {
  reasons <- reasons[nzchar(reasons)]
  if (!length(reasons)) return(character(0))
  paste0("Not ranked: ", names(reasons), " (", reasons, ")")
}

# For reasons (one per fit, in the order of a table, "" for a fit that can
# be ranked): whether the test of each fit against the one above it is left
# out because either fit cannot be ranked (FALSE for the first).
.pairs_untested <- function(reasons) {
  bad <- nzchar(reasons)
  c(FALSE, bad[-1L] | bad[-length(bad)])
}

# Lines of an anova() heading that say which fits no test involves, and why.
.unranked_heading <- function(reasons) {
  lines <- .unranked_lines(reasons)
  if (!length(lines)) return(character(0))
  width <- getOption("width", 80L)
  unlist(lapply(c(paste("No test involves a fit whose log-likelihood cannot",
                        "be trusted (its tests are NA):"), lines),
                strwrap, width = width, exdent = 2))
}
