# Comparing fits of the same data: the likelihood-ratio test for nested
# fits, Vuong's test for non-nested ones, from the clusters' log-likelihood
# contributions (the clusters are the independent units).

# Vuong's statistic of fit a over fit b: with m_g the difference of the two
# fits' log-likelihoods in cluster g (n clusters) and omega its standard
# deviation (divisor n), z = (sum(m) - correction) / (sqrt(n) omega), where
# the correction is 0, the difference of the numbers of parameters p_a -
# p_b (Akaike) or (p_a - p_b) log(n) / 2 (Schwarz). z is standard normal
# when the fits are equally close to the truth; z > 0 favours a. NA when
# the contributions do not differ or the clusters (or their prior weights)
# do not match. With prior weights w_g the clusters count as w_g copies
# each: n = sum(w), the sums and the standard deviation taken with the
# weights.
.vuong_test <- function(a, b, la = .cluster_loglik(a),
                        lb = .cluster_loglik(b)) {
  none <- c(z = NA_real_, z_aic = NA_real_, z_bic = NA_real_)
  if (length(la) != length(lb)) return(none)
  wa <- a$structure$weights
  wb <- b$structure$weights
  if (!isTRUE(all.equal(wa, wb))) return(none)
  if (!is.null(names(la)) && !is.null(names(lb))) {
    if (!setequal(names(la), names(lb))) return(none)
    lb <- lb[names(la)]
  }
  if (!is.null(wa)) return(.vuong_weighted(a, b, la, lb, wa, none))
  m <- la - lb
  n <- length(m)
  omega <- sqrt(mean((m - mean(m))^2))
  if (!is.finite(omega) || omega <= 1e-12 * max(1, mean(abs(la))))
    return(none)
  dp <- as.numeric(a$df) - as.numeric(b$df)
  stat <- c(z = sum(m), z_aic = sum(m) - dp, z_bic = sum(m) - dp * log(n) / 2)
  stat / (sqrt(n) * omega)
}

# .vuong_test() with the clusters' prior weights w: as the statistic of the
# data with each cluster repeated w times.
.vuong_weighted <- function(a, b, la, lb, w, none) {
  keep <- w != 0
  m <- (la - lb)[keep]
  w <- w[keep]
  n <- sum(w)
  total <- sum(w * m)
  omega <- sqrt(sum(w * (m - total / n)^2) / n)
  if (!is.finite(omega) || omega <= 1e-12 * max(1, mean(abs(la[keep]))))
    return(none)
  dp <- as.numeric(a$df) - as.numeric(b$df)
  stat <- c(z = total, z_aic = total - dp, z_bic = total - dp * log(n) / 2)
  stat / (sqrt(n) * omega)
}

# The parts of a fit that decide nestedness: its kind, the margins (type
# and the names of their parameters) and the links (family, rotation,
# whether a Student t's degrees of freedom are estimated).
.nest_parts <- function(fit) {
  est <- names(fit$coefficients)
  if (inherits(fit, "fit_1factor")) {
    margins <- list(list(type = fit$margin$type, link = fit$margin$link,
                         par = .margin_par_names(fit)))
    links <- list(fit$copula)
    df_name <- if ("df" %in% margins[[1L]]$par) "df (copula)" else "df"
    df_free <- fit$copula$family == 1L && df_name %in% est
  } else {
    margins <- lapply(names(fit$margins), function(r) {
      m <- fit$margins[[r]]
      list(type = m$type, link = m$link,
           par = names(m$par))
    })
    links <- c(fit$copula_cluster, fit$copula_row)
    df_free <- FALSE
  }
  list(kind = class(fit)[1L], margins = margins, links = links,
       df_free = df_free)
}

# Names of a one-factor fit's margin parameters (regression coefficients,
# scale, shape, cut-points; a discrete margin of the older form: its type).
.margin_par_names <- function(fit) {
  m <- fit$margin
  if (!is.null(m$model)) return(m$model$par_names(m$d))
  names(m$par)
}

# Margin pairs where the first is a limit of the second: Poisson of the
# negative binomial (size to infinity), normal of Student t (degrees of
# freedom to infinity).
.margin_limits <- list(c("poisson", "negbin"), c("normal", "t"))

# Whether fit 'small' is nested in fit 'large' (rule documented in
# ?talvreth_inference): the same kind of model; each margin of the same
# type and link (or a limit of the other's: Poisson of the negative
# binomial, normal of Student t), with its regression coefficients among
# the other's; each link of the same family and rotation, or the
# independence copula, which every family contains; a Gaussian link is
# also nested in a Student t one, and a Student t link with fixed degrees
# of freedom in one with estimated degrees of freedom; and fewer
# parameters, or as many and the same model.
.fits_nested <- function(small, large) {
  a <- .nest_parts(small)
  b <- .nest_parts(large)
  if (a$kind != b$kind || length(a$margins) != length(b$margins) ||
      length(a$links) != length(b$links))
    return(FALSE)
  margin_ok <- all(mapply(function(x, y) {
    same_type <- identical(x$type, y$type) && identical(x$link, y$link)
    limit <- any(vapply(.margin_limits, function(p)
      identical(c(x$type, y$type), p), logical(1)))
    (same_type || limit) &&
      all(setdiff(x$par, c("sigma", "sd", "df", "size")) %in% y$par)
  }, a$margins, b$margins))
  if (!margin_ok) return(FALSE)
  link_ok <- all(mapply(function(x, y) {
    x$family == 10L ||
      (x$family == y$family && x$rotation == y$rotation &&
         (x$family != 1L || isTRUE(all.equal(x$par2, y$par2)) ||
            b$df_free)) ||
      (x$family == 0L && y$family == 1L)
  }, a$links, b$links))
  link_ok && as.numeric(small$df) <= as.numeric(large$df)
}

