# compare_families() in the spellings of fit_1factor(): a formula with the
# clusters as its grouping term, data, subset and weights evaluated in data.
# Each row of the comparison is the fit that fit_1factor() gives alone.

test_that("compare_families() takes y ~ x + (1 | g) as fit_1factor() does", {
  set.seed(41)
  d <- simulate_1factor(15, 4, pair_copula("clayton", par = 1.5),
                        quantile = function(u) qnorm(u, 2, 1))
  d$x <- rnorm(nrow(d))
  d$w <- c(1, 2, 3)[d$cluster %% 3 + 1]
  families <- c("gaussian", "clayton", "gumbel:180")
  cases <- list(
    bar = list(args = list(y ~ x + (1 | cluster), data = d)),
    cluster_formula = list(args = list(y ~ x, cluster = ~ cluster, data = d)),
    subset_weights = list(args = list(y ~ x + (1 | cluster), data = d,
                                      subset = quote(x > -1.5),
                                      weights = quote(w))))
  for (name in names(cases)) {
    a <- cases[[name]]$args
    cmp <- do.call(compare_families,
                   c(a, list(families = families, margin = "normal",
                             n_nodes = 20)))
    fits <- attr(cmp, "fits")
    expect_setequal(names(fits), families)
    for (f in families) {
      parts <- strsplit(f, ":", fixed = TRUE)[[1]]
      alone <- do.call(fit_1factor, c(a, list(
        family = parts[1], rotation = if (length(parts) > 1) as.numeric(parts[2]) else 0,
        margin = "normal", n_nodes = 20)))
      expect_equal(fits[[f]]$loglik, alone$loglik, tolerance = 1e-7,
                   label = paste(name, f))
      expect_equal(coef(fits[[f]]), coef(alone), tolerance = 1e-5,
                   label = paste(name, f))
    }
  }
  expect_equal(nobs(attr(cmp, "fits")[[1]]), sum(d$x > -1.5))
  # typed as a user types them, the expressions unevaluated
  typed <- compare_families(y ~ x + (1 | cluster), data = d,
                            families = "clayton", margin = "normal",
                            n_nodes = 20, subset = x > -1.5, weights = w)
  expect_equal(typed$logLik, attr(cmp, "fits")[["clayton"]]$loglik,
               tolerance = 1e-7)
  expect_error(compare_families(d$y, families = "gaussian"),
               "'cluster' is required")
})
