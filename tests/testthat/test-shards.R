# Fits across R worker processes (fit_1factor(cl = )) against the same fits in
# this process: the likelihood is a sum over clusters, so the two differ by
# the order of the additions and by the optimiser's path that rounding moves.

# The keys of the shards each worker of cl holds.
shards_held <- function(cl)
  parallel::clusterEvalQ(cl, ls(Talvreth:::.shard_store))

# The shards of regression data 'reg' (.regression_data()) on the workers of
# cl, with the ops of the fit built at the margin's start for copula spec.
open_fit_shards <- function(cl, reg, spec) {
  structure <- cluster_structure(reg$cluster)
  theta0 <- reg$model$start(reg$d)
  handle <- Talvreth:::.shard_open(cl, structure, reg$d,
                                   c("y", "X", "offset", "size"),
                                   Talvreth:::.shard_builders(reg$model))
  Talvreth:::.shard_build(handle, "fit", theta0, spec, FALSE, TRUE)
  list(handle = handle, structure = structure, theta0 = theta0)
}

test_that("clusters are split into consecutive whole groups balanced by rows", {
  cases <- list(
    list(sizes = rep(5, 10), groups = 2, expect = list(0:4, 5:9)),
    list(sizes = c(1, 1, 1, 1, 16), groups = 2, expect = list(0:3, 4)),
    list(sizes = c(10, 1, 1, 1, 1, 1, 5), groups = 2,
         expect = list(0, 1:6)),
    list(sizes = c(3, 3, 3), groups = 3, expect = list(0, 1, 2)),
    # more workers than clusters: no empty group
    list(sizes = c(4, 2), groups = 5, expect = list(0, 1)),
    list(sizes = 7, groups = 2, expect = list(0)))
  for (case in cases) {
    cluster <- rep(seq_along(case$sizes), case$sizes)
    got <- Talvreth:::.shard_split(cluster_structure(cluster), case$groups)
    expect_equal(lapply(got, as.integer), lapply(case$expect, as.integer),
                 info = paste(case$sizes, collapse = " "))
  }
})

test_that("shares proportional to given weights move the group boundaries", {
  cases <- list(
    # equal weights split as equal shares do
    list(sizes = rep(5, 10), shares = c(1, 1), expect = list(0:4, 5:9)),
    list(sizes = rep(5, 10), shares = c(3, 1), expect = list(0:6, 7:9)),
    list(sizes = rep(5, 10), shares = c(1, 4), expect = list(0:1, 2:9)),
    list(sizes = rep(2, 12), shares = c(1, 1, 2),
         expect = list(0:2, 3:5, 6:11)),
    # a share smaller than a cluster's middle row leaves its group empty
    list(sizes = c(10, 10), shares = c(1, 100), expect = list(0:1)))
  for (case in cases) {
    cluster <- rep(seq_along(case$sizes), case$sizes)
    got <- Talvreth:::.shard_split(cluster_structure(cluster),
                                   length(case$shares), case$shares)
    expect_equal(lapply(got, as.integer), lapply(case$expect, as.integer),
                 info = paste(case$shares, collapse = " "))
  }
})

test_that("workers' shares follow their measured speeds beyond a tolerance", {
  shares <- Talvreth:::.shard_speed_shares
  # rows per second 100 and 50: two thirds and one third
  expect_equal(shares(c(100, 100), c(1, 2)), c(2, 1) / 3)
  expect_equal(shares(c(300, 100), c(1, 1), tolerance = 0.1), c(3, 1) / 4)
  expect_equal(shares(c(10, 10, 20), c(1, 1, 1), tolerance = 0.5),
               c(1, 1, 2) / 4)
  # within the tolerance, unmeasured, not measured long enough, one worker
  expect_null(shares(c(100, 100), c(1, 1.1), tolerance = 0.15))
  expect_null(shares(c(100, 100), c(0, 1)))
  expect_null(shares(c(100, 100), c(0.001, 0.1), min_seconds = 0.01))
  expect_null(shares(c(100, 100), c(NA, 1)))
  expect_null(shares(100, 1))
})

