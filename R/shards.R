# Fits across R worker processes. The negative log-likelihood of the factor
# models is a sum over clusters, and so is its gradient. A fit given a
# cluster of R processes (parallel::makeCluster(), on this host or others)
# splits its clusters into consecutive groups of whole clusters, balanced by
# rows, and sends each worker once the rows of its group (the margin model's
# data) with their cluster structure and the builders of the functions it
# evaluates on them. The shares are set again once, in proportion to the
# workers' measured speeds, before the first evaluation under a quadrature
# rule (.shard_rebalance()). Each worker then keeps its own quadrature
# rules and their warm starts. Per evaluation the master sends the
# parameters (with the name of the quadrature rule, and whether its warm
# start is frozen) and gets back each worker's value and gradient, which it
# adds in the order of the groups.
#
# Message sizes: a message of more than 4 kilobytes (R writes a serialized
# object to a socket in pieces of 4096 bytes) waits for the receiver's
# delayed TCP acknowledgement, about 40 ms, unless the socket was opened
# with options(socketOptions = "no-delay"). So every message of an
# evaluation stays far below that: the function called on the workers is a
# two-line stub (.shard_call()), and a quadrature rule travels once, with
# its first evaluation, and is named afterwards. A fit's large messages
# (the rows and builders at the start, the scores and rules at the end) are
# one each way.
#
# Master side: .shard_open() sends the data and builders (.shard_send(),
# again from .shard_rebalance()), .shard_build() makes the functions that
# the workers evaluate on their rows (the 'ops', made by a builder from the
# rows and their cluster structure), .shard_sum() evaluates one of them on
# every worker and adds the results, .shard_fetch_rules() brings the
# adaptive rules back, .shard_close() frees the workers' memory.
# Worker side: .shard_receive(), .shard_set_ops(), .shard_run(),
# .shard_drop(); a worker keeps its shards in .shard_store, one environment
# per fit (and the master its count of fits there).

.shard_store <- new.env(parent = emptyenv())

# A cluster of R worker processes given to a fit ('cl'): NULL, or a cluster
# that parallel's generics accept (class "cluster": parallel::makeCluster(),
# mirai::make_cluster()) with at least one worker.
.check_cl <- function(cl) {
  if (is.null(cl)) return(NULL)
  if (!inherits(cl, "cluster") || !length(cl))
    .stop_arg("'cl' must be a cluster of R worker processes made by ",
              "parallel::makeCluster() or mirai::make_cluster() (or NULL ",
              "to fit in this process)")
  open <- vapply(cl, function(node) is.null(node$con) || isTRUE(tryCatch(
    isOpen(node$con), error = function(e) FALSE)), logical(1))
  if (!all(open))
    .stop_arg("'cl': the connection to worker ", which(!open)[1L], " is ",
              "closed (a cluster ended by parallel::stopCluster(), or a ",
              "worker that has gone); make a new one with ",
              "parallel::makeCluster()")
  cl
}

# Loads this package on the workers of cl: a worker on this host prefers the
# library this session loaded it from; the workers must have the version of
# this session.
.load_on_workers <- function(cl, what = "cl", pids = NULL) {
  load <- function(lib) {
    if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
    tryCatch(unname(getNamespaceVersion(loadNamespace("Talvreth"))),
             error = function(e) paste("cannot load it:", conditionMessage(e)))
  }
  environment(load) <- globalenv()
  versions <- unlist(.cluster_call(
    cl, load, dirname(getNamespaceInfo("Talvreth", "path")), pids = pids))
  mine <- unname(getNamespaceVersion("Talvreth"))
  bad <- which(versions != mine)
  if (length(bad))
    .stop_arg("'", what, "': worker ", bad[1L], " has not Talvreth ", mine,
              " (", versions[bad[1L]], "); install this version on every ",
              "host of the cluster")
  invisible(NULL)
}

# Groups of consecutive whole clusters (0-based cluster numbers), at most
# n_groups, balanced by rows: a cluster goes to the group whose share of
# the rows holds its middle row. The shares are equal, or proportional to
# 'shares' (one positive number per group). Empty groups are dropped.
.shard_split <- function(structure, n_groups, shares = NULL) {
  starts <- structure$cluster_start
  n_clusters <- structure$n_clusters
  n_rows <- starts[n_clusters + 1L]
  middle <- (starts[-(n_clusters + 1L)] + starts[-1L]) / 2
  group <- if (is.null(shares))
    pmin(floor(middle / n_rows * n_groups), n_groups - 1) + 1
  else
    pmin(findInterval(middle / n_rows, cumsum(shares) / sum(shares)),
         n_groups - 1) + 1
  ids <- split(seq_len(n_clusters) - 1L, group)
  unname(ids[lengths(ids) > 0L])
}

