# Progress of long computations on the console, as messages (so that
# suppressMessages() silences them too). Nothing is shown before
# .progress_after seconds, so that quick fits stay quiet; after that a line
# every 'every' seconds. options(talvreth.progress = FALSE) turns it off; by
# default it is on in interactive sessions only.

.progress_after <- 2

.progress_on <- function() isTRUE(getOption("talvreth.progress", interactive()))

# Returns list(tick, note, done, count): tick(...) shows its pasted
# arguments when a line is due, note(...) shows them at once, done() closes
# with the total time when anything was shown, count() counts one more
# evaluation of the objective and returns the count (one count for the
# whole computation, over all its optimisations).
.progress <- function(label, every = 5) {
  quiet <- function(...) invisible(NULL)
  if (!.progress_on())
    return(list(tick = quiet, note = quiet, done = quiet, count = quiet))
  started <- proc.time()[["elapsed"]]
  last <- -Inf
  shown <- FALSE
  evaluations <- 0L
  show <- function(...) {
    now <- proc.time()[["elapsed"]]
    message(label, ": ", ..., " [", format(round(now - started, 1),
                                           nsmall = 1), " s]")
    last <<- now
    shown <<- TRUE
  }
  list(
    tick = function(...) {
      now <- proc.time()[["elapsed"]]
      if (now - started >= .progress_after && now - last >= every) show(...)
      invisible(NULL)
    },
    note = function(...) show(...),
    done = function() if (shown) show("done"),
    count = function() {
      evaluations <<- evaluations + 1L
      evaluations
    })
}

# The objective 'fn' of an optimiser, showing its evaluations and the best
# value so far on 'progress'.
.with_progress <- function(fn, progress) {
  force(fn)
  count <- 0L
  best <- Inf
  function(par) {
    value <- fn(par)
    count <<- count + 1L
    total <- if (is.function(progress$count)) progress$count()
    if (is.null(total)) total <- count
    if (is.finite(value) && value < best) best <<- value
    progress$tick("evaluation ", total, ", objective ",
                  format(best, digits = 10))
    value
  }
}
