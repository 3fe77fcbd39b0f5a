# Calls on the workers of a cluster, with a bounded wait.
#
# parallel::clusterCall() sends a call to every node and then reads one
# reply from each in turn, for as long as it takes: a worker that is stopped
# (or a host that drops off the network) holds the master forever, a worker
# that has gone is reported as "error reading from connection" without
# saying which one, and a call interrupted while it waits leaves replies
# unread on the sockets, which the next call on the cluster then reads as
# its own answers.
#
# The nodes of a socket cluster (parallel::makeCluster(), "PSOCK", on this
# host or others, with or without XDR) are therefore driven here directly,
# by the messages their workers' loop understands: an "EXEC" message with a
# function, its arguments and a tag, answered by a "VALUE" message that
# carries the tag back. Every call has a tag of its own, so a late reply to
# a call that was given up (timed out or interrupted) is recognised and
# dropped when it arrives. The master waits for the replies with
# socketSelect(), for at most getOption("talvreth.shard_timeout") seconds
# (.shard_timeout(), 60 by default) from the moment the call was sent; a
# worker that has not answered by then stops the call with an error naming
# it (its number in the cluster, host and process). A worker whose
# connection fails is named likewise.
#
# On an interrupt the master puts the cluster back in step before the
# interrupt goes on (.cluster_resync()): it sends each worker that still
# owes a reply a call of its own and reads, within the same bound, until
# that call's reply arrives, dropping what comes before it. A worker that
# was interrupted as well (Ctrl-C reaches every process of the terminal's
# group) has abandoned its evaluation and answers at once; the others
# answer when their evaluation ends. A worker that does not answer in time,
# or a second interrupt, leaves the cluster out of step, and a message says
# so; the next sharded fit puts it in step again (.cluster_sync()) when the
# worker answers by then.
#
# Clusters of other kinds (any whose nodes parallel's generics accept, such
# as those of mirai::make_cluster()) are called through
# parallel::clusterCall() and clusterApply(), with the waits, errors and
# interrupts that their own transport provides.

# Seconds the master waits for all workers' replies to one call.
.shard_timeout_default <- 60

.shard_timeout <- function() {
  t <- getOption("talvreth.shard_timeout", .shard_timeout_default)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t <= 0)
    stop("option 'talvreth.shard_timeout' must be a positive number of ",
         "seconds", call. = FALSE)
  as.double(t)
}

# A node of parallel's socket clusters: its connection is a socket.
.is_socket_node <- function(node)
  inherits(node, c("SOCKnode", "SOCK0node")) && inherits(node$con, "sockconn")

.is_socket_cluster <- function(cl)
  length(cl) > 0L && all(vapply(cl, .is_socket_node, NA))

# "worker k (host H, process P)" for messages; 'pids' the workers' process
# ids where known.
.worker_name <- function(cl, k, pids = NULL) {
  host <- cl[[k]]$host
  about <- c(if (is.character(host) && length(host) == 1L)
               paste("host", host),
             if (length(pids) >= k && !is.na(pids[k]))
               paste("process", pids[k]))
  paste0("worker ", k, if (length(about))
    paste0(" (", paste(about, collapse = ", "), ")"))
}

# A tag no other call of this session has.
.next_call_tag <- function() {
  n <- if (is.null(.shard_store$calls)) 1 else .shard_store$calls + 1
  .shard_store$calls <- n
  sprintf("talvreth.%d.%.0f", Sys.getpid(), n)
}

.socket_send <- function(node, message)
  serialize(message, node$con, xdr = !inherits(node, "SOCK0node"))

# Calls fun on worker k of cl with arguments args[[k]], for every k in
# 'which'; a list of the results (NULL for the workers not called). A
# worker's error stops the call with its message and the worker's name,
# after every reply has been read. 'pids': the workers' process ids, for
# the messages; 'status', an environment or NULL: after an interrupt its
# 'in_step' says whether the workers were put back in step.
.cluster_run <- function(cl, fun, args, which = seq_along(cl), pids = NULL,
                         status = NULL) {
  if (!length(which)) return(vector("list", length(cl)))
  if (!.is_socket_cluster(cl)) return(.cluster_run_generic(cl, fun, args, which))
  timeout <- .shard_timeout()
  tag <- .next_call_tag()
  # the workers sent the call and not yet read from
  owing <- new.env(parent = emptyenv())
  owing$which <- integer(0)
  k <- NA_integer_
  replies <- withCallingHandlers({
    tryCatch(for (k in which) {
      .socket_send(cl[[k]], list(
        type = "EXEC", data = list(fun = fun, args = args[[k]], return = TRUE,
                                   tag = tag)))
      owing$which <- c(owing$which, k)
    }, error = function(e) .worker_gone(cl, k, pids, e, "sending to it"))
    .socket_collect(cl, which, tag, timeout, pids, owing)
  }, interrupt = function(e) {
    in_step <- .cluster_resync(cl, owing$which, timeout, pids)
    if (is.environment(status)) status$in_step <- in_step
  })
  failed <- Filter(function(k) !isTRUE(replies[[k]]$success), which)
  if (length(failed))
    stop(.worker_name(cl, failed[1L], pids), " stopped with an error: ",
         paste(as.character(replies[[failed[1L]]]$value), collapse = " "),
         if (length(failed) > 1L)
           paste0(" (and ", length(failed) - 1L, " other worker",
                  if (length(failed) > 2L) "s", ")"),
         call. = FALSE)
  lapply(replies, function(r) r$value)
}

