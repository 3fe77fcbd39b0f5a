# margin1factor_negloglik_grad: the Gaussian cases against lme4 (a linear
# and a probit random-intercept model), the gradient against central
# differences of the likelihood, and the argument checks.

# Normal margins N(mu, exp(log_sd)^2) of y: scores, densities and their
# derivatives in (mu, log sd).
m1f_normal_margins <- function(y, mu, log_sd) {
  s <- exp(log_sd)
  z <- (y - mu) / s
  d <- dnorm(z) / s
  list(u = pnorm(z), d = d,
       du = cbind(mu = -dnorm(z) / s, log_sd = -dnorm(z) * z),
       dd = cbind(mu = d * z / s, log_sd = d * (z^2 - 1)))
}

m1f_continuous <- function(y, cluster, spec, mu, log_sd, quadrature = 25,
                           n_margin_par = 2) {
  m <- m1f_normal_margins(y, mu, log_sd)
  margin1factor_negloglik_grad(
    m$u, m$d, is_continuous = TRUE, cluster = cluster, spec = spec,
    du_dmargin = m$du[, seq_len(n_margin_par), drop = FALSE],
    ddensity_dmargin = m$dd[, seq_len(n_margin_par), drop = FALSE],
    quadrature = quadrature)
}

test_that("Gaussian copula with normal margins is lme4's linear random-intercept model", {
  skip_if_not_installed("lme4")
  set.seed(42)
  n_cl <- 40
  cluster <- rep(seq_len(n_cl), each = 6)
  y <- 2 + rnorm(n_cl, sd = 0.8)[cluster] + rnorm(length(cluster), sd = 1.2)
  fit <- lme4::lmer(y ~ 1 + (1 | cluster), REML = FALSE)
  mu <- unname(lme4::fixef(fit))
  tau <- as.data.frame(lme4::VarCorr(fit))$sdcor[1]
  sigma <- stats::sigma(fit)
  total_sd <- sqrt(tau^2 + sigma^2)

  res <- m1f_continuous(y, cluster, pair_copula("gaussian", par = tau / total_sd),
                        mu, log(total_sd), quadrature = 100)
  expect_equal(res$negloglik, -as.numeric(stats::logLik(fit)), tolerance = 1e-6)
  # lme4's estimates maximise the likelihood: the gradient vanishes there
  expect_lt(abs(res$par_grad), 5e-3)
  expect_lt(max(abs(res$margin_grad)), 5e-3)
  expect_named(res$margin_grad, c("mu", "log_sd"))
})

test_that("Gaussian copula with binary data is lme4's probit random-intercept model", {
  skip_if_not_installed("lme4")
  set.seed(3)
  n_cl <- 150
  cluster <- rep(seq_len(n_cl), each = 5)
  y <- as.integer(0.3 + rnorm(n_cl, sd = 0.9)[cluster] + rnorm(length(cluster)) > 0)
  fit <- lme4::glmer(y ~ 1 + (1 | cluster), family = binomial("probit"), nAGQ = 25)
  beta <- unname(lme4::fixef(fit))
  tau <- as.data.frame(lme4::VarCorr(fit))$sdcor[1]
  # P(Y = 1 | b) = pnorm(beta + b), b ~ N(0, tau^2): a latent Gaussian
  # copula with rho = tau / sqrt(1 + tau^2) and P(Y = 1) = pnorm(beta / sqrt(1 + tau^2)).
  p1 <- pnorm(beta / sqrt(1 + tau^2))
  u <- ifelse(y == 1, 1, 1 - p1)        # distribution function at y
  prob <- ifelse(y == 1, p1, 1 - p1)   # so that u - prob is F(y - 1)

  res <- margin1factor_negloglik_grad(u, prob, is_continuous = FALSE,
                                      cluster = cluster,
                                      spec = pair_copula("gaussian", par = tau / sqrt(1 + tau^2)),
                                      quadrature = 100)
  expect_equal(res$negloglik, -as.numeric(stats::logLik(fit)), tolerance = 1e-6)
  expect_lt(abs(res$par_grad), 5e-3)
  expect_null(res$margin_grad)
})