test_that("per-row data travel packed and arrive with the same bits", {
  pack <- Talvreth:::.shard_pack
  unpack <- Talvreth:::.shard_unpack
  named <- matrix(c(1, 1, 1, 2.5, -3, 0), 3, 2,
                  dimnames = list(c("a", "b", "c"), c("x1", "x2")))
  cases <- list(
    # x, packed or not, what arrives (NULL: x itself)
    list(x = rep(0, 5), packed = TRUE),
    list(x = rep(-0, 5), packed = TRUE),
    list(x = rep(7L, 4), packed = TRUE),
    list(x = c(0, 1, 1, 0, 3), packed = TRUE),
    list(x = c(-2, 5, 2^31 - 1), packed = TRUE),
    # R's NA is an integer's too; NaN is not
    list(x = c(1, NA), packed = TRUE),
    list(x = c(1, NaN), packed = FALSE),
    # a sign of zero, a fraction, a value beyond the integers: as they are
    list(x = c(0, -0, 1), packed = FALSE),
    list(x = c(1, 2.5), packed = FALSE),
    list(x = c(1, 2^31), packed = FALSE),
    # a matrix of one value (an intercept alone) leaves its row names
    list(x = named[, 1L, drop = FALSE], packed = TRUE,
         arrives = matrix(1, 3, 1, dimnames = list(NULL, "x1"))),
    list(x = named, packed = FALSE,
         arrives = matrix(c(1, 1, 1, 2.5, -3, 0), 3, 2,
                          dimnames = list(NULL, c("x1", "x2")))),
    # not touched: names, classes, one value, other types
    list(x = c(a = 1, b = 1), packed = FALSE),
    list(x = factor(c("u", "u")), packed = FALSE),
    list(x = 4, packed = FALSE),
    list(x = c("u", "u"), packed = FALSE),
    list(x = NULL, packed = FALSE))
  for (case in cases) {
    info <- paste(deparse(case$x), collapse = "")
    travels <- pack(case$x)
    expect_identical(inherits(travels, "talvreth_packed"), case$packed,
                     info = info)
    expected <- if (is.null(case$arrives)) case$x else case$arrives
    expect_true(identical(unpack(travels), expected, num.eq = FALSE),
                info = info)
  }
})

test_that("the sockets to the workers are set to send without delay", {
  skip_if_not_installed("parallel")
  skip_on_os("windows")
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  Talvreth:::.load_on_workers(cl)
  set <- Talvreth:::.shard_no_delay(cl)
  # the master's end of each worker's socket, and each worker's own
  expect_identical(set$master, c(1L, 1L))
  expect_identical(set$workers, list(1L, 1L))
  # the routine checks the port and the side it is given
  expect_error(.Call(Talvreth:::C_tcp_no_delay, "11000", FALSE), "port")
  expect_error(.Call(Talvreth:::C_tcp_no_delay, 11000L, NA), "peer")
  # nodes that are not sockets are left alone
  expect_identical(Talvreth:::.shard_no_delay(list(list(con = NULL))),
                   list(master = integer(0), workers = list()))
})

