# Cost of a regression margin's scores per evaluation of a fit's objective:
# on every row against on the distinct rows (response, model-matrix row,
# offset, size) indexed out to every row, as the fits compute them; and,
# for the chain rule from the rows' derivatives to the margin's gradient,
# the sum over all rows against sums per distinct row first (rowsum(), which
# changes the rounding and is not used). Workloads: simulated probit binary
# 1000 x 20 without covariates, lme4's VerbAgg r2 with its item and person
# covariates, ordinal's wine ratings, lme4's grouseticks counts (a
# continuous covariate: all rows distinct, so both ways are the same).
# Milliseconds, the fastest of alternating rounds; the distinct rows' scores
# are checked identical to all rows'.
#
#   Rscript bench/margin_scores.R

suppressPackageStartupMessages(library(Talvreth))
ns <- asNamespace("Talvreth")

# Fastest milliseconds per call of each function in 'fs', taking turns.
fastest <- function(fs, rounds = 7, calls = 20) {
  best <- rep(Inf, length(fs))
  for (r in seq_len(rounds)) for (i in seq_along(fs)) {
    t0 <- proc.time()[["elapsed"]]
    for (k in seq_len(calls)) fs[[i]]()
    best[i] <- min(best[i], (proc.time()[["elapsed"]] - t0) / calls)
  }
  setNames(1e3 * best, names(fs))
}

set.seed(3)
id <- rep(1:1000, each = 20)
binary <- data.frame(
  y = as.integer(0.3 + rnorm(1000, sd = 0.8)[id] + rnorm(20000) > 0), id = id)
cases <- list(
  binary = list(y ~ 1, binary, "binomial", "probit"),
  verbagg = list(r2 ~ btype + situ + mode + Gender, lme4::VerbAgg, "binomial",
                 "probit"),
  wine = list(rating ~ temp + contact, ordinal::wine, "ordinal", "probit"),
  grouseticks = list(TICKS ~ YEAR + HEIGHT, lme4::grouseticks, "poisson",
                     NULL))

rows <- lapply(names(cases), function(name) {
  cs <- cases[[name]]
  rd <- ns$.regression_data(cs[[1]], cs[[2]], rep(1, nrow(cs[[2]])), cs[[3]],
                            cs[[4]], NULL, NULL)
  m <- rd$model
  d <- rd$d
  theta <- m$start(d)
  distinct <- ns$.distinct_rows(d)
  scores <- ns$.scores_function(m, d)
  strip <- function(s) lapply(s, function(x)
    if (is.null(x)) x else structure(as.vector(x), dim = dim(x)))
  stopifnot(identical(strip(scores(theta, TRUE)),
                      strip(m$scores(theta, d, deriv = TRUE))))
  s <- scores(theta, TRUE)
  n <- length(d$y)
  upper <- runif(n)
  lower <- runif(n)
  times <- fastest(list(
    all_rows = function() m$scores(theta, d, deriv = TRUE),
    distinct = function() scores(theta, TRUE),
    chain_rows = function() colSums(upper * s$du_upper + lower * s$du_lower)))
  per_pattern <- NA_real_
  if (!is.null(distinct)) {
    s_distinct <- m$scores(theta, ns$.data_rows(d, distinct$first), TRUE)
    per_pattern <- fastest(list(function() {
      sums <- rowsum(cbind(upper, lower), distinct$index, reorder = FALSE)
      colSums(sums[, 1L] * s_distinct$du_upper +
                sums[, 2L] * s_distinct$du_lower)
    }))
  }
  data.frame(workload = name, rows = n, columns = ncol(d$X),
             distinct = if (is.null(distinct)) n else length(distinct$first),
             scores_all_ms = times[["all_rows"]],
             scores_distinct_ms = times[["distinct"]],
             chain_all_ms = times[["chain_rows"]],
             chain_distinct_ms = per_pattern)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
