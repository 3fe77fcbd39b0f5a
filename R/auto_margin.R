# margin = "auto" for counts: Poisson, or the negative binomial when the
# counts are clearly more variable than a Poisson margin allows.
#
# The rule: fit the Poisson and the negative binomial regressions of the
# margin alone (rows taken as independent, as the margin's own maximum
# likelihood takes them) and choose the negative binomial when both
#  - its likelihood-ratio statistic against the Poisson exceeds the 1 %
#    point of the half-chi-squared distribution of a parameter at its
#    boundary (Poisson is the limit of size -> infinity), qchisq(0.98, 1),
#    about 5.4; and
#  - the Pearson dispersion of the Poisson fit, sum((y - mu)^2 / mu) /
#    (n - p), exceeds 1.25: under a Poisson margin each count's variance is
#    its mean whatever the dependence within clusters, and this keeps the
#    Poisson margin for a variance only slightly above the mean, which a
#    likelihood-ratio test on a large sample (whose rows are dependent within
#    clusters, so that the statistic is inflated) would find significant.
.auto_dispersion_level <- 0.01
.auto_dispersion_ratio <- 1.25

# The margin that margin = "auto" takes for counts with model data d (y, X,
# offset): list(margin, chosen), 'chosen' saying why.
.auto_count_margin <- function(d) {
  test <- tryCatch(.overdispersion_test(d), error = function(e) NULL)
  if (is.null(test))
    return(list(margin = "poisson",
                chosen = "non-negative whole numbers (counts)"))
  figures <- paste0("Pearson dispersion ", format(test$dispersion, digits = 3),
                    " under a Poisson margin",
                    if (!is.na(test$lr))
                      paste0("; likelihood ratio of the negative binomial ",
                             "against it ", format(test$lr, digits = 3,
                                                   nsmall = 1)))
  critical <- stats::qchisq(1 - 2 * .auto_dispersion_level, 1)
  if (!is.na(test$lr) && test$lr > critical &&
      test$dispersion > .auto_dispersion_ratio)
    list(margin = "negbin",
         chosen = paste0("counts whose variance clearly exceeds the mean (",
                         figures, ")"))
  else
    list(margin = "poisson",
         chosen = paste0("counts without clear overdispersion (", figures,
                         ")"))
}

# The Poisson regression of the margin alone against the negative
# binomial's: list(lr, dispersion), the likelihood-ratio statistic (NA when
# the dispersion is too small for the negative binomial to be chosen) and
# the Pearson dispersion of the Poisson fit. NULL when the Poisson fit fails.
.overdispersion_test <- function(d) {
  y <- d$y
  n <- length(y)
  glm <- suppressWarnings(stats::glm.fit(d$X, y, offset = d$offset,
                                         family = stats::poisson()))
  mu <- glm$fitted.values
  if (!isTRUE(glm$converged) || any(!is.finite(mu)) || any(mu <= 0))
    return(NULL)
  dispersion <- sum((y - mu)^2 / mu) / max(n - glm$rank, 1)
  ll_poisson <- sum(stats::dpois(y, mu, log = TRUE))
  # the negative binomial only where the Poisson is not plainly adequate
  if (dispersion <= .auto_dispersion_ratio)
    return(list(lr = NA_real_, dispersion = dispersion))
  nb <- .margin_model("negbin")
  nb$check(d)
  theta <- suppressWarnings(nb$start(d))
  ll_negbin <- .margin_loglik(nb$scores(theta, d, deriv = FALSE))
  list(lr = max(2 * (ll_negbin - ll_poisson), 0), dispersion = dispersion)
}
