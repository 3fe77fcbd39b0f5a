# Clusters far in a tail: every row of the cluster far out on the same side,
# so that the posterior mode of the cluster's factor lies far beyond the
# bulk of the normal scale (near -10 for scores around -6 and rho = 0.6).
# Each cluster's log-likelihood is held to a reference by integrate() over
# z on the log scale, with h-functions and densities in closed form.

# The log-likelihood of one cluster, log int exp(G(z)) dz, G(z) = sum of the
# rows' log-terms at the factor z plus log phi(z), given log_terms(z) (a
# function of one z): the mode from a grid and optimize(), then integrate()
# of exp(G - G(mode)) over 20 units on either side.
.far_reference <- function(log_terms) {
  G <- function(z) vapply(z, function(t) log_terms(t) + dnorm(t, log = TRUE), 0)
  grid <- seq(-45, 45, by = 0.5)
  g <- G(grid)
  z0 <- grid[which.max(g)]
  m <- optimize(function(z) -G(z), c(z0 - 0.6, z0 + 0.6), tol = 1e-10)
  gm <- -m$objective
  I <- integrate(function(z) exp(G(z) - gm), m$minimum - 20, m$minimum + 20,
                 rel.tol = 1e-13, subdivisions = 2000L)$value
  gm + log(I)
}

# log(Phi(a) - Phi(b)) for a > b, from the tail where both are small.
.log_pnorm_diff <- function(a, b) {
  if (b > 0) {
    lb <- pnorm(-b, log.p = TRUE)
    return(lb + log(-expm1(pnorm(-a, log.p = TRUE) - lb)))
  }
  la <- pnorm(a, log.p = TRUE)
  la + log(-expm1(pnorm(b, log.p = TRUE) - la))
}

# Clayton (theta) h(a | b) = (1 + (a^-theta - 1) b^theta)^-(1 + 1/theta) and
# its log, on log a and log b (b far in its lower tail).
.clayton_log_h <- function(log_a, log_b, theta) {
  if (log_a == -Inf) return(-Inf)
  t <- exp(theta * log_b + log(expm1(-theta * log_a)))
  -(1 + 1 / theta) * log1p(t)
}

# log(x - y) from log x > log y
.log_minus <- function(lx, ly) lx + log(-expm1(ly - lx))

# Counts of a Poisson margin, each row with its scores: upper u = P(Y <= y),
# its complement ubar = P(Y > y), lower complement P(Y >= y).
.count_rows <- function(y, mu) {
  list(u = ppois(y, mu), f = dpois(y, mu),
       ubar = ppois(y, mu, lower.tail = FALSE),
       log_u = ppois(y, mu, log.p = TRUE),
       log_u_lo = ifelse(y == 0, -Inf, ppois(y - 1, mu, log.p = TRUE)),
       log_ubar = ppois(y, mu, lower.tail = FALSE, log.p = TRUE),
       log_ubar_lo = ifelse(y == 0, 0, ppois(y - 1, mu, lower.tail = FALSE,
                                               log.p = TRUE)))
}

.engine_loglik <- function(rows, spec, n = 15, continuous = FALSE) {
  one <- rep(1L, length(rows$u))
  -margin1factor_negloglik_grad(
    rows$u, rows$f, continuous, one, spec,
    quadrature = gauss_hermite_adaptive(n),
    u_upper_bar = if (!continuous) rows$ubar)$negloglik
}

