# Talvreth's speed against the mixed-model packages, side by side in one run.
#
# Prints one table: each line a workload, Talvreth's time, the peer's time,
# their ratio, the target ratio and whether it is met. Times are medians of
# repetitions in which the workloads of a line take turns (Talvreth, peer,
# then peer, Talvreth), each repetition a batch of calls long enough for
# the clock.
#
#   1. One-factor binary data (probit random intercept, 1000 clusters x 20
#      rows, fixed seed), Gaussian copula, 25 nodes, value and gradient, one
#      thread: one evaluation against one evaluation of lme4's deviance
#      function (glmer(nAGQ = 25, devFunOnly = TRUE)) at the same parameters.
#   2. Bi-factor model, 200 clusters x 10 rows x 4 responses (2 continuous,
#      2 with four categories), 25 Gauss-Legendre nodes for each factor, one
#      thread: Student t copulas at both levels against Gaussian ones; with
#      --before=LIB, also the Student t time of this tree against that of
#      the package installed in library LIB (an earlier tree, built by
#      tools/bench.sh --before REV).
#   3. Whole fits with fit_1factor() (Gaussian copula) against glmer(nAGQ =
#      25) (binary, probit) and lmer(REML = FALSE) (continuous, normal
#      margin), with their log-likelihoods side by side; default quadrature
#      and 25 adaptive nodes. The thread count is the one the environment
#      gives (OMP_NUM_THREADS, else all cores).
#   4. Each parallel routine on two threads against one. The one-factor
#      routines are timed through the internal wrapper that the fits call
#      (the exported function's checks of user input, timed in 1, run on one
#      thread whatever the thread count).
#   5. Fits of 10,000 clusters (binary and continuous) on two loopback
#      worker processes (one thread each) against one process, when the
#      fitting functions take a cluster of R workers ('cl'); with the time
#      of one loop on both workers at once, before and after (two workers
#      wait for the slower core).
#
# One thread against two, one process against two: the cores of a machine
# need not run at one speed (on the virtual machine this was written on, one
# of the two ran floating-point work 1.6 times slower than the other, and
# which one changed over minutes), so that a one-thread time depends on the
# core it lands on. In 4 and 5 the one-thread (one-process) runs are
# therefore pinned to each core in turn, and the ratio is taken against the
# time at the cores' mean speed, n / sum(1 / t_k) for the times t_k on the
# n cores: a perfectly parallel workload gives 2 on two cores of any
# speeds. The times on each core are printed under the line, and the header
# gives the cores' speeds on a loop of R (spin_loop()). Where the process cannot be
# pinned (parallel::mcaffinity() is for Linux) the one-thread runs go where
# the system puts them.
#
# Thread counts are fixed per process by OMP_NUM_THREADS (the library never
# sets one), so the timings run in worker processes started with it: one on
# one thread, one on two, one as the environment says.
#
# Run through tools/bench.sh, which builds and installs the package from the
# current tree first; or, with the package installed:
#   Rscript bench/compare.R [--quick] [--before=LIB [--label=NAME]]
# --quick takes fewer repetitions (about half the time).

options(warn = 1)

# ---- Timing, in a worker ------------------------------------------------------

# The workloads of this process, by name: functions of no arguments.
W <- new.env()
# The last result of each workload.
LAST <- new.env()

now <- function() as.numeric(Sys.time())

# Pins this process to core 'core' (1-based), or lets it run on every core
# (NULL); FALSE where processes cannot be pinned.
pin <- function(core = NULL) {
  cores <- if (is.null(core)) seq_len(parallel::detectCores()) else core
  !is.null(tryCatch(parallel::mcaffinity(cores), error = function(e) NULL))
}

# Seconds taken by n calls of workload 'name', on core 'core' (NULL: any).
batch <- function(name, n, core = NULL) {
  pin(core)
  f <- W[[name]]
  t0 <- now()
  for (i in seq_len(n)) out <- f()
  elapsed <- now() - t0
  LAST[[name]] <- out
  elapsed
}