test_that("the gradient matches central differences of the likelihood", {
  set.seed(7)
  cluster <- rep(1:12, times = c(3, 5, 1, 4, 6, 2, 4, 3, 7, 2, 5, 4))
  y <- 0.3 + 0.6 * rnorm(12)[cluster] + 0.8 * rnorm(length(cluster))
  mu <- 0.3; log_sd <- log(1.1); h <- 1e-5
  specs <- list(pair_copula("gaussian", par = 0.5),
                pair_copula("t", par = 0.4, par2 = 5),
                pair_copula("clayton", rotation = 90, par = 1.2),
                pair_copula("frank", par = -2.5),
                pair_copula("gumbel", rotation = 180, par = 1.6),
                pair_copula("joe", rotation = 270, par = 1.5),
                pair_copula("plackett", par = 3),
                pair_copula("fgm", par = 0.6))
  nll <- function(spec, mu, log_sd)
    m1f_continuous(y, cluster, spec, mu, log_sd)$negloglik
  with_par <- function(spec, par) { spec$par <- par; spec }
  for (spec in specs) {
    res <- m1f_continuous(y, cluster, spec, mu, log_sd)
    fd_par <- (nll(with_par(spec, spec$par + h), mu, log_sd) -
               nll(with_par(spec, spec$par - h), mu, log_sd)) / (2 * h)
    fd_margin <- c((nll(spec, mu + h, log_sd) - nll(spec, mu - h, log_sd)) / (2 * h),
                   (nll(spec, mu, log_sd + h) - nll(spec, mu, log_sd - h)) / (2 * h))
    expect_true(all(is.finite(c(res$negloglik, res$par_grad, res$margin_grad))),
                info = spec$name)
    expect_equal(res$par_grad, fd_par, tolerance = 1e-6, info = spec$name)
    expect_equal(unname(res$margin_grad), fd_margin, tolerance = 1e-6, info = spec$name)
    # one margin parameter: the first derivative alone
    one <- m1f_continuous(y, cluster, spec, mu, log_sd, n_margin_par = 1)
    expect_equal(one$margin_grad, res$margin_grad[1], info = spec$name)
    expect_equal(one$par_grad, res$par_grad, info = spec$name)
  }

  # ordinal data with a bottom (F(y - 1) = 0) and a top (F(y) = 1) category
  prob <- c(0.3, 0.45, 0.25)
  cat3 <- findInterval(pnorm(y, mu, 1.1), cumsum(prob)[1:2]) + 1
  expect_setequal(unique(cat3), 1:3)
  u <- c(cumsum(prob)[1:2], 1)[cat3]
  for (spec in specs) {
    nll_d <- function(par)
      margin1factor_negloglik_grad(u, prob[cat3], FALSE, cluster,
                                   with_par(spec, par))$negloglik
    res <- margin1factor_negloglik_grad(u, prob[cat3], FALSE, cluster, spec)
    fd <- (nll_d(spec$par + h) - nll_d(spec$par - h)) / (2 * h)
    expect_true(is.finite(res$negloglik) && is.finite(res$par_grad), info = spec$name)
    expect_equal(res$par_grad, fd, tolerance = 1e-6, info = spec$name)
    expect_null(res$margin_grad)
  }
})

