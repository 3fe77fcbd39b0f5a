# The native interface, in one place: every ".C" and ".Call" call of the
# package lives in this file. The wrappers take arguments that the exported
# functions have already checked, coerce them to the storage mode each
# routine expects and return the routine's outputs. Matrices are passed
# column-major; index arrays are 0-based.

# ---- Large calls in chunks of clusters -------------------------------------
# R cannot interrupt a ".C" call. The wrappers of the routines that walk many
# clusters therefore split a large call into chunks of consecutive clusters
# (the one-cluster routine into chunks of grid values), each a fraction of a
# second of work on one core, make one call per chunk and take a pending
# interrupt between the calls. A chunk's call gets the rows of its own
# clusters only, so that the calls together copy each row once; a call that
# fits in one chunk gets the arguments as they are. Sums over chunks equal
# the one-call sums up to rounding; values of their own (curves) are equal.
# The one-factor routines, which the fits call many times over all rows, are
# called through their ".Call" forms instead: these read R's vectors in
# place (".C" copies each argument vector in and out, about a tenth of a
# call of a few milliseconds, on one thread) and walk the same chunks
# themselves, taking a pending interrupt between two.

# Work of one chunk, in kernel evaluations weighted by .family_cost(): 0.2
# to 0.5 s on one core of a current machine (100 to 250 ns per evaluation),
# large enough that the calls' own cost and the threads idling at the end of
# each chunk stay well below 1 % (bench/chunking.R measures it).
# options(talvreth.chunk_work = Inf) makes every call a single chunk.
.chunk_work <- function() {
  work <- getOption("talvreth.chunk_work", 2e6)
  if (!is.numeric(work) || length(work) != 1L || is.na(work) || work <= 0)
    stop("option 'talvreth.chunk_work' must be one positive number",
         call. = FALSE)
  work
}

# Relative cost of one kernel evaluation by family code. The engines form
# the Gaussian and Student t quantiles once per row and node, so that these
# two cost a third of the other families' evaluations (Gaussian) and about
# 2.1 (one-factor, continuous) to 2.4 (adaptive, discrete) and 2.7
# (bi-factor) times a Gaussian one (Student t), as measured with
# bench/bench_margin1factor.cpp, bench/bench_bifactor.cpp and the exported
# functions on one thread.
.family_cost <- function(family) .family_costs[family + 1L]
.family_costs <- c(0.3, 0.75, rep(1, 9))  # by code, 0 to 10

# The data rows and local cluster structure of the clusters 'ids' (0-based,
# in the order given, repeats allowed): 'rows' are 1-based rows of the data
# matrices, 'row_index' and 'cluster_start' index the rows taken in that
# order, and local cluster g is ids[g + 1].
.gather_clusters <- function(row_index, cluster_start, ids) {
  from <- cluster_start[ids + 1L]
  size <- cluster_start[ids + 2L] - from
  rows <- row_index[sequence(size, from = from + 1L)] + 1L
  list(rows = rows, row_index = seq_along(rows) - 1L,
       cluster_start = c(0L, cumsum(size)), cluster_id = seq_along(ids) - 1L)
}

# The rows 'rows' of a data matrix with n_rows rows, held as a vector in
# column-major order; all of x when rows is NULL, or when x is not per row
# (a placeholder of another length that the routine does not read).
.take_rows <- function(x, n_rows, rows) {
  if (is.null(rows) || length(x) < n_rows || length(x) %% n_rows != 0L)
    return(x)
  columns <- length(x) %/% n_rows
  if (columns == 1L) return(x[rows])
  x[rows + rep((seq_len(columns) - 1L) * n_rows, each = length(rows))]
}

# Takes a pending user interrupt now: R's evaluator looks for one only every
# thousand or so evaluations, Sys.sleep() at once.
.take_interrupt <- function() Sys.sleep(0)

# Consecutive groups of items, each about .chunk_work() of work, for items
# of the given work: a list of index vectors, or NULL when all fit in one.
.chunk_items <- function(item_work) {
  ends <- .chunk_ends(item_work)
  if (length(ends) < 2L) return(NULL)
  Map(seq.int, c(1L, ends[-length(ends)] + 1L), ends)
}

