#!/usr/bin/env Rscript
# Fuzz of Talvreth's R functions: random calls of the exported functions and
# methods with odd inputs, each call in a child Rscript process of its own
# under a time limit and a memory cap, and the outcome of each call sorted:
#
#   clean error     the call stopped with a message that names one of the
#                   function's arguments (or a variable of its formulas)
#   unclear error   it stopped with any other message (R's own, such as
#                   "missing value where TRUE/FALSE needed")
#   result          it returned, without a warning, and its invariants hold
#   warning         it returned with a warning, and its invariants hold
#   wrong result    it returned, and an invariant failed: a silent wrong number
#   crash           the child died without an R error (a signal, an abort)
#   hang            the child was still running at the time limit
#
# The invariants of a result are facts that hold whatever the input:
# quadrature rules integrate polynomials exactly and have positive weights
# that add to 1; probabilities and uniform scores lie in [0, 1]; h-functions
# lie in [0, 1] and rise with their first argument; log-likelihoods are
# finite and, for discrete data, at most 0 (a probability is at most 1); a
# fit's log-likelihood is at least that of the independence model that its
# family contains, equals the closed-form multivariate normal log-likelihood
# at its estimates for the Gaussian copula with normal margins, and does not
# change when the clusters are put in another order or a covariate is
# shifted and scaled; a fit's per-cluster log-likelihoods add to its total;
# an estimate or standard error is NA only with a warning that says why;
# Kendall's tau of a copula is its closed form.
#
# Usage:
#   Rscript tools/fuzz.R [--seed=N] [--calls=N] [--jobs=N] [--timeout=S]
#                        [--mem=MB] [--out=DIR] [--only=TARGET[,TARGET]]
#   Rscript tools/fuzz.R --child CASE.R RESULT.rds     (one call; a reproducer)
#   Rscript tools/fuzz.R --only=selftest --timeout=5   (one call of each outcome:
#                                                      the harness's own check)
#
# Defaults: --seed=20270104 --calls=3000 --jobs=min(4, cores) --timeout=60
# --mem=3000 (the children's address space, in megabytes) --out=a temporary
# directory. CI runs --calls=150 --jobs=2 (tools/test.sh); the full run
# (3000 calls) takes some 15 minutes at 4 jobs. The package is loaded from
# R_LIBS as usual. Each case is written as an R file (DIR/cases/NNNN.R) that
# the child sources, so that a case found wrong is rerun alone with
# --child. The table of outcomes goes to standard output and the list of
# the calls that are not a clean error, result or warning to
# DIR/findings.txt; the exit status is 1 when any call crashed, hung, gave a
# wrong result or an unclear error, 0 otherwise.
#
# The children run with OMP_NUM_THREADS=1 (a fit otherwise takes every
# core) and with a time limit per call: a fit of the small fixtures here
# takes well under a second, so a call still running after --timeout
# seconds is taken as hung.

.fuzz_file <- local({
  a <- commandArgs(FALSE)
  f <- sub("^--file=", "", a[grep("^--file=", a)])
  if (length(f)) normalizePath(f[1L]) else "tools/fuzz.R"
})

# ---------------------------------------------------------------------------
# Fixtures: small data sets and fits, built in each child from fixed seeds.

fz_fixtures <- function(env) {
  local(envir = env, {
    set.seed(1)
    n_cl <- 16L; m <- 4L
    g <- rep(seq_len(n_cl), each = m)
    n <- length(g)
    eff <- rnorm(n_cl)[g]
    x <- rnorm(n)
    lin <- 0.5 + 0.8 * x + eff
    dc <- data.frame(
      g = g, gf = factor(paste0("c", g)), gc = paste0("c", g),
      gd = as.Date("2020-01-01") + g, x = x, x2 = runif(n),
      year = rep(2000:2015, length.out = n),
      date = as.Date("2001-01-01") + round(365 * runif(n)),
      xf = factor(sample(c("a", "b", "c"), n, TRUE)),
      y = lin + rnorm(n),
      ypos = exp(0.3 * lin + 0.3 * rnorm(n)),
      b = as.integer(lin + rnorm(n) > 0.5),
      o = factor(cut(lin + rnorm(n), c(-Inf, -0.5, 0.5, 1.5, Inf),
                     labels = c("l1", "l2", "l3", "l4")), ordered = TRUE),
      cnt = rpois(n, exp(0.3 + 0.4 * eff)),
      trials = rep(5L, n)
    )
    dc$succ <- rbinom(n, 5, pnorm(0.3 * lin))
    dc$fail <- dc$trials - dc$succ
    dc$y2 <- 0.3 * eff + 0.5 * x + rnorm(n)
    dc$y3 <- 0.5 * eff + rnorm(n)
    # scores of three responses for the kernel wrappers (continuous,
    # discrete with lower scores); 10 clusters of 3 to 5 rows
    cl_k <- rep(1:10, times = c(3, 4, 5, 3, 4, 5, 3, 4, 5, 4))
    nk <- length(cl_k)
    zk <- sapply(c(0.7, 0.5, 0.6), function(a)
      a * rnorm(10)[cl_k] + sqrt(1 - a^2) * rnorm(nk))
    uk <- pnorm(zk)
    dens_k <- matrix(runif(length(uk), 0.2, 2), nk, 3)
    # discrete: counts of a Poisson(1.5) margin through the normal scores
    yk <- qpois(uk, 1.5)
    uk_up <- ppois(yk, 1.5)
    uk_lo <- ppois(yk - 1, 1.5)
    uk_up_bar <- ppois(yk, 1.5, lower.tail = FALSE)
    uk_lo_bar <- ppois(yk - 1, 1.5, lower.tail = FALSE)
    fits <- new.env()
    fit_of <- function(name) {
      if (is.null(fits[[name]]))
        fits[[name]] <- suppressWarnings(switch(name,
          normal = fit_1factor(y ~ x, ~ g, data = dc, margin = "normal"),
          binomial = fit_1factor(b ~ x, ~ g, data = dc, margin = "binomial",
                                 family = "clayton"),
          ordinal = fit_1factor(o ~ x, ~ g, data = dc, margin = "ordinal"),
          poisson = fit_1factor(cnt ~ x, ~ g, data = dc, margin = "poisson",
                                family = "gumbel"),
          vector = fit_1factor(dc$y, dc$g),
          bifactor = fit_bifactor(list(y ~ x, y2 ~ 1, y3 ~ 1), ~ g, data = dc,
                                  margin = "normal", n_nodes = 7,
                                  row_nodes = 5)))
      fits[[name]]
    }
  })
  env$fz_mut <- fz_mut
  invisible(env)
}

# A copy of data frame d with one odd change; 'what' names the change.
fz_mut <- function(d, col, what) {
  n <- nrow(d)
  switch(what,
    na1 = { d[[col]][3] <- NA; d },
    nan1 = { d[[col]][3] <- NaN; d },
    inf1 = { d[[col]][3] <- Inf; d },
    huge1 = { d[[col]][3] <- 1e10; d },
    times_huge = { d[[col]] <- d[[col]] * 1e300; d },
    times_tiny = { d[[col]] <- d[[col]] * 1e-300; d },
    plus_huge = { d[[col]] <- d[[col]] + 1e9; d },
    constant = { d[[col]] <- rep(d[[col]][1], n); d },
    all_na = { d[[col]] <- NA; d },
    character = { d[[col]] <- as.character(d[[col]]); d },
    factor = { d[[col]] <- factor(d[[col]]); d },
    date = { d[[col]] <- as.Date("2000-01-01") + seq_len(n); d },
    posixct = { d[[col]] <- as.POSIXct("2000-01-01", tz = "UTC") + 3600 * seq_len(n); d },
    list_col = { d[[col]] <- as.list(d[[col]]); d },
    complex = { d[[col]] <- complex(real = as.numeric(d[[col]])); d },
    # a 64-bit integer column as the bit64 package stores it: doubles whose
    # bits are those of the integers, of class integer64
    integer64 = {
      d[[col]] <- structure(unlist(lapply(seq_len(n), function(i)
        readBin(writeBin(as.integer(c(i, 0L)), raw()), "double"))),
        class = "integer64")
      d
    },
    logical = { d[[col]] <- as.numeric(d[[col]]) > 0; d },
    negative = { d[[col]] <- -abs(as.numeric(d[[col]])) - 1; d },
    zero_rows = d[0, , drop = FALSE],
    one_row = d[1, , drop = FALSE],
    one_cluster = { d$g <- 1L; d$gf <- factor("c1"); d$gc <- "c1"; d },
    singletons = { d$g <- seq_len(n); d$gc <- paste0("r", d$g); d$gf <- factor(d$gc); d },
    two_rows = d[1:2, , drop = FALSE],
    first_cluster_one_row = d[-(1:3), , drop = FALSE][c(1, 2:(n - 3)), , drop = FALSE],
    reorder = d[sample.int(n), , drop = FALSE],
    drop_col = { d[[col]] <- NULL; d },
    stop("unknown change ", what))
}

# ---------------------------------------------------------------------------
# The generator: each case is the text of one call.

fz_pick <- function(x) x[[sample.int(length(x), 1L)]]

