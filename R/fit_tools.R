# Shared machinery of the model fits: copula parameters on unconstrained
# scales, marginal scores, argument checks and standard errors.

# Each family's parameter as a function of an unconstrained value a, with
# dpar/da, the inverse map and a bracket of a over which a starting value is
# sought. One-factor likelihoods do not change when the factor V is replaced
# by 1 - V, so the brackets cover positive dependence only. A family with an
# upper bound (.par_upper) maps a into it: lower + e^a / (1 + e^a / span),
# that is lower + span plogis(a - log span), which is lower + e^a while e^a
# is small against the span; Frank maps a to 800 tanh(a / 800), which is a
# while |a| is small against 800.
.par_scale <- function(code) {
  tanh_scale <- list(to = tanh, from = atanh,
                     deriv = function(a) 1 - tanh(a)^2, bracket = c(0.05, 3))
  bounded_scale <- function(lower, bracket)
    .bounded_scale(lower, .par_upper[[as.character(code)]], bracket)
  switch(as.character(code),
    "0" = , "1" = , "9" = tanh_scale,
    "2" = bounded_scale(0, c(-3, 3)),
    "3" = {
      bound <- .par_upper[["3"]]
      list(to = function(a) bound * tanh(a / bound),
           from = function(p) bound * atanh(pmax(pmin(p / bound, 1 - 1e-12), -1 + 1e-12)),
           deriv = function(a) 1 - tanh(a / bound)^2, bracket = c(0.05, 30))
    },
    "4" = , "5" = bounded_scale(1, c(-4, 2.5)),
    "6" = {
      # log theta = 46 tanh(a / 46): about a while |a| is small against 46,
      # and theta stays inside [1e-20, 1e20]
      L <- 46
      list(to = function(a) exp(L * tanh(a / L)),
           from = function(p) L * atanh(pmax(pmin(log(p) / L, 1 - 1e-12), -1 + 1e-12)),
           deriv = function(a) exp(L * tanh(a / L)) * (1 - tanh(a / L)^2),
           bracket = c(0.05, 5))
    },
    "7" = , "8" = bounded_scale(0, c(-3, 2)),
    "10" = NULL)
}

# A parameter in (lower, upper) as lower + e^a / (1 + e^a / span), span =
# upper - lower: lower + e^a while e^a is small against the span.
.bounded_scale <- function(lower, upper, bracket) {
  span <- upper - lower
  shift <- log(span)
  list(to = function(a) lower + span * stats::plogis(a - shift),
       from = function(p) {
         stats::qlogis(pmin(pmax((p - lower) / span, 1e-12), 1 - 1e-12)) + shift
       },
       deriv = function(a) span * stats::dlogis(a - shift),
       bracket = bracket)
}

# Student t degrees of freedom estimated by a fit: inside .df_range, about
# 1 + e^b.
.df_scale <- function() .bounded_scale(.df_range[1], .df_range[2], c(-1, 5))

# A parameter that pair_copula() accepts for every family: moderate
# dependence, used to check family and rotation and to start the bi-factor fit.
.moderate_par <- function(code) {
  c(0.5, 0.5, 1, 3, 1.5, 1.5, 4, 0.8, 1.2, 0.5, 0)[code + 1L]
}

# Builds and checks a pair_copula from a family, rotation and t degrees of
# freedom given to a fitting function; 'what' names the arguments.
.fit_spec <- function(family, rotation, df, what_family = "family",
                      what_rotation = "rotation") {
  code <- tryCatch(.family_code(family), error = function(e)
    .stop_arg("'", what_family, "' must be a copula family name (",
              paste0("\"", .family_table$name, "\"", collapse = ", "),
              ") or a code 0 to 10"))
  if (!is.numeric(rotation) || length(rotation) != 1L || is.na(rotation) ||
      !(rotation %in% c(0, 90, 180, 270)))
    .stop_arg("'", what_rotation, "' must be one of 0, 90, 180, 270")
  if (rotation != 0 && !.family_table$rotates[code + 1L])
    .stop_arg("'", what_rotation, "' must be 0 for the ",
              .family_table$label[code + 1L], " family")
  pair_copula(code, rotation, .moderate_par(code), if (code == 1L) df else 0)
}

.check_df <- function(df) {
  if (!is.numeric(df) || length(df) != 1L || !is.finite(df) ||
      df < .df_range[1] || df > .df_range[2])
    .stop_arg("'df' must be one number in [1, 1e6] (Student t degrees of freedom)")
  as.double(df)
}