# Calls of workload 'name' that take at least 'min_seconds', timed after
# one call to warm up; one call, without a warm-up, when min_seconds is 0.
batch_size <- function(name, min_seconds) {
  if (min_seconds <= 0) return(1L)
  once <- batch(name, 1L)
  max(1L, as.integer(ceiling(min_seconds / max(once, 1e-6))))
}

loglik_of <- function(name) as.numeric(stats::logLik(LAST[[name]]))
has_workload <- function(name) exists(name, envir = W, inherits = FALSE)
value_of <- function(name) W[[name]]()

# ---- Workloads ------------------------------------------------------------------

simulate_probit <- function(n_clusters, n_rows, seed, beta = 0.3, tau = 0.8) {
  set.seed(seed)
  id <- rep(seq_len(n_clusters), each = n_rows)
  latent <- beta + rnorm(n_clusters, sd = tau)[id] + rnorm(length(id))
  data.frame(y = as.integer(latent > 0), id = factor(id))
}

simulate_normal <- function(n_clusters, n_rows, seed) {
  set.seed(seed)
  id <- rep(seq_len(n_clusters), each = n_rows)
  data.frame(y = 10 + 2 * rnorm(n_clusters)[id] + 3 * rnorm(length(id)),
             id = factor(id))
}

# The formula interface when fit_1factor() has one (regression margins,
# joint maximum likelihood), else the vector form, whose discrete margin is
# the observed frequencies (two-stage: margin first, then the copula). For a
# response without covariates both fit the same model; the vector form's
# log-likelihood is at most the joint maximum.
formula_interface <- function()
  "data" %in% names(formals(Talvreth::fit_1factor))

fit_talvreth <- function(d, margin, n_nodes = NULL, cl = NULL) {
  if (formula_interface()) {
    args <- list(y ~ 1, data = d, cluster = ~ id, family = "gaussian",
                 margin = margin, n_nodes = n_nodes)
    if (margin == "binomial") args$link <- "probit"
  } else {
    args <- list(d$y, d$id, family = "gaussian", n_nodes = n_nodes,
                 margin = if (margin == "normal") "normal" else "empirical")
  }
  if (!is.null(cl)) args$cl <- cl
  do.call(Talvreth::fit_1factor, args)
}

# The one-factor routines on simulated binary data of n_clusters x 20 rows
# at the true parameters, as workloads named prefix + "fixed" (exported
# function), "fixed_internal" and "adaptive"; returns the data.
one_factor_routines <- function(n_clusters, seed, prefix) {
  d <- simulate_probit(n_clusters, 20, seed = seed)
  beta <- 0.3
  tau <- 0.8
  rho <- tau / sqrt(1 + tau^2)
  p1 <- pnorm(beta / sqrt(1 + tau^2))
  u <- ifelse(d$y == 1, 1, 1 - p1)
  prob <- ifelse(d$y == 1, p1, 1 - p1)
  spec <- Talvreth::pair_copula("gaussian", par = rho)
  legendre <- Talvreth::gauss_legendre(25)
  W[[paste0(prefix, "fixed")]] <- function()
    Talvreth::margin1factor_negloglik_grad(u, prob, FALSE, d$id, spec,
                                           quadrature = legendre)
  structure <- Talvreth::cluster_structure(d$id)
  none <- matrix(0, 0L, 2L)
  # The same routine as the fits evaluate it: through the internal wrapper,
  # with the cluster structure built once (the checks of user input above
  # run on one thread whatever the thread count).
  W[[paste0(prefix, "fixed_internal")]] <- function()
    Talvreth:::.m1f_evaluate(u, prob, none, none, 0L, FALSE, FALSE, spec,
                             structure, legendre)
  # The adaptive rule as the fits evaluate it: through the internal wrapper,
  # each cluster's search starting from the centre of a previous evaluation.
  first <- Talvreth::margin1factor_negloglik_grad(
    u, prob, FALSE, d$id, spec,
    quadrature = Talvreth::gauss_hermite_adaptive(25))
  warm <- Talvreth::gauss_hermite_adaptive(25, centre = first$centre)
  W[[paste0(prefix, "adaptive")]] <- function()
    Talvreth:::.m1f_evaluate(u, prob, none, none, 0L, FALSE, FALSE, spec,
                             structure, warm)
  d
}