# Whether each fit, in the order of the numbers of parameters, is nested in
# the next.
.all_nested <- function(fits) {
  o <- order(vapply(fits, function(f) as.numeric(f$df), numeric(1)))
  fits <- fits[o]
  all(vapply(seq_along(fits)[-1L], function(i)
    .fits_nested(fits[[i - 1L]], fits[[i]]), logical(1)))
}

# Fewer clusters than this make anova() say that the normal reference of
# Vuong's statistic is rough.
.vuong_few_clusters <- 20L

# anova() of fits of which some neighbours (in the order of their numbers
# of parameters) are not nested: each fit against the one above it, by the
# likelihood-ratio test where the two are nested, by Vuong's test (plain,
# and with the Akaike and Schwarz corrections) where they are not.
.anova_mixed <- function(fits, labels, nobs) {
  npar <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  o <- order(npar)
  fits <- fits[o]
  npar <- npar[o]
  loglik <- vapply(fits, function(f) f$loglik, numeric(1))
  k <- length(fits)
  nested <- c(NA, vapply(seq_len(k)[-1L], function(i)
    .fits_nested(fits[[i - 1L]], fits[[i]]), logical(1)))
  ll <- lapply(fits, .cluster_loglik)
  chisq <- chi_df <- p <- rep(NA_real_, k)
  vz <- matrix(NA_real_, k, 3L)
  reasons <- setNames(vapply(fits, .unranked_reason, ""), labels[o])
  untested <- .pairs_untested(reasons)
  for (i in seq_len(k)[-1L]) {
    if (untested[i]) {
      if (nested[i]) chi_df[i] <- npar[i] - npar[i - 1L]
    } else if (nested[i]) {
      chisq[i] <- 2 * (loglik[i] - loglik[i - 1L])
      chi_df[i] <- npar[i] - npar[i - 1L]
      if (chi_df[i] > 0)
        p[i] <- stats::pchisq(max(chisq[i], 0), chi_df[i], lower.tail = FALSE)
    } else {
      vz[i, ] <- .vuong_test(fits[[i]], fits[[i - 1L]], ll[[i]], ll[[i - 1L]])
    }
  }
  vp <- 2 * stats::pnorm(-abs(vz))
  table <- data.frame(npar = npar, AIC = -2 * loglik + 2 * npar,
                      BIC = -2 * loglik + log(nobs) * npar, logLik = loglik,
                      row.names = labels[o], check.names = FALSE)
  if (any(nested, na.rm = TRUE)) {
    table$Chisq <- chisq
    table$Df <- chi_df
    table$`Pr(>Chisq)` <- p
  }
  table$z <- vz[, 1L]
  table$`Pr(>|z|)` <- vp[, 1L]
  table$z_AIC <- vz[, 2L]
  table$`Pr(>|z_AIC|)` <- vp[, 2L]
  table$z_BIC <- vz[, 3L]
  table$`Pr(>|z_BIC|)` <- vp[, 3L]
  n_clusters <- fits[[1L]]$n_clusters
  weights <- fits[[1L]]$structure$weights
  heading <- c(
    if (any(nested, na.rm = TRUE))
      "Vuong tests of non-nested fits and likelihood-ratio tests of nested fits"
    else "Vuong test of non-nested fits",
    paste0("Each fit against the one above it, over ", n_clusters,
           " clusters (the independent units", if (!is.null(weights))
             paste0(", their prior weights summing to ", format(sum(weights))),
           "); a positive z favours the lower fit."),
    paste("z_AIC and z_BIC: with the Akaike and Schwarz corrections for the",
          "numbers of parameters."),
    if (n_clusters < .vuong_few_clusters)
      paste0("With ", n_clusters, " clusters the normal reference of z is ",
             "rough: read the p-values with care."),
    .unranked_heading(reasons),
    if (any(nested, na.rm = TRUE))
      paste("Likelihood-ratio test (Chisq) for the nested pairs:",
            paste(labels[o][which(nested)], collapse = ", "),
            "against the fit above."),
    "")
  heading <- c(heading[1L], unlist(lapply(heading[-1L], function(h)
    if (nzchar(h)) strwrap(h, width = getOption("width", 80L)) else h)))
  structure(table, heading = paste0(heading, collapse = "\n"),
            class = c("anova", "data.frame"))
}

# The Vuong statistic (Akaike-corrected) of the first fit of 'fits' over
# each of them, with its two-sided p-value: NA for the first and for fits
# whose clusters differ from the first's.
.vuong_against_first <- function(fits) {
  first <- fits[[1L]]
  l1 <- .cluster_loglik(first)
  z <- vapply(seq_along(fits), function(i) {
    if (i == 1L) return(NA_real_)
    f <- fits[[i]]
    if (f$n_clusters != first$n_clusters || f$nobs != first$nobs)
      return(NA_real_)
    .vuong_test(first, f, l1, .cluster_loglik(f))[["z_aic"]]
  }, numeric(1))
  list(z = z, p = 2 * stats::pnorm(-abs(z)))
}
