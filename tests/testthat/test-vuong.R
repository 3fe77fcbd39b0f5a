# anova() and compare_fits(): the likelihood-ratio test for nested fits,
# Vuong's test for the others, computed here by hand from the clusters'
# contributions.

set.seed(31)
vuong_data <- simulate_1factor(30, 5, pair_copula("gumbel", par = 1.8),
                               quantile = function(u) qnorm(u, 5, 2))
vuong_data$x <- rnorm(nrow(vuong_data))
vuong_fit <- function(...)
  fit_1factor(y ~ x, data = vuong_data, cluster = ~ cluster, ...)

test_that("Vuong's statistic and its corrected forms equal the hand computation", {
  a <- vuong_fit(family = "gumbel")
  b <- vuong_fit(family = "clayton")
  i <- vuong_fit(family = "independence")
  out <- anova(b, a)
  expect_match(attr(out, "heading"), "^Vuong test of non-nested fits")
  m <- cluster_loglik(a) - cluster_loglik(b)
  n <- length(m)
  omega <- sqrt(mean(m^2) - mean(m)^2)
  z <- sum(m) / (sqrt(n) * omega)
  # same numbers of parameters: the corrections vanish
  expect_equal(out$z[2], z)
  expect_equal(out$z_AIC[2], z)
  expect_equal(out$`Pr(>|z|)`[2], 2 * pnorm(-abs(z)))
  expect_true(is.na(out$z[1]))
  # against a fit with one parameter fewer the corrections differ
  m2 <- cluster_loglik(i) - cluster_loglik(b)
  # independence is nested in Clayton: likelihood-ratio test
  lr <- anova(i, b)
  expect_match(attr(lr, "heading"), "^Likelihood-ratio tests of nested fits")
  chisq <- 2 * (as.numeric(logLik(b)) - as.numeric(logLik(i)))
  expect_equal(lr$Chisq[2], chisq)
  expect_equal(lr$`Pr(>Chisq)`[2], pchisq(chisq, 1, lower.tail = FALSE))
  # a fit without a copula parameter against Clayton through the internal
  # test: p = 3 against 4
  v <- Talvreth:::.vuong_test(i, b)
  s2 <- sqrt(n) * sqrt(mean(m2^2) - mean(m2)^2)
  expect_equal(unname(v), c(sum(m2), sum(m2) + 1, sum(m2) + log(n) / 2) / s2)
  # a mixed list: likelihood ratio for the nested pair, Vuong for the other
  mixed <- anova(i, b, a)
  expect_match(attr(mixed, "heading"),
               "^Vuong tests of non-nested fits and likelihood-ratio tests")
  expect_equal(mixed$Chisq[2], chisq)
  expect_equal(mixed$z[3], z)
  printed <- capture.output(print(out))
  expect_match(printed[1], "Vuong test of non-nested fits")
  expect_match(capture.output(print(lr))[1],
               "Likelihood-ratio tests of nested fits")
})

test_that("the nestedness rule", {
  nested <- Talvreth:::.fits_nested
  g <- vuong_fit()
  g0 <- fit_1factor(y ~ 1, data = vuong_data, cluster = ~ cluster)
  t <- vuong_fit(family = "t")
  t4 <- vuong_fit(family = "t", df = 4)
  cl <- vuong_fit(family = "clayton")
  cl180 <- vuong_fit(family = "clayton", rotation = 180)
  i <- vuong_fit(family = "independence")
  # (the rule reads the fits' forms, not how well they fit: a t margin on
  # normal data warns about its degrees of freedom)
  tm <- suppressWarnings(vuong_fit(margin = "t"))
  cases <- list(
    list(i, cl, TRUE), list(i, g, TRUE), list(g0, g, TRUE),
    list(g, t, TRUE), list(t4, t, TRUE), list(g, tm, TRUE),
    list(cl, cl180, FALSE), list(g, cl, FALSE), list(cl, t, FALSE),
    list(t, g, FALSE), list(tm, g, FALSE))
  for (k in seq_along(cases))
    expect_identical(nested(cases[[k]][[1]], cases[[k]][[2]]),
                     cases[[k]][[3]], label = paste("case", k))
  # counts: Poisson in the negative binomial
  vuong_data$n <- rpois(nrow(vuong_data), 3)
  p <- suppressWarnings(fit_1factor(n ~ x, data = vuong_data,
                                    cluster = ~ cluster, margin = "poisson"))
  nb <- suppressWarnings(fit_1factor(n ~ x, data = vuong_data,
                                     cluster = ~ cluster, margin = "negbin"))
  expect_true(nested(p, nb))
  expect_false(nested(nb, p))
})

test_that("compare_fits() gives Vuong's Akaike-corrected statistic of the best fit over each other one", {
  fits <- list(gauss = vuong_fit(), gumbel = vuong_fit(family = "gumbel"),
               frank = vuong_fit(family = "frank"),
               indep = vuong_fit(family = "independence"))
  cmp <- do.call(compare_fits, fits)
  best <- fits[[cmp$model[1]]]
  expect_true(is.na(cmp$vuong_z[1]))
  for (k in 2:4) {
    other <- fits[[cmp$model[k]]]
    m <- cluster_loglik(best) - cluster_loglik(other)
    dp <- best$df - other$df
    z <- (sum(m) - dp) / (sqrt(length(m)) * sqrt(mean((m - mean(m))^2)))
    expect_equal(cmp$vuong_z[k], z, label = cmp$model[k])
    expect_equal(cmp$vuong_p[k], 2 * pnorm(-abs(z)))
  }
  expect_true(any(grepl("vuong_z", capture.output(print(cmp)))))
})
