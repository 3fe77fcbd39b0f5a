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
                            missing = "'cluster' must not contain missing values") {
  if (is.null(cluster) || length(cluster) == 0L)
    stop("'cluster' must have one entry per row", call. = FALSE)
  if (!is.atomic(cluster))
    stop("'cluster' must be an atomic vector of labels (numbers, text, ",
         "factor, logical, dates)", call. = FALSE)
  values <- .cluster_values(cluster)
  if (anyNA(values)) stop(missing, call. = FALSE)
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
