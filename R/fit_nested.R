# The two-level factor copula model of one response in subclusters within
# clusters (pupils in classes in schools): a cluster factor V0 shared by the
# rows of a cluster, a subcluster factor V1 shared by the rows of a
# subcluster, the response linked to V0 by the copula spec_cluster and,
# given V0, to V1 by spec_sub; given both the rows are independent. It is
# the bi-factor likelihood over rows of any cells, its rows the
# subclusters and their cells the observations, all of the one response.
# With Gaussian copulas and a normal margin it is the nested
# random-intercept model.

# The nested grouping of a formula's term (1 | a/b) or of a cluster formula
# ~ a/b: list(outer = ~ a, inner = ~ a + b) (the subclusters are the
# combinations), or NULL when 'e' (the term's grouping or the formula's
# right side) is not a/b.
.nested_groups <- function(e, env) {
  e <- .unparen(e)
  if (!is.call(e) || !identical(e[[1L]], as.name("/"))) return(NULL)
  outer <- .unparen(e[[2L]])
  inner <- .unparen(e[[3L]])
  if (!is.name(outer) || !is.name(inner))
    .stop_arg("'cluster': a nested grouping a/b names two variables, the ",
              "clusters a and the subclusters b within them")
  list(outer = stats::as.formula(call("~", outer), env = env),
       inner = stats::as.formula(call("~", call("+", outer, inner)), env = env),
       label = c(as.character(outer), as.character(inner)))
}

# A formula's nested grouping term (1 | a/b): the formula without it and the
# groups of .nested_groups(), or NULL when the formula has no such term.
.split_nested_bar <- function(formula) {
  rhs <- formula[[length(formula)]]
  found <- NULL
  strip <- function(e) {
    if (.is_bar(e)) {
      bar <- .unparen(e)
      groups <- .nested_groups(bar[[3L]], environment(formula))
      if (!is.null(groups) && (identical(bar[[2L]], 1) || identical(bar[[2L]], 1L)) &&
          identical(bar[[1L]], as.name("|"))) {
        found <<- groups
        return(NULL)
      }
      return(e)
    }
    if (is.call(e) && identical(e[[1L]], as.name("+"))) {
      parts <- lapply(as.list(e)[-1L], strip)
      kept <- parts[!vapply(parts, is.null, logical(1))]
      if (!length(kept)) return(NULL)
      if (length(kept) == 1L) return(kept[[1L]])
      e[[2L]] <- kept[[1L]]
      e[[3L]] <- kept[[2L]]
      return(e)
    }
    e
  }
  fixed <- strip(rhs)
  if (is.null(found)) return(NULL)
  out <- formula
  out[[length(out)]] <- if (is.null(fixed)) 1 else fixed
  environment(out) <- environment(formula)
  c(list(formula = out), found)
}

