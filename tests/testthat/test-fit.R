# Model fits: parameter recovery on simulated data, the Gaussian one-factor
# model against the equivalent normal random-intercept model, prediction of
# cluster factors against its closed form in the Gaussian case.

within_3se <- function(fit, truth, label) {
  est <- coef(fit)[names(truth)]
  se <- sqrt(diag(vcov(fit)))[names(truth)]
  expect_true(all(is.finite(se) & se > 0), label = paste(label, "SE"))
  expect_true(all(abs(est - truth) < 3 * se),
              label = paste0(label, ": estimates ",
                             paste(signif(est, 4), collapse = ", "), " SE ",
                             paste(signif(se, 3), collapse = ", ")))
}

test_that("one-factor fits recover the parameters of continuous and binary data", {
  cases <- list(
    list("gaussian", 0.6, "normal", 101), list("clayton", 2, "normal", 102),
    list("gumbel", 2, "normal", 103), list("gaussian", 0.6, "binary", 104),
    list("clayton", 2, "binary", 105), list("gumbel", 2, "binary", 106),
    list("huesler-reiss", 1.5, "binary", 107))
  for (cs in cases) {
    set.seed(cs[[4]])
    spec <- pair_copula(cs[[1]], par = cs[[2]])
    normal <- cs[[3]] == "normal"
    q <- if (normal) function(u) qnorm(u, 3, 2) else
      function(u) qbinom(u, 1, 0.4)
    d <- simulate_1factor(if (normal) 50 else 80, 5, spec, quantile = q)
    fit <- fit_1factor(d$y, d$cluster, family = cs[[1]], n_nodes = 30)
    truth <- setNames(cs[[2]], if (cs[[1]] == "gaussian") "rho" else "theta")
    if (normal) truth <- c(mean = 3, sd = 2, truth)
    within_3se(fit, truth, paste(cs[[1]], cs[[3]]))
    expect_equal(fit$margin$type, if (normal) "normal" else "empirical")
    expect_equal(attr(logLik(fit), "df"), if (normal) 3 else 2)
  }
})

test_that("the Gaussian one-factor fit is lme4's random-intercept fit", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  o <- as.data.frame(nlme::Orthodont)
  fit <- fit_1factor(o$distance, o$Subject, "gaussian", n_nodes = 80)
  m <- lme4::lmer(distance ~ 1 + (1 | Subject), data = o, REML = FALSE)
  vc <- as.data.frame(lme4::VarCorr(m))
  est <- coef(fit)
  sd_b <- est[["sd"]] * abs(est[["rho"]])
  sd_e <- est[["sd"]] * sqrt(1 - est[["rho"]]^2)
  expect_equal(est[["mean"]], unname(lme4::fixef(m)), tolerance = 1e-4)
  expect_equal(sd_b, vc$sdcor[vc$grp == "Subject"], tolerance = 2e-3)
  expect_equal(sd_e, vc$sdcor[vc$grp == "Residual"], tolerance = 2e-3)
  expect_lt(abs(fit$loglik - as.numeric(logLik(m))), 5e-3)
})

test_that("the independence model has the margins' log-likelihood", {
  set.seed(31)
  y <- rnorm(40, 1, 3)
  cl <- rep(1:10, 4)
  fit <- fit_1factor(y, cl, "independence", margin = "normal")
  s <- sqrt(mean((y - mean(y))^2))
  expect_equal(fit$loglik, sum(dnorm(y, mean(y), s, log = TRUE)))
  expect_equal(unname(coef(fit)), c(mean(y), s))
  b <- rbinom(40, 1, 0.3)
  fit <- fit_1factor(b, cl, "independence")
  p <- mean(b)
  expect_equal(fit$loglik, sum(dbinom(b, 1, p, log = TRUE)))
})

test_that("predicted Gaussian factors are the posterior medians of the normal model", {
  set.seed(32)
  d <- simulate_1factor(12, 4, pair_copula("gaussian", par = 0.7),
                        quantile = function(u) qnorm(u, 10, 3))
  fit <- fit_1factor(d$y, d$cluster, n_nodes = 30)
  p <- predict(fit, type = "factor")
  est <- coef(fit)
  z <- (d$y - est[["mean"]]) / est[["sd"]]
  rho <- est[["rho"]]
  sums <- tapply(z, d$cluster, sum)
  post_mean <- rho * sums / (1 - rho^2 + 4 * rho^2)
  expect_equal(p$cluster, as.character(1:12))
  expect_equal(p$uniform, as.vector(pnorm(post_mean)), tolerance = 2e-3)
  expect_equal(p$normal, qnorm(p$uniform))
})

test_that("the bi-factor fit recovers mixed continuous, binary and ordinal data", {
  set.seed(41)
  d <- simulate_bifactor(50, 3, 3, pair_copula("gaussian", par = 0.6),
                         list(pair_copula("gaussian", par = 0.5),
                              pair_copula("gaussian", par = 0.6),
                              pair_copula("gaussian", par = 0.5)),
                         quantile = list(function(u) qnorm(u, 2, 1),
                                         function(u) qbinom(u, 1, 0.5),
                                         function(u) qbinom(u, 2, 0.5)))
  fit <- fit_bifactor(d[c("y1", "y2", "y3")], d$cluster, n_nodes = 10)
  truth <- c(cluster.y1 = 0.6, cluster.y2 = 0.6, cluster.y3 = 0.6,
             row.y1 = 0.5, row.y2 = 0.6, row.y3 = 0.5)
  within_3se(fit, truth, "bi-factor")
  expect_equal(vapply(fit$margins, `[[`, "", "type"),
               c(y1 = "normal", y2 = "empirical", y3 = "empirical"))
  expect_equal(attr(logLik(fit), "df"), 6 + 2 + 1 + 2)
  p <- predict(fit, type = "factor", grid_size = 100)
  expect_gt(cor(p$uniform, attr(d, "cluster_factors")), 0.7)
})

test_that("compare_families ranks fits by AIC and reports every fit", {
  set.seed(51)
  d <- simulate_1factor(40, 4, pair_copula("clayton", par = 3),
                        quantile = function(u) qnorm(u))
  cmp <- compare_families(d$y, d$cluster, c("gaussian", "clayton", "gumbel:180"),
                          n_nodes = 25)
  expect_s3_class(cmp, "talvreth_comparison")
  expect_equal(nrow(cmp), 3L)
  expect_true(all(diff(cmp$AIC) >= 0))
  expect_equal(cmp$delta_AIC[1], 0)
  fits <- attr(cmp, "fits")
  expect_equal(cmp$logLik, vapply(fits, function(f) f$loglik, 0), ignore_attr = TRUE)
  expect_equal(cmp$AIC, vapply(fits, AIC, 0), ignore_attr = TRUE)
  expect_output(print(cmp), "clayton")
  expect_output(print(summary(fits[[1]])), "Std. Error")
})