# A value for an argument: 'valid' values most of the time, an odd one
# otherwise.
fz_arg <- function(valid, odd, p_valid = 0.75)
  if (runif(1) < p_valid) fz_pick(valid) else fz_pick(odd)

fz_odd_count <- c("NA", "NA_integer_", "Inf", "-Inf", "NaN", "-1", "0", "1.5",
                  "'15'", "TRUE", "1e6", "2^31", ".Machine$integer.max",
                  "1e12", "NULL", "c(5, 6)", "list(5)", "integer(0)",
                  "factor(5)", "as.Date('2020-01-01')", "1e-300", "-0",
                  "5 + 0i", "matrix(5)")
fz_odd_num <- c("NA", "NaN", "Inf", "-Inf", "1e300", "-1e300", "1e-300",
                "-1e-300", "0", "1", "-1", "2", "1 - 1e-16", "-1 + 1e-16",
                ".Machine$double.xmax", "5e-324", "'0.5'", "TRUE", "NULL",
                "c(0.5, 0.5)", "numeric(0)", "list(0.5)", "factor(0.5)",
                "as.Date('2020-01-01')", "0.5 + 0i")
fz_odd_string <- c("NA", "NA_character_", "''", "'nonsense'", "c('a', 'b')",
                   "character(0)", "1", "TRUE", "NULL", "list('a')",
                   "factor('gaussian')", "'GAUSSIAN'", "' gaussian'")

# Family parameters near and at the families' bounds.
fz_copula_text <- function() {
  fam <- fz_pick(c("gaussian", "t", "clayton", "frank", "gumbel", "joe",
                   "plackett", "galambos", "huesler-reiss", "fgm",
                   "independence"))
  par <- switch(fam,
    gaussian = , t = c("0.5", "-0.5", "0", "0.999999", "-0.999999", "0.99"),
    clayton = c("1e-10", "0.5", "2", "200", "199.999", "1e-4"),
    frank = c("-800", "800", "1e-10", "-3", "5", "5e-324"),
    gumbel = , joe = c("1", "1.000001", "100", "99.9999", "2"),
    plackett = c("1e-20", "1e20", "1", "5", "0.2"),
    galambos = , "huesler-reiss" = c("1e-6", "100", "1", "3"),
    fgm = c("-1", "1", "0", "0.5"),
    independence = "0")
  par <- fz_arg(par, fz_odd_num, 0.85)
  par2 <- if (fam == "t") fz_arg(c("1", "1e6", "4", "1.0000001"), fz_odd_num, 0.85)
          else "0"
  rot <- if (fam %in% c("clayton", "gumbel", "joe", "galambos",
                        "huesler-reiss", "fgm"))
    fz_arg(c("0", "90", "180", "270"), c("45", "NA", "-90", "360", "'90'"), 0.9)
  else fz_arg("0", c("90", "NA"), 0.9)
  sprintf("pair_copula('%s', rotation = %s, par = %s, par2 = %s)", fam, rot,
          par, par2)
}

# A valid pair copula of moderate dependence (for the parts of a call that
# are not the point of the case).
fz_copula_ok <- function()
  fz_pick(c("pair_copula('gaussian', par = 0.6)",
            "pair_copula('clayton', par = 1.5)",
            "pair_copula('gumbel', rotation = 180, par = 1.8)",
            "pair_copula('frank', par = 4)",
            "pair_copula('t', par = 0.5, par2 = 4)",
            "pair_copula('joe', par = 1.6)"))

fz_call <- function(fun, args) {
  args <- args[!vapply(args, is.null, logical(1))]
  inner <- if (length(args))
    paste0(ifelse(names(args) == "", "", paste0(names(args), " = ")),
           unlist(args), collapse = ", ") else ""
  paste0(fun, "(", inner, ")")
}

# Each generator returns list(target, check, code).
fz_generators <- list(
  gauss_legendre = function()
    list(target = "gauss_legendre", check = "rule_legendre",
         code = fz_call("gauss_legendre", list(n = fz_arg(
           c("1", "2", "3", "15", "40", "101", "2000", "25L"), fz_odd_count, 0.6)))),
  gauss_hermite_unit = function()
    list(target = "gauss_hermite_unit", check = "rule_hermite",
         code = fz_call("gauss_hermite_unit", list(n = fz_arg(
           c("1", "2", "3", "15", "40", "101", "2000"), fz_odd_count, 0.6)))),
  gauss_hermite_adaptive = function() {
    nc <- fz_pick(c(1, 3, 10))
    centre <- fz_arg(c("NULL", sprintf("rep(0.3, %d)", nc), sprintf("seq(-2, 2, length.out = %d)", nc),
                       sprintf("rep(35, %d)", nc), sprintf("rep(-35, %d)", nc)),
                     c("Inf", "rep(Inf, 3)", "1e300", "rep(NA, 3)", "rep(36, 3)", "'a'",
                       "c(0, NA, 1)", "numeric(0)"), 0.7)
    scale <- fz_arg(c("NULL", sprintf("rep(1, %d)", nc), sprintf("rep(5, %d)", nc),
                      sprintf("rep(0.01, %d)", nc)),
                    c("1e10", "rep(0, 3)", "rep(-1, 3)", "rep(5.01, 3)", "rep(NA, 3)",
                      "rep(Inf, 3)", "'1'"), 0.7)
    list(target = "gauss_hermite_adaptive", check = "rule_adaptive",
         code = fz_call("gauss_hermite_adaptive", list(
           n = fz_arg(c("1", "5", "15", "2000"), fz_odd_count, 0.8),
           centre = centre, scale = scale)))
  },
  pair_copula = function()
    list(target = "pair_copula", check = "copula",
         code = paste0("dependence(", fz_copula_text(), ")")),
  simulate_1factor = function()
    list(target = "simulate_1factor", check = "simulate_scores",
         code = fz_call("simulate_1factor", list(
           n_clusters = fz_arg(c("1", "5", "20"), fz_odd_count, 0.8),
           cluster_size = fz_arg(c("1", "3", "c(1, 2, 3, 4, 5)"),
                                 c(fz_odd_count, "c(1, NA, 3, 4, 5)", "c(1, 0, 3, 4, 5)"), 0.8),
           copula = if (runif(1) < 0.85) fz_copula_text() else fz_pick(c("'gaussian'", "list(1)", "NULL", "0.5")),
           quantile = fz_arg(c("NULL", "NULL", "qnorm", "function(u) qpois(u, 2)"),
                             c("'qnorm'", "function(u) u[-1]", "list(qnorm, qnorm)",
                               "function(u) rep(NA, length(u))"), 0.8)))),
  simulate_bifactor = function()
    list(target = "simulate_bifactor", check = "simulate_scores",
         code = fz_call("simulate_bifactor", list(
           n_clusters = fz_arg(c("1", "5"), fz_odd_count, 0.85),
           cluster_size = fz_arg(c("1", "3"), fz_odd_count, 0.85),
           n_resp = fz_arg(c("1", "2", "3"), fz_odd_count, 0.8),
           copula_cluster = fz_copula_text(),
           copula_row = if (runif(1) < 0.7) fz_copula_ok() else fz_copula_text()))),
  bifactor_negloglik = function() fz_kernel_case("bifactor_negloglik"),
  margin1factor_negloglik_grad = function() fz_kernel_case("margin1factor_negloglik_grad"),
  cond_logh_curve = function() fz_kernel_case("cond_logh_curve"),
  predict_cluster_factors = function() fz_kernel_case("predict_cluster_factors"),
  cluster_structure = function()
    list(target = "cluster_structure", check = "structure",
         code = fz_call("cluster_structure", list(cluster = fz_pick(c(
           "dc$g", "dc$gf", "dc$gc", "dc$gd", "c(3, 1, 3, 2)", "c(0.1 * 3, 0.3)",
           "c(1, NA, 2)", "character(0)", "NULL", "list(1, 2)", "c(TRUE, FALSE, TRUE)",
           "factor(c('a', NA))", "c(1.5, 2.5, 1.5)", "c(Inf, 1, Inf)", "c(NaN, 1)",
           "as.POSIXct('2020-01-01', tz = 'UTC') + c(0, 0, 1)", "matrix(1:4, 2)",
           "dc", "dc['g']", "1e300 * c(1, 2, 1)", "c(-0, 0)"))))),
  fit_1factor = function() fz_fit_case(),
  fit_bifactor = function() fz_bifit_case(),
  method = function() fz_method_case(),
  compare_families = function() {
    fams <- fz_pick(c("c('gaussian', 'clayton')", "c('frank', 'gumbel')",
                      "c('gaussian', 't')", "c('joe', 'independence')",
                      "'nonsense'", "character(0)", "NA"))
    list(target = "compare_families", check = "comparison",
         code = sprintf("compare_families(%s, ~ g, families = %s, data = %s%s)",
                        fz_pick(c("y ~ x", "b ~ x", "cnt ~ 1")), fams,
                        fz_pick(c("dc", "dc", "fz_mut(dc, 'x', 'plus_huge')",
                                  "fz_mut(dc, 'g', 'one_cluster')")),
                        fz_pick(c("", ", margin = 'normal'", ", n_nodes = 5",
                                  ", cores = 0", ", cores = NA"))))
  }
)

