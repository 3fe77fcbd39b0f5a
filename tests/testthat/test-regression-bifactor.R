# Regression margins of the bi-factor model: with Gaussian copulas at both
# levels and normal margins the model is multivariate normal, its
# log-likelihood a closed form computed here cluster by cluster; the
# gradient of the joint objective is that of central differences; errors
# name the arguments.

# Three responses on clusters of unequal sizes, with covariates.
bifactor_regression_data <- function(sizes = c(3, 5, 4, 2, 6, 4, 3, 5)) {
  set.seed(11)
  id <- rep(seq_along(sizes), sizes)
  n <- length(id)
  w0 <- rnorm(length(sizes))[id]
  w1 <- rnorm(n)
  l0 <- c(0.6, 0.5, 0.7)
  l1 <- c(0.5, 0.6, 0.4)
  z <- sapply(1:3, function(i) l0[i] * w0 + sqrt(1 - l0[i]^2) *
                (l1[i] * w1 + sqrt(1 - l1[i]^2) * rnorm(n)))
  x1 <- rnorm(n)
  x2 <- runif(n)
  data.frame(id = id, x1 = x1, x2 = x2,
             y1 = 1 + 0.5 * x1 + 2 * z[, 1],
             y2 = -1 + 0.8 * x2 + 0.5 * z[, 2],
             y3 = 3 - 0.3 * x1 + z[, 3],
             b2 = as.integer(z[, 2] + 0.5 * x2 > 0.2),
             o3 = cut(z[, 3] + 0.4 * x1, c(-Inf, -0.5, 0.5, Inf),
                      ordered_result = TRUE))
}

# Log-likelihood of the Gaussian bi-factor model with normal margins: the
# normal scores of a cluster's cells (rows by responses) are multivariate
# normal with correlation l0_i l0_j between cells of different rows, and
# l0_i l0_j + sqrt((1 - l0_i^2) (1 - l0_j^2)) l1_i l1_j between the
# responses of one row (l0, l1: the cluster- and row-level correlations).
gaussian_bifactor_loglik <- function(y, mu, sigma, l0, l1, id) {
  k <- ncol(y)
  within <- tcrossprod(l0) + tcrossprod(sqrt(1 - l0^2) * l1)
  diag(within) <- 1
  between <- tcrossprod(l0)
  sum(vapply(split(seq_along(id), id), function(rows) {
    m <- length(rows)
    R <- kronecker(matrix(1, m, m), between) +
      kronecker(diag(m), within - between)
    S <- rep(sigma, m) * t(rep(sigma, m) * R)
    e <- as.vector(t(y[rows, , drop = FALSE] - mu[rows, , drop = FALSE]))
    U <- chol(S)
    q <- backsolve(U, e, transpose = TRUE)
    -0.5 * sum(q^2) - sum(log(diag(U))) - 0.5 * length(e) * log(2 * pi)
  }, numeric(1)))
}

test_that("normal margins with Gaussian copulas: the multivariate normal ML", {
  d <- bifactor_regression_data()
  fit <- fit_bifactor(list(y1 ~ x1, y2 ~ x2, y3 ~ x1), data = d,
                      cluster = ~ id, margin = "normal", n_nodes = 5,
                      row_nodes = 3)
  X <- list(cbind(1, d$x1), cbind(1, d$x2), cbind(1, d$x1))
  y <- as.matrix(d[c("y1", "y2", "y3")])
  # parameters: (beta of each response, log sigma, atanh l0, atanh l1)
  unpack <- function(p) {
    beta <- split(p[1:6], rep(1:3, each = 2))
    list(mu = sapply(1:3, function(i) drop(X[[i]] %*% beta[[i]])),
         sigma = exp(p[7:9]), l0 = tanh(p[10:12]), l1 = tanh(p[13:15]))
  }
  ll <- function(p) {
    u <- unpack(p)
    gaussian_bifactor_loglik(y, u$mu, u$sigma, u$l0, u$l1, d$id)
  }
  est <- coef(fit)
  at_fit <- c(est[c("y1.(Intercept)", "y1.x1", "y2.(Intercept)", "y2.x2",
                    "y3.(Intercept)", "y3.x1")],
              log(est[c("y1.sigma", "y2.sigma", "y3.sigma")]),
              atanh(est[c("cluster.y1", "cluster.y2", "cluster.y3")]),
              atanh(est[c("row.y1", "row.y2", "row.y3")]))
  expect_equal(fit$loglik, ll(at_fit), tolerance = 1e-6)
  ref <- optim(at_fit, function(p) -ll(p), method = "BFGS",
               control = list(reltol = 1e-12, maxit = 1000))
  expect_equal(fit$loglik, -ref$value, tolerance = 1e-7)
  expect_equal(unname(at_fit), unname(ref$par), tolerance = 1e-3)
  expect_match(fit$method, "joint maximum likelihood")
  expect_s3_class(fit, c("fit_bifactor", "talvreth_fit"))
  expect_equal(nobs(fit), nrow(d))
  expect_equal(fit$df, 15)
  expect_true(all(is.finite(sqrt(diag(vcov(fit))))))
  expect_output(print(fit), "joint maximum likelihood")
})

test_that("the common right-hand side and two-stage fits", {
  d <- bifactor_regression_data()
  fit <- fit_bifactor(cbind(y1, y2, y3) ~ x1, data = d, cluster = ~ id,
                      family_row = "independence", margin = "normal",
                      method = "two-stage", n_nodes = 5, row_nodes = 3)
  expect_match(fit$method, "two-stage")
  expect_output(print(fit), "two-stage")
  # the margins are those of lm() (maximum likelihood sigma)
  for (v in c("y1", "y2", "y3")) {
    ref <- lm(d[[v]] ~ d$x1)
    expect_equal(unname(coef(fit)[paste0(v, c(".(Intercept)", ".x1"))]),
                 unname(coef(ref)), tolerance = 1e-6)
    expect_equal(coef(fit)[[paste0(v, ".sigma")]],
                 sqrt(mean(residuals(ref)^2)), tolerance = 1e-6)
  }
  expect_named(fit$formula, c("y1", "y2", "y3"))
})