# Number of nodes per cluster when a fit is not given one: adaptive rules
# need far fewer than fixed ones.
.default_nodes <- function(rule) if (rule == "adaptive") 15L else 40L

# Nodes of the row factor's adaptive rule in the bi-factor model by default.
.default_row_nodes <- 9L

.check_nodes <- function(n_nodes, what = "n_nodes") {
  if (!is.numeric(n_nodes) || length(n_nodes) != 1L || !is.finite(n_nodes) ||
      n_nodes < 2 || n_nodes != round(n_nodes))
    .stop_arg("'", what, "' must be a whole number of quadrature nodes, at least 2")
  .check_count(n_nodes, what, 2L, .max_fit_nodes, "quadrature nodes",
               paste0("the fit estimates its quadrature error with twice ",
                      "the nodes, and ", .rule_nodes_why))
}

.quadrature_rules <- c("adaptive", "auto", "legendre", "hermite")

.check_rule <- function(rule) {
  if (!is.character(rule) || length(rule) != 1L ||
      !(rule %in% .quadrature_rules))
    .stop_arg("'rule' must be one of ",
              paste0("\"", .quadrature_rules, "\"", collapse = ", "))
  rule
}

# The quadrature rule of a fit: 'n' Gauss-Legendre nodes on (0, 1), the
# n-point Gauss-Hermite rule mapped by pnorm, or the adaptive Gauss-Hermite
# rule of n nodes per cluster (gauss_hermite_adaptive()) with an environment
# for the warm start of its mode searches; its element 'row' is the rule of
# the bi-factor model's row factor, adapted to each row with n_row nodes.
.make_rule <- function(rule, n, n_row = .default_row_nodes) {
  if (rule == "adaptive") {
    q <- gauss_hermite_adaptive(n)
    q$rule <- rule
    q$warm <- new.env(parent = emptyenv())
    q$row <- gauss_hermite_adaptive(n_row)
    return(q)
  }
  q <- if (rule == "hermite") gauss_hermite_unit(n) else gauss_legendre(n)
  list(nodes = q$nodes, weights = q$weights, rule = rule, n_nodes = n)
}

# Quadrature error of a fitted log-likelihood, estimated for each rule from
# the negative log-likelihood (value_at(rule), at the estimates) under n, 2n
# and 4n nodes (.error_from_levels()). Neither fixed rule is better
# everywhere: Gauss-Hermite on the normal scale converges fast for the
# smooth integrands of weak dependence and small clusters, Gauss-Legendre
# on (0, 1) better resolves the peaked ones of strong or tail dependence
# and large clusters.
.rule_errors <- function(value_at, n, rules = c("legendre", "hermite"),
                         n_row = .default_row_nodes) {
  levels <- .error_levels(n, n_row)
  vapply(rules, function(r)
    .error_from_levels(vapply(seq_along(levels$n), function(i)
      if (is.na(levels$n[i])) NA_real_ else
        value_at(.make_rule(r, levels$n[i], levels$n_row[i])), numeric(1))),
    numeric(1))
}

# Estimated quadrature errors above this (in log-likelihood units) make a
# fit warn: differences of a few units decide between models.
.quadrature_error_limit <- 0.01

# Under the adaptive rule a fit whose estimated error exceeds its target is
# repeated with twice the nodes, up to .max_node_doublings times (15 nodes
# become at most 120). The target is .adaptive_error_target, or
# .adaptive_error_per_cluster per cluster where that is more (the error of
# a sum over clusters grows with their number), never more than the error
# that makes a fit warn.
.adaptive_error_target <- 1e-3
.adaptive_error_per_cluster <- 1e-8
.max_node_doublings <- 3L

.adaptive_error_limit <- function(n_clusters) {
  per_cluster <- if (is.null(n_clusters)) 0 else .adaptive_error_per_cluster * n_clusters
  min(.quadrature_error_limit, max(.adaptive_error_target, per_cluster))
}

# Calls at(k, previous) for k = 1, 2, 4, ... (the factor of the node counts;
# previous the last call's result, NULL at first) until its estimated error
# (element 'error') is at most its element 'limit' (.adaptive_error_target
# without one), at most 'doublings' times after the first; returns the last
# call's list(result, error).
.double_nodes <- function(doublings, at) {
  previous <- NULL
  for (doubling in 0:doublings) {
    out <- at(2L^doubling, previous)
    limit <- if (is.null(out$limit)) .adaptive_error_target else out$limit
    if (is.finite(out$error) && out$error <= limit) break
    previous <- out$result
  }
  out
}