# Relative frequencies of the targets.
fz_weights <- c(gauss_legendre = 2, gauss_hermite_unit = 1.5,
                gauss_hermite_adaptive = 2, pair_copula = 4,
                simulate_1factor = 2, simulate_bifactor = 1.5,
                bifactor_negloglik = 6, margin1factor_negloglik_grad = 5,
                cond_logh_curve = 4, predict_cluster_factors = 4,
                cluster_structure = 1.5, fit_1factor = 14, fit_bifactor = 2,
                method = 10, compare_families = 0.5)

# Calls of the native routines' wrappers.
fz_kernel_case <- function(fun) {
  disc <- runif(1) < 0.35
  rows <- fz_pick(c("", "", "", "[1:3, , drop = FALSE]", "[0, , drop = FALSE]",
                    "[, 1, drop = FALSE]", "[, 1:2, drop = FALSE]"))
  gauss_ok <- runif(1) < 0.3
  u_upper <- if (disc) "uk_up" else "uk"
  u_upper <- fz_arg(paste0(u_upper, rows),
                    c("replace(uk, 5, NA)", "replace(uk, 5, 0)", "replace(uk, 5, 1)",
                      "replace(uk, 5, 1.5)", "replace(uk, 5, -Inf)", "uk[, 1]",
                      "as.data.frame(uk)", "uk * 1e-300", "pmax(uk, 1e-300)",
                      "replace(uk, 5, 1 - 1e-17)", "replace(uk, 5, 5e-324)",
                      "'a'", "NULL", "list(uk)", "matrix(as.character(uk), ncol = 3)",
                      "t(uk)", "uk[1:5, ]", "structure(uk, dim = c(3L, length(uk) / 3L))"), 0.75)
  n_rows <- if (grepl("1:3", rows)) "1:3" else if (grepl("0,", rows)) "integer(0)" else "seq_len(nrow(uk))"
  cols <- if (grepl(", 1, drop", rows)) "1" else if (grepl("1:2", rows)) "1:2" else "1:3"
  sub_rows <- function(m) if (rows == "") m else paste0(m, rows)
  u_lower <- if (disc) fz_arg(sub_rows("uk_lo"), c("uk_up", "uk_up + 0.1", "replace(uk_lo, 2, NA)",
                                                   "NULL", "uk_lo[-1, ]", "replace(uk_lo, 2, -1e-300)"), 0.8)
             else fz_arg(c("NULL", "NULL", "uk_lo"), c("'x'", "uk_lo[-1, ]"), 0.9)
  is_cont <- fz_arg(if (disc) "FALSE" else "TRUE",
                    c("NA", "c(TRUE, FALSE)", "c(TRUE, FALSE, TRUE)", "'yes'", "NULL",
                      "rep(TRUE, 4)", "1", "2"), 0.85)
  cluster <- fz_arg(sprintf("cl_k[%s]", n_rows),
                    c("rev(cl_k)", "rep(1, nrow(uk))", "seq_len(nrow(uk))", "cl_k[-1]",
                      "replace(cl_k, 3, NA)", "factor(cl_k)", "as.Date('2020-01-01') + cl_k",
                      "as.character(cl_k)", "cl_k * 0.1 * 3", "NULL", "list(cl_k)",
                      "cbind(cl_k)", "cl_k + 0.5"), 0.8)
  ncop <- if (cols == "1") 1L else if (cols == "1:2") 2L else 3L
  spec <- function() if (gauss_ok)
    fz_pick(c("pair_copula('gaussian', par = 0.6)",
              sprintf("rep(list(pair_copula('gaussian', par = -0.4)), %d)", ncop)))
  else fz_arg(c(fz_copula_text(), fz_copula_ok(),
                sprintf("rep(list(%s), %d)", fz_copula_text(), ncop)),
              c("'gaussian'", "NULL", "list()", "list(pair_copula('gaussian', par = 0.5))",
                "rep(list(pair_copula('gaussian', par = 0.5)), 5)",
                "structure(list(family = 99L, rotation = 0L, par = 0.5, par2 = 0), class = 'pair_copula')",
                "within(unclass(pair_copula('clayton', par = 2)), par <- -5)"), 0.85)
  quad <- fz_arg(c("25", "gauss_hermite_adaptive(7)", "gauss_hermite_adaptive(15)",
                   "gauss_legendre(30)", "gauss_hermite_unit(20)", "1",
                   # the bi-factor work grows with the square of the nodes
                   if (fun == "margin1factor_negloglik_grad") "2000" else "300"),
                 c(fz_odd_count, "list(nodes = 0.5, weights = 1)",
                   "list(nodes = c(0, 0.5), weights = c(0.5, 0.5))",
                   "list(nodes = c(0.2, 0.8), weights = c(-1, 2))",
                   "list(nodes = c(0.2, 0.8))",
                   "gauss_hermite_adaptive(5, centre = rep(0, 10), scale = rep(1, 10))",
                   "gauss_hermite_adaptive(5, centre = rep(0, 3), scale = rep(1, 3))",
                   "gauss_hermite_adaptive(5, centre = rep(30, 10), scale = rep(4, 10))"), 0.8)
  if (gauss_ok && !disc) quad <- fz_pick(c("gauss_hermite_adaptive(7)", quad))
  args <- switch(fun,
    bifactor_negloglik = list(
      u_upper = u_upper, u_lower = u_lower,
      margin_density = fz_arg(c("NULL", sub_rows("dens_k")),
                              c("replace(dens_k, 4, 0)", "replace(dens_k, 4, Inf)", "-dens_k",
                                "replace(dens_k, 4, NA)", "dens_k[-1, ]", "'d'"), 0.8),
      is_continuous = is_cont, cluster = cluster, spec_cluster = spec(),
      spec_row = spec(), quadrature = quad,
      row_quadrature = if (runif(1) < 0.2) fz_pick(c("gauss_hermite_adaptive(5)", "9", "NA", "'x'")),
      u_upper_bar = if (disc && runif(1) < 0.4) fz_pick(c(sub_rows("uk_up_bar"), "1 - uk_up", "uk_up")),
      u_lower_bar = if (disc && runif(1) < 0.4) fz_pick(c(sub_rows("uk_lo_bar"), "NULL", "uk_lo"))),
    margin1factor_negloglik_grad = list(
      u_upper = u_upper,
      margin_density = fz_arg(sub_rows(if (disc) "(uk_up - uk_lo)" else "dens_k"),
                              c("replace(dens_k, 4, 0)", "replace(dens_k, 4, Inf)", "NULL",
                                "replace(dens_k, 4, NA)", "dens_k[-1, ]", "'d'",
                                "uk_up - uk_lo + 0.5"), 0.8),
      is_continuous = is_cont, cluster = cluster, spec = spec(),
      quadrature = quad,
      u_upper_bar = if (disc && runif(1) < 0.4) fz_pick(c(sub_rows("uk_up_bar"), "1 - uk_up", "uk_lo"))),
    cond_logh_curve = list(
      u_upper = u_upper, u_lower = u_lower, is_continuous = is_cont,
      spec_cluster = spec(), spec_row = spec(),
      grid = fz_arg(c("c(0.1, 0.5, 0.9)", "(1:99) / 100", "c(1e-10, 1 - 1e-10)", "0.5"),
                    c("c(0, 0.5)", "c(0.5, 1)", "NA", "numeric(0)", "c(0.5, NaN)", "'a'",
                      "gauss_hermite_adaptive(5)", "-1"), 0.8),
      cluster = fz_pick(c("NULL", cluster)),
      quadrature = quad),
    predict_cluster_factors = list(
      u_upper = u_upper, u_lower = u_lower, is_continuous = is_cont,
      cluster = cluster, spec_cluster = spec(), spec_row = spec(),
      quadrature = fz_pick(c("25", "15", quad)),
      n_grid = fz_arg(c("400", "10", "1", "2"), fz_odd_count, 0.8),
      cluster_rule = fz_arg(c("NULL", "NULL", "gauss_hermite_adaptive(9)"),
                            c("'a'", "5", "gauss_hermite_adaptive(5, centre = rep(0, 10), scale = rep(1, 10))",
                              "gauss_hermite_adaptive(5, centre = rep(0, 2), scale = rep(1, 2))"), 0.8)))
  list(target = fun, check = fun, code = fz_call(fun, args))
}

fz_margins <- c("normal", "t", "lognormal", "gamma", "binomial", "ordinal",
                "poisson", "negbin", "auto")
fz_response_for <- c(normal = "y", t = "y", lognormal = "ypos", gamma = "ypos",
                     binomial = "b", ordinal = "o", poisson = "cnt",
                     negbin = "cnt", auto = "y")

fz_data_text <- function(resp, p_ok = 0.55) {
  if (runif(1) < p_ok) return("dc")
  col <- fz_pick(c(resp, resp, "x", "g"))
  what <- fz_pick(c("na1", "nan1", "inf1", "huge1", "times_huge", "times_tiny",
                    "plus_huge", "constant", "all_na", "character", "factor",
                    "integer64", "date", "posixct", "list_col", "complex", "logical",
                    "negative", "zero_rows", "one_row", "one_cluster",
                    "singletons", "two_rows", "first_cluster_one_row",
                    "reorder", "drop_col"))
  sprintf("fz_mut(dc, '%s', '%s')", col, what)
}

