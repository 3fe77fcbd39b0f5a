# From a formula and data to the model data of a regression margin:
# d = list(y, X, offset, size, levels), with the terms, factor levels and
# contrasts kept for predictions on new data.

# Margins of the regression fits, by the kind of response they take.
.regression_margins <- c("normal", "t", "lognormal", "gamma", "binomial",
                         "ordinal", "poisson", "negbin")
.link_margins <- c("binomial", "ordinal")
.links <- c("probit", "logit")

# Evaluates a model frame, turning R's "object 'x' not found" into an error
# that names the argument and the variable.
.eval_frame <- function(formula, data, what) {
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  tryCatch(
    stats::model.frame(formula, data = data, na.action = stats::na.pass,
                       drop.unused.levels = TRUE),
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
                "' first")
  }
}

# Cluster labels of a formula fit: a one-sided formula whose variables are
# taken from 'data' (several variables: their combinations), or a vector
# with one label per row.
.formula_cluster <- function(cluster, data, n) {
  if (inherits(cluster, "formula")) {
    if (length(cluster) != 2L)
      .stop_arg("'cluster' must be a one-sided formula such as ~ id, or ",
                "a vector of labels")
    mf <- .eval_frame(cluster, data, "cluster")
    if (!ncol(mf))
      .stop_arg("'cluster' must name at least one variable")
    .check_frame_complete(mf, "cluster")
    labels <- if (ncol(mf) == 1L) mf[[1L]] else interaction(mf, drop = TRUE)
  } else {
    labels <- cluster
  }
  if (NROW(labels) != n)
    .stop_arg("'cluster' must give one label per row of the data (", n,
              "), not ", NROW(labels))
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
# contrasts).
.regression_data <- function(formula, data, cluster, margin, link, offset,
                             size) {
  if (!is.null(data) && !is.data.frame(data) && !is.list(data))
    .stop_arg("'data' must be a data frame")
  if (length(formula) != 3L)
    .stop_arg("'y' must be a two-sided formula (response ~ covariates)")
  mf <- .eval_frame(formula, data, "formula")
  .check_frame_complete(mf, "formula")
  n <- nrow(mf)
  if (n < 2L) .stop_arg("'data' must have at least two rows")
  terms <- attr(mf, "terms")
  # without the rows' names that model.response() attaches: they are not
  # kept, and dropping them in as.double() copies the response
  y <- stats::model.response(mf)
  if (is.matrix(y)) rownames(y) <- NULL else names(y) <- NULL
  response <- .formula_response(y, .check_per_row(size, "size", n))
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
  X <- stats::model.matrix(terms, mf)
  contrasts <- attr(X, "contrasts")
  if (margin == "ordinal") {
    # the cut-points take the place of the intercept
    keep <- colnames(X) != "(Intercept)"
    X <- X[, keep, drop = FALSE]
  }
  off <- stats::model.offset(mf)
  extra <- .check_per_row(offset, "offset", n)
  off <- (if (is.null(off)) 0 else off) + (if (is.null(extra)) 0 else extra)
  d <- list(y = response$y, X = X, offset = rep_len(as.double(off), n),
            size = response$size,
            levels = if (margin == "ordinal") response$levels)
  model <- .margin_model(margin, link)
  model$check(d)
  list(d = d, model = model, margin = margin, link = link, chosen = chosen,
       cluster = .formula_cluster(cluster, data, n), terms = terms,
       xlevels = stats::.getXlevels(terms, mf), contrasts = contrasts)
}