# Fits the nested model of one response with a regression margin (the
# margin model and its data from .formula_model(), the inner clusters its
# clusters) by joint maximum likelihood, under adaptive Gauss-Hermite rules
# of n_nodes nodes for the cluster factor of each cluster and row_nodes for
# the subcluster factor of each subcluster.
.fit_nested <- function(model, outer, spec_cluster, spec_sub, n_nodes,
                        row_nodes, control, labels) {
  started <- proc.time()[["elapsed"]]
  d <- model$d
  n <- length(d$y)
  sub <- factor(model$cluster)
  sub <- factor(as.integer(sub))
  by_sub <- order(as.integer(sub))
  counts <- tabulate(as.integer(sub), nlevels(sub))
  sub_outer <- outer[by_sub][!duplicated(as.integer(sub)[by_sub])]
  structure <- .check_cluster(sub_outer, length(sub_outer))
  row_cells <- c(0L, cumsum(counts))
  rule <- gauss_hermite_adaptive(n_nodes)
  row_rule <- gauss_hermite_adaptive(row_nodes)
  part <- .free_margin(model$model, d, model$model$start(d))
  discrete <- part$discrete
  n_margin <- part$n_par
  scales <- lapply(list(spec_cluster, spec_sub), function(s) .par_scale(s$family))
  free <- !vapply(scales, is.null, logical(1))
  specs_at <- function(a) {
    out <- list(spec_cluster, spec_sub)
    out[free] <- Map(function(s, sc, x) .with_par(s, sc$to(x)), out[free],
                     scales[free], a)
    out
  }
  warm <- rep(NA_real_, structure$n_clusters)
  eval <- function(theta) {
    s <- part$scores(theta[seq_len(n_margin)], TRUE)
    specs <- specs_at(theta[n_margin + seq_len(sum(free))])
    pick <- function(disc, cont) s[[if (discrete) disc else cont]][by_sub]
    out <- .c_bifactor_negloglik_cells(
      pick("u_upper", "u"), pick("u_lower", "u"), pick("u_upper_bar", "u_bar"),
      pick("u_lower_bar", "u_bar"), rep(1, n), row_cells, integer(n), 1L,
      !discrete, .spec_arrays(specs[1L], 1L), .spec_arrays(specs[2L], 1L),
      structure$row_index, structure$cluster_start, structure$n_clusters,
      rule$z, rule$weights, warm, NA_real_, .max_newton, row_rule$z,
      row_rule$weights, TRUE, want_row_grad = TRUE)
    if (all(is.finite(out$centre))) warm <<- out$centre
    value <- out$negloglik - if (discrete) 0 else sum(s$log_density)
    gu <- gl <- numeric(n)
    gu[by_sub] <- out$row_grad_upper
    gl[by_sub] <- out$row_grad_lower
    grad_margin <- if (!n_margin) numeric(0) else if (discrete)
      colSums(gu * s$du_upper + gl * s$du_lower)
    else colSums(gu * s$du) - colSums(s$dlog_density)
    grad_copula <- out$par_grad[free] *
      unlist(Map(function(sc, x) sc$deriv(x), scales[free],
                 theta[n_margin + seq_len(sum(free))]))
    list(value = if (is.finite(value)) value else Inf,
         gradient = unname(c(grad_margin, grad_copula)))
  }
  obj <- .cached_objective(eval)
  start <- c(part$start, unlist(Map(function(s, sc) sc$from(s$par),
                                    list(spec_cluster, spec_sub)[free],
                                    scales[free])))
  ctrl <- list(maxit = 500, reltol = 1e-10)
  ctrl[names(control)] <- control
  opt <- stats::optim(start, obj$fn, obj$gr, method = "BFGS", control = ctrl)
  opt$hessian <- stats::optimHess(opt$par, obj$fn, obj$gr)
  # with one response each level's factor may be mirrored (V -> 1 - V): the
  # sign-symmetric families report their dependence as positive
  codes <- vapply(list(spec_cluster, spec_sub), function(s) as.integer(s$family),
                  integer(1))[free]
  for (j in seq_along(codes)) opt <- .fold_sign(opt, n_margin + j, codes[j])
  hessian <- opt$hessian
  theta_margin <- opt$par[seq_len(n_margin)]
  a <- opt$par[n_margin + seq_len(sum(free))]
  nat <- model$model$natural(theta_margin, d)
  specs <- specs_at(a)
  copula_labels <- c("cluster", "subcluster")[free]
  est <- c(stats::setNames(nat$est, paste0(labels[1L], ".", names(nat$est))),
           stats::setNames(vapply(specs[free], `[[`, numeric(1), "par"),
                           copula_labels))
  jac_copula <- diag(unlist(Map(function(sc, x) sc$deriv(x), scales[free], a)),
                     sum(free))
  v <- .delta_vcov(.hessian_inverse(hessian),
                   .block_diag(nat$jacobian, jac_copula))
  dimnames(v) <- list(names(est), names(est))
  margin <- list(type = model$margin, link = model$link, model = model$model,
                 theta = theta_margin, d = d, n_par = length(theta_margin),
                 par = nat$est, chosen = if (is.null(model$chosen)) "" else
                   model$chosen)
  fit <- list(coefficients = est, vcov = v, loglik = -opt$value,
              df = length(est), copula_cluster = list(specs[[1L]]),
              copula_row = list(specs[[2L]]),
              margins = stats::setNames(list(margin), labels[1L]),
              optim = opt[c("counts", "convergence", "par")],
              method = "joint maximum likelihood of margin and copulas",
              time = proc.time()[["elapsed"]] - started, nobs = n,
              n_clusters = structure$n_clusters,
              n_subclusters = length(counts), groups = labels[-1L],
              quadrature = list(n_nodes = n_nodes, row_nodes = row_nodes))
  if (opt$convergence != 0)
    fit$warnings <- paste0("the optimiser did not report convergence (code ",
                           opt$convergence, ")")
  class(fit) <- c("fit_nested", "talvreth_fit")
  fit
}

