# The quadrature error a fit reports, against the likelihood integrated by
# integrate(); fits whose error is large, or that failed, are not ranked.

# Binary clusters of three rows under a Joe copula at Kendall's tau 0.9:
# integrands that are nearly steps on the normal scale, which small fixed
# node counts resolve slowly and unevenly.
joe_binary <- function(seed) {
  set.seed(seed)
  simulate_1factor(30, 3, pair_copula("joe", par = 18.7387),
                   quantile = function(u) qbinom(u, 1, 0.5))
}

# The log-likelihood of a two-stage Joe fit of binary data (empirical
# margin), each cluster's integral over the factor v taken by integrate()
# with the textbook Joe h-function h(u | v) = (1 - v)^(th - 1) s^(1/th - 1)
# (1 - (1 - u)^th), s = (1 - u)^th + (1 - v)^th - (1 - u)^th (1 - v)^th.
joe_binary_loglik <- function(y, cluster, theta) {
  p0 <- mean(y == 0)
  h <- function(v) {
    a <- (1 - p0)^theta
    b <- (1 - v)^theta
    (1 - v)^(theta - 1) * (a + b - a * b)^(1 / theta - 1) * (1 - a)
  }
  ones <- tapply(y, cluster, sum)
  size <- tapply(y, cluster, length)
  patterns <- unique(data.frame(k = as.vector(ones), m = as.vector(size)))
  value <- vapply(seq_len(nrow(patterns)), function(i) {
    k <- patterns$k[i]
    m <- patterns$m[i]
    f <- function(v) h(v)^(m - k) * (1 - h(v))^k
    # the step of h in v lies near the root of h = 1/2: split there
    mid <- uniroot(function(v) h(v) - 0.5, c(1e-12, 1 - 1e-12),
                   tol = 1e-14)$root
    log(integrate(f, 0, mid, subdivisions = 2000L, rel.tol = 1e-12)$value +
          integrate(f, mid, 1, subdivisions = 2000L, rel.tol = 1e-12)$value)
  }, numeric(1))
  key <- paste(patterns$k, patterns$m)
  sum(value[match(paste(ones, size), key)])
}

test_that("the reported quadrature error exceeds the true error of hard fits", {
  # cases where the change from n to 2n nodes was 1.4 to 8.5 times below
  # the true error
  cases <- list(list(seed = 1, rule = "adaptive"),
                list(seed = 1, rule = "legendre"),
                list(seed = 1, rule = "hermite"),
                list(seed = 3, rule = "hermite"))
  for (case in cases) {
    d <- joe_binary(case$seed)
    fit <- suppressWarnings(fit_1factor(d$y, d$cluster, "joe", n_nodes = 10,
                                        rule = case$rule,
                                        margin = "empirical"))
    truth <- joe_binary_loglik(d$y, d$cluster, coef(fit)[["theta"]])
    error <- fit$quadrature_error[[case$rule]]
    info <- paste("seed", case$seed, case$rule)
    expect_gt(error, abs(fit$loglik - truth))
    # and it stays an estimate of the same order, not a blanket figure
    expect_lt(error, 20 * abs(fit$loglik - truth) + 0.01)
  }
})

test_that("the error estimate bounds differences that shrink, and says so when they do not", {
  est <- Talvreth:::.error_from_levels
  # exact rules: no error
  expect_identical(est(c(5, 5, 5)), 0)
  # geometric convergence at rate 1/4 from an error of 0.4: the value at n
  # is 0.4 from the limit
  v <- 10 + 0.4 * 0.25^(0:2)
  expect_gt(est(v), 0.4)
  expect_lt(est(v), 1.2)
  # one doubling that nearly cancels the last does not hide the error
  expect_gt(est(c(10.3, 10.2, 10.2001)), 0.3)
  # no convergence yet: a large figure
  expect_gt(est(c(10, 10.01, 11)), 9)
  # a rule that could not be evaluated
  expect_identical(est(c(10, NaN, 11)), Inf)
  # no third rule: three times the change
  expect_equal(est(c(10, 10.1, NA)), 0.3)
})

