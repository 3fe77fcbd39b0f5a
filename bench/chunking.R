# Cost of splitting large calls into chunks of clusters (so that they can be
# interrupted): the time of one call of each exported function over 1000
# clusters with the default chunks, next to the same call made as one native
# call (options(talvreth.chunk_work = Inf)), and the difference in percent.
# Each case is sized to span several chunks, except the one-factor case of
# 20 rows per cluster, a single chunk, where the overhead is only that of
# planning the chunks. The two ways are timed alternately and the fastest
# of several rounds of each is kept, in elapsed time and in processor time
# (user + system, all threads). On a busy machine both differences are
# noisy, so the R profiler also measures the chunking's own work directly:
# the share of the chunked calls' time spent in R rather than in the native
# routine (r_side_pct), which does not depend on other load.
#
# Run with the installed package, once per thread count:
#   OMP_NUM_THREADS=1 Rscript bench/chunking.R
#   OMP_NUM_THREADS=2 Rscript bench/chunking.R

suppressPackageStartupMessages(library(Talvreth))

# Elapsed and processor seconds of one call of f(), and its value.
timed <- function(f) {
  start <- proc.time()
  value <- f()
  used <- proc.time() - start
  list(time = c(used[["elapsed"]], used[["user.self"]] + used[["sys.self"]]),
       value = value)
}

# Fastest times of f() with the default chunks and as a single call, in
# alternating rounds; also the number of chunks and the largest relative
# difference between the results of the two ways.
compare <- function(f, work_per_row, n_rows, rounds = 7) {
  one <- chunked <- c(Inf, Inf)
  for (r in seq_len(rounds)) {
    options(talvreth.chunk_work = Inf)
    a <- timed(f)
    one <- pmin(one, a$time)
    options(talvreth.chunk_work = NULL)
    b <- timed(f)
    chunked <- pmin(chunked, b$time)
  }
  a <- unlist(a$value)
  b <- unlist(b$value)
  prof <- tempfile()
  Rprof(prof, interval = 0.002)
  for (r in seq_len(rounds)) f()
  Rprof(NULL)
  total <- summaryRprof(prof)$by.total
  unlink(prof)
  seconds_in <- function(fn) total[sprintf('"%s"', fn), "total.time"]
  native <- seconds_in(".C")
  r_side <- seconds_in(".by_chunks") - native
  c(chunks = ceiling(work_per_row * n_rows / 2e6),
    one_call_s = one[1], chunked_s = chunked[1],
    overhead_pct = 100 * (chunked[1] / one[1] - 1),
    one_call_cpu_s = one[2], chunked_cpu_s = chunked[2],
    cpu_overhead_pct = 100 * (chunked[2] / one[2] - 1),
    r_side_pct = 100 * r_side / native,
    max_rel_diff = max(abs(a - b) / pmax(1, abs(a))))
}

set.seed(1)
n_clusters <- 1000
gauss <- pair_copula("gaussian", par = 0.5)
gumbel <- pair_copula("gumbel", par = 1.5)

cases <- list()

# Bi-factor likelihood: 5 rows x 3 responses per cluster, 25 nodes.
n5 <- 5 * n_clusters
cl5 <- rep(seq_len(n_clusters), each = 5)
u3 <- matrix(runif(n5 * 3), n5, 3)
cases$bifactor_negloglik <- compare(
  function() bifactor_negloglik(u3, NULL, NULL, TRUE, cl5, gauss, gumbel,
                                quadrature = 25),
  25 * (25 * 3 + 3), n5)

# Conditional curves of all clusters: 5 rows x 3 responses, 50 grid values.
cases$cond_logh_curve <- compare(
  function() cond_logh_curve(u3, NULL, TRUE, gauss, gumbel,
                             grid = (1:50) / 51, cluster = cl5),
  50 * (25 * 3 + 3), n5, rounds = 5)

# One-factor likelihood with gradient: 20 rows (one chunk) and 200 rows.
for (rows in c(20, 200)) {
  n <- rows * n_clusters
  cl <- rep(seq_len(n_clusters), each = rows)
  z <- rnorm(n_clusters)[cl] * 0.6 + rnorm(n) * 0.8
  u <- pnorm(z)
  cases[[sprintf("margin1factor_negloglik_grad (%d rows)", rows)]] <- compare(
    function() margin1factor_negloglik_grad(
      u, dnorm(z), TRUE, cl, gumbel,
      du_dmargin = cbind(-dnorm(z), -z * dnorm(z)),
      ddensity_dmargin = cbind(z * dnorm(z), (z^2 - 1) * dnorm(z))),
    25, n, rounds = if (rows == 20) 25 else 7)
}

cat(sprintf("%d clusters, OMP_NUM_THREADS=%s\n", n_clusters,
            Sys.getenv("OMP_NUM_THREADS", "(unset)")))
print(signif(do.call(rbind, cases), 3))