one_factor_workloads <- function() {
  d <- one_factor_routines(1000, seed = 1, prefix = "m1f_")
  # The two routines' thread scaling where a call is long enough for it to
  # matter: at 1000 clusters a call takes about a millisecond, of which the
  # serial part (the ".C" copies of the arguments and the R wrapper) is a
  # tenth.
  one_factor_routines(10000, seed = 3, prefix = "m1f_large_")
  devfun <- lme4::glmer(y ~ 1 + (1 | id), data = d,
                        family = binomial("probit"), nAGQ = 25,
                        devFunOnly = TRUE)
  W$lme4_devfun <- function() devfun(c(0.8, 0.3))
}

bifactor_workloads <- function() {
  set.seed(2)
  cdf <- c(0, 0.15, 0.45, 0.8, 1)
  category <- function(u) findInterval(u, cdf[2:4])
  gaussian <- Talvreth::pair_copula("gaussian", par = 0.6)
  d <- Talvreth::simulate_bifactor(
    200, 10, 4, gaussian, Talvreth::pair_copula("gaussian", par = 0.5),
    quantile = list(qnorm, qnorm, category, category))
  y <- as.matrix(d[c("y1", "y2", "y3", "y4")])
  upper <- cbind(pnorm(y[, 1:2]), matrix(cdf[y[, 3:4] + 2], ncol = 2))
  lower <- cbind(NA, NA, matrix(cdf[y[, 3:4] + 1], ncol = 2))
  dens <- cbind(dnorm(y[, 1:2]), NA, NA)
  cont <- c(TRUE, TRUE, FALSE, FALSE)
  specs <- function(family, par, df)
    Map(function(p, nu) Talvreth::pair_copula(family, par = p, par2 = nu),
        par, df)
  g_cluster <- specs("gaussian", c(0.6, 0.5, 0.7, 0.4), 0)
  g_row <- specs("gaussian", c(0.5, 0.3, 0.6, 0.4), 0)
  t_cluster <- specs("t", c(0.6, 0.5, 0.7, 0.4), c(5, 6, 4, 8))
  t_row <- specs("t", c(0.5, 0.3, 0.6, 0.4), c(5, 7, 4, 9))
  legendre <- Talvreth::gauss_legendre(25)
  nll <- function(s_cluster, s_row, q = legendre, rq = q)
    Talvreth::bifactor_negloglik(upper, lower, dens, cont, d$cluster,
                                 s_cluster, s_row, quadrature = q,
                                 row_quadrature = rq)
  W$bi_gaussian <- function() nll(g_cluster, g_row)
  W$bi_t <- function() nll(t_cluster, t_row)
  # fit_bifactor()'s default rules: 15 adaptive nodes per cluster, 9 per row;
  # the cluster searches start from a previous evaluation's centres.
  first <- nll(g_cluster, g_row, Talvreth::gauss_hermite_adaptive(15),
               Talvreth::gauss_hermite_adaptive(9))
  centre <- attr(first, "centre")
  scale <- attr(first, "scale")
  W$bi_adaptive <- function()
    nll(g_cluster, g_row, Talvreth::gauss_hermite_adaptive(15, centre = centre),
        Talvreth::gauss_hermite_adaptive(9))
  grid <- (seq_len(50) - 0.5) / 50
  W$cond_curves <- function()
    Talvreth::cond_logh_curve(upper, lower, cont, g_cluster, g_row, grid = grid,
                              cluster = d$cluster, quadrature = legendre)
  rules <- Talvreth::gauss_hermite_adaptive(15, centre = centre, scale = scale)
  W$cluster_factors <- function()
    Talvreth::predict_cluster_factors(upper, lower, cont, d$cluster, g_cluster,
                                      g_row, quadrature = legendre, n_grid = 50,
                                      cluster_rule = rules)
}

