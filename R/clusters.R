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
# (levels NULL) for a caller that reads only the grouping.
.cluster_groups <- function(cluster, labels = TRUE) {
  if (is.null(cluster) || length(cluster) == 0L)
    stop("'cluster' must have one entry per row", call. = FALSE)
  if (!is.atomic(cluster))
    stop("'cluster' must be an atomic vector of labels (numbers, text, ",
         "factor, logical, dates)", call. = FALSE)
  if (anyNA(cluster))
    stop("'cluster' must not contain missing values", call. = FALSE)
  # The underlying values: codes of a factor, numbers of a date or time.
  values <- if (is.factor(cluster)) as.integer(cluster) else unclass(cluster)
  attributes(values) <- NULL
  first <- unique(values)
  idx <- match(values, first)
  n_clusters <- length(first)
  if (n_clusters < 1L)
    stop("'cluster' must name at least one cluster", call. = FALSE)
  ord <- order(idx, method = "radix")
  counts <- tabulate(idx, nbins = n_clusters)
  list(row_index = as.integer(ord - 1L),
       cluster_start = as.integer(c(0L, cumsum(counts))),
       n_clusters = n_clusters,
       levels = if (labels) .cluster_labels(cluster, first, idx))
}

# Text labels of the clusters: the labels as R prints them, or, when two
# distinct values print alike, their numbers to 17 significant digits.
.cluster_labels <- function(cluster, first, idx) {
  at_first <- cluster[match(seq_along(first), idx)]
  labels <- as.character(at_first)
  if (anyDuplicated(labels) && is.numeric(first))
    labels <- sprintf("%.17g", first)
  labels
}
