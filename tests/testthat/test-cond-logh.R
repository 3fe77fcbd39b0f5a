# cond_logh_curve and predict_cluster_factors against the Gaussian model,
# where the row factor integrates out in closed form and the posterior of the
# cluster factor is normal, and against a plain reference quadrature for
# ordinal responses. Then the argument checks, in one table.

# Gaussian bi-factor data on the normal scale: Z_ri = rho0_i W0 +
# sqrt(1 - rho0_i^2) (rho1_i W1r + sqrt(1 - rho1_i^2) e_ri).
gauss_bifactor_scores <- function(sizes, rho0, rho1, seed) {
  set.seed(seed)
  cluster <- rep(seq_along(sizes), sizes)
  n <- length(cluster)
  w0 <- rnorm(length(sizes))
  w1 <- rnorm(n)
  z <- sapply(seq_along(rho0), function(i)
    rho0[i] * w0[cluster] + sqrt(1 - rho0[i]^2) *
      (rho1[i] * w1 + sqrt(1 - rho1[i]^2) * rnorm(n)))
  list(z = z, cluster = cluster, w0 = w0)
}

gauss_specs <- function(rho) lapply(rho, function(r) pair_copula("gaussian", par = r))

# Closed form of the curve for continuous responses and Gaussian copulas:
# given V0 = t, the scores z_i = qnorm(h(u_i | t)) of a row are normal with
# correlations rho1_i rho1_j, so a row's integral over the row factor is
# phi_Sigma(z) / prod_i phi(z_i), Sigma = rho1 rho1' + diag(1 - rho1^2).
gauss_curve_reference <- function(x, rho0, rho1, t) {
  sigma <- outer(rho1, rho1) + diag(1 - rho1^2, length(rho1))
  w <- qnorm(t)
  z <- sweep(sweep(x, 2, rho0 * w), 2, sqrt(1 - rho0^2), "/")
  R <- chol(sigma)
  y <- backsolve(R, t(z), transpose = TRUE)
  log_phi_sigma <- -0.5 * colSums(y^2) - sum(log(diag(R))) -
    ncol(z) / 2 * log(2 * pi)
  sum(log_phi_sigma - rowSums(dnorm(z, log = TRUE)))
}

test_that("the curve of the Gaussian model matches its closed form, alone and per cluster", {
  rho0 <- c(0.6, -0.4, 0.5)
  rho1 <- c(0.5, 0.3, -0.4)
  d <- gauss_bifactor_scores(c(4, 3, 5), rho0, rho1, seed = 21)
  grid <- c(0.1, 0.3, 0.5, 0.7, 0.9)
  args <- list(u_upper = pnorm(d$z), is_continuous = TRUE,
               spec_cluster = gauss_specs(rho0), spec_row = gauss_specs(rho1),
               quadrature = 100)

  whole <- do.call(cond_logh_curve, c(args, list(grid = grid)))
  want <- sapply(grid, function(t) gauss_curve_reference(d$z, rho0, rho1, t))
  # Gauss-Legendre on (0, 1) converges only algebraically here (the Gaussian
  # copula density behaves like a fractional power of v near 0 and 1)
  expect_equal(whole, want, tolerance = 1e-3)

  # shuffled rows with cluster labels: one row of the matrix per cluster,
  # in order of first appearance, each equal to the curve of its rows alone
  perm <- sample(nrow(d$z))
  args$u_upper <- args$u_upper[perm, ]
  cl <- c("a", "b", "c")[d$cluster[perm]]
  per_cluster <- do.call(cond_logh_curve, c(args, list(grid = grid, cluster = cl)))
  expect_identical(dim(per_cluster), c(3L, length(grid)))
  expect_identical(rownames(per_cluster), unique(cl))
  for (g in rownames(per_cluster)) {
    alone <- do.call(cond_logh_curve,
                     modifyList(args, list(u_upper = args$u_upper[cl == g, ],
                                           grid = grid)))
    expect_identical(per_cluster[g, ], alone, info = g)
  }
  expect_equal(colSums(per_cluster), whole, tolerance = 1e-12)

  # a matrix grid gives each cluster its own candidates
  own <- matrix(c(0.2, 0.5, 0.8, 0.25, 0.55, 0.85), 3)
  m <- do.call(cond_logh_curve, c(args, list(grid = own, cluster = cl)))
  for (k in 1:3) {
    rows <- cl == unique(cl)[k]
    alone <- do.call(cond_logh_curve,
                     modifyList(args, list(u_upper = args$u_upper[rows, ],
                                           grid = own[k, ])))
    expect_identical(m[k, ], alone)
  }
})