fit_workloads <- function() {
  binary <- simulate_probit(1000, 20, seed = 3)
  verbagg <- data.frame(y = lme4::VerbAgg$r2, id = lme4::VerbAgg$id)
  normal <- simulate_normal(1000, 20, seed = 4)
  for (case in list(list("binary", binary), list("verbagg", verbagg))) {
    local({
      d <- case[[2]]
      W[[paste0("fit_", case[[1]])]] <- function()
        fit_talvreth(d, "binomial")
      W[[paste0("fit25_", case[[1]])]] <- function()
        fit_talvreth(d, "binomial", n_nodes = 25)
      W[[paste0("glmer_", case[[1]])]] <- function()
        lme4::glmer(y ~ 1 + (1 | id), data = d, family = binomial("probit"),
                    nAGQ = 25)
    })
  }
  W$fit_normal <- function() fit_talvreth(normal, "normal")
  W$fit25_normal <- function() fit_talvreth(normal, "normal", n_nodes = 25)
  W$lmer_normal <- function()
    lme4::lmer(y ~ 1 + (1 | id), data = normal, REML = FALSE)
  # First calls load and compile what the fits use; not timed.
  small <- simulate_probit(50, 5, seed = 6)
  invisible(list(fit_talvreth(small, "binomial"),
                 lme4::glmer(y ~ 1 + (1 | id), data = small,
                             family = binomial("probit"), nAGQ = 25)))
}

# Sharding a fit across R worker processes: the fits of 10,000 clusters in
# this process, and on two loopback workers of one thread each (started
# once, from this process, which runs on one thread, so they inherit it;
# they end with it).
shard_workloads <- function() {
  if (!("cl" %in% names(formals(Talvreth::fit_1factor)))) return(FALSE)
  d <- simulate_probit(10000, 20, seed = 5)
  normal <- simulate_normal(10000, 20, seed = 5)
  cl <- parallel::makeCluster(2L)
  # First calls load the package on the workers and compile what the fits
  # use; not timed (the timed fits run once each, without a warm-up call).
  small <- simulate_probit(50, 5, seed = 6)
  invisible(list(fit_talvreth(small, "binomial", cl = cl),
                 fit_talvreth(small, "binomial")))
  W$fit_one_process <- function() fit_talvreth(d, "binomial")
  W$fit_two_workers <- function() fit_talvreth(d, "binomial", cl = cl)
  W$fit_one_process_normal <- function() fit_talvreth(normal, "normal")
  W$fit_two_workers_normal <- function() fit_talvreth(normal, "normal",
                                                      cl = cl)
  # Seconds the same loop takes on each worker, run on both at once: on a
  # virtual machine the cores' speeds can differ (the host's other load),
  # and two workers wait for the slower one.
  W$worker_speeds <- function() unlist(parallel::clusterCall(cl, spin_loop))
  TRUE
}

# Seconds of a plain loop of R (a closure of the global environment, which
# travels without data).
spin_loop <- function() {
  started <- proc.time()[["elapsed"]]
  s <- 0
  for (i in seq_len(3e6)) s <- s + sqrt(i)
  proc.time()[["elapsed"]] - started
}

setup_worker <- function(parts) {
  suppressPackageStartupMessages({
    library(Talvreth)
    library(lme4)
  })
  for (p in parts) get(p)()
  Sys.getenv("OMP_NUM_THREADS", "")
}

# ---- The table, in the main process -----------------------------------------