# Fits with the rule 'rule' ('fit_with(rule, previous)' returns a fit; a
# refit with more nodes gets the fit before it as 'previous', from whose
# estimates it may start) and records the rule's estimated error in
# fit$quadrature_error. Under "adaptive" (with more_nodes: the node count
# is the default) a fit whose estimated error exceeds its target
# (.adaptive_error_limit()) is repeated with twice the nodes (for both
# factors), at most .max_node_doublings times, and
# the error of the last fit joins fit$warnings (issued with the fit's
# others) when it exceeds .quadrature_error_limit; fit$time is the time of
# all the fits. Under "auto" it fits with Gauss-Legendre first and
# refits with Gauss-Hermite when that rule's estimated error at the
# estimates is the smaller; the errors of both fixed rules are recorded.
.fit_with_rule <- function(fit_with, value_at, rule, n,
                           n_row = .default_row_nodes, more_nodes = TRUE,
                           progress = NULL) {
  if (rule == "adaptive") {
    time <- 0
    counts <- c("function" = 0, gradient = 0)
    last_error <- NA_real_
    last_limit <- .adaptive_error_target
    chosen <- .double_nodes(if (more_nodes) .max_node_doublings else 0L,
                            function(k, previous) {
      if (k > 1L && !is.null(progress))
        progress$note("the estimated quadrature error ",
                      format(last_error, digits = 2), " exceeds ",
                      format(last_limit, digits = 2), ": fitting again with ",
                      n * k, " nodes per cluster instead of ", n * k / 2,
                      ", from the last estimates")
      q <- .make_rule(rule, n * k, n_row * k)
      # a fit that can still be repeated with more nodes may leave out its
      # Hessian where its estimated error (refit_error) says it will be
      q$may_refit <- more_nodes && k < 2L^.max_node_doublings
      fit <- fit_with(q, previous)
      time <<- time + fit$time
      counts <<- counts + .optim_counts(fit)
      error <- if (!is.null(fit$refit_error)) fit$refit_error
        else .rule_errors(function(q) value_at(fit, q), n * k, rule,
                          n_row * k)
      limit <- .adaptive_error_limit(fit$structure$n_clusters)
      last_error <<- error
      last_limit <<- limit
      list(result = fit, error = error, limit = limit)
    })
    fit <- chosen$result
    error <- chosen$error
    n <- fit$quadrature$n_nodes
    fit$time <- time
    fit$evaluations <- counts
    fit$quadrature_error <- error
    if (!is.finite(error) || error > .quadrature_error_limit) {
      msg <- paste0("the adaptive quadrature rule's estimated error of the ",
                    "log-likelihood is ", format(error, digits = 2),
                    " (from ", n, ", ", 2L * n,
                    if (4L * n <= .max_rule_nodes) paste(" and", 4L * n),
                    " nodes per cluster); refit ",
                    "with more nodes ('n_nodes') before comparing models")
      fit$warnings <- c(fit$warnings, msg)
    }
    return(fit)
  }
  fit <- fit_with(.make_rule(if (rule == "auto") "legendre" else rule, n))
  counts <- .optim_counts(fit)
  errors <- .rule_errors(function(q) value_at(fit, q), n)
  if (rule == "auto" && is.finite(errors[["hermite"]]) &&
      (!is.finite(errors[["legendre"]]) ||
       errors[["hermite"]] < errors[["legendre"]])) {
    time <- fit$time
    fit <- fit_with(.make_rule("hermite", n))
    counts <- counts + .optim_counts(fit)
    fit$time <- fit$time + time
    errors <- .rule_errors(function(q) value_at(fit, q), n)
  }
  fit$quadrature_error <- errors
  fit$evaluations <- c("function" = counts[1L], gradient = counts[2L])
  fit
}

# The optimiser's counts of a fit (evaluations of the objective, of its
# gradient), 0 where it kept none.
.optim_counts <- function(fit) {
  counts <- fit$optim$counts
  if (length(counts) != 2L || !is.numeric(counts)) return(c(0, 0))
  unname(counts)
}

.check_control <- function(control) {
  if (!is.list(control))
    .stop_arg("'control' must be a list of optim() control settings")
  control
}