test_that("count clusters far in either tail match the integrate() reference (Gaussian, Clayton)", {
  rho <- 0.6
  theta <- 2
  s <- sqrt(1 - rho^2)
  lower <- .count_rows(c(0, 0, 1, 0, 2, 0, 1), 23)   # near 0 under mean 23
  upper <- .count_rows(c(85, 45, 68, 84, 50), 10)    # far above mean 10
  cases <- list(
    list(name = "gaussian, lower", rows = lower,
         spec = pair_copula("gaussian", par = rho),
         terms = function(r) function(z) sum(mapply(function(hi, lo)
           .log_pnorm_diff((hi - rho * z) / s, (lo - rho * z) / s),
           qnorm(r$log_u, log.p = TRUE), qnorm(r$log_u_lo, log.p = TRUE)))),
    list(name = "gaussian, upper", rows = upper,
         spec = pair_copula("gaussian", par = rho),
         terms = function(r) function(z) sum(mapply(function(hi, lo)
           .log_pnorm_diff((hi - rho * z) / s, (lo - rho * z) / s),
           -qnorm(r$log_ubar, log.p = TRUE), -qnorm(r$log_ubar_lo, log.p = TRUE)))),
    # Clayton: P = h(u | v) - h(u- | v), with v = Phi(z) far below
    list(name = "clayton, lower", rows = lower,
         spec = pair_copula("clayton", par = theta),
         terms = function(r) function(z) {
           lv <- pnorm(z, log.p = TRUE)
           sum(mapply(function(lu, lu_lo) .log_minus(
             .clayton_log_h(lu, lv, theta), .clayton_log_h(lu_lo, lv, theta)),
             r$log_u, r$log_u_lo))
         }),
    # Clayton rotated by 180: P = h(1 - u- | 1 - v) - h(1 - u | 1 - v), the
    # complements taken from the upper tail, 1 - v = Phi(-z)
    list(name = "clayton 180, upper", rows = upper,
         spec = pair_copula("clayton", rotation = 180, par = theta),
         terms = function(r) function(z) {
           lw <- pnorm(-z, log.p = TRUE)
           sum(mapply(function(lb_lo, lb) .log_minus(
             .clayton_log_h(lb_lo, lw, theta), .clayton_log_h(lb, lw, theta)),
             r$log_ubar_lo, r$log_ubar))
         })
  )
  for (case in cases) {
    reference <- .far_reference(case$terms(case$rows))
    # Clayton's integrands are skewed on the normal scale: 15 nodes leave
    # 1e-6 relative in the upper cluster, 60 reach the reference
    for (n in if (grepl("gaussian", case$name)) c(15, 60) else c(60, 120))
      expect_equal(.engine_loglik(case$rows, case$spec, n), reference,
                   tolerance = 1e-8, info = paste(case$name, n))
    # the cluster's rule sits far out, beyond the old reach of 6
    centre <- margin1factor_negloglik_grad(
      case$rows$u, case$rows$f, FALSE, rep(1L, length(case$rows$u)),
      case$spec, quadrature = gauss_hermite_adaptive(15),
      u_upper_bar = case$rows$ubar)$centre
    expect_gt(abs(centre), 6, label = case$name)
  }
})