# Evaluates 'expr' with the environment variables 'vars' (a named character
# vector; NA elements are left as they are) set, and restores them.
with_env <- function(vars, expr) {
  vars <- vars[!is.na(vars)]
  if (!length(vars)) return(expr)
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(vars))
  on.exit({
    Sys.unsetenv(names(old)[is.na(old)])
    if (any(!is.na(old))) do.call(Sys.setenv, as.list(old[!is.na(old)]))
  })
  expr
}

# A worker process on 'threads' OpenMP threads (NA: as the environment
# says) that loads the package from library 'lib' (NULL: as this process)
# and sets up the workloads of the functions named in 'parts'.
start_worker <- function(threads, script, parts, lib = NULL) {
  libs <- c(lib, Sys.getenv("R_LIBS"))
  w <- with_env(c(OMP_NUM_THREADS = threads,
                  R_LIBS = if (!is.null(lib))
                    paste(libs[nzchar(libs)], collapse = .Platform$path.sep)),
                parallel::makePSOCKcluster(1L))
  parallel::clusterCall(w, function(path) {
    sys.source(path, envir = globalenv(), toplevel.env = globalenv())
    NULL
  }, script)
  threads_seen <- parallel::clusterCall(w, "setup_worker", parts)[[1L]]
  list(cluster = w, threads = threads_seen)
}

on_worker <- function(w, fun, ...) parallel::clusterCall(w$cluster, fun, ...)[[1L]]

# Median seconds per call of each workload of 'runs' (a list of
# list(worker, name, core)), run in turn within each repetition, the order
# reversed in every other one.
interleaved <- function(runs, reps, min_seconds) {
  n <- vapply(runs, function(r)
    on_worker(r$worker, "batch_size", r$name, min_seconds), integer(1))
  seconds <- matrix(NA_real_, reps, length(runs))
  for (k in seq_len(reps)) {
    order <- seq_along(runs)
    if (k %% 2L == 0L) order <- rev(order)
    for (i in order)
      seconds[k, i] <- on_worker(runs[[i]]$worker, "batch", runs[[i]]$name,
                                 n[i], runs[[i]]$core)
  }
  apply(seconds, 2L, median) / n
}

# The cores to pin one-thread runs to: all of them where this machine can
# pin a process, else none (NULL).
pinnable_cores <- function() {
  if (!pin(1L)) return(NULL)
  pin()
  seq_len(parallel::detectCores())
}

# Seconds of spin_loop() on each core in turn (median of three), in a
# worker: the cores' relative speeds for the header.
core_seconds <- function(cores) {
  on_core <- function(core) {
    pin(core)
    median(vapply(1:3, function(i) spin_loop(), double(1)))
  }
  out <- vapply(cores, on_core, double(1))
  pin()
  out
}

# Times of 'name' in worker 'many' (two threads, or two workers) and of
# 'one_name' in worker 'one' (one thread, one process), the latter pinned
# to each core of ctx$cores in turn: list(many, one (the time at the cores'
# mean speed), on_core (the time on each core, or NULL)).
against_one_thread <- function(ctx, many, name, one_name = name, reps,
                               min_seconds) {
  runs <- c(list(at(many, name)),
            if (is.null(ctx$cores)) list(at(ctx$one, one_name))
            else lapply(ctx$cores, function(k) at(ctx$one, one_name, k)))
  times <- interleaved(runs, reps, min_seconds)
  on_core <- times[-1L]
  list(many = times[1L], one = length(on_core) / sum(1 / on_core),
       on_core = if (!is.null(ctx$cores)) on_core)
}

# The line of a two-against-one comparison, with the one-thread times core
# by core under it.
speedup_line <- function(what, t, at_least) {
  timed_line(what, c(t$many, t$one), at_least = at_least)
  if (!is.null(t$on_core))
    cat(sprintf("      one thread on core %s\n",
                paste(sprintf("%d: %s", seq_along(t$on_core),
                              vapply(t$on_core, format_time, "")),
                      collapse = ", ")))
}

