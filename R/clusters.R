#' Cluster structure for the native routines
#'
#' Groups rows by cluster: returns the 0-based row numbers grouped so that
#' each cluster's rows are contiguous (in their original order), and the
#' offsets at which each cluster starts.
#'
#' Labels are grouped by their values exactly, whatever their type: two
#' doubles that differ in their last bit are two clusters even when they
#' print alike, a factor's clusters are its levels that occur, and dates and
#' times are grouped by the instant they hold. Clusters are numbered in the
#' order of their first appearance.
#'
#' \code{factor()}, and with it the mixed-model packages, groups numbers by
#' their text to 15 significant digits instead, so that one label computed
#' in two ways (\code{0.1 * 3} and \code{0.3}, which differ in their last
#' bit) is one group there and two clusters here. Where labels that are not
#' whole numbers differ only beyond 15 significant digits, a warning (naming
#' the argument) says how many clusters they form and how many
#' \code{factor()} would give: round such labels (\code{round(id, 10)}) or
#' give them as text or whole numbers.
#'
#' @param cluster an atomic vector (factor, integer, double, character,
#'   logical, \code{Date}, \code{POSIXct}, ...) with one entry per row naming
#'   its cluster; no missing values.
#' @return A list with \code{row_index} (0-based, grouped by cluster),
#'   \code{cluster_start} (length \code{n_clusters + 1}), \code{n_clusters}
#'   and \code{levels}, the cluster labels in the order used, as text (with
#'   17 significant digits where the printed values of distinct labels would
#'   coincide).
#' @examples
#' cluster_structure(c("a", "b", "a", "c"))
#' cluster_structure(as.Date("2024-01-01") + c(1, 1, 2))$n_clusters
#' @export
cluster_structure <- function(cluster) .cluster_groups(cluster)

# cluster_structure() itself; labels = FALSE leaves out the text labels
# (levels NULL) for a caller that reads only the grouping. 'missing' is the
# message for labels with NA.
.cluster_groups <- function(cluster, labels = TRUE,
                            missing = "'cluster' must not contain missing values",
                            what = "cluster") {
  if (is.null(cluster) || length(cluster) == 0L)
    stop("'cluster' must have one entry per row", call. = FALSE)
  if (!is.atomic(cluster))
    stop("'cluster' must be an atomic vector of labels (numbers, text, ",
         "factor, logical, dates)", call. = FALSE)
  values <- .cluster_values(cluster)
  if (anyNA(values)) stop(missing, call. = FALSE)
  .warn_printed_alike(values, what)
  groups <- .sorted_groups(values)
  if (is.null(groups)) groups <- .hashed_groups(values)
  list(row_index = groups$row_index,
       cluster_start = groups$cluster_start,
       n_clusters = length(groups$first),
       levels = if (labels) .cluster_labels(cluster[groups$first_row],
                                             groups$first))
}

# The values underlying cluster labels, without attributes: the codes of a
# factor, the numbers of a date or time. Labels are grouped by these values
# exactly.
.cluster_values <- function(cluster) {
  values <- if (is.factor(cluster)) as.integer(cluster) else unclass(cluster)
  if (!is.null(attributes(values))) attributes(values) <- NULL
  values
}

# Warns, naming the argument 'what', where cluster values that are not
# whole numbers differ only beyond 15 significant digits: factor() (and so
# the mixed-model packages) would take them as one group, and a label
# computed in two ways is then two clusters here. Whole numbers are ids
# whose printed forms do not matter (ids beyond 1e15 that print alike are
# distinct), and other types have no such rounding.
.warn_printed_alike <- function(values, what) {
  if (!is.double(values)) return(invisible(NULL))
  whole <- values == round(values)
  if (all(whole)) return(invisible(NULL))
  text <- sprintf("%.15g", values)
  text[whole] <- sprintf("%.17g", values[whole] + 0)
  distinct <- length(unique(values))
  printed <- length(unique(text))
  if (printed < distinct) {
    first <- which(duplicated(text) & !duplicated(values))[1L]
    other <- values[text == text[first] & values != values[first]][1L]
    warning("'", what, "': ", distinct, " distinct numeric labels form ",
            distinct, " clusters, where factor() would group them into ",
            printed, ": labels that are not whole numbers differ only ",
            "beyond 15 significant digits (such as ",
            sprintf("%.17g", other), " and ",
            sprintf("%.17g", values[first]), ", a label computed in two ",
            "ways?); round them (round(id, 10)) or give whole numbers or ",
            "text to make them one cluster", call. = FALSE)
  }
  invisible(NULL)
}

# The grouping of values in ascending order (rows sorted by cluster, the
# usual layout), without hashing: the rows keep their order and each
# cluster is a run of equal values. Codes 1..n (a factor's) are counted;
# other numbers end a run where the next value differs (`!=` makes the same
# numbers equal as unique() does, 0 and -0 alike). NULL for values out of
# order or not numbers. Returns the grouping (row_index, cluster_start), the
# clusters' values 'first' and the row 'first_row' at which each appears
# first.
.sorted_groups <- function(values) {
  n <- length(values)
  if (!(is.integer(values) || is.double(values)) || is.unsorted(values))
    return(NULL)
  if (is.integer(values) && values[1L] >= 1L && values[n] <= n) {
    counts <- tabulate(values, values[n])
    first <- which(counts > 0L)
    ends <- cumsum(counts[first])
  } else {
    ends <- c(which(values[-1L] != values[-n]), n)
    first <- values[ends]
  }
  list(row_index = seq.int(0L, n - 1L), cluster_start = c(0L, ends),
       first = first, first_row = c(1L, ends[-length(ends)] + 1L))
}

# The grouping of any values by hashing: clusters numbered in order of
# first appearance, rows of each in their original order.
.hashed_groups <- function(values) {
  first <- unique(values)
  idx <- match(values, first)
  counts <- tabulate(idx, nbins = length(first))
  list(row_index = as.integer(order(idx, method = "radix") - 1L),
       cluster_start = as.integer(c(0L, cumsum(counts))),
       first = first, first_row = match(seq_along(first), idx))
}

# Text labels of the clusters from their first labels 'at_first' and the
# values 'first' underlying them: the labels as R prints them, or, when two
# distinct values print alike, their numbers to 17 significant digits.
.cluster_labels <- function(at_first, first) {
  labels <- as.character(at_first)
  if (anyDuplicated(labels) && is.numeric(first))
    labels <- sprintf("%.17g", first)
  labels
}