test_that("Galambos and Huesler-Reiss gradients match numDeriv's differences of the likelihood", {
  skip_if_not_installed("numDeriv")
  set.seed(25)
  cluster <- rep(1:15, times = rep(c(2, 5, 3, 4, 1), 3))
  y <- 0.2 + 0.7 * rnorm(15)[cluster] + 0.6 * rnorm(length(cluster))
  specs <- list(pair_copula("galambos", par = 1.3),
                pair_copula("galambos", rotation = 90, par = 0.6),
                pair_copula("galambos", rotation = 180, par = 4),
                pair_copula("huesler-reiss", par = 1.6),
                pair_copula("huesler-reiss", rotation = 270, par = 0.8),
                pair_copula("huesler-reiss", rotation = 180, par = 4.5))
  with_par <- function(spec, par) { spec$par <- par; spec }
  prob <- c(0.2, 0.35, 0.3, 0.15)
  cat4 <- findInterval(pnorm(y, 0.2, 0.92), cumsum(prob)[1:3]) + 1
  u <- cumsum(prob)[cat4]
  u_bar <- rev(cumsum(rev(prob)))[cat4] - prob[cat4]  # 1 - u from the top
  for (spec in specs) {
    # continuous: copula parameter, mean and log sd of the normal margin
    nll <- function(p) m1f_continuous(y, cluster, with_par(spec, p[1]), p[2], p[3])$negloglik
    at <- c(spec$par, 0.3, log(0.9))
    res <- m1f_continuous(y, cluster, spec, at[2], at[3])
    num <- numDeriv::grad(nll, at, method.args = list(r = 6))
    expect_equal(c(res$par_grad, unname(res$margin_grad)), num, tolerance = 1e-7,
                 info = paste(spec$name, spec$rotation, "continuous"))
    # discrete: four categories, the top one's complement exactly 0
    nll_d <- function(p)
      margin1factor_negloglik_grad(u, prob[cat4], FALSE, cluster, with_par(spec, p),
                                   u_upper_bar = u_bar)$negloglik
    res_d <- margin1factor_negloglik_grad(u, prob[cat4], FALSE, cluster, spec,
                                          u_upper_bar = u_bar)
    expect_true(is.finite(res_d$negloglik))
    expect_equal(res_d$par_grad, numDeriv::grad(nll_d, spec$par, method.args = list(r = 6)),
                 tolerance = 1e-7, info = paste(spec$name, spec$rotation, "discrete"))
  }
})

test_that("strong dependence up to the bounds: finite values and gradients that match central differences", {
  # The extreme nodes of the mapped Gauss-Hermite rule reach 1e-16 of the
  # edges; Clayton at theta 20 there and at theta 60 (beyond the former cap
  # of 40) used to give NaN or the value of theta = 40. Parameters at a
  # bound are taken just inside it, so that the central differences stay
  # inside too.
  set.seed(11)
  cluster <- rep(1:10, each = 4)
  y <- rnorm(10)[cluster] + 0.3 * rnorm(length(cluster))
  rule <- gauss_hermite_unit(80)
  specs <- list(pair_copula("clayton", par = 20), pair_copula("clayton", par = 60),
                pair_copula("clayton", rotation = 180, par = 199),
                pair_copula("gumbel", par = 20), pair_copula("gumbel", rotation = 90, par = 99),
                pair_copula("joe", par = 38.72), pair_copula("joe", rotation = 270, par = 99))
  nll <- function(spec) m1f_continuous(y, cluster, spec, 0, 0, quadrature = rule)$negloglik
  with_par <- function(spec, par) { spec$par <- par; spec }
  for (spec in specs) {
    label <- paste(spec$name, spec$rotation, spec$par)
    res <- m1f_continuous(y, cluster, spec, 0, 0, quadrature = rule)
    expect_true(all(is.finite(c(res$negloglik, res$par_grad, res$margin_grad))), info = label)
    h <- 1e-6 * spec$par
    fd <- (nll(with_par(spec, spec$par + h)) - nll(with_par(spec, spec$par - h))) / (2 * h)
    expect_equal(res$par_grad, fd, tolerance = 1e-5, info = label)
  }
})

