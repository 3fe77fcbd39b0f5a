# Simulation draws U = h^{-1}(W | V). The R-side h-functions are checked
# against the textbook copula distribution functions (h = dC/dv by a central
# difference), their inverses by a round trip, and the simulators by the
# Kendall's tau of (U, V), which has closed forms for several families.

ns <- asNamespace("Talvreth")

textbook_cdf <- function(family, theta, u, v) {
  switch(family,
    clayton = (u^(-theta) + v^(-theta) - 1)^(-1 / theta),
    frank = -log1p(expm1(-theta * u) * expm1(-theta * v) / expm1(-theta)) / theta,
    gumbel = exp(-((-log(u))^theta + (-log(v))^theta)^(1 / theta)),
    joe = 1 - ((1 - u)^theta + (1 - v)^theta - (1 - u)^theta * (1 - v)^theta)^(1 / theta),
    plackett = {
      s <- 1 + (theta - 1) * (u + v)
      (s - sqrt(s^2 - 4 * u * v * theta * (theta - 1))) / (2 * (theta - 1))
    },
    galambos = u * v * exp(((-log(u))^(-theta) + (-log(v))^(-theta))^(-1 / theta)),
    "huesler-reiss" = {
      x <- -log(u); y <- -log(v)
      exp(-x * pnorm(1 / theta + theta / 2 * log(x / y)) -
            y * pnorm(1 / theta + theta / 2 * log(y / x)))
    },
    fgm = u * v * (1 + theta * (1 - u) * (1 - v)),
    gaussian = {
      # bivariate normal cdf by one-dimensional integration over x
      vapply(seq_along(u), function(i) integrate(function(x) dnorm(x) *
        pnorm((qnorm(v[i]) - theta * x) / sqrt(1 - theta^2)),
        -Inf, qnorm(u[i]), rel.tol = 1e-12)$value, numeric(1))
    },
    independence = u * v)
}

# Rotated distribution functions from the unrotated one.
rotated_cdf <- function(family, rotation, theta, u, v) {
  C <- function(a, b) textbook_cdf(family, theta, a, b)
  switch(as.character(rotation),
    "0" = C(u, v),
    "90" = v - C(1 - u, v),
    "180" = u + v - 1 + C(1 - u, 1 - v),
    "270" = u - C(u, 1 - v))
}

h_cases <- list(
  list("clayton", 0, 2), list("clayton", 90, 1.5), list("clayton", 180, 0.7),
  list("clayton", 270, 3), list("frank", 0, 4), list("frank", 0, -6),
  list("gumbel", 0, 1.7), list("gumbel", 180, 2.5), list("gumbel", 90, 1.3),
  list("joe", 0, 2), list("joe", 270, 1.4), list("plackett", 0, 6),
  list("plackett", 0, 0.3), list("galambos", 0, 1.1),
  list("galambos", 180, 0.6), list("huesler-reiss", 0, 1.6),
  list("huesler-reiss", 90, 0.9), list("fgm", 0, 0.8), list("fgm", 270, -0.6),
  list("gaussian", 0, 0.7), list("gaussian", 0, -0.4),
  list("independence", 0, 0))
pts <- expand.grid(u = c(0.02, 0.3, 0.55, 0.9), v = c(0.1, 0.45, 0.85))

test_that("h-functions are dC/dv of the textbook distribution functions", {
  eps <- 1e-6
  for (cs in h_cases) {
    spec <- pair_copula(cs[[1]], cs[[2]], cs[[3]])
    h <- ns$.hfunc_r(pts$u, pts$v, spec)
    ref <- (rotated_cdf(cs[[1]], cs[[2]], cs[[3]], pts$u, pts$v + eps) -
              rotated_cdf(cs[[1]], cs[[2]], cs[[3]], pts$u, pts$v - eps)) / (2 * eps)
    expect_equal(h, ref, tolerance = 1e-6,
                 label = paste(cs[[1]], cs[[2]], cs[[3]]))
  }
})

test_that("inverses undo the h-functions", {
  for (cs in h_cases) {
    spec <- pair_copula(cs[[1]], cs[[2]], cs[[3]])
    label <- paste(cs[[1]], cs[[2]], cs[[3]])
    h <- ns$.hfunc_r(pts$u, pts$v, spec)
    expect_equal(ns$.hinv_r(h, pts$v, spec), pts$u, tolerance = 1e-9,
                 label = label)
  }
})

