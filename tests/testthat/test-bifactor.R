# bifactor_negloglik against references it did not compute itself: the exact
# multivariate normal likelihood of the Gaussian model, a plain nested
# quadrature with textbook h-functions and densities, and the closed form of
# the independence model. Then the argument checks, in one table.

# Mixed data: continuous scores, and ordinal discrete responses whose lower
# and upper scores are the distribution function below and at the category.
bifactor_fixture <- function(n_rows, is_continuous, seed) {
  set.seed(seed)
  p <- length(is_continuous)
  u_upper <- u_lower <- dens <- matrix(NA_real_, n_rows, p)
  for (i in seq_len(p)) {
    if (is_continuous[i]) {
      z <- rnorm(n_rows)
      u_upper[, i] <- pnorm(z)
      dens[, i] <- dnorm(z)
    } else {
      probs <- c(0.2, 0.5, 0.3)
      y <- sample(1:3, n_rows, replace = TRUE, prob = probs)
      cdf <- c(0, cumsum(probs))
      u_upper[, i] <- pmin(cdf[y + 1], 1)
      u_lower[, i] <- cdf[y]
    }
  }
  list(u_upper = u_upper, u_lower = u_lower, dens = dens)
}

test_that("Gaussian copulas at both levels give the exact multivariate normal likelihood", {
  set.seed(11)
  rho0 <- c(0.6, 0.4, 0.7)
  rho1 <- c(0.5, 0.3, 0.6)
  sizes <- c(2, 4, 3, 1, 3, 2)
  cluster <- rep(seq_along(sizes), sizes)
  n <- length(cluster)
  w0 <- rnorm(length(sizes))[cluster]
  w1 <- rnorm(n)
  z <- sapply(1:3, function(i)
    rho0[i] * w0 + sqrt(1 - rho0[i]^2) *
      (rho1[i] * w1 + sqrt(1 - rho1[i]^2) * rnorm(n)))
  exact <- ref_gauss_bifactor_nll(z, cluster, rho0, rho1)

  spec0 <- lapply(rho0, function(r) pair_copula("gaussian", par = r))
  spec1 <- lapply(rho1, function(r) pair_copula("gaussian", par = r))
  nll <- function(nodes, rows = seq_len(n))
    bifactor_negloglik(pnorm(z[rows, ]), NULL, dnorm(z[rows, ]),
                       is_continuous = TRUE, cluster = cluster[rows],
                       spec_cluster = spec0, spec_row = spec1,
                       quadrature = nodes)
  err <- sapply(c(10, 20, 40), function(k) abs(nll(k) - exact))
  expect_lt(err[3], 1e-4 * abs(exact))
  expect_true(err[2] < err[1] && err[3] < err[2],
              info = paste("errors", paste(signif(err, 3), collapse = ", ")))

  # rows of one cluster need not be adjacent
  shuffled <- sample(n)
  expect_equal(nll(20, shuffled), nll(20), tolerance = 1e-12)
})

test_that("strong dependence stays finite where cluster-level h-values round to 0 or 1", {
  # With rho0 = 0.9 and clusters of 30 rows, h(u | v) at the outer nodes
  # rounds to exactly 1 (or 0) for many scores; the row-level density there
  # must not turn the whole likelihood into NaN.
  set.seed(3)
  rho0 <- c(0.9, 0.8)
  rho1 <- c(0.7, 0.6)
  cluster <- rep(1:12, each = 30)
  n <- length(cluster)
  w0 <- rnorm(12)[cluster]
  w1 <- rnorm(n)
  z <- sapply(1:2, function(i)
    rho0[i] * w0 + sqrt(1 - rho0[i]^2) *
      (rho1[i] * w1 + sqrt(1 - rho1[i]^2) * rnorm(n)))
  exact <- ref_gauss_bifactor_nll(z, cluster, rho0, rho1)
  nll <- bifactor_negloglik(pnorm(z), NULL, dnorm(z), is_continuous = TRUE,
                            cluster = cluster,
                            spec_cluster = lapply(rho0, function(r) pair_copula("gaussian", par = r)),
                            spec_row = lapply(rho1, function(r) pair_copula("gaussian", par = r)),
                            quadrature = 60)
  expect_true(is.finite(nll))
  expect_lt(abs(nll - exact), 1e-3 * abs(exact))
})