# Discrete margins. Values are taken as categories in their natural order
# (factor levels, FALSE < TRUE, numeric order); "empirical" estimates each
# category's probability by its frequency, "poisson" fits a Poisson mean to
# non-negative whole numbers. Returns the scores u_upper = P(Y <= y), their
# complements u_upper_bar = P(Y > y) computed from the upper tail (not as
# 1 - u_upper, which is 0 for a count far in the upper tail), the
# probability of each observation and a description of the fitted margin.
.discrete_margin <- function(y, type, what = "y") {
  if (type == "poisson") {
    if (!is.numeric(y) || any(y < 0) || any(y != round(y)))
      .stop_arg("'", what, "' must hold non-negative whole numbers for a ",
                "Poisson margin")
    lambda <- mean(y)
    if (lambda <= 0)
      .stop_arg("'", what, "' must not be all zero for a Poisson margin")
    u_upper <- ppois(y, lambda)
    return(list(u_upper = u_upper,
                u_upper_bar = ppois(y, lambda, lower.tail = FALSE),
                prob = .clamp_discrete_prob(dpois(y, lambda), u_upper),
                type = "poisson", par = c(lambda = lambda), n_par = 1L))
  }
  f <- if (is.factor(y)) droplevels(y) else factor(y)
  if (nlevels(f) < 2L)
    .stop_arg("'", what, "' must take at least two distinct values")
  p <- as.vector(table(f)) / length(f)
  cum <- cumsum(p)
  cum[length(cum)] <- 1
  above <- c(rev(cumsum(rev(p)))[-1L], 0)  # P(Y > category)
  k <- as.integer(f)
  list(u_upper = cum[k], u_upper_bar = above[k], prob = p[k],
       type = "empirical",
       par = setNames(p, levels(f)), n_par = nlevels(f) - 1L)
}

# Standard scores and derivatives for a normal margin with parameters
# (mean, log sd): u = pnorm(z), f = dnorm(z) / sd, z = (y - mean) / sd.
.normal_scores <- function(y, mean, log_sd) {
  s <- exp(log_sd)
  z <- (y - mean) / s
  f <- dnorm(z) / s
  list(u = pnorm(z), f = f,
       du_dmean = -f, du_dlogsd = -z * f * s,
       df_dmean = f * z / s, df_dlogsd = f * (z^2 - 1))
}

# The response of a fitting function: numeric, logical or factor, no NA. An
# unordered factor of more than two levels has no order for the empirical
# margin to follow.
.check_response <- function(y, what = "y") {
  .check_not_column(y, what)
  if (is.logical(y)) y <- as.integer(y)
  if (!(is.numeric(y) || is.factor(y)) || !is.null(dim(y)) || length(y) < 2L)
    .stop_arg("'", what, "' must be a numeric, logical or factor vector with ",
              "at least two values")
  if (anyNA(y) || (is.numeric(y) && any(!is.finite(y))))
    .stop_arg("'", what, "' must not contain missing or infinite values")
  if (is.factor(y) && !is.ordered(y) && nlevels(droplevels(y)) > 2L)
    .stop_arg("'", what, "' is an unordered factor of more than two ",
              "categories: the model takes categories in order; give an ",
              "ordered factor (factor(", what, ", levels = ..., ordered = ",
              "TRUE)) or whole numbers")
  y
}

# Widest range of whole numbers that margin = "auto" takes as discrete.
.auto_discrete_range <- 20

# Margin type of a response: "normal" for continuous data; "empirical" or
# "poisson" for discrete data. "auto" picks "empirical" for factors,
# logicals (stored as 0/1) and whole numbers spanning at most
# .auto_discrete_range, and "normal" otherwise (rounded measurements are
# continuous data); the reason is kept in the attribute "chosen".
.margin_type <- function(margin, y, what = "margin") {
  types <- c("auto", "normal", "empirical", "poisson")
  if (!is.character(margin) || length(margin) != 1L || !(margin %in% types))
    .stop_arg("'", what, "' must be one of ",
              paste0("\"", types, "\"", collapse = ", "))
  if (margin == "auto") {
    whole <- is.numeric(y) && all(y == round(y))
    span <- if (whole) max(y) - min(y) else Inf
    margin <- if (is.factor(y) || span <= .auto_discrete_range) "empirical"
      else "normal"
    chosen <- if (is.factor(y)) "a factor"
      else if (span <= .auto_discrete_range)
        paste0("whole numbers from ", min(y), " to ", max(y))
      else if (whole)
        paste0("whole numbers spanning more than ", .auto_discrete_range)
      else "not whole numbers"
    return(structure(margin, chosen = chosen))
  }
  if (margin == "normal" && is.factor(y))
    .stop_arg("'", what, "' cannot be \"normal\" for a factor response")
  margin
}