# The rows 'rows' of the per-row elements 'per_row' of list 'data'
# (vectors and matrices); the other elements as they are.
.shard_rows <- function(data, per_row, rows) {
  for (name in intersect(per_row, names(data))) {
    x <- data[[name]]
    if (is.null(x)) next
    data[[name]] <- if (is.matrix(x)) x[rows, , drop = FALSE] else x[rows]
  }
  data
}

# What travels to a worker is bound by the sockets' speed (on one host
# about 250 megabytes a second, some 20 ms for the 5 megabytes of a
# hundred thousand rows of a small model), so per-row elements of the data
# travel compactly where they can, and the worker makes them again, the
# same bits: a vector or matrix of one repeated value (the offsets of a
# model without any, the intercept of one without covariates) as that
# value, and whole numbers held as doubles (counts, categories, 0/1
# responses) as integers. A matrix leaves its row names behind: the workers
# return sums over their rows, never the rows. Anything else travels as it
# is.
.shard_pack <- function(x) {
  if (!is.numeric(x) || is.object(x) || length(x) < 2L) return(x)
  keep <- attributes(x)
  if (!all(names(keep) %in% c("dim", "dimnames"))) return(x)
  if (!is.null(keep$dimnames)) keep$dimnames[1L] <- list(NULL)
  if (all(vapply(keep$dimnames, is.null, NA))) keep$dimnames <- NULL
  v <- c(x)
  packed <- function(how, value)
    structure(list(how = how, value = value, n = length(v),
                   attributes = keep), class = "talvreth_packed")
  if (isTRUE(v[length(v)] == v[1L]) &&
      identical(v, rep(v[1L], length(v)), num.eq = FALSE))
    return(packed("rep", v[1L]))
  if (is.double(v)) {
    whole <- suppressWarnings(as.integer(v))
    if (identical(as.double(whole), v, num.eq = FALSE))
      return(packed("integer", whole))
  }
  attributes(v) <- keep
  v
}

.shard_unpack <- function(p) {
  if (!inherits(p, "talvreth_packed")) return(p)
  x <- switch(p$how, rep = rep(p$value, p$n), integer = as.double(p$value))
  attributes(x) <- p$attributes
  x
}

# Turns off Nagle's algorithm (TCP_NODELAY) at both ends of the sockets
# between this process and the workers of cl. Every message of more than
# 4096 bytes otherwise waits for the receiver's delayed acknowledgement,
# about 40 ms, however large it is (src/engines/tcp_no_delay.cpp): a fit's
# rows and builders going out, its adaptive rules coming back. The nodes
# of the parallel package's socket clusters only, whose sockets R opens
# with Nagle's algorithm on unless options(socketOptions = "no-delay") was
# set (in the master and, for their ends, in each worker) before they were
# opened; the connections of other kinds (mirai's, say) are left as their
# transport sets them:
# the master's end of each is a socket of the port the cluster was made on
# ("<-host:port"), to which each worker connected as its argument PORT=
# says. The setting stays with the sockets; it changes when their pieces
# leave, not what arrives. Returns the option read back from the master's
# sockets and each worker's (1: on).
.shard_no_delay <- function(cl) {
  ports <- unique(unlist(lapply(cl, function(node) {
    con <- node$con
    if (!inherits(con, "sockconn")) return(NULL)
    end <- summary(con)$description
    if (grepl("^<-.*:[0-9]+$", end)) as.integer(sub(".*:", "", end))
  })))
  if (!length(ports))
    return(invisible(list(master = integer(0), workers = list())))
  master <- unlist(lapply(ports, function(port)
    .Call(C_tcp_no_delay, port, FALSE)))
  workers <- .cluster_call(cl, .shard_worker_no_delay)
  invisible(list(master = master, workers = workers))
}

# A worker's end: the sockets to its master's port, from its arguments.
.shard_worker_no_delay <- function() {
  arg <- grep("^PORT=[0-9]+$", commandArgs(TRUE), value = TRUE)
  if (length(arg) != 1L) return(integer(0))
  .Call(C_tcp_no_delay, as.integer(sub("^PORT=", "", arg)), TRUE)
}

# Splits the clusters of 'structure' among the workers of cl and sends each
# worker the rows of its clusters (the per-row elements 'per_row' of list
# 'data', the others whole) with their cluster structure and the named list
# of 'builders' (see .shard_build()), once. Returns the handle of the
# shards: an environment holding the workers used and the key under which
# they keep their shards.
.shard_open <- function(cl, structure, data, per_row, builders = list()) {
  .shard_by_speed()  # the options checked before any work
  .shard_timeout()
  # in step first (late replies of calls given up before are dropped), and
  # a stopped worker found by a small message, not while the large ones
  # fill its socket
  pids <- .cluster_sync(cl)
  .load_on_workers(cl, pids = pids)
  .shard_drop_stale(cl, pids)
  .shard_no_delay(cl)
  handle <- new.env(parent = emptyenv())
  handle$workers <- cl
  handle$pids <- pids
  handle$source <- list(structure = structure, data = data,
                        per_row = per_row, builders = builders)
  handle$builders <- names(builders)
  handle$n_rows <- structure$cluster_start[structure$n_clusters + 1L]
  handle$balanced <- FALSE
  .shard_send(handle, .shard_split(structure, length(cl)))
  handle
}

