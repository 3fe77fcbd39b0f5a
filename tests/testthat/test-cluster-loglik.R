# Per-cluster log-likelihood contributions: they add up to the fit's
# log-likelihood for every kind of fit, and in the Gaussian case each is the
# multivariate normal density of the cluster's rows, written out here.

# log density of the rows x (a vector) under N(mean, S)
log_mvn <- function(x, mean, S) {
  R <- chol(S)
  z <- backsolve(R, x - mean, transpose = TRUE)
  -0.5 * sum(z^2) - sum(log(diag(R))) - 0.5 * length(x) * log(2 * pi)
}

test_that("the contributions add up to logLik() for one-factor and bi-factor fits", {
  set.seed(21)
  d <- simulate_1factor(15, 4, pair_copula("gumbel", par = 1.6),
                        quantile = function(u) qnorm(u, 3, 2))
  d$x <- rnorm(nrow(d))
  d$b <- as.integer(d$y > 3)
  d$n <- rpois(nrow(d), exp(0.5 + 0.3 * d$x))
  fits <- list(
    normal_vector = fit_1factor(d$y, d$cluster),
    gumbel_formula = fit_1factor(y ~ x, data = d, cluster = ~ cluster,
                                 family = "gumbel"),
    galambos_legendre = fit_1factor(y ~ 1, data = d, cluster = ~ cluster,
                                    family = "galambos", rule = "legendre"),
    two_stage = fit_1factor(y ~ x, data = d, cluster = ~ cluster,
                            family = "clayton", method = "two-stage"),
    binary_empirical = fit_1factor(d$b, d$cluster, family = "frank"),
    binary_probit = fit_1factor(b ~ x, data = d, cluster = ~ cluster),
    poisson = fit_1factor(n ~ x, data = d, cluster = ~ cluster,
                          family = "joe", rotation = 180),
    independence = fit_1factor(n ~ x, data = d, cluster = ~ cluster,
                               family = "independence"))
  for (name in names(fits)) {
    fit <- fits[[name]]
    ll <- cluster_loglik(fit)
    expect_length(ll, 15L)
    expect_equal(sum(ll), as.numeric(logLik(fit)), tolerance = 1e-9,
                 label = name)
  }
  expect_named(cluster_loglik(fits[[1]]), as.character(unique(d$cluster)))

  set.seed(22)
  b <- simulate_bifactor(10, 3, 3, pair_copula("clayton", par = 1),
                         pair_copula("gaussian", par = 0.5),
                         quantile = function(u) qnorm(u))
  b$y2 <- as.integer(b$y2 > 0)
  fit_matrix <- fit_bifactor(b[c("y1", "y2", "y3")], b$cluster,
                             family_cluster = "clayton", n_nodes = 15)
  fit_formula <- fit_bifactor(list(y1 ~ 1, y2 ~ 1, y3 ~ 1), data = b,
                              cluster = ~ cluster,
                              margin = c("normal", "binomial", "normal"),
                              n_nodes = 7, rule = "hermite")
  for (fit in list(fit_matrix, fit_formula))
    expect_equal(sum(cluster_loglik(fit)), as.numeric(logLik(fit)),
                 tolerance = 1e-9)
  expect_error(cluster_loglik(list()), "'fit' must be a fit")
})