# The same groups as the ".Call" routines take them: the number of items up
# to the end of each group (one group of no items when there are none).
# 'row_work' multiplies item_work (one number, or one per item).
.chunk_ends <- function(item_work, row_work = 1) {
  chunk <- cumsum(as.double(item_work) * row_work) %/% .chunk_work()
  n <- length(chunk)
  if (n == 0L || chunk[n] == chunk[1L]) return(n)
  c(which(chunk[-1L] != chunk[-n]), n)
}

# The chunk ends of a call over the clusters of 'cluster_start' with work
# 'row_work' per row: one chunk, found without the running sums, when the
# whole call is below one chunk's work (most calls of a fit).
.cluster_chunk_ends <- function(cluster_start, row_work) {
  n <- length(cluster_start) - 1L
  if (as.double(cluster_start[n + 1L]) * row_work < .chunk_work()) return(n)
  .chunk_ends(cluster_start[-1L] - cluster_start[-(n + 1L)], row_work)
}

# run(items) for each group of 'chunks', taking a pending interrupt after
# each; the results are added (combine = "sum"), stacked as rows of a matrix
# ("rows") or joined into one vector ("values").
.run_chunks <- function(chunks, run, combine) {
  out <- vector("list", length(chunks))
  for (k in seq_along(chunks)) {
    out[[k]] <- run(chunks[[k]])
    .take_interrupt()
  }
  switch(combine, sum = Reduce(`+`, out), rows = do.call(rbind, out),
         values = unlist(out, use.names = FALSE), list = out)
}

# Runs a routine over the work items 'ids' (0-based cluster numbers, one per
# item) in chunks of consecutive items, whose work per row of a cluster is
# 'row_work' (one number, or one per item). run(part) makes the call for one
# chunk: part$items are the chunk's positions in 'ids' (NULL: all), to take
# per-item arguments with; part$rows its data rows (NULL: all rows, as they
# are); part$row_index, part$cluster_start and part$cluster_id its cluster
# structure and items. The results are combined as by .run_chunks(); with
# combine = "list" they come back as a list, one result per chunk in order.
.by_chunks <- function(row_index, cluster_start, ids, row_work, run,
                       combine = "sum") {
  combine <- match.arg(combine, c("sum", "rows", "list"))
  size <- cluster_start[ids + 2L] - cluster_start[ids + 1L]
  # a call whose whole work is below one chunk's is one chunk, found
  # without the running sums
  chunks <- if (sum(as.double(size)) * max(row_work, 0) >= .chunk_work())
    .chunk_items(size * row_work)
  if (is.null(chunks)) {
    out <- run(list(items = NULL, rows = NULL, row_index = row_index,
                    cluster_start = cluster_start, cluster_id = ids))
    return(if (combine == "list") list(out) else out)
  }
  .run_chunks(chunks, function(items) {
    part <- .gather_clusters(row_index, cluster_start, ids[items])
    part$items <- items
    run(part)
  }, combine)
}

# Work per row of the bi-factor routines for one value of the cluster factor:
# the cluster-level kernels once, the row-level ones at every node. Their
# row level takes the quantiles of each cluster-level value and node once,
# and an evaluation there costs about half of a one-factor one.
.bifactor_row_work <- function(spec_cluster, spec_row, n_nodes)
  0.5 * (n_nodes * sum(.family_cost(spec_row$family)) +
           sum(.family_cost(spec_cluster$family)))

# The complements 1 - u_upper and 1 - u_lower of the score matrices, as the
# adaptive bi-factor routines read them: those given (computed from the
# margins' upper tails), else 1 - u, which loses the upper tail.
.complement_scores <- function(u_upper, u_lower, u_upper_bar, u_lower_bar)
  list(upper = as.double(if (is.null(u_upper_bar)) 1 - u_upper else u_upper_bar),
       lower = as.double(if (is.null(u_lower_bar)) 1 - u_lower else u_lower_bar))

# ---- The routines ------------------------------------------------------------

