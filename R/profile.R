# Profile-likelihood intervals: for a coefficient, the values at which the
# log-likelihood maximised over the other parameters, with the coefficient
# held, falls qchisq(level, 1) / 2 below its maximum.

# The objective of a joint fit with regression margins as a function of the
# parameters on the optimiser's scales, with their values at the estimates
# and, per coefficient, its position there and the map from that scale to
# the coefficient (NULL for a coefficient that is a function of several of
# the optimiser's parameters, as the cut-points of an ordinal margin are).
# Returns list(eval, has_grad, theta, map, rule, symmetric): 'symmetric'
# names the copula coefficients whose likelihood does not change with the
# sign of the dependence.
.profile_objective <- function(fit) {
  .nested_unsupported(fit, "confint(method = \"profile\")")
  joint <- startsWith(fit$method, "joint")
  regression <- if (inherits(fit, "fit_bifactor"))
    !is.null(fit$margins[[1L]]$model) else .has_margin_model(fit)
  if (!regression || !joint)
    .stop_arg("confint(method = \"profile\") needs a joint fit with ",
              "regression margins (a formula and method = \"joint\"); this ",
              "fit is ", if (!regression) "of responses with the older margins"
              else "a two-stage fit")
  if (isTRUE(fit$row_equal))
    .stop_arg("confint(method = \"profile\") is not available for fits ",
              "with row_equal = TRUE; use method = \"wald\"")
  q <- fit$quadrature
  rule <- if (inherits(q, "adaptive_rule"))
    .make_rule("adaptive", q$n_nodes,
               if (!is.null(q$row)) q$row$n_nodes else .default_row_nodes)
    else q
  est <- fit$coefficients
  identity <- list(to = function(a) a, from = function(p) p,
                   deriv = function(a) rep(1, length(a)))
  log_scale <- list(to = exp, from = log, deriv = exp)
  # the margin's coefficients that are one of its parameters, as they are
  # or as their exponential
  margin_scales <- function(m) {
    nat <- m$model$natural(m$theta, m$d)
    jac <- nat$jacobian
    lapply(seq_along(nat$est), function(j) {
      k <- which(jac[j, ] != 0)
      if (length(k) != 1L || sum(jac[, k] != 0) != 1L) return(NULL)
      if (isTRUE(all.equal(nat$est[[j]], m$theta[k])) && jac[j, k] == 1)
        return(list(index = k, scale = identity))
      if (isTRUE(all.equal(nat$est[[j]], exp(m$theta[k]))))
        return(list(index = k, scale = log_scale))
      NULL
    })
  }
  if (inherits(fit, "fit_1factor")) {
    m <- fit$margin
    spec <- fit$copula
    names_margin <- names(m$model$natural(m$theta, m$d)$est)
    df_free <- spec$family == 1L &&
      .copula_df_name(names_margin) %in% names(est)
    part <- .free_margin(m$model, m$d, m$theta)
    objective <- .joint_objective(part, spec, df_free, fit$structure, rule)
    scale <- .par_scale(spec$family)
    theta <- c(m$theta, if (!is.null(scale)) scale$from(spec$par),
               if (df_free) .df_scale()$from(spec$par2))
    map <- margin_scales(m)
    if (!is.null(scale))
      map <- c(map, list(list(index = length(m$theta) + 1L, scale = scale)))
    if (df_free)
      map <- c(map, list(list(index = length(m$theta) + 2L,
                              scale = .df_scale())))
    names(map) <- names(est)
    return(list(eval = objective$eval, has_grad = objective$has_grad,
                theta = theta, map = map, rule = rule,
                symmetric = if (!is.null(scale) &&
                                spec$family %in% .sign_symmetric)
                  .par_name(spec$family)))
  }
  margins <- fit$margins
  responses <- names(margins)
  parts <- lapply(margins, function(m) .free_margin(m$model, m$d, m$theta))
  copula <- .bifactor_copula_map(fit$copula_cluster, fit$copula_row,
                                 responses)
  objective <- .bifactor_joint_objective(parts, copula, fit$structure, rule,
                                         fit$scores$present)
  n_margin <- vapply(margins, function(m) length(m$theta), integer(1))
  offsets <- cumsum(n_margin) - n_margin
  map <- unlist(unname(Map(function(m, off) lapply(margin_scales(m),
    function(x) if (!is.null(x)) list(index = x$index + off, scale = x$scale)),
    margins, offsets)), recursive = FALSE)
  specs <- c(fit$copula_cluster, fit$copula_row)
  free <- vapply(specs, function(s) s$family != 10L, logical(1))
  map <- c(map, Map(function(s, j) list(index = sum(n_margin) + j,
                                        scale = .par_scale(s$family)),
                    specs[free], seq_len(sum(free))))
  names(map) <- names(est)
  symmetric <- copula$labels[vapply(specs[free], function(s)
    s$family %in% .sign_symmetric, logical(1))]
  list(eval = objective$eval, has_grad = objective$has_grad,
       theta = c(unlist(lapply(margins, `[[`, "theta")), copula$start),
       map = map, rule = rule, symmetric = symmetric)
}

