# The one-factor model with a regression margin: the objective (negative
# log-likelihood and its gradient in all parameters) and its maximisation,
# jointly in margin and copula parameters or in two stages.
#
# Parameters theta = c(margin (unconstrained, as the margin model has them),
# a (the copula parameter on its .par_scale()), b (Student t degrees of
# freedom on .df_scale(), when estimated)).

# A margin as the objective sees it: 'n_par' free parameters starting at
# 'start', scores(theta, deriv) giving the scores of the margin model at
# theta (with their derivatives when deriv is TRUE; computed on the distinct
# rows of d, .scores_function()), 'discrete', and 'native': the model data
# as the native objective reads them (.native_margin_data(); NULL where it
# is switched off).
.free_margin <- function(model, d, theta) {
  rows <- .distinct_rows(d)  # found once for both
  list(n_par = length(theta), start = theta, discrete = model$discrete,
       scores = .scores_function(model, d, rows),
       native = .native_margin_data(model, d, rows))
}

# A margin held at its scores s (two-stage fits): no free parameters.
.fixed_margin <- function(s, discrete) {
  list(n_par = 0L, start = numeric(0), discrete = discrete,
       scores = function(theta, deriv) s)
}

# The copula of parameter vector theta: its parameter from element n_margin
# + 1 (none for the independence copula), its degrees of freedom from the
# next element when df_free.
.copula_at <- function(spec, theta, n_margin, scale, df_free) {
  if (!is.null(scale)) spec$par <- scale$to(theta[n_margin + 1L])
  if (df_free) spec$par2 <- .df_scale()$to(theta[n_margin + 2L])
  spec
}

# The copula part of the negative log-likelihood at scores s (list of the
# margin model's scores) for copula spec, with (want_grad) its derivative in
# the copula parameter and each row's derivatives in its scores. For
# continuous data the margin densities are left out (the engine sees density
# 1); for discrete data the probabilities of the rows are included. The
# clusters' prior weights (structure$weights) weigh the value and every
# derivative.
.copula_part <- function(spec, s, discrete, structure, rule, want_grad,
                         want_rows) {
  n <- length(if (discrete) s$u_upper else s$u)
  if (spec$family == 10L) {
    # independence: the rows' probabilities alone
    if (!discrete) return(list(value = 0, par_grad = 0, row_upper = numeric(n),
                               row_lower = numeric(n)))
    w <- .row_weights(structure)
    out <- list(value = -.weighted_sum(log(s$prob), w), par_grad = 0,
                row_upper = -1 / s$prob,
                row_lower = ifelse(s$u_lower > 0, 1 / s$prob, 0))
    if (!is.null(w)) {
      out$row_upper <- ifelse(w == 0, 0, w * out$row_upper)
      out$row_lower <- ifelse(w == 0, 0, w * out$row_lower)
    }
    return(out)
  }
  u <- if (discrete) s$u_upper else s$u
  # a lowest category's probability can exceed its score by rounding
  f <- if (discrete) .clamp_discrete_prob(s$prob, u) else rep(1, n)
  u_bar <- if (discrete) s$u_upper_bar
  if (!(spec$family %in% .m1f_families)) {
    zero <- numeric(n)
    return(list(value = .negloglik_1factor(
      spec, u, f, if (!discrete) list(zero, zero, zero, zero), structure,
      rule, u_bar)$value))
  }
  none <- matrix(0, 0L, 2L)
  res <- .m1f_evaluate(u, f, none, none, 0L, !discrete, FALSE, spec,
                       structure, rule, u_bar, want_row_grad = want_rows)
  list(value = res$negloglik, par_grad = res$par_grad,
       row_upper = res$row_grad_upper, row_lower = res$row_grad_lower)
}

# Step in b (log scale of the degrees of freedom) of the central difference
# that gives the derivative in the degrees of freedom: the error, of order
# step^2 times the third derivative, is far below the optimiser's tolerance.
.df_step <- 1e-4

