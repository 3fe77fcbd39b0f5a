# The derivatives of the bi-factor negative log-likelihood in each cell's
# scores (.bifactor_evaluate(want_row_grad = TRUE)), which the fits turn into
# the gradient of a margin model by the chain rule: against central
# differences of the likelihood itself, under rules held where they are, and
# in the caller's row order when the call is split into chunks of clusters.

# Clusters of unequal sizes whose rows are not adjacent; two continuous
# responses and a three-level one whose lowest level has u- = 0 and whose
# highest has u+ = 1.
row_grad_fixture <- function(spec_cluster, spec_row) {
  set.seed(7)
  sizes <- c(3, 1, 5, 2, 4)
  cluster <- sample(rep(seq_along(sizes), sizes))
  n <- length(cluster)
  w0 <- rnorm(length(sizes))[cluster]
  z <- sapply(c(0.6, 0.5, 0.7), function(r) r * w0 + sqrt(1 - r^2) * rnorm(n))
  cuts <- c(-Inf, -0.4, 0.6, Inf)
  y3 <- findInterval(z[, 3], cuts[2:3]) + 1L
  u_upper <- cbind(pnorm(z[, 1:2]), pnorm(cuts[y3 + 1L]))
  u_lower <- cbind(0, 0, pnorm(cuts[y3]))
  list(u_upper = u_upper, u_lower = u_lower,
       density = cbind(dnorm(z[, 1:2]), 1), is_continuous = c(TRUE, TRUE, FALSE),
       structure = Talvreth:::.check_cluster(cluster, n),
       spec_cluster = Talvreth:::.check_spec(spec_cluster, 3L, "spec_cluster"),
       spec_row = Talvreth:::.check_spec(spec_row, 3L, "spec_row"))
}

row_grad_eval <- function(d, u_upper, u_lower, want = FALSE, rule = 10)
  Talvreth:::.bifactor_evaluate(
    u_upper, u_lower, d$density, d$is_continuous, d$spec_cluster, d$spec_row,
    d$structure, Talvreth:::.check_quadrature(rule),
    Talvreth:::.check_quadrature(rule), want_row_grad = want)

test_that("the derivatives in the scores match central differences", {
  d <- row_grad_fixture(
    list(pair_copula("gumbel", par = 1.6), pair_copula("t", par = 0.5, par2 = 6),
         pair_copula("clayton", rotation = 90, par = 0.8)),
    list(pair_copula("frank", par = 2), pair_copula("gaussian", par = 0.4),
         pair_copula("joe", par = 1.3)))
  got <- row_grad_eval(d, d$u_upper, d$u_lower, want = TRUE)
  expect_equal(got$negloglik, row_grad_eval(d, d$u_upper, d$u_lower)$negloglik,
               tolerance = 1e-13)
  nll <- function(u_upper, u_lower) row_grad_eval(d, u_upper, u_lower)$negloglik
  for (i in 1:3) for (r in seq_len(nrow(d$u_upper))) {
    up <- d$u_upper[r, i]
    lo <- d$u_lower[r, i]
    if (up < 1) {
      h <- 1e-5 * min(up - lo, 1 - up)
      plus <- minus <- d$u_upper
      plus[r, i] <- up + h
      minus[r, i] <- up - h
      expect_equal(got$row_grad_upper[r, i],
                   (nll(plus, d$u_lower) - nll(minus, d$u_lower)) / (2 * h),
                   tolerance = 1e-6, info = paste("u+ of row", r, "response", i))
    } else {
      expect_identical(got$row_grad_upper[r, i], 0)
    }
    if (d$is_continuous[i] || lo == 0) {
      expect_identical(got$row_grad_lower[r, i], 0)
    } else {
      h <- 1e-5 * min(up - lo, lo)
      plus <- minus <- d$u_lower
      plus[r, i] <- lo + h
      minus[r, i] <- lo - h
      expect_equal(got$row_grad_lower[r, i],
                   (nll(d$u_upper, plus) - nll(d$u_upper, minus)) / (2 * h),
                   tolerance = 1e-6, info = paste("u- of row", r, "response", i))
    }
  }
})

