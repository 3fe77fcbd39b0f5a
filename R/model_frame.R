# From a formula and data to the model data of a regression margin:
# d = list(y, X, offset, size, levels), with the terms, factor levels and
# contrasts kept for predictions on new data.

# Margins of the regression fits, by the kind of response they take.
.regression_margins <- c("normal", "t", "lognormal", "gamma", "binomial",
                         "ordinal", "poisson", "negbin")
.link_margins <- c("binomial", "ordinal")
.links <- c("probit", "logit")

# Evaluates a model frame, turning R's "object 'x' not found" into an error
# that names the argument and the variable; 'drop': its factors without the
# levels that do not occur.
.eval_frame <- function(formula, data, what, drop = TRUE) {
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  tryCatch(
    stats::model.frame(formula, data = data, na.action = stats::na.pass,
                       drop.unused.levels = drop),
    error = function(e) {
      msg <- conditionMessage(e)
      missing_var <- regmatches(msg, regexpr("object '[^']+' not found", msg))
      if (length(missing_var))
        .stop_arg("'", what, "': variable ",
                  sub("object ('[^']+') not found", "\\1", missing_var),
                  " not found", if (!is.null(data)) " in 'data'")
      .stop_arg("'", what, "' cannot be evaluated: ", msg)
    })
}

# Stops naming the first variable of model frame 'mf' with a missing value:
# rows are never dropped silently, since the cluster structure and the
# predictions refer to the rows of 'data'.
.check_frame_complete <- function(mf, what) {
  for (v in names(mf)) {
    x <- mf[[v]]
    if (inherits(x, "integer64"))
      .stop_arg("'", what, "': variable '", v, "' is a 64-bit integer ",
                "(class integer64), whose bits R's model matrices would read ",
                "as doubles; convert it first (as.numeric() or as.integer())")
    bad <- if (is.numeric(x)) !is.finite(x) else is.na(x)
    if (is.matrix(bad)) bad <- rowSums(bad) > 0
    if (any(bad))
      .stop_arg("'", what, "': variable '", v, "' has ",
                if (is.numeric(x)) "missing or infinite" else "missing",
                " values (first at row ", which(bad)[1L], "); remove those ",
                "rows from '", if (what == "newdata") "newdata" else "data",
                "' first", if (what != "newdata" && any(is.na(x)))
                  " (or fit with na.action = na.omit)")
  }
}

# Cluster labels of a formula fit: a one-sided formula whose variables are
# taken from 'data' (several variables: their combinations), or a vector
# with one label per row; of the rows 'rows' (NULL: all n).
.formula_cluster <- function(cluster, data, n, rows = NULL) {
  if (inherits(cluster, "formula")) {
    if (length(cluster) != 2L)
      .stop_arg("'cluster' must be a one-sided formula such as ~ id, or ",
                "a vector of labels")
    mf <- .eval_frame(cluster, data, "cluster")
    if (!ncol(mf))
      .stop_arg("'cluster' must name at least one variable")
    if (nrow(mf) != n)
      .stop_arg("'cluster' must give one label per row of the data (", n,
                "), not ", nrow(mf))
    mf <- .frame_rows(mf, rows)
    .check_frame_complete(mf, "cluster")
    labels <- if (ncol(mf) == 1L) mf[[1L]] else interaction(mf, drop = TRUE)
  } else {
    labels <- cluster
    if (NROW(labels) != n)
      .stop_arg("'cluster' must give one label per row of the data (", n,
                "), not ", NROW(labels))
    if (!is.null(rows)) labels <- labels[rows]
  }
  labels
}

# An optional per-row numeric argument (offset, size): NULL or n finite
# numbers.
.check_per_row <- function(x, what, n) {
  if (is.null(x)) return(NULL)
  if (!is.numeric(x) || !is.null(dim(x)) || length(x) != n || any(!is.finite(x)))
    .stop_arg("'", what, "' must be a numeric vector of ", n,
              " finite values, one per row")
  as.double(x)
}