.c_bifactor_negloglik <- function(u_upper, u_lower, margin_density,
                                  n_rows, n_resp, is_continuous,
                                  spec_cluster, spec_row,
                                  row_index, cluster_start, n_clusters,
                                  nodes, weights) {
  u_upper <- as.double(u_upper)
  u_lower <- as.double(u_lower)
  margin_density <- as.double(margin_density)
  n_rows <- as.integer(n_rows)
  n_nodes <- length(nodes)
  row_work <- n_nodes * .bifactor_row_work(spec_cluster, spec_row, n_nodes)
  .by_chunks(as.integer(row_index), as.integer(cluster_start),
             seq_len(n_clusters) - 1L, row_work, function(part) {
    .C(C_bifactor_negloglik,
       .take_rows(u_upper, n_rows, part$rows),
       .take_rows(u_lower, n_rows, part$rows),
       .take_rows(margin_density, n_rows, part$rows),
       if (is.null(part$rows)) n_rows else length(part$rows),
       as.integer(n_resp), as.integer(is_continuous),
       as.integer(spec_cluster$family), as.integer(spec_row$family),
       as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
       as.double(spec_cluster$par), as.double(spec_row$par),
       as.double(spec_cluster$par2), as.double(spec_row$par2),
       part$row_index, part$cluster_start, length(part$cluster_id),
       as.double(nodes), as.double(weights), n_nodes,
       negloglik = double(1),
       NAOK = TRUE)$negloglik
  })
}

# One cluster (all rows) on the calling thread; a long grid goes in chunks of
# grid values, whose curves are independent of each other.
.c_cond_median_logh <- function(u_upper, u_lower, n_rows, n_resp,
                                is_continuous, spec_cluster, spec_row,
                                grid, nodes, weights) {
  u_upper <- as.double(u_upper)
  u_lower <- as.double(u_lower)
  grid <- as.double(grid)
  n_nodes <- length(nodes)
  curve <- function(grid)
    .C(C_cond_median_logh,
       u_upper, u_lower,
       as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
       as.integer(spec_cluster$family), as.integer(spec_row$family),
       as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
       as.double(spec_cluster$par), as.double(spec_row$par),
       as.double(spec_cluster$par2), as.double(spec_row$par2),
       grid, as.integer(length(grid)),
       as.double(nodes), as.double(weights), n_nodes,
       logh = double(length(grid)),
       NAOK = TRUE)$logh
  value_work <- n_rows * .bifactor_row_work(spec_cluster, spec_row, n_nodes)
  chunks <- .chunk_items(rep(value_work, length(grid)))
  if (is.null(chunks)) return(curve(grid))
  .run_chunks(chunks, function(items) curve(grid[items]), "values")
}

# grid: n_items x n_grid matrix; returns the n_items x n_grid matrix of logh.
.c_cond_median_logh_multi <- function(u_upper, u_lower, n_rows, n_resp,
                                      is_continuous, spec_cluster, spec_row,
                                      row_index, cluster_start, cluster_id,
                                      grid, nodes, weights) {
  grid <- as.matrix(grid)
  storage.mode(grid) <- "double"
  u_upper <- as.double(u_upper)
  u_lower <- as.double(u_lower)
  n_rows <- as.integer(n_rows)
  n_nodes <- length(nodes)
  row_work <- ncol(grid) * .bifactor_row_work(spec_cluster, spec_row, n_nodes)
  .by_chunks(as.integer(row_index), as.integer(cluster_start),
             as.integer(cluster_id), row_work, function(part) {
    g <- if (is.null(part$items)) grid else grid[part$items, , drop = FALSE]
    out <- .C(C_cond_median_logh_multi,
       .take_rows(u_upper, n_rows, part$rows),
       .take_rows(u_lower, n_rows, part$rows),
       if (is.null(part$rows)) n_rows else length(part$rows),
       as.integer(n_resp), as.integer(is_continuous),
       as.integer(spec_cluster$family), as.integer(spec_row$family),
       as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
       as.double(spec_cluster$par), as.double(spec_row$par),
       as.double(spec_cluster$par2), as.double(spec_row$par2),
       part$row_index, part$cluster_start, part$cluster_id,
       nrow(g), g, ncol(g),
       as.double(nodes), as.double(weights), n_nodes,
       logh = double(length(g)),
       NAOK = TRUE)$logh
    matrix(out, nrow = nrow(g), ncol = ncol(g))
  }, combine = "rows")
}