test_that("a fit on two worker processes equals the fit in this process", {
  skip_if_not_installed("parallel")
  set.seed(11)
  n_clusters <- 60
  size <- sample(2:9, n_clusters, replace = TRUE)
  id <- rep(seq_len(n_clusters), size)
  x <- rnorm(length(id))
  factor_draw <- rnorm(n_clusters)[id]
  latent <- 0.2 + 0.5 * x + 0.9 * factor_draw + rnorm(length(id))
  # Student t dependence with 4 degrees of freedom: a common chi-square
  # scale per cluster
  heavy <- sqrt(4 / rchisq(n_clusters, 4))[id]
  d <- data.frame(id = id, x = x, binary = as.integer(latent > 0),
                  level = 3 + heavy * (latent - 0.2),
                  count = rpois(length(id), exp(0.3 + 0.4 * factor_draw)))
  # rows of a cluster are not adjacent: the workers get them gathered
  d <- d[sample(nrow(d)), ]
  cases <- list(
    list(formula = binary ~ x, margin = "binomial", family = "gaussian"),
    list(formula = level ~ x, margin = "normal", family = "t",
         rule = "legendre", n_nodes = 20),
    list(formula = count ~ 1, margin = "poisson", family = "clayton",
         method = "two-stage"),
    # continuous under the Gaussian copula: the moment start from the
    # workers' sums and Newton's steps, as in one process (a start by the
    # copula's 1-D search and the quasi-Newton optimiser take six times the
    # evaluations)
    list(formula = level ~ x, margin = "normal", family = "gaussian",
         newton = TRUE))
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  Sys.setenv(OMP_NUM_THREADS = "1")
  cl <- parallel::makeCluster(2L)
  on.exit({
    parallel::stopCluster(cl)
    if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS")
    else Sys.setenv(OMP_NUM_THREADS = old)
  })
  for (case in cases) {
    args <- c(list(case$formula, data = d, cluster = ~ id),
              case[setdiff(names(case), c("formula", "newton"))])
    here <- do.call(fit_1factor, args)
    there <- do.call(fit_1factor, c(args, list(cl = cl)))
    info <- paste(case$margin, case$family)
    expect_equal(there$loglik, here$loglik, tolerance = 1e-10, info = info)
    expect_equal(coef(there), coef(here), tolerance = 1e-6, info = info)
    expect_equal(sqrt(diag(vcov(there))), sqrt(diag(vcov(here))),
                 tolerance = 1e-4, info = info)
    expect_equal(there$quadrature_error, here$quadrature_error,
                 tolerance = 1e-4, info = info)
    expect_equal(there$quadrature$n_nodes, here$quadrature$n_nodes,
                 info = info)
    expect_null(there$shards)
    # the adaptive rules kept with the fit are those of the fit's
    # estimates, in cluster order, as in one process
    expect_equal(there$quadrature$warm$centre, here$quadrature$warm$centre,
                 tolerance = 1e-6, info = info)
    if (isTRUE(case$newton))
      expect_identical(there$optim$counts, here$optim$counts, info = info)
  }
  # the workers keep nothing after the fits
  expect_equal(lengths(shards_held(cl)), c(0L, 0L))
})

test_that("'cl' is checked and needs a regression margin", {
  set.seed(3)
  d <- simulate_1factor(10, 3, pair_copula("gaussian", par = 0.5))
  expect_error(fit_1factor(d$y, d$cluster, cl = 2),
               "'cl' must be a cluster of R worker processes")
  fake <- structure(list(), class = c("SOCKcluster", "cluster"))
  expect_error(fit_1factor(d$y, d$cluster, cl = fake), "'cl' must be")
  # a vector response with a margin of the older fits (here "normal")
  cl <- structure(list(list()), class = c("SOCKcluster", "cluster"))
  expect_error(fit_1factor(d$y, d$cluster, margin = "normal", cl = cl),
               "'cl' needs a regression margin")
})

test_that("the optimiser's lazy gradient in the t degrees of freedom is the eager one", {
  set.seed(4)
  id <- rep(1:30, each = 4)
  y <- 1 + rnorm(30)[id] * sqrt(3 / rchisq(30, 3))[id] + rnorm(120)
  model <- Talvreth:::.margin_model("normal")
  d <- list(y = y, X = matrix(1, 120, 1, dimnames = list(NULL, "(Intercept)")),
            offset = numeric(120), size = NULL, levels = NULL)
  theta0 <- model$start(d)
  part <- Talvreth:::.free_margin(model, d, theta0)
  spec <- pair_copula("t", par = 0.5, par2 = 5)
  # the central difference of sharded fits (unsharded ones take the
  # derivative from the native call)
  obj <- Talvreth:::.joint_objective(part, spec, TRUE, cluster_structure(id),
                                     gauss_legendre(20), df_native = FALSE)
  theta <- c(theta0 + 0.1, 0.6, log(4.5))
  # separate evaluations, whose sums over clusters the threads may add in
  # another order; the central difference in the degrees of freedom divides
  # that rounding of the values by its step 2e-4
  eager <- obj$eval(theta)
  lazy <- obj$lazy(theta)
  expect_true(is.function(lazy$gradient))
  expect_equal(lazy$value, eager$value, tolerance = 1e-13)
  expect_equal(lazy$gradient(), eager$gradient, tolerance = 1e-8)
  # through the optimiser's cache: the difference is formed on demand, once
  cached <- Talvreth:::.cached_objective(obj$lazy)
  expect_equal(cached$gr(theta), eager$gradient, tolerance = 1e-8)
  expect_equal(cached$fn(theta), eager$value, tolerance = 1e-13)
})