format_time <- function(s) {
  if (is.na(s)) return("-")
  if (s < 1e-3) sprintf("%.0f us", s * 1e6)
  else if (s < 1) sprintf("%.1f ms", s * 1e3)
  else sprintf("%.2f s", s)
}

format_ratio <- function(r)
  sprintf(if (r >= 100) "%.0f" else if (r >= 10) "%.1f" else if (r >= 0.1)
    "%.2f" else "%.3f", r)

line_format <- "  %-49s %10s %10s %7s %10s %5s\n"

print_line <- function(what, ours, peer, ratio, target, met) {
  cat(sprintf(line_format, what, ours, peer, ratio, target, met))
}

# A timed line: ratio ours / peer against 'at_most', or peer / ours
# (a speed-up) against 'at_least'.
timed_line <- function(what, times, at_most = NA, at_least = NA) {
  if (!is.na(at_most)) {
    ratio <- times[1] / times[2]
    target <- sprintf("<= %g", at_most)
    met <- ratio <= at_most
  } else {
    ratio <- times[2] / times[1]
    target <- sprintf(">= %g", at_least)
    met <- ratio >= at_least
  }
  print_line(what, format_time(times[1]), format_time(times[2]),
             format_ratio(ratio), target, if (met) "yes" else "NO")
}

loglik_line <- function(what, ours, peer, tolerance = 1e-4) {
  diff <- ours - peer
  print_line(what, sprintf("%.2f", ours), sprintf("%.2f", peer),
             sprintf("%.0e", diff), sprintf("|d|<=%.0e", tolerance),
             if (abs(diff) <= tolerance) "yes" else "NO")
}

failed_line <- function(what, e)
  cat(strwrap(paste0(what, ": FAILED: ", conditionMessage(e)), width = 96,
              indent = 2, exdent = 4), sep = "\n")

# Runs one line, printing a failure instead of stopping the table.
guarded <- function(what, expr)
  tryCatch(expr, error = function(e) failed_line(what, e))

section <- function(title) cat("\n", title, "\n", sep = "")

usage <- "usage: Rscript bench/compare.R [--quick] [--before=LIB [--label=NAME]]"

# The command line: list(quick, before (a library holding the package built
# from an earlier tree, or NULL), label (that tree's name)).
parse_args <- function(args) {
  value <- function(key) {
    hit <- grep(paste0("^--", key, "="), args, value = TRUE)
    if (length(hit)) sub(paste0("^--", key, "="), "", hit[1L])
  }
  known <- args == "--quick" | grepl("^--(before|label)=", args)
  if (!all(known))
    stop("unknown argument '", args[!known][1L], "'; ", usage, call. = FALSE)
  before <- value("before")
  if (!is.null(before) && !dir.exists(file.path(before, "Talvreth")))
    stop("'--before' must name a library holding Talvreth; ", usage,
         call. = FALSE)
  list(quick = "--quick" %in% args, before = before,
       label = if (is.null(value("label"))) "before" else value("label"))
}

# The lines of each part of the table; 'ctx' holds the workers (one, two,
# fits, before), the repetitions and the options.
at <- function(worker, name, core = NULL)
  list(worker = worker, name = name, core = core)

part_one_factor <- function(ctx) {
  section(paste("1. One-factor binary, 1000 x 20, Gaussian copula, 25 nodes,",
                "value and gradient, one thread;\n   peer: lme4's nAGQ = 25",
                "deviance function at the same parameters"))
  guarded("one-factor", {
    times <- interleaved(list(at(ctx$one, "m1f_fixed"),
                              at(ctx$one, "m1f_adaptive"),
                              at(ctx$one, "lme4_devfun")),
                         ctx$reps, ctx$min_seconds)
    timed_line("Gauss-Legendre rule, exported function", times[c(1L, 3L)],
               at_most = 0.1)
    timed_line("adaptive rules (warm start), internal wrapper",
               times[c(2L, 3L)], at_most = 0.1)
    ours <- -on_worker(ctx$one, function() LAST$m1f_adaptive$negloglik)
    peer <- -on_worker(ctx$one, function() LAST$lme4_devfun) / 2
    loglik_line("  log-likelihoods (adaptive rules)", ours, peer)
  })
}