# Minimises fn (with gradient gr, or by finite differences when gr is NULL)
# from 'start' by BFGS and returns the fit with the Hessian of fn: the
# numerical derivative of gr where gr exists. The evaluations of fn show on
# 'progress' (see .progress()).
#
# Under an adaptive rule with a warm start ('rule', see .make_rule()) the
# optimiser runs first with the rules searched at every evaluation, and then
# from its estimates under the rules held fixed: each cluster's centre and
# scale are searched there and frozen, so that fn is a smooth function whose
# derivative gr is exactly (the posterior means under a fixed rule are the
# derivative of its value). At the optimiser's estimates the rules are
# searched again; where that changes the
# value by more than .rule_change_tol the optimiser runs again from there
# with the new rules, at most .max_rule_rounds times. The value returned is
# the adaptive value at the estimates (rules searched there), the Hessian
# that under the rules found there (none, a 0 x 0 matrix, when 'hessian' is
# FALSE: a search for a starting point). With 'follow' FALSE (a start already
# near the estimates) the first run, with the rules searched at every point,
# is left out: its gradient ignores the rules' motion, and its line searches
# stall on that. 'reset' (if not NULL) empties a cache of fn and gr
# (.cached_objective()) whenever the rules change. With 'polish' FALSE (a
# search for a start only, whose estimates another search takes further)
# the first run's estimates are returned as they are, without the rounds
# under rules held. With 'finish' (and the gradient and Hessian) one Newton
# step on the Hessian taken at the estimates ends the search
# (.newton_finish()): BFGS stops where its relative decrease falls below
# reltol, which over many parameters leaves a few 1e-6 of the value.
# 'hessian' may also be a function of the estimates that says whether the
# Hessian is wanted there (FALSE: the fit is to be repeated with more
# nodes, and its Hessian would not be used).
.optimise <- function(start, fn, gr, control, progress, rule = NULL,
                      reset = NULL, hessian = TRUE, follow = TRUE,
                      polish = TRUE, finish = FALSE) {
  ctrl <- list(maxit = 500, reltol = 1e-10)
  ctrl[names(control)] <- control
  fn <- .with_progress(fn, progress)
  # BFGS's first step is the gradient itself: on a sum over many clusters it
  # is far too long, and the line search halves it many times. Scaled by
  # the objective's size at the start (fnscale), the steps start near the
  # size of the parameters; the relative stopping rule is unchanged.
  # (taken after the rules' state is set, so that the optimiser's first
  # evaluation, at start, comes from the objective's cache)
  scale_by_start <- function() {
    if (!is.null(control$fnscale) || !length(start)) return(ctrl)
    f0 <- fn(start)
    if (is.finite(f0)) ctrl$fnscale <- max(1, abs(f0))
    ctrl
  }
  warm <- if (inherits(rule, "adaptive_rule") && length(start)) rule$warm
  if (is.null(warm)) {
    ctrl <- scale_by_start()
    opt <- optim(start, fn, gr, method = "BFGS", control = ctrl)
  } else {
    set_frozen <- .rule_holder(warm, reset)
    on.exit(set_frozen(FALSE), add = TRUE)
    # first with the rules searched at every point (they follow the
    # parameters over a long way), then from its estimates under rules held
    # fixed
    set_frozen(FALSE)
    ctrl <- scale_by_start()
    # While the rules follow the parameters the gradient leaves out their
    # motion, and BFGS, whose updates take it as exact, creeps along flat
    # directions (the Student t degrees of freedom against the dependence):
    # this run only brings the estimates near, to a looser tolerance, and
    # the runs under rules held, whose gradient is exact, finish.
    follow_ctrl <- ctrl
    follow_ctrl$reltol <- max(ctrl$reltol, .follow_reltol)
    opt <- if (follow) optim(start, fn, gr, method = "BFGS", control = follow_ctrl)
      else list(par = start, counts = c(0, 0))
    counts <- opt$counts
    set_frozen(FALSE)
    rounds <- if (polish || !follow) .max_rule_rounds else 0L
    if (rounds) fn(opt$par)  # the rules searched at these estimates, kept
    for (round in seq_len(rounds)) {
      set_frozen(TRUE)
      # under rules held, Newton's method on the Hessian of the exact
      # gradient where the parameters are few; BFGS where that fails
      newton <- if (!is.null(gr) && length(opt$par) <= .newton_max_par)
        .newton_descent(opt$par, fn, gr, ctrl$reltol)
      opt <- if (!is.null(newton)) newton
        else optim(opt$par, fn, gr, method = "BFGS", control = ctrl)
      counts <- counts + opt$counts
      set_frozen(FALSE)
      searched <- fn(opt$par)  # the rules searched at the estimates, kept
      changed <- abs(searched - opt$value)
      opt$value <- searched
      if (!is.finite(changed) || changed <= .rule_change_tol) break
    }
    opt$counts <- counts
    set_frozen(TRUE)
    # the Hessian (and a last step on it) under the row rules of the
    # bi-factor model held as well, where the warm start keeps them
    warm$hold_rows <- TRUE
    on.exit(warm$hold_rows <- FALSE, add = TRUE)
  }
  if (opt$convergence != 0)
    warning("the optimiser did not report convergence (code ",
            opt$convergence, ")", call. = FALSE)
  if (is.function(hessian)) hessian <- isTRUE(hessian(opt$par))
  opt$hessian <- if (length(start) && hessian) optimHess(opt$par, fn, gr) else
    matrix(0, 0, 0)
  if (finish && length(start) && hessian && !is.null(gr)) {
    step <- .newton_finish(opt, fn, gr)
    if (!is.null(step)) {
      opt$counts <- opt$counts + step$counts
      opt$par <- step$par
      opt$value <- step$value
      if (!is.null(warm)) {
        # the value of the rules searched at the new estimates, kept
        set_frozen(FALSE)
        opt$value <- fn(opt$par)
        opt$counts[1L] <- opt$counts[1L] + 1
        set_frozen(TRUE)
      }
    }
  }
  opt
}