test_that("the workers' evaluations at given parameters are this process's", {
  skip_if_not_installed("parallel")
  set.seed(7)
  n_clusters <- 40
  id <- rep(seq_len(n_clusters), sample(1:8, n_clusters, replace = TRUE))
  x <- rnorm(length(id))
  d <- data.frame(id = id, x = x, count = rpois(
    length(id), exp(0.2 + 0.3 * x + 0.5 * rnorm(n_clusters)[id])))
  d$above <- as.integer(d$count > 1)
  d <- d[sample(nrow(d)), ]
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  cases <- list(list(formula = count ~ x, margin = "poisson"),
                list(formula = above ~ x, margin = "binomial"))
  for (case in cases) {
    info <- case$margin
    reg <- Talvreth:::.regression_data(case$formula, d, ~ id, case$margin,
                                       NULL, NULL, NULL)
    model <- reg$model
    spec <- pair_copula("clayton", par = 1.2)
    opened <- open_fit_shards(cl, reg, spec)
    handle <- opened$handle
    structure <- opened$structure
    theta0 <- opened$theta0
    theta <- theta0 + c(0.05, -0.02)
    scores <- Talvreth:::.regression_fit_scores(model, theta, reg$d)
    # the copula part at the estimates, as the quadrature-error estimate (n
    # and 2n nodes) and the independence check evaluate it: sums of the
    # same terms in another order
    here <- list(copula = spec, structure = structure, scores = scores,
                 margin = list(theta = theta))
    there <- c(here, list(shards = handle))
    rules <- list(c("legendre", 20), c("legendre", 40), c("adaptive", 15),
                  c("adaptive", 30))
    for (r in rules) {
      q <- Talvreth:::.make_rule(r[1], as.integer(r[2]))
      expect_equal(Talvreth:::.copula_negloglik_1factor(there, q),
                   Talvreth:::.copula_negloglik_1factor(here, q),
                   tolerance = 1e-12, info = paste(info, r[1], r[2]))
    }
    # the two-stage fit's covariance of the margin alone: a numerical
    # derivative (step 1e-3) of gradients that agree to rounding
    expect_equal(
      Talvreth:::.margin_alone_vcov(model, reg$d, theta0, structure, handle),
      Talvreth:::.margin_alone_vcov(model, reg$d, theta0, structure),
      tolerance = 1e-9, info = info)
    Talvreth:::.shard_close(handle)
  }
  expect_equal(lengths(shards_held(cl)), c(0L, 0L))
})

