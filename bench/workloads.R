# Talvreth on the models users fit, timed side by side with the peers.
#
# Prints one table: each line a workload, Talvreth's time, its evaluations
# of the likelihood per fit, the peer's time (a mixed-model package on the
# same data, or another Talvreth fit that the target is relative to), their
# ratio, the target and whether it is met. bench/README.md describes the
# workloads and holds the current figures.
#
#   Rscript bench/workloads.R [--quick] [--only=NAME[,NAME...]] [--reps=N]
#                             [--timeout=SECONDS] [--threads=N]
# or, building and installing the package from the tree first,
#   bash tools/bench.sh --workloads [--quick] [--only=NAME] ...
#
# --quick      smaller data and one repetition (a few minutes in all); the
#              ratios are then not the targets' (they are for the full
#              sizes), and absolute targets are scaled by the rows
# --only       the workloads to run, by name (see WORKLOADS below):
#              binary, ordinal, families, bifactor, items, threads, per_eval
# --reps       repetitions of each timing (default 3, quick 1)
# --timeout    seconds after which a fit is stopped and reported as longer
#              than that (default 3600, quick 600)
# --threads    thread count of the scaling workload (default min(cores, 8))
#
# Every fit runs in a child Rscript process of its own, started with
# OMP_NUM_THREADS set (one thread unless the workload says otherwise: the
# library never sets a thread count, and OpenMP reads it once, when R
# starts) and one BLAS thread. The child simulates its data from the fixed
# seed (so every run of a workload, Talvreth's and the peer's, fits the
# same data), makes one small fit of the same kind to load and warm up what
# the fit uses, then times the fit alone. The runs of a line take turns:
# peer, Talvreth, peer, Talvreth, ...; the times are medians over the
# repetitions.
#
# Evaluations and native time: in Talvreth's children every function of the
# package's namespace that makes a ".C" or ".Call" call is wrapped to count
# its calls (nested calls count once: a wrapper that splits a large call
# into chunks is one evaluation) and to time the native calls themselves.
# "evals" is the number of such calls during the fit: evaluations of the
# likelihood (value and gradient, or a value of a numerical derivative),
# including those of the quadrature checks and of the Hessian. The serial
# share of a fit is the part of its time spent outside the native calls (R
# and the optimiser). The wrappers cost a few microseconds per call. It is
# found from the installed package, so that the benchmark measures whatever
# the package does and assumes nothing about its internals.

options(warn = 1)

now <- function() as.numeric(Sys.time())

# ---- Data: simulated from the models, true parameters stated ----------------

# Binary, probit random intercept: y = 1(0.3 + 0.5 x + b_g + e > 0) with
# b_g ~ N(0, 0.8^2), e ~ N(0, 1), x ~ N(0, 1) per row. It is the Gaussian
# copula with a probit margin: Talvreth's marginal coefficients are the
# conditional ones divided by sqrt(1 + 0.8^2) (0.234, 0.390) and its
# rho = 0.8 / sqrt(1 + 0.8^2) = 0.625.
TRUE_BINARY <- list(beta = c(0.3, 0.5), sd = 0.8)
sim_binary <- function(n_clusters, n_rows, seed, beta = TRUE_BINARY$beta,
                       sd = TRUE_BINARY$sd) {
  set.seed(seed)
  g <- rep(seq_len(n_clusters), each = n_rows)
  x <- rnorm(length(g))
  latent <- beta[1] + beta[2] * x + rnorm(n_clusters, sd = sd)[g] +
    rnorm(length(g))
  data.frame(y = as.integer(latent > 0), x = x, g = factor(g))
}

# Ordinal, five categories, cumulative probit random intercept:
# y = k when c_(k-1) < 0.5 x + b_g + e <= c_k, cut-points c = (-1.2, -0.4,
# 0.4, 1.2), b_g ~ N(0, 0.8^2), e ~ N(0, 1).
TRUE_ORDINAL <- list(beta = 0.5, cuts = c(-1.2, -0.4, 0.4, 1.2), sd = 0.8)
sim_ordinal <- function(n_clusters, n_rows, seed) {
  set.seed(seed)
  p <- TRUE_ORDINAL
  g <- rep(seq_len(n_clusters), each = n_rows)
  x <- rnorm(length(g))
  latent <- p$beta * x + rnorm(n_clusters, sd = p$sd)[g] + rnorm(length(g))
  y <- factor(findInterval(latent, p$cuts) + 1L, levels = 1:5, ordered = TRUE)
  data.frame(y = y, x = x, g = factor(g))
}