# The argument list of either one-factor ".Call" form: first the data, the
# copula and the cluster structure, then the routine's own arguments ('...').
# The margin derivatives are passed as double vectors where the routine
# reads them (the first pair for continuous data with the margin gradient
# asked for, the second too when the margin has two parameters), else of
# length 0. A fit builds this list once per evaluation: the pair_copula
# object is unclassed first, since `$` on a classed list looks for a method
# each time.
.margin1factor_call_args <- function(u_upper, margin_density, du_dmargin1,
                                     du_dmargin2, ddensity_dmargin1,
                                     ddensity_dmargin2, n_margin_par,
                                     is_continuous, want_margin_grad, spec,
                                     row_index, cluster_start, ...) {
  first <- is_continuous && want_margin_grad
  second <- first && n_margin_par > 1L
  spec <- unclass(spec)
  list(as.double(u_upper), as.double(margin_density),
       if (first) as.double(du_dmargin1) else double(0),
       if (second) as.double(du_dmargin2) else double(0),
       if (first) as.double(ddensity_dmargin1) else double(0),
       if (second) as.double(ddensity_dmargin2) else double(0),
       as.integer(n_margin_par), as.integer(is_continuous),
       as.integer(want_margin_grad),
       as.integer(spec$family), as.integer(spec$rotation),
       as.double(spec$par), as.double(spec$par2),
       as.integer(row_index), as.integer(cluster_start), ...)
}

# Returns list(negloglik, margin_grad (length 2), par_grad). The routine's
# ".Call" form reads the vectors in place and takes its chunks itself.
.c_margin1factor_negloglik_grad <- function(u_upper, margin_density,
                                            du_dmargin1, du_dmargin2,
                                            ddensity_dmargin1, ddensity_dmargin2,
                                            n_margin_par, is_continuous,
                                            want_margin_grad, spec,
                                            row_index, cluster_start, n_clusters,
                                            nodes, weights) {
  out <- .Call(C_margin1factor_negloglik_grad_call, .margin1factor_call_args(
    u_upper, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
    ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad, spec,
    row_index, cluster_start, as.double(nodes), as.double(weights),
    .cluster_chunk_ends(as.integer(cluster_start), length(nodes) *
                          .family_cost(.subset2(spec, "family")))))
  list(negloglik = out[1L], margin_grad = out[2:3], par_grad = out[4L])
}

# Evaluations of a cluster's log-integrand that a search for its centre
# takes, in units of one node of the rule: a few Newton steps, each from
# central differences.
.mode_search_work <- function(max_newton) if (max_newton > 0L) 24 else 0

# The adaptive bi-factor routine in chunks of clusters: each cluster's
# centre and scale go in with its chunk and come back in cluster order; the
# sums of the chunks are added.
.sum_chunk_results <- function(results, sums, per_cluster) {
  out <- lapply(sums, function(name) Reduce(`+`, lapply(results, `[[`, name)))
  names(out) <- sums
  for (name in per_cluster)
    out[[name]] <- unlist(lapply(results, `[[`, name), use.names = FALSE)
  out
}

# The one-factor routine with an adaptive Gauss-Hermite rule per cluster:
# x, w the standard normal rule, centre and scale one per cluster (the warm
# start, or the rules themselves when max_newton is 0). u_upper_bar holds
# 1 - u_upper of discrete data, from the margin's upper tail (NULL: taken as
# 1 - u_upper, which loses the upper tail). cluster_weight (NULL: 1 each)
# weighs each cluster's terms. Returns the list of
# .c_margin1factor_negloglik_grad() with the centres and scales used, each
# cluster's log-likelihood (cluster_loglik, unweighted) and, with
# want_row_grad, the rows' derivatives of their clusters' negative
# log-likelihood in their scores u and u - f (row_grad_upper,
# row_grad_lower, in the order of u_upper), weighted.
.c_margin1factor_negloglik_grad_adaptive <- function(
    u_upper, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
    ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad, spec,
    row_index, cluster_start, n_clusters, x, w, centre, scale, max_newton,
    u_upper_bar = NULL, want_row_grad = FALSE, cluster_weight = NULL) {
  # continuous data never read the complements
  u_upper_bar <- if (is_continuous) double(0) else
    as.double(if (is.null(u_upper_bar)) 1 - u_upper else u_upper_bar)
  row_work <- (length(x) + .mode_search_work(max_newton)) *
    .family_cost(.subset2(spec, "family"))
  out <- .Call(C_margin1factor_negloglik_grad_adaptive_call,
    .margin1factor_call_args(
      u_upper, margin_density, du_dmargin1, du_dmargin2, ddensity_dmargin1,
      ddensity_dmargin2, n_margin_par, is_continuous, want_margin_grad, spec,
      row_index, cluster_start, u_upper_bar, as.double(x), as.double(w),
      as.double(rep_len(centre, n_clusters)),
      as.double(rep_len(scale, n_clusters)), as.integer(max_newton),
      as.integer(want_row_grad),
      .cluster_chunk_ends(as.integer(cluster_start), row_work),
      if (is.null(cluster_weight)) double(0) else as.double(cluster_weight)))
  if (!want_row_grad) out[c("row_grad_upper", "row_grad_lower")] <- NULL
  out
}

