# Prior weights of the clusters: a cluster of weight w counts as w copies of
# itself, so that a fit with whole-number weights is the fit of the data
# with each cluster repeated w times as clusters of their own (weight 0:
# left out). The reference is that fit of the repeated data.

# The rows of d with cluster g (1, 2, ...) repeated w[g] times, each copy a
# cluster of its own (copy_of).
repeat_clusters <- function(d, w) {
  g_all <- seq_along(w)
  rep_rows <- unlist(lapply(g_all, function(g) rep(which(d$cluster == g), w[g])))
  copy <- unlist(lapply(g_all, function(g)
    rep(seq_len(w[g]), each = sum(d$cluster == g))))
  r <- d[rep_rows, ]
  r$copy_of <- paste(r$cluster, copy)
  r
}

weights_data <- function(seed, n_clusters = 12, size = 3) {
  set.seed(seed)
  d <- simulate_1factor(n_clusters, size, pair_copula("gumbel", par = 2.5),
                        quantile = function(u) qnorm(u, 5, 2))
  d$x <- rnorm(nrow(d))
  d$b <- d$y > 5
  d$k <- qpois(pnorm((d$y - 5) / 2), 3)
  w <- rep(c(2, 1, 0, 3), length.out = n_clusters)
  d$w <- w[d$cluster]
  list(d = d, r = repeat_clusters(d, w), w = w)
}

expect_same_fit <- function(weighted, repeated, label,
                            tolerance = c(loglik = 1e-8, coef = 1e-6,
                                          se = 1e-4)) {
  expect_equal(weighted$loglik, repeated$loglik,
               tolerance = tolerance[["loglik"]], label = label)
  expect_equal(coef(weighted), coef(repeated),
               tolerance = tolerance[["coef"]], label = label)
  # numerical Hessians of the analytic gradient at estimates that agree to
  # the optimiser's tolerance
  expect_equal(sqrt(diag(vcov(weighted))), sqrt(diag(vcov(repeated))),
               tolerance = tolerance[["se"]], label = label)
}

test_that("whole-number weights fit as clusters repeated", {
  s <- weights_data(31)
  cases <- list(
    normal_gumbel = list(y ~ x, family = "gumbel", margin = "normal"),
    normal_gaussian = list(y ~ x, family = "gaussian", margin = "normal"),
    probit_clayton = list(b ~ x, family = "clayton"),
    poisson_frank_fixed_rule = list(k ~ x, family = "frank",
                                    rule = "legendre", n_nodes = 30),
    independence = list(k ~ x, family = "independence", margin = "poisson"))
  for (name in names(cases)) {
    a <- cases[[name]]
    f <- a[[1L]]
    a[[1L]] <- NULL
    if (is.null(a$n_nodes)) a$n_nodes <- 20
    weighted <- do.call(fit_1factor, c(list(update(f, . ~ . + (1 | cluster)),
                                            data = s$d, weights = quote(w)), a))
    repeated <- do.call(fit_1factor, c(list(update(f, . ~ . + (1 | copy_of)),
                                            data = s$r), a))
    expect_same_fit(weighted, repeated, name)
  }
})

test_that("the objective evaluated in R weighs the clusters as the native one does", {
  s <- weights_data(32)
  old <- options(talvreth.native_objective = FALSE)
  on.exit(options(old))
  weighted <- fit_1factor(y ~ x + (1 | cluster), data = s$d, weights = w,
                          family = "joe", margin = "normal", n_nodes = 20)
  repeated <- fit_1factor(y ~ x + (1 | copy_of), data = s$r, family = "joe",
                          margin = "normal", n_nodes = 20)
  expect_same_fit(weighted, repeated, "joe, objective in R")
})

test_that("weights follow model.frame(): evaluated in data, cut by subset and na.action", {
  s <- weights_data(33)
  d <- s$d
  zero <- d$w == 0
  full <- fit_1factor(y ~ x + (1 | cluster), data = d, weights = w,
                      margin = "normal", n_nodes = 15)
  # clusters of weight 0 add nothing: the fit of the other clusters, with
  # the same weights
  kept <- fit_1factor(y ~ x + (1 | cluster), data = d[!zero, ], weights = w,
                      margin = "normal", n_nodes = 15)
  expect_equal(coef(full), coef(kept), tolerance = 1e-7)
  expect_equal(full$loglik, kept$loglik, tolerance = 1e-9)
  # glm's count: the rows of non-zero weight
  expect_equal(nobs(full), sum(!zero))
  expect_equal(attr(logLik(full), "nobs"), sum(!zero))
  expect_equal(df.residual(full), sum(!zero) - full$df)
  expect_equal(BIC(full), -2 * full$loglik + log(sum(!zero)) * full$df)
  expect_equal(weights(full), d$w)
  # an expression of the data's variables; rows of a missing weight are
  # dropped by na.omit, and their whole cluster with them here
  d$half <- d$w / 2
  half <- fit_1factor(y ~ x + (1 | cluster), data = d, weights = 2 * half,
                      margin = "normal", n_nodes = 15)
  expect_equal(coef(half), coef(full), tolerance = 1e-7)
  d$w_na <- d$w
  d$w_na[d$cluster == 1] <- NA
  dropped <- fit_1factor(y ~ x + (1 | cluster), data = d, weights = w_na,
                         margin = "normal", n_nodes = 15, na.action = na.omit)
  subset_fit <- fit_1factor(y ~ x + (1 | cluster), data = d, weights = w,
                            margin = "normal", n_nodes = 15,
                            subset = cluster != 1)
  expect_equal(coef(dropped), coef(subset_fit), tolerance = 1e-7)
  expect_equal(dropped$n_clusters, 11L)
  expect_error(fit_1factor(y ~ x + (1 | cluster), data = d, weights = w_na,
                           margin = "normal", na.action = na.fail),
               "'weights' must not contain missing values")
  # the unweighted terms, which the weights multiply into logLik()
  ll <- cluster_loglik(full)
  expect_equal(sum(s$w * ll), full$loglik, tolerance = 1e-9)
  expect_equal(unname(ll[!(s$w == 0)]),
               unname(cluster_loglik(kept)), tolerance = 1e-7)
  # weights all 1: the unweighted fit itself
  d$one <- 1
  expect_equal(coef(fit_1factor(y ~ x + (1 | cluster), data = d, weights = one,
                                margin = "normal", n_nodes = 15)),
               coef(fit_1factor(y ~ x + (1 | cluster), data = d,
                                margin = "normal", n_nodes = 15)),
               tolerance = 1e-7)
})

