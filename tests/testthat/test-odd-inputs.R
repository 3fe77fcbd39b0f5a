# Odd inputs that gave NaN, R's internal messages or a crash of a table:
# large adaptive rules, margins that their covariates fit exactly, sizes of
# simulations beyond R's integers, one fit compared with itself.

# The one-factor Gaussian copula of continuous scores in closed form: the
# normal scores of a cluster of m rows are multivariate normal with unit
# variances and correlations rho^2, whose log-density less that of m
# independent normals is the copula's log-likelihood.
gaussian_copula_loglik <- function(u, cluster, rho) {
  z <- qnorm(u)
  sum(vapply(split(z, cluster), function(zk) {
    m <- length(zk)
    S <- matrix(rho^2, m, m)
    diag(S) <- 1
    ch <- chol(S)
    q <- backsolve(ch, zk, transpose = TRUE)
    -sum(log(diag(ch))) - sum(q^2) / 2 + sum(zk^2) / 2
  }, numeric(1)))
}

test_that("adaptive rules of many nodes give the exact Gaussian likelihood", {
  set.seed(3)
  cluster <- rep(1:12, times = rep(2:5, 3))
  n <- length(cluster)
  rho <- 0.6
  u <- pnorm(rho * rnorm(12)[cluster] + sqrt(1 - rho^2) * rnorm(n))
  spec <- pair_copula("gaussian", par = rho)
  exact <- -gaussian_copula_loglik(u, cluster, rho)
  # from about 400 nodes the outer weights underflow to 0, and from 516
  # the values were NaN
  for (n_nodes in c(15, 515, 516, 1000)) {
    rule <- gauss_hermite_adaptive(n_nodes)
    one <- margin1factor_negloglik_grad(matrix(u), matrix(1, n, 1), TRUE,
                                        cluster, spec, quadrature = rule)
    bi <- bifactor_negloglik(matrix(u), NULL, NULL, TRUE, cluster, spec,
                             pair_copula("gaussian", par = 0.3),
                             quadrature = rule)
    expect_equal(one$negloglik, exact, tolerance = 1e-8,
                 label = paste("one-factor,", n_nodes, "nodes"))
    expect_equal(as.numeric(bi), exact, tolerance = 1e-8,
                 label = paste("bi-factor,", n_nodes, "nodes"))
    expect_equal(rule$n_nodes, as.integer(n_nodes))
    expect_equal(sum(rule$weights), 1, tolerance = 1e-14)
  }
})

test_that("adaptive rules of many nodes give the exact likelihood of clusters of one row", {
  # a cluster of one discrete row has the probability u_upper - u_lower
  # under every copula: the factor integrates out of h(u | v) exactly
  set.seed(8)
  y <- rpois(40, 1.5)
  cdf <- ecdf(y)
  up <- cdf(y)
  lo <- cdf(y - 1)
  exact <- -sum(log(up - lo))
  rules <- lapply(c(500, 1000, 2000), gauss_hermite_adaptive)
  for (spec in list(pair_copula("galambos", par = 3),
                    pair_copula("gumbel", par = 6),
                    pair_copula("clayton", par = 8))) {
    # the small scales of these rules put nodes of 2000 at 62 standard
    # deviations and the weights' ratios beyond the doubles (Inf before)
    for (rule in rules) {
      r <- margin1factor_negloglik_grad(matrix(up), matrix(up - lo), FALSE,
                                        seq_along(y), spec, quadrature = rule)
      expect_equal(r$negloglik, exact, tolerance = 1e-9,
                   label = paste(spec$name, rule$n_nodes, "nodes"))
    }
  }
})

test_that("a fit with 520 nodes (1040 for its error estimate) has the exact likelihood", {
  set.seed(4)
  d <- data.frame(g = rep(1:15, each = 4), x = rnorm(60))
  d$y <- 0.5 * d$x + rnorm(15)[d$g] + rnorm(60)
  fit <- suppressWarnings(fit_1factor(y ~ x, ~ g, data = d, margin = "normal",
                                      n_nodes = 520))
  # Gaussian copula with a normal margin: the multivariate normal
  # log-likelihood at the estimates
  co <- coef(fit)
  e <- (d$y - co[["(Intercept)"]] - co[["x"]] * d$x) / co[["sigma"]]
  exact <- gaussian_copula_loglik(pnorm(e), d$g, co[["rho"]]) +
    sum(dnorm(e, log = TRUE)) - nrow(d) * log(co[["sigma"]])
  expect_equal(fit$loglik, exact, tolerance = 1e-8)
})