fz_fit_case <- function() {
  margin <- fz_pick(fz_margins)
  resp <- fz_response_for[[margin]]
  if (margin == "binomial" && runif(1) < 0.3) resp <- "cbind(succ, fail)"
  rhs <- fz_pick(c("x", "x", "1", "x + x2", "xf", "year", "date", "x + offset(x2)",
                   "x + I(x^2)", "x + x", "x2 + I(2 * x2)", "log(x2)", "nothere",
                   "x + year + date"))
  cluster <- fz_pick(c("~ g", "~ g", "~ gf", "~ gc", "~ gd", "~ g + gf", "~ nothere",
                       "'g'", "dc$g", "~ I(g %% 3)", "~ 1"))
  fam <- fz_pick(c("gaussian", "gaussian", "t", "clayton", "frank", "gumbel", "joe",
                   "plackett", "galambos", "huesler-reiss", "fgm", "independence"))
  vector_form <- runif(1) < 0.15
  data <- fz_data_text(resp)
  args <- if (vector_form) {
    vcol <- fz_pick(c("y", "b", "o", "cnt", "ypos"))
    list(y = fz_arg(sprintf("%s$%s", data, vcol),
                    c("dc$y[-1]", "numeric(0)", "NULL", "list(1)", "dc", "replace(dc$y, 1, NA)",
                      "factor(dc$o, ordered = FALSE)", "dc$y > 0", "dc$gd", "dc$y + 0i"), 0.8),
         cluster = fz_arg(sprintf("%s$g", data),
                          c("dc$g[-1]", "dc$gd", "dc$gf", "replace(dc$g, 2, NA)",
                            "rep(1, nrow(dc))", "seq_len(nrow(dc))", "dc['g']"), 0.8),
         margin = fz_arg(c("'auto'", "'empirical'", "'normal'"), fz_odd_string, 0.8))
  } else {
    list(y = sprintf("%s ~ %s", resp, rhs), cluster = cluster,
         data = data,
         margin = fz_arg(sprintf("'%s'", margin), fz_odd_string, 0.85))
  }
  args$family <- fz_arg(sprintf("'%s'", fam), c(fz_odd_string, "99", "-1", "2.5"), 0.9)
  if (runif(1) < 0.3)
    args$rotation <- fz_arg(c("0", "90", "180", "270"), c("45", "NA", "'90'", "c(0, 90)"), 0.8)
  if (fam == "t" && runif(1) < 0.5)
    args$df <- fz_arg(c("NULL", "1", "4", "1e6", "30"), fz_odd_num, 0.7)
  if (runif(1) < 0.35)
    args$n_nodes <- fz_arg(c("NULL", "5", "15", "1", "1000", "2"), fz_odd_count, 0.7)
  if (runif(1) < 0.3)
    args$rule <- fz_arg(c("'adaptive'", "'legendre'", "'hermite'", "'auto'"), fz_odd_string, 0.8)
  if (margin %in% c("binomial", "ordinal") && runif(1) < 0.3)
    args$link <- fz_arg(c("'probit'", "'logit'"), fz_odd_string, 0.7)
  if (runif(1) < 0.15)
    args$offset <- fz_pick(c("rep(0.1, nrow(dc))", "rep(0.1, 3)", "NA", "'a'", "log(x2)",
                             "replace(rep(0, nrow(dc)), 2, Inf)", "dc$x2"))
  if (margin == "binomial" && runif(1) < 0.2)
    args$size <- fz_pick(c("dc$trials", "rep(0, nrow(dc))", "rep(-1, nrow(dc))", "rep(1.5, nrow(dc))", "3"))
  if (runif(1) < 0.2)
    args$method <- fz_arg(c("'joint'", "'two-stage'"), fz_odd_string, 0.7)
  if (runif(1) < 0.15)
    args$control <- fz_pick(c("list(maxit = 0)", "list(maxit = 3)", "list(reltol = 1e-2)",
                              "list(foo = 1)", "'a'", "list(maxit = -1)", "list(fnscale = -1)",
                              "list(parscale = c(1, 2))", "list(trace = 0)"))
  if (!vector_form && runif(1) < 0.1)
    args$subset <- fz_pick(c("x > 0", "g < 3", "g == 1", "rep(FALSE, nrow(dc))", "1:10", "NA", "'a'"))
  if (!vector_form && runif(1) < 0.08)
    args$na.action <- fz_pick(c("'na.omit'", "na.exclude", "'na.fail'", "'bogus'", "1"))
  if (!vector_form && runif(1) < 0.05)
    args$contrasts <- fz_pick(c("list(xf = 'contr.sum')", "list(xf = 'nonsense')", "'a'"))
  # Checks of invariance refit the call; they are costly and asked for by a
  # share of the cases whose data are the plain fixture.
  check <- "fit"
  if (!vector_form && data == "dc" && grepl("^~ g", cluster)) {
    r <- runif(1)
    if (r < 0.2) check <- "fit_permuted"
    else if (r < 0.3 && grepl("x", rhs) && !grepl("date|year|offset|I\\(", rhs)) check <- "fit_shifted"
  }
  list(target = "fit_1factor", check = check, code = fz_call("fit_1factor", args))
}

fz_bifit_case <- function() {
  margins <- fz_pick(list(c("normal", "normal", "normal"), c("normal", "binomial", "ordinal"),
                          c("poisson", "normal", "binomial"), c("auto", "auto", "auto")))
  resp <- c(normal = "y", binomial = "b", ordinal = "o", poisson = "cnt", auto = "y")[margins]
  resp[duplicated(resp)] <- c("y2", "y3")[seq_len(sum(duplicated(resp)))]
  y <- fz_pick(c(sprintf("list(%s ~ x, %s ~ 1, %s ~ x)", resp[1], resp[2], resp[3]),
                 sprintf("list(%s ~ x, %s ~ 1, %s ~ x)", resp[1], resp[2], resp[3]),
                 "cbind(y, y2, y3) ~ x", "list(y ~ x)", "list(y ~ x, y2 ~ x)",
                 "dc[c('y', 'y2', 'y3')]", "list(y ~ x, y2 ~ 1, nothere ~ 1)"))
  if (grepl("cbind|\\[c", y)) margins <- rep("normal", 3)
  args <- list(y = y, cluster = fz_pick(c("~ g", "~ g", "~ gf", "~ gd", "dc$g", "~ nothere")),
               family_cluster = fz_arg(c("'gaussian'", "'clayton'", "'gumbel'", "c('gaussian', 'frank', 'clayton')"),
                                       c(fz_odd_string, "c('gaussian', 'frank')"), 0.85),
               family_row = fz_arg(c("'gaussian'", "'frank'", "'independence'"), fz_odd_string, 0.85),
               margin = fz_arg(sprintf("c(%s)", paste0("'", margins, "'", collapse = ", ")),
                               c(fz_odd_string, "c('normal', 'normal')"), 0.85),
               n_nodes = fz_arg(c("5", "7"), fz_odd_count, 0.85),
               row_nodes = fz_arg(c("5", "3"), fz_odd_count, 0.85),
               data = if (grepl("^dc\\[", y)) NULL else fz_data_text(resp[1], 0.7))
  if (runif(1) < 0.2) args$rule <- fz_arg(c("'legendre'", "'hermite'"), fz_odd_string, 0.7)
  if (runif(1) < 0.2) args$df <- fz_arg(c("5", "1", "1e6"), fz_odd_num, 0.6)
  if (runif(1) < 0.2) args$method <- fz_arg(c("'two-stage'"), fz_odd_string, 0.7)
  list(target = "fit_bifactor", check = "bifit", code = fz_call("fit_bifactor", args))
}