test_that("rows shared again by the workers' speeds give this process's evaluations", {
  skip_if_not_installed("parallel")
  set.seed(12)
  n_clusters <- 60
  id <- rep(seq_len(n_clusters), sample(1:8, n_clusters, replace = TRUE))
  x <- rnorm(length(id))
  d <- data.frame(id = id, x = x, above = as.integer(
    0.3 * x + 0.8 * rnorm(n_clusters)[id] + rnorm(length(id)) > 0))
  d <- d[sample(nrow(d)), ]
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  reg <- Talvreth:::.regression_data(above ~ x, d, ~ id, "binomial", NULL,
                                     NULL, NULL)
  model <- reg$model
  spec <- pair_copula("gumbel", par = 1.4)
  opened <- open_fit_shards(cl, reg, spec)
  handle <- opened$handle
  structure <- opened$structure
  theta0 <- opened$theta0
  old_key <- handle$key
  even <- lengths(handle$rows)
  # the second worker measured three times as slow per row
  handle$seconds <- c(1, 3) * even / sum(even)
  theta <- theta0 + c(0.04, 0.03)
  here <- list(copula = spec, structure = structure, margin = list(theta = theta),
               scores = Talvreth:::.regression_fit_scores(model, theta, reg$d))
  there <- c(here, list(shards = handle))
  q <- Talvreth:::.make_rule("adaptive", 15L)
  expect_equal(Talvreth:::.copula_negloglik_1factor(there, q),
               Talvreth:::.copula_negloglik_1factor(here, q),
               tolerance = 1e-12)
  # the first evaluation under a rule shared the rows out again: about
  # three quarters to the first worker, whole clusters, every row once
  expect_true(handle$balanced)
  expect_false(identical(handle$key, old_key))
  rows <- handle$rows
  expect_equal(length(rows[[1L]]) / length(id), 0.75, tolerance = 0.1)
  expect_setequal(unlist(rows), seq_along(id))
  expect_length(intersect(reg$cluster[rows[[1L]]], reg$cluster[rows[[2L]]]), 0)
  # the ops were made again on the new rows, the old shards dropped
  expect_equal(Talvreth:::.shard_sum(handle, "base", q, c(theta, 0.3)),
               Talvreth:::.joint_objective(
                 Talvreth:::.free_margin(model, reg$d, theta0), spec, FALSE,
                 structure, q)$base(c(theta, 0.3)),
               tolerance = 1e-10)
  expect_equal(shards_held(cl), list(handle$key, handle$key))
  # shared once: later evaluations keep the shares
  handle$seconds <- c(5, 1)
  invisible(Talvreth:::.copula_negloglik_1factor(there, q))
  expect_identical(handle$rows, rows)
  Talvreth:::.shard_close(handle)
  # the option that keeps equal shares, and its check
  old <- options(talvreth.shard_by_speed = FALSE)
  on.exit(options(old), add = TRUE)
  handle <- open_fit_shards(cl, reg, spec)$handle
  handle$seconds <- c(1, 3) * even / sum(even)
  invisible(Talvreth:::.copula_negloglik_1factor(c(here, list(shards = handle)),
                                                 q))
  expect_identical(lengths(handle$rows), even)
  Talvreth:::.shard_close(handle)
  options(talvreth.shard_by_speed = "no")
  expect_error(Talvreth:::.shard_open(cl, structure, reg$d,
                                      c("y", "X", "offset", "size")),
               "talvreth.shard_by_speed' must be TRUE or FALSE")
  expect_equal(lengths(shards_held(cl)), c(0L, 0L))
})