# Sends the workers of 'handle' the rows of the groups of clusters 'ids'
# (one group per worker, in order) under a new key, with a fresh list of
# the quadrature rules sent; a worker drops the shard it held under the
# handle's previous key.
.shard_send <- function(handle, ids) {
  src <- handle$source
  .shard_store$fits <- if (is.null(.shard_store$fits)) 1L
    else .shard_store$fits + 1L
  key <- paste0("fit", Sys.getpid(), ".", .shard_store$fits)
  messages <- lapply(ids, function(g) {
    part <- .gather_clusters(src$structure$row_index,
                             src$structure$cluster_start, g)
    # the gathered rows are numbered 0, 1, ... in cluster order: the
    # worker makes their row_index itself (.shard_receive())
    list(key = key, drop = handle$key, rows = part$rows,
         data = lapply(.shard_rows(src$data, src$per_row, part$rows),
                       .shard_pack),
         structure = list(cluster_start = part$cluster_start,
                          n_clusters = length(g)),
         builders = src$builders)
  })
  handle$cl <- .cluster_subset(handle$workers, seq_along(ids))
  handle$cl_pids <- handle$pids[seq_along(ids)]
  handle$key <- key
  handle$n_rules <- 0L
  handle$fixed <- list()
  # each worker's rows (as numbered in 'data'), in the order it holds them
  handle$rows <- lapply(messages, function(m) m$rows)
  # seconds each worker has spent in evaluations since
  handle$seconds <- numeric(length(ids))
  .shard_run_on(handle, .shard_receive, lapply(messages, function(m) {
    m$rows <- NULL
    list(m)
  }))
  invisible(handle)
}

# Workers of a machine, or of several hosts, need not run at one speed, and
# equal shares of the rows then wait for the slowest. At the first
# evaluation under a quadrature rule (before the workers hold a rule's warm
# start, which stays with the clusters it belongs to), the shares are set
# once in proportion to the rows per second that each worker evaluated so
# far (the margin's start: the generalised linear model's iterations, or the
# sums of the Gaussian copula's moment start), when they differ by more
# than .shard_speed_tolerance and each worker has spent at least
# .shard_min_seconds: the rows are sent again in the new shares and the
# last ops built again on them. The handle's 'seconds' can also be set
# beforehand (tests). The sums of a fit then depend, to rounding, on the
# speeds measured; options(talvreth.shard_by_speed = FALSE) keeps the equal
# shares, so that a fit repeated on the same workers gives the same bits.
.shard_speed_tolerance <- 0.25
.shard_min_seconds <- 0.01

.shard_by_speed <- function() {
  on <- getOption("talvreth.shard_by_speed", TRUE)
  if (!is.logical(on) || length(on) != 1L || is.na(on))
    stop("option 'talvreth.shard_by_speed' must be TRUE or FALSE",
         call. = FALSE)
  on
}

# The shares of the rows proportional to the workers' speeds (rows[k] rows
# in seconds[k]), or NULL when they are within the tolerance of each other
# or not measured long enough.
.shard_speed_shares <- function(rows, seconds,
                                tolerance = .shard_speed_tolerance,
                                min_seconds = .shard_min_seconds) {
  if (length(rows) < 2L || any(!is.finite(seconds)) ||
      any(seconds < min_seconds) || any(rows < 1))
    return(NULL)
  speed <- rows / seconds
  if (max(speed) <= (1 + tolerance) * min(speed)) return(NULL)
  speed / sum(speed)
}

.shard_rebalance <- function(handle) {
  handle$balanced <- TRUE
  if (!.shard_by_speed()) return(invisible(FALSE))
  shares <- .shard_speed_shares(lengths(handle$rows), handle$seconds)
  if (is.null(shares)) return(invisible(FALSE))
  ids <- .shard_split(handle$source$structure, length(shares), shares)
  if (length(ids) < length(shares)) return(invisible(FALSE))
  .shard_send(handle, ids)
  if (!is.null(handle$build))
    do.call(.shard_build, c(list(handle, handle$build$builder),
                            handle$build$args))
  invisible(TRUE)
}

# Frees the workers' shards of a fit. After a failed call (its error has
# been reported) the workers are not called again: the shards' key is kept,
# and the next sharded fit of this session drops them (.shard_drop_stale()).
.shard_close <- function(handle) {
  if (is.null(handle) || is.null(handle$key)) return(invisible(NULL))
  if (isTRUE(handle$failed)) {
    .shard_store$stale <- union(.shard_store$stale, handle$key)
  } else {
    try(.shard_run_on(handle, .shard_drop,
                      rep(list(list(handle$key)), length(handle$cl))),
        silent = TRUE)
  }
  handle$key <- NULL
  invisible(NULL)
}