fz_method_case <- function() {
  fit <- sprintf("fit_of('%s')", fz_pick(c("normal", "normal", "binomial", "ordinal",
                                           "poisson", "vector", "bifactor")))
  nd <- fz_pick(c("NULL", "dc[1:5, ]", "dc", "dc[0, ]", "fz_mut(dc, 'x', 'na1')",
                  "fz_mut(dc, 'x', 'inf1')", "fz_mut(dc, 'x', 'character')",
                  "fz_mut(dc, 'g', 'singletons')", "fz_mut(dc, 'x', 'drop_col')",
                  "data.frame(x = 1)", "data.frame(x = 1, g = 99)", "fz_mut(dc, 'g', 'na1')",
                  "list(x = 1, g = 1)", "'a'", "fz_mut(dc, 'xf', 'character')",
                  "fz_mut(dc, 'x', 'huge1')", "fz_mut(dc, 'g', 'reorder')",
                  "transform(dc, g = g + 100)"))
  level <- fz_arg(c("0.95", "0.5", "0.99"), c("0", "1", "NA", "-0.5", "1.5", "'a'", "c(0.9, 0.95)", "1e-300"), 0.7)
  grid <- fz_arg(c("400", "50", "2"), fz_odd_count, 0.7)
  pick <- fz_pick(list(
    list("predict", "predict",
         sprintf("predict(%s, newdata = %s, type = %s)", fit, nd,
                 fz_arg(c("'response'", "'link'"), fz_odd_string, 0.8))),
    list("predict", "factors",
         sprintf("predict(%s, newdata = %s, type = 'factor', level = %s, grid_size = %s)",
                 fit, nd, level, grid)),
    list("cluster_factors", "factors",
         sprintf("cluster_factors(%s, level = %s, grid_size = %s, newdata = %s)",
                 fit, level, grid, nd)),
    list("simulate", "simulate_fit",
         sprintf("simulate(%s, nsim = %s, seed = %s, newdata = %s)", fit,
                 fz_arg(c("1", "3"), fz_odd_count, 0.7),
                 fz_arg(c("NULL", "1", "42"), fz_odd_num, 0.7), nd)),
    list("cluster_loglik", "cluster_loglik", sprintf("cluster_loglik(%s)", fit)),
    list("dependence", "dependence",
         sprintf("dependence(%s, level = %s)", fit, level)),
    list("confint", "confint",
         sprintf("confint(%s, level = %s%s)", fit, level,
                 fz_pick(c("", ", parm = 1", ", parm = 'rho'", ", parm = 99", ", parm = NA",
                           ", parm = 'nothere'", ", method = 'profile'")))),
    list("residuals", "residuals",
         sprintf("residuals(%s, type = %s)", fit,
                 fz_arg(c("'response'", "'normal'"), fz_odd_string, 0.8))),
    list("plot", "none",
         sprintf("{pdf(NULL); on.exit(dev.off()); plot(%s, which = %s)}", fit,
                 fz_arg(c("NULL", "1", "2", "3", "1:3"), c("0", "4", "NA", "'a'", "c(1, 1)", "1.5"), 0.7))),
    list("update", "fit",
         sprintf("update(%s, %s)", fit,
                 fz_pick(c(". ~ . + x2", ". ~ 1", "family = 'frank'", "n_nodes = 5",
                           "data = fz_mut(dc, 'y', 'na1')", "nothere = 1", ". ~ . + nothere")))),
    list("anova", "none",
         sprintf("anova(%s, %s)", fit, fz_pick(c("fit_of('normal')", "fit_of('binomial')",
                                                 "update(fit_of('normal'), . ~ 1)", "1", "lm(y ~ x, dc)")))),
    list("compare_fits", "none",
         sprintf("compare_fits(%s, %s)", fit, fz_pick(c("fit_of('normal')", "fit_of('poisson')",
                                                        "'a'", "NULL")))),
    list("summary", "none", sprintf("summary(%s)", fit)),
    list("print", "none", sprintf("print(%s)", fit)),
    list("vcov", "none", sprintf("vcov(%s)", fit)),
    list("VarCorr", "none", sprintf("nlme::VarCorr(%s)", fit)),
    list("tidy", "none", sprintf("generics::tidy(%s%s)", fit,
                                 fz_pick(c("", ", effects = 'ran_pars'", ", effects = 'nonsense'",
                                           ", conf.int = TRUE", ", conf.int = TRUE, conf.level = 2")))),
    list("glance", "none", sprintf("generics::glance(%s)", fit)),
    list("augment", "none", sprintf("generics::augment(%s, newdata = %s)", fit, nd)),
    list("fitted", "none", sprintf("fitted(%s)", fit)),
    list("sigma", "none", sprintf("sigma(%s)", fit)),
    list("ranef", "factors_ranef", sprintf("nlme::ranef(%s, level = %s, grid_size = %s)", fit, level, grid)),
    list("deviance", "none", sprintf("deviance(%s)", fit)),
    list("logLik", "none", sprintf("logLik(%s)", fit)),
    list("model.matrix", "none", sprintf("model.matrix(%s)", fit))))
  list(target = pick[[1]], check = pick[[2]], code = pick[[3]])
}

# Cases of each outcome, to check the harness itself (--only=selftest):
# a clean error, an unclear one, a result, a warning, a wrong result, a
# crash (the child kills itself with SIGSEGV) and a hang.
fz_selftest_cases <- function() list(
  list(target = "gauss_legendre", check = "rule_legendre", code = "gauss_legendre(-1)"),
  list(target = "gauss_legendre", check = "rule_legendre", code = "gauss_legendre(1) + 1"),
  list(target = "gauss_legendre", check = "rule_legendre", code = "gauss_legendre(5)"),
  list(target = "gauss_legendre", check = "rule_legendre",
       code = "{warning('a warning'); gauss_legendre(5)}"),
  list(target = "gauss_legendre", check = "rule_legendre",
       code = "within(gauss_legendre(5), weights[1] <- weights[1] + 1e-6)"),
  list(target = "gauss_legendre", check = "rule_legendre",
       code = "tools::pskill(Sys.getpid(), 11L)"),
  list(target = "gauss_legendre", check = "rule_legendre", code = "Sys.sleep(1e6)"))

fz_generate <- function(n, only = NULL) {
  w <- fz_weights
  if (length(only)) w <- w[names(w) %in% only]
  if (!length(w)) stop("--only names no target")
  lapply(seq_len(n), function(i) {
    g <- names(w)[sample.int(length(w), 1L, prob = w)]
    fz_generators[[g]]()
  })
}

# ---------------------------------------------------------------------------
# Invariants of results. Each returns a character vector of violations
# (empty when the result is sound). 'env' holds the fixtures; 'expr' the
# call; 'warned' the warnings the call gave.

fz_tol <- function(a, b, rel = 1e-9, abs = 1e-12) abs(a - b) <= abs + rel * abs(b)

fz_viol <- function(cond, msg) if (isTRUE(cond)) character() else msg

fz_rule_moments <- function(r, legendre) {
  out <- character()
  w <- r$weights
  x <- if (legendre) r$nodes else r$z
  out <- c(out, fz_viol(all(is.finite(x)) && all(is.finite(w)) && all(w > 0),
                        "nodes or weights not finite, or a weight not positive"))
  if (length(out)) return(out)
  out <- c(out, fz_viol(fz_tol(sum(w), 1, 1e-12), "weights do not add to 1"))
  if (legendre) {
    out <- c(out, fz_viol(all(r$nodes > 0 & r$nodes < 1) && !is.unsorted(r$nodes),
                          "nodes not increasing in (0, 1)"))
    n <- length(w)
    for (k in seq_len(min(2 * n - 1, 30)))
      if (!fz_tol(sum(w * r$nodes^k), 1 / (k + 1), 1e-10, 1e-13))
        return(c(out, sprintf("integral of x^%d is %.17g, not 1/%d", k, sum(w * r$nodes^k), k + 1)))
  } else {
    n <- length(w)
    mom <- c(0, 1, 0, 3, 0, 15)
    for (k in seq_len(min(2 * n - 1, 6)))
      if (!fz_tol(sum(w * x^k), mom[k], 1e-9, 1e-12))
        return(c(out, sprintf("moment %d of the normal rule is %.17g, not %g", k, sum(w * x^k), mom[k])))
  }
  out
}

# Kendall's tau of the families that have it in closed form.
fz_tau <- function(fam, par, rot) {
  t <- switch(fam,
    gaussian = , t = 2 / pi * asin(par),
    clayton = par / (par + 2),
    gumbel = 1 - 1 / par,
    fgm = 2 * par / 9,
    independence = 0,
    frank = {
      d1 <- if (abs(par) < 1e-8) par / 4 else
        integrate(function(t) t / expm1(t), 0, abs(par), rel.tol = 1e-12)$value / abs(par)
      if (abs(par) < 1e-8) par / 9 else sign(par) * (1 - 4 / abs(par) * (1 - d1))
    },
    NULL)
  if (is.null(t)) return(NULL)
  if (rot %in% c(90, 270)) -t else t
}

