# The bi-factor likelihood is a sum over clusters that the engines share
# among threads; its value, and so every step of a fit, must not depend on
# how many threads share it. Each worker process reads its thread count
# from OMP_NUM_THREADS once, as it starts.

threaded_worker <- function(threads) {
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS")
          else Sys.setenv(OMP_NUM_THREADS = old))
  Sys.setenv(OMP_NUM_THREADS = as.character(threads))
  cl <- parallel::makeCluster(1L)
  parallel::clusterCall(cl, function(lib) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(Talvreth))
    NULL
  }, .libPaths())
  cl
}

test_that("bi-factor likelihoods and fits are the same on one thread and on three", {
  one <- threaded_worker(1L)
  on.exit(parallel::stopCluster(one), add = TRUE)
  three <- threaded_worker(3L)
  on.exit(parallel::stopCluster(three), add = TRUE)

  work <- function() {
    set.seed(11)
    n_clusters <- 60L
    g <- rep(seq_len(n_clusters), each = 4L)
    v0 <- stats::rnorm(n_clusters)[g]
    v1 <- stats::rnorm(length(g))
    z <- sapply(c(0.6, 0.5, 0.55), function(l)
      l * v0 + 0.45 * v1 + sqrt(1 - l^2 - 0.45^2) * stats::rnorm(length(g)))
    x <- stats::rnorm(length(g))
    d <- data.frame(y1 = 1 + 0.5 * x + z[, 1],
                    y2 = as.integer(z[, 2] > -0.3 * x),
                    y3 = factor(findInterval(z[, 3] + 0.5 * x, c(-0.8, 0.6)),
                                ordered = TRUE),
                    x = x, g = g)
    fit <- suppressWarnings(fit_bifactor(
      list(y1 ~ x, y2 ~ x, y3 ~ x), data = d, cluster = ~ g,
      margin = c("normal", "binomial", "ordinal"), n_nodes = 7,
      row_nodes = 5, family_row = "gumbel"))
    u <- pnorm(z)
    spec <- pair_copula("clayton", par = 1.5)
    list(fixed = bifactor_negloglik(u, NULL, NULL, TRUE, g, spec, spec,
                                    quadrature = 12),
         coef = coef(fit), vcov = vcov(fit), loglik = fit$loglik,
         evaluations = fit$evaluations)
  }
  a <- parallel::clusterCall(one, work)[[1L]]
  b <- parallel::clusterCall(three, work)[[1L]]
  # sums in a fixed order: equal, not merely close
  for (what in c("fixed", "coef", "vcov", "loglik", "evaluations"))
    expect_identical(b[[what]], a[[what]], info = what)
})