# The response of a model frame as a margin reads it, with the margin that
# margin = "auto" picks for it and why:
# - an ordered factor: its categories 1..K in order ("ordinal");
# - a two-column matrix cbind(successes, failures): successes out of their
#   sum ("binomial");
# - a logical, a factor of two levels (the second level is the success) or
#   numbers all 0 or 1 ("binomial");
# - non-negative whole numbers otherwise: counts ("poisson");
# - any other numbers ("normal").
.formula_response <- function(y, size) {
  if (is.matrix(y)) {
    if (ncol(y) != 2L || !is.numeric(y))
      .stop_arg("'formula': a matrix response must be cbind(successes, ",
                "failures)")
    if (!is.null(size))
      .stop_arg("'size' must not be given with a response ",
                "cbind(successes, failures)")
    return(list(y = as.double(y[, 1L]), size = as.double(rowSums(y)),
                levels = NULL, auto = "binomial",
                chosen = "a response cbind(successes, failures)"))
  }
  if (is.ordered(y)) {
    if (nlevels(y) < 2L)
      .stop_arg("'formula': the ordered response must have at least two ",
                "categories")
    return(list(y = as.double(as.integer(y)), size = NULL,
                levels = levels(y), auto = "ordinal",
                chosen = "an ordered factor"))
  }
  if (is.factor(y) || is.logical(y)) {
    if (is.factor(y) && nlevels(y) != 2L)
      .stop_arg("'formula': a factor response must have two levels ",
                "(binary) or be ordered (ordinal); it has ", nlevels(y))
    success <- if (is.factor(y)) y == levels(y)[2L] else y
    return(list(y = as.double(success), size = size, levels = if (is.factor(y))
                  levels(y), auto = "binomial",
                chosen = if (is.factor(y)) "a factor of two levels"
                         else "a logical response"))
  }
  if (!is.numeric(y))
    .stop_arg("'formula': the response must be numeric, logical, a factor ",
              "or cbind(successes, failures)")
  y <- as.double(y)
  whole <- all(y == round(y))
  auto <- if (!is.null(size) || (whole && all(y %in% c(0, 1)))) "binomial"
    else if (whole && all(y >= 0)) "poisson" else "normal"
  chosen <- switch(auto, binomial = if (!is.null(size))
                     "successes out of 'size' trials" else "values 0 and 1",
                   poisson = "non-negative whole numbers (counts)",
                   normal = if (whole) "whole numbers, some negative"
                            else "not whole numbers")
  list(y = y, size = size, levels = NULL, auto = auto, chosen = chosen)
}

.check_link <- function(link, margin) {
  if (is.null(link))
    return(if (margin %in% .link_margins) "probit" else NULL)
  if (!(margin %in% .link_margins))
    .stop_arg("'link' applies to the binomial and ordinal margins only, ",
              "not to margin = \"", margin, "\"")
  if (!is.character(link) || length(link) != 1L || !(link %in% .links))
    .stop_arg("'link' must be one of ",
              paste0("\"", .links, "\"", collapse = ", "))
  link
}

# Everything a regression fit needs from formula, data and the per-row
# arguments: the margin's model data d, the margin model, the cluster
# labels, and what predictions on new data need (terms, xlevels,
# contrasts). 'frame': the model frame of all rows when the caller has
# evaluated it; 'rows': the rows used (.used_rows(); NULL: all), which the
# per-row arguments and cluster labels, given for all rows, are cut to;
# 'contrasts': model.matrix()'s contrasts.arg.
.regression_data <- function(formula, data, cluster, margin, link, offset,
                             size, frame = NULL, rows = NULL,
                             contrasts = NULL) {
  if (!is.null(data) && !is.data.frame(data) && !is.list(data))
    .stop_arg("'data' must be a data frame")
  if (length(formula) != 3L)
    .stop_arg("'y' must be a two-sided formula (response ~ covariates)")
  mf <- if (is.null(frame)) .eval_frame(formula, data, "formula") else frame
  n_all <- nrow(mf)
  mf <- .frame_rows(mf, rows)
  .check_frame_complete(mf, "formula")
  n <- nrow(mf)
  cut <- function(x, what) {
    if (is.null(x) || is.null(rows) || NROW(x) != n_all)
      return(.check_per_row(x, what, n_all))
    .check_per_row(x[rows], what, length(rows))
  }
  if (n < 2L) .stop_arg("'data' must have at least two rows")
  terms <- attr(mf, "terms")
  # without the rows' names that model.response() attaches: they are not
  # kept, and dropping them in as.double() copies the response
  y <- stats::model.response(mf)
  if (is.matrix(y)) rownames(y) <- NULL else names(y) <- NULL
  response <- .formula_response(y, cut(size, "size"))
  margins <- c("auto", .regression_margins)
  if (!is.character(margin) || length(margin) != 1L || !(margin %in% margins))
    .stop_arg("'margin' must be one of ",
              paste0("\"", margins, "\"", collapse = ", "),
              " with a formula")
  chosen <- if (margin == "auto") response$chosen else NULL
  if (margin == "auto") margin <- response$auto
  if (!is.null(response$size) && margin != "binomial")
    .stop_arg("'size' (binomial trials) applies to margin = \"binomial\" ",
              "only")
  if (margin == "ordinal" && is.null(response$levels))
    .stop_arg("'margin' = \"ordinal\" needs an ordered factor response")
  link <- .check_link(link, margin)
  X <- .model_matrix(terms, mf, contrasts)
  contrasts <- attr(X, "contrasts")
  if (margin == "ordinal") {
    # the cut-points take the place of the intercept
    keep <- colnames(X) != "(Intercept)"
    X <- X[, keep, drop = FALSE]
  }
  off <- stats::model.offset(mf)
  extra <- cut(offset, "offset")
  off <- (if (is.null(off)) 0 else off) + (if (is.null(extra)) 0 else extra)
  d <- list(y = response$y, X = X, offset = rep_len(as.double(off), n),
            size = response$size,
            levels = if (margin == "ordinal") response$levels)
  # counts more variable than a Poisson margin allows (.auto_count_margin())
  if (!is.null(chosen) && margin == "poisson") {
    pick <- .auto_count_margin(d)
    margin <- pick$margin
    chosen <- pick$chosen
  }
  model <- .margin_model(margin, link)
  model$check(d)
  list(d = d, model = model, margin = margin, link = link, chosen = chosen,
       cluster = .formula_cluster(cluster, data, n_all, rows), terms = terms,
       xlevels = stats::.getXlevels(terms, mf), contrasts = contrasts,
       frame = mf)
}