# One Newton step from the estimates of 'opt' on its Hessian (positive
# definite; NULL otherwise) and the gradient there, halved until fn falls:
# list(par, value, counts), or NULL where no step lowers fn.
.newton_finish <- function(opt, fn, gr) {
  h <- (opt$hessian + t(opt$hessian)) / 2
  r <- tryCatch(chol(h), error = function(e) NULL)
  g <- gr(opt$par)
  if (is.null(r) || !all(is.finite(g))) return(NULL)
  step <- drop(backsolve(r, forwardsolve(t(r), g)))
  for (k in 0:4) {
    trial <- opt$par - step
    v <- fn(trial)
    if (is.finite(v) && v < opt$value)
      return(list(par = trial, value = v, counts = c(k + 1, 1)))
    step <- step / 2
  }
  NULL
}

# Holding adaptive rules: set_frozen(frozen) of the function returned marks
# the warm state 'warm' (NULL: a rule without one) as held or searched
# again, and, unless 'keep', calls reset() (if given) so that a cached
# objective does not return a value of the other rules.
.rule_holder <- function(warm, reset) {
  force(warm)
  force(reset)
  function(frozen, keep = FALSE) {
    if (!is.null(warm)) warm$frozen <- frozen
    if (!keep && !is.null(reset)) reset()
  }
}

# Newton's method from par on fn with its exact gradient gr: each step
# solves with the Hessian formed from the gradient (optimHess(), made
# positive definite where it is not by a shift of its eigenvalues), halved
# until fn does not rise, until the step or the relative decrease of fn is
# below rounding (reltol); at most .newton_max_steps steps. Where BFGS
# creeps along a flat, curved valley (the Student t degrees of freedom
# against the dependence: hundreds of iterations), this takes a few. An
# optim()-like result, or NULL when a value or gradient is not finite or
# the steps stall (the caller then runs BFGS).
.newton_descent <- function(par, fn, gr, reltol) {
  value <- fn(par)
  g <- gr(par)
  n_fn <- 1L
  n_gr <- 1L
  if (!is.finite(value) || !all(is.finite(g))) return(NULL)
  for (i in seq_len(.newton_max_steps)) {
    h <- tryCatch(optimHess(par, fn, gr), error = function(e) NULL)
    n_gr <- n_gr + 2L * length(par)
    if (is.null(h) || !all(is.finite(h))) return(NULL)
    h <- (h + t(h)) / 2
    e <- eigen(h, symmetric = TRUE)
    floor_ev <- 1e-8 * max(abs(e$values), 1e-12)
    ev <- pmax(e$values, floor_ev)
    step <- drop(e$vectors %*% (crossprod(e$vectors, g) / ev))
    moved <- FALSE
    for (k in 0:30) {
      trial <- par - step
      v <- fn(trial)
      n_fn <- n_fn + 1L
      if (is.finite(v) && v <= value) {
        moved <- TRUE
        break
      }
      step <- step / 2
    }
    if (!moved) break
    decrease <- value - v
    par <- trial
    value <- v
    g <- gr(par)
    n_gr <- n_gr + 1L
    if (!all(is.finite(g))) return(NULL)
    if (max(abs(step)) < 1e-10 * max(1, max(abs(par))) ||
        decrease <= reltol * (abs(value) + reltol)) {
      return(list(par = par, value = value,
                  counts = c("function" = n_fn, gradient = n_gr),
                  convergence = 0L))
    }
  }
  NULL
}
.newton_max_par <- 12L
.newton_max_steps <- 30L