# The bi-factor routine with an adaptive rule per cluster for the cluster
# factor (x0, w0 the standard normal rule; centre, scale one per cluster) and
# a fixed or per-row adaptive row rule (x1, w1). Returns list(negloglik,
# centre, scale, cluster_negloglik (each cluster's term)) and, with
# want_row_grad, the n_rows x n_resp matrices
# row_grad_upper and row_grad_lower: the derivatives of the negative
# log-likelihood in each cell's u_upper and u_lower, in the caller's row
# order (rows in no cluster 0; see .bifactor_row_grad_ok() for the cells
# that have one). cluster_weight (NULL: 1 each) weighs each cluster's term
# and derivatives (cluster_negloglik stays unweighted).
.c_bifactor_negloglik_adaptive <- function(u_upper, u_lower, margin_density,
                                           n_rows, n_resp, is_continuous,
                                           spec_cluster, spec_row,
                                           row_index, cluster_start, n_clusters,
                                           x0, w0, centre, scale, max_newton,
                                           x1, w1, row_adaptive,
                                           u_upper_bar = NULL,
                                           u_lower_bar = NULL,
                                           want_row_grad = FALSE,
                                           row_centre = NULL,
                                           row_scale = NULL,
                                           keep_row_rules = FALSE,
                                           cluster_weight = NULL) {
  u_upper <- as.double(u_upper)
  cluster_weight <- as.double(if (is.null(cluster_weight)) rep(1, n_clusters)
                              else cluster_weight)
  u_lower <- as.double(u_lower)
  bars <- .complement_scores(u_upper, u_lower, u_upper_bar, u_lower_bar)
  margin_density <- as.double(margin_density)
  n_rows <- as.integer(n_rows)
  n_resp <- as.integer(n_resp)
  centre <- as.double(rep_len(centre, n_clusters))
  scale <- as.double(rep_len(scale, n_clusters))
  row_work <- (length(x0) + .mode_search_work(max_newton)) *
    .bifactor_row_work(spec_cluster, spec_row, length(x1))
  # the row rules of an adapted row rule, n0 per row at each row's position
  # (row_index), kept (1) or given and held (2); see the routine
  n0 <- length(x0)
  row_rules <- if (keep_row_rules && row_adaptive)
    if (is.null(row_centre)) 1L else 2L else 0L
  if (row_rules) {
    n_rules <- cluster_start[n_clusters + 1L] * n0
    row_centre <- as.double(if (is.null(row_centre)) rep(NA_real_, n_rules) else row_centre)
    row_scale <- as.double(if (is.null(row_scale)) rep(NA_real_, n_rules) else row_scale)
  }
  results <- .by_chunks(as.integer(row_index), as.integer(cluster_start),
                        seq_len(n_clusters) - 1L, row_work, function(part) {
    items <- if (is.null(part$items)) seq_len(n_clusters) else part$items
    rows_part <- if (is.null(part$rows)) n_rows else length(part$rows)
    n_grad <- if (want_row_grad) rows_part * n_resp else 0L
    # a chunk's clusters are consecutive, and so are their rules
    rules <- if (row_rules)
      (cluster_start[items[1L]] * n0 + 1L):(cluster_start[items[length(items)] + 1L] * n0)
      else integer(0)
    out <- .C(C_bifactor_negloglik_adaptive,
       .take_rows(u_upper, n_rows, part$rows),
       .take_rows(u_lower, n_rows, part$rows),
       .take_rows(bars$upper, n_rows, part$rows),
       .take_rows(bars$lower, n_rows, part$rows),
       .take_rows(margin_density, n_rows, part$rows),
       rows_part, n_resp, as.integer(is_continuous),
       as.integer(spec_cluster$family), as.integer(spec_row$family),
       as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
       as.double(spec_cluster$par), as.double(spec_row$par),
       as.double(spec_cluster$par2), as.double(spec_row$par2),
       part$row_index, part$cluster_start, length(part$cluster_id),
       as.double(x0), as.double(w0), as.integer(length(x0)),
       centre = centre[items], scale = scale[items],
       as.integer(max_newton),
       as.double(x1), as.double(w1), as.integer(length(x1)),
       as.integer(row_adaptive),
       negloglik = double(1),
       as.integer(want_row_grad),
       row_grad_upper = double(n_grad), row_grad_lower = double(n_grad),
       par_grad = double(2L * n_resp),
       row_centre = if (row_rules) row_centre[rules] else double(0),
       row_scale = if (row_rules) row_scale[rules] else double(0),
       row_rules,
       cluster_negloglik = double(length(items)),
       cluster_weight[items],
       NAOK = TRUE)
    out$rows <- part$rows
    out[c("negloglik", "centre", "scale", "rows", "row_grad_upper",
          "row_grad_lower", "par_grad", "row_centre", "row_scale",
          "cluster_negloglik")]
  }, combine = "list")
  out <- .sum_chunk_results(results,
                            c("negloglik", if (want_row_grad) "par_grad"),
                            c("centre", "scale", "cluster_negloglik",
                              if (row_rules) c("row_centre", "row_scale")))
  if (want_row_grad)
    for (name in c("row_grad_upper", "row_grad_lower"))
      out[[name]] <- .rows_of_chunks(results, name, n_rows, n_resp)
  out
}