test_that("mixed responses with rotated Archimedean copulas match a plain nested quadrature", {
  is_continuous <- c(TRUE, FALSE, TRUE, FALSE)
  sizes <- c(3, 1, 4, 2, 3)
  cluster <- rep(seq_along(sizes), sizes)
  d <- bifactor_fixture(length(cluster), is_continuous, seed = 5)
  cases <- list(
    list(cluster = list(c("clayton", 90, 1.2), c("gumbel", 180, 1.6),
                        c("joe", 270, 1.8), c("frank", 0, 3)),
         row = list(c("gumbel", 0, 1.4), c("clayton", 180, 0.8),
                    c("frank", 0, -2.5), c("joe", 90, 1.5))),
    list(cluster = list(c("joe", 0, 2.2), c("clayton", 270, 2),
                        c("gumbel", 90, 1.3), c("clayton", 0, 0.7)),
         row = list(c("clayton", 270, 1.1), c("gumbel", 270, 1.2),
                    c("clayton", 0, 2.5), c("frank", 0, 4))))
  rule <- gauss_legendre(12)
  for (k in seq_along(cases)) {
    to_spec <- function(x) pair_copula(x[1], as.numeric(x[2]), as.numeric(x[3]))
    to_ref <- function(x) ref_copula(x[1], as.numeric(x[2]), as.numeric(x[3]))
    got <- bifactor_negloglik(d$u_upper, d$u_lower, d$dens, is_continuous,
                              cluster, lapply(cases[[k]]$cluster, to_spec),
                              lapply(cases[[k]]$row, to_spec), rule)
    want <- ref_bifactor_nll(d$u_upper, d$u_lower, d$dens, is_continuous,
                             cluster, lapply(cases[[k]]$cluster, to_ref),
                             lapply(cases[[k]]$row, to_ref),
                             rule$nodes, rule$weights)
    expect_equal(got, want, tolerance = 1e-9, info = paste("case", k))
  }
})

test_that("independence at both levels gives the sum of log densities and log probabilities", {
  is_continuous <- c(FALSE, TRUE, TRUE)
  cluster <- rep(1:4, c(2, 5, 1, 3))
  d <- bifactor_fixture(length(cluster), is_continuous, seed = 2)
  indep <- pair_copula("independence")
  got <- bifactor_negloglik(d$u_upper, d$u_lower, d$dens, is_continuous,
                            cluster, indep, indep, quadrature = 7)
  want <- -sum(log(d$dens[, 2:3])) - sum(log(d$u_upper[, 1] - d$u_lower[, 1]))
  expect_equal(got, want, tolerance = 1e-12)
})

test_that("cells that are not read may hold NaN, and a missing density means the copula part alone", {
  is_continuous <- c(TRUE, FALSE)
  cluster <- rep(1:3, c(2, 3, 2))
  d <- bifactor_fixture(length(cluster), is_continuous, seed = 9)
  spec0 <- list(pair_copula("clayton", 180, 1.5), pair_copula("gumbel", 0, 1.3))
  spec1 <- pair_copula("frank", 0, 2)
  filled_lower <- d$u_lower; filled_lower[, 1] <- 0.25
  filled_dens <- d$dens; filled_dens[, 2] <- 7
  nan_lower <- d$u_lower; nan_lower[, 1] <- NaN
  nan_dens <- d$dens; nan_dens[, 2] <- NaN
  a <- bifactor_negloglik(d$u_upper, filled_lower, filled_dens, is_continuous,
                          cluster, spec0, spec1, 9)
  b <- bifactor_negloglik(d$u_upper, nan_lower, nan_dens, is_continuous,
                          cluster, spec0, spec1, 9)
  expect_true(is.finite(a))
  # with several threads the clusters' terms may be added in another order,
  # so the totals agree to rounding; a NaN read would show as NaN
  expect_equal(a, b, tolerance = 1e-13)
  copula_only <- bifactor_negloglik(d$u_upper, d$u_lower, NULL, is_continuous,
                                    cluster, spec0, spec1, 9)
  expect_equal(copula_only, a + sum(log(d$dens[, 1])), tolerance = 1e-12)
})