# Negative log-likelihood of the one-factor model with margin 'part' (see
# .free_margin()) at theta, and its gradient: in the margin parameters by the
# chain rule from the engine's row derivatives (one engine call), in the
# copula parameter from the engine, in the degrees of freedom by a central
# difference. Returns list(eval, lazy, base, value, has_grad, scale,
# df_free): eval(theta) gives list(value, gradient), lazy(theta) the same
# with a gradient formed only when it is asked for (.with_df_difference()),
# base(theta) the same without the degrees of freedom's element,
# value(theta) the value alone; 'has_grad' says whether the gradient is
# available (else optim() takes finite differences). A free margin with
# native model data under a copula with derivative kernels is evaluated in
# one native call (.c_margin1factor_objective()): margin scores, copula
# part and chain rule together.
.joint_objective <- function(part, spec, df_free, structure, rule,
                             df_native = TRUE) {
  n_margin <- part$n_par
  scale <- .par_scale(spec$family)
  analytic <- spec$family %in% c(.m1f_families, 10L)
  if (!is.null(part$native) && n_margin > 0L &&
      spec$family %in% .m1f_families)
    return(.native_joint_objective(part, spec, df_free, structure, rule,
                                   scale, df_native))
  value_at <- function(theta, want_grad) {
    s <- part$scores(theta[seq_len(n_margin)], want_grad && n_margin > 0L)
    copula <- .copula_at(spec, theta, n_margin, scale, df_free)
    res <- .copula_part(copula, s, part$discrete, structure, rule, want_grad,
                        want_grad && n_margin > 0L)
    value <- res$value - if (part$discrete) 0 else
      .weighted_sum(s$log_density, row_weights)
    list(value = value, s = s, res = res)
  }
  row_weights <- .row_weights(structure)
  base <- function(theta) {
    at <- value_at(theta, analytic)
    if (!analytic || !is.finite(at$value))
      return(list(value = at$value, gradient = NULL))
    s <- at$s
    res <- at$res
    grad <- numeric(0)
    if (n_margin > 0L) {
      grad <- if (part$discrete)
        colSums(res$row_upper * s$du_upper + res$row_lower * s$du_lower)
      else colSums(res$row_upper * s$du) -
        .weighted_sum(s$dlog_density, row_weights)
    }
    if (!is.null(scale))
      grad <- c(grad, res$par_grad * scale$deriv(theta[n_margin + 1L]))
    list(value = at$value, gradient = unname(grad))
  }
  value <- function(theta) value_at(theta, FALSE)$value
  list(eval = .with_df_difference(base, value, df_free, lazy = FALSE, rule),
       lazy = .with_df_difference(base, value, df_free, lazy = TRUE, rule),
       base = base, value = value, has_grad = analytic, scale = scale,
       df_free = df_free)
}

# .joint_objective() by the native objective of part$native.
# The Student t degrees of freedom, when estimated, take their derivative
# from the same native call (with the copula parameter's); with df_native
# FALSE from the central difference of .with_df_difference().
.native_joint_objective <- function(part, spec, df_free, structure, rule,
                                    scale, df_native = TRUE) {
  n_margin <- part$n_par
  margin <- seq_len(n_margin)
  df_native <- df_native && df_free && !is.null(scale)
  at <- function(theta, want_grad)
    .c_margin1factor_objective(part$native, theta[margin],
                               .copula_at(spec, theta, n_margin, scale,
                                          df_free),
                               structure, rule, want_grad,
                               want_df_grad = want_grad && df_native)
  base <- function(theta) {
    res <- at(theta, TRUE)
    value <- res$negloglik
    if (!is.finite(value)) return(list(value = value, gradient = NULL))
    grad <- res$gradient
    if (!is.null(scale))
      grad <- c(grad, res$par_grad * scale$deriv(theta[n_margin + 1L]))
    if (df_native)
      grad <- c(grad, res$df_grad * .df_scale()$deriv(theta[n_margin + 2L]))
    list(value = value, gradient = grad)
  }
  value <- function(theta) at(theta, FALSE)$negloglik
  df_difference <- df_free && !df_native
  list(eval = .with_df_difference(base, value, df_difference, lazy = FALSE, rule),
       lazy = .with_df_difference(base, value, df_difference, lazy = TRUE, rule),
       base = base, value = value, has_grad = TRUE, scale = scale,
       df_free = df_free)
}

