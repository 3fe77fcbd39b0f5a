# The master of a sharded fit in a child process of test-shard-faults.R:
#   Rscript interrupted-master.R DIR HOW
# It writes its process id and its workers' to DIR/pids, stops its second
# worker and writes DIR/waiting, then waits for that worker in a fit
# (HOW "fit") or in an evaluation of shards it opened ("evaluation"), where
# the test interrupts it. Then it fits again on the same cluster, prints
# what it found and writes DIR/done.
args <- commandArgs(TRUE)
dir <- args[1L]
how <- args[2L]
suppressPackageStartupMessages(library(Talvreth))
set.seed(1)
n <- 150
id <- rep(seq_len(n), each = 4)
x <- rnorm(length(id))
d <- data.frame(id = id, x = x, y = as.integer(
  0.3 * x + rnorm(n)[id] + rnorm(length(id)) > 0))
fit <- function(...)
  fit_1factor(y ~ x, data = d, cluster = ~ id, margin = "binomial",
              family = "gaussian", ...)
options(talvreth.shard_timeout = 60)
cl <- parallel::makeCluster(2L)
workers <- unlist(parallel::clusterCall(cl, Sys.getpid))
here <- fit()
wait <- function() {
  tools::pskill(workers[2L], tools::SIGSTOP)
  file.create(file.path(dir, "waiting"))
}
writeLines(as.character(c(Sys.getpid(), workers)), file.path(dir, "pids"))
first <- tryCatch({
  if (how == "fit") {
    wait()
    fit(cl = cl)
  } else {
    reg <- Talvreth:::.regression_data(y ~ x, d, ~ id, "binomial", NULL,
                                       NULL, NULL)
    h <- Talvreth:::.shard_open(cl, cluster_structure(reg$cluster), reg$d,
                                c("y", "X", "offset", "size"),
                                Talvreth:::.shard_builders(reg$model))
    Talvreth:::.shard_build(h, "fit", reg$model$start(reg$d),
                            pair_copula("gaussian", par = 0.5), FALSE, TRUE)
    wait()
    Talvreth:::.shard_sum(h, "base", gauss_legendre(10), c(0, 0.3, 0.4))
  }
  "not interrupted"
}, interrupt = function(e) "interrupted")
there <- tryCatch(fit(cl = cl), error = function(e) {
  cat("second fit:", conditionMessage(e), "\n")
  list(loglik = NA)
})
cat("first:", first, "\n")
cat("same workers:", identical(unlist(parallel::clusterCall(cl, Sys.getpid)),
                               workers), "\n")
cat("loglik difference:", format(there$loglik - here$loglik), "\n")
parallel::stopCluster(cl)
file.create(file.path(dir, "done"))