test_that("a quadrature rule given as a list is used unchanged", {
  u <- c(0.2, 0.7, 0.4)
  f <- c(1.2, 0.5, 0.9)
  # independence (FGM at 0): only the margins and the weights remain
  res <- margin1factor_negloglik_grad(u, f, TRUE, c(1, 1, 2),
                                      pair_copula("fgm", par = 0),
                                      quadrature = list(nodes = c(0.3, 0.6),
                                                        weights = c(0.2, 0.5)))
  expect_equal(res$negloglik, -sum(log(f)) - 2 * log(0.7))
  # d log c / d theta = (1 - 2u)(1 - 2v) at theta = 0, and the posterior
  # weights of the nodes are the normalised quadrature weights
  v <- c(0.3, 0.6)
  w <- c(0.2, 0.5) / 0.7
  expect_equal(res$par_grad, -sum(1 - 2 * u) * sum(w * (1 - 2 * v)))
})

test_that("bad arguments give errors that name them", {
  u <- c(0.2, 0.7, 0.4, 0.9)
  f <- c(1.2, 0.5, 0.9, 0.3)
  cl <- c(1, 1, 2, 2)
  sp <- pair_copula("gaussian", par = 0.3)
  du <- cbind(u, u)
  call_with <- function(...) {
    args <- list(u_upper = u, margin_density = f, is_continuous = TRUE,
                 cluster = cl, spec = sp)
    extra <- list(...)
    args[names(extra)] <- extra
    do.call(margin1factor_negloglik_grad, args)
  }
  cases <- list(
    list(list(u_upper = matrix(0.5, 2, 2)), "'u_upper' must be a numeric vector"),
    list(list(u_upper = letters[1:4]), "'u_upper' must be a numeric vector"),
    list(list(u_upper = c(0.2, NA, 0.4, 0.9)), "'u_upper' must not contain NA"),
    list(list(u_upper = c(0, 0.7, 0.4, 0.9)), "'u_upper' must lie in \\(0, 1\\)"),
    list(list(u_upper = c(1.2, 0.7, 0.4, 0.9), is_continuous = FALSE),
         "'u_upper' must lie in \\[0, 1\\]"),
    list(list(margin_density = f[1:3]), "'margin_density' must have one value per row"),
    list(list(margin_density = c(-1, 0.5, 0.9, 0.3)),
         "'margin_density' must be finite and positive"),
    list(list(margin_density = c(Inf, 0.5, 0.9, 0.3)),
         "'margin_density' must be finite and positive"),
    list(list(margin_density = c(0.3, 0.8, 0.2, 0.1), is_continuous = FALSE),
         "'margin_density' must hold, for discrete data, the probabilities"),
    list(list(margin_density = c(0.2, -1e-300, 0.2, 0.1), is_continuous = FALSE),
         "'margin_density' must hold, for discrete data, the probabilities"),
    list(list(margin_density = c(0.2, 0.7 + 1e-11, 0.2, 0.1), is_continuous = FALSE),
         "'margin_density' must hold, for discrete data, the probabilities"),
    list(list(margin_density = c(-Inf, 0.5, 0.9, 0.3)),
         "'margin_density' must be finite and positive"),
    list(list(is_continuous = NA), "'is_continuous'"),
    list(list(is_continuous = c(TRUE, FALSE)), "'is_continuous'"),
    list(list(cluster = c(1, 2)), "'cluster' must be a vector of one cluster label per row"),
    list(list(cluster = c(1, NA, 2, 2)), "'cluster' must not contain missing"),
    list(list(cluster = factor(c(1, NA, 2, 2))), "'cluster' must not contain missing"),
    list(list(cluster = c(1L, 1L, 2L, NA)), "'cluster' must not contain missing"),
    list(list(spec = "gaussian"), "'spec' must be a pair_copula"),
    list(list(spec = list(sp, sp)), "'spec' must be a pair_copula"),
    list(list(spec = pair_copula("independence")), "'spec' has an unsupported family"),
    list(list(spec = modifyList(sp, list(par = 1.5))), "'spec': Gaussian correlation"),
    list(list(du_dmargin = du), "'du_dmargin' and 'ddensity_dmargin' must be given together"),
    list(list(du_dmargin = du, ddensity_dmargin = du, is_continuous = FALSE,
              u_upper = c(0.5, 1, 0.5, 1), margin_density = c(0.5, 0.5, 0.5, 0.5)),
         "apply to continuous data only"),
    list(list(du_dmargin = cbind(u, u, u), ddensity_dmargin = cbind(u, u, u)),
         "'du_dmargin' must have one row per row of 'u_upper' \\(4\\) and one or two columns"),
    list(list(du_dmargin = du[1:3, ], ddensity_dmargin = du[1:3, ]),
         "'du_dmargin' must have one row per row"),
    list(list(du_dmargin = du, ddensity_dmargin = du[, 1]),
         "'ddensity_dmargin' must have the dimensions of 'du_dmargin'"),
    list(list(du_dmargin = cbind(u, c(1, Inf, 1, 1)), ddensity_dmargin = du),
         "'du_dmargin' must hold finite numbers"),
    list(list(du_dmargin = du, ddensity_dmargin = cbind(u, NA)),
         "'ddensity_dmargin' must hold finite numbers"),
    list(list(du_dmargin = "a", ddensity_dmargin = du), "'du_dmargin' must be a numeric matrix"),
    list(list(quadrature = 0), "'quadrature' must be a positive whole number"),
    list(list(quadrature = 2.5), "'quadrature' must be a positive whole number"),
    list(list(quadrature = list(nodes = c(0.5, 1), weights = c(0.5, 0.5))),
         "'quadrature\\$nodes' must be a non-empty numeric vector with values in \\(0, 1\\)"),
    list(list(quadrature = list(nodes = c(0.2, 0.5), weights = 1)),
         "'quadrature\\$weights' must be positive finite numbers")
  )
  for (case in cases)
    expect_error(do.call(call_with, case[[1]]), case[[2]],
                 info = paste(names(case[[1]]), collapse = ", "))
  expect_error(margin1factor_negloglik_grad(margin_density = f, is_continuous = TRUE,
                                            cluster = cl, spec = sp),
               "'u_upper' is required")
  expect_error(margin1factor_negloglik_grad(u, is_continuous = TRUE, cluster = cl,
                                            spec = sp),
               "'margin_density' is required")
  expect_error(margin1factor_negloglik_grad(u, f, cluster = cl, spec = sp),
               "'is_continuous' is required")
  expect_error(margin1factor_negloglik_grad(u, f, TRUE, spec = sp),
               "'cluster' is required")
  expect_error(margin1factor_negloglik_grad(u, f, TRUE, cl),
               "'spec' is required")
})

test_that("the same grouping gives the same result whatever the labels", {
  set.seed(21)
  n_cl <- 30
  sizes <- rep(c(2, 5, 3), 10)
  id <- rep(seq_len(n_cl), sizes)
  y <- as.integer(0.2 + rnorm(n_cl)[id] + rnorm(length(id)) > 0)
  p1 <- mean(y)
  u <- ifelse(y == 1, 1, 1 - p1)
  prob <- ifelse(y == 1, p1, 1 - p1)
  spec <- pair_copula("gaussian", par = 0.5)
  nll <- function(cluster)
    margin1factor_negloglik_grad(u, prob, FALSE, cluster, spec)
  ref <- nll(id)
  labels <- list(factor = factor(id), double = id + 0.5, text = sprintf("c%03d", id),
                 dates = as.Date("2020-01-01") + id, large = id * 1e6L,
                 descending = n_cl + 1L - id, shuffled = sample(n_cl)[id])
  # equal up to the order in which the threads add the clusters
  for (name in names(labels))
    expect_equal(nll(labels[[name]]), ref, tolerance = 1e-14, info = name)
})