# Reads the replies tagged 'tag' of workers 'which' of a socket cluster,
# dropping replies of earlier calls, for at most 'timeout' seconds in all.
# A list with each worker's reply (list(value, success, ...)); 'owing', an
# environment, keeps the workers still to answer in its 'which'.
.socket_collect <- function(cl, which, tag, timeout, pids,
                            owing = new.env(parent = emptyenv())) {
  replies <- vector("list", length(cl))
  owing$which <- which
  cons <- lapply(cl, `[[`, "con")
  deadline <- proc.time()[[3L]] + timeout
  k <- NA_integer_
  while (length(pending <- owing$which)) {
    left <- deadline - proc.time()[[3L]]
    if (left <= 0) .worker_late(cl, pending, timeout, pids)
    ready <- pending[socketSelect(cons[pending], FALSE, timeout = left)]
    tryCatch(for (k in ready) {
      reply <- unserialize(cons[[k]])
      if (is.list(reply) && identical(reply$tag, tag)) {
        replies[k] <- list(reply)
        owing$which <- owing$which[owing$which != k]
      }
      # else the late reply of a call given up before: dropped
    }, error = function(e) .worker_gone(cl, k, pids, e, "reading its reply"))
  }
  replies
}

.worker_late <- function(cl, late, timeout, pids)
  stop(.worker_name(cl, late[1L], pids),
       if (length(late) > 1L) paste0(" and ", length(late) - 1L, " other",
                                     if (length(late) > 2L) "s"),
       " did not answer within ", format(timeout), " seconds ",
       "(options(talvreth.shard_timeout)): is it stopped, overloaded or cut ",
       "off? The cluster is out of step with it until it answers: a later ",
       "sharded fit on the cluster puts it in step then; else give the fit ",
       "the other workers, cl[-", late[1L], "], or a new cluster",
       call. = FALSE)

.worker_gone <- function(cl, k, pids, e, doing)
  stop(.worker_name(cl, k, pids), " has gone: its connection failed while ",
       doing, " (", conditionMessage(e), "); give the fit the other ",
       "workers, cl[-", k, "], or a new cluster", call. = FALSE)

# After an interrupt: puts workers 'owing' of a socket cluster back in step
# (see the top of this file), within 'timeout' seconds. TRUE when it did;
# a message says when it could not.
.cluster_resync <- function(cl, owing, timeout, pids) {
  if (!length(owing)) return(invisible(TRUE))
  message("Interrupted: waiting up to ", format(timeout), " seconds for ",
          "the workers to finish their evaluation, so that the cluster ",
          "stays in step (interrupt again to leave it out of step)")
  done <- tryCatch({
    tag <- .next_call_tag()
    for (k in owing) .socket_send(cl[[k]], list(
      type = "EXEC", data = list(fun = Sys.getpid, args = list(),
                                 return = TRUE, tag = tag)))
    .socket_collect(cl, owing, tag, timeout, pids)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (isTRUE(done)) return(invisible(TRUE))
  message("The cluster is out of step: ", done)
  invisible(FALSE)
}

# Puts the workers of a socket cluster in step (drops the late replies of
# calls given up before) and returns their process ids; NULL for other
# clusters.
.cluster_sync <- function(cl) {
  if (!.is_socket_cluster(cl)) return(NULL)
  unlist(.cluster_run(cl, Sys.getpid, rep(list(list()), length(cl))))
}

# Clusters of other kinds: parallel's generics, which wait as the cluster's
# transport does.
.cluster_run_generic <- function(cl, fun, args, which) {
  out <- vector("list", length(cl))
  out[which] <- parallel::clusterApply(.cluster_subset(cl, which),
                                       args[which], .call_with, fun)
  out
}

# The workers 'i' of cl as a cluster of the same kind: the cluster's
# attributes kept (a mirai cluster's '[' method returns a plain list of
# nodes, without the class and the name of the daemons they belong to).
.cluster_subset <- function(cl, i) {
  if (identical(as.integer(i), seq_along(cl))) return(cl)
  sub <- unclass(cl)[i]
  keep <- attributes(cl)
  keep$names <- NULL
  attributes(sub) <- c(attributes(sub), keep)
  sub
}

.call_with <- function(args, fun) do.call(fun, args)

# fun(...) on every worker of cl (or those in 'which').
.cluster_call <- function(cl, fun, ..., which = seq_along(cl), pids = NULL)
  .cluster_run(cl, fun, rep(list(list(...)), length(cl)), which, pids)