# model.matrix() of a fit's terms and frame with the contrasts given as
# 'contrasts' (contrasts.arg: a list named by factors), an error naming the
# argument when they do not suit.
.model_matrix <- function(terms, mf, contrasts) {
  if (!is.null(contrasts) && (!is.list(contrasts) || is.null(names(contrasts))))
    .stop_arg("'contrasts' must be a named list, such as list(f = ",
              "\"contr.sum\")")
  if (is.null(contrasts)) return(stats::model.matrix(terms, mf))
  tryCatch(stats::model.matrix(terms, mf, contrasts.arg = contrasts),
           error = function(e) .stop_arg("'contrasts' do not suit the ",
                                         "formula: ", conditionMessage(e)))
}

# ---- the grouping term of a formula: y ~ x + (1 | g) ------------------------

# Expression e without the parentheses around it.
.unparen <- function(e) {
  while (is.call(e) && identical(e[[1L]], as.name("("))) e <- e[[2L]]
  e
}

# Whether e (within parentheses) is a grouping term a | b or a || b.
.is_bar <- function(e) {
  e <- .unparen(e)
  is.call(e) && (identical(e[[1L]], as.name("|")) ||
                   identical(e[[1L]], as.name("||")))
}

# Whether a grouping term appears anywhere in expression e.
.has_bar <- function(e) {
  if (.is_bar(e)) return(TRUE)
  is.call(e) && any(vapply(as.list(e)[-1L], .has_bar, logical(1)))
}

.bar_text <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = "")

# The variables of a grouping factor g of (1 | g): g itself, or the
# variables of an interaction a:b (the clusters are their combinations).
.bar_group_vars <- function(g, what) {
  g <- .unparen(g)
  if (is.call(g) && identical(g[[1L]], as.name(":")))
    return(c(.bar_group_vars(g[[2L]], what), .bar_group_vars(g[[3L]], what)))
  if (is.call(g) && identical(g[[1L]], as.name("/")))
    .stop_arg("'", what, "': the grouping term (1 | ", .bar_text(g), ") is ",
              "the nested model, with a factor for each cluster of ",
              .bar_text(g[[2L]]), " and one for each cluster of ",
              .bar_text(g[[3L]]), " within it, which fit_1factor() fits for ",
              "one response (one term (1 | a/b) of variables a and b); for ",
              "one factor per combination of the two give (1 | ",
              .bar_text(g[[2L]]), ":", .bar_text(g[[3L]]), ")")
  if (is.call(g) && as.character(g[[1L]]) %in% c("+", "*", "-", "|", "||", "^"))
    .stop_arg("'", what, "': the grouping factor of (1 | ", .bar_text(g),
              ") must be a variable, or an interaction a:b of variables")
  list(g)
}