# Continuous, normal random intercept: y = 10 + 2 x + b_g + e with
# b_g ~ N(0, 2^2), e ~ N(0, 3^2) (Gaussian copula, rho = 2 / sqrt(13)).
TRUE_NORMAL <- list(beta = c(10, 2), sd_cluster = 2, sd = 3)
sim_normal <- function(n_clusters, n_rows, seed) {
  set.seed(seed)
  p <- TRUE_NORMAL
  g <- rep(seq_len(n_clusters), each = n_rows)
  x <- rnorm(length(g))
  y <- p$beta[1] + p$beta[2] * x + rnorm(n_clusters, sd = p$sd_cluster)[g] +
    rnorm(length(g), sd = p$sd)
  data.frame(y = y, x = x, g = factor(g))
}

# Bi-factor, Gaussian copulas: per row of cluster g, the normal scores
# z_k = a_k V0_g + c_k V1_gj + sqrt(1 - a_k^2 - c_k^2) e_k of three responses,
# cluster factor V0 and row factor V1 standard normal; cluster-level
# correlations a = (0.6, 0.5, 0.55), row-level ones (given V0)
# c_k / sqrt(1 - a_k^2) = (0.625, 0.46, 0.54). Each response has a covariate
# of its own, x1, x2, x3 ~ N(0, 1): y1 = 1 + 0.5 x1 + 2 z1 (normal);
# y2 = 1(z2 > -(0.2 + 0.5 x2)) (binary probit); y3 = k when
# c_(k-1) < z3 + 0.5 x3 <= c_k, cut-points (-1, 0, 1) (ordinal, four
# categories, cumulative probit).
TRUE_BIFACTOR <- list(cluster = c(0.6, 0.5, 0.55), row = c(0.5, 0.4, 0.45),
                      beta1 = c(1, 0.5), sigma1 = 2, beta2 = c(0.2, 0.5),
                      beta3 = 0.5, cuts3 = c(-1, 0, 1))
sim_bifactor <- function(n_clusters, n_rows, seed) {
  set.seed(seed)
  p <- TRUE_BIFACTOR
  g <- rep(seq_len(n_clusters), each = n_rows)
  n <- length(g)
  v0 <- rnorm(n_clusters)[g]
  v1 <- rnorm(n)
  z <- sapply(1:3, function(k)
    p$cluster[k] * v0 + p$row[k] * v1 +
      sqrt(1 - p$cluster[k]^2 - p$row[k]^2) * rnorm(n))
  x <- matrix(rnorm(3 * n), n, 3)
  data.frame(
    y1 = p$beta1[1] + p$beta1[2] * x[, 1] + p$sigma1 * z[, 1],
    y2 = as.integer(z[, 2] > -(p$beta2[1] + p$beta2[2] * x[, 2])),
    y3 = factor(findInterval(z[, 3] + p$beta3 * x[, 3], p$cuts3) + 1L,
                levels = 1:4, ordered = TRUE),
    x1 = x[, 1], x2 = x[, 2], x3 = x[, 3], g = factor(g))
}

# One-factor model of five ordinal items (six categories) answered by each
# person once: z_k = l_k V + sqrt(1 - l_k^2) e_k with loadings (Gaussian
# copula correlations) l = (0.8, 0.7, 0.6, 0.75, 0.65) and the same
# cut-points (-1.5, -0.8, -0.2, 0.4, 1.1) for every item.
TRUE_ITEMS <- list(loading = c(0.8, 0.7, 0.6, 0.75, 0.65),
                   cuts = c(-1.5, -0.8, -0.2, 0.4, 1.1))
sim_items <- function(n_persons, seed) {
  set.seed(seed)
  p <- TRUE_ITEMS
  v <- rnorm(n_persons)
  items <- lapply(p$loading, function(l)
    factor(findInterval(l * v + sqrt(1 - l^2) * rnorm(n_persons), p$cuts) + 1L,
           levels = 1:6, ordered = TRUE))
  names(items) <- paste0("i", 1:5)
  data.frame(items, person = factor(seq_len(n_persons)))
}

# ---- The fits -------------------------------------------------------------------

fit_binary <- function(d, family = "gaussian")
  Talvreth::fit_1factor(y ~ x, data = d, cluster = ~ g, family = family,
                        margin = "binomial", link = "probit")

glmer_binary <- function(d)
  lme4::glmer(y ~ x + (1 | g), data = d, family = binomial("probit"),
              nAGQ = 25)

fit_ordinal <- function(d)
  Talvreth::fit_1factor(y ~ x, data = d, cluster = ~ g, margin = "ordinal",
                        link = "probit")

clmm_ordinal <- function(d)
  ordinal::clmm(y ~ x + (1 | g), data = d, link = "probit")

fit_normal <- function(d)
  Talvreth::fit_1factor(y ~ x, data = d, cluster = ~ g, margin = "normal")

fit_bi <- function(d, family = "gaussian")
  Talvreth::fit_bifactor(list(y1 ~ x1, y2 ~ x2, y3 ~ x3), data = d,
                         cluster = ~ g, family_cluster = family,
                         family_row = family,
                         margin = c("normal", "binomial", "ordinal"))