part_bifactor <- function(ctx) {
  section(paste("2. Bi-factor, 200 x 10 x 4 (2 continuous, 2 discrete),",
                "25 nodes, one thread"))
  what <- paste0("Student t: ", ctx$label, " / this tree")
  guarded("bi-factor", {
    runs <- list(at(ctx$one, "bi_t"), at(ctx$one, "bi_gaussian"))
    if (!is.null(ctx$before)) runs[[3L]] <- at(ctx$before, "bi_t")
    times <- interleaved(runs, ctx$reps, ctx$min_seconds)
    timed_line("Student t / Gaussian copulas at both levels", times[1:2],
               at_most = 3.5)
    if (is.null(ctx$before))
      print_line(paste(what, "(needs --before)"), "-", "-", "-", ">= 20", "-")
    else timed_line(what, times[c(1L, 3L)], at_least = 20)
  })
}

part_fits <- function(ctx) {
  threads <- ctx$fits$threads
  section(paste0("3. Whole fits, Gaussian copula, threads: ",
                 if (nzchar(threads)) threads else "runtime default",
                 ";\n   peers: glmer(nAGQ = 25, probit), lmer(REML = FALSE)"))
  for (case in list(
    list("binary", "glmer", "simulated binary 1000 x 20", 0.5),
    list("verbagg", "glmer", "VerbAgg r2 by id (316 x 24)", 0.5),
    list("normal", "lmer", "simulated continuous 1000 x 20", 3))) {
    names <- paste0(c("fit_", "fit25_", paste0(case[[2]], "_")), case[[1]])
    guarded(case[[3]], {
      times <- interleaved(lapply(names, at, worker = ctx$fits),
                           ctx$fit_reps, 0)
      for (i in 1:2) {
        timed_line(paste0(case[[3]], if (i == 2L) ", 25 nodes"),
                   times[c(i, 3L)], at_most = case[[4]])
        loglik_line("  log-likelihoods",
                    on_worker(ctx$fits, "loglik_of", names[i]),
                    on_worker(ctx$fits, "loglik_of", names[3]))
      }
    })
  }
}

part_threads <- function(ctx) {
  section("4. Two threads against one (peer: one thread), each parallel routine")
  for (case in list(
    list("m1f_fixed_internal", "margin1factor_negloglik_grad (internal wrapper)"),
    list("m1f_adaptive", "margin1factor_negloglik_grad_adaptive"),
    list("m1f_large_fixed_internal",
         "margin1factor_negloglik_grad, 10,000 x 20 (internal)"),
    list("m1f_large_adaptive",
         "margin1factor_negloglik_grad_adaptive, 10,000 x 20"),
    list("bi_gaussian", "bifactor_negloglik"),
    list("bi_adaptive", "bifactor_negloglik_adaptive (15/9 nodes)"),
    list("cond_curves", "cond_median_logh_multi (50 values)"),
    list("cluster_factors", "bifactor_logh_multi (50 values)")))
    guarded(case[[2]], speedup_line(case[[2]], against_one_thread(
      ctx, ctx$two, case[[1]], reps = ctx$reps,
      min_seconds = ctx$min_seconds), at_least = 1.85))
}