# Profile-likelihood limits of the coefficients 'parm' of a fit at
# confidence 'level': a matrix as confint() returns.
.profile_confint <- function(fit, parm, level) {
  prof <- .profile_objective(fit)
  bad <- parm[vapply(prof$map[parm], is.null, logical(1))]
  if (length(bad))
    .stop_arg("'parm': no profile for ", paste(bad, collapse = ", "),
              " (a function of several of the parameters the fit optimises, ",
              "as the cut-points of an ordinal margin are); use method = ",
              "\"wald\"")
  progress <- .progress("confint(method = \"profile\")")
  limit <- stats::qchisq(level, 1) / 2
  res <- .collect_warnings({
    v_hat <- .profile_value(prof, NULL, NULL, progress)$value
    prof$hessian <- .profile_hessian(prof)
    se <- sqrt(diag(fit$vcov))
    out <- t(vapply(parm, function(p) {
      mp <- prof$map[[p]]
      .profile_limits(prof, mp$index, se[[p]] / mp$scale$deriv(
        prof$theta[mp$index]), v_hat, limit, p %in% prof$symmetric,
        progress, mp$scale$to)
    }, numeric(2)))
  })
  progress$done()
  for (w in unique(res$warnings))
    warning("confint(method = \"profile\"): ", w, call. = FALSE)
  res$value
}

# The negative log-likelihood minimised over all parameters but the
# k-th, held at t (k NULL: the value at the estimates), from 'start' (the
# other parameters). Returns list(value, par) with par the other
# parameters at the minimum.
.profile_value <- function(prof, k, t, progress, start = NULL,
                           t_start = prof$theta[k]) {
  theta <- prof$theta
  if (is.null(k)) {
    v <- prof$eval(theta)$value
    return(list(value = v, par = theta))
  }
  theta[k] <- t
  if (is.null(start)) start <- theta[-k]
  if (length(theta) == 1L)
    return(list(value = prof$eval(theta)$value, par = numeric(0)))
  obj <- .cached_objective(function(x) {
    progress$tick("profile value ", format(t, digits = 6))
    th <- theta
    th[-k] <- x
    r <- prof$eval(th)
    list(value = r$value, gradient = if (!is.null(r$gradient))
      r$gradient[-k])
  })
  h <- prof$hessian
  if (!is.null(h)) {
    # the other parameters' maximum moves with the held one as the
    # quadratic approximation at the estimates says; chord steps from there
    h_other <- h[-k, -k, drop = FALSE]
    start <- start - solve(h_other, h[-k, k]) * (t - t_start)
    opt <- .profile_chord(obj, unname(start), h_other, prof$rule)
    if (!is.null(opt)) return(opt)
  }
  ctrl <- list(ndeps = rep(1e-4, length(start)))
  opt <- .optimise(unname(start), obj$fn, if (prof$has_grad) obj$gr, ctrl,
                   progress, prof$rule, obj$reset, hessian = FALSE,
                   follow = FALSE)
  list(value = opt$value, par = opt$par)
}

# The Hessian of the objective at the estimates under the rules searched
# there (the numerical derivative of the analytic gradient), for the chord
# steps of .profile_chord(); NULL without a gradient or where it is not
# positive definite.
.profile_hessian <- function(prof) {
  if (!prof$has_grad || length(prof$theta) < 2L) return(NULL)
  obj <- .cached_objective(prof$eval)
  set_frozen <- .rule_holder(if (inherits(prof$rule, "adaptive_rule"))
    prof$rule$warm, obj$reset)
  on.exit(set_frozen(FALSE))
  set_frozen(FALSE)
  obj$fn(prof$theta)  # the rules searched at the estimates, then held
  set_frozen(TRUE, keep = TRUE)
  h <- tryCatch(optimHess(prof$theta, obj$fn, obj$gr),
                error = function(e) NULL)
  if (is.null(h) || !all(is.finite(h))) return(NULL)
  h <- (h + t(h)) / 2
  if (is.null(tryCatch(chol(h), error = function(e) NULL))) return(NULL)
  h
}