test_that("fits whose quadrature error is large are listed unranked and left out of tests", {
  d <- joe_binary(1)
  coarse <- suppressWarnings(fit_1factor(d$y, d$cluster, "joe", n_nodes = 5,
                                         rule = "hermite",
                                         margin = "empirical"))
  good <- fit_1factor(d$y, d$cluster, "gaussian", margin = "empirical",
                      rule = "legendre", n_nodes = 100)
  none <- fit_1factor(d$y, d$cluster, "independence", margin = "empirical")
  expect_gt(coarse$quadrature_error[["hermite"]], 1)
  expect_lt(good$quadrature_error[["legendre"]], 0.01)
  cmp <- compare_fits(coarse = coarse, good = good, none = none)
  expect_identical(cmp$model[3], "coarse")
  expect_true(is.na(cmp$delta_AIC[3]))
  expect_true(is.na(cmp$vuong_z[3]))
  expect_equal(cmp$delta_AIC[1:2], cmp$AIC[1:2] - min(cmp$AIC[1:2]))
  expect_named(attr(cmp, "not_ranked"), "coarse")
  out <- paste(capture.output(print(cmp)), collapse = " ")
  expect_match(gsub("\\s+", " ", out),
               "Not ranked: coarse (its estimated quadrature error", fixed = TRUE)
  # anova: no likelihood-ratio or Vuong test involves the coarse fit
  a <- anova(none, coarse)
  expect_true(all(is.na(a[["Pr(>Chisq)"]])))
  expect_match(attr(a, "heading"), "No test involves")
  a <- anova(good, coarse)
  expect_true(all(is.na(a$z)))
  expect_match(attr(a, "heading"), "Not ranked: coarse")
  # without it the tests are there
  expect_false(is.na(anova(none, good)[["Pr(>Chisq)"]][2]))
})

test_that("a Student t fit at rho = 1 no better than independence is a failed fit, not ranked", {
  set.seed(3)
  d <- simulate_1factor(12, 4, pair_copula("t", par = 0.5, par2 = 5),
                        quantile = qnorm)
  fit <- fit_1factor(d$y, d$cluster, "t", df = 5, margin = "normal")
  # the estimate moved to complete dependence, where the likelihood of
  # continuous data vanishes
  bad <- fit
  bad$copula$par <- 1 - 1e-12
  bad$warnings <- character(0)
  checked <- Talvreth:::.check_independence_1factor(bad)
  expect_match(checked$warnings, "bound of complete dependence (rho = 1)",
               fixed = TRUE)
  expect_false(any(grepl("is at the bound of no dependence", checked$warnings)))
  expect_true(is.na(checked$vcov["rho", "rho"]))
  cmp <- compare_fits(degenerate = checked, t = fit)
  expect_identical(cmp$model, c("t", "degenerate"))
  expect_named(attr(cmp, "not_ranked"), "degenerate")
  # an estimate at no dependence keeps its message
  gauss <- fit_1factor(d$y, d$cluster, "gaussian", margin = "normal")
  gauss$copula$par <- 0
  gauss$warnings <- character(0)
  expect_match(Talvreth:::.check_independence_1factor(gauss)$warnings,
               "is at the bound of no dependence")
})

test_that("adaptive rules of hundreds of nodes integrate narrow integrands", {
  # binary clusters under strong dependence: a narrow rule, whose outer
  # standard nodes have weights that underflow
  d <- joe_binary(1)
  p <- as.vector(table(d$y)) / length(d$y)
  u <- ifelse(d$y == 0, p[1], 1)
  f <- ifelse(d$y == 0, p[1], p[2])
  spec <- pair_copula("gaussian", par = 0.9959)
  fine <- margin1factor_negloglik_grad(u, f, FALSE, d$cluster, spec,
                                       quadrature = gauss_legendre(400))$negloglik
  for (n in c(480L, 1000L)) {
    nll <- margin1factor_negloglik_grad(u, f, FALSE, d$cluster, spec,
                                        quadrature = gauss_hermite_adaptive(n))$negloglik
    expect_true(is.finite(nll), info = paste(n, "nodes"))
    expect_equal(nll, fine, tolerance = 1e-6,
                 info = paste(n, "nodes"))
  }
})