test_that("predicted cluster factors of the Gaussian model are the medians of the normal posterior", {
  rho0 <- c(0.7, 0.5, 0.6)
  rho1 <- c(0.4, 0.6, 0.3)
  d <- gauss_bifactor_scores(c(3, 8, 5, 1, 6, 4), rho0, rho1, seed = 5)
  n_grid <- 400
  pred <- predict_cluster_factors(pnorm(d$z), is_continuous = TRUE,
                                  cluster = d$cluster,
                                  spec_cluster = gauss_specs(rho0),
                                  spec_row = gauss_specs(rho1),
                                  quadrature = 40, n_grid = n_grid)

  # Given W0 = w the rows x_r are independent N(rho0 w, B), with
  # B = S (rho1 rho1' + diag(1 - rho1^2)) S, S = diag(sqrt(1 - rho0^2));
  # with the N(0, 1) prior, W0 given the rows is normal with precision
  # 1 + m rho0' B^-1 rho0 and mean sum_r rho0' B^-1 x_r / precision.
  S <- diag(sqrt(1 - rho0^2))
  B <- S %*% (outer(rho1, rho1) + diag(1 - rho1^2)) %*% S
  a <- solve(B, rho0)
  post_mean <- sapply(seq_along(d$w0), function(g) {
    x <- d$z[d$cluster == g, , drop = FALSE]
    sum(x %*% a) / (1 + nrow(x) * sum(rho0 * a))
  })

  expect_identical(names(pred), c("cluster", "uniform", "normal"))
  expect_identical(pred$cluster, as.character(seq_along(d$w0)))
  expect_lt(max(abs(pred$uniform - pnorm(post_mean))), 0.5 / n_grid)
  expect_identical(pred$normal, qnorm(pred$uniform))
})

test_that("predictions with an ordinal response match a plain reference quadrature", {
  # One continuous and one ordinal response (three categories cut from a
  # latent normal score), Gaussian copulas at both levels, so that the
  # reference needs only pnorm and dnorm.
  rho0 <- c(0.6, 0.7)
  rho1 <- c(0.5, 0.4)
  d <- gauss_bifactor_scores(c(5, 2, 7, 4), rho0, rho1, seed = 8)
  cuts <- c(-Inf, -0.5, 0.4, Inf)
  y <- findInterval(d$z[, 2], cuts)
  u_upper <- cbind(pnorm(d$z[, 1]), pnorm(cuts[y + 1]))
  u_lower <- cbind(NA, pnorm(cuts[y]))
  n_grid <- 300
  pred <- predict_cluster_factors(u_upper, u_lower,
                                  is_continuous = c(TRUE, FALSE),
                                  cluster = d$cluster,
                                  spec_cluster = gauss_specs(rho0),
                                  spec_row = gauss_specs(rho1),
                                  quadrature = 40, n_grid = n_grid)

  # Reference: the likelihood of a cluster's rows given W0 = w on the normal
  # scale, the row factor integrated by the trapezoid rule on [-8, 8].
  s0 <- sqrt(1 - rho0^2)
  s1 <- sqrt(1 - rho1^2)
  v <- seq(-8, 8, length.out = 801)
  dv <- dnorm(v) * (v[2] - v[1])
  row_loglik <- function(r, w) {
    m1 <- rho0[1] * w + s0[1] * rho1[1] * v
    m2 <- rho0[2] * w + s0[2] * rho1[2] * v
    sd1 <- s0[1] * s1[1]
    sd2 <- s0[2] * s1[2]
    f <- dnorm(d$z[r, 1], m1, sd1) *
      (pnorm(cuts[y[r] + 1], m2, sd2) - pnorm(cuts[y[r]], m2, sd2))
    log(sum(f * dv))
  }
  mids <- (seq_len(n_grid) - 0.5) / n_grid
  ref_median <- sapply(seq_along(d$w0), function(g) {
    rows <- which(d$cluster == g)
    # the uniform prior of V0 is the normal prior of W0 = qnorm(V0)
    lp <- sapply(qnorm(mids), function(w) sum(sapply(rows, row_loglik, w = w)))
    p <- exp(lp - max(lp))
    p <- p / sum(p)
    j <- which(cumsum(p) >= 0.5)[1]
    (j - 1 + (0.5 - sum(p[seq_len(j - 1)])) / p[j]) / n_grid
  })
  expect_lt(max(abs(pred$uniform - ref_median)), 0.5 / n_grid)
})