# A person answers five items once: fit_items(), each item an ordinal margin
# (cut-points of its own) and a copula of its own to the common factor (the
# person column left out of the items).
fit_items <- function(d, family = "gaussian")
  Talvreth::fit_items(d, items = paste0("i", 1:5), family = family)

# ---- Workloads ------------------------------------------------------------------

# Sizes: full, and quick (smaller, for a run of a few minutes).
SIZES <- list(
  binary = list(full = c(10000, 10), quick = c(1000, 10)),
  ordinal = list(full = c(2000, 10), quick = c(300, 10)),
  families = list(full = c(1000, 20), quick = c(100, 20)),
  bifactor = list(full = c(500, 5), quick = c(20, 5)),
  items = list(full = 2700, quick = 100),
  threads = list(full = c(100000, 20), quick = c(2000, 20)),
  per_eval = list(full = c(10000, 10), quick = c(10000, 10)))

size_of <- function(workload, quick) SIZES[[workload]][[if (quick) "quick" else "full"]]

# The runs of each workload: a child process runs one of them by name.
# data(size) simulates the data, fit(d) is the timed call, warm(d) the
# warm-up fit on small data (default fit; the Gaussian fit for the other
# families, whose fits of little data can take long), talvreth says whether
# the package is instrumented.
loglik_of <- function(fit) as.numeric(stats::logLik(fit))
RUNS <- list(
  binary_glmer = list(workload = "binary", talvreth = FALSE,
    data = function(s) sim_binary(s[1], s[2], seed = 1), fit = glmer_binary),
  binary_gaussian = list(workload = "binary", talvreth = TRUE,
    data = function(s) sim_binary(s[1], s[2], seed = 1), fit = fit_binary),
  ordinal_clmm = list(workload = "ordinal", talvreth = FALSE,
    data = function(s) sim_ordinal(s[1], s[2], seed = 2), fit = clmm_ordinal),
  ordinal_gaussian = list(workload = "ordinal", talvreth = TRUE,
    data = function(s) sim_ordinal(s[1], s[2], seed = 2), fit = fit_ordinal),
  families_gaussian = list(workload = "families", talvreth = TRUE,
    data = function(s) sim_binary(s[1], s[2], seed = 3), fit = fit_binary),
  families_t = list(workload = "families", talvreth = TRUE,
    data = function(s) sim_binary(s[1], s[2], seed = 3),
    fit = function(d) fit_binary(d, "t"), warm = fit_binary),
  families_clayton = list(workload = "families", talvreth = TRUE,
    data = function(s) sim_binary(s[1], s[2], seed = 3),
    fit = function(d) fit_binary(d, "clayton"), warm = fit_binary),
  families_frank = list(workload = "families", talvreth = TRUE,
    data = function(s) sim_binary(s[1], s[2], seed = 3),
    fit = function(d) fit_binary(d, "frank"), warm = fit_binary),
  bifactor_gaussian = list(workload = "bifactor", talvreth = TRUE,
    data = function(s) sim_bifactor(s[1], s[2], seed = 4), fit = fit_bi),
  bifactor_gumbel = list(workload = "bifactor", talvreth = TRUE,
    data = function(s) sim_bifactor(s[1], s[2], seed = 4),
    fit = function(d) fit_bi(d, "gumbel"), warm = fit_bi),
  items_gaussian = list(workload = "items", talvreth = TRUE,
    data = function(s) sim_items(s[1], seed = 5), fit = fit_items),
  items_gumbel = list(workload = "items", talvreth = TRUE,
    data = function(s) sim_items(s[1], seed = 5),
    fit = function(d) fit_items(d, "gumbel"), warm = fit_items),
  threads_binary = list(workload = "threads", talvreth = TRUE,
    data = function(s) sim_binary(s[1], s[2], seed = 6), fit = fit_binary),
  threads_normal = list(workload = "threads", talvreth = TRUE,
    data = function(s) sim_normal(s[1], s[2], seed = 7), fit = fit_normal))

# The warm-up fit's size: 10 clusters (persons) of the same rows.
small_size <- function(s) { s[1] <- min(s[1], 10); s }

# ---- Instrumenting the package (in a child) ---------------------------------------

# Whether the language object e calls .C or .Call anywhere.
calls_native <- function(e) {
  if (is.call(e)) {
    f <- e[[1L]]
    if (is.symbol(f) && as.character(f) %in% c(".C", ".Call")) return(TRUE)
    for (i in seq_along(e)) if (!is.null(e[[i]]) && calls_native(e[[i]]))
      return(TRUE)
  } else if (is.function(e)) {
    return(calls_native(body(e)))
  }
  FALSE
}

# e with every call of .C and .Call made through the timing wrappers
# (function objects put in the calls' place).
time_native_calls <- function(e, wrappers) {
  if (!is.call(e)) return(e)
  f <- e[[1L]]
  if (is.symbol(f) && as.character(f) %in% names(wrappers))
    e[[1L]] <- wrappers[[as.character(f)]]
  for (i in seq_along(e)[-1L])
    if (!is.null(e[[i]])) e[[i]] <- time_native_calls(e[[i]], wrappers)
  e
}