fz_checks <- list(
  none = function(value, env, expr, warned) character(),
  rule_legendre = function(value, env, expr, warned) fz_rule_moments(value, TRUE),
  rule_hermite = function(value, env, expr, warned) {
    out <- fz_rule_moments(value, FALSE)
    c(out, fz_viol(all(value$nodes > 0 & value$nodes < 1) &&
                     isTRUE(all.equal(pnorm(value$z), value$nodes, tolerance = 1e-12)),
                   "nodes are not pnorm(z) in (0, 1)"))
  },
  rule_adaptive = function(value, env, expr, warned) {
    out <- fz_rule_moments(value, FALSE)
    c(out,
      fz_viol(is.null(value$centre) || all(is.finite(value$centre) & abs(value$centre) <= 37.5),
              "a centre is not finite or lies beyond 37.5"),
      fz_viol(is.null(value$scale) || all(is.finite(value$scale) & value$scale > 0 & value$scale <= 5),
              "a scale is not in (0, 5]"))
  },
  copula = function(value, env, expr, warned) {
    pc <- eval(expr[[2]], env)
    tau <- value$tau
    out <- fz_viol(is.numeric(tau) && length(tau) == 1 && !is.na(tau) && abs(tau) <= 1,
                   "tau is not a number in [-1, 1]")
    ref <- fz_tau(pc$family_name %||% .fz_family_name(pc), pc$par, pc$rotation)
    if (!length(out) && !is.null(ref) && !fz_tol(tau, ref, 1e-8, 1e-12))
      out <- c(out, sprintf("tau %.17g, closed form %.17g", tau, ref))
    for (nm in intersect(c("lambda_L", "lambda_U"), names(value)))
      out <- c(out, fz_viol(all(is.na(value[[nm]]) | (value[[nm]] >= 0 & value[[nm]] <= 1)),
                            paste(nm, "outside [0, 1]")))
    out
  },
  simulate_scores = function(value, env, expr, warned) {
    sc <- attr(value, "scores") %||% value$u
    out <- fz_viol(is.data.frame(value) && !is.null(sc), "no data frame with scores")
    if (length(out)) return(out)
    cl <- eval(expr$n_clusters, env); sz <- eval(expr$cluster_size, env)
    n <- sum(rep_len(sz, cl))
    c(out,
      fz_viol(nrow(value) == n, sprintf("%d rows, not %d", nrow(value), n)),
      fz_viol(all(is.finite(sc)) && all(sc >= 0 & sc <= 1), "scores outside [0, 1] or not finite"),
      fz_viol(all(attr(value, "cluster_factors") > 0 & attr(value, "cluster_factors") < 1),
              "cluster factors outside (0, 1)"))
  },
  structure = function(value, env, expr, warned) {
    cl <- eval(expr$cluster, env)
    k <- length(unique(as.character(cl)))
    ng <- value$n_clusters %||% length(value$sizes %||% value$size %||% unique(value$id))
    fz_viol(is.null(ng) || ng <= length(cl), "more clusters than rows")
  },
  bifactor_negloglik = function(value, env, expr, warned) fz_kernel_check("bifactor_negloglik", value, env, expr, warned),
  margin1factor_negloglik_grad = function(value, env, expr, warned) fz_kernel_check("margin1factor_negloglik_grad", value, env, expr, warned),
  cond_logh_curve = function(value, env, expr, warned) {
    v <- as.numeric(value)
    out <- fz_viol(length(v) > 0 && all(is.finite(v)), "a value of the curve is not finite")
    args <- as.list(expr)[-1]
    disc <- !any(eval(args$is_continuous, env))
    if (!length(out) && disc) out <- fz_viol(all(v <= 1e-12), "a log-probability above 0")
    out
  },
  predict_cluster_factors = function(value, env, expr, warned) {
    out <- fz_viol(is.data.frame(value) && all(value$uniform > 0 & value$uniform < 1),
                   "a posterior median outside (0, 1)")
    if (length(out)) return(out)
    out <- c(out, fz_viol(isTRUE(all.equal(value$normal, qnorm(value$uniform), tolerance = 1e-10)),
                          "normal is not qnorm(uniform)"))
    cl <- eval(expr$cluster, env)
    out <- c(out, fz_viol(nrow(value) == length(unique(cl)), "not one row per cluster"))
    # the same rows in another order give each cluster the same median
    n <- length(cl)
    if (n > 1 && is.null(expr$cluster_rule) && !inherits(eval(expr$quadrature, env), "adaptive_rule")) {
      set.seed(7); p <- sample.int(n)
      e2 <- fz_permute_call(expr, env, p)
      v2 <- eval(e2, env)
      m <- match(as.character(value$cluster), as.character(v2$cluster))
      out <- c(out, fz_viol(!anyNA(m) && isTRUE(all.equal(value$uniform, v2$uniform[m], tolerance = 1e-9)),
                            "the medians change when the rows are put in another order"))
    }
    out
  },
  fit = function(value, env, expr, warned) fz_fit_check(value, env, expr, warned),
  fit_permuted = function(value, env, expr, warned) {
    out <- fz_fit_check(value, env, expr, warned)
    if (length(out) || length(warned)) return(out)
    set.seed(11)
    d <- env$dc
    perm <- unlist(lapply(sample(unique(d$g)), function(k) rev(which(d$g == k))))
    e2 <- expr; e2$data <- quote(fz_perm_data)
    env$fz_perm_data <- d[perm, ]
    f2 <- suppressWarnings(eval(e2, env))
    c(out, fz_viol(fz_tol(f2$loglik, value$loglik, 1e-7, 1e-5),
                   sprintf("log-likelihood %.10g with the clusters in another order, %.10g before",
                           f2$loglik, value$loglik)))
  },
  fit_shifted = function(value, env, expr, warned) {
    out <- fz_fit_check(value, env, expr, warned)
    if (length(out) || length(warned)) return(out)
    e2 <- expr; e2$data <- quote(fz_shift_data)
    env$fz_shift_data <- transform(env$dc, x = 2000 + 1000 * x, x2 = 1e-4 * x2)
    f2 <- suppressWarnings(eval(e2, env))
    c(out, fz_viol(fz_tol(f2$loglik, value$loglik, 1e-7, 1e-4),
                   sprintf("log-likelihood %.10g with x shifted and scaled, %.10g before",
                           f2$loglik, value$loglik)))
  },
  bifit = function(value, env, expr, warned) {
    # a fit that failed says so in a warning
    out <- fz_viol(is.numeric(value$loglik) && (is.finite(value$loglik) || length(warned) > 0),
                   "log-likelihood not finite, without a warning")
    if (length(out) || !is.finite(value$loglik)) return(out)
    disc <- all(vapply(value$margins, function(m) isTRUE(m$discrete) ||
                         (m$type %||% m$margin %||% "") %in% c("binomial", "ordinal", "poisson", "negbin"),
                       logical(1)))
    if (disc) out <- c(out, fz_viol(value$loglik <= 1e-8, "log-likelihood of discrete data above 0"))
    c(out, fz_na_check(value, warned))
  },
  comparison = function(value, env, expr, warned) {
    ll <- value$logLik %||% value$loglik
    fz_viol(is.null(ll) || all(is.finite(ll) | is.na(ll)), "a log-likelihood not finite")
  },
  predict = function(value, env, expr, warned) {
    v <- as.numeric(value)
    type <- eval(expr$type, env)
    fit <- eval(expr[[2]], env)
    nd <- eval(expr$newdata, env)
    n <- if (is.null(nd)) fit$nobs else nrow(nd)
    out <- fz_viol(length(v) == n, sprintf("%d predictions for %d rows", length(v), n))
    out <- c(out, fz_viol(all(is.finite(v) | is.na(v)), "a prediction not finite"))
    if (type == "response" && identical(fit$margin$type %||% fit$margin$name, "binomial"))
      out <- c(out, fz_viol(all(v >= 0 & v <= 1, na.rm = TRUE), "a probability outside [0, 1]"))
    pr <- attr(value, "probabilities")
    if (!is.null(pr))
      out <- c(out, fz_viol(all(pr >= 0 & pr <= 1, na.rm = TRUE) &&
                              all(abs(rowSums(as.matrix(pr)) - 1) < 1e-8, na.rm = TRUE),
                            "category probabilities outside [0, 1] or not adding to 1"))
    out
  },
  factors = function(value, env, expr, warned) fz_factor_check(value),
  factors_ranef = function(value, env, expr, warned)
    if (is.data.frame(value)) fz_factor_check(value) else character(),
  simulate_fit = function(value, env, expr, warned) {
    fit <- eval(expr[[2]], env)
    nd <- eval(expr$newdata, env)
    n <- if (is.null(nd)) fit$nobs else nrow(nd)
    v <- as.matrix(as.data.frame(lapply(value, as.numeric)))
    c(fz_viol(nrow(value) == n, sprintf("%d simulated rows for %d", nrow(value), n)),
      fz_viol(all(is.finite(v)), "a simulated value not finite"))
  },
  cluster_loglik = function(value, env, expr, warned) {
    fit <- eval(expr[[2]], env)
    c(fz_viol(all(is.finite(value)), "a cluster's log-likelihood not finite"),
      fz_viol(length(value) == fit$n_clusters, "not one value per cluster"),
      fz_viol(fz_tol(sum(value), fit$loglik, 1e-8, 1e-6),
              sprintf("cluster log-likelihoods add to %.10g, the fit's is %.10g", sum(value), fit$loglik)))
  },
  dependence = function(value, env, expr, warned) {
    out <- fz_viol(all(is.na(value$tau) | abs(value$tau) <= 1), "tau outside [-1, 1]")
    if (!is.null(value$lower))
      out <- c(out, fz_viol(all(is.na(value$lower) | is.na(value$tau) |
                                  (value$lower <= value$tau + 1e-12 & value$tau <= value$upper + 1e-12)),
                            "tau outside its interval"))
    out
  },
  confint = function(value, env, expr, warned) {
    v <- as.matrix(value)
    fz_viol(all(is.na(v[, 1]) | is.na(v[, 2]) | v[, 1] <= v[, 2]), "a lower limit above its upper limit")
  },
  residuals = function(value, env, expr, warned)
    fz_viol(all(is.finite(value) | is.na(value)), "a residual not finite")
)

`%||%` <- function(a, b) if (is.null(a)) b else a
.fz_family_name <- function(pc) {
  names <- c("gaussian", "t", "clayton", "frank", "gumbel", "joe", "plackett",
             "galambos", "huesler-reiss", "fgm", "independence")
  if (!is.null(pc$name)) return(tolower(pc$name))
  code <- pc$family %||% pc$code
  if (is.character(code)) tolower(code) else names[code + 1L]
}

