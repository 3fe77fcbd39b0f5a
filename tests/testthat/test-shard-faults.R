# Sharded fits whose workers fail: real worker processes, stopped
# (SIGSTOP), killed (SIGKILL) or interrupted (SIGINT) by the test. The waits
# are bounded by the option talvreth.shard_timeout, and the tests by their
# own timeouts, never by how fast the machine runs.

# Small binary data with a cluster effect: 'n' clusters of 4 rows.
fault_data <- function(n = 150, seed = 1) {
  set.seed(seed)
  id <- rep(seq_len(n), each = 4)
  x <- rnorm(length(id))
  data.frame(id = id, x = x, y = as.integer(
    0.3 * x + rnorm(n)[id] + rnorm(length(id)) > 0))
}

fault_fit <- function(d, ...)
  fit_1factor(y ~ x, data = d, cluster = ~ id, margin = "binomial",
              family = "gaussian", ...)

signal_pid <- function(pid, signal) invisible(tools::pskill(pid, signal))

# Workers of one thread each (they inherit this process's environment): the
# machine is shared, and these fits are small. Undone as the calling test
# ends.
one_thread <- function(envir = parent.frame()) {
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  Sys.setenv(OMP_NUM_THREADS = "1")
  undo <- if (is.na(old)) quote(Sys.unsetenv("OMP_NUM_THREADS"))
    else bquote(Sys.setenv(OMP_NUM_THREADS = .(old)))
  do.call(on.exit, list(undo, add = TRUE), envir = envir)
}

test_that("the wait bound is a positive number of seconds", {
  old <- options(talvreth.shard_timeout = NULL)
  on.exit(options(old))
  expect_identical(Talvreth:::.shard_timeout(), 60)
  for (bad in list(0, -1, NA_real_, "10", c(1, 2))) {
    options(talvreth.shard_timeout = bad)
    expect_error(Talvreth:::.shard_timeout(),
                 "'talvreth.shard_timeout' must be a positive number",
                 info = deparse(bad))
  }
})

test_that("a stopped worker ends the fit in its bound, named; a killed one at once", {
  skip_on_os("windows")
  one_thread()
  d <- fault_data()
  here <- fault_fit(d)
  cl <- parallel::makeCluster(2L)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    signal_pid(pids, tools::SIGCONT)
    try(parallel::stopCluster(cl), silent = TRUE)
  }, add = TRUE)
  old <- options(talvreth.shard_timeout = 2)
  on.exit(options(old), add = TRUE)
  # the fit opened its shards, then the second worker stops in an
  # evaluation's wait: the same bound, the worker named with its process
  reg <- Talvreth:::.regression_data(y ~ x, d, ~ id, "binomial", NULL, NULL,
                                     NULL)
  handle <- Talvreth:::.shard_open(cl, cluster_structure(reg$cluster), reg$d,
                                   c("y", "X", "offset", "size"),
                                   Talvreth:::.shard_builders(reg$model))
  Talvreth:::.shard_build(handle, "fit", reg$model$start(reg$d),
                          pair_copula("gaussian", par = 0.5), FALSE, TRUE)
  signal_pid(pids[2], tools::SIGSTOP)
  waited <- system.time(expect_error(
    Talvreth:::.shard_sum(handle, "base", gauss_legendre(10), c(0, 0.3, 0.4)),
    paste0("worker 2 \\(host localhost, process ", pids[2],
           "\\) did not answer within 2 seconds")))[["elapsed"]]
  expect_gte(waited, 2)
  # the failed shards are not called again: kept to be dropped later
  Talvreth:::.shard_close(handle)
  expect_true(handle$key %in% Talvreth:::.shard_store$stale ||
                is.null(handle$key))
  # a whole fit on the stopped worker stops in the bound too
  expect_error(fault_fit(d, cl = cl),
               "worker 2 \\(host localhost\\) did not answer within 2")
  # resumed, the worker sends its late replies: the next fit drops them and
  # equals the fit in this process; no shard is left on the workers
  signal_pid(pids[2], tools::SIGCONT)
  there <- fault_fit(d, cl = cl)
  expect_equal(there$loglik, here$loglik, tolerance = 1e-10)
  expect_equal(coef(there), coef(here), tolerance = 1e-6)
  expect_identical(unlist(parallel::clusterCall(cl, Sys.getpid)), pids)
  expect_equal(lengths(parallel::clusterEvalQ(cl, ls(Talvreth:::.shard_store))),
               c(0L, 0L))
  # killed: named at once, and the other worker fits alone
  signal_pid(pids[2], tools::SIGKILL)
  expect_error(fault_fit(d, cl = cl),
               "worker 2 \\(host localhost\\) has gone: its connection failed")
  alone <- fault_fit(d, cl = cl[1])
  expect_equal(alone$loglik, here$loglik, tolerance = 1e-10)
})