# fit_1factor() of a formula with nested groups (.split_nested_bar() or a
# cluster formula ~ a/b): the margin's model data on the rows that subset
# and na.action leave, the two levels' copulas from 'family' and 'rotation'
# (one value for both levels or one per level, cluster level first), and
# the fit on the user's scale.
.fit_1factor_nested <- function(call, nested, data, family, rotation, df,
                                margin, link, offset, size, subset,
                                na.action, contrasts, n_nodes, control) {
  family <- .per_level(family, "family")
  rotation <- .per_level(rotation, "rotation")
  specs <- Map(function(f, r) .fit_spec(f, r, if (is.null(df)) 5 else df),
               family, rotation)
  if (any(vapply(specs, function(s) s$family == 10L, logical(1))))
    .stop_arg("'family': the nested model links the response to both ",
              "levels' factors; an independent level leaves a one-level ",
              "model, fitted with (1 | ", nested$label[1L], ") or (1 | ",
              nested$label[1L], ":", nested$label[2L], ")")
  n_nodes <- .check_nodes(if (is.null(n_nodes)) 15L else n_nodes)
  control <- .check_control(control)
  model <- .formula_model(nested$formula, data, nested$inner, margin, link,
                          offset, size, subset, na.action, contrasts)
  outer <- .formula_cluster(nested$outer, data, model$n_all, model$rows)
  model$d <- .standardise_data(model$d, model$margin)
  response <- paste(deparse(nested$formula[[2L]], width.cutoff = 500L),
                    collapse = "")
  res <- .collect_warnings(.fit_nested(model, outer, specs[[1L]], specs[[2L]],
                                       n_nodes, .default_row_nodes, control,
                                       c(response, nested$label)))
  fit <- res$value
  fit$warnings <- c(fit$warnings, res$warnings)
  fit <- .user_scale_bifactor(fit)
  fit$call <- call
  fit$formula <- stats::formula(model$terms)
  fit[c("terms", "xlevels", "contrasts", "na.action")] <-
    model[c("terms", "xlevels", "contrasts", "na.action")]
  fit$data <- list(y = fit$margins[[1L]]$d$y, cluster = outer,
                   subcluster = model$cluster)
  fit$warnings <- c(fit$warnings, .loglik_warnings(fit$loglik))
  .issue_warnings(fit)
}

# One value for both levels of the nested model, or one per level.
.per_level <- function(x, what) {
  if (is.null(x) || !(length(x) %in% 1:2))
    .stop_arg("'", what, "' must have one value for both levels of the ",
              "nested model or two (cluster level, then subcluster level)")
  rep_len(as.list(x), 2L)
}

# Stops for the methods that nested fits do not have yet.
.nested_unsupported <- function(fit, what) {
  if (inherits(fit, "fit_nested"))
    .stop_arg(what, " is not available for nested fits (fit_1factor() with ",
              "(1 | a/b) or cluster = ~ a/b) yet")
  invisible(NULL)
}