test_that("bad arguments stop with a message naming the argument", {
  is_continuous <- c(TRUE, FALSE, TRUE)
  cluster <- rep(1:2, c(2, 2))
  d <- bifactor_fixture(4, is_continuous, seed = 1)
  good <- list(u_upper = d$u_upper, u_lower = d$u_lower, margin_density = d$dens,
               is_continuous = is_continuous, cluster = cluster,
               spec_cluster = pair_copula("gaussian", par = 0.5),
               spec_row = pair_copula("clayton", par = 1), quadrature = 5)
  expect_true(is.finite(do.call(bifactor_negloglik, good)))
  with_cell <- function(m, r, i, value) { m[r, i] <- value; m }
  edited <- function(spec, field, value) { spec[[field]] <- value; spec }
  drop <- function(name) good[setdiff(names(good), name)]
  with_args <- function(...) { new <- list(...); good[names(new)] <- new; good }
  g <- pair_copula("gaussian", par = 0.5)

  cases <- list(
    list("u_upper missing", drop("u_upper"), "'u_upper' is required"),
    list("u_upper not numeric", with_args(u_upper = matrix("a", 4, 3)),
         "'u_upper' must be a numeric matrix"),
    list("u_upper without columns", with_args(u_upper = matrix(0.5, 4, 0)),
         "'u_upper' must have at least one row and one column"),
    list("u_upper NA in a continuous column",
         with_args(u_upper = with_cell(d$u_upper, 2, 1, NA)), "'u_upper' must not contain NA"),
    list("u_upper NaN in a discrete column",
         with_args(u_upper = with_cell(d$u_upper, 2, 2, NaN)), "'u_upper' must not contain NA"),
    list("continuous score of 1", with_args(u_upper = with_cell(d$u_upper, 1, 3, 1)),
         "'u_upper' must lie in \\(0, 1\\)"),
    list("continuous score of 0", with_args(u_upper = with_cell(d$u_upper, 1, 1, 0)),
         "'u_upper' must lie in \\(0, 1\\)"),
    list("discrete score above 1", with_args(u_upper = with_cell(d$u_upper, 1, 2, 1.2)),
         "'u_upper' must lie in \\[0, 1\\]"),
    list("u_lower missing for discrete responses", with_args(u_lower = NULL),
         "'u_lower' is required for the discrete responses"),
    list("u_lower of other dimensions", with_args(u_lower = d$u_lower[, 1:2]),
         "'u_lower' must have the dimensions of 'u_upper' \\(4 x 3\\)"),
    list("u_lower NA in a discrete column",
         with_args(u_lower = with_cell(d$u_lower, 3, 2, NA)), "'u_lower' must not contain NA"),
    list("u_lower negative", with_args(u_lower = with_cell(d$u_lower, 3, 2, -0.1)),
         "'u_lower' must lie in \\[0, 1\\]"),
    list("u_lower above u_upper",
         with_args(u_lower = with_cell(d$u_lower, 3, 2, d$u_upper[3, 2] + 0.01)),
         "'u_lower' must not exceed 'u_upper'"),
    list("zero density", with_args(margin_density = with_cell(d$dens, 1, 1, 0)),
         "'margin_density' must be finite and positive"),
    list("negative density", with_args(margin_density = with_cell(d$dens, 1, 3, -1)),
         "'margin_density' must be finite and positive"),
    list("infinite density", with_args(margin_density = with_cell(d$dens, 1, 1, Inf)),
         "'margin_density' must be finite and positive"),
    list("NaN density", with_args(margin_density = with_cell(d$dens, 4, 3, NaN)),
         "'margin_density' must be finite and positive"),
    list("density of other dimensions", with_args(margin_density = t(d$dens)),
         "'margin_density' must have the dimensions of 'u_upper'"),
    list("is_continuous missing", drop("is_continuous"), "'is_continuous' is required"),
    list("is_continuous of wrong length", with_args(is_continuous = c(TRUE, FALSE)),
         "'is_continuous' must be TRUE or FALSE, one value or one per response \\(3\\)"),
    list("is_continuous NA", with_args(is_continuous = c(TRUE, NA, TRUE)),
         "'is_continuous' must be TRUE or FALSE"),
    list("is_continuous text", with_args(is_continuous = c("yes", "no", "yes")),
         "'is_continuous' must be TRUE or FALSE"),
    list("cluster missing", drop("cluster"), "'cluster' is required"),
    list("cluster of wrong length", with_args(cluster = 1:3),
         "'cluster' must be a vector of one cluster label per row \\(4\\)"),
    list("cluster with NA", with_args(cluster = c(1, NA, 2, 2)),
         "'cluster' must not contain missing labels"),
    list("spec_cluster missing", drop("spec_cluster"), "'spec_cluster' is required"),
    list("spec_cluster list of wrong length", with_args(spec_cluster = list(g, g)),
         "'spec_cluster' must be a pair_copula or a list of 3"),
    list("spec_row not a pair_copula", with_args(spec_row = list(family = 0, par = 0.5)),
         "'spec_row' must be a pair_copula or a list of 3"),
    list("spec_row with an unknown family code",
         with_args(spec_row = edited(g, "family", 12L)), "'spec_row' has an unsupported family"),
    list("spec_cluster with an edited correlation",
         with_args(spec_cluster = list(g, edited(g, "par", 1.5), g)),
         "response 2 of 'spec_cluster'.*correlation 'par' must lie in \\(-1, 1\\)"),
    list("spec_row with a rotated Gaussian",
         with_args(spec_row = edited(g, "rotation", 90L)), "'spec_row' has an invalid rotation"),
    list("spec_row with a broken list element",
         with_args(spec_row = list(g, structure(list(), class = "pair_copula"), g)),
         "'spec_row' must be a pair_copula or a list of 3"),
    list("quadrature of 0 nodes", with_args(quadrature = 0),
         "'quadrature' must be a positive whole number of nodes or a list"),
    list("fractional node count", with_args(quadrature = 2.5),
         "'quadrature' must be a positive whole number"),
    list("NA node count", with_args(quadrature = NA_real_),
         "'quadrature' must be a positive whole number"),
    list("quadrature list without weights", with_args(quadrature = list(nodes = 0.5)),
         "'quadrature' must be a positive whole number of nodes or a list\\(nodes, weights\\)"),
    list("quadrature without nodes", with_args(quadrature = list(nodes = numeric(0), weights = numeric(0))),
         "'quadrature\\$nodes' must be a non-empty numeric vector with values in \\(0, 1\\)"),
    list("quadrature node at 1", with_args(quadrature = list(nodes = c(0.5, 1), weights = c(0.5, 0.5))),
         "'quadrature\\$nodes' must be a non-empty numeric vector with values in \\(0, 1\\)"),
    list("quadrature zero weight", with_args(quadrature = list(nodes = c(0.3, 0.7), weights = c(1, 0))),
         "'quadrature\\$weights' must be positive finite numbers, one per node \\(2\\)"),
    list("quadrature weights of wrong length", with_args(quadrature = list(nodes = c(0.3, 0.7), weights = 1)),
         "'quadrature\\$weights' must be positive finite numbers, one per node"),
    list("quadrature NaN weight", with_args(quadrature = list(nodes = c(0.3, 0.7), weights = c(NaN, 1))),
         "'quadrature\\$weights' must be positive finite numbers")
  )
  for (case in cases)
    expect_error(do.call(bifactor_negloglik, case[[2]]), case[[3]], info = case[[1]])
})

