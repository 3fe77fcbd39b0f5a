# Argument checks shared by the exported functions. Each helper checks one
# argument (or one relation between two), stops with a message that names
# the argument and says what was expected, and returns the argument in the
# storage the native routines read. 'what' is the argument's name as the
# user wrote it.

.stop_arg <- function(...) stop(..., call. = FALSE)

# A count given by the user (nodes of a quadrature rule, grid values): one
# finite whole number in [lower, upper], returned as an integer. 'what'
# names the argument, 'unit' says what is counted and 'why' why the upper
# bound holds. A count above the bound would need more memory or time than
# any use justifies (see .max_rule_nodes and .max_grid_values).
.check_count <- function(x, what, lower, upper, unit, why) {
  if (!is.numeric(x) || length(x) != 1L || !is.null(dim(x)) || is.na(x) ||
      !is.finite(x) || x != round(x) || x < lower)
    .stop_arg("'", what, "' must be a whole number of ", unit, ", at least ",
              lower)
  if (x > upper)
    .stop_arg("'", what, "' must be at most ", format(upper, big.mark = ","),
              " (", unit, "): ", why, "; it is ", format(x, digits = 15))
  as.integer(x)
}

# Largest number of nodes of a rule built from a count (gauss_legendre(),
# gauss_hermite_unit(), gauss_hermite_adaptive(), a 'quadrature' given as a
# count). The rules come from the eigenvalues of an n x n matrix: at n =
# 2000 that matrix and its eigenvectors take some 100 MB and the
# decomposition a few seconds; the memory grows with n^2 and the time with
# n^3 (20,000 nodes would need 10 GB). The fits integrate each factor to
# rounding with far fewer (at most 120 adaptive nodes per cluster).
.max_rule_nodes <- 2000L
.rule_nodes_why <- paste0("the rule is computed from an n x n matrix, whose ",
                          "memory grows with n^2 (100 MB at 2,000 nodes)")

# Largest node count a fit takes ('n_nodes', 'row_nodes'): the fits estimate
# the quadrature error with twice the nodes, which must stay within
# .max_rule_nodes.
.max_fit_nodes <- .max_rule_nodes %/% 2L

# Largest number of grid values of the cluster factors' posteriors
# ('n_grid', 'grid_size'): the posteriors are n_clusters x n_grid matrices
# of doubles, several at once, 8 bytes per cell; 100,000 values, a
# resolution of 1e-5 on (0, 1), already take 800 KB per cluster and matrix.
.max_grid_values <- 100000L
.grid_values_why <- paste0("the posteriors are matrices of n_clusters x ",
                           "n_grid doubles, whose memory grows with the ",
                           "grid; a resolution of 1e-5 is far finer than ",
                           "any posterior needs")

# A numeric matrix of scores or densities, rows x responses. A numeric vector
# is taken as a one-column matrix; a data frame of numeric columns as its
# matrix. 'nrow' and 'ncol', when given, are the dimensions it must have
# (named after 'like', the argument that fixed them).
.check_data_matrix <- function(x, what, nrow = NULL, ncol = NULL,
                               like = "u_upper") {
  if (is.data.frame(x) && all(vapply(x, is.numeric, logical(1))))
    x <- as.matrix(x)
  if (is.numeric(x) && is.null(dim(x))) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x) || !is.matrix(x))
    .stop_arg("'", what, "' must be a numeric matrix (rows x responses)")
  if (!is.null(nrow) && (base::nrow(x) != nrow || base::ncol(x) != ncol))
    .stop_arg("'", what, "' must have the dimensions of '", like, "' (",
              nrow, " x ", ncol, "), not ", base::nrow(x), " x ", base::ncol(x))
  if (is.null(nrow) && (base::nrow(x) < 1L || base::ncol(x) < 1L))
    .stop_arg("'", what, "' must have at least one row and one column")
  storage.mode(x) <- "double"
  x
}