test_that("continuous clusters far in either tail match the exact and integrate() references", {
  rho <- 0.6
  theta <- 2
  # normal scores around -7 (lower) and +7 (upper): the Gaussian copula with
  # standard normal margins is a bivariate normal, and the cluster's
  # log-likelihood is the multivariate normal log-density with
  # intraclass correlation rho^2. Continuous rows are given by u alone (the
  # engine forms 1 - u): upper scores u = 1 - 2^-k, whose 1 - u is exact,
  # with x = -qnorm(2^-k).
  k <- c(36, 40, 44, 48)
  for (x in list(c(-6.5, -7.2, -7.8, -8.3), -qnorm(2^-k))) {
    n <- length(x)
    Sigma <- diag(1 - rho^2, n) + rho^2
    exact <- -0.5 * (n * log(2 * pi) + determinant(Sigma)$modulus +
                       sum(x * solve(Sigma, x)))
    u <- if (x[1] < 0) pnorm(x) else 1 - 2^-k
    got <- .engine_loglik(list(u = u, f = dnorm(x)),
                          pair_copula("gaussian", par = rho), continuous = TRUE)
    expect_equal(got, as.numeric(exact), tolerance = 1e-8,
                 info = paste(x, collapse = " "))
  }
  # Clayton in the lower tail: log c(u, v) = log(1 + theta) -
  # (1 + theta)(log u + log v) - (2 + 1/theta) log(u^-theta + v^-theta - 1)
  x <- c(-7.5, -8.2, -6.9, -7.9)
  log_u <- pnorm(x, log.p = TRUE)
  log_c <- function(lu, lv) {
    a <- -theta * lu
    b <- -theta * lv + log(-expm1(theta * lv))  # log(v^-theta - 1)
    m <- max(a, b)
    log(1 + theta) - (1 + theta) * (lu + lv) -
      (2 + 1 / theta) * (m + log(exp(a - m) + exp(b - m)))
  }
  reference <- .far_reference(function(z) {
    lv <- pnorm(z, log.p = TRUE)
    sum(vapply(log_u, log_c, 0, lv = lv))
  }) + sum(dnorm(x, log = TRUE))
  # (this integrand is narrow and skewed: 15 nodes leave 6e-6 relative,
  # 30 leave 3e-8, 60 reach the reference)
  got <- .engine_loglik(list(u = pnorm(x), f = dnorm(x)),
                        pair_copula("clayton", par = theta), n = 60,
                        continuous = TRUE)
  expect_equal(got, reference, tolerance = 1e-8)
  # mirrored into the upper tail under Clayton 180, whose nodes need their
  # complements: u = 1 - 2^-k, whose 1 - u is exact
  log_ubar <- -k * log(2)
  reference_up <- .far_reference(function(z) {
    lw <- pnorm(-z, log.p = TRUE)
    sum(vapply(log_ubar, log_c, 0, lv = lw))
  }) + sum(dnorm(qnorm(2^-k), log = TRUE))
  got_up <- .engine_loglik(list(u = 1 - 2^-k, f = dnorm(qnorm(2^-k))),
                           pair_copula("clayton", rotation = 180, par = theta),
                           n = 60, continuous = TRUE)
  expect_equal(got_up, reference_up, tolerance = 1e-8)
  centre <- margin1factor_negloglik_grad(
    1 - 2^-k, dnorm(qnorm(2^-k)), TRUE, rep(1L, 4),
    pair_copula("clayton", rotation = 180, par = theta),
    quadrature = gauss_hermite_adaptive(15))$centre
  expect_gt(centre, 6)
})

test_that("gradients of far-tail count clusters equal central differences under given rules", {
  set.seed(1)
  mu <- 3
  y <- c(rpois(20, mu), 25, 30, 41, 2, 0)
  cluster <- rep(1:5, each = 5)
  rows <- .count_rows(y, mu)
  cases <- list(list("gaussian", 0L, 0.5), list("clayton", 0L, 1.5),
                list("gumbel", 180L, 1.8), list("joe", 270L, 1.7))
  for (case in cases) {
    spec <- function(t) pair_copula(case[[1]], rotation = case[[2]], par = t)
    at <- case[[3]]
    searched <- margin1factor_negloglik_grad(
      rows$u, rows$f, FALSE, cluster, spec(at),
      quadrature = gauss_hermite_adaptive(25), u_upper_bar = rows$ubar)
    rule <- gauss_hermite_adaptive(25, centre = searched$centre,
                                   scale = searched$scale)
    value <- function(t) margin1factor_negloglik_grad(
      rows$u, rows$f, FALSE, cluster, spec(t), quadrature = rule,
      u_upper_bar = rows$ubar)
    h <- 1e-5
    central <- (value(at + h)$negloglik - value(at - h)$negloglik) / (2 * h)
    expect_equal(value(at)$par_grad, central, tolerance = 1e-6,
                 info = case[[1]])
  }
})