fz_factor_check <- function(value) {
  out <- fz_viol(is.data.frame(value) && all(value$uniform > 0 & value$uniform < 1),
                 "a cluster factor outside (0, 1)")
  if (length(out)) return(out)
  if (!is.null(value$lower_uniform))
    out <- c(out, fz_viol(all(value$lower_uniform <= value$uniform + 1e-12 &
                                value$uniform <= value$upper_uniform + 1e-12 &
                                value$lower_uniform >= 0 & value$upper_uniform <= 1),
                          "an interval does not hold its median, or leaves [0, 1]"))
  out
}

# An estimate or standard error that is NA must come with a warning.
fz_na_check <- function(fit, warned) {
  co <- fit$coefficients
  se <- sqrt(pmax(diag(as.matrix(fit$vcov %||% matrix(NA))), 0))
  c(fz_viol(all(is.finite(co)), "an estimate not finite"),
    fz_viol(length(warned) > 0 || !anyNA(se), "a standard error NA without a warning"))
}

# The call with its row arguments put in the row order p.
fz_permute_call <- function(expr, env, p) {
  rowargs <- c("u_upper", "u_lower", "margin_density", "cluster", "u_upper_bar",
               "u_lower_bar", "du_dmargin", "ddensity_dmargin")
  e2 <- expr
  for (a in intersect(rowargs, names(expr))) {
    v <- eval(expr[[a]], env)
    if (is.null(v)) next
    e2[[a]] <- if (is.matrix(v) || is.data.frame(v)) v[p, , drop = FALSE] else v[p]
  }
  e2
}

# Gaussian copulas at both levels and continuous scores: the normal scores
# of a cluster are multivariate normal; the copula's negative
# log-likelihood in closed form.
fz_gauss_negloglik <- function(u, cl, a, b = NULL, dens = NULL) {
  z <- qnorm(u)
  total <- 0
  for (k in unique(cl)) {
    zk <- z[cl == k, , drop = FALSE]
    nr <- nrow(zk); nc <- ncol(zk)
    resp <- rep(seq_len(nc), each = nr); row <- rep(seq_len(nr), nc)
    S <- outer(a[resp], a[resp])
    if (!is.null(b)) {
      s1 <- sqrt(1 - a^2) * b
      S <- S + outer(s1[resp], s1[resp]) * outer(row, row, "==")
    }
    diag(S) <- 1
    v <- as.vector(zk)
    ch <- chol(S)
    q <- backsolve(ch, v, transpose = TRUE)
    total <- total + (-sum(log(diag(ch))) - 0.5 * sum(q^2) + 0.5 * sum(v^2))
  }
  -total - if (is.null(dens)) 0 else sum(log(dens))
}

fz_kernel_check <- function(fun, value, env, expr, warned) {
  nll <- as.numeric(if (is.list(value)) value$value %||% value$negloglik %||% value[[1]] else value)[1]
  out <- fz_viol(is.finite(nll) || length(warned) > 0,
                 "the negative log-likelihood is not finite, without a warning")
  if (length(out) || !is.finite(nll)) return(out)
  args <- lapply(as.list(expr)[-1], eval, envir = env)
  if (fun == "margin1factor_negloglik_grad") {
    g <- if (is.list(value)) value$gradient %||% value$grad else attr(value, "gradient")
    if (!is.null(g)) out <- c(out, fz_viol(all(is.finite(unlist(g))), "a gradient entry not finite"))
  }
  cont <- rep_len(as.logical(args$is_continuous), ncol(as.matrix(args$u_upper)))
  if (!any(cont) && is.null(args$margin_density) && fun == "bifactor_negloglik")
    out <- c(out, fz_viol(nll >= -1e-8, "a negative log-likelihood of discrete data below 0"))
  # Gaussian reference
  sc <- args$spec_cluster %||% args$spec
  sr <- args$spec_row
  fam_of <- function(s) if (inherits(s, "pair_copula")) list(s) else s
  gaussian <- function(s) all(vapply(fam_of(s), function(p) .fz_family_name(p) == "gaussian", logical(1)))
  quad <- args$quadrature
  if (all(cont) && gaussian(sc) && (is.null(sr) || gaussian(sr)) &&
      inherits(quad, "adaptive_rule") && is.null(quad$centre) && is.null(args$row_quadrature)) {
    u <- as.matrix(args$u_upper)
    nc <- ncol(u)
    a <- rep_len(vapply(fam_of(sc), function(p) p$par, 0), nc)
    b <- if (!is.null(sr)) rep_len(vapply(fam_of(sr), function(p) p$par, 0), nc)
    dens <- args$margin_density
    ref <- fz_gauss_negloglik(u, args$cluster, a, b, dens)
    out <- c(out, fz_viol(fz_tol(nll, ref, 1e-7, 1e-7),
                          sprintf("negative log-likelihood %.12g, the multivariate normal's %.12g", nll, ref)))
  }
  # the same rows in another order give the same value
  n <- length(args$cluster)
  if (n > 1 && !(inherits(quad, "adaptive_rule") && !is.null(quad$centre))) {
    set.seed(5); p <- sample.int(n)
    v2 <- eval(fz_permute_call(expr, env, p), env)
    nll2 <- as.numeric(if (is.list(v2)) v2$value %||% v2$negloglik %||% v2[[1]] else v2)[1]
    if (!fz_tol(nll2, nll, 1e-9, 1e-9) && inherits(quad, "adaptive_rule")) {
      # An adaptive rule's value depends on the modes its searches find,
      # which rounding moves where the integrand is nearly flat or a step
      # (strong dependence of discrete data); the change is then of the size
      # of the rule's own error, estimated from twice the nodes in either
      # order, and the call reports no more than the rule can give.
      e2 <- expr
      e2$quadrature <- call("gauss_hermite_adaptive", min(2L * quad$n_nodes, 2000L))
      v3 <- eval(e2, env)
      nll3 <- as.numeric(if (is.list(v3)) v3$negloglik %||% v3[[1]] else v3)[1]
      if (2 * max(abs(nll3 - nll), abs(nll3 - nll2)) >= abs(nll2 - nll)) nll2 <- nll
    }
    out <- c(out, fz_viol(fz_tol(nll2, nll, 1e-9, 1e-9),
                          sprintf("%.15g with the rows in another order, %.15g before", nll2, nll)))
  }
  out
}

# The log-likelihood of the independence model a fit's family contains:
# the margin's own maximum likelihood with the clusters ignored.
fz_independence_loglik <- function(fit) {
  type <- fit$margin$type %||% fit$margin$name %||% ""
  fr <- fit$frame
  if (is.null(fr) || is.null(fit$terms)) return(NULL)
  X <- tryCatch(model.matrix(fit), error = function(e) NULL)
  y <- model.response(fr)
  off <- fit$margin$d$offset %||% model.offset(fr)
  if (is.null(X) || is.null(y)) return(NULL)
  if (is.null(off)) off <- rep(0, nrow(X))
  r <- tryCatch(switch(type,
    normal = as.numeric(logLik(lm(y ~ X - 1, offset = off))),
    binomial = {
      if (is.matrix(y) || !is.null(fit$size)) NULL else {
      link <- fit$margin$link %||% "probit"
      as.numeric(logLik(suppressWarnings(glm(as.numeric(y) ~ X - 1, offset = off,
                                             family = binomial(link)))))}
    },
    poisson = as.numeric(logLik(suppressWarnings(glm(y ~ X - 1, offset = off, family = poisson())))),
    NULL), error = function(e) NULL)
  r
}

fz_fit_check <- function(value, env, expr, warned) {
  out <- fz_viol(inherits(value, "talvreth_fit") && is.numeric(value$loglik) &&
                   length(value$loglik) == 1 && is.finite(value$loglik),
                 "no fit with a finite log-likelihood")
  if (length(out)) return(out)
  type <- value$margin$type %||% value$margin$name %||% ""
  discrete <- type %in% c("binomial", "ordinal", "poisson", "negbin") ||
    isTRUE(value$margin$discrete)
  if (discrete) out <- c(out, fz_viol(value$loglik <= 1e-8,
                                      sprintf("log-likelihood %.10g of discrete data above 0", value$loglik)))
  out <- c(out, fz_na_check(value, warned))
  fam <- value$copula$family_name %||% .fz_family_name(value$copula)
  qerr <- max(unlist(value$quadrature_error), 0, na.rm = TRUE)
  converged <- is.null(value$optim$convergence) || value$optim$convergence == 0
  # the independence model is inside every family but Student t's
  if (!identical(fam, "t") && converged && !length(warned) && is.null(eval(expr$control, env))) {
    li <- fz_independence_loglik(value)
    if (!is.null(li))
      out <- c(out, fz_viol(value$loglik >= li - 1e-3 - qerr,
                            sprintf("log-likelihood %.10g below the independence model's %.10g",
                                    value$loglik, li)))
  }
  # Gaussian copula, normal margin: closed form at the estimates
  if (identical(fam, "gaussian") && type == "normal" && !is.null(value$frame)) {
    co <- value$coefficients
    X <- tryCatch(model.matrix(value), error = function(e) NULL)
    y <- model.response(value$frame)
    off <- value$margin$d$offset %||% model.offset(value$frame) %||% 0
    cl <- value$cluster %||% NULL
    if (!is.null(X) && is.numeric(y) && !is.null(cl) && length(cl) == length(y) &&
        all(c("sigma", "rho") %in% names(co))) {
      beta <- co[colnames(X)]
      mu <- drop(X %*% beta) + off
      s <- co[["sigma"]]; r <- co[["rho"]]
      ll <- 0
      for (k in unique(cl)) {
        e <- (y[cl == k] - mu[cl == k]) / s
        m <- length(e)
        # (1 - r^2) I + r^2 J: determinant and inverse in closed form
        d <- 1 - r^2
        logdet <- m * log(d) + log1p(m * r^2 / d)
        quad <- (sum(e^2) - r^2 / (d + m * r^2) * sum(e)^2) / d
        ll <- ll - 0.5 * (m * log(2 * pi) + logdet + quad) - m * log(s)
      }
      tol <- 1e-6 * max(1, abs(ll)) + 2 * qerr
      out <- c(out, fz_viol(abs(ll - value$loglik) <= tol,
                            sprintf("log-likelihood %.10g, the multivariate normal's at the estimates %.10g",
                                    value$loglik, ll)))
    }
  }
  out
}