.shard_drop_stale <- function(cl, pids) {
  stale <- .shard_store$stale
  if (!length(stale)) return(invisible(NULL))
  .cluster_call(cl, .shard_drop, stale, pids = pids)
  .shard_store$stale <- NULL
  invisible(NULL)
}

# fun(args[[k]]...) on the k-th worker of the shards of 'handle'; a failure
# (an error, or an interrupt after which the workers could not be put in
# step) marks the handle as failed.
.shard_run_on <- function(handle, fun, args) {
  done <- FALSE
  handle$in_step <- NULL
  on.exit(if (!done && !isTRUE(handle$in_step)) handle$failed <- TRUE)
  out <- .cluster_run(handle$cl, fun, args, pids = handle$cl_pids,
                      status = handle)
  done <- TRUE
  out
}

# Makes the functions the workers evaluate: builder(data, structure, ...)
# on a worker's rows returns a list of functions ('ops'), each called as
# op(rule, ...) with the worker's own copy of the quadrature rule. 'builder'
# is the name of one sent with the data (.shard_open()), or a function,
# whose environment travels with it: make it in a function whose frame
# holds only what the ops need (not the data).
.shard_build <- function(handle, builder, ...) {
  handle$build <- list(builder = builder, args = list(...))
  .shard_run_on(handle, .shard_set_ops, rep(list(list(handle$key, builder, ...)),
                                            length(handle$cl)))
  invisible(handle)
}

# The quadrature rule as the workers get it: list(rule, frozen), 'rule' a
# list of the rule's name ('id') and, the first time the workers see it,
# its definition ('def': the rule without its warm start, and whether it
# has one); NULL for none. An adaptive rule with a warm start (.make_rule())
# is named in the warm start (each worker keeps its own copy and warm start
# under that name), a fixed rule in the handle's list of fixed rules sent.
.shard_rule_message <- function(handle, rule) {
  if (is.null(rule)) return(list(rule = NULL, frozen = FALSE))
  warm <- rule$warm
  adaptive <- is.environment(warm)
  rule$warm <- NULL
  # (an adaptive rule named by another fit's shards is new to these)
  id <- if (adaptive && startsWith(c(warm$shard_id, "")[1L],
                                   paste0(handle$key, ".")))
    warm$shard_id
  else if (!adaptive)
    Find(function(known) identical(known$rule, rule), handle$fixed)$id
  def <- NULL
  if (is.null(id)) {
    handle$n_rules <- handle$n_rules + 1L
    id <- paste0(handle$key, ".", handle$n_rules)
    if (adaptive) warm$shard_id <- id
    else handle$fixed <- c(handle$fixed, list(list(rule = rule, id = id)))
    def <- list(rule = rule, warm = adaptive)
  }
  list(rule = list(id = id, def = def),
       frozen = adaptive && isTRUE(warm$frozen))
}

# Calls op(rule, ...) on every worker's rows; a list of their results.
.shard_each <- function(handle, op, rule, ...) {
  if (!is.null(rule) && !isTRUE(handle$balanced)) .shard_rebalance(handle)
  message <- .shard_rule_message(handle, rule)
  out <- .shard_run_on(handle, .shard_call, rep(list(list(
    handle$key, op, message$rule, message$frozen, ...)), length(handle$cl)))
  handle$seconds <- handle$seconds + vapply(out, `[[`, numeric(1), "seconds")
  lapply(out, `[[`, "value")
}

# Evaluates op(rule, ...) on every worker's rows and adds the results: numbers,
# or lists of a value and a gradient (NULL when a worker has none, or the
# value is not finite, as the objective of one process gives it).
.shard_sum <- function(handle, op, rule, ...) {
  results <- .shard_each(handle, op, rule, ...)
  if (!is.list(results[[1L]])) return(Reduce(`+`, results))
  value <- Reduce(`+`, lapply(results, `[[`, "value"))
  gradients <- lapply(results, `[[`, "gradient")
  gradient <- if (is.finite(value) && !any(vapply(gradients, is.null, NA)))
    Reduce(`+`, gradients)
  list(value = value, gradient = gradient)
}

# Copies the workers' centres and scales of an adaptive rule ('kept', in
# the order of the groups) into the master's warm start, in cluster order,
# so that the rule kept with the fit is the one a fit in one process keeps.
.shard_keep_warm <- function(rule, kept) {
  warm <- rule$warm
  if (!is.environment(warm) ||
      any(vapply(kept, function(k) is.null(k$scale), NA)))
    return(invisible(NULL))
  warm$centre <- unlist(lapply(kept, `[[`, "centre"))
  warm$scale <- unlist(lapply(kept, `[[`, "scale"))
  invisible(NULL)
}

# ---- Worker side ----------------------------------------------------------

.shard_state <- function(key) {
  state <- .shard_store[[key]]
  if (is.null(state))
    stop("this worker holds no shard of the fit (was it restarted?)",
         call. = FALSE)
  state
}