# The objective eval(theta) from base(theta) (value and gradient without the
# element of the degrees of freedom, the last parameter) and value(theta):
# with df_free that element is added by a central difference of value(). A
# lazy gradient is a function that adds it, which .cached_objective() calls
# only when the optimiser asks for the gradient (not at every point of a line
# search). Under an adaptive rule the difference is taken under the rules
# that base(theta) used, held (.with_rules_held()), as the other elements
# are: rules searched again at each side would move the value by their
# search's tolerance, which the small step turns into noise of the
# gradient that stalls the optimiser.
.with_df_difference <- function(base, value, df_free, lazy, rule = NULL) {
  if (!df_free) return(base)
  function(theta) {
    at <- base(theta)
    if (is.null(at$gradient)) return(at)
    grad <- at$gradient
    held <- .rules_now(rule)
    at$gradient <- function() {
      k <- length(theta)
      up <- theta
      down <- theta
      up[k] <- up[k] + .df_step
      down[k] <- down[k] - .df_step
      c(grad, .with_rules_held(rule, function()
        (value(up) - value(down)) / (2 * .df_step), held))
    }
    if (!lazy) at$gradient <- at$gradient()
    at
  }
}

# Maximises the likelihood over theta from the two-stage start: the margin
# at part$start, the copula parameter by a 1-D search with the margin held
# there (.start_par()), the degrees of freedom at df0. Returns the optimiser's
# result with the Hessian (see .optimise()), the sign of the dependence
# folded to positive where only its size is identified. start_theta (the
# estimates of a fit with fewer nodes) replaces that start: the optimiser
# then runs from it under rules held at once.
.optimise_joint <- function(part, spec, df_free, df0, structure, rule,
                            control, progress, shards = NULL,
                            start_theta = NULL) {
  objective <- .joint_objective(part, spec, df_free, structure, rule)
  if (!is.null(shards)) objective <- .shard_objective(objective, shards, rule)
  scale <- objective$scale
  n_margin <- part$n_par
  start <- part$start
  near <- FALSE
  if (!is.null(start_theta) && length(start_theta) ==
      n_margin + !is.null(scale) + df_free) {
    start <- start_theta
  } else if (!is.null(scale)) {
    start_theta <- NULL
    s0 <- if (is.null(shards)) part$scores(start, FALSE)
    # from the workers' sums over their clusters in a sharded fit
    a0 <- if (!part$discrete && spec$family == 0L) {
      if (is.null(shards))
        .gaussian_moment_estimate(.gaussian_moment_stats(s0$u, structure),
                                  scale)
      else .shard_moment_estimate(shards, scale)
    }
    near <- !is.null(a0)
    if (!near) {
      with_df <- if (df_free) .with_df(spec, df0) else spec
      nll <- if (!is.null(shards)) .shard_start_value(shards, rule) else
        function(copula)
          .copula_part(copula, s0, part$discrete, structure, rule, FALSE, FALSE)
      a0 <- .start_par(with_df, scale, nll)
    }
    start <- c(start, a0)
    if (df_free) start <- c(start, .df_scale()$from(df0))
  } else {
    start_theta <- NULL
    if (df_free) start <- c(start, .df_scale()$from(df0))
  }
  obj <- .cached_objective(objective$lazy)
  if (!length(start)) {
    return(list(par = numeric(0), value = obj$fn(start), counts = c(0, 0),
                convergence = 0L, hessian = matrix(0, 0, 0), copula = spec,
                scale = scale))
  }
  opt <- if (near && objective$has_grad) .newton_near(start, obj, rule, progress)
  if (is.null(opt)) {
    opt <- .optimise(start, obj$fn, if (objective$has_grad) obj$gr, control,
                     progress, rule, obj$reset, follow = is.null(start_theta))
    if (objective$has_grad) opt <- .newton_polish(opt, obj, rule)
  }
  if (!is.null(scale)) opt <- .fold_sign(opt, n_margin + 1L, spec$family)
  opt$copula <- .copula_at(spec, opt$par, n_margin, scale, df_free)
  opt$scale <- scale
  opt
}

# Starting value of the Gaussian copula's parameter (on its unconstrained
# scale) for continuous data with scores u: under the Gaussian copula the
# normal scores x = qnorm(u) of a cluster are rho Z + sqrt(1 - rho^2) E with
# Z and E standard normal, so rho^2 is their intraclass correlation, here
# the one-way analysis-of-variance estimate (MSB - MSW) / (MSB + (n0 - 1)
# MSW), kept within the family's bracket. Near the maximum, so that the
# optimiser need not follow the adaptive rules from far. NULL (no moment
# start) with a score at 0 or 1, or without two clusters and a cluster of
# two rows.
.gaussian_moment_start <- function(u, structure, scale)
  .gaussian_moment_estimate(.gaussian_moment_stats(u, structure), scale)

