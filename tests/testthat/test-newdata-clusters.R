# Cluster factors of new data are read with the cluster formula the fit was
# given, whatever has become of the call's expression since: a fit made in
# a loop over cluster variables, or through a wrapper function, groups new
# data by its own variable.

test_that("new data are grouped by the fit's own cluster formula", {
  set.seed(8)
  d <- data.frame(g = rep(1:12, each = 4), h = rep(1:24, each = 2),
                  x1 = rnorm(48))
  d$y <- 1 + 0.5 * d$x1 + rnorm(12)[d$g] + rnorm(48)
  fits <- list()
  for (cv in c("g", "h"))
    fits[[cv]] <- fit_1factor(y ~ x1, data = d, n_nodes = 5,
                              cluster = as.formula(paste("~", cv)))
  nd <- data.frame(g = rep(101:103, each = 4), h = rep(201:206, each = 2),
                   x1 = rnorm(12), y = rnorm(12))
  wrap <- function(...) fit_1factor(...)
  through_wrapper <- wrap(y ~ x1, data = d, cluster = ~ g, n_nodes = 5)
  for (case in list(list(fits$g, "101"), list(fits$h, "201"),
                    list(through_wrapper, "101"))) {
    fit <- case[[1]]
    p <- predict(fit, newdata = nd, type = "factor")
    by <- all.vars(fit$cluster_formula)
    expect_identical(p$cluster, as.character(unique(nd[[by]])))
    expect_identical(p$cluster[1], case[[2]])
    # the same posterior as the new clusters' rows alone, under the normal
    # model the posterior of a normal random intercept: its median for a
    # cluster of rows with residuals r is the shrunken mean of r over the
    # fit's sd and correlation
    cf <- cluster_factors(fit, newdata = nd)
    expect_identical(cf$cluster, p$cluster)
  }
  # a Gaussian copula with a normal margin: the posterior median of the
  # factor on the normal scale is rho * sum(r) / sigma / (1 + (n - 1) rho^2)
  fit <- fits$g
  est <- coef(fit)
  r <- (nd$y - est[["(Intercept)"]] - est[["x1"]] * nd$x1) / est[["sigma"]]
  rho <- est[["rho"]]
  sums <- tapply(r, nd$g, sum)
  expected <- rho * sums / (1 + (4 - 1) * rho^2)
  p <- predict(fit, newdata = nd, type = "factor")
  expect_equal(p$normal, unname(as.vector(expected)), tolerance = 1e-3)
})