test_that("the Frank h-function and its inverse hold at strong dependence", {
  # h = (e^(theta u) - 1) / (e^(theta u) + e^(theta v) - 1 - e^(theta (u + v - 1))),
  # the textbook form multiplied through by e^(theta (u + v)), finite in
  # double precision up to theta of about 700
  textbook_h <- function(u, v, theta)
    expm1(theta * u) / (expm1(theta * u) + expm1(theta * v) - expm1(theta * (u + v - 1)))
  for (theta in c(78, 100, 300, -78)) {
    spec <- pair_copula("frank", par = theta)
    h <- ns$.hfunc_r(pts$u, pts$v, spec)
    expect_equal(h, textbook_h(pts$u, pts$v, theta), tolerance = 1e-12,
                 label = paste("frank", theta))
    # the inverse is ill conditioned where the density is tiny: the round
    # trip is checked on the scale of h
    p <- c(1e-300, 1e-12, 0.2, 0.5, 0.9, 1 - 1e-12)
    for (v in c(0.01, 0.4, 0.97)) {
      a <- ns$.hinv_r(p, rep(v, length(p)), spec)
      expect_true(all(a >= 0 & a <= 1))
      expect_equal(ns$.hfunc_r(a, rep(v, length(p)), spec), p, tolerance = 1e-12,
                   label = paste("frank inverse", theta, v))
    }
  }
  set.seed(5)
  d <- simulate_1factor(200, 2, pair_copula("frank", par = 100))
  expect_true(all(d$u >= 0 & d$u <= 1))
})

test_that("the Student t h-function and inverse match the conditional t law", {
  spec <- pair_copula("t", par = 0.5, par2 = 4)
  h <- ns$.hfunc_r(pts$u, pts$v, spec)
  # given Y = y, X is t with nu + 1 df, location rho y and the scale below
  x <- qt(pts$u, 4); y <- qt(pts$v, 4)
  ref <- pt((x - 0.5 * y) / sqrt((1 - 0.25) * (4 + y^2) / 5), 5)
  expect_equal(h, ref, tolerance = 1e-12)
  expect_equal(ns$.hinv_r(h, pts$v, spec), pts$u, tolerance = 1e-10)
})

test_that("simulated scores are uniform with the family's Kendall tau to the factor", {
  tau_cases <- list(
    list(pair_copula("clayton", par = 2), 0.5),
    list(pair_copula("gumbel", rotation = 90, par = 2), -0.5),
    list(pair_copula("gaussian", par = 0.6), 2 / pi * asin(0.6)),
    list(pair_copula("fgm", par = 0.9), 2 * 0.9 / 9),
    # strong dependence at the bounds: Clayton tau = theta / (theta + 2),
    # Gumbel 1 - 1/theta, Joe 1 - 4 sum_k 1 / (k (theta k + 2)(theta (k - 1) + 2)),
    # Galambos and Huesler-Reiss by numerical integration of their Pickands
    # functions
    list(pair_copula("clayton", par = 200), 200 / 202),
    list(pair_copula("gumbel", rotation = 180, par = 100), 0.99),
    list(pair_copula("joe", rotation = 270, par = 100), -0.98025),
    list(pair_copula("galambos", par = 100), 0.99007),
    list(pair_copula("huesler-reiss", rotation = 90, par = 100), -0.98876))
  set.seed(21)
  for (cs in tau_cases) {
    d <- simulate_1factor(2000, 1, cs[[1]])
    v <- attr(d, "cluster_factors")
    expect_true(all(d$u > 0 & d$u < 1), label = cs[[1]]$name)
    expect_gt(ks.test(d$u, "punif")$p.value, 1e-3)
    expect_lt(abs(cor(d$u, v, method = "kendall") - cs[[2]]), 0.04,
              label = cs[[1]]$name)
  }
})

test_that("bi-factor simulation links each response to both factors", {
  set.seed(22)
  d <- simulate_bifactor(1500, 2, 2, pair_copula("gaussian", par = 0.6),
                         list(pair_copula("gaussian", par = 0.5),
                              pair_copula("clayton", par = 2)),
                         quantile = list(qnorm, function(u) qbinom(u, 1, 0.3)))
  u <- attr(d, "scores")
  expect_equal(dim(u), c(3000L, 2L))
  expect_gt(ks.test(u[, 1], "punif")$p.value, 1e-3)
  expect_gt(ks.test(u[, 2], "punif")$p.value, 1e-3)
  expect_equal(d$y1, qnorm(u[, 1]))
  expect_setequal(unique(d$y2), c(0, 1))
  # with Gaussian links the normal scores of response 1 in two rows of one
  # cluster share only the cluster factor: their correlation is 0.6^2
  z <- qnorm(u[, 1])
  odd <- seq(1, 3000, by = 2)
  expect_lt(abs(cor(z[odd], z[odd + 1]) - 0.36), 0.08)
})