# The bi-factor routine over rows of any cells: the score vectors hold one
# element per cell, row r the cells row_cells[r] + 1 to row_cells[r + 1]
# (0-based offsets, n_rows + 1 of them), cell c of response cell_resp[c]
# (0-based); otherwise as .c_bifactor_negloglik_adaptive(), the complements
# given (1 - u where a margin has no upper tail of its own). With
# want_row_grad, row_grad_upper and row_grad_lower hold one derivative per
# cell; cluster_weight as there.
.c_bifactor_negloglik_cells <- function(u_upper, u_lower, u_upper_bar,
                                        u_lower_bar, margin_density,
                                        row_cells, cell_resp, n_resp,
                                        is_continuous, spec_cluster, spec_row,
                                        row_index, cluster_start, n_clusters,
                                        x0, w0, centre, scale, max_newton,
                                        x1, w1, row_adaptive,
                                        want_row_grad = FALSE,
                                        cluster_weight = NULL) {
  row_cells <- as.integer(row_cells)
  cluster_weight <- as.double(if (is.null(cluster_weight)) rep(1, n_clusters)
                              else cluster_weight)
  n_rows <- length(row_cells) - 1L
  n_cells <- row_cells[n_rows + 1L]
  centre <- as.double(rep_len(centre, n_clusters))
  scale <- as.double(rep_len(scale, n_clusters))
  counts <- diff(row_cells)
  cells_per_row <- if (n_rows) n_cells / n_rows else 0
  row_work <- (length(x0) + .mode_search_work(max_newton)) *
    .bifactor_row_work(spec_cluster, spec_row, length(x1)) *
    cells_per_row / max(n_resp, 1L)
  results <- .by_chunks(as.integer(row_index), as.integer(cluster_start),
                        seq_len(n_clusters) - 1L, row_work, function(part) {
    items <- if (is.null(part$items)) seq_len(n_clusters) else part$items
    # the cells of the chunk's rows, in the rows' new order
    cells <- if (is.null(part$rows)) NULL else
      rep(row_cells[part$rows], counts[part$rows]) +
        sequence(counts[part$rows])
    take <- function(x) as.double(if (is.null(cells)) x else x[cells])
    offsets <- if (is.null(part$rows)) row_cells else
      c(0L, cumsum(counts[part$rows]))
    n_part <- offsets[length(offsets)]
    n_grad <- if (want_row_grad) n_part else 0L
    out <- .C(C_bifactor_negloglik_cells,
       take(u_upper), take(u_lower), take(u_upper_bar), take(u_lower_bar),
       take(margin_density), as.integer(offsets),
       as.integer(if (is.null(cells)) cell_resp else cell_resp[cells]),
       length(offsets) - 1L, as.integer(n_resp), as.integer(is_continuous),
       as.integer(spec_cluster$family), as.integer(spec_row$family),
       as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
       as.double(spec_cluster$par), as.double(spec_row$par),
       as.double(spec_cluster$par2), as.double(spec_row$par2),
       part$row_index, part$cluster_start, length(part$cluster_id),
       as.double(x0), as.double(w0), as.integer(length(x0)),
       centre = centre[items], scale = scale[items],
       as.integer(max_newton),
       as.double(x1), as.double(w1), as.integer(length(x1)),
       as.integer(row_adaptive),
       negloglik = double(1),
       as.integer(want_row_grad),
       row_grad_upper = double(n_grad), row_grad_lower = double(n_grad),
       par_grad = double(2L * n_resp),
       cluster_weight[items],
       NAOK = TRUE)
    out$cells <- cells
    out[c("negloglik", "centre", "scale", "cells", "row_grad_upper",
          "row_grad_lower", "par_grad")]
  }, combine = "list")
  out <- .sum_chunk_results(results,
                            c("negloglik", if (want_row_grad) "par_grad"),
                            c("centre", "scale", "cluster_negloglik"))
  if (want_row_grad)
    for (name in c("row_grad_upper", "row_grad_lower")) {
      grad <- double(n_cells)
      for (result in results) {
        if (is.null(result$cells)) grad <- result[[name]]
        else grad[result$cells] <- result[[name]]
      }
      out[[name]] <- grad
    }
  out
}