test_that("Gaussian copula, normal margin: each cluster's term is its multivariate normal density", {
  set.seed(23)
  # clusters of unequal sizes, rows of a cluster not adjacent
  g <- sample(rep(1:12, times = rep(2:5, 3)))
  y <- 2 + 1.5 * (0.7 * rnorm(12)[g] + sqrt(1 - 0.49) * rnorm(length(g)))
  fit <- fit_1factor(y, g)
  ll <- cluster_loglik(fit)
  mu <- coef(fit)[["mean"]]
  s <- coef(fit)[["sd"]]
  rho <- coef(fit)[["rho"]]
  ref <- vapply(unique(g), function(k) {
    x <- y[g == k]
    m <- length(x)
    S <- s^2 * ((1 - rho^2) * diag(m) + rho^2)
    log_mvn(x, rep(mu, m), S)
  }, numeric(1))
  expect_equal(unname(ll), ref, tolerance = 1e-8)

  # bi-factor: response j of row r in cluster c is a_j Z_c +
  # sqrt(1 - a_j^2) (b_j W_r + sqrt(1 - b_j^2) E_rj) on the normal scale
  set.seed(24)
  d <- simulate_bifactor(8, 3, 3, pair_copula("gaussian", par = 0.6),
                         pair_copula("gaussian", par = 0.5),
                         quantile = function(u) qnorm(u, 1, 2))
  resp <- c("y1", "y2", "y3")
  fit <- fit_bifactor(d[resp], d$cluster, n_nodes = 5)
  a <- vapply(fit$copula_cluster, `[[`, 0, "par")
  bb <- vapply(fit$copula_row, `[[`, 0, "par")
  m <- vapply(fit$margins, function(x) x$par[["mean"]], 0)
  sdv <- vapply(fit$margins, function(x) x$par[["sd"]], 0)
  within <- outer(a, a) + outer(sqrt(1 - a^2) * bb, sqrt(1 - a^2) * bb)
  diag(within) <- 1
  ref <- vapply(unique(d$cluster), function(k) {
    rows <- which(d$cluster == k)
    n <- length(rows)
    R <- kronecker(matrix(1, n, n), outer(a, a)) +
      kronecker(diag(n), within - outer(a, a))
    S <- R * outer(rep(sdv, n), rep(sdv, n))
    x <- as.vector(t(as.matrix(d[rows, resp])))
    log_mvn(x, rep(m, n), S)
  }, numeric(1))
  expect_equal(unname(cluster_loglik(fit)), ref, tolerance = 1e-7)
})

test_that("the engines' per-cluster terms equal each cluster evaluated alone", {
  # .cluster_loglik_loop() evaluates the copula part of one cluster at a time
  # (a structure of one cluster) and adds the margins' log-densities in R
  set.seed(25)
  d <- simulate_1factor(12, 3, pair_copula("clayton", par = 1.2),
                        quantile = function(u) qnorm(u, 1, 2))
  d$x <- rnorm(nrow(d))
  d$b <- d$y > 1
  d$k <- qpois(pnorm((d$y - 1) / 2), 2)
  fits <- list(
    native_normal = fit_1factor(y ~ x + (1 | cluster), data = d,
                                family = "clayton", margin = "normal"),
    native_binary = fit_1factor(b ~ x + (1 | cluster), data = d),
    fixed_rule = fit_1factor(k ~ x + (1 | cluster), data = d, family = "frank",
                             rule = "legendre", n_nodes = 25),
    vector_normal = fit_1factor(d$y, d$cluster, family = "gumbel",
                                n_nodes = 20),
    empirical = fit_1factor(d$k, d$cluster, margin = "empirical",
                            n_nodes = 20),
    independence = fit_1factor(b ~ x + (1 | cluster), data = d,
                               family = "independence"))
  set.seed(26)
  b <- simulate_bifactor(8, 3, 3, pair_copula("gumbel", par = 1.5),
                         pair_copula("gaussian", par = 0.4))
  b$n <- rbinom(nrow(b), 2, b$y2)
  fits$bifactor <- fit_bifactor(b[c("y1", "y2", "y3")], b$cluster,
                                family_cluster = "gumbel", n_nodes = 8)
  fits$bifactor_discrete <- fit_bifactor(list(y1 ~ 1, n ~ 1, y3 ~ 1), data = b,
                                         cluster = ~ cluster, n_nodes = 8,
                                         rule = "legendre")
  for (name in names(fits)) {
    fit <- fits[[name]]
    engine <- Talvreth:::.cluster_loglik_engine(fit)
    expect_false(is.null(engine), label = name)
    expect_equal(engine, unname(Talvreth:::.cluster_loglik_loop(fit)),
                 tolerance = 1e-10, label = name)
    expect_equal(sum(engine), fit$loglik, tolerance = 1e-9, label = name)
  }
})