# ---------------------------------------------------------------------------
# The child: one call.

fz_child <- function(case_file, result_file) {
  suppressPackageStartupMessages(library(Talvreth))
  env <- new.env(parent = globalenv())
  fz_fixtures(env)
  sys.source(case_file, envir = env)
  expr <- env$fuzz_expr
  warned <- character()
  t0 <- proc.time()[["elapsed"]]
  value <- withCallingHandlers(
    tryCatch(eval(expr, env), error = function(e) e),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  res <- list(time = proc.time()[["elapsed"]] - t0, warnings = unique(warned))
  if (inherits(value, "error")) {
    res$outcome <- "error"
    res$message <- conditionMessage(value)
    res$error_call <- paste(deparse(conditionCall(value)), collapse = " ")
  } else {
    res$outcome <- "result"
    v <- tryCatch(suppressWarnings(fz_checks[[env$fuzz_check]](value, env, expr, res$warnings)),
                  error = function(e) paste("the check of the result failed:", conditionMessage(e)))
    res$violations <- v
  }
  saveRDS(res, result_file)
}

# ---------------------------------------------------------------------------
# The parent.

# Does an error message name an argument of the function called (or a
# variable of its formulas)?
fz_names_argument <- function(msg, target, code) {
  ns <- asNamespace("Talvreth")
  funs <- unique(c(target, all.names(str2lang(code))))
  f <- unlist(lapply(funs, function(fn) {
    for (nm in c(paste0(fn, ".talvreth_fit"), paste0(fn, ".pair_copula"), fn))
      if (exists(nm, ns, inherits = FALSE) && is.function(get(nm, ns)))
        return(names(formals(get(nm, ns))))
    NULL
  }))
  # names of the control list's elements, and 'formula' for the formula
  # given as 'y'
  f <- setdiff(c(f, "newdata", "data", "object", "fit", "cluster", "family", "level",
                 "formula", names(formals(stats::optim)),
                 "maxit", "reltol", "abstol", "parscale", "fnscale", "ndeps", "trace",
                 all.vars(str2lang(code))), "")
  esc <- gsub("([.$])", "\\\\\\1", f)
  quoted <- paste0("['\"`\u2018](", paste(esc, collapse = "|"), ")(['\"`\u2019$\\[(]| =)")
  long <- esc[nchar(f) >= 4]
  word <- if (length(long)) paste0("\\b(", paste(long, collapse = "|"), ")\\b") else "^$"
  # a method that does not apply to the object says so by the function's name
  method <- "^[A-Za-z_.]+\\(\\)"
  grepl(quoted, msg, perl = TRUE) || grepl(word, msg, perl = TRUE) ||
    grepl(method, msg, perl = TRUE) || grepl("^unused argument", msg)
}

fz_main <- function(args) {
  opt <- list(seed = 20270104, calls = 3000, jobs = min(4L, parallel::detectCores()),
              timeout = 60, mem = 3000, out = NULL, only = NULL)
  for (a in args) {
    kv <- regmatches(a, regexec("^--([a-z]+)=(.*)$", a))[[1]]
    if (length(kv) != 3 || !(kv[2] %in% names(opt))) stop("unknown option ", a)
    opt[[kv[2]]] <- if (kv[2] %in% c("out", "only")) kv[3] else as.numeric(kv[3])
  }
  if (!is.null(opt$only)) opt$only <- strsplit(opt$only, ",")[[1]]
  out <- opt$out %||% tempfile("talvreth-fuzz-")
  dir.create(file.path(out, "cases"), recursive = TRUE, showWarnings = FALSE)
  dir.create(file.path(out, "results"), showWarnings = FALSE)
  suppressPackageStartupMessages(library(Talvreth))
  set.seed(opt$seed)
  cases <- if (identical(opt$only, "selftest")) fz_selftest_cases()
           else fz_generate(opt$calls, opt$only)
  files <- sprintf("%s/cases/%05d.R", out, seq_along(cases))
  for (i in seq_along(cases))
    writeLines(c(sprintf("# case %d: %s", i, cases[[i]]$target),
                 sprintf("fuzz_target <- %s", deparse(cases[[i]]$target)),
                 sprintf("fuzz_check <- %s", deparse(cases[[i]]$check)),
                 sprintf("fuzz_expr <- quote(%s)", cases[[i]]$code)), files[i])
  rscript <- file.path(R.home("bin"), "Rscript")
  t0 <- Sys.time()
  run_one <- function(i) {
    res <- sprintf("%s/results/%05d.rds", out, i)
    log <- sprintf("%s/results/%05d.log", out, i)
    unlink(res)
    cmd <- sprintf("ulimit -v %d; OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 exec timeout -k 5 %d %s --vanilla %s --child %s %s >%s 2>&1",
                   as.integer(opt$mem * 1024), as.integer(opt$timeout), shQuote(rscript),
                   shQuote(.fuzz_file), shQuote(files[i]), shQuote(res), shQuote(log))
    status <- system2("bash", c("-c", shQuote(cmd)))
    r <- if (file.exists(res)) readRDS(res) else NULL
    logtext <- paste(readLines(log, warn = FALSE), collapse = "\n")
    cls <- if (status == 124L || status == 137L && is.null(r)) "hang"
      else if (is.null(r)) "crash"
      else if (r$outcome == "error") {
        if (grepl("cannot allocate|vector memory exhausted", r$message)) "unclear error"
        else if (fz_names_argument(r$message, cases[[i]]$target, cases[[i]]$code)) "clean error"
        else "unclear error"
      } else if (length(r$violations)) "wrong result"
      else if (length(r$warnings)) "warning" else "result"
    list(i = i, class = cls, status = status, time = r$time %||% NA,
         message = r$message %||% "", violations = r$violations %||% character(),
         warnings = r$warnings %||% character(),
         log = if (cls == "crash") substr(logtext, 1, 2000) else "")
  }
  # children's library path: that of this session (R_LIBS as given)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  res <- parallel::mclapply(seq_along(cases), run_one, mc.cores = opt$jobs,
                            mc.preschedule = FALSE)
  elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  cls <- vapply(res, function(r) r$class, "")
  target <- vapply(cases, function(x) x$target, "")
  levels <- c("clean error", "unclear error", "result", "warning", "wrong result", "crash", "hang")
  tab <- table(factor(target, unique(c(names(fz_weights), sort(unique(target))))), factor(cls, levels))
  tab <- tab[rowSums(tab) > 0, , drop = FALSE]
  cat(sprintf("Talvreth fuzz: seed %s, %d calls, %d jobs, time limit %d s, %.0f s in all\n\n",
              format(opt$seed), length(cases), as.integer(opt$jobs), as.integer(opt$timeout), elapsed))
  op <- options(width = 250)
  print(addmargins(tab, 1))
  options(op)
  bad <- which(cls %in% c("unclear error", "wrong result", "crash", "hang"))
  lines <- character()
  if (length(bad)) lines <- unlist(lapply(bad, function(i) {
    r <- res[[i]]
    c(sprintf("== case %d (%s): %s", i, cls[i], files[i]),
      paste("   ", cases[[i]]$code),
      if (nzchar(r$message)) paste("    error:", r$message),
      if (length(r$violations)) paste("    wrong:", r$violations),
      if (length(r$warnings)) paste("    warning:", substr(r$warnings, 1, 300)),
      if (nzchar(r$log)) paste("    log:", r$log),
      if (cls[i] == "crash") paste("    exit status", r$status))
  }))
  writeLines(lines, file.path(out, "findings.txt"))
  saveRDS(list(cases = cases, results = res, options = opt), file.path(out, "fuzz.rds"))
  cat(sprintf("\nfindings (%d): %s\n", length(bad), file.path(out, "findings.txt")))
  if (length(bad)) {
    cat(head(lines, 200), sep = "\n")
    quit(status = 1)
  }
  invisible(res)
}

# run as a script (not source()d, which only defines the functions)
if (sys.nframe() == 0L && !interactive()) {
  args <- commandArgs(TRUE)
  if (length(args) && args[1] == "--child") fz_child(args[2], args[3])
  else fz_main(args)
}