test_that("the lower scores of continuous responses are never read", {
  d <- gauss_bifactor_scores(c(3, 4), c(0.6, 0.5), c(0.4, 0.4), seed = 2)
  above <- d$z[, 2] > 0  # a binary second response
  u_upper <- cbind(pnorm(d$z[, 1]), ifelse(above, 1, 0.5))
  u_lower <- cbind(NaN, ifelse(above, 0.5, 0))
  args <- list(u_upper = u_upper, u_lower = u_lower,
               is_continuous = c(TRUE, FALSE), cluster = d$cluster,
               spec_cluster = gauss_specs(c(0.6, 0.5)),
               spec_row = gauss_specs(c(0.4, 0.4)), quadrature = 20,
               n_grid = 50)
  p1 <- do.call(predict_cluster_factors, args)
  args$u_lower[, 1] <- 0.3
  expect_identical(do.call(predict_cluster_factors, args), p1)
  expect_true(all(p1$uniform > 0 & p1$uniform < 1))
})

test_that("bad arguments stop with a message naming the argument", {
  u <- matrix(c(0.2, 0.4, 0.6, 0.8, 0.3, 0.7), 3)
  ok <- list(u_upper = u, is_continuous = TRUE,
             spec_cluster = pair_copula("gaussian", par = 0.5),
             spec_row = pair_copula("clayton", par = 1), quadrature = 5)
  curve_ok <- c(ok, list(grid = c(0.25, 0.75)))
  pred_ok <- c(ok, list(cluster = c(1, 1, 2), n_grid = 20))
  cases <- list(
    list(curve_ok, list(u_upper = NULL), "'u_upper' is required"),
    list(curve_ok, list(u_upper = matrix("a", 2, 2)), "'u_upper' must be a numeric matrix"),
    list(curve_ok, list(u_upper = replace(u, 1, 1)), "'u_upper' must lie in \\(0, 1\\)"),
    list(curve_ok, list(u_upper = replace(u, 1, NA)), "'u_upper' must not contain NA"),
    list(curve_ok, list(is_continuous = c(TRUE, FALSE)), "'u_lower' is required"),
    list(curve_ok, list(is_continuous = c(TRUE, FALSE), u_lower = u + 0.1),
         "'u_lower' must not exceed 'u_upper'"),
    list(curve_ok, list(is_continuous = c(TRUE, FALSE, TRUE)), "'is_continuous' must be TRUE or FALSE"),
    list(curve_ok, list(u_lower = matrix(0.1, 2, 2)), "'u_lower' must have the dimensions of 'u_upper'"),
    list(curve_ok, list(spec_cluster = "gaussian"), "'spec_cluster' must be a pair_copula"),
    list(curve_ok, list(spec_row = list(pair_copula("frank", par = 2))),
         "'spec_row' must be a pair_copula or a list of 2"),
    list(curve_ok, list(quadrature = 0), "'quadrature' must be a positive whole number"),
    list(curve_ok, list(quadrature = list(nodes = 0.5, weights = -1)), "'quadrature\\$weights'"),
    list(curve_ok, list(grid = NULL), "'grid' is required"),
    list(curve_ok, list(grid = c(0.5, 1)), "'grid' must be a non-empty numeric vector with values in \\(0, 1\\)"),
    list(curve_ok, list(grid = c(0.5, NA)), "'grid' must be a non-empty numeric vector"),
    list(curve_ok, list(grid = numeric(0)), "'grid' must be a non-empty numeric vector"),
    list(curve_ok, list(grid = matrix(0.5, 2, 2)), "'grid' must be a vector, or a matrix with one row per cluster"),
    list(curve_ok, list(grid = matrix(0.5, 3, 2), cluster = c(1, 1, 2)),
         "'grid' must be a vector, or a matrix with one row per cluster \\(2\\)"),
    list(curve_ok, list(cluster = c(1, 2)), "'cluster' must be a vector of one cluster label per row"),
    list(curve_ok, list(cluster = c(1, NA, 2)), "'cluster' must not contain missing labels"),
    list(pred_ok, list(cluster = NULL), "'cluster' is required"),
    list(pred_ok, list(n_grid = 1), "'n_grid' must be a whole number of at least 2"),
    list(pred_ok, list(n_grid = 10.5), "'n_grid' must be a whole number of at least 2"),
    list(pred_ok, list(n_grid = NA), "'n_grid' must be a whole number of at least 2")
  )
  for (case in cases) {
    base <- case[[1]]
    f <- if ("grid" %in% names(base)) cond_logh_curve else predict_cluster_factors
    args <- base
    args[names(case[[2]])] <- case[[2]]  # a NULL drops the argument
    expect_error(do.call(f, args), case[[3]],
                 info = paste(names(case[[2]]), collapse = ", "))
  }
  # a copula edited after pair_copula() is checked again
  bad <- pair_copula("gaussian", par = 0.5)
  bad$par <- 1.5
  curve_ok$spec_row <- bad
  expect_error(do.call(cond_logh_curve, curve_ok), "'spec_row'.*correlation")
})