test_that("a margin that its covariates fit exactly stops with a clear message", {
  set.seed(5)
  d <- data.frame(g = rep(1:4, each = 3), x = rnorm(12))
  d$y <- exp(d$x + rnorm(12))
  d$same <- log(d$y)
  cases <- list(
    list(y ~ x, d[1:2, ], "normal"),
    list(y ~ x, d[1:2, ], "t"),
    list(y ~ x, d[1:2, ], "lognormal"),
    list(y ~ same, d, "lognormal"),
    list(log(y) ~ same, d, "normal"),
    list(log(y) ~ same, d, "t"))
  for (case in cases) {
    e <- tryCatch(fit_1factor(case[[1]], ~ g, data = case[[2]], margin = case[[3]]),
                  error = function(e) e)
    label <- paste(deparse(case[[1]]), case[[3]], nrow(case[[2]]), "rows")
    expect_s3_class(e, "error")
    expect_null(conditionCall(e), label = label)
    expect_match(conditionMessage(e), "'y': the covariates fit the response .* exactly",
                 info = label)
  }
  # one row more leaves a scale to estimate
  fit <- suppressWarnings(fit_1factor(y ~ x, ~ g, data = d[1:3, ], margin = "normal"))
  expect_true(is.finite(fit$loglik))
})

test_that("simulations of more rows than R's integers index stop with a clear message", {
  gauss <- pair_copula("gaussian", par = 0.5)
  cases <- list(
    quote(simulate_1factor(1, 1e12, gauss)),
    quote(simulate_1factor(1e12, 1, gauss)),
    quote(simulate_1factor(2, c(2^31, 1), gauss)),
    quote(simulate_1factor(3, 2^30, gauss)),
    quote(simulate_bifactor(1, 1e12, 2, gauss, gauss)))
  # the scores of all responses are one matrix
  e <- tryCatch(simulate_bifactor(5, 3, 1e12, gauss, gauss), error = function(e) e)
  expect_match(conditionMessage(e), "'n_resp' gives 1.5e\\+13 scores")
  expect_null(conditionCall(e))
  for (case in cases) {
    e <- tryCatch(eval(case), error = function(e) e)
    expect_s3_class(e, "error")
    expect_null(conditionCall(e), label = deparse(case))
    expect_match(conditionMessage(e), "'n_clusters' and 'cluster_size' give .* rows",
                 info = deparse(case))
  }
})

test_that("anova() of a fit with itself is a table of two rows", {
  set.seed(6)
  d <- data.frame(g = rep(1:10, each = 3), x = rnorm(30))
  d$y <- d$x + rnorm(10)[d$g] + rnorm(30)
  fit <- fit_1factor(y ~ x, ~ g, data = d, margin = "normal")
  tab <- anova(fit, fit)
  expect_equal(nrow(tab), 2L)
  expect_equal(anyDuplicated(rownames(tab)), 0L)
  expect_equal(tab$logLik, rep(logLik(fit)[1], 2))
  expect_equal(tab$Chisq[2], 0)
})

