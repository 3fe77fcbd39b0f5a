# The master of test_netns_shards.sh, run in its namespace: socket workers
# in the namespaces NETNS_WORKERS (started through the remote shell
# NETNS_RSH), sharded fits across them and the faults. Prints one line per
# check and exits 1 when one fails.
suppressPackageStartupMessages(library(Talvreth))
workers <- strsplit(Sys.getenv("NETNS_WORKERS"), " ")[[1L]]
nft <- Sys.getenv("NETNS_NFT") == "1"
bound <- 5
options(talvreth.shard_timeout = bound)

passed <- 0L
failed <- 0L
check <- function(ok, what) {
  cat(if (isTRUE(ok)) "ok  " else "FAIL", what, "\n")
  if (isTRUE(ok)) passed <<- passed + 1L else failed <<- failed + 1L
}

set.seed(3)
n <- 600
id <- rep(seq_len(n), each = 5)
x <- rnorm(length(id))
d <- data.frame(id = id, x = x, y = as.integer(
  0.4 * x + 0.8 * rnorm(n)[id] + rnorm(length(id)) > 0))
fit <- function(...)
  fit_1factor(y ~ x, data = d, cluster = ~ id, margin = "binomial",
              family = "clayton", ...)
here <- fit()
same <- function(f) isTRUE(all.equal(f$loglik, here$loglik, tolerance = 1e-10))
# the error of a fit on 'cl' and its seconds
failing <- function(cl) {
  started <- proc.time()[[3L]]
  message <- tryCatch({
    fit(cl = cl)
    "no error"
  }, error = conditionMessage)
  list(message = message, seconds = proc.time()[[3L]] - started)
}
names_worker <- function(res, k, how)
  grepl(paste0("^worker ", k, " \\(host ", workers[k], "[,)].*", how),
        res$message)
nft_in <- function(ns, ...)
  system2("ip", c("netns", "exec", ns, "nft", ...)) == 0L

cl <- parallel::makePSOCKcluster(
  workers, master = "10.213.77.1", rshcmd = Sys.getenv("NETNS_RSH"),
  rscript = file.path(R.home("bin"), "Rscript"), setup_timeout = 60)
pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
hosts <- unlist(parallel::clusterCall(cl, function()
  system("ip -4 -o addr show eth0", intern = TRUE)))
check(length(unique(hosts)) == 3L, "three workers on three addresses")
check(same(fit(cl = cl)), "a fit across the namespaces equals the fit in one process")

# a worker stopped: named within the bound; resumed, the cluster is in step
tools::pskill(pids[2L], tools::SIGSTOP)
res <- failing(cl)
tools::pskill(pids[2L], tools::SIGCONT)
check(names_worker(res, 2L, "did not answer within 5 seconds"),
      paste("a stopped worker is named:", res$message))
check(res$seconds >= bound && res$seconds < bound + 30,
      sprintf("... after %.1f s (bound %g s)", res$seconds, bound))
check(same(fit(cl = cl)), "resumed, the next fit on the same cluster is right")

# a link cut: the worker's packets dropped at its end
if (nft) {
  ns <- workers[3L]
  rules <- tempfile()
  writeLines(c("table inet cut {",
               "  chain in { type filter hook input priority 0; policy drop; }",
               "  chain out { type filter hook output priority 0; policy drop; }",
               "}"), rules)
  cut <- nft_in(ns, "-f", rules)
  check(cut, "the link of worker 3 is cut")
  res <- failing(cl)
  nft_in(ns, "delete", "table", "inet", "cut")
  check(names_worker(res, 3L, "did not answer within 5 seconds"),
        paste("a cut-off worker is named:", res$message))
  check(res$seconds >= bound && res$seconds < bound + 30,
        sprintf("... after %.1f s (bound %g s)", res$seconds, bound))
  check(same(fit(cl = cl)), "the link back, the next fit on the same cluster is right")
} else {
  cat("skip the link cut (no nft)\n")
}

# a worker killed: named at once; the others fit alone
tools::pskill(pids[1L], tools::SIGKILL)
res <- failing(cl)
check(names_worker(res, 1L, "has gone"),
      paste("a killed worker is named:", res$message))
check(res$seconds < bound, sprintf("... after %.1f s", res$seconds))
rest <- cl[-1L]
check(same(fit(cl = rest)), "a fit on the remaining workers is right")
parallel::stopCluster(rest)

cat(sprintf("netns shards: %d passed, %d failed\n", passed, failed))
quit(status = if (failed) 1L else 0L)