# Splits a formula of the lme4 spelling, response ~ covariates + (1 | g),
# into the formula of the margin (without the grouping term; ~ 1 when
# nothing else is left) and the clusters as a one-sided formula (~ g, or
# ~ a + b for (1 | a:b), whose clusters are the combinations). A formula
# without a grouping term comes back as it is, with cluster NULL. The model
# has one cluster factor, linked to the responses by copulas, and no random
# slopes: any other grouping term is an error naming the argument 'what'.
.split_bars <- function(formula, what = "y") {
  rhs <- formula[[length(formula)]]
  bars <- list()
  strip <- function(e) {
    if (.is_bar(e)) {
      bars[[length(bars) + 1L]] <<- .unparen(e)
      return(NULL)
    }
    if (is.call(e) && identical(e[[1L]], as.name("+"))) {
      parts <- lapply(as.list(e)[-1L], strip)
      kept <- parts[!vapply(parts, is.null, logical(1))]
      if (!length(kept)) return(NULL)
      if (length(kept) == 1L) return(if (length(parts) == 1L)
        as.call(list(as.name("+"), kept[[1L]])) else kept[[1L]])
      e[[2L]] <- kept[[1L]]
      e[[3L]] <- kept[[2L]]
      return(e)
    }
    e
  }
  fixed <- strip(rhs)
  if (!is.null(fixed) && .has_bar(fixed))
    .stop_arg("'", what, "': a grouping term (1 | g) must be a term of its ",
              "own, added to the covariates with +, not part of another term")
  if (!length(bars)) return(list(formula = formula, cluster = NULL))
  if (length(bars) > 1L)
    .stop_arg("'", what, "' has ", length(bars), " grouping terms (",
              paste0("(", vapply(bars, .bar_text, ""), ")", collapse = ", "),
              "): the ",
              "model has one cluster factor; give one term (1 | g), or ",
              "(1 | a:b) for the clusters formed by combinations")
  bar <- bars[[1L]]
  if (identical(bar[[1L]], as.name("||")))
    .stop_arg("'", what, "': the grouping term (", .bar_text(bar), ") asks ",
              "for uncorrelated random effects, which the model does not ",
              "have; give (1 | g): one cluster factor, linked to the ",
              "responses by the copula")
  if (!identical(bar[[2L]], 1) && !identical(bar[[2L]], 1L))
    .stop_arg("'", what, "': the grouping term (", .bar_text(bar), ") asks ",
              "for random slopes, which the model does not have (the cluster ",
              "factor enters through the copula, not the linear predictor); ",
              "give (1 | g)")
  vars <- .bar_group_vars(bar[[3L]], what)
  env <- environment(formula)
  rhs_cluster <- Reduce(function(a, b) call("+", a, b), vars)
  cluster <- stats::as.formula(call("~", rhs_cluster), env = env)
  out <- formula
  out[[length(out)]] <- if (is.null(fixed)) 1 else fixed
  environment(out) <- env
  list(formula = out, cluster = cluster, bar = bar)
}

# The clusters of a fit from its grouping term and its 'cluster' argument:
# one of them, or both when they name the same variables.
.merge_cluster <- function(from_formula, cluster, cluster_given, bar) {
  if (is.null(from_formula)) {
    if (!cluster_given)
      .stop_arg("'cluster' is required: give the clusters as a term ",
                "(1 | id) of the formula or as cluster = ~ id")
    return(cluster)
  }
  if (!cluster_given || is.null(cluster)) return(from_formula)
  if (inherits(cluster, "formula") && length(cluster) == 2L &&
      setequal(all.vars(cluster), all.vars(from_formula)))
    return(from_formula)
  .stop_arg("'cluster' and the formula's grouping term (", .bar_text(bar),
            ") name different clusters; give the clusters once, in one ",
            "of them")
}

# ---- the rows a fit uses: 'subset' and 'na.action' --------------------------

# 'na.action' as a function: NULL takes getOption("na.action") as
# model.frame() does; a name is looked up.
.check_na_action <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.character(na.action) && length(na.action) == 1L)
    na.action <- tryCatch(match.fun(na.action), error = function(e) NULL)
  if (!is.function(na.action))
    .stop_arg("'na.action' must be a function such as na.omit, na.exclude ",
              "or na.fail, or its name")
  na.action
}