test_that("a Poisson fit of grouseticks with a Gaussian copula has an exact likelihood and a small quadrature error", {
  skip_if_not_installed("lme4")
  data(grouseticks, package = "lme4", envir = environment())
  fit <- fit_1factor(TICKS ~ YEAR + cHEIGHT, data = grouseticks,
                     cluster = ~ BROOD, family = "gaussian", margin = "poisson")
  # broods whose counts are all far from their means (as "601": counts up
  # to 5 under a mean of 23) have their factor's mode beyond 6 on the
  # normal scale; before their rules reached there the error was 0.25
  expect_lt(fit$quadrature_error[[1]], 1e-6)
  b <- coef(fit)
  rho <- b[["rho"]]
  X <- model.matrix(~ YEAR + cHEIGHT, grouseticks)
  mu <- exp(drop(X %*% b[colnames(X)]))
  y <- grouseticks$TICKS
  s <- sqrt(1 - rho^2)
  x_hi <- -qnorm(ppois(y, mu, lower.tail = FALSE, log.p = TRUE), log.p = TRUE)
  x_lo <- ifelse(y == 0, -Inf, -qnorm(ppois(y - 1, mu, lower.tail = FALSE,
                                             log.p = TRUE), log.p = TRUE))
  reference <- sum(vapply(split(seq_along(y), grouseticks$BROOD), function(i)
    .far_reference(function(z) sum(mapply(function(hi, lo)
      .log_pnorm_diff((hi - rho * z) / s, (lo - rho * z) / s),
      x_hi[i], x_lo[i]))), 0))
  expect_equal(as.numeric(logLik(fit)), reference, tolerance = 1e-8)
})

# ---- Bi-factor clusters and rows far in a tail ----------------------------
#
# Gaussian copulas at both levels: response i of row r is, on the normal
# scale, X_ri = a_i Z0 + s_i (b_i Z1r + t_i e_ri) with s = sqrt(1 - a^2),
# t = sqrt(1 - b^2), so that given both factors a discrete cell has
# probability Phi((hi - m) / (s t)) - Phi((lo - m) / (s t)) and a continuous
# one the density phi((x - m) / (s t)) / (s t) (times phi(x) / phi(x) for
# standard normal margins), m = a Z0 + s b Z1. The reference integrates
# both factors by the trapezoid rule on the normal scale, on the log scale
# (steps 0.05 for Z0 and 0.1 for Z1, where these integrands have standard
# deviations above 0.3 and 0.6: the rule's error is below exp(-700)).

# log(Phi(A) - Phi(B)) for vectors A > B, from the tail where both are small.
.log_pnorm_diff_v <- function(A, B) {
  out <- numeric(length(A))
  up <- B > 0
  lb <- pnorm(-B[up], log.p = TRUE)
  out[up] <- lb + log(-expm1(pnorm(-A[up], log.p = TRUE) - lb))
  la <- pnorm(A[!up], log.p = TRUE)
  out[!up] <- la + log(-expm1(pnorm(B[!up], log.p = TRUE) - la))
  out
}

.log_sum_exp <- function(x) {
  m <- max(x)
  m + log(sum(exp(x - m)))
}

# The log-likelihood of one cluster: hi, lo (rows x responses) the normal
# scale bounds of discrete cells, x those of continuous ones (column
# 'continuous'); a and b the two levels' correlations.
.bifactor_gauss_loglik <- function(hi, lo, x, continuous, a, b) {
  s <- sqrt(1 - a^2)
  t <- sqrt(1 - b^2)
  z1 <- seq(-40, 40, by = 0.1)
  at <- function(z0) {
    sum(vapply(seq_len(nrow(hi)), function(r) {
      l <- dnorm(z1, log = TRUE)
      for (i in seq_along(a)) {
        m <- a[i] * z0 + s[i] * b[i] * z1
        st <- s[i] * t[i]
        l <- l + if (continuous[i]) dnorm((x[r, i] - m) / st, log = TRUE) - log(st)
                 else .log_pnorm_diff_v((hi[r, i] - m) / st, (lo[r, i] - m) / st)
      }
      .log_sum_exp(l) + log(0.1)
    }, 0)) + dnorm(z0, log = TRUE)
  }
  coarse <- seq(-38, 38, by = 0.5)
  mode <- coarse[which.max(vapply(coarse, at, 0))]
  z0 <- seq(mode - 8, mode + 8, by = 0.05)
  .log_sum_exp(vapply(z0, at, 0)) + log(0.05)
}