test_that("copulas at strong dependence and at their bounds give finite likelihoods", {
  # the Huesler-Reiss case is the reproducer of a NaN at theta = 5
  set.seed(1)
  u <- matrix(runif(80), 40)
  cl <- rep(1:8, each = 5)
  cases <- list(
    list(pair_copula("huesler-reiss", par = 5), pair_copula("gaussian", par = 0.5)),
    list(pair_copula("galambos", par = 20), pair_copula("gaussian", par = 0.5)),
    list(pair_copula("gaussian", par = 0.5), pair_copula("galambos", par = 100)),
    list(pair_copula("gumbel", par = 100), pair_copula("joe", rotation = 90, par = 100)),
    list(pair_copula("clayton", par = 200), pair_copula("clayton", rotation = 180, par = 200)),
    list(pair_copula("huesler-reiss", par = 100), pair_copula("galambos", rotation = 270, par = 100)))
  for (case in cases) {
    v <- bifactor_negloglik(u, NULL, NULL, TRUE, cl, case[[1]], case[[2]], 10)
    expect_true(is.finite(v), info = paste(case[[1]]$name, case[[2]]$name))
  }
})

test_that("clusters of one row warn unless the row's cells share the cluster factor alone", {
  # a person a cluster of one row of three responses: with an independent
  # row level the cluster factor links the responses and is identified;
  # with a dependent row level the two factors cannot be told apart
  set.seed(31)
  n <- 60
  z <- rnorm(n)
  y <- sapply(1:3, function(j) 0.7 * z + sqrt(1 - 0.49) * rnorm(n))
  colnames(y) <- c("y1", "y2", "y3")
  d <- data.frame(y, person = seq_len(n))
  layout <- function(row_family) {
    fit <- suppressWarnings(fit_bifactor(d[c("y1", "y2", "y3")], d$person,
                                         family_row = row_family, n_nodes = 8,
                                         control = list(maxit = 5)))
    any(grepl("every cluster has a single row", fit$warnings))
  }
  expect_false(layout("independence"))
  expect_true(layout("gaussian"))
  # the one-factor model of one response keeps its warning
  expect_true(grepl("single row", Talvreth:::.layout_warnings(
    Talvreth:::.check_cluster(seq_len(5), 5))))
})