# The statistics of the moment start from scores u of the clusters of
# 'structure': each cluster's size and mean of the normal scores (in cluster
# order), their sum of squares about the cluster means ('within') and the
# mean of all of them ('grand'). NULL with a score at 0 or 1.
.gaussian_moment_stats <- function(u, structure) {
  x <- qnorm(u)[structure$row_index + 1L]
  if (!all(is.finite(x))) return(NULL)
  size <- diff(structure$cluster_start)
  id <- rep.int(seq_len(structure$n_clusters), size)
  mean_g <- (rowsum(x, id, reorder = FALSE) / size)[, 1L]
  list(size = size, mean = unname(mean_g), within = sum((x - mean_g[id])^2),
       grand = mean(x))
}

# The moment start from the statistics of .gaussian_moment_stats(); NULL
# without them.
.gaussian_moment_estimate <- function(stats, scale) {
  if (is.null(stats)) return(NULL)
  size <- stats$size
  .gaussian_moment_icc(sum(size), length(size), sum(size^2), stats$within,
                       sum(size * (stats$mean - stats$grand)^2), scale)
}

# The moment start from the sums over clusters: n rows in k clusters, the
# sum of the squared cluster sizes, the within- and between-cluster sums of
# squares of the normal scores. NULL without two clusters or without a
# cluster of two rows.
.gaussian_moment_icc <- function(n, k, size2, within, between, scale) {
  if (k < 2L || n - k < 1L) return(NULL)
  within <- within / (n - k)
  between <- between / (k - 1L)
  n0 <- (n - size2 / n) / (k - 1L)
  icc <- (between - within) / (between + (n0 - 1) * within)
  if (!is.finite(icc)) return(NULL)
  rho <- sqrt(min(max(icc, scale$to(scale$bracket[1L])^2),
                  scale$to(scale$bracket[2L])^2))
  scale$from(rho)
}

# Newton's method from a start near the maximum (.gaussian_moment_start()),
# in place of the quasi-Newton optimiser and .newton_polish(): under
# adaptive rules searched at the start and then held, as .optimise() holds
# them, Newton steps on a Hessian taken at the start of the round (forward
# differences of the analytic gradient: it only steers the steps), kept
# while each step is at most half the one before; then the rules are
# searched again at the estimates, and while that changes the value by more
# than .rule_change_tol another round follows from there. The Hessian
# returned is that at the estimates under the rules searched there, the
# numerical derivative of the analytic gradient as optimHess() forms it
# (the standard errors come from it); the value is the adaptive one there.
# NULL when the steps fail (a Hessian that is not positive definite, steps
# that do not shrink or that raise the objective before they reach
# rounding): the caller then optimises from the start as usual.
.newton_near <- function(start, obj, rule, progress) {
  # Holding the rules that the last evaluation searched keeps its value and
  # gradient (keep = TRUE), which are those under the rules held.
  set_frozen <- .rule_holder(if (inherits(rule, "adaptive_rule")) rule$warm,
                             obj$reset)
  on.exit(set_frozen(FALSE))
  fn <- .with_progress(obj$fn, progress)
  n_fn <- 0L
  n_gr <- 0L
  value_at <- function(par) {
    n_fn <<- n_fn + 1L
    fn(par)
  }
  gradient_at <- function(par) {
    n_gr <<- n_gr + 1L
    obj$gr(par)
  }
  positive_definite <- function(h)
    if (is.null(tryCatch(chol(h), error = function(e) NULL))) NULL else h
  steering_hessian <- function(par, g) {
    h <- vapply(seq_along(par), function(i) {
      up <- par
      up[i] <- up[i] + .newton_near_difference
      (gradient_at(up) - g) / .newton_near_difference
    }, g)
    positive_definite((h + t(h)) / 2)
  }
  par <- start
  set_frozen(FALSE)
  value <- value_at(par)  # the rules searched at the start, kept
  for (round in seq_len(.max_rule_rounds)) {
    set_frozen(TRUE, keep = TRUE)
    g <- gradient_at(par)
    hessian <- if (is.finite(value) && all(is.finite(g)))
      steering_hessian(par, g)
    if (is.null(hessian)) return(NULL)
    last <- Inf
    repeat {
      # a Hessian singular to working precision: fall back to the optimiser
      step <- tryCatch(solve(hessian, g), error = function(e) NULL)
      if (is.null(step)) return(NULL)
      size <- max(abs(step))
      if (!is.finite(size) || size > 0.5 * last) return(NULL)
      if (size < .newton_polish_tol) break
      stepped <- value_at(par - step)
      if (!(stepped <= value)) {
        if (size < .newton_near_rounding) break
        return(NULL)
      }
      par <- par - step
      value <- stepped
      g <- gradient_at(par)
      last <- size
    }
    set_frozen(FALSE)
    searched <- value_at(par)  # the rules searched at the estimates, kept
    changed <- abs(searched - value)
    value <- searched
    if (is.finite(changed) && changed <= .rule_change_tol) break
  }
  set_frozen(TRUE, keep = TRUE)
  hessian <- positive_definite(optimHess(par, value_at, gradient_at))
  if (is.null(hessian)) return(NULL)
  list(par = par, value = value, counts = c("function" = n_fn, gradient = n_gr),
       convergence = 0L, hessian = hessian)
}
# Step of the forward differences of the steering Hessian.
.newton_near_difference <- 1e-4
# Size of a Newton step below which a step that does not lower the objective
# is taken for rounding: the steps have converged.
.newton_near_rounding <- 1e-5