# Minimises obj (a .cached_objective() with a gradient) from 'start' by
# chord steps, Newton steps on the fixed matrix h (the Hessian at the
# estimates, which changes little along the profile), each halved until it
# lowers the value; under adaptive rules searched at the start and held
# (as .optimise() holds them), searched again at the end, and the steps
# repeated while that changes the value by more than .rule_change_tol.
# Stops when the decrease the next step predicts is below
# .profile_chord_tol. Returns list(par, value), or NULL where the steps
# fail (the caller then runs the quasi-Newton optimiser).
.profile_chord <- function(obj, start, h, rule) {
  set_frozen <- .rule_holder(if (inherits(rule, "adaptive_rule"))
    rule$warm, obj$reset)
  on.exit(set_frozen(FALSE))
  x <- start
  set_frozen(FALSE)
  v <- obj$fn(x)  # the rules searched at the start, kept
  for (round in seq_len(.max_rule_rounds)) {
    set_frozen(TRUE, keep = TRUE)
    converged <- FALSE
    for (i in seq_len(.profile_chord_steps)) {
      g <- obj$gr(x)
      if (!is.finite(v) || is.null(g) || !all(is.finite(g))) return(NULL)
      step <- solve(h, g)
      if (sum(g * step) / 2 < .profile_chord_tol) {
        converged <- TRUE
        break
      }
      lambda <- 1
      repeat {
        x_new <- x - lambda * step
        v_new <- obj$fn(x_new)
        if (is.finite(v_new) && v_new <= v) break
        lambda <- lambda / 4
        if (lambda < 1e-3) return(NULL)
      }
      x <- x_new
      v <- v_new
    }
    if (!converged) return(NULL)
    set_frozen(FALSE)
    searched <- obj$fn(x)  # the rules searched at the end, kept
    changed <- abs(searched - v)
    v <- searched
    if (is.finite(changed) && changed <= .rule_change_tol) break
  }
  list(par = x, value = v)
}
.profile_chord_steps <- 25L
.profile_chord_tol <- 1e-9

# Both limits of the k-th parameter (on its unconstrained scale a, standard
# error se_a there), mapped by 'to' to the coefficient's scale: where the
# signed root of twice the profile's rise above v_hat, z(a) = sign(a -
# a_hat) sqrt(2 (profile(a) - v_hat)), reaches -+ sqrt(2 limit). z is close
# to linear in a, so that secant steps from the Wald limit find it in a few
# profile values; where they do not, the limit is bracketed outwards and
# found by uniroot(). For a copula whose likelihood does not change with
# the sign of its dependence (symmetric), the lower limit is the bound of
# no dependence when the profile stays below the limit down to it.
.profile_limits <- function(prof, k, se_a, v_hat, limit, symmetric,
                            progress, to) {
  a_hat <- prof$theta[k]
  target <- sqrt(2 * limit)
  step <- if (is.finite(se_a) && se_a > 0) target * se_a
    else 0.5 * max(1, abs(a_hat))
  start <- prof$theta[-k]
  t_start <- a_hat
  # z(a) as above, warm-started from the last profile point
  z_at <- function(t) {
    at <- .profile_value(prof, k, t, progress, start, t_start)
    if (all(is.finite(at$par))) {
      start <<- at$par
      t_start <<- t
    }
    rise <- max(at$value - v_hat, 0)
    if (!is.finite(rise)) return(NA_real_)
    sign(t - a_hat) * sqrt(2 * rise)
  }
  side <- function(s) {
    start <<- prof$theta[-k]
    t_start <<- a_hat
    want <- s * target
    floor0 <- symmetric && s < 0
    # secant steps from (a_hat, 0) and the Wald limit
    t0 <- a_hat
    z0 <- 0
    t1 <- a_hat + s * step
    if (floor0 && t1 < 0) t1 <- 0
    z1 <- z_at(t1)
    for (i in 1:12) {
      if (!is.finite(z1)) break
      if (abs(z1 - want) < 1e-3 * target) return(to(t1))
      if (floor0 && t1 <= 0 && z1 > want) return(to(0))
      if (z1 == z0) break
      t2 <- t1 + (want - z1) * (t1 - t0) / (z1 - z0)
      if (!is.finite(t2) || sign(t2 - a_hat) != s) break
      if (floor0 && t2 < 0) t2 <- 0
      t0 <- t1
      z0 <- z1
      t1 <- t2
      z1 <- z_at(t1)
    }
    # bracketing outwards, then uniroot()
    inner <- a_hat
    z_inner <- 0
    h <- step
    for (i in 1:8) {
      outer <- a_hat + s * h
      if (floor0 && outer <= 0) outer <- 0
      z_outer <- z_at(outer)
      if (floor0 && outer == 0 && is.finite(z_outer) && z_outer > want)
        return(to(0))
      if (is.finite(z_outer) && s * z_outer >= target) {
        r <- stats::uniroot(function(t) {
          z <- z_at(t)
          if (is.finite(z)) z - want else s * target
        }, sort(c(inner, outer)), tol = 1e-4 * step)
        return(to(r$root))
      }
      if (!is.finite(z_outer) || (floor0 && outer == 0)) break
      inner <- outer
      z_inner <- z_outer
      h <- 2 * h
    }
    warning("the profile of a parameter did not reach the limit within ",
            "the range searched; its limit is NA", call. = FALSE)
    NA_real_
  }
  sort(c(side(-1), side(1)), na.last = TRUE)
}