test_that("the Gaussian moment start from the workers' sums is this process's", {
  skip_if_not_installed("parallel")
  set.seed(9)
  n_clusters <- 40
  id <- rep(seq_len(n_clusters), sample(1:8, n_clusters, replace = TRUE))
  n <- length(id)
  x <- rnorm(n)
  level <- 1 + 0.5 * x + 0.7 * rnorm(n_clusters)[id] + rnorm(n)
  # a row far out: its score under the margin's start is 1 (no moment start)
  far <- replace(level, which(id == n_clusters)[1L], 1e4)
  cases <- list(
    list(d = data.frame(id = id, x = x, level = level), start = TRUE),
    list(d = data.frame(id = id, x = x, level = far), start = FALSE),
    # one row per cluster: sums, but no within-cluster spread to compare
    list(d = data.frame(id = seq_len(n), x = x, level = level),
         start = FALSE))
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  scale <- Talvreth:::.par_scale(0L)
  for (i in seq_along(cases)) {
    d <- cases[[i]]$d[sample(n), ]
    reg <- Talvreth:::.regression_data(level ~ x, d, ~ id, "normal", NULL,
                                       NULL, NULL)
    structure <- cluster_structure(reg$cluster)
    theta0 <- reg$model$start(reg$d)
    handle <- Talvreth:::.shard_open(cl, structure, reg$d,
                                     c("y", "X", "offset", "size"))
    Talvreth:::.shard_build(
      handle, Talvreth:::.regression_shard_builder(reg$model), theta0,
      pair_copula("gaussian", par = 0.5), FALSE, TRUE)
    u <- reg$model$scores(theta0, reg$d, deriv = FALSE)$u
    a0 <- Talvreth:::.shard_moment_estimate(handle, scale)
    Talvreth:::.shard_close(handle)
    expect_identical(!is.null(a0), cases[[i]]$start, info = i)
    if (is.null(a0)) next
    # the one-way analysis of variance of the normal scores, by lm()
    z <- qnorm(u)
    table <- anova(lm(z ~ factor(reg$cluster)))
    size <- tabulate(factor(reg$cluster))
    n0 <- (n - sum(size^2) / n) / (n_clusters - 1)
    icc <- (table[1L, "Mean Sq"] - table[2L, "Mean Sq"]) /
      (table[1L, "Mean Sq"] + (n0 - 1) * table[2L, "Mean Sq"])
    expect_equal(scale$to(a0), sqrt(icc), tolerance = 1e-10, info = i)
    expect_equal(a0, Talvreth:::.gaussian_moment_start(u, structure, scale),
                 tolerance = 1e-12, info = i)
  }
})

test_that("a generalised linear margin starts on the workers as glm.fit() starts it", {
  skip_if_not_installed("parallel")
  set.seed(3)
  n_clusters <- 50
  id <- rep(seq_len(n_clusters), sample(1:9, n_clusters, replace = TRUE))
  n <- length(id)
  b <- rnorm(n_clusters)[id]
  d <- data.frame(id = id, x = rnorm(n), o = rnorm(n, sd = 0.2),
                  f = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                  trials = sample(1:5, n, replace = TRUE))
  d$y <- as.integer(0.3 + d$x + b + rnorm(n) > 0)
  d$successes <- rbinom(n, d$trials, plogis(0.2 + 0.5 * d$x + b))
  d$count <- rpois(n, exp(0.1 + 0.3 * d$x + 0.5 * b + d$o))
  # separated by x: glm.fit() warns of fitted probabilities at 0 or 1
  d$separated <- as.integer(d$x > 0)
  d$rare <- factor(ifelse(d$id <= 3, "rare", "common"))
  d <- d[sample(n), ]
  cases <- list(
    list(y ~ x + f, "binomial", "probit", TRUE),
    list(cbind(successes, trials - successes) ~ x, "binomial", "logit", TRUE),
    list(count ~ x + f + offset(o), "poisson", NULL, TRUE),
    list(separated ~ x, "binomial", "logit", FALSE),
    # a level found in a few clusters only: its column is zero on a worker
    list(count ~ x + rare, "poisson", NULL, TRUE),
    # not a generalised linear model's start: computed on the master
    list(count ~ x, "negbin", NULL, FALSE))
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl))
  for (case in cases) {
    info <- paste(deparse(case[[1]]), case[[2]])
    reg <- Talvreth:::.regression_data(case[[1]], d, ~ id, case[[2]],
                                       case[[3]], NULL, NULL)
    handle <- Talvreth:::.shard_open(cl, cluster_structure(reg$cluster),
                                     reg$d, c("y", "X", "offset", "size"))
    glm <- Talvreth:::.shard_glm_margin(reg$model)
    on_workers <- !is.null(glm) && !is.null(Talvreth:::.shard_glm_fit(
      handle, glm, ncol(reg$d$X)))
    expect_identical(on_workers, case[[4]], info = info)
    here <- Talvreth:::.collect_warnings(reg$model$start(reg$d))
    there <- Talvreth:::.collect_warnings(
      Talvreth:::.shard_margin_start(handle, reg$model, reg$d))
    # the same steps: the least-squares solutions differ by rounding
    expect_equal(there$value, here$value, tolerance = 1e-12, info = info)
    expect_identical(there$warnings, here$warnings, info = info)
    Talvreth:::.shard_close(handle)
  }
})