test_that("Vuong's test of weighted fits is that of the repeated clusters", {
  s <- weights_data(34, n_clusters = 16)
  fits <- lapply(c("gumbel", "clayton"), function(fam) list(
    weighted = fit_1factor(y ~ x + (1 | cluster), data = s$d, weights = w,
                           family = fam, margin = "normal", n_nodes = 20),
    repeated = fit_1factor(y ~ x + (1 | copy_of), data = s$r, family = fam,
                           margin = "normal", n_nodes = 20)))
  z_weighted <- Talvreth:::.vuong_test(fits[[1]]$weighted, fits[[2]]$weighted)
  z_repeated <- Talvreth:::.vuong_test(fits[[1]]$repeated, fits[[2]]$repeated)
  expect_equal(z_weighted, z_repeated, tolerance = 1e-6)
  expect_true(all(is.finite(z_weighted)))
})

test_that("weights that are not prior weights of clusters are errors naming 'weights'", {
  s <- weights_data(35)
  d <- s$d
  d$row_w <- seq_len(nrow(d))
  d$neg <- -d$w
  d$none <- 0
  fit <- function(...) fit_1factor(y ~ x + (1 | cluster), data = d,
                                   margin = "normal", n_nodes = 10, ...)
  expect_error(fit(weights = row_w), "'weights' must be the same for all rows of a cluster.*cluster 1")
  expect_error(fit(weights = neg), "'weights' must be finite and non-negative")
  expect_error(fit(weights = none), "'weights' must not all be 0")
  expect_error(fit(weights = c(1, 2)), "'weights' must be a numeric vector of one value per row")
  expect_error(fit(weights = no_such_variable), "'weights' cannot be evaluated")
  expect_error(fit(weights = w, method = "two-stage"), "'weights' are available with method")
  expect_error(fit_1factor(d$y, d$cluster, weights = d$w), "'weights' are used with a formula only")
  b <- simulate_bifactor(5, 2, 3, pair_copula("gaussian", par = 0.5),
                         pair_copula("gaussian", par = 0.5))
  expect_error(fit_bifactor(b[c("y1", "y2", "y3")], b$cluster, weights = 1),
               "'weights' are used with formulas only")
})

test_that("bi-factor fits with whole-number weights fit as clusters repeated", {
  set.seed(41)
  n_clusters <- 8
  b <- simulate_bifactor(n_clusters, 3, 3, pair_copula("gumbel", par = 1.8),
                         pair_copula("gaussian", par = 0.4),
                         quantile = list(qnorm, function(u) qbinom(u, 1, 0.4),
                                         qnorm))
  b$x <- rnorm(nrow(b))
  w <- rep(c(2, 1, 0, 3), length.out = n_clusters)
  b$w <- w[b$cluster]
  r <- repeat_clusters(b, w)
  formulas <- list(y1 ~ x, y2 ~ 1, y3 ~ x)
  # the engine's weighting is exact (native tests); the two fits end where
  # the optimiser stops on objectives of different paths
  same <- function(weighted, repeated, label)
    expect_same_fit(weighted, repeated, label,
                    c(loglik = 1e-6, coef = 1e-5, se = 1e-3))
  fit <- function(data, cluster, ...)
    fit_bifactor(formulas, data = data, cluster = cluster,
                 family_cluster = "gumbel",
                 margin = c("normal", "binomial", "normal"), n_nodes = 8,
                 row_nodes = 5, ...)
  same(fit(b, ~ cluster, weights = w), fit(r, ~ copy_of), "complete rows")
  # missing responses: the routine of rows of any cells
  b$y1[c(2, 9)] <- NA
  r <- repeat_clusters(b, w)
  weighted <- fit(b, ~ cluster, weights = w)
  same(weighted, fit(r, ~ copy_of), "missing cells")
  expect_equal(nobs(weighted), sum(b$w != 0))
  expect_error(fit(b, ~ cluster, weights = w, method = "two-stage"),
               "'weights' are available with method")
})