# Cells of matrix x in columns 'cols' (those the routine reads) must be free
# of NA and NaN and lie in [lower, upper]; 'open' excludes both ends. A
# vector x is one column. The cells are checked through their smallest and
# largest values, which are NA or NaN when a cell is.
.check_cells_in <- function(x, what, cols, lower, upper, open = FALSE,
                            expected) {
  v <- if (is.null(dim(x)) || length(cols) == ncol(x) && all(cols == seq_len(ncol(x)))) x
       else x[, cols, drop = FALSE]
  r <- if (length(v)) c(min(v), max(v))
  if (anyNA(r))
    .stop_arg("'", what, "' must not contain NA or NaN in the columns read (",
              expected, ")")
  if (length(r) &&
      (if (open) r[1L] <= lower || r[2L] >= upper else r[1L] < lower || r[2L] > upper))
    .stop_arg("'", what, "' must lie in ",
              if (open) "(" else "[", lower, ", ", upper,
              if (open) ")" else "]", " (", expected, ")")
  invisible(x)
}

# Uniform scores. Continuous scores lie in the open interval (0, 1) (a score
# of exactly 0 or 1 has probability zero under a continuous margin); discrete
# scores, which are values of a distribution function, in [0, 1].
.check_scores <- function(u, what, cols, continuous) {
  if (continuous)
    .check_cells_in(u, what, cols, 0, 1, open = TRUE,
                    expected = "scores of the continuous responses")
  else
    .check_cells_in(u, what, cols, 0, 1, open = FALSE,
                    expected = "scores of the discrete responses")
}

# For discrete responses the lower score may not exceed the upper one.
.check_lower_upper <- function(u_lower, u_upper, cols,
                               what_lower = "u_lower", what_upper = "u_upper") {
  if (any(u_lower[, cols] > u_upper[, cols]))
    .stop_arg("'", what_lower, "' must not exceed '", what_upper,
              "' for the discrete responses")
  invisible(u_lower)
}

# Probabilities of observed discrete values, after their check, as the
# routines read them: no larger than the upper score, so that the lower score
# u_upper - prob lies in [0, u_upper] and never below 0 by rounding.
.clamp_discrete_prob <- function(prob, u_upper) pmin(prob, u_upper)

# The probabilities 'prob' of observed discrete values, one per upper score
# u_upper (both without NA, of one length): in [0, u_upper] up to 1e-12 and
# returned clamped to u_upper. One pass over the differences finds whether
# any exceeds its score; only then are the tolerance and the clamp applied.
.check_discrete_prob <- function(prob, u_upper, what) {
  if (!length(prob)) return(prob)
  excess <- max(prob - u_upper)
  lowest <- min(prob)  # NA or NaN when one is
  if (is.na(lowest) || lowest < 0 ||
      (excess > 0 && any(prob > u_upper + 1e-12)))
    .stop_arg("'", what, "' must hold, for discrete data, the ",
              "probabilities of the observed values: in [0, u_upper]")
  if (excess > 0) .clamp_discrete_prob(prob, u_upper) else prob
}

# Marginal densities, a vector or the columns cols of a matrix: finite and
# positive.
.check_density <- function(x, what, cols) {
  v <- if (is.null(dim(x))) x else x[, cols, drop = FALSE]
  if (anyNA(v) || (length(v) && (min(v) <= 0 || max(v) == Inf)))
    .stop_arg("'", what, "' must be finite and positive for the continuous ",
              "responses")
  invisible(x)
}

# Per-response continuous/discrete flags: logical (or 0/1) of length n_resp
# (one value is recycled). Returns a logical vector.
.check_is_continuous <- function(x, n_resp, what = "is_continuous") {
  if (missing(x) || is.null(x))
    .stop_arg("'", what, "' is required: TRUE or FALSE per response")
  if (is.numeric(x) && all(x %in% c(0, 1))) x <- as.logical(x)
  if (!is.logical(x) || anyNA(x) || !(length(x) %in% c(1L, n_resp)))
    .stop_arg("'", what, "' must be TRUE or FALSE, one value or one per ",
              "response (", n_resp, ")")
  rep_len(x, n_resp)
}

