# The objective of one-factor regression fits in one native call against
# the objective formed in R (margin scores in R, the engine's row
# derivatives, the chain rule by colSums; option talvreth.native_objective
# = FALSE): seconds per evaluation (value and gradient, at the starting
# values, the adaptive rules searched) and per fit, for a normal margin and
# a probit binary margin, each with a row-level covariate, 10,000 clusters
# x 10 rows, Gaussian copula. The thread count is fixed per process by
# OMP_NUM_THREADS: the script runs itself once per count in a child
# process. Evaluations: the fastest of alternating rounds; fits: one each,
# native and R alternating, with the log-likelihoods and their difference.
#
#   Rscript bench/native_objective.R [threads ...]   (default: 1 4)

args <- commandArgs(trailingOnly = TRUE)
if (!identical(Sys.getenv("TALVRETH_BENCH_CHILD"), "1")) {
  threads <- if (length(args)) as.integer(args) else c(1L, 4L)
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                     value = TRUE))
  for (t in threads) {
    system2(file.path(R.home("bin"), "Rscript"), script,
            env = c(sprintf("OMP_NUM_THREADS=%d", t),
                    "TALVRETH_BENCH_CHILD=1"))
  }
  quit(save = "no")
}

suppressPackageStartupMessages(library(Talvreth))
ns <- asNamespace("Talvreth")

set.seed(5)
n_clusters <- 10000L
size <- 10L
id <- rep(seq_len(n_clusters), each = size)
x <- rnorm(n_clusters * size)
latent <- 0.3 + 0.5 * x + rnorm(n_clusters, sd = 0.8)[id]
cases <- list(
  normal = list(data.frame(y = latent + rnorm(length(x)), x = x, id = id),
                "normal", NULL),
  probit = list(data.frame(y = as.integer(latent + rnorm(length(x)) > 0),
                           x = x, id = id), "binomial", "probit"))

objective <- function(cs, native) {
  old <- options(talvreth.native_objective = native)
  on.exit(options(old))
  rd <- ns$.regression_data(y ~ x, cs[[1]], ~ id, cs[[2]], cs[[3]], NULL,
                            NULL)
  structure <- ns$.check_cluster(rd$cluster, length(rd$d$y))
  spec <- ns$.fit_spec("gaussian", 0, 5)
  theta0 <- rd$model$start(rd$d)
  part <- ns$.free_margin(rd$model, rd$d, theta0)
  rule <- gauss_hermite_adaptive(15)
  obj <- ns$.joint_objective(part, spec, FALSE, structure, rule)
  theta <- c(theta0, ns$.par_scale(0L)$from(0.5))
  function() obj$eval(theta)
}

fastest <- function(fs, rounds = 5) {
  best <- rep(Inf, length(fs))
  for (r in seq_len(rounds)) for (i in seq_along(fs)) {
    t0 <- proc.time()[["elapsed"]]
    fs[[i]]()
    best[i] <- min(best[i], proc.time()[["elapsed"]] - t0)
  }
  best
}

fit <- function(cs, native) {
  old <- options(talvreth.native_objective = native)
  on.exit(options(old))
  t0 <- proc.time()[["elapsed"]]
  f <- fit_1factor(y ~ x, data = cs[[1]], cluster = ~ id, margin = cs[[2]],
                   link = cs[[3]])
  list(time = proc.time()[["elapsed"]] - t0, loglik = f$loglik,
       evaluations = sum(f$optim$counts))
}

cat(sprintf("OMP_NUM_THREADS=%s, %d clusters x %d rows\n",
            Sys.getenv("OMP_NUM_THREADS"), n_clusters, size))
for (name in names(cases)) {
  cs <- cases[[name]]
  fs <- list(objective(cs, TRUE), objective(cs, FALSE))
  a <- fs[[1]]()
  b <- fs[[2]]()
  ev <- fastest(fs)
  fit_native <- fit(cs, TRUE)
  fit_r <- fit(cs, FALSE)
  cat(sprintf(paste0(
    "%-7s evaluation: native %.4f s, R %.4f s (%.2fx); value difference %.1e\n",
    "%-7s fit: native %.2f s, R %.2f s (%.2fx); evaluations %d, %d; ",
    "log-likelihood difference %.1e\n"),
    name, ev[1], ev[2], ev[2] / ev[1], a$value - b$value,
    name, fit_native$time, fit_r$time, fit_r$time / fit_native$time,
    fit_native$evaluations, fit_r$evaluations,
    fit_native$loglik - fit_r$loglik))
}
