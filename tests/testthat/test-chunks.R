# Large calls are split into chunks of clusters, one native call per chunk,
# so that they can be interrupted. Chunked results must equal the one-call
# results up to rounding, whatever the chunk boundaries.

with_chunk_work <- function(work, expr) {
  old <- options(talvreth.chunk_work = work)
  on.exit(options(old))
  expr
}

# Clusters of unequal sizes whose rows are not adjacent; two continuous
# responses and one discrete (three categories).
chunk_fixture <- function() {
  set.seed(42)
  sizes <- c(1, 7, 3, 12, 2, 5, 9, 4, 1, 6)
  cluster <- sample(rep(letters[seq_along(sizes)], sizes))
  n <- length(cluster)
  w0 <- rnorm(length(sizes))[match(cluster, letters)]
  z <- sapply(c(0.7, 0.5, 0.6), function(r) r * w0 + sqrt(1 - r^2) * rnorm(n))
  cuts <- c(-Inf, -0.5, 0.5, Inf)
  y3 <- findInterval(z[, 3], cuts[2:3]) + 1L
  u_upper <- cbind(pnorm(z[, 1:2]), pnorm(cuts[y3 + 1L]))
  u_lower <- cbind(NA, NA, pnorm(cuts[y3]))
  list(cluster = cluster, z = z, u_upper = u_upper, u_lower = u_lower,
       density = cbind(dnorm(z[, 1:2]), NA),
       is_continuous = c(TRUE, TRUE, FALSE),
       spec_cluster = list(pair_copula("gumbel", par = 1.6),
                           pair_copula("t", par = 0.5, par2 = 6),
                           pair_copula("clayton", rotation = 90, par = 0.8)),
       spec_row = list(pair_copula("frank", par = 2),
                       pair_copula("gaussian", par = 0.4),
                       pair_copula("joe", par = 1.3)))
}

test_that("chunked calls equal one call up to rounding", {
  d <- chunk_fixture()
  z <- d$z[, 1]
  calls <- list(
    bifactor_negloglik = function()
      bifactor_negloglik(d$u_upper, d$u_lower, d$density, d$is_continuous,
                         d$cluster, d$spec_cluster, d$spec_row,
                         quadrature = 12),
    margin1factor_continuous = function()
      margin1factor_negloglik_grad(
        pnorm(z), dnorm(z), TRUE, d$cluster,
        pair_copula("gumbel", rotation = 180, par = 1.7),
        du_dmargin = cbind(-dnorm(z), -z * dnorm(z)),
        ddensity_dmargin = cbind(z * dnorm(z), (z^2 - 1) * dnorm(z)),
        quadrature = 12),
    margin1factor_discrete = function()
      margin1factor_negloglik_grad(
        d$u_upper[, 3], d$u_upper[, 3] - d$u_lower[, 3], FALSE, d$cluster,
        pair_copula("t", par = 0.5, par2 = 4), quadrature = 12),
    bifactor_negloglik_adaptive = function()
      bifactor_negloglik(d$u_upper, d$u_lower, d$density, d$is_continuous,
                         d$cluster, d$spec_cluster, d$spec_row,
                         quadrature = gauss_hermite_adaptive(9),
                         row_quadrature = gauss_hermite_adaptive(7)),
    margin1factor_adaptive = function()
      margin1factor_negloglik_grad(
        pnorm(z), dnorm(z), TRUE, d$cluster,
        pair_copula("gumbel", rotation = 180, par = 1.7),
        du_dmargin = cbind(-dnorm(z), -z * dnorm(z)),
        ddensity_dmargin = cbind(z * dnorm(z), (z^2 - 1) * dnorm(z)),
        quadrature = gauss_hermite_adaptive(9)),
    cond_logh_curve_one_cluster = function()
      cond_logh_curve(d$u_upper, d$u_lower, d$is_continuous, d$spec_cluster,
                      d$spec_row, grid = seq(0.02, 0.98, length.out = 25),
                      quadrature = 12),
    cond_logh_curve = function()
      cond_logh_curve(d$u_upper, d$u_lower, d$is_continuous, d$spec_cluster,
                      d$spec_row, grid = matrix(seq(0.05, 0.95, length.out = 40),
                                                10, 4),
                      cluster = d$cluster, quadrature = 12),
    predict_cluster_factors = function()
      predict_cluster_factors(d$u_upper, d$u_lower, d$is_continuous,
                              d$cluster, d$spec_cluster, d$spec_row,
                              quadrature = 12, n_grid = 30))
  # Inf: one call; 1: every cluster (or grid value) its own chunk; 3e4:
  # chunks of several clusters (grid values) with boundaries inside the data
  for (name in names(calls)) {
    one <- with_chunk_work(Inf, calls[[name]]())
    for (work in c(1, 3e4)) {
      chunked <- with_chunk_work(work, calls[[name]]())
      expect_equal(chunked, one, tolerance = 1e-13,
                   info = paste(name, "with chunk work", work))
    }
    values <- if (is.data.frame(one)) one$uniform else unlist(one)
    expect_true(all(is.finite(values)), info = name)
  }
})

