# Each row's derivatives of its cluster's negative log-likelihood in its
# scores, from the one-factor engine: a margin model's gradient by the chain
# rule must equal the central difference of the likelihood in the margin's
# parameter, with the quadrature rules held where they are.

# Poisson counts by cluster, with two counts far in the upper tail (where
# both scores round to 1) and zeros (lower score 0).
.row_grad_counts <- function() {
  set.seed(11)
  cluster <- sample(rep(1:8, c(3, 6, 2, 5, 4, 7, 1, 4)))
  y <- rpois(length(cluster), 3)
  y[c(2, 9)] <- c(25L, 38L)
  y[c(3, 5)] <- 0L
  list(y = y, cluster = cluster,
       structure = Talvreth:::.check_cluster(cluster, length(y)))
}

# The negative log-likelihood of Poisson(mu) margins under a one-factor
# copula and its derivative in mu by the chain rule from the row
# derivatives: du/dmu = -dpois(y, mu), d(u - f)/dmu = -dpois(y - 1, mu).
.poisson_m1f <- function(d, mu, spec, rule, want_row_grad = TRUE) {
  u <- ppois(d$y, mu)
  ubar <- ppois(d$y, mu, lower.tail = FALSE)
  f <- dpois(d$y, mu)
  n <- length(d$y)
  out <- Talvreth:::.m1f_evaluate(u, f, matrix(0, n, 2), matrix(0, n, 2), 0L,
                                  FALSE, FALSE, spec, d$structure, rule, ubar,
                                  want_row_grad = want_row_grad)
  if (want_row_grad)
    out$dmu <- sum(out$row_grad_upper * -dpois(d$y, mu) +
                   out$row_grad_lower * -dpois(d$y - 1L, mu))
  out
}

test_that("discrete row derivatives give the margin gradient by the chain rule", {
  d <- .row_grad_counts()
  rules <- list(adaptive = gauss_hermite_adaptive(9, centre = seq(-1, 1, length.out = 8),
                                                  scale = rep(0.8, 8)),
                fixed = Talvreth:::.check_quadrature(15))
  specs <- list(pair_copula("gaussian", par = 0.5),
                pair_copula("t", par = 0.4, par2 = 5),
                pair_copula("gumbel", rotation = 180, par = 1.6),
                pair_copula("clayton", par = 1.2),
                pair_copula("frank", par = -2))
  mu <- 3.2
  step <- 1e-5
  for (rule_name in names(rules)) for (spec in specs) {
    rule <- rules[[rule_name]]
    at <- .poisson_m1f(d, mu, spec, rule)
    numeric <- (.poisson_m1f(d, mu + step, spec, rule, FALSE)$negloglik -
                .poisson_m1f(d, mu - step, spec, rule, FALSE)$negloglik) /
      (2 * step)
    info <- paste(rule_name, spec$family, spec$rotation)
    expect_equal(at$dmu, numeric, tolerance = 1e-6, info = info)
    expect_true(all(is.finite(at$row_grad_upper)), info = info)
    # zeros: nothing below the lowest category
    expect_equal(at$row_grad_lower[d$y == 0], c(0, 0), info = info)
    # the far upper tail is not lost: its rows carry the gradient
    expect_true(all(at$row_grad_upper[c(2, 9)] != 0), info = info)
  }
})

test_that("continuous row derivatives give the margin gradient by the chain rule", {
  # normal margins N(mu, 1): du/dmu = -dnorm(y - mu), and the density's own
  # derivative d log f / dmu = y - mu, which R adds itself
  set.seed(5)
  cluster <- rep(1:6, c(4, 1, 6, 3, 5, 2))
  y <- rnorm(length(cluster)) + rnorm(6)[cluster]
  n <- length(y)
  structure <- Talvreth:::.check_cluster(cluster, n)
  rule <- gauss_hermite_adaptive(11, centre = rep(0.2, 6), scale = rep(0.7, 6))
  nll <- function(mu, spec, want = FALSE)
    Talvreth:::.m1f_evaluate(pnorm(y - mu), dnorm(y - mu), matrix(0, n, 2),
                             matrix(0, n, 2), 0L, TRUE, FALSE, spec,
                             structure, rule, want_row_grad = want)
  for (spec in list(pair_copula("gaussian", par = 0.6),
                    pair_copula("joe", rotation = 90, par = 1.5),
                    pair_copula("plackett", par = 4))) {
    at <- nll(0.3, spec, TRUE)
    chain <- sum(at$row_grad_upper * -dnorm(y - 0.3)) - sum(y - 0.3)
    numeric <- (nll(0.3 + 1e-5, spec)$negloglik -
                nll(0.3 - 1e-5, spec)$negloglik) / 2e-5
    expect_equal(chain, numeric, tolerance = 1e-6, info = spec$family)
    expect_equal(at$row_grad_lower, double(n))
    expect_true(at$row_grad_available)
  }
})

test_that("row derivatives come back in the caller's row order when chunked", {
  d <- .row_grad_counts()
  rule <- gauss_hermite_adaptive(7)
  spec <- pair_copula("gumbel", par = 1.4)
  one <- .poisson_m1f(d, 2.5, spec, rule)
  old <- options(talvreth.chunk_work = 1)  # every cluster its own chunk
  on.exit(options(old))
  chunked <- .poisson_m1f(d, 2.5, spec, rule)
  expect_equal(chunked$row_grad_upper, one$row_grad_upper, tolerance = 1e-14)
  expect_equal(chunked$row_grad_lower, one$row_grad_lower, tolerance = 1e-14)
  expect_equal(chunked$negloglik, one$negloglik, tolerance = 1e-14)
})