# The value of 'subset' (already evaluated in the data) as row numbers among
# n rows; logical NA counts as FALSE.
.subset_rows <- function(subset, n) {
  if (is.null(subset)) return(seq_len(n))
  if (is.logical(subset) && is.null(dim(subset))) {
    if (length(subset) != n)
      .stop_arg("'subset' must be a logical vector of one value per row of ",
                "the data (", n, "), or row numbers; it has ", length(subset))
    return(which(subset))
  }
  if (is.numeric(subset) && is.null(dim(subset)) && !anyNA(subset) &&
      all(subset == round(subset)) && all(abs(subset) <= n) &&
      (all(subset >= 0) || all(subset <= 0)))
    return(seq_len(n)[subset])
  .stop_arg("'subset' must be a logical vector of one value per row (", n,
            ") or row numbers between 1 and ", n)
}

# The rows of the data a fit uses, from the model frames 'frames' (all
# rows, missing values kept), the cluster labels and the per-row arguments
# (NULL where not given): those selected by 'subset', less those that
# 'na.action' drops for a missing value in any of them, as model.frame()
# selects and drops them. Returns list(rows, na.action): the row numbers
# and the action's record of the dropped rows (NULL when none), numbered
# among the rows 'subset' selected, as model.frame() keeps it. With
# na.fail and na.pass no rows are dropped here: the frames' own check then
# stops naming the variable with a missing value.
.used_rows <- function(frames, cluster_columns, per_row, subset, na.action) {
  n <- nrow(frames[[1L]])
  sizes <- vapply(frames, nrow, integer(1))
  if (any(sizes != n))
    .stop_arg("'y': the responses must have the same number of rows (",
              paste(sizes, collapse = ", "), ")")
  rows <- .subset_rows(subset, n)
  fail <- identical(na.action, stats::na.fail) ||
    identical(na.action, stats::na.pass)
  if (fail) return(list(rows = rows, na.action = NULL, n = n))
  columns <- c(unlist(lapply(frames, as.list), recursive = FALSE),
               cluster_columns, per_row[!vapply(per_row, is.null, NA)])
  columns <- columns[vapply(columns, function(x) NROW(x) == n, NA)]
  names(columns) <- paste0("v", seq_along(columns))
  all <- structure(columns, class = "data.frame",
                   row.names = attr(frames[[1L]], "row.names"))
  all <- all[rows, , drop = FALSE]
  kept <- na.action(all)
  omitted <- attr(kept, "na.action")
  if (length(omitted)) rows <- rows[-as.integer(omitted)]
  if (!length(rows))
    .stop_arg("no rows are left after 'subset' and 'na.action'")
  list(rows = rows, na.action = if (length(omitted)) omitted, n = n)
}

# The rows 'rows' of model frame mf, its factors without the levels that no
# longer occur (as model.frame(drop.unused.levels = TRUE) drops them).
.frame_rows <- function(mf, rows) {
  if (is.null(rows) || identical(rows, seq_len(nrow(mf)))) return(mf)
  terms <- attr(mf, "terms")
  out <- mf[rows, , drop = FALSE]
  for (v in names(out))
    if (is.factor(out[[v]])) out[[v]] <- droplevels(out[[v]])
  attr(out, "terms") <- terms
  out
}

# The cluster labels' columns for .used_rows(): the variables of a cluster
# formula, or the vector of labels.
.cluster_columns <- function(cluster, data) {
  if (inherits(cluster, "formula") && length(cluster) == 2L)
    # read for their missing values alone: the levels are left as they are
    as.list(.eval_frame(cluster, data, "cluster", drop = FALSE))
  else list(cluster)
}

# The model data of a one-factor formula fit (.regression_data()) on the
# rows that 'subset' (its value) and 'na.action' leave, with the action's
# record of the dropped rows as 'na.action' and the prior weights of those
# rows as 'weights' (NULL when none are given).
.formula_model <- function(formula, data, cluster, margin, link, offset,
                           size, subset, na.action, contrasts,
                           weights = NULL) {
  na.action <- .check_na_action(na.action)
  if (!is.null(data) && !is.data.frame(data) && !is.list(data))
    .stop_arg("'data' must be a data frame")
  if (length(formula) != 3L)
    .stop_arg("'y' must be a two-sided formula (response ~ covariates)")
  frame <- .eval_frame(formula, data, "formula")
  if (!is.null(weights) && (!is.numeric(weights) || !is.null(dim(weights)) ||
                            length(weights) != nrow(frame)))
    .stop_arg("'weights' must be a numeric vector of one value per row of ",
              "the data (", nrow(frame), ")")
  used <- .used_rows(list(frame), .cluster_columns(cluster, data),
                     list(offset, size, weights), subset, na.action)
  model <- .regression_data(formula, data, cluster, margin, link, offset,
                            size, frame, used$rows, contrasts)
  model$na.action <- used$na.action
  model$rows <- used$rows
  model$n_all <- nrow(frame)
  if (!is.null(weights)) model$weights <- .check_weights(weights[used$rows])
  model
}