test_that("a likelihood routine's value that is not finite comes with a warning", {
  # scores of 1e-300 lie within the open interval the checks accept, but
  # beyond what the kernels and the rules resolve: the value was NaN,
  # silently
  set.seed(2)
  cl <- rep(1:5, each = 3)
  u <- matrix(runif(45), 15, 3) * 1e-300
  gauss <- pair_copula("gaussian", par = 0.5)
  calls <- list(
    quote(bifactor_negloglik(u, NULL, NULL, TRUE, cl, gauss,
                             pair_copula("gaussian", par = 0.6),
                             quadrature = gauss_hermite_adaptive(15))),
    quote(bifactor_negloglik(u, NULL, NULL, TRUE, cl,
                             pair_copula("plackett", par = 0.2),
                             pair_copula("gaussian", par = 0.6),
                             quadrature = gauss_hermite_adaptive(15))),
    quote(margin1factor_negloglik_grad(u[, 1], rep(1, 15), TRUE, cl,
                                       pair_copula("clayton", par = 2),
                                       quadrature = 25)$negloglik))
  for (call in calls) {
    warned <- character()
    value <- withCallingHandlers(eval(call), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_true(is.finite(value) || any(grepl("not a finite number", warned)),
                label = deparse(call)[1])
  }
})

test_that("methods stop with a message naming the argument at fault", {
  set.seed(6)
  d <- data.frame(g = rep(1:10, each = 3), x = rnorm(30))
  d$y <- d$x + rnorm(10)[d$g] + rnorm(30)
  d$y2 <- d$y + rnorm(30)
  d$y3 <- rnorm(30)
  fit <- fit_1factor(y ~ x, ~ g, data = d, margin = "normal")
  bf <- suppressWarnings(fit_bifactor(list(y ~ x, y2 ~ 1, y3 ~ 1), ~ g, data = d,
                                      margin = "normal", n_nodes = 5, row_nodes = 3))
  cases <- list(
    # R's "cannot allocate vector of size 480 Gb" before
    list(quote(simulate(fit, nsim = 2^31)), "'nsim' gives .* simulated responses"),
    # "'u_upper' must have at least one row", an argument the user never gave
    list(quote(predict(fit, newdata = d[0, ], type = "factor")), "'newdata' has no rows"),
    list(quote(cluster_factors(fit, newdata = d[0, ])), "'newdata' has no rows"),
    # "non-conformable arguments" and, from augment(), "length of 'dimnames'
    # [2] not equal to array extent"
    list(quote(predict(fit, newdata = transform(d, x = as.character(x)))),
         "'newdata': variable 'x' was fitted with type \"numeric\" but type \"character\""),
    list(quote(cluster_factors(fit, newdata = transform(d, x = as.character(x)))),
         "'newdata': variable 'x' was fitted with type \"numeric\""),
    # "argument 7 matches multiple formal arguments"
    list(quote(update(bf, family = "frank")),
         "'family' abbreviates several arguments of fit_bifactor\\(\\): 'family_cluster', 'family_row'"))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = function(e) e)
    label <- deparse(case[[1]])
    expect_s3_class(e, "error")
    expect_null(conditionCall(e), label = label)
    expect_match(conditionMessage(e), case[[2]], info = label)
  }
  # numbers given as integers still predict
  nd <- transform(d[1:4, ], x = as.integer(round(x)))
  expect_equal(unname(predict(fit, newdata = nd)),
               coef(fit)[["(Intercept)"]] + coef(fit)[["x"]] * nd$x)
  # an abbreviation of one argument still works
  expect_equal(update(fit, fam = "frank")$copula$name, "frank")
})

test_that("a covariate whose squares overflow stops with a message naming it", {
  set.seed(9)
  d <- data.frame(g = rep(1:10, each = 3), x = rnorm(30))
  d$y <- d$x + rnorm(10)[d$g] + rnorm(30)
  d$y2 <- d$y + rnorm(30)
  d$y3 <- rnorm(30)
  d$b <- as.integer(d$y > 0)
  d$x <- d$x * 1e300
  # "initial value in 'vmmin' is not finite" (fit_1factor) and a fit of
  # log-likelihood -Inf (fit_bifactor) before
  cases <- list(
    quote(fit_1factor(y ~ x, ~ g, data = d, margin = "normal")),
    quote(fit_1factor(b ~ x, ~ g, data = d, margin = "binomial")),
    quote(fit_bifactor(cbind(y, y2, y3) ~ x, ~ g, data = d, margin = "normal",
                       n_nodes = 5, row_nodes = 3)))
  for (case in cases) {
    e <- tryCatch(eval(case), error = function(e) e)
    expect_s3_class(e, "error")
    expect_null(conditionCall(e), label = deparse(case)[1])
    expect_match(conditionMessage(e), "the covariate 'x' holds values too large in size",
                 info = deparse(case)[1])
  }
})