# An n_rows x n_cols matrix from per-row results of chunks, each chunk's
# matrix (held column-major in result[[name]]) put back at its data rows
# (result$rows; NULL: all rows, as they are). Rows of no chunk are 0.
.rows_of_chunks <- function(results, name, n_rows, n_cols) {
  out <- matrix(0, n_rows, n_cols)
  for (result in results) {
    part <- matrix(result[[name]], ncol = n_cols)
    if (is.null(result$rows)) out[] <- part
    else out[result$rows, ] <- part
  }
  out
}
# The bifactor_logh_multi routine: the log-likelihood of each cluster's rows
# given its factor at each value of its row of the n_clusters x n_grid matrix
# grid, with the values' complements grid_bar (pnorm(-z) for a value
# pnorm(z) far in the upper tail); an n_clusters x n_grid matrix.
.c_bifactor_logh_multi <- function(u_upper, u_lower, margin_density, n_rows,
                                   n_resp, is_continuous, spec_cluster,
                                   spec_row, row_index, cluster_start, grid,
                                   x1, w1, row_adaptive, max_newton,
                                   u_upper_bar = NULL, u_lower_bar = NULL,
                                   grid_bar = 1 - grid) {
  grid <- as.matrix(grid)
  bars <- .complement_scores(u_upper, u_lower, u_upper_bar, u_lower_bar)
  out <- .C(C_bifactor_logh_multi,
     as.double(u_upper), as.double(u_lower), bars$upper, bars$lower,
     as.double(margin_density),
     as.integer(n_rows), as.integer(n_resp), as.integer(is_continuous),
     as.integer(spec_cluster$family), as.integer(spec_row$family),
     as.integer(spec_cluster$rotation), as.integer(spec_row$rotation),
     as.double(spec_cluster$par), as.double(spec_row$par),
     as.double(spec_cluster$par2), as.double(spec_row$par2),
     as.integer(row_index), as.integer(cluster_start), as.integer(nrow(grid)),
     as.double(grid), as.double(grid_bar), as.integer(ncol(grid)),
     as.double(x1), as.double(w1), as.integer(length(x1)),
     as.integer(row_adaptive), as.integer(max_newton),
     logh = double(length(grid)),
     NAOK = TRUE)$logh
  matrix(out, nrow = nrow(grid), ncol = ncol(grid))
}