# Newton steps on the Hessian after the quasi-Newton optimiser: BFGS stops
# on a relative change of the value, which leaves the estimates along flat
# directions of the likelihood (a scale against the dependence) some 1e-5
# from the maximum; a Newton step from there lands within rounding. Under
# adaptive rules the steps run with the rules held as searched at the
# estimates. Steps that do not lower the objective are not taken.
.newton_polish <- function(opt, obj, rule) {
  set_frozen <- .rule_holder(if (inherits(rule, "adaptive_rule")) rule$warm,
                             obj$reset)
  set_frozen(TRUE)
  on.exit(set_frozen(FALSE))
  for (i in seq_len(.newton_polish_steps)) {
    step <- tryCatch(solve(opt$hessian, obj$gr(opt$par)),
                     error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) break
    par <- opt$par - step
    value <- obj$fn(par)
    if (!(value <= opt$value)) break
    opt$par <- par
    opt$value <- value
    opt$hessian <- optimHess(par, obj$fn, obj$gr)
    if (max(abs(step)) < .newton_polish_tol) break
  }
  set_frozen(FALSE)
  opt$value <- obj$fn(opt$par)  # the rules searched at the estimates, kept
  set_frozen(TRUE)
  opt
}
.newton_polish_steps <- 3L
.newton_polish_tol <- 1e-8

.with_df <- function(spec, df) {
  spec$par2 <- df
  spec
}

# Covariance matrix of the margin's estimates from the margin alone (rows
# independent): the inverse Hessian of its negative log-likelihood, the
# numerical derivative of its analytic gradient. Two-stage fits report it;
# it ignores the dependence within clusters.
.margin_alone_vcov <- function(model, d, theta, structure, shards = NULL) {
  obj <- .cached_objective(
    if (is.null(shards)) .margin_alone_objective(model, d, theta, structure)
    else .shard_margin_alone(shards))
  .hessian_inverse(optimHess(theta, obj$fn, obj$gr))
}

# The margin's negative log-likelihood on independent rows with its
# gradient, as a function of its parameters (list(value, gradient)).
.margin_alone_objective <- function(model, d, theta, structure)
  .joint_objective(.free_margin(model, d, theta),
                   pair_copula("independence"), FALSE, structure, NULL)$eval

