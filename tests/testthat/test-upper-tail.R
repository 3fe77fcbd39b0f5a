# Discrete probabilities far in the upper tail of the margin, where both
# scores u+ = P(Y <= y) and u- = P(Y < y) round to 1: the likelihood forms
# them from the complements 1 - u, computed from the margin's upper tail.

# Counts whose largest values lie far in the Poisson upper tail of the fitted
# mean: P(Y = 160) for a mean of about 6 is about 1e-158 and rounds to 0
# as a difference of distribution functions.
.tail_counts <- function() {
  set.seed(11)
  y <- rpois(60, 3)
  y[c(5, 17, 40)] <- c(25L, 60L, 160L)
  list(y = y, cluster = rep(seq_len(20), each = 3))
}

test_that("independence fits with Poisson and empirical margins give the exact marginal log-likelihood", {
  d <- .tail_counts()
  reference <- sum(dpois(d$y, mean(d$y), log = TRUE))
  expect_lt(min(dpois(d$y, mean(d$y))), 1e-150)
  for (rule in c("adaptive", "legendre", "hermite")) {
    fit <- fit_1factor(d$y, cluster = d$cluster, family = "independence",
                       margin = "poisson", rule = rule)
    expect_equal(as.numeric(logLik(fit)), reference, tolerance = 1e-10,
                 info = rule)
    # the empirical margin: each value's frequency
    freq <- table(d$y)[as.character(d$y)] / length(d$y)
    fit <- fit_1factor(d$y, cluster = d$cluster, family = "independence",
                       margin = "empirical", rule = rule)
    expect_equal(as.numeric(logLik(fit)), sum(log(freq)), tolerance = 1e-10,
                 info = rule)
  }
  # two responses linked by independence copulas at both levels
  y2 <- rev(d$y)
  fit <- fit_bifactor(data.frame(a = d$y, b = y2), cluster = d$cluster,
                      family_cluster = "independence",
                      family_row = "independence", margin = "poisson")
  expect_equal(as.numeric(logLik(fit)),
               reference + sum(dpois(y2, mean(y2), log = TRUE)),
               tolerance = 1e-10)
})

test_that("the grouseticks independence fit equals the Poisson log-likelihood", {
  skip_if_not_installed("lme4")
  data(grouseticks, package = "lme4", envir = environment())
  y <- grouseticks$TICKS
  fit <- fit_1factor(y, cluster = grouseticks$BROOD, family = "independence",
                     margin = "poisson")
  expect_equal(as.numeric(logLik(fit)),
               sum(dpois(y, mean(y), log = TRUE)), tolerance = 1e-10)
})

# ---- Dependent copulas: one row per cluster, one node per cluster ----------
# With a one-node rule (centre c, scale 1) a one-row cluster's negative
# log-likelihood is c^2 / 2 - log P(row | V = pnorm(c)), P the difference of
# the complements 1 - h(u | v) of the lower and the upper score. The
# references below are the textbook h-functions written on the complements:
# 1 - h of the rotated copula from K(a | b), the unrotated h-function, with a
# given through a and 1 - a.

.log1pexp <- function(t) ifelse(t > 35, t + log1p(exp(-t)), log1p(exp(t)))
.log_expm1 <- function(t) ifelse(t > 35, t + log1p(-exp(-t)), log(expm1(t)))

# log K(a | b) and log(1 - K(a | b)) of the unrotated family; a by (a, abar).
.log_k <- function(family, theta, a, abar, b) {
  log_a <- if (a > 0.5) log1p(-abar) else log(a)
  log_k <- switch(family,
    clayton = -(1 + 1 / theta) *
      .log1pexp(theta * log(b) + .log_expm1(-theta * log_a)),
    gumbel = {
      x <- -log_a
      y <- -log(b)
      l <- log1p((x / y)^theta)
      -y * expm1(l / theta) + (1 / theta - 1) * l
    },
    frank = log(-expm1(-theta * a)) - theta * b -
      log(-expm1(-theta) - expm1(-theta * a) * expm1(-theta * b)),
    independence = log_a)
  c(log_k, if (family == "frank" && a > 0.5)
    log(.frank_complement(theta, abar, 1 - b)) else log(-expm1(log_k)))
}

# 1 - K(a | b) of Frank for a near 1: K(abar | bbar), the copula being
# radially symmetric.
.frank_complement <- function(theta, abar, bbar)
  -expm1(-theta * abar) * exp(-theta * bbar) /
    (-expm1(-theta) - expm1(-theta * abar) * expm1(-theta * bbar))

# log(1 - h(u | v)) of the rotated copula, u far in the upper tail (ubar).
.log_h_complement <- function(family, rotation, theta, ubar, v) {
  switch(as.character(rotation),
    "0" = .log_k(family, theta, 1 - ubar, ubar, v)[2],
    "90" = .log_k(family, theta, ubar, 1 - ubar, v)[1],
    "180" = .log_k(family, theta, ubar, 1 - ubar, 1 - v)[1],
    "270" = .log_k(family, theta, 1 - ubar, ubar, 1 - v)[2])
}