# The centres and scales that an adaptive rule's warm start holds now (NULL
# for a rule without one, or before its first search).
.rules_now <- function(rule) {
  warm <- if (inherits(rule, "adaptive_rule")) rule$warm
  if (!is.environment(warm) || is.null(warm$scale)) return(NULL)
  list(centre = warm$centre, scale = warm$scale,
       row_centre = warm$row_centre, row_scale = warm$row_scale)
}

# f() with the adaptive rules of 'rule' held: its warm start frozen at the
# centres and scales 'held' (by default those it holds now), and restored as
# it was afterwards. The evaluations of a difference quotient then differ in
# the parameters alone, not in the rules' searches.
.with_rules_held <- function(rule, f, held = .rules_now(rule)) {
  warm <- if (inherits(rule, "adaptive_rule")) rule$warm
  if (!is.environment(warm) || is.null(held)) return(f())
  old <- list(centre = warm$centre, scale = warm$scale, frozen = warm$frozen,
              row_centre = warm$row_centre, row_scale = warm$row_scale)
  on.exit({
    warm$centre <- old$centre
    warm$scale <- old$scale
    warm$frozen <- old$frozen
    warm$row_centre <- old$row_centre
    warm$row_scale <- old$row_scale
  })
  warm$centre <- held$centre
  warm$scale <- held$scale
  # (the bi-factor model's row rules, where the warm start keeps them)
  warm$row_centre <- held$row_centre
  warm$row_scale <- held$row_scale
  warm$frozen <- TRUE
  f()
}

# Rounds of optimisation under adaptive rules held fixed (.optimise()), and
# the change of the negative log-likelihood, when the rules are searched
# again at the estimates, below which no further round is run.
.max_rule_rounds <- 5L
# Relative tolerance of the optimiser's first run, under rules that follow
# the parameters.
.follow_reltol <- 1e-6
.rule_change_tol <- 1e-6

# Inverse of a Hessian with a warning when it is not positive definite.
.hessian_inverse <- function(h) {
  if (!length(h)) return(h)
  out <- tryCatch(chol2inv(chol(h)), error = function(e) NULL)
  if (is.null(out)) {
    warning("the Hessian is not positive definite; standard errors are NA",
            call. = FALSE)
    out <- matrix(NA_real_, nrow(h), ncol(h))
  }
  out
}

# Covariance of g(a) from that of a, with J the Jacobian dg/da.
.delta_vcov <- function(v, jac) {
  if (!length(v)) return(v)
  jac %*% v %*% t(jac)
}

# Function value and gradient from one evaluation: fn and gr of optim()
# share the last evaluation through a small cache. A gradient that eval()
# returns as a function is called (once) when gr asks for it.
.cached_objective <- function(eval) {
  last_a <- NULL
  last <- NULL
  get <- function(a) {
    if (is.null(last_a) || length(a) != length(last_a) || any(a != last_a)) {
      last <<- eval(a)
      last_a <<- a
    }
    last
  }
  list(fn = function(a) {
         v <- get(a)$value
         if (is.finite(v)) v else Inf
       },
       gr = function(a) {
         g <- get(a)$gradient
         if (is.function(g)) {
           g <- g()
           last$gradient <<- g
         }
         # no gradient where the value is not finite: NaN in each element,
         # so that a Hessian taken by differences there is not a number
         # (and the standard errors NA) rather than of the wrong length
         if (is.null(g)) g <- rep(NaN, length(a))
         g
       },
       reset = function() last_a <<- NULL)
}

# Warnings of a fit. A fit keeps in its element 'warnings' (text) every
# reason why its estimates or standard errors cannot be trusted; any step may
# add one, and the fitting function issues them once, at its end, so that
# print() can repeat them.

# Evaluates 'expr', keeping the warnings it raises instead of letting them
# through. Returns list(value, warnings).
.collect_warnings <- function(expr) {
  caught <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    caught <<- c(caught, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = caught)
}

.issue_warnings <- function(fit) {
  for (w in unique(fit$warnings)) warning(w, call. = FALSE)
  invisible(fit)
}

# Marks the standard error of coefficient 'label' as untrusted: its row and
# column of vcov become NA and the reason joins the fit's warnings.
.untrusted_se <- function(fit, label, reason) {
  fit$vcov[label, ] <- NA_real_
  fit$vcov[, label] <- NA_real_
  fit$warnings <- c(fit$warnings, paste0(
    reason, "; its standard error is not valid and is reported as NA"))
  fit
}