# Wraps every function of the namespace that calls native code; returns the
# environment of the counters: calls (outermost entries, the evaluations),
# native (seconds inside .C and .Call).
instrument <- function() {
  ns <- asNamespace("Talvreth")
  acc <- new.env()
  acc$calls <- 0L
  acc$native <- 0
  acc$depth <- 0L
  acc$by <- list()
  timed <- function(prim) {
    force(prim)
    function(...) {
      t0 <- now()
      on.exit(acc$native <- acc$native + (now() - t0))
      prim(...)
    }
  }
  wrappers <- list(.C = timed(base::.C), .Call = timed(base::.Call))
  for (name in ls(ns, all.names = TRUE)) {
    f <- get(name, envir = ns)
    if (!is.function(f) || is.primitive(f) || !calls_native(body(f))) next
    inner <- f
    body(inner) <- time_native_calls(body(f), wrappers)
    counted <- local({
      inner <- inner
      label <- name
      function(...) {
        if (acc$depth == 0L) {
          acc$calls <- acc$calls + 1L
          acc$by[[label]] <- c(acc$by[[label]], 0L)[1L] + 1L
        }
        acc$depth <- acc$depth + 1L
        on.exit(acc$depth <- acc$depth - 1L)
        inner(...)
      }
    })
    utils::assignInNamespace(name, counted, ns = ns)
  }
  acc
}

# ---- A child: one run ------------------------------------------------------------