test_that("the joint objective's gradient is that of central differences", {
  skip_if_not_installed("numDeriv")
  d <- bifactor_regression_data()
  models <- Talvreth:::.bifactor_regression_data(
    list(y1 ~ x1, b2 ~ x2, o3 ~ x1), d, ~ id,
    c("normal", "binomial", "ordinal"), c(NA, "probit", "logit"))$models
  parts <- lapply(models, function(m)
    Talvreth:::.free_margin(m$model, m$d, m$model$start(m$d)))
  specs_cluster <- list(pair_copula("gumbel", par = 1.5),
                        pair_copula("gaussian", par = 0.5),
                        pair_copula("frank", par = 3))
  specs_row <- list(pair_copula("clayton", par = 0.8),
                    pair_copula("t", par = 0.4, par2 = 5),
                    pair_copula("gaussian", par = 0.3))
  copula <- Talvreth:::.bifactor_copula_map(specs_cluster, specs_row,
                                            names(models))
  structure <- Talvreth:::.check_cluster(d$id, nrow(d))
  theta <- c(unlist(lapply(parts, `[[`, "start")), copula$start) + 0.05
  for (rule in list(Talvreth:::.make_rule("legendre", 12),
                    Talvreth:::.make_rule("adaptive", 7, 5))) {
    obj <- Talvreth:::.bifactor_joint_objective(parts, copula, structure, rule)
    if (inherits(rule, "adaptive_rule")) {
      obj$value(theta)  # the rules searched here, then held fixed
      rule$warm$frozen <- TRUE
    }
    got <- obj$eval(theta)
    expect_equal(got$value, obj$value(theta), tolerance = 1e-12)
    # the row factor's rules, adapted to each row, move with the scores,
    # which the cells' derivatives ignore: an error of the order of that
    # rule's quadrature error (5 nodes here); exact under a fixed rule
    expect_equal(got$gradient, numDeriv::grad(obj$value, theta),
                 tolerance = if (rule$rule == "legendre") 1e-6 else 2e-2,
                 info = rule$rule)
  }
})

test_that("errors of the formula interface name the argument", {
  d <- bifactor_regression_data()
  cases <- list(
    list(quote(fit_bifactor(y1 ~ x1, data = d, cluster = ~ id)),
         "'y': a formula of several responses has them bound"),
    list(quote(fit_bifactor(list(y1 ~ x1), data = d, cluster = ~ id)),
         "'y' must give at least two responses; for one response use fit_1factor"),
    list(quote(fit_bifactor(list(y1 ~ x1, ~ x2), data = d, cluster = ~ id)),
         "every formula of the list must be two-sided"),
    list(quote(fit_bifactor(cbind(y1, y2) ~ x1, data = d, cluster = ~ nope)),
         "'cluster': variable 'nope' not found in 'data'"),
    list(quote(fit_bifactor(cbind(y1, y2) ~ zz, data = d, cluster = ~ id)),
         "'formula': variable 'zz' not found in 'data' \\(response y1\\)"),
    list(quote(fit_bifactor(cbind(y1, y2) ~ x1, data = d, cluster = ~ id,
                            margin = c("normal", "normal", "normal"))),
         "'margin' must have one value for all responses or one per response"),
    list(quote(fit_bifactor(cbind(y1, b2) ~ x1, data = d, cluster = ~ id,
                            margin = c("normal", "binomial"),
                            link = "cloglog")),
         "'link' must be one of"),
    list(quote(fit_bifactor(cbind(y1, y2) ~ x1, data = d, cluster = ~ id,
                            method = "fast")),
         "'method' must be \"joint\" or \"two-stage\""),
    list(quote(fit_bifactor(d[c("y1", "y2")], d$id, data = d)),
         "'data' is used with formulas only"),
    list(quote(fit_bifactor(cbind(y1, y2) ~ x1, data = d)),
         "'cluster' is required"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("a bi-factor refit with more nodes starts from the fit before it and ends at the fresh fit's maximum", {
  set.seed(7)
  d <- simulate_bifactor(40, 4, 3, pair_copula("clayton", par = 3),
                         pair_copula("gaussian", par = 0.5),
                         quantile = list(qnorm, qnorm, qnorm))
  d$x <- rnorm(nrow(d))
  d$y1 <- d$y1 + 0.5 * d$x
  d$y2 <- as.integer(d$y2 + 0.4 * d$x > 0)
  d$y3 <- cut(d$y3 + 0.5 * d$x, c(-Inf, -0.5, 0.5, Inf), ordered_result = TRUE)
  fit <- function(...) suppressWarnings(fit_bifactor(
    list(y1 ~ x, y2 ~ x, y3 ~ x), data = d, cluster = ~ cluster,
    margin = c("normal", "binomial", "ordinal"), family_cluster = "clayton", ...))
  doubled <- fit()
  skip_if(doubled$quadrature$n_nodes == 15, "the error target was met at 15 nodes")
  fresh <- fit(n_nodes = doubled$quadrature$n_nodes,
               row_nodes = doubled$quadrature$row$n_nodes)
  expect_equal(doubled$loglik, fresh$loglik, tolerance = 1e-6)
  expect_equal(coef(doubled), coef(fresh), tolerance = 1e-2)
})