# Cluster labels, one per row, no NA. Returns cluster_structure(cluster),
# without its text labels when labels = FALSE.
.check_cluster <- function(cluster, n_rows, what = "cluster", labels = TRUE) {
  if (missing(cluster) || is.null(cluster))
    .stop_arg("'", what, "' is required: one cluster label per row")
  .check_not_column(cluster, what)
  if (!is.atomic(cluster) || !is.null(dim(cluster)) ||
      length(cluster) != n_rows)
    .stop_arg("'", what, "' must be a vector of one cluster label per row (",
              n_rows, "), not of length ", length(cluster))
  .cluster_groups(cluster, labels, missing = paste0(
    "'", what, "' must not contain missing labels"), what = what)
}

# A data frame handed where a vector is expected: d["x"] instead of d[["x"]].
.check_not_column <- function(x, what) {
  if (is.data.frame(x))
    .stop_arg("'", what, "' must be a vector, not a data frame",
              if (ncol(x) == 1L)
                paste0("; for the column ", names(x), " use d[[\"", names(x),
                       "\"]] or d$", names(x), ", not d[\"", names(x), "\"]"))
  invisible(x)
}

# Values in the open interval (0, 1), no NA, at least one: quadrature nodes,
# grids of the latent variable.
.check_open_unit <- function(x, what) {
  if (!is.numeric(x) || length(x) < 1L || anyNA(x) || any(x <= 0 | x >= 1))
    .stop_arg("'", what, "' must be a non-empty numeric vector with values ",
              "in (0, 1)")
  as.double(x)
}

# A quadrature rule on (0, 1): a node count (Gauss-Legendre) or a list with
# 'nodes' in (0, 1) and positive finite 'weights' of the same length.
# Returns list(nodes, weights).
.check_quadrature <- function(quadrature, what = "quadrature") {
  if (is.numeric(quadrature) && length(quadrature) == 1L && is.null(dim(quadrature))) {
    if (is.na(quadrature) || quadrature < 1 || quadrature != round(quadrature) ||
        !is.finite(quadrature))
      .stop_arg("'", what, "' must be a positive whole number of nodes or a ",
                "list(nodes, weights)")
    return(gauss_legendre(.check_count(quadrature, what, 1L, .max_rule_nodes,
                                       "nodes", .rule_nodes_why)))
  }
  if (!is.list(quadrature) || !all(c("nodes", "weights") %in% names(quadrature)))
    .stop_arg("'", what, "' must be a positive whole number of nodes or a ",
              "list(nodes, weights)")
  nodes <- .check_open_unit(quadrature$nodes, paste0(what, "$nodes"))
  weights <- quadrature$weights
  if (!is.numeric(weights) || length(weights) != length(nodes) ||
      anyNA(weights) || any(!is.finite(weights)) || any(weights <= 0))
    .stop_arg("'", what, "$weights' must be positive finite numbers, one per ",
              "node (", length(nodes), ")")
  list(nodes = nodes, weights = as.double(weights))
}

# Pair copulas: one pair_copula (recycled) or a list of n_resp of them.
# Each is checked again (an object may have been edited after pair_copula()),
# and its family must be among 'families' (codes) that the routine supports.
# Returns the parallel vectors of .spec_arrays().
.check_spec <- function(spec, n_resp, what, families = 0:10) {
  if (missing(spec) || is.null(spec))
    .stop_arg("'", what, "' is required: a pair_copula() or a list of them, ",
              "one per response")
  arrays <- tryCatch(.spec_arrays(spec, n_resp, what), error = function(e)
    .stop_arg("'", what, "' must be a pair_copula or a list of ", n_resp,
              " pair_copula objects (one per response)"))
  for (i in seq_len(n_resp)) {
    code <- arrays$family[i]
    where <- if (inherits(spec, "pair_copula")) "'" else
      paste0("response ", i, " of '")
    if (is.na(code) || !(code %in% families)) {
      names <- .family_table$name[.family_table$code %in% families]
      .stop_arg(where, what, "' has an unsupported family; expected one of ",
                paste0("\"", names, "\"", collapse = ", "))
    }
    rotation <- arrays$rotation[i]
    rotates <- .family_table$rotates[.family_table$code == code]
    if (is.na(rotation) || !(rotation %in% c(0L, 90L, 180L, 270L)) ||
        (!rotates && rotation != 0L))
      .stop_arg(where, what, "' has an invalid rotation for its family")
    msg <- .check_family_par(code, arrays$par[i], arrays$par2[i])
    if (!is.null(msg))
      .stop_arg(where, what, "': ", msg)
    if (inherits(spec, "pair_copula")) break
  }
  arrays
}