test_that("the builder sent to the workers carries no rows of the fit", {
  model <- Talvreth:::.margin_model("binomial")
  # the builder is made in a frame that holds the data, as the fit's does
  made_beside <- function(n_rows) {
    d <- list(y = numeric(n_rows))
    theta0 <- 0.1
    Talvreth:::.shard_builders(model)
  }
  bytes <- vapply(c(10, 1e5), function(n)
    length(serialize(made_beside(n), NULL)), numeric(1))
  expect_equal(bytes[2], bytes[1])
})

test_that("an evaluation's message names its quadrature rule after the first", {
  # R writes a message to a socket in pieces of 4096 bytes; one of more
  # waits some 40 ms for the delayed TCP acknowledgement
  handle <- new.env()
  handle$key <- "fit1.1"
  handle$n_rules <- 0L
  handle$fixed <- list()
  message_bytes <- function(m)
    length(serialize(list(type = "EXEC", data = list(
      fun = Talvreth:::.shard_call,
      args = list(handle$key, "base", m$rule, m$frozen, c(0.1, -0.2, 0.7))),
      tag = NULL), NULL))
  rules <- list(adaptive = Talvreth:::.make_rule("adaptive", 120L, 72L),
                legendre = Talvreth:::.make_rule("legendre", 400L))
  ids <- character(0)
  for (name in names(rules)) {
    first <- Talvreth:::.shard_rule_message(handle, rules[[name]])
    expect_false(is.null(first$rule$def), info = name)
    again <- Talvreth:::.shard_rule_message(handle, rules[[name]])
    expect_identical(again$rule, list(id = first$rule$id, def = NULL),
                     info = name)
    expect_lt(message_bytes(again), 4096)
    ids <- c(ids, first$rule$id)
  }
  expect_true(anyDuplicated(ids) == 0L)
  # a fixed rule made again is the one sent; the adaptive rule's warm start
  # frozen or not travels with its name
  expect_identical(Talvreth:::.shard_rule_message(
    handle, Talvreth:::.make_rule("legendre", 400L))$rule$id, ids[2])
  rules$adaptive$warm$frozen <- TRUE
  expect_true(Talvreth:::.shard_rule_message(handle, rules$adaptive)$frozen)
  # the shards of another fit have not seen it
  other <- new.env()
  other$key <- "fit1.11"
  other$n_rules <- 0L
  expect_false(is.null(Talvreth:::.shard_rule_message(
    other, rules$adaptive)$rule$def))
  # the worker's copies: made from the definition once, then found by name,
  # an adaptive one with a warm start of its own
  state <- new.env()
  state$rules <- list()
  def <- list(id = "r1", def = list(rule = list(z = 1:3, weights = 1:3),
                                    warm = TRUE))
  local <- Talvreth:::.shard_local_rule(state, def, TRUE)
  expect_true(local$warm$frozen)
  expect_identical(Talvreth:::.shard_local_rule(state, list(id = "r1"),
                                                FALSE)$warm, local$warm)
  expect_false(local$warm$frozen)
  expect_error(Talvreth:::.shard_local_rule(state, list(id = "r2"), FALSE),
               "lacks the quadrature rule")
})