test_that("a worker's error names the worker", {
  skip_on_os("windows")
  one_thread()
  d <- fault_data(40)
  # nodes that talk without XDR: their messages are written as such
  cl <- parallel::makeCluster(2L, useXDR = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  reg <- Talvreth:::.regression_data(y ~ x, d, ~ id, "binomial", NULL, NULL,
                                     NULL)
  handle <- Talvreth:::.shard_open(cl, cluster_structure(reg$cluster), reg$d,
                                   c("y", "X", "offset", "size"))
  # the second worker loses its shard
  parallel::clusterCall(cl[2], function(key)
    rm(list = key, envir = Talvreth:::.shard_store), handle$key)
  expect_error(Talvreth:::.shard_build(
    handle, Talvreth:::.regression_shard_builder(reg$model),
    reg$model$start(reg$d), pair_copula("gaussian", par = 0.5), FALSE, TRUE),
    paste0("worker 2 \\(host localhost, process ", pids[2], "\\) stopped ",
           "with an error: this worker holds no shard"))
  Talvreth:::.shard_close(handle)
  # the cluster stays in step
  expect_identical(unlist(parallel::clusterCall(cl, Sys.getpid)), pids)
})

# A master in a child process (interrupted-master.R), interrupted (SIGINT)
# while it waits for its second worker, which it stopped: in its fit's first
# call, or in an evaluation of shards it opened. The test then resumes that
# worker; with 'workers', the workers are interrupted too, as Ctrl-C in a
# terminal interrupts its whole process group. The master then fits again on
# the same cluster and prints what it found.
test_that("an interrupted sharded fit leaves the cluster in step", {
  skip_on_os("windows")
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(unique(c(dirname(getNamespaceInfo("Talvreth", "path")),
                         .libPaths())), collapse = .Platform$path.sep)
  # waits up to 'seconds' for file 'path' to hold 'lines' lines
  await <- function(path, lines = 0L, seconds = 120) {
    deadline <- Sys.time() + seconds
    while (Sys.time() < deadline) {
      if (file.exists(path) && length(readLines(path, warn = FALSE)) >= lines)
        return(TRUE)
      Sys.sleep(0.1)
    }
    FALSE
  }
  cases <- expand.grid(how = c("fit", "evaluation"), workers = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    how <- cases$how[i]
    info <- paste(how, if (cases$workers[i]) "(workers interrupted too)")
    dir <- tempfile("master")
    dir.create(dir)
    out <- file.path(dir, "out")
    system2(rscript, c(shQuote(test_path("interrupted-master.R")),
                       shQuote(dir), how),
            env = c(paste0("R_LIBS=", shQuote(libs)), "OMP_NUM_THREADS=1"),
            stdout = out,
            stderr = out, wait = FALSE)
    expect_true(await(file.path(dir, "pids"), 3L), info = info)
    pids <- as.integer(readLines(file.path(dir, "pids")))
    master <- pids[1L]
    workers <- pids[-1L]
    expect_true(await(file.path(dir, "waiting")), info = info)
    # the master waits for the stopped worker whatever the machine's speed:
    # the interrupt arrives in the wait
    Sys.sleep(0.5)
    signal_pid(master, tools::SIGINT)
    if (cases$workers[i]) signal_pid(workers, tools::SIGINT)
    Sys.sleep(0.3)
    signal_pid(workers[2L], tools::SIGCONT)
    expect_true(await(file.path(dir, "done")), info = info)
    got <- readLines(out)
    # on failure: end what the master started
    if (!file.exists(file.path(dir, "done")))
      signal_pid(c(workers, master), tools::SIGKILL)
    expect_true(any(grepl("^Interrupted: waiting up to 60 seconds", got)),
                info = info)
    expect_true(any(grepl("^first: interrupted\\b", got)), info = info)
    expect_true(any(grepl("^same workers: TRUE\\b", got)), info = info)
    diff <- as.numeric(sub("^loglik difference: ", "",
                           grep("^loglik difference: ", got, value = TRUE)))
    expect_length(diff, 1L)
    expect_lt(abs(diff), 1e-8)
  }
})