# Rows of three responses: a standard normal one, Poisson counts (mean 23)
# and Poisson counts (mean 10). Clusters: two ordinary ones, one far in the
# lower tail (scores near -6.5, counts 0 to 2 under 23 and 0 under 10), one
# far in the upper tail (normal scores -qnorm(2^-k), whose 1 - u is exact,
# and counts far above both means, whose scores round to 1), and a far
# lower-tail row inside the second ordinary cluster.
.far_bifactor_data <- function() {
  x <- c(0.3, -0.5, 1.1,   -0.2, 0.4, -7.1,   -6.6, -7.3, -6.2,
         -qnorm(2^-c(38, 42, 46)))
  y2 <- c(25, 19, 30,   22, 27, 0,   1, 0, 2,   80, 95, 70)
  y3 <- c(9, 12, 8,   11, 10, 0,   0, 0, 1,   55, 48, 61)
  cluster <- rep(1:4, each = 3)
  counts <- cbind(y2, y3)
  mu <- rep(c(23, 10), each = length(y2))
  list(x = x, counts = counts, mu = matrix(mu, ncol = 2), cluster = cluster,
       u_upper = cbind(c(pnorm(x[1:9]), 1 - 2^-c(38, 42, 46)), ppois(counts, mu)),
       u_lower = cbind(NA, ppois(counts - 1, mu)),
       u_upper_bar = cbind(NA, ppois(counts, mu, lower.tail = FALSE)),
       u_lower_bar = cbind(NA, ppois(counts - 1, mu, lower.tail = FALSE)),
       density = cbind(dnorm(x), NA, NA))
}

# Normal scale bounds of Poisson counts y (mean mu), each from the tail
# where it is accurate; -Inf below 0.
.poisson_bound <- function(y, mu) {
  log_u <- ppois(y, mu, log.p = TRUE)
  log_ubar <- ppois(y, mu, lower.tail = FALSE, log.p = TRUE)
  ifelse(y < 0, -Inf, ifelse(log_u > log(0.5), -qnorm(log_ubar, log.p = TRUE),
                             qnorm(log_u, log.p = TRUE)))
}

.far_bifactor_specs <- list(
  cluster = lapply(c(0.8, 0.7, 0.6), function(r) pair_copula("gaussian", par = r)),
  row = lapply(c(0.5, 0.6, 0.4), function(r) pair_copula("gaussian", par = r)))

test_that("bi-factor clusters and rows far in a tail match the trapezoid reference", {
  d <- .far_bifactor_data()
  a <- c(0.8, 0.7, 0.6)
  b <- c(0.5, 0.6, 0.4)
  continuous <- c(TRUE, FALSE, FALSE)
  hi <- cbind(NA, matrix(.poisson_bound(d$counts, d$mu), ncol = 2))
  lo <- cbind(NA, matrix(.poisson_bound(d$counts - 1, d$mu), ncol = 2))
  x <- cbind(d$x, NA, NA)
  reference <- vapply(1:4, function(g) {
    i <- d$cluster == g
    .bifactor_gauss_loglik(hi[i, ], lo[i, ], x[i, ], continuous, a, b)
  }, 0)
  engine <- function(i, n0, n1) bifactor_negloglik(
    d$u_upper[i, ], d$u_lower[i, ], d$density[i, ], continuous, d$cluster[i],
    .far_bifactor_specs$cluster, .far_bifactor_specs$row,
    quadrature = gauss_hermite_adaptive(n0),
    row_quadrature = gauss_hermite_adaptive(n1),
    u_upper_bar = d$u_upper_bar[i, ], u_lower_bar = d$u_lower_bar[i, ])
  for (n in list(c(15, 15), c(25, 15), c(40, 25))) {
    got <- engine(TRUE, n[1], n[2])
    expect_equal(-as.numeric(got), sum(reference), tolerance = 1e-8,
                 info = paste(n, collapse = "/"))
    # each cluster alone (the far ones hold most of the likelihood)
    for (g in 1:4) {
      one <- engine(d$cluster == g, n[1], n[2])
      expect_equal(-as.numeric(one), reference[g], tolerance = 1e-8,
                   info = paste("cluster", g, "nodes", paste(n, collapse = "/")))
    }
  }
  # the far clusters' rules are centred beyond the old reach of 6
  centre <- attr(engine(TRUE, 15, 15), "centre")
  expect_lt(centre[3], -6)
  expect_gt(centre[4], 6)
})