test_that("chunked calls give the derivatives in the caller's row order", {
  d <- row_grad_fixture(pair_copula("gaussian", par = 0.6),
                        pair_copula("clayton", par = 1.2))
  with_work <- function(work) {
    old <- options(talvreth.chunk_work = work)
    on.exit(options(old))
    row_grad_eval(d, d$u_upper, d$u_lower, TRUE)
  }
  one <- with_work(Inf)
  each <- with_work(1)  # every cluster its own call
  expect_equal(dim(one$row_grad_upper), dim(d$u_upper))
  expect_equal(each$row_grad_upper, one$row_grad_upper, tolerance = 1e-14)
  expect_equal(each$row_grad_lower, one$row_grad_lower, tolerance = 1e-14)
  expect_true(all(one$row_grad_upper[, 1:2] != 0))
})

test_that("continuous cells of Galambos and Huesler-Reiss match central differences", {
  # these families have derivative kernels: every cell is available
  d <- row_grad_fixture(
    list(pair_copula("galambos", par = 1.2), pair_copula("gaussian", par = 0.5),
         pair_copula("galambos", par = 1.2)),
    pair_copula("huesler_reiss", par = 1.5))
  ok <- Talvreth:::.bifactor_row_grad_ok(d$is_continuous, d$spec_cluster,
                                         d$spec_row)
  expect_identical(ok, c(TRUE, TRUE, TRUE))
  got <- row_grad_eval(d, d$u_upper, d$u_lower, want = TRUE)
  nll <- function(u_upper) row_grad_eval(d, u_upper, d$u_lower)$negloglik
  for (i in 1:2) for (r in seq_len(nrow(d$u_upper))) {
    up <- d$u_upper[r, i]
    h <- 1e-5 * min(up, 1 - up)
    plus <- minus <- d$u_upper
    plus[r, i] <- up + h
    minus[r, i] <- up - h
    expect_equal(got$row_grad_upper[r, i], (nll(plus) - nll(minus)) / (2 * h),
                 tolerance = 1e-6, info = paste("u of row", r, "response", i))
  }
  expect_true(all(is.finite(got$row_grad_upper[, 3])))
  expect_true(all(is.finite(got$row_grad_lower[, 3])))
})

test_that("the derivatives in the copula parameters match central differences", {
  # continuous, continuous and ordinal cells; families and rotations at both
  # levels, the rules held (a fixed rule)
  cases <- list(
    list(list(pair_copula("gumbel", par = 1.6), pair_copula("t", par = 0.5, par2 = 6),
              pair_copula("clayton", rotation = 90, par = 0.8)),
         list(pair_copula("frank", par = 2), pair_copula("gaussian", par = 0.4),
              pair_copula("joe", par = 1.3))),
    list(list(pair_copula("gaussian", par = 0.6), pair_copula("joe", rotation = 180, par = 1.5),
              pair_copula("frank", par = -2)),
         list(pair_copula("clayton", rotation = 270, par = 0.7),
              pair_copula("plackett", par = 3), pair_copula("fgm", par = 0.5))),
    list(list(pair_copula("galambos", par = 1.1), pair_copula("huesler_reiss", par = 1.4),
              pair_copula("galambos", rotation = 180, par = 0.8)),
         list(pair_copula("huesler_reiss", rotation = 90, par = 1.2),
              pair_copula("galambos", par = 0.9), pair_copula("gumbel", par = 1.3))))
  for (case in cases) {
    d <- row_grad_fixture(case[[1]], case[[2]])
    got <- row_grad_eval(d, d$u_upper, d$u_lower, want = TRUE)$par_grad
    nll <- function(level, i, par) {
      e <- d
      e[[level]]$par[i] <- par
      row_grad_eval(e, e$u_upper, e$u_lower)$negloglik
    }
    for (level in c("spec_cluster", "spec_row")) for (i in 1:3) {
      p <- d[[level]]$par[i]
      h <- 1e-5 * max(1, abs(p))
      num <- (nll(level, i, p + h) - nll(level, i, p - h)) / (2 * h)
      k <- i + if (level == "spec_row") 3L else 0L
      expect_equal(got[k], num, tolerance = 1e-6,
                   info = paste(level, i, d[[level]]$family[i]))
    }
  }
})