# A log-likelihood that is not a finite number: the fit failed.
.loglik_warnings <- function(loglik) {
  if (is.finite(loglik)) return(character(0))
  paste0("the log-likelihood at the estimates is ", format(loglik),
         ": the fit failed and its estimates mean nothing")
}

# Layouts of the clusters under which the dependence within clusters cannot
# be told apart from the margins: one cluster (one draw of the cluster
# factor), or clusters of one row each (no two rows share a factor).
.layout_warnings <- function(structure, cells_per_row = 1L,
                             row_independent = FALSE) {
  if (structure$n_clusters == 1L)
    return(paste("the data form a single cluster: the dependence within",
                 "clusters is not identified (one draw of the cluster factor",
                 "cannot be told from the margin), and the copula estimates",
                 "and standard errors are meaningless"))
  # clusters of one row are fine where the row's several cells are linked
  # by the cluster factor alone (an independent row level: the one-factor
  # model of items, a person a cluster of one row of responses)
  if (all(diff(structure$cluster_start) == 1L) &&
      !(cells_per_row >= 2L && row_independent))
    return(if (cells_per_row >= 2L)
      paste("every cluster has a single row: the cluster factor and the row",
            "factor link the same cells of each row and are not told apart,",
            "so the copula estimates and standard errors of the two levels",
            "are meaningless; with one row per cluster, make the row level",
            "independent (family_row = \"independence\")")
    else paste("every cluster has a single row: the dependence within",
               "clusters is not identified, and the copula estimates and",
               "standard errors are meaningless"))
  character(0)
}

# Values that each family's unconstrained scale (.par_scale) approaches
# without reaching: the finite bounds of its parameter.
.par_limits <- function(code) {
  upper <- unname(.par_upper[as.character(code)])
  switch(as.character(code),
    "0" = , "1" = , "9" = c(-1, 1),
    "2" = , "7" = , "8" = c(0, upper),
    "3" = c(-upper, upper),
    "4" = , "5" = c(1, upper),
    "6" = c(1e-20, 1e20),
    NULL)
}

# Distance from a bound below which an estimate counts as sitting at the
# bound: 1e-4 on the parameter's own scale for the bounds of size at most 1
# (correlations at +-1, FGM at +-1, no dependence at 0 or 1), and 0.1 % of
# the bound for the larger ones (Joe and Gumbel theta within 0.1 of 100,
# Clayton within 0.2 of 200, Frank within 0.8 of +-800, Plackett beyond
# 0.999e20). The large bounds are artificial ends of parameters that go on
# to infinity, which the unconstrained scales (.par_scale) approach as
# lower + span / (1 + e^-a): an estimate whose likelihood still rises
# towards such a bound stops where the optimiser's steps in a no longer
# change the value, anywhere from about 1e-4 to 1e-1 below a bound of 100,
# and its standard error from the Hessian there is meaningless.
.bound_tolerance <- 1e-4
.bound_tolerance_relative <- 1e-3

# The distance from each bound 'limits' within which an estimate is at it.
.bound_distance <- function(limits)
  ifelse(abs(limits) > 1, .bound_tolerance_relative * abs(limits),
         .bound_tolerance)

# Estimates of fitted pair copulas 'specs' (coefficients 'labels') at a
# bound of their family: their standard errors are not valid. At one of the
# large bounds (beyond 1 in size) an estimate also counts as at the bound
# when it lies within one standard error of it: the likelihood does not
# tell it from the bound, and the standard error from its curvature there
# says nothing (Gumbel theta = 99.5 with a standard error of 394).
.flag_bounds <- function(fit, specs, labels) {
  for (i in seq_along(specs)) {
    s <- specs[[i]]
    limits <- .par_limits(s$family)
    distance <- abs(s$par - limits)
    se <- if (labels[i] %in% rownames(fit$vcov))
      suppressWarnings(sqrt(fit$vcov[labels[i], labels[i]]))
    near <- distance < .bound_distance(limits)
    within_se <- !near & abs(limits) > 1 &
      (length(se) == 1L && is.finite(se)) & distance < if (length(se)) se else 0
    hit <- which(near | within_se)
    if (length(hit))
      fit <- .untrusted_se(fit, labels[i], paste0(
        "the estimate of ", labels[i], " (", format(s$par, digits = 6),
        ") is at the bound ", limits[hit[1L]], " of the ",
        .family_table$label[s$family + 1L], " family's parameter",
        if (within_se[hit[1L]]) paste0(
          " (within its standard error, ", format(se, digits = 3),
          ", of it: the likelihood does not tell it from the bound)")))
  }
  fit
}