# ---- The objective of one-factor regression fits in one call ---------------

# Margin codes of the native margins, and link codes.
.native_margin_codes <- c(normal = 0L, lognormal = 1L, t = 2L, gamma = 3L,
                          binomial = 4L, ordinal = 5L, poisson = 6L,
                          negbin = 7L)
.native_link_code <- function(link) if (identical(link, "logit")) 1L else 0L

# The model data d of margin model 'model' as the native objective reads
# them, converted once, with d's distinct rows (.distinct_rows(), 0-based;
# empty where every row is its own): NULL when the native objective is
# switched off (option talvreth.native_objective FALSE). 'rows': d's
# distinct rows, if found already.
.native_margin_data <- function(model, d, rows = .distinct_rows(d)) {
  if (!isTRUE(getOption("talvreth.native_objective", TRUE))) return(NULL)
  n <- length(d$y)
  X <- d$X
  # (a double model matrix is read as it is, its dimensions left on it)
  list(y = as.double(d$y), X = if (is.double(X)) X else as.double(X),
       n_cols = as.integer(ncol(X)),
       first = if (is.null(rows)) integer(0) else as.integer(rows$first - 1L),
       index = if (is.null(rows)) integer(0) else as.integer(rows$index - 1L),
       offset = as.double(rep_len(d$offset, n)),
       size = if (is.null(d$size)) double(0) else as.double(rep_len(d$size, n)),
       n_levels = as.integer(length(d$levels)),
       margin = .native_margin_codes[[model$margin]],
       link = .native_link_code(model$link))
}

# The negative log-likelihood of the one-factor model with a regression
# margin (model data 'data' from .native_margin_data()) at margin
# parameters theta, copula spec (a family with derivative kernels), the
# cluster structure and quadrature rule (adaptive, or a fixed rule taken as
# given): list(negloglik, gradient (in theta; NULL unless want_grad),
# par_grad (in the copula parameter), centre, scale, with want_df_grad
# under the Student t copula df_grad (the derivative in its degrees of
# freedom par2), and cluster_loglik (each cluster's log-likelihood,
# unweighted, its rows' log densities included; length 0 unless
# want_cluster_loglik)). The clusters' weights structure$weights (NULL: 1
# each) weigh value and gradient. The adaptive rule's warm start is kept as
# .m1f_evaluate() keeps it.
.c_margin1factor_objective <- function(data, theta, spec, structure, rule,
                                       want_grad, want_df_grad = FALSE,
                                       want_cluster_loglik = FALSE) {
  n_clusters <- structure$n_clusters
  if (!inherits(rule, "adaptive_rule"))
    rule <- .fixed_as_given(rule, n_clusters)
  rule <- unclass(rule)
  start <- .adaptive_start(rule, n_clusters)
  spec <- unclass(spec)
  row_work <- (length(rule$z) + .mode_search_work(start$max_newton)) *
    .family_cost(spec$family)
  out <- .Call(C_margin1factor_objective_call, list(
    as.double(theta), data$y, data$X, data$n_cols, data$offset, data$size,
    data$n_levels, data$margin, data$link, data$first, data$index,
    as.integer(spec$family), as.integer(spec$rotation),
    as.double(spec$par), as.double(spec$par2),
    as.integer(structure$row_index), as.integer(structure$cluster_start),
    as.double(rule$z), as.double(rule$weights),
    as.double(rep_len(start$centre, n_clusters)),
    as.double(rep_len(start$scale, n_clusters)),
    as.integer(start$max_newton),
    .cluster_chunk_ends(as.integer(structure$cluster_start), row_work),
    as.integer(want_grad), as.integer(want_df_grad),
    if (is.null(structure$weights)) double(0) else as.double(structure$weights),
    as.integer(want_cluster_loglik)))
  .adaptive_keep(rule, out)
  if (!want_grad) out["gradient"] <- list(NULL)
  if (!want_df_grad || spec$family != 1L) out["df_grad"] <- list(NULL)
  out
}