# The scores of the bi-factor model's data: u_upper (n_rows x n_resp), the
# per-response is_continuous flags, and u_lower, required for the discrete
# responses. Continuous scores lie in (0, 1), discrete ones in [0, 1] with
# u_lower <= u_upper. u_lower = NULL with no discrete response becomes a
# matrix of NA (the routines never read those cells).
.check_score_matrices <- function(u_upper, u_lower, is_continuous) {
  if (is.null(u_upper)) .stop_arg("'u_upper' is required")
  u_upper <- .check_data_matrix(u_upper, "u_upper")
  n_rows <- nrow(u_upper)
  n_resp <- ncol(u_upper)
  is_continuous <- .check_is_continuous(is_continuous, n_resp)
  cont <- which(is_continuous)
  disc <- which(!is_continuous)

  .check_scores(u_upper, "u_upper", cont, continuous = TRUE)
  .check_scores(u_upper, "u_upper", disc, continuous = FALSE)

  if (is.null(u_lower)) {
    if (length(disc))
      .stop_arg("'u_lower' is required for the discrete responses")
    u_lower <- matrix(NA_real_, n_rows, n_resp)
  } else {
    u_lower <- .check_data_matrix(u_lower, "u_lower", n_rows, n_resp)
    .check_scores(u_lower, "u_lower", disc, continuous = FALSE)
    .check_lower_upper(u_lower, u_upper, disc)
  }
  list(u_upper = u_upper, u_lower = u_lower, n_rows = n_rows,
       n_resp = n_resp, is_continuous = is_continuous, cont = cont)
}

# Complements 1 - u of the scores u in the columns cols (the discrete
# responses), computed by the caller from the margins' upper tails: in
# [0, 1] and adding to 1 with u up to rounding.
.check_complement <- function(bar, u, what, u_what, cols) {
  v <- bar[, cols, drop = FALSE]
  if (anyNA(v) || any(v < 0 | v > 1) ||
      any(abs(u[, cols, drop = FALSE] + v - 1) > 1e-12))
    .stop_arg("'", what, "' must hold 1 - ", u_what, ": numbers in [0, 1] ",
              "that add to 1 with '", u_what, "' (up to 1e-12)")
  invisible(bar)
}

# The residuals 'res' of the least-squares start of a location-scale margin
# (normal, lognormal, t) for the response 'y' (on the margin's scale, less
# the offset). Covariates that fit the response exactly (as many rows as
# coefficients, or a covariate that is the response) leave no scale: the
# likelihood grows without bound as the scale shrinks to 0.
.check_residual_scale <- function(res, y, margin) {
  spread <- sqrt(mean((y - mean(y))^2))
  if (!(sqrt(mean(res^2)) > 1e-10 * spread))
    .stop_arg("'y': the covariates fit the response of the ", margin,
              " margin exactly (", length(y), " rows), so that its scale ",
              "'sigma' cannot be estimated; use fewer covariates or more rows")
  invisible(res)
}

# A negative log-likelihood of a likelihood routine called by the user that
# is not a finite number: the routines trust their inputs, and scores within
# a few hundred orders of magnitude of 0 or 1 (beyond what the kernels and
# the rules' nodes resolve) or a rule whose nodes miss the integrand give
# NaN or an infinite value. It is returned as it is, with a warning that
# says so. 'what' names the function.
.warn_not_finite <- function(value, what) {
  if (length(value) == 1L && !is.finite(value))
    warning(what, ": the negative log-likelihood is ", format(value),
            ", not a finite number: the inputs lie beyond what the kernels ",
            "and the quadrature rule resolve (such as scores within a few ",
            "hundred orders of magnitude of 0 or 1)", call. = FALSE)
  invisible(value)
}