test_that("a bi-factor fit on two worker processes equals the fit in this process", {
  skip_if_not_installed("parallel")
  set.seed(5)
  n_clusters <- 30
  id <- rep(seq_len(n_clusters), sample(2:5, n_clusters, replace = TRUE))
  n <- length(id)
  w0 <- rnorm(n_clusters)[id]
  w1 <- rnorm(n)
  x1 <- rnorm(n)
  z <- sapply(c(0.6, 0.5, 0.7), function(l)
    l * w0 + sqrt(1 - l^2) * (0.5 * w1 + sqrt(0.75) * rnorm(n)))
  d <- data.frame(id = id, x1 = x1, y1 = 1 + 0.5 * x1 + z[, 1],
                  b2 = as.integer(z[, 2] > 0), y3 = exp(z[, 3] / 2))
  # rows of a cluster are not adjacent: the workers get them gathered
  d <- d[sample(n), ]
  cases <- list(
    list(method = "joint", family_cluster = "clayton", n_nodes = 10,
         row_nodes = 10),
    list(method = "two-stage", rule = "legendre", family_cluster = "gumbel",
         n_nodes = 20))
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  Sys.setenv(OMP_NUM_THREADS = "1")
  cl <- parallel::makeCluster(2L)
  on.exit({
    parallel::stopCluster(cl)
    if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS")
    else Sys.setenv(OMP_NUM_THREADS = old)
  })
  for (case in cases) {
    args <- c(list(list(y1 ~ x1, b2 ~ 1, y3 ~ x1), data = d, cluster = ~ id,
                   margin = c("normal", "binomial", "lognormal")), case)
    # (their warnings, of the quadrature error at 10 nodes, compared below)
    here <- suppressWarnings(do.call(fit_bifactor, args))
    there <- suppressWarnings(do.call(fit_bifactor, c(args, list(cl = cl))))
    info <- paste(case, collapse = " ")
    expect_equal(there$loglik, here$loglik, tolerance = 1e-10, info = info)
    expect_equal(coef(there), coef(here), tolerance = 1e-6, info = info)
    expect_equal(sqrt(diag(vcov(there))), sqrt(diag(vcov(here))),
                 tolerance = 1e-4, info = info)
    expect_equal(there$quadrature_error, here$quadrature_error,
                 tolerance = 1e-4, info = info)
    expect_identical(there$warnings, here$warnings, info = info)
  }
  expect_equal(lengths(shards_held(cl)), c(0L, 0L))
  # the matrix form with the margins of the older fits has no regression
  # margins to shard
  m <- data.frame(a = rnorm(20), b = rnorm(20), c = rnorm(20))
  expect_error(fit_bifactor(m, rep(1:5, 4), margin = "empirical", cl = cl),
               "'cl' needs regression margins")
})

test_that("a fit on the workers of a mirai cluster equals the fit in this process", {
  skip_if_not_installed("mirai")
  set.seed(21)
  n_clusters <- 50
  id <- rep(seq_len(n_clusters), sample(2:6, n_clusters, replace = TRUE))
  x <- rnorm(length(id))
  d <- data.frame(id = id, x = x, y = as.integer(
    0.4 * x + rnorm(n_clusters)[id] + rnorm(length(id)) > 0))
  d <- d[sample(nrow(d)), ]
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  Sys.setenv(OMP_NUM_THREADS = "1")
  cl <- mirai::make_cluster(2L)
  on.exit({
    parallel::stopCluster(cl)
    if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS")
    else Sys.setenv(OMP_NUM_THREADS = old)
  })
  args <- list(y ~ x, data = d, cluster = ~ id, margin = "binomial",
               family = "clayton")
  here <- do.call(fit_1factor, args)
  there <- do.call(fit_1factor, c(args, list(cl = cl)))
  expect_equal(there$loglik, here$loglik, tolerance = 1e-10)
  expect_equal(coef(there), coef(here), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(there))), sqrt(diag(vcov(here))),
               tolerance = 1e-4)
  # nothing left on the workers; the descriptor scan left the cluster alone
  expect_equal(lengths(parallel::clusterEvalQ(cl, ls(Talvreth:::.shard_store))),
               c(0L, 0L))
  expect_identical(Talvreth:::.shard_no_delay(cl),
                   list(master = integer(0), workers = list()))
  # a part of the cluster is a cluster of the same kind
  expect_s3_class(Talvreth:::.cluster_subset(cl, 2L), class(cl), exact = TRUE)
  expect_identical(unlist(Talvreth:::.cluster_call(cl, function() 1L,
                                                   which = 2L)), 1L)
})
