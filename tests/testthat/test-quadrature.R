# The Gauss-Hermite rule mapped to (0, 1) against the moments of the normal
# distribution and textbook rules, and the fits' choice of rule against
# lme4's exact log-likelihood of the normal random-intercept model.

normal_moment <- function(k) if (k %% 2 == 1) 0 else prod(seq_len(k / 2) * 2 - 1)

# sum(w z^k) against E[Z^k], to a tolerance relative to sum(w |z|^k) (the
# scale of the rounding errors, also for the odd moments, which are 0).
expect_moment <- function(w, z, k, tolerance, info) {
  scale <- sum(w * abs(z)^k)
  expect_lte(abs(sum(w * z^k) - normal_moment(k)), tolerance * scale,
            label = info)
}

test_that("gauss_hermite_unit integrates normal moments of degree 2n - 1 exactly", {
  # up to n = 22 no node is dropped: exact for every degree up to 2n - 1
  for (n in c(1, 2, 3, 5, 10, 22)) {
    q <- gauss_hermite_unit(n)
    expect_length(q$nodes, n)
    for (k in 0:(2 * n - 1))
      expect_moment(q$weights, q$z, k, 1e-11,
                    sprintf("n = %d, degree %d", n, k))
    # the same moments through the nodes on (0, 1), by R's normal quantile
    # (upper half by symmetry, 1 - node being exact there)
    z <- ifelse(q$nodes < 0.5, qnorm(q$nodes), -qnorm(1 - q$nodes))
    if (n <= 10)
      for (k in 0:(2 * n - 1))
        expect_moment(q$weights, z, k, 1e-8,
                      sprintf("qnorm(nodes), n = %d, degree %d", n, k))
  }
  # textbook 3-point rule: 0 and -+sqrt(3) with weights 2/3, 1/6
  q <- gauss_hermite_unit(3)
  expect_equal(q$z, c(-sqrt(3), 0, sqrt(3)), tolerance = 1e-15)
  expect_equal(q$weights, c(1, 4, 1) / 6, tolerance = 1e-14)
  # with the nodes beyond |z| = 8.29 dropped, the low moments are still
  # those of N(0, 1), up to the normal's own mass out there
  for (n in c(40, 100)) {
    q <- gauss_hermite_unit(n)
    for (k in 0:12)
      expect_moment(q$weights, q$z, k, 1e-8,
                    sprintf("n = %d, degree %d", n, k))
  }
})

test_that("gauss_hermite_unit has nodes strictly inside (0, 1) and weights summing to 1", {
  for (n in c(1, 2, 22, 23, 24, 25, 60, 120, 200)) {
    q <- gauss_hermite_unit(n)
    info <- paste("n =", n)
    expect_true(all(q$nodes > 0 & q$nodes < 1), info = info)
    expect_false(is.unsorted(q$nodes, strictly = TRUE), info = info)
    expect_true(all(q$weights > 0), info = info)
    expect_equal(sum(q$weights), 1, tolerance = 1e-14, info = info)
    expect_equal(q$nodes, pnorm(q$z), tolerance = 0, info = info)
    # symmetric about 1/2; only the pairs with |z| > 8.29 are dropped
    expect_equal(q$z, -rev(q$z), tolerance = 1e-14, info = info)
    expect_true(max(q$z) < 8.3, info = info)
    expect_true(length(q$nodes) <= n && length(q$nodes) %% 2 == n %% 2,
                info = info)
  }
  # a rule on (0, 1): the integral of the singular u^(-1/2) / 2 is 1
  q <- gauss_hermite_unit(60)
  expect_equal(sum(q$weights * 0.5 / sqrt(q$nodes)), 1, tolerance = 1e-6)
  for (bad in list(0, 2.5, NA, "10", c(2, 3)))
    expect_error(gauss_hermite_unit(bad), "'n' must be a positive integer")
  # accepted as a quadrature rule by the likelihood routines
  expect_true(is.finite(margin1factor_negloglik_grad(
    c(0.2, 0.7, 0.4), c(1, 1, 1), TRUE, c(1, 1, 2),
    pair_copula("clayton", par = 2), quadrature = gauss_hermite_unit(30))$negloglik))
})

test_that("rule 'auto' picks Gauss-Hermite for the Gaussian one-factor fit on Orthodont", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  o <- as.data.frame(nlme::Orthodont)
  m <- lme4::lmer(distance ~ 1 + (1 | Subject), data = o, REML = FALSE)
  fit <- fit_1factor(o$distance, o$Subject, "gaussian", rule = "auto")
  expect_equal(fit$quadrature$rule, "hermite")
  expect_lt(abs(fit$loglik - as.numeric(logLik(m))), 1e-5)
  expect_lt(fit$quadrature_error[["hermite"]], 1e-6)
  # Gauss-Legendre with the same nodes is off by about 0.01, and says so
  gl <- fit_1factor(o$distance, o$Subject, "gaussian", rule = "legendre")
  expect_equal(gl$quadrature$rule, "legendre")
  expect_gt(abs(gl$loglik - as.numeric(logLik(m))), 1e-3)
  expect_gt(gl$quadrature_error[["legendre"]], 1e-3)
})

test_that("rule 'auto' keeps Gauss-Legendre where it is the more accurate", {
  # strong tail dependence in clusters of 10: the peaked integrands that
  # Gauss-Legendre resolves better
  set.seed(11)
  d <- simulate_1factor(30, 10, pair_copula("clayton", par = 4),
                        quantile = function(u) qbinom(u, 1, 0.5))
  fit <- fit_1factor(d$y, d$cluster, "clayton", n_nodes = 30, rule = "auto")
  expect_equal(fit$quadrature$rule, "legendre")
  e <- fit$quadrature_error
  expect_lt(e[["legendre"]], e[["hermite"]])
  expect_error(fit_1factor(d$y, d$cluster, rule = "simpson"),
               "'rule' must be one of \"adaptive\", \"auto\", \"legendre\", \"hermite\"")
  expect_error(fit_bifactor(data.frame(a = d$y, b = d$y), d$cluster,
                            rule = NA),
               "'rule' must be one of")
})