.shard_receive <- function(message) {
  if (!is.null(message$drop)) .shard_drop(message$drop)
  state <- new.env(parent = emptyenv())
  state$data <- lapply(message$data, .shard_unpack)
  structure <- message$structure
  structure$row_index <-
    seq_len(structure$cluster_start[structure$n_clusters + 1L]) - 1L
  state$structure <- structure
  state$builders <- message$builders
  state$rules <- list()
  assign(message$key, state, envir = .shard_store)
  NULL
}

.shard_set_ops <- function(key, builder, ...) {
  state <- .shard_state(key)
  if (is.character(builder)) builder <- state$builders[[builder]]
  state$ops <- builder(state$data, state$structure, ...)
  NULL
}

# The worker's copy of a rule of .shard_rule_message(): made from its
# definition the first time (an adaptive rule with a warm start of its
# own), then found by its name; its warm start frozen or not as the
# master's.
.shard_local_rule <- function(state, message, frozen) {
  if (is.null(message)) return(NULL)
  local <- state$rules[[message$id]]
  if (is.null(local)) {
    if (is.null(message$def))
      stop("this worker lacks the quadrature rule of the evaluation",
           call. = FALSE)
    local <- message$def$rule
    if (message$def$warm) local$warm <- new.env(parent = emptyenv())
    state$rules[[message$id]] <- local
  }
  if (is.environment(local$warm)) local$warm$frozen <- frozen
  local
}