# Fits the one-factor model with a regression margin (model data d, margin
# model 'model'), by joint maximum likelihood or in two stages (margin from
# model$start(d) held fixed, then the copula), with the quadrature rule
# 'rule'. df: the t degrees of freedom, NULL to estimate them.
.fit_1factor_regression <- function(model, d, spec, df, method, structure,
                                    rule, control, progress, shards = NULL,
                                    start = NULL) {
  theta0 <- if (is.null(shards)) model$start(d)
    else .shard_margin_start(shards, model, d)
  df_free <- spec$family == 1L && is.null(df)
  df0 <- if (is.null(df)) 5 else df
  if (spec$family == 1L) spec$par2 <- df0
  joint <- method == "joint"
  if (!is.null(shards))
    .shard_build(shards, "fit", theta0, spec, df_free, joint)
  part <- if (!is.null(shards)) .shard_margin(model, theta0, joint)
    else if (joint) .free_margin(model, d, theta0)
    else .fixed_margin(model$scores(theta0, d, deriv = FALSE), model$discrete)
  opt <- .optimise_joint(part, spec, df_free, df0, structure, rule, control,
                         progress, shards, start_theta = start)
  # the adaptive rules of the estimates, kept with the fit
  if (!is.null(shards)) .shard_fetch_rules(shards, rule)
  n_margin <- part$n_par
  theta_margin <- if (joint) opt$par[seq_len(n_margin)] else theta0
  natural <- model$natural(theta_margin, d)
  v_theta <- .hessian_inverse(opt$hessian)
  jac <- natural$jacobian
  copula <- opt$copula
  est <- natural$est
  extra <- opt$par[setdiff(seq_along(opt$par), seq_len(n_margin))]
  if (!is.null(opt$scale)) {
    est <- c(est, setNames(copula$par, .par_name(spec$family)))
    jac_extra <- opt$scale$deriv(extra[1L])
    if (df_free) {
      est <- c(est, setNames(copula$par2, .copula_df_name(names(est))))
      jac_extra <- c(jac_extra, .df_scale()$deriv(extra[2L]))
    }
  } else {
    jac_extra <- numeric(0)
  }
  if (joint) {
    v <- .delta_vcov(v_theta, .block_diag(jac, diag(jac_extra, length(jac_extra))))
  } else {
    v_margin <- .delta_vcov(.margin_alone_vcov(model, d, theta0, structure,
                                               shards), jac)
    v_copula <- .delta_vcov(v_theta, diag(jac_extra, length(jac_extra)))
    v <- .block_diag(v_margin, v_copula)
  }
  dimnames(v) <- list(names(est), names(est))
  list(coefficients = est, vcov = v, loglik = -opt$value,
       df = length(est), copula = copula,
       margin = list(type = model$margin, link = model$link, model = model,
                     theta = theta_margin, d = d,
                     n_par = length(theta_margin)),
       scores = .regression_fit_scores(model, theta_margin, d),
       structure = structure,
       optim = opt[c("counts", "convergence", "par")],
       method = if (joint) "joint maximum likelihood of margin and copula"
         else paste("two-stage: margin alone first, then the copula by",
                    "maximum likelihood (standard errors ignore the",
                    "margin's uncertainty)"))
}

# The scores of a regression fit's margin (model data d) at its parameters
# theta, as the fit keeps them: a row's probability held at most its score,
# as the objective holds it (a lowest category's P(Y = y) can exceed
# P(Y <= y) by rounding, and u - P < 0 has no likelihood).
.regression_fit_scores <- function(model, theta, d) {
  s <- model$scores(theta, d, deriv = FALSE)
  if (model$discrete)
    list(u_upper = s$u_upper, u_lower = s$u_lower, u_upper_bar = s$u_upper_bar,
         prob = .clamp_discrete_prob(s$prob, s$u_upper), continuous = FALSE)
  else list(u_upper = s$u, u_lower = s$u, continuous = TRUE)
}

# Name of the copula's estimated t degrees of freedom among coefficients
# named 'names': "df", unless the margin has its own.
.copula_df_name <- function(names)
  if ("df" %in% names) "df (copula)" else "df"

# Block-diagonal matrix of two square (or 0 x 0) matrices.
.block_diag <- function(a, b) {
  a <- as.matrix(a)
  b <- as.matrix(b)
  out <- matrix(0, nrow(a) + nrow(b), ncol(a) + ncol(b))
  out[seq_len(nrow(a)), seq_len(ncol(a))] <- a
  out[nrow(a) + seq_len(nrow(b)), ncol(a) + seq_len(ncol(b))] <- b
  out
}