# The slot of the sharded fits: skipped while fit_1factor() takes no 'cl'.
part_workers <- function(ctx) {
  section(paste("5. Fits of 10,000 clusters on two loopback workers against",
                "one process (one thread each)"))
  if (!on_worker(ctx$one, "has_workload", "fit_two_workers"))
    return(print_line("not available: fit_1factor() takes no cluster 'cl'",
                      "-", "-", "-", ">= 1.7", "-"))
  speeds <- function() {
    s <- on_worker(ctx$one, "value_of", "worker_speeds")
    sprintf("%.0f, %.0f ms", 1e3 * s[1L], 1e3 * s[2L])
  }
  before <- speeds()
  for (case in list(c("", "binary 10,000 x 20"),
                    c("_normal", "continuous 10,000 x 20, normal margin")))
    guarded(case[2], speedup_line(case[2], against_one_thread(
      ctx, ctx$one, paste0("fit_two_workers", case[1]),
      paste0("fit_one_process", case[1]), reps = ctx$fit_reps,
      min_seconds = 0), at_least = 1.7))
  cat("  the same loop on both workers at once, before and after the lines:",
      before, "and", speeds(), "\n")
}

print_header <- function(ctx) {
  revision <- Sys.getenv("TALVRETH_BENCH_REVISION")
  cat("Talvreth", format(utils::packageVersion("Talvreth")),
      if (nzchar(revision)) paste0("(", revision, ")"), "against lme4",
      format(utils::packageVersion("lme4")), "on", parallel::detectCores(),
      "cores,", format(Sys.time(), "%Y-%m-%d %H:%M"), "\n")
  load <- tryCatch(scan("/proc/loadavg", n = 1L, quiet = TRUE),
                   error = function(e) NA)
  cat("load average at the start:", load,
      "(other processes on the cores spoil the two-thread lines)\n")
  if (is.null(ctx$cores)) {
    cat("one-thread runs not pinned (no processor affinity here)\n")
  } else {
    seconds <- on_worker(ctx$one, "core_seconds", ctx$cores)
    cat("cores' speeds on a loop of R, relative to the fastest:",
        paste(sprintf("core %d: %.2f", ctx$cores, min(seconds) / seconds),
              collapse = ", "),
        "\n(the one-thread runs of 4 and 5 are pinned to each core in turn)\n")
  }
  cat(if (ctx$quick) "quick run: " else "", "medians of ", ctx$reps,
      " interleaved repetitions (fits: ", ctx$fit_reps, ")\nfits: ",
      if (formula_interface()) "formula interface (joint likelihood)" else
        "vector interface (two-stage: observed frequencies, then the copula)",
      "\n", sep = "")
  cat(sprintf(line_format, "", "Talvreth", "peer", "ratio", "target", "met"))
}

main <- function() {
  opts <- parse_args(commandArgs(trailingOnly = TRUE))
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- normalizePath(sub("^--file=", "", file_arg[1L]))
  started <- now()
  suppressPackageStartupMessages(library(Talvreth))
  ctx <- c(opts, list(reps = if (opts$quick) 3L else 5L,
                      fit_reps = if (opts$quick) 1L else 3L,
                      min_seconds = if (opts$quick) 0.1 else 0.3))
  per_eval <- c("one_factor_workloads", "bifactor_workloads")
  ctx$one <- start_worker("1", script, c(per_eval, "shard_workloads"))
  ctx$cores <- on_worker(ctx$one, "pinnable_cores")
  print_header(ctx)
  ctx$two <- start_worker("2", script, per_eval)
  ctx$fits <- start_worker(NA, script, "fit_workloads")
  if (!is.null(opts$before))
    ctx$before <- start_worker("1", script, "bifactor_workloads",
                               lib = opts$before)
  on.exit(for (w in ctx[c("one", "two", "fits", "before")])
    if (!is.null(w)) parallel::stopCluster(w$cluster))

  part_one_factor(ctx)
  part_bifactor(ctx)
  part_fits(ctx)
  part_threads(ctx)
  part_workers(ctx)
  cat(sprintf("\ntotal %.0f s\n", now() - started))
}

if (sys.nframe() == 0L) main()