# The result of the op with the seconds it took.
.shard_run <- function(key, op, rule, frozen, ...) {
  started <- proc.time()[["elapsed"]]
  state <- .shard_state(key)
  value <- state$ops[[op]](.shard_local_rule(state, rule, frozen), ...)
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

# What the master's messages call on the workers: its body travels with
# every message, so it only hands over to the worker's own .shard_run().
.shard_call <- function(key, op, rule, frozen, ...)
  .shard_run(key, op, rule, frozen, ...)

.shard_drop <- function(key) {
  held <- intersect(key, ls(.shard_store))
  if (length(held)) rm(list = held, envir = .shard_store)
  NULL
}

# ---- The one-factor fit with a regression margin --------------------------

# The builders that a sharded fit of margin model 'model' sends the workers
# with their rows (.shard_open()): 'fit', the ops of the fit
# (.regression_shard_builder()), and for a margin that starts from a
# generalised linear model 'glm', the iterations of its start
# (.glm_start_builder()).
.shard_builders <- function(model) {
  glm <- .shard_glm_margin(model)
  c(list(fit = .regression_shard_builder(model)),
    if (!is.null(glm)) list(glm = .glm_start_builder(glm)))
}

# Builder of the ops of .fit_1factor_regression() on a worker's rows d (the
# margin model's data) with their cluster structure, for the margin's start
# theta0, copula spec and, as that function has them, df_free and joint:
# the objective of .joint_objective() with its value and gradient without
# the degrees of freedom's element ('base', the master adds that one) or
# value alone ('value'), the copula part at the margin's start ('start',
# the search for the copula's starting value) and the sums of the Gaussian
# copula's moment start there ('moment_sums' and 'moment_between', see
# .shard_moment_estimate()), the margin alone on independent rows
# ('margin_alone', for the two-stage standard errors), the centres and
# scales of the worker's adaptive rule ('rules') and the copula part at the
# margin's estimates theta_margin for any copula ('copula_negloglik',
# .copula_negloglik_1factor()). The scores at the start and at the
# estimates are computed once and kept.
.regression_shard_builder <- function(model) {
  # forced here, so that the builder carries its value and not the caller's
  # frame (which holds all the rows)
  force(model)
  function(d, structure, theta0, spec, df_free, joint) {
    part <- if (joint) .free_margin(model, d, theta0)
      else .fixed_margin(model$scores(theta0, d, deriv = FALSE),
                         model$discrete)
    # the degrees of freedom by the central difference that the master takes
    objective <- function(rule)
      .joint_objective(part, spec, df_free, structure, rule, df_native = FALSE)
    s0 <- NULL
    start_scores <- function() {
      if (is.null(s0)) s0 <<- part$scores(part$start, FALSE)
      s0
    }
    moment <- NULL
    moment_stats <- function() {
      if (is.null(moment))
        moment <<- list(.gaussian_moment_stats(start_scores()$u, structure))
      moment[[1L]]
    }
    fit_at <- NULL
    fit_scores <- NULL
    scores_at <- function(theta_margin) {
      if (!identical(theta_margin, fit_at)) {
        fit_scores <<- .regression_fit_scores(model, theta_margin, d)
        fit_at <<- theta_margin
      }
      fit_scores
    }
    list(base = function(rule, theta) objective(rule)$base(theta),
         value = function(rule, theta) objective(rule)$value(theta),
         start = function(rule, copula)
           .copula_part(copula, start_scores(), part$discrete, structure,
                        rule, FALSE, FALSE)$value,
         moment_sums = function(rule) {
           stats <- moment_stats()
           if (is.null(stats)) return(NULL)
           list(rows = as.double(sum(stats$size)),
                clusters = as.double(length(stats$size)),
                size2 = sum(stats$size^2), within = stats$within,
                grand = stats$grand)
         },
         moment_between = function(rule, grand) {
           stats <- moment_stats()
           sum(stats$size * (stats$mean - grand)^2)
         },
         margin_alone = function(rule, theta)
           .margin_alone_objective(model, d, theta0, structure)(theta),
         rules = function(rule) {
           warm <- rule$warm
           if (is.environment(warm))
             list(centre = warm$centre, scale = warm$scale)
         },
         copula_negloglik = function(rule, copula, theta_margin)
           .copula_negloglik_1factor(
             list(copula = copula, structure = structure,
                  scores = scores_at(theta_margin)),
             rule))
  }
}

# The margin as the master's optimiser sees it in a sharded fit: its
# parameters (none in two stages) and start, without scores, which only the
# workers compute, each on its rows.
.shard_margin <- function(model, theta0, joint) {
  if (!joint) return(.fixed_margin(NULL, model$discrete))
  list(n_par = length(theta0), start = theta0, discrete = model$discrete,
       scores = NULL)
}

# The objective of .joint_objective() (list of eval, lazy, base, value,
# has_grad, scale, df_free) with its evaluations on the workers of 'handle' under
# 'rule'; the central difference in the degrees of freedom, when asked for,
# from two sharded values.
.shard_objective <- function(objective, handle, rule) {
  objective$base <- function(theta) .shard_sum(handle, "base", rule, theta)
  objective$value <- function(theta) .shard_sum(handle, "value", rule, theta)
  for (lazy in c(FALSE, TRUE))
    objective[[if (lazy) "lazy" else "eval"]] <- .with_df_difference(
      objective$base, objective$value, objective$df_free, lazy)
  objective
}

# The copula part at the margin's start, for the search of the copula's
# starting value (.start_par()), added over the workers.
.shard_start_value <- function(handle, rule)
  function(copula) list(value = .shard_sum(handle, "start", rule, copula))

# The Gaussian copula's moment start at the margin's start
# (.gaussian_moment_estimate()) from the workers' sums over their clusters,
# in two rounds of a few numbers: the rows, clusters, sum of squared
# cluster sizes, within-cluster sum of squares and mean of the normal
# scores, then, given the grand mean, the between-cluster sum of squares.
# NULL where that of one process is NULL.
.shard_moment_estimate <- function(handle, scale) {
  parts <- .shard_each(handle, "moment_sums", NULL)
  if (any(vapply(parts, is.null, NA))) return(NULL)
  total <- function(what) sum(vapply(parts, `[[`, numeric(1), what))
  rows <- vapply(parts, `[[`, numeric(1), "rows")
  grand <- if (length(parts) == 1L) parts[[1L]]$grand
    else sum(rows * vapply(parts, `[[`, numeric(1), "grand")) / sum(rows)
  between <- sum(unlist(.shard_each(handle, "moment_between", NULL, grand)))
  .gaussian_moment_icc(total("rows"), total("clusters"), total("size2"),
                       total("within"), between, scale)
}

# The margin alone on independent rows (.margin_alone_objective()) added
# over the workers: a function of the margin parameters.
.shard_margin_alone <- function(handle)
  function(theta) .shard_sum(handle, "margin_alone", NULL, theta)

# The workers' centres and scales of the adaptive rule 'rule' (those of
# their last evaluations) copied into its warm start, in cluster order
# (.shard_keep_warm()). The fit's scores are not fetched: the master has
# all rows and computes them as one process does.
.shard_fetch_rules <- function(handle, rule) {
  if (is.environment(rule$warm))
    .shard_keep_warm(rule, .shard_each(handle, "rules", rule))
  invisible(NULL)
}

# .copula_negloglik_1factor() of a fit whose evaluations run on its shards.
.shard_copula_negloglik <- function(fit, q)
  .shard_sum(fit$shards, "copula_negloglik", q, fit$copula, fit$margin$theta)

# ---- The margin's starting values on the shards ---------------------------

# Margins whose start (model$start()) is the coefficients of a generalised
# linear model that glm.fit() fits to all rows: the model's family and link,
# and each row's response and prior weight from the model data d (binomial:
# the proportion of successes, weighted by the number of trials). NULL for
# the other margins, whose start the master computes.
.shard_glm_margin <- function(model) {
  trials <- function(d) rep_len(if (is.null(d$size)) 1 else d$size, nrow(d$X))
  switch(model$margin,
         binomial = list(family = "binomial", link = model$link,
                         response = function(d) d$y / trials(d),
                         weights = trials),
         poisson = list(family = "poisson", link = "log",
                        response = function(d) d$y,
                        weights = function(d) rep(1, nrow(d$X))),
         NULL)
}

# Builder of the ops of the iteratively reweighted least squares of
# glm.fit() on a worker's rows, for the model 'glm' of .shard_glm_margin():
# 'glm_init' starts from glm.fit()'s starting means, 'glm_step' moves to
# coefficients 'beta'; each returns its rows' part of the deviance, whether
# the linear predictor and means are valid and the least-squares problem of
# the next step (working response and weights at the current means) reduced
# by a QR decomposition to at most p rows ('r', 'qtz').
.glm_start_builder <- function(glm) {
  force(glm)
  function(d, structure) {
    family <- get(glm$family, envir = asNamespace("stats"))(glm$link)
    x <- d$X
    offset <- d$offset
    weights <- glm$weights(d)
    y <- glm$response(d)
    eta <- NULL
    mu <- NULL
    state <- function() {
      out <- list(dev = sum(family$dev.resids(y, mu, weights)),
                  valid = family$valideta(eta) && family$validmu(mu),
                  edge = .glm_edge(family$family, mu), ok = TRUE,
                  r = NULL, qtz = NULL)
      if (!out$valid || !is.finite(out$dev)) return(out)
      positive <- weights > 0
      varmu <- family$variance(mu)
      mu_eta <- family$mu.eta(eta)
      if (anyNA(varmu[positive]) || any(varmu[positive] == 0) ||
          anyNA(mu_eta[positive])) {
        out$ok <- FALSE
        return(out)
      }
      good <- positive & mu_eta != 0
      if (!any(good)) return(out)
      z <- (eta - offset)[good] + (y - mu)[good] / mu_eta[good]
      w <- sqrt((weights[good] * mu_eta[good]^2) / varmu[good])
      # all columns reduced (tol = 0: none set aside as negligible), so that
      # Q'x = r and Q'z hold for every column
      q <- qr(x[good, , drop = FALSE] * w, tol = 0)
      out$r <- qr.R(q)[, order(q$pivot), drop = FALSE]
      out$qtz <- qr.qty(q, z * w)[seq_len(nrow(out$r))]
      out
    }
    list(glm_init = function(rule) {
           start <- new.env()
           assign("y", y, start)
           assign("weights", weights, start)
           assign("nobs", length(y), start)
           eval(family$initialize, start)
           y <<- get("y", start)
           eta <<- family$linkfun(get("mustart", start))
           mu <<- family$linkinv(eta)
           state()
         },
         glm_step = function(rule, beta) {
           eta <<- drop(x %*% beta) + offset
           mu <<- family$linkinv(eta)
           state()
         })
  }
}

# Fitted means at which glm.fit() warns (numerically 0 or 1).
.glm_edge <- function(family, mu) {
  eps <- 10 * .Machine$double.eps
  switch(family, binomial = any(mu > 1 - eps) || any(mu < eps),
         poisson = any(mu < eps), FALSE)
}

# The coefficients that glm.fit() finds on all rows, by its iterations on
# the workers' rows: the same steps, each step's least-squares problem
# solved from the workers' QR decompositions stacked, and the same
# convergence test on the deviance (relative change below
# glm.control()'s epsilon). NULL where glm.fit() would warn or stop (no
# convergence, step halving, a rank-deficient model matrix, fitted means at
# 0 or 1): its own fit then runs on the master.
.shard_glm_fit <- function(handle, glm, n_par) {
  .shard_build(handle, if ("glm" %in% handle$builders) "glm"
                       else .glm_start_builder(glm))
  control <- stats::glm.control()
  run <- function(op, ...) .shard_each(handle, op, NULL, ...)
  total <- function(parts, what) sum(vapply(parts, `[[`, numeric(1), what))
  parts <- run("glm_init")
  devold <- total(parts, "dev")
  for (iter in seq_len(control$maxit)) {
    if (!all(vapply(parts, function(p) p$valid && p$ok, NA)) ||
        !is.finite(devold))
      return(NULL)
    r <- do.call(rbind, lapply(parts, `[[`, "r"))
    if (is.null(r)) return(NULL)
    q <- qr(r, tol = min(1e-07, control$epsilon / 1000))
    if (q$rank < n_par) return(NULL)
    beta <- qr.coef(q, unlist(lapply(parts, `[[`, "qtz")))
    if (!all(is.finite(beta))) return(NULL)
    parts <- run("glm_step", beta)
    dev <- total(parts, "dev")
    if (!is.finite(dev) || !all(vapply(parts, `[[`, NA, "valid")))
      return(NULL)
    if (abs(dev - devold) / (0.1 + abs(dev)) < control$epsilon) {
      if (any(vapply(parts, `[[`, NA, "edge"))) return(NULL)
      return(unname(beta))
    }
    devold <- dev
  }
  NULL
}

# The margin's starting values (model$start(d)) of a sharded fit: those of
# a generalised linear model by its iterations on the workers (kept in the
# handle for the fits with more nodes that follow), the others on the
# master.
.shard_margin_start <- function(handle, model, d) {
  if (!is.null(handle$start)) return(handle$start)
  glm <- .shard_glm_margin(model)
  beta <- if (!is.null(glm)) .shard_glm_fit(handle, glm, ncol(d$X))
  if (is.null(beta)) return(model$start(d))
  handle$start <- beta
  beta
}

# ---- The bi-factor fit with regression margins ----------------------------

# The per-response model data of a bi-factor fit (list of one margin's data
# per response) as one flat list for .shard_open(), its elements named
# "i.name", and the names of its per-row elements; .shard_unflatten() makes
# the list of k again on a worker.
.shard_flatten <- function(ds, per_row = c("y", "X", "offset", "size")) {
  flat <- list()
  rows <- character(0)
  for (i in seq_along(ds)) for (name in names(ds[[i]])) {
    key <- paste0(i, ".", name)
    flat[key] <- list(ds[[i]][[name]])
    if (name %in% per_row) rows <- c(rows, key)
  }
  list(data = flat, per_row = rows)
}

.shard_unflatten <- function(flat, k) {
  which <- as.integer(sub("\\..*$", "", names(flat)))
  lapply(seq_len(k), function(i) {
    part <- flat[which == i]
    names(part) <- sub("^[0-9]+\\.", "", names(part))
    part
  })
}

# Opens the shards of a bi-factor fit with regression margins 'models' (per
# response the margin model and its model data) on the workers of cl, each
# worker holding whole clusters of every response's rows, with the builder
# of its ops (.bifactor_shard_builder()).
.shard_open_bifactor <- function(cl, structure, models) {
  flat <- .shard_flatten(lapply(models, `[[`, "d"))
  .shard_open(cl, structure, flat$data, flat$per_row, list(
    bifactor = .bifactor_shard_builder(lapply(unname(models), `[[`, "model"))))
}

# Builder of the ops of .fit_bifactor_regression() on a worker's rows d (the
# flat list of .shard_flatten()) with their cluster structure, for the
# margins' starts theta0 (one vector per response) and the copulas'
# parameter map 'copula' (.bifactor_copula_map()): 'eval', the objective of
# .bifactor_joint_objective() with the margins free ('free' TRUE) or held
# at their starts, 'copula_negloglik', the copula part at the margins'
# parameters theta_margin (.copula_negloglik_bifactor(), the quadrature
# error's evaluations), and 'rules', the centres and scales of the worker's
# adaptive rule.
.bifactor_shard_builder <- function(models) {
  force(models)
  function(d, structure, theta0, copula) {
    data <- .shard_unflatten(d, length(models))
    parts <- list()
    parts_of <- function(free) {
      key <- if (free) "free" else "held"
      if (is.null(parts[[key]]))
        parts[[key]] <<- if (free)
          Map(function(m, dd, th) .free_margin(m, dd, th), models, data, theta0)
        else Map(function(m, dd, th) .fixed_margin(
          m$scores(th, dd, deriv = FALSE), m$discrete), models, data, theta0)
      parts[[key]]
    }
    fit_at <- NULL
    fit_cells <- NULL
    cells_at <- function(theta_margin) {
      if (!identical(theta_margin, fit_at)) {
        held <- Map(function(m, dd, th) .fixed_margin(
          m$scores(th, dd, deriv = FALSE), m$discrete), models, data,
          theta_margin)
        fit_cells <<- .bifactor_joint_objective(held, copula, structure,
                                                NULL)$cells(numeric(0))
        fit_at <<- theta_margin
      }
      fit_cells
    }
    list(eval = function(rule, theta, free)
           .bifactor_joint_objective(parts_of(free), copula, structure,
                                     rule)$eval(theta),
         copula_negloglik = function(rule, specs_cluster, specs_row,
                                     theta_margin)
           .copula_negloglik_bifactor(list(
             scores = cells_at(theta_margin), copula_cluster = specs_cluster,
             copula_row = specs_row, structure = structure), rule),
         rules = function(rule) {
           warm <- rule$warm
           if (is.environment(warm))
             list(centre = warm$centre, scale = warm$scale)
         })
  }
}

# .copula_negloglik_bifactor() of a fit whose evaluations run on its shards:
# the workers' score matrices at the fit's margin parameters.
.shard_copula_negloglik_bifactor <- function(fit, q)
  .shard_sum(fit$shards, "copula_negloglik", q, fit$copula_cluster,
             fit$copula_row, lapply(fit$margins, `[[`, "theta"))

# The objective of .bifactor_joint_objective() of margins 'parts' (free or
# held) with its evaluations on the shards of 'handle' under 'rule'; the
# other elements (the score matrices at the estimates) stay on the master,
# which holds all rows.
.shard_bifactor_objective <- function(objective, handle, rule, parts) {
  free <- any(vapply(parts, function(p) p$n_par > 0L, NA))
  objective$eval <- function(theta)
    .shard_sum(handle, "eval", rule, theta, free)
  objective
}