# log P(row | v) for the Gaussian copula from the normal upper tail.
.log_h_complement_gaussian <- function(rho, ubar, v) {
  x <- qnorm(ubar, lower.tail = FALSE)
  pnorm((x - rho * qnorm(v)) / sqrt(1 - rho^2), lower.tail = FALSE,
        log.p = TRUE)
}

.upper_tail_cases <- function() {
  rbind(
    data.frame(family = c("independence", "gaussian", "frank"),
               rotation = 0, par = c(0, 0.6, 5)),
    data.frame(family = "clayton", rotation = c(0, 90, 180, 270), par = 2),
    data.frame(family = "gumbel", rotation = c(0, 90, 180, 270), par = 1.5))
}

# log P(row | v) for a row with upper score 1 - ubar and probability 2 ubar.
.upper_tail_log_p <- function(cs, ubar, v) {
  log_comp <- if (cs$family == "gaussian")
    .log_h_complement_gaussian(cs$par, c(3 * ubar, ubar), v)
  else
    c(.log_h_complement(cs$family, cs$rotation, cs$par, 3 * ubar, v),
      .log_h_complement(cs$family, cs$rotation, cs$par, ubar, v))
  log_comp[1] + log1p(-exp(log_comp[2] - log_comp[1]))
}

# The ubar at which P(row | v) is 1e-300 (or the smallest ubar, 1e-300,
# where the probability stays larger).
.upper_tail_ubar <- function(cs, v) {
  gap <- function(e) {  # an underflowed probability counts as far too small
    g <- .upper_tail_log_p(cs, 10^e, v) - log(1e-300)
    if (is.finite(g)) g else -1e4
  }
  if (gap(-300) >= 0) return(1e-300)
  10^uniroot(gap, c(-300, -0.5), tol = 1e-6)$root
}

test_that("the one-factor likelihood keeps probabilities of 1e-300 in the upper tail", {
  centres <- c(-1.5, 0, 0.7, 2)
  n <- length(centres)
  cases <- .upper_tail_cases()
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    spec <- pair_copula(cs$family, rotation = cs$rotation, par = cs$par)
    # upper score 1 - ubar (rounds to 1), probability 2 ubar of about 1e-300
    ubar <- vapply(pnorm(centres), .upper_tail_ubar, 0, cs = cs)
    f <- 2 * ubar
    structure1 <- Talvreth:::.check_cluster(1, 1)
    for (g in seq_len(n)) {
      rule <- gauss_hermite_adaptive(1, centre = centres[g], scale = 1)
      got <- Talvreth:::.m1f_evaluate(1, f[g], matrix(0, 1, 2),
                                      matrix(0, 1, 2), 2L, FALSE, FALSE,
                                      spec, structure1, rule, ubar[g])
      log_p <- .upper_tail_log_p(cs, ubar[g], pnorm(centres[g]))
      expect_gt(log_p, log(1e-301))
      expect_equal(-got$negloglik, log_p - centres[g]^2 / 2,
                   tolerance = 1e-10,
                   info = paste(cs$family, cs$rotation, "centre", centres[g]))
      # the bi-factor routine with an independent row level: the same
      got_bi <- Talvreth:::.bifactor_evaluate(
        matrix(1), matrix(1), matrix(1), FALSE, spec,
        pair_copula("independence"), structure1, rule,
        list(nodes = 0.5, weights = 1), matrix(ubar[g]), matrix(3 * ubar[g]))
      expect_equal(-got_bi$negloglik, log_p - centres[g]^2 / 2,
                   tolerance = 1e-10,
                   info = paste("bi-factor", cs$family, cs$rotation))
    }
  }
})

test_that("the bi-factor likelihood keeps upper-tail probabilities through a dependent row level", {
  # cluster level Clayton rotated by 180 degrees, row level Gaussian, one
  # node for each factor: P = (1 - h_R(Hl | t)) - (1 - h_R(Hu | t)) with
  # 1 - H = 1 - h_C(u | v) far in the upper tail
  theta <- 2
  rho <- 0.5
  centre <- 0.4
  t1 <- 0.35
  ubar <- 1e-60
  v <- pnorm(centre)
  comp_c <- exp(c(.log_h_complement("clayton", 180, theta, 3 * ubar, v),
                  .log_h_complement("clayton", 180, theta, ubar, v)))
  log_comp <- .log_h_complement_gaussian(rho, comp_c, t1)
  log_p <- log_comp[1] + log1p(-exp(log_comp[2] - log_comp[1]))
  expect_true(log_p < log(1e-200) && log_p > log(1e-300))
  got <- Talvreth:::.bifactor_evaluate(
    matrix(1), matrix(1), matrix(1), FALSE,
    pair_copula("clayton", rotation = 180, par = theta),
    pair_copula("gaussian", par = rho), Talvreth:::.check_cluster(1, 1),
    gauss_hermite_adaptive(1, centre = centre, scale = 1),
    list(nodes = t1, weights = 1), matrix(ubar), matrix(3 * ubar))
  expect_equal(-got$negloglik, log_p - centre^2 / 2, tolerance = 1e-10)
})