test_that("cond_logh_curve() at each cluster's adapted nodes integrates to glmer's probit likelihood", {
  skip_if_not_installed("lme4")
  set.seed(31)
  cluster <- rep(1:30, each = 20)
  y <- as.integer(0.3 + rnorm(30, sd = 1.2)[cluster] + rnorm(600) > 0)
  devfun <- lme4::glmer(y ~ 1 + (1 | cluster), family = binomial("probit"),
                        nAGQ = 25, devFunOnly = TRUE)
  tau <- 1.2
  beta <- 0.3
  p1 <- pnorm(beta / sqrt(1 + tau^2))
  upper <- matrix(ifelse(y == 1, 1, 1 - p1))
  lower <- matrix(ifelse(y == 1, 1 - p1, 0))
  rule <- gauss_hermite_adaptive(25)
  curve <- cond_logh_curve(upper, lower, FALSE,
                           pair_copula("gaussian", par = tau / sqrt(1 + tau^2)),
                           pair_copula("independence"), grid = rule,
                           cluster = cluster,
                           quadrature = list(nodes = 0.5, weights = 1))
  z <- qnorm(attr(curve, "grid"))
  expect_equal(z, attr(curve, "centre") + outer(attr(curve, "scale"), rule$z),
               tolerance = 1e-9)
  # weights of the adapted rules: w_k s phi(z_k) / phi(x_k)
  w <- outer(attr(curve, "scale"), rule$weights) * dnorm(z) /
    matrix(dnorm(rule$z), nrow(z), ncol(z), byrow = TRUE)
  loglik <- sum(log(rowSums(w * exp(curve))))
  expect_equal(-2 * loglik, devfun(c(tau, beta)), tolerance = 1e-6)
  # rules given are used as given
  again <- cond_logh_curve(upper, lower, FALSE,
                           pair_copula("gaussian", par = tau / sqrt(1 + tau^2)),
                           pair_copula("independence"),
                           grid = gauss_hermite_adaptive(
                             25, attr(curve, "centre"), attr(curve, "scale")),
                           cluster = cluster,
                           quadrature = list(nodes = 0.5, weights = 1))
  expect_equal(as.vector(again), as.vector(curve))
  expect_error(cond_logh_curve(upper, lower, FALSE,
                               pair_copula("gaussian", par = 0.5),
                               pair_copula("independence"), grid = rule),
               "'grid' may be an adaptive rule only with 'cluster'")
})