test_that("posterior medians and limits of far bi-factor clusters follow the closed form", {
  # normal margins, Gaussian copulas: given a cluster's scores x (rows by
  # responses, stacked row by row), Z0 is normal with mean c' S^-1 x and
  # variance 1 - c' S^-1 c, c = cov(Z0, x) = (a, a, ...), S the scores'
  # covariance (helper-bifactor-reference.R)
  a <- c(0.8, 0.7, 0.6)
  b <- c(0.5, 0.6, 0.4)
  set.seed(11)
  cluster <- rep(1:4, each = 3)
  z <- matrix(rnorm(36, sd = 0.4), 12, 3) +
    c(0, -6.8, 0, 7.4)[cluster]  # clusters 2 and 4 far below and above
  # upper scores as 1 - 2^-k, whose 1 - u is exact
  k <- round(-log2(pnorm(z[cluster == 4, ], lower.tail = FALSE)))
  z[cluster == 4, ] <- qnorm(2^-k, lower.tail = FALSE)
  u <- pnorm(z)
  u[cluster == 4, ] <- 1 - 2^-k
  level <- 0.95
  closed <- t(vapply(1:4, function(g) {
    x <- as.vector(t(z[cluster == g, ]))
    m <- length(x) / 3
    S <- kronecker(matrix(1, m, m), outer(a, a)) +
      kronecker(diag(m), outer(sqrt(1 - a^2) * b, sqrt(1 - a^2) * b))
    diag(S) <- 1
    cc <- rep(a, m)
    mean <- sum(cc * solve(S, x))
    sd <- sqrt(1 - sum(cc * solve(S, cc)))
    mean + c(0, -1, 1) * qnorm((1 + level) / 2) * sd
  }, numeric(3)))
  post <- Talvreth:::.cluster_posterior(
    u, NULL, TRUE, cluster, .far_bifactor_specs$cluster, .far_bifactor_specs$row,
    gauss_hermite_adaptive(15), 2000, gauss_hermite_adaptive(15),
    c(0.5, (1 - level) / 2, (1 + level) / 2))
  # the grid's cells are 7e-3 of a scale wide: medians of a symmetric
  # posterior fall on their exact value, limits within 1e-5
  expect_equal(post$normal[, 1], closed[, 1], tolerance = 1e-8)
  expect_equal(post$normal[, 2:3], closed[, 2:3], tolerance = 1e-5)
  expect_lt(post$normal[2, 1], -6)
  expect_gt(post$normal[4, 1], 6)
})