test_that("the copula gradient with complements matches central differences", {
  # scores in the upper half (not rounded to 1), where the probabilities come
  # from the complements and the derivative from the same two records
  set.seed(3)
  n <- 24
  ubar <- 10^-runif(n, 1, 8)
  f <- ubar * runif(n, 0.5, 3)
  structure <- Talvreth:::.check_cluster(rep(1:6, each = 4), n)
  rule <- gauss_hermite_adaptive(9, centre = rep(0.5, 6), scale = rep(0.8, 6))
  for (fam in c("gaussian", "clayton", "gumbel", "frank")) {
    nll <- function(par)
      Talvreth:::.m1f_evaluate(1 - ubar, f, matrix(0, n, 2), matrix(0, n, 2),
                               2L, FALSE, FALSE,
                               pair_copula(fam, rotation = rotation,
                                           par = par),
                               structure, rule, ubar)
    par <- switch(fam, gaussian = 0.4, clayton = 1.5, gumbel = 1.6, frank = 3)
    rotation <- if (fam %in% c("clayton", "gumbel")) 180 else 0
    step <- 1e-5
    numeric <- (nll(par + step)$negloglik - nll(par - step)$negloglik) /
      (2 * step)
    expect_equal(nll(par)$par_grad, numeric, tolerance = 1e-6, info = fam)
  }
})

test_that("margin1factor_negloglik_grad() takes the complements of the scores", {
  d <- .tail_counts()
  mu <- mean(d$y)
  u <- ppois(d$y, mu)
  ubar <- ppois(d$y, mu, lower.tail = FALSE)
  f <- dpois(d$y, mu)
  spec <- pair_copula("gaussian", par = 0)  # independence
  reference <- -sum(dpois(d$y, mu, log = TRUE))
  for (q in list(25, gauss_hermite_adaptive(5))) {
    got <- margin1factor_negloglik_grad(u, f, FALSE, d$cluster, spec,
                                        quadrature = q, u_upper_bar = ubar)
    expect_equal(got$negloglik, reference, tolerance = 1e-10)
  }
  # without them the counts far in the upper tail lose their probability
  without <- margin1factor_negloglik_grad(u, f, FALSE, d$cluster, spec,
                                          quadrature = 25)
  expect_gt(abs(without$negloglik - reference), 1)
  expect_error(margin1factor_negloglik_grad(u, f, FALSE, d$cluster, spec,
                                            u_upper_bar = 1 - ubar),
               "'u_upper_bar' must hold 1 - u_upper")
  expect_error(margin1factor_negloglik_grad(pnorm(0.3), 1, TRUE, 1, spec,
                                            u_upper_bar = 0.5),
               "'u_upper_bar' is for discrete data only")
})

test_that("bifactor_negloglik() takes the complements of the scores", {
  d <- .tail_counts()
  y <- cbind(d$y, rev(d$y))
  mu <- colMeans(y)
  mus <- matrix(mu, nrow(y), 2, byrow = TRUE)
  u_upper <- ppois(y, mus)
  u_lower <- ppois(y - 1, mus)
  bar_upper <- ppois(y, mus, lower.tail = FALSE)
  bar_lower <- ppois(y - 1, mus, lower.tail = FALSE)
  spec <- pair_copula("independence")
  reference <- -sum(dpois(y, mus, log = TRUE))
  for (q in list(25, gauss_hermite_adaptive(5))) {
    got <- bifactor_negloglik(u_upper, u_lower, is_continuous = FALSE,
                              cluster = d$cluster, spec_cluster = spec,
                              spec_row = spec, quadrature = q,
                              u_upper_bar = bar_upper,
                              u_lower_bar = bar_lower)
    expect_equal(as.numeric(got), reference, tolerance = 1e-10)
  }
  expect_error(bifactor_negloglik(u_upper, u_lower, is_continuous = FALSE,
                                  cluster = d$cluster, spec_cluster = spec,
                                  spec_row = spec, u_upper_bar = bar_upper),
               "must be given together")
  expect_error(bifactor_negloglik(u_upper, u_lower, is_continuous = FALSE,
                                  cluster = d$cluster, spec_cluster = spec,
                                  spec_row = spec, u_upper_bar = bar_upper,
                                  u_lower_bar = bar_upper),
               "'u_lower_bar' must hold 1 - u_lower")
})
