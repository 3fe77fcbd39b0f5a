# Fits and likelihoods whose kernels are evaluated at the edges of the unit
# square or under strong dependence: one extreme observation, a correlation
# near 1, a Frank parameter of several hundred.

test_that("one observation at z of about -9.8 leaves the Gaussian fit equal to lmer's", {
  skip_if_not_installed("lme4")
  set.seed(3)
  cl <- rep(1:40, each = 5)
  y <- 10 + rnorm(40, 0, 2)[cl] + rnorm(200, 0, 1)
  y[17] <- mean(y) - 13.5 * sd(y)
  m <- lme4::lmer(y ~ 1 + (1 | cl), REML = FALSE)
  fit <- fit_1factor(y, cl, "gaussian")
  est <- coef(fit)
  # the outlier's score lies about 2.5e-23 from 0 under the fitted margin
  expect_lt((y[17] - est[["mean"]]) / est[["sd"]], -9.5)
  expect_lt(abs(fit$loglik - as.numeric(logLik(m))), 1e-4)
  vc <- as.data.frame(lme4::VarCorr(m))
  expect_equal(est[["mean"]], unname(lme4::fixef(m)), tolerance = 1e-4)
  expect_equal(est[["sd"]] * est[["rho"]], vc$sdcor[vc$grp == "cl"], tolerance = 1e-3)
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
})

test_that("a Gaussian fit at rho = 0.995 has finite standard errors", {
  # the densities of rows far from a node underflow to 0 there; the gradient
  # must not turn that into 0/0
  set.seed(1)
  d <- simulate_1factor(50, 4, pair_copula("gaussian", par = 0.995),
                        quantile = function(u) qnorm(u, 3, 2))
  fit <- fit_1factor(d$y, d$cluster, "gaussian")
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.finite(se) & se > 0))
  expect_lt(abs(coef(fit)[["rho"]] - 0.995), 0.01)
})

test_that("the one-factor likelihood and its gradient hold for Frank at theta = 800", {
  set.seed(1)
  u <- runif(40)
  cl <- rep(1:8, each = 5)
  nll <- function(theta)
    margin1factor_negloglik_grad(u, rep(1, 40), TRUE, cl, pair_copula("frank", par = theta))
  for (theta in c(799.5, -799.5)) {  # central differences inside the bound
    r <- nll(theta)
    expect_true(is.finite(r$negloglik))
    step <- 0.5
    numeric_grad <- (nll(theta + step)$negloglik - nll(theta - step)$negloglik) / (2 * step)
    expect_equal(r$par_grad, numeric_grad, tolerance = 1e-6)
  }
})