run_child <- function(name, quick, out) {
  run <- RUNS[[name]]
  size <- size_of(run$workload, quick)
  suppressPackageStartupMessages({
    loadNamespace("Talvreth")
    if (!run$talvreth) {
      loadNamespace("lme4")
      loadNamespace("ordinal")
    }
  })
  options(talvreth.progress = FALSE)
  acc <- if (run$talvreth) instrument()
  # warm-up (its failure on so little data is no matter)
  warm <- if (is.null(run$warm)) run$fit else run$warm
  try(suppressWarnings(warm(run$data(small_size(size)))), silent = TRUE)
  d <- run$data(size)
  if (!is.null(acc)) {
    acc$calls <- 0L
    acc$native <- 0
    acc$by <- list()
  }
  warnings <- character(0)
  gc()
  t0 <- now()
  fit <- withCallingHandlers(run$fit(d), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  seconds <- now() - t0
  res <- list(seconds = seconds, loglik = loglik_of(fit), warnings = warnings,
              threads = Sys.getenv("OMP_NUM_THREADS"))
  if (!is.null(acc)) {
    res$evals <- acc$calls
    res$native <- acc$native
    res$by <- unlist(acc$by)
    res$optim <- fit$optim$counts
  }
  saveRDS(res, out)
}

# The per-evaluation workload, in one child on one thread: the likelihood
# of the intercept-only binary model at the true parameters, Talvreth's
# exported routine against lme4's deviance function, batches interleaved.
run_per_eval <- function(quick, reps, out) {
  s <- size_of("per_eval", quick)
  suppressPackageStartupMessages({
    loadNamespace("Talvreth")
    loadNamespace("lme4")
  })
  d <- sim_binary(s[1], s[2], seed = 8, beta = c(0.3, 0))
  beta <- 0.3
  sd <- TRUE_BINARY$sd
  rho <- sd / sqrt(1 + sd^2)
  p1 <- pnorm(beta / sqrt(1 + sd^2))
  u <- ifelse(d$y == 1, 1, 1 - p1)
  prob <- ifelse(d$y == 1, p1, 1 - p1)
  spec <- Talvreth::pair_copula("gaussian", par = rho)
  first <- Talvreth::margin1factor_negloglik_grad(
    u, prob, FALSE, d$g, spec, quadrature = Talvreth::gauss_hermite_adaptive(25))
  # the search of each cluster's rule warm-started from the centres found
  # before, and the rules held at the centres and scales found (as a fit's
  # optimiser evaluates the likelihood in its last rounds)
  search <- Talvreth::gauss_hermite_adaptive(25, centre = first$centre)
  held <- Talvreth::gauss_hermite_adaptive(25, centre = first$centre,
                                           scale = first$scale)
  legendre <- Talvreth::gauss_legendre(25)
  devfun <- lme4::glmer(y ~ 1 + (1 | g), data = d, family = binomial("probit"),
                        nAGQ = 25, devFunOnly = TRUE)
  ours <- function(rule) function()
    Talvreth::margin1factor_negloglik_grad(u, prob, FALSE, d$g, spec,
                                           quadrature = rule)
  calls <- list(lme4 = function() devfun(c(sd, beta)), legendre = ours(legendre),
                held = ours(held), search = ours(search))
  batch <- function(f, n) {
    t0 <- now()
    for (i in seq_len(n)) value <- f()
    list(seconds = (now() - t0) / n, value = value)
  }
  # calls per batch: at least 0.5 s of calls (quick 0.2 s)
  n <- vapply(calls, function(f)
    max(1L, as.integer(ceiling((if (quick) 0.2 else 0.5) /
                                 max(batch(f, 1L)$seconds, 1e-6)))), 1L)
  times <- matrix(NA_real_, reps, length(calls), dimnames = list(NULL, names(calls)))
  values <- list()
  for (k in seq_len(reps)) for (name in names(calls)) {
    b <- batch(calls[[name]], n[[name]])
    times[k, name] <- b$seconds
    values[[name]] <- b$value
  }
  loglik <- vapply(names(calls), function(name)
    if (name == "lme4") -values$lme4 / 2 else -values[[name]]$negloglik, 0)
  saveRDS(list(times = apply(times, 2L, median), loglik = loglik), out)
}

# ---- The parent: runs, lines, the table --------------------------------------------

progress <- function(...) {
  message(format(Sys.time(), "[%H:%M:%S] "), ...)
}

# Runs 'name' in a child on 'threads' threads; list(seconds, ...) or
# list(seconds = NA, timed_out = TRUE / error text).
child <- function(ctx, name, threads = 1L, label = name) {
  out <- tempfile(fileext = ".rds")
  log <- tempfile(fileext = ".log")
  on.exit(unlink(c(out, log)))
  env <- c(paste0("OMP_NUM_THREADS=", threads), "OPENBLAS_NUM_THREADS=1",
           "MKL_NUM_THREADS=1")
  args <- c(file.path(R.home("bin"), "Rscript"), shQuote(ctx$script),
            paste0("--child=", name), paste0("--out=", out),
            if (ctx$quick) "--quick", paste0("--reps=", ctx$reps))
  if (nzchar(Sys.which("timeout")))
    args <- c("--kill-after=30", ctx$timeout, args)
  cmd <- if (nzchar(Sys.which("timeout"))) "timeout" else args[1L]
  if (cmd != "timeout") args <- args[-1L]
  started <- now()
  status <- suppressWarnings(system2(cmd, args, env = env,
                                     stdout = log, stderr = log))
  wall <- now() - started
  if (status == 124L || status == 137L) {
    progress("  ", label, ": stopped after ", ctx$timeout, " s")
    return(list(seconds = NA_real_, timed_out = TRUE))
  }
  if (status != 0L || !file.exists(out)) {
    text <- paste(utils::tail(readLines(log, warn = FALSE), 5L), collapse = " | ")
    progress("  ", label, ": FAILED (", status, "): ", text)
    return(list(seconds = NA_real_, error = text))
  }
  res <- readRDS(out)
  if (!is.null(res$seconds))
    progress(sprintf("  %s: %.1f s%s (process %.0f s)", label, res$seconds,
                     if (!is.null(res$evals))
                       sprintf(", %d evaluations, %.1f s outside native calls",
                               res$evals, res$seconds - res$native) else "",
                     wall))
  res
}

# Repetitions of the runs 'names' (each list(name, threads)), in turn within
# each repetition; a list by run of the lists of results.
interleave <- function(ctx, runs, workload) {
  res <- setNames(vector("list", length(runs)), names(runs))
  for (k in seq_len(ctx$reps)) {
    progress(workload, ": repetition ", k, " of ", ctx$reps)
    for (r in names(runs))
      res[[r]][[k]] <- child(ctx, runs[[r]]$name, runs[[r]]$threads, r)
  }
  res
}

med <- function(results, field = "seconds") {
  v <- vapply(results, function(r) {
    x <- r[[field]]
    if (is.null(x)) NA_real_ else as.numeric(x)[1L]
  }, 0)
  if (all(is.na(v))) NA_real_ else stats::median(v, na.rm = TRUE)
}
timed_out <- function(results) any(vapply(results, function(r) isTRUE(r$timed_out), TRUE))
failed <- function(results) all(is.na(vapply(results, function(r) r$seconds, 0)))

format_time <- function(s, over = FALSE, limit = NA) {
  if (over) return(sprintf("> %.0f s", limit))
  if (is.na(s)) return("-")
  if (s < 1e-3) sprintf("%.0f us", s * 1e6)
  else if (s < 1) sprintf("%.1f ms", s * 1e3)
  else if (s < 100) sprintf("%.2f s", s)
  else sprintf("%.0f s", s)
}
format_ratio <- function(r) {
  if (is.na(r)) return("-")
  sprintf(if (r >= 100) "%.0f" else if (r >= 10) "%.1f" else if (r >= 0.1)
    "%.2f" else "%.3f", r)
}

line_format <- "%-50s %9s %6s %9s %7s %9s %4s\n"
header <- function()
  cat(sprintf(line_format, "workload", "Talvreth", "evals", "peer", "ratio",
              "target", "met"))
print_line <- function(what, ours, evals, peer, ratio, target, met)
  cat(sprintf(line_format, what, ours, evals, peer, ratio, target, met))
note <- function(...) cat("    ", ..., "\n", sep = "")

# A line of Talvreth's results 'ours' against 'peer' (lists of repetition
# results), ratio ours / peer against 'at_most'; peer NULL and 'seconds'
# given: an absolute target in seconds.
ratio_line <- function(ctx, what, ours, peer = NULL, at_most = NA,
                       seconds = NA) {
  t_ours <- med(ours)
  over_ours <- timed_out(ours) && is.na(t_ours)
  evals <- med(ours, "evals")
  evals <- if (is.na(evals)) "-" else sprintf("%.0f", evals)
  if (is.null(peer)) {
    target <- seconds
    met <- if (over_ours) FALSE else if (is.na(t_ours)) NA else t_ours <= target
    print_line(what, format_time(t_ours, over_ours, ctx$timeout), evals, "-",
               "-", sprintf("<= %s", format_time(target)),
               if (is.na(met)) "-" else if (met) "yes" else "NO")
    return(invisible(t_ours))
  }
  t_peer <- med(peer)
  over_peer <- timed_out(peer) && is.na(t_peer)
  ratio <- t_ours / t_peer
  ratio_text <- format_ratio(ratio)
  met <- ratio <= at_most
  if (over_ours && !is.na(t_peer)) {
    ratio_text <- paste(">", format_ratio(ctx$timeout / t_peer))
    # ours took longer than the timeout: the ratio is above timeout / peer,
    # so a bound above the target is a target missed, one below says nothing
    met <- if (ctx$timeout / t_peer > at_most) FALSE else NA
  } else if (over_peer && !is.na(t_ours)) {
    ratio_text <- paste("<", format_ratio(t_ours / ctx$timeout))
    met <- if (t_ours / ctx$timeout <= at_most) TRUE else NA
  }
  print_line(what, format_time(t_ours, over_ours, ctx$timeout), evals,
             format_time(t_peer, over_peer, ctx$timeout), ratio_text,
             sprintf("<= %g", at_most),
             if (is.na(met)) "-" else if (met) "yes" else "NO")
  invisible(ratio)
}

# Warnings of Talvreth's fits (first repetition), as notes.
warning_notes <- function(results) {
  w <- unique(unlist(lapply(results, `[[`, "warnings")))
  for (x in w) note("warning: ", strtrim(x, 110))
}

loglik_note <- function(what, ours, peer, tolerance = NA) {
  a <- med(ours, "loglik")
  b <- med(peer, "loglik")
  if (is.na(a) || is.na(b)) return(note(what, ": log-likelihoods not available"))
  d <- a - b
  note(sprintf("%s: log-likelihood %.4f, peer %.4f, difference %.2e%s", what,
               a, b, d,
               if (is.na(tolerance)) "" else sprintf(" (|d| <= %g: %s)", tolerance,
                 if (abs(d) <= tolerance) "yes" else "NO")))
}

# ---- Workloads, in the parent ----------------------------------------------------

one_thread <- function(...) {
  names <- c(...)
  setNames(lapply(names, function(n) list(name = n, threads = 1L)), names)
}

size_text <- function(s) {
  n <- formatC(s[1], format = "d", big.mark = ",")
  if (length(s) == 1L) n else paste(n, "x", s[2])
}

# The rows of a workload's data as a share of the full size's (1 but in a
# quick run): absolute targets in seconds are scaled by it.
row_share <- function(workload, ctx)
  prod(size_of(workload, ctx$quick)) / prod(size_of(workload, FALSE))

WORKLOADS <- list(
  binary = function(ctx) {
    s <- size_of("binary", ctx$quick)
    r <- interleave(ctx, one_thread("binary_glmer", "binary_gaussian"), "binary")
    what <- paste0("binary y ~ x, ", size_text(s), ", Gaussian, probit")
    ratio_line(ctx, what, r$binary_gaussian, r$binary_glmer, at_most = 0.3)
    note("peer: glmer(y ~ x + (1 | g), binomial(\"probit\"), nAGQ = 25)")
    loglik_note("same model", r$binary_gaussian, r$binary_glmer, 1e-4)
    warning_notes(r$binary_gaussian)
  },
  ordinal = function(ctx) {
    s <- size_of("ordinal", ctx$quick)
    r <- interleave(ctx, one_thread("ordinal_clmm", "ordinal_gaussian"), "ordinal")
    what <- paste0("ordinal (5) y ~ x, ", size_text(s), ", Gaussian, probit")
    ratio_line(ctx, what, r$ordinal_gaussian, r$ordinal_clmm, at_most = 0.05)
    note("peer: ordinal::clmm(y ~ x + (1 | g), link = \"probit\") (Laplace)")
    loglik_note("adaptive quadrature against Laplace", r$ordinal_gaussian,
                r$ordinal_clmm)
    warning_notes(r$ordinal_gaussian)
  },
  families = function(ctx) {
    s <- size_of("families", ctx$quick)
    r <- interleave(ctx, one_thread("families_gaussian", "families_t",
                                    "families_clayton", "families_frank"),
                    "families")
    for (f in list(c("t", "Student t (df estimated)", 4),
                   c("clayton", "Clayton", 2), c("frank", "Frank", 2))) {
      what <- paste0("binary y ~ x, ", size_text(s), ", ", f[2])
      ratio_line(ctx, what, r[[paste0("families_", f[1])]], r$families_gaussian,
                 at_most = as.numeric(f[3]))
    }
    note(sprintf("peer: the Gaussian fit of the same data, %s evaluations",
                 format(med(r$families_gaussian, "evals"))))
    for (f in c("gaussian", "t", "clayton", "frank"))
      warning_notes(r[[paste0("families_", f)]])
  },
  bifactor = function(ctx) {
    s <- size_of("bifactor", ctx$quick)
    r <- interleave(ctx, one_thread("bifactor_gaussian", "bifactor_gumbel"),
                    "bifactor")
    what <- paste0("bi-factor normal/binary/ordinal, ", size_text(s), ", Gaussian")
    ratio_line(ctx, what, r$bifactor_gaussian, seconds = 10 * row_share("bifactor", ctx))
    ratio_line(ctx, paste0("bi-factor, ", size_text(s), ", Gumbel"),
               r$bifactor_gumbel, r$bifactor_gaussian, at_most = 3)
    note("peer: the Gaussian fit of the same data")
    warning_notes(c(r$bifactor_gaussian, r$bifactor_gumbel))
  },
  items = function(ctx) {
    s <- size_of("items", ctx$quick)
    r <- interleave(ctx, one_thread("items_gaussian", "items_gumbel"), "items")
    what <- paste0("5 ordinal items (6), ", size_text(s), " persons, Gaussian")
    ratio_line(ctx, what, r$items_gaussian, seconds = 5 * row_share("items", ctx))
    ratio_line(ctx, paste0("5 ordinal items, ", size_text(s), ", Gumbel"),
               r$items_gumbel, r$items_gaussian, at_most = 3)
    note("fit_items(d, items = c(\"i1\", ..., \"i5\")): a common factor, ",
         "each item ordinal with a copula of its own;")
    note("peer: the Gaussian fit of the same data")
    loglik_note("Gumbel against Gaussian", r$items_gumbel, r$items_gaussian)
    warning_notes(c(r$items_gaussian, r$items_gumbel))
  },
  threads = function(ctx) {
    s <- size_of("threads", ctx$quick)
    n <- ctx$threads
    for (case in list(c("binary", "binary"), c("normal", "continuous"))) {
      name <- paste0("threads_", case[1])
      runs <- list(list(name = name, threads = 1L), list(name = name, threads = n))
      names(runs) <- c("one", "many")
      r <- interleave(ctx, runs, paste("threads", case[1]))
      t1 <- med(r$one)
      tn <- med(r$many)
      speedup <- t1 / tn
      # two cores: at least 1.8 x, i.e. efficiency 0.9
      at_least <- if (n == 2L) 0.9 else 0.8
      evals <- med(r$many, "evals")
      print_line(paste0(case[2], " y ~ x, ", size_text(s), ", ", n, " thr / 1"),
                 format_time(tn, timed_out(r$many) && is.na(tn), ctx$timeout),
                 if (is.na(evals)) "-" else sprintf("%.0f", evals),
                 format_time(t1, timed_out(r$one) && is.na(t1), ctx$timeout),
                 format_ratio(speedup / n), sprintf(">= %g", at_least),
                 if (is.na(speedup)) "-" else if (speedup / n >= at_least) "yes" else "NO")
      note(sprintf("speed-up %.2f on %d threads; ratio: efficiency = speed-up / threads",
                   speedup, n))
      native <- med(r$one, "native")
      share <- 1 - native / t1
      print_line(paste0(case[2], ", serial share of a 1-thread fit"),
                 format_time(t1 - native), "-", format_time(t1),
                 format_ratio(share), "<= 0.05",
                 if (is.na(share)) "-" else if (share <= 0.05) "yes" else "NO")
      note("Talvreth: time outside the native routines; peer: the whole fit")
      warning_notes(r$one)
    }
  },
  per_eval = function(ctx) {
    s <- size_of("per_eval", ctx$quick)
    progress("per_eval: ", ctx$reps, " repetitions in one child")
    r <- child(ctx, "per_eval", 1L, "per_eval")
    what <- paste0("one evaluation, binary y ~ 1, ", size_text(s), ":")
    if (is.null(r$times)) return(print_line(what, "-", "-", "-", "-", "<= 0.04", "-"))
    cat(what, "\n")
    rules <- c(legendre = "Gauss-Legendre 25",
               held = "adaptive 25, rules held",
               search = "adaptive 25, warm search")
    for (rule in names(rules)) {
      ratio <- r$times[[rule]] / r$times[["lme4"]]
      # today's 0.04 is that of the Gauss-Legendre rule; the others are shown
      # beside it
      target <- if (rule == "legendre") 0.04 else NA
      print_line(paste0("  ", rules[[rule]]), format_time(r$times[[rule]]), "1",
                 format_time(r$times[["lme4"]]), format_ratio(ratio),
                 if (is.na(target)) "-" else sprintf("<= %g", target),
                 if (is.na(target)) "-" else if (ratio <= target) "yes" else "NO")
    }
    note("peer: glmer(y ~ 1 + (1 | g), nAGQ = 25, devFunOnly = TRUE) at the ",
         "same parameters;")
    note("log-likelihoods: ", paste(sprintf("%s %.4f", names(r$loglik), r$loglik),
                                    collapse = ", "))
  })

# ---- Command line and main ---------------------------------------------------------

usage <- paste("usage: Rscript bench/workloads.R [--quick] [--only=NAME[,NAME]]",
               "[--reps=N] [--timeout=SECONDS] [--threads=N]")

parse_args <- function(args) {
  value <- function(key, default = NULL) {
    hit <- grep(paste0("^--", key, "="), args, value = TRUE)
    if (length(hit)) sub(paste0("^--", key, "="), "", hit[length(hit)]) else default
  }
  known <- args == "--quick" |
    grepl("^--(only|reps|timeout|threads|child|out)=", args)
  if (!all(known))
    stop("unknown argument '", args[!known][1L], "'; ", usage, call. = FALSE)
  quick <- "--quick" %in% args
  number <- function(key, default) {
    v <- suppressWarnings(as.integer(value(key, default)))
    if (is.na(v) || v < 1L) stop("'--", key, "' must be a positive integer; ",
                                 usage, call. = FALSE)
    v
  }
  only <- value("only")
  only <- if (is.null(only)) names(WORKLOADS) else strsplit(only, ",")[[1L]]
  unknown <- setdiff(only, names(WORKLOADS))
  if (length(unknown))
    stop("unknown workload '", unknown[1L], "'; the workloads: ",
         paste(names(WORKLOADS), collapse = ", "), call. = FALSE)
  list(quick = quick, only = only,
       reps = number("reps", if (quick) 1L else 3L),
       timeout = number("timeout", if (quick) 600L else 3600L),
       threads = number("threads", min(parallel::detectCores(), 8L)),
       child = value("child"), out = value("out"))
}

main <- function() {
  ctx <- parse_args(commandArgs(trailingOnly = TRUE))
  if (!is.null(ctx$child)) {
    if (ctx$child == "per_eval") return(run_per_eval(ctx$quick, ctx$reps, ctx$out))
    return(run_child(ctx$child, ctx$quick, ctx$out))
  }
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  # the children run a copy of this script taken now, so that editing the
  # file during a long run changes nothing of it
  ctx$script <- tempfile("workloads", fileext = ".R")
  file.copy(normalizePath(sub("^--file=", "", file_arg[1L])), ctx$script)
  on.exit(unlink(ctx$script))
  started <- now()
  revision <- Sys.getenv("TALVRETH_BENCH_REVISION")
  load <- tryCatch(scan("/proc/loadavg", n = 3L, quiet = TRUE),
                   error = function(e) rep(NA, 3))
  lib <- dirname(system.file(package = "Talvreth"))
  versions <- vapply(c("Talvreth", "lme4", "ordinal"), function(p)
    tryCatch(format(utils::packageVersion(p)), error = function(e) "-"), "")
  cat("Talvreth ", versions[["Talvreth"]],
      if (nzchar(revision)) paste0(" (", revision, ")"), " from ", lib,
      "; lme4 ", versions[["lme4"]], ", ordinal ", versions[["ordinal"]], "\n",
      parallel::detectCores(), " cores, ", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
      ", load average ", paste(load, collapse = " "), "\n",
      if (ctx$quick) "quick run (smaller data; the targets are for the full sizes): ",
      "medians of ", ctx$reps, " interleaved repetitions, fits stopped after ",
      ctx$timeout, " s; one thread unless stated\n\n", sep = "")
  header()
  for (w in ctx$only) {
    progress("== ", w)
    tryCatch(WORKLOADS[[w]](ctx), error = function(e)
      print_line(paste(w, "FAILED:", conditionMessage(e)), "-", "-", "-", "-", "-", "-"))
  }
  load <- tryCatch(scan("/proc/loadavg", n = 3L, quiet = TRUE),
                   error = function(e) rep(NA, 3))
  cat(sprintf("\ntotal %.0f s; load average at the end %s\n", now() - started,
              paste(load, collapse = " ")))
}

# R reads a script as it runs it: quitting at once keeps a run whole when
# the file is edited meanwhile (the children run a copy of their own).
if (sys.nframe() == 0L) {
  main()
  quit(save = "no")
}