test_that("score derivatives of far bi-factor cells equal central differences under given rules", {
  d <- .far_bifactor_data()
  continuous <- c(TRUE, FALSE, FALSE)
  structure <- Talvreth:::.check_cluster(d$cluster, 12L)
  specs <- lapply(.far_bifactor_specs, Talvreth:::.check_spec, n_resp = 3L,
                  what = "spec")
  row_rule <- gauss_hermite_adaptive(25)
  eval_at <- function(s, rule, want = FALSE) Talvreth:::.bifactor_evaluate(
    s$u_upper, s$u_lower, d$density, continuous, specs$cluster, specs$row,
    structure, rule, row_rule, s$u_upper_bar, s$u_lower_bar,
    want_row_grad = want)
  searched <- eval_at(d, gauss_hermite_adaptive(15))
  rule <- gauss_hermite_adaptive(15, centre = searched$centre,
                                 scale = searched$scale)
  got <- eval_at(d, rule, want = TRUE)
  # cells (row, response, side): the far lower cluster's continuous and
  # count cells, the far row's, and the far upper counts through their
  # complements (their scores round to 1: d/du = -d/dubar)
  cells <- list(c(7, 1, 1), c(8, 2, 1), c(9, 3, 2), c(6, 1, 1), c(6, 2, 1),
                c(6, 3, 1), c(10, 2, 1), c(11, 3, 1), c(12, 2, 2))
  for (cell in cells) {
    r <- cell[1]; i <- cell[2]
    side <- c("u_upper", "u_lower")[cell[3]]
    bar <- paste0(side, "_bar")
    far_upper <- r >= 10
    base <- unname(if (far_upper) d[[bar]][r, i] else d[[side]][r, i])
    h <- 1e-5 * base
    value <- function(t) {
      s <- d
      if (far_upper) s[[bar]][r, i] <- t
      else {
        s[[side]][r, i] <- t
        if (i > 1) s[[bar]][r, i] <- 1 - t
      }
      eval_at(s, rule)$negloglik
    }
    central <- as.numeric(value(base + h) - value(base - h)) / (2 * h)
    if (far_upper) central <- -central
    expect_equal(got[[paste0("row_grad_", sub("u_", "", side))]][r, i], central,
                 tolerance = 1e-6, info = paste(cell, collapse = " "))
  }
})

test_that("the cluster factor of a far grouseticks brood has the posterior of an integrate() reference", {
  skip_if_not_installed("lme4")
  data(grouseticks, package = "lme4", envir = environment())
  fit <- fit_1factor(TICKS ~ YEAR + cHEIGHT, data = grouseticks,
                     cluster = ~ BROOD, family = "gaussian", margin = "poisson")
  # the posterior of brood 601's factor on the normal scale: the standard
  # normal prior times its counts' probabilities, normalised by integrate()
  # and its quantiles found by uniroot() (cluster_factors() computes it
  # through the bi-factor routines, whose rules once stopped at 6)
  b <- coef(fit)
  rho <- b[["rho"]]
  X <- model.matrix(~ YEAR + cHEIGHT, grouseticks)
  mu <- exp(drop(X %*% b[colnames(X)]))
  i <- which(grouseticks$BROOD == "601")
  y <- grouseticks$TICKS[i]
  hi <- .poisson_bound(y, mu[i])
  lo <- .poisson_bound(y - 1, mu[i])
  s <- sqrt(1 - rho^2)
  G <- function(z) vapply(z, function(t)
    sum(.log_pnorm_diff_v((hi - rho * t) / s, (lo - rho * t) / s)) +
      dnorm(t, log = TRUE), 0)
  coarse <- seq(-30, 10, by = 0.25)
  mode <- optimize(function(z) -G(z), coarse[which.max(G(coarse))] + c(-1, 1),
                   tol = 1e-10)$minimum
  density <- function(z) exp(G(z) - G(mode))
  mass <- function(t) integrate(density, mode - 15, t, rel.tol = 1e-12)$value
  total <- mass(mode + 15)
  quantile <- function(p) uniroot(function(t) mass(t) / total - p,
                                  mode + c(-10, 10), tol = 1e-12)$root
  reference <- vapply(c(0.5, 0.025, 0.975), quantile, 0)
  expect_lt(reference[1], -7)
  got <- cluster_factors(fit, level = 0.95)
  got <- unlist(got[got$cluster == "601", c("normal", "lower_normal",
                                            "upper_normal")])
  # the grid of 400 cells over 7 scales either side: 1e-5 on the normal scale
  expect_equal(unname(got), reference, tolerance = 1e-5)
})