test_that("the chunk size option must be one positive number", {
  d <- chunk_fixture()
  for (bad in list(0, -1, NA_real_, "big", c(1, 2)))
    with_chunk_work(bad, expect_error(
      margin1factor_negloglik_grad(d$u_upper[, 1], d$density[, 1], TRUE,
                                   d$cluster, pair_copula("gaussian", par = 0.5)),
      "option 'talvreth.chunk_work' must be one positive number",
      info = format(bad)))
})

test_that("a long call stops at an interrupt instead of running to its end", {
  skip_on_os("windows")  # no SIGINT to send
  # Each child's call is about a minute of work for each of its threads
  # (the work grows with the number of threads the routines share it
  # among: the OpenMP default, OMP_NUM_THREADS or the number of cores), in
  # chunks of well under a second, so that no machine finishes it before
  # the interrupt; an interrupt sent once it has started must end it within
  # seconds. The bi-factor routine is called through ".C", one call per
  # chunk; the one-factor routine through its ".Call" form, which takes the
  # interrupt between its chunks itself.
  threads <- c(
    "threads <- suppressWarnings(as.integer(Sys.getenv('OMP_NUM_THREADS')))",
    "if (is.na(threads) || threads < 1L)",
    "  threads <- max(1L, parallel::detectCores(), na.rm = TRUE)")
  calls <- list(
    bifactor = c(
      threads,
      "g <- 2000 * threads",  # clusters of 5 rows, some 0.04 s each
      "u <- matrix(runif(3 * 5 * g), 5 * g, 3)",
      "spec <- pair_copula('t', par = 0.5, par2 = 4)",
      "go <- function()",
      "  bifactor_negloglik(u, NULL, NULL, TRUE, rep(seq_len(g), each = 5),",
      "                     spec, spec, quadrature = 200)"),
    one_factor = c(
      threads,
      "n <- 400000",
      "z <- rnorm(n)",
      "spec <- pair_copula('t', par = 0.5, par2 = 4)",
      "k <- 1500 * threads",  # a midpoint rule of k nodes
      "rule <- list(nodes = (seq_len(k) - 0.5) / k, weights = rep(1 / k, k))",
      "go <- function()",
      "  margin1factor_negloglik_grad(pnorm(z), dnorm(z), TRUE,",
      "                               rep(seq_len(n / 20), each = 20), spec,",
      "                               quadrature = rule)"))
  for (name in names(calls)) {
    dir <- tempfile("interrupt")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    started <- file.path(dir, "started")
    outcome <- file.path(dir, "outcome")
    script <- file.path(dir, "child.R")
    writeLines(c(
      "library(Talvreth)",
      "set.seed(1)",
      calls[[name]],
      sprintf("writeLines(as.character(Sys.getpid()), '%s')", started),
      "res <- tryCatch({",
      "  go()",
      "  'finished'",
      "}, interrupt = function(e) 'interrupted')",
      sprintf("writeLines(res, '%s')", outcome)), script)
    rscript <- file.path(R.home("bin"), "Rscript")
    # the child finds the package where this process found it; R_TESTS (set
    # by R CMD check for its own R processes) is not for the child
    system2(rscript, shQuote(script), wait = FALSE, stdout = FALSE,
            stderr = FALSE,
            env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    "R_TESTS="))

    written <- function(path) file.exists(path) && length(readLines(path)) > 0L
    wait_for <- function(path, seconds) {
      limit <- Sys.time() + seconds
      while (!written(path) && Sys.time() < limit) Sys.sleep(0.05)
      written(path)
    }
    expect_true(wait_for(started, 60), info = paste(name, "never started"))
    if (!written(started)) next
    pid <- as.integer(readLines(started))
    Sys.sleep(0.5)
    tools::pskill(pid, tools::SIGINT)
    stopped <- wait_for(outcome, 30)
    if (!stopped) tools::pskill(pid, tools::SIGKILL)
    expect_true(stopped, info = paste(name, "ran on for 30 s after the interrupt"))
    if (stopped) expect_identical(readLines(outcome), "interrupted", info = name)
  }
})