# The 'weights' argument of a fit, its expression evaluated in 'data' (then
# where the fit was called), with an error naming the argument when that
# fails.
.eval_weights <- function(expr, data, env) {
  tryCatch(eval(expr, data, env), error = function(e)
    .stop_arg("'weights' cannot be evaluated: ", conditionMessage(e)))
}

# Prior weights of the rows used: finite, non-negative, not all 0.
.check_weights <- function(w) {
  if (anyNA(w))
    .stop_arg("'weights' must not contain missing values (first at row ",
              which(is.na(w))[1L], " of the rows used); fit with na.action = ",
              "na.omit to drop those rows")
  if (any(!is.finite(w)) || any(w < 0))
    .stop_arg("'weights' must be finite and non-negative")
  if (!any(w > 0)) .stop_arg("'weights' must not all be 0")
  as.double(w)
}

# The prior weight of each cluster of 'structure' (in its order) from the
# rows' weights w, which must be the same within each cluster; NULL without
# weights or when every weight is 1 (the fit is then the unweighted one).
.cluster_weights <- function(w, structure) {
  if (is.null(w)) return(NULL)
  size <- diff(structure$cluster_start)
  id <- rep.int(seq_len(structure$n_clusters), size)
  w_rows <- w[structure$row_index + 1L]
  first <- w_rows[structure$cluster_start[-length(structure$cluster_start)] + 1L]
  differ <- which(w_rows != first[id])
  if (length(differ)) {
    g <- id[differ[1L]]
    label <- if (!is.null(structure$levels)) structure$levels[g] else g
    .stop_arg("'weights' must be the same for all rows of a cluster: they ",
              "are prior weights of the clusters' log-likelihood ",
              "contributions; cluster ", label, " has weights ",
              paste(format(unique(w_rows[id == g])), collapse = " and "))
  }
  if (all(first == 1)) return(NULL)
  first
}

# The prior weight of each row of a structure's clusters (NULL without
# weights), from the clusters' weights structure$weights.
.row_weights <- function(structure) {
  w <- structure$weights
  if (is.null(w)) return(NULL)
  out <- numeric(length(structure$row_index))
  out[structure$row_index + 1L] <- rep.int(w, diff(structure$cluster_start))
  out
}

# sum(w * x) over the terms x of weight w != 0 (a term of weight 0 adds
# nothing, even where it is infinite); sum(x) without weights. For a matrix
# x, the column sums.
.weighted_sum <- function(x, w) {
  if (is.null(w)) return(if (is.matrix(x)) colSums(x) else sum(x))
  keep <- w != 0
  if (is.matrix(x)) colSums(x[keep, , drop = FALSE] * w[keep])
  else sum(x[keep] * w[keep])
}

# The formula or formulas 'y' of a fit without their grouping terms
# (.split_bars()), with the clusters they name: one grouping term in all,
# or the same in several formulas of a list.
.split_bars_all <- function(y) {
  if (inherits(y, "formula")) {
    s <- .split_bars(y, "y")
    return(list(y = s$formula, cluster = s$cluster, bar = s$bar))
  }
  parts <- lapply(y, .split_bars, what = "y")
  clusters <- lapply(parts, `[[`, "cluster")
  named <- which(!vapply(clusters, is.null, NA))
  out <- lapply(parts, `[[`, "formula")
  names(out) <- names(y)
  if (!length(named)) return(list(y = out, cluster = NULL, bar = NULL))
  vars <- lapply(clusters[named], all.vars)
  if (!all(vapply(vars, setequal, NA, vars[[1L]])))
    .stop_arg("'y': the formulas' grouping terms ",
              paste0("(", vapply(parts[named], function(p) .bar_text(p$bar),
                                 ""), ")", collapse = ", "),
              " name different clusters; the ",
              "responses share one cluster factor")
  list(y = out, cluster = clusters[[named[1L]]], bar = parts[[named[1L]]]$bar)
}
