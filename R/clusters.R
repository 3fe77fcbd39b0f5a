#' Cluster structure for the native routines
#'
#' Groups rows by cluster: returns the 0-based row numbers grouped so that
#' each cluster's rows are contiguous (in their original order), and the
#' offsets at which each cluster starts.
#'
#' @param cluster a vector (factor, integer or character) with one entry per
#'   row naming its cluster; no missing values.
#' @return A list with \code{row_index} (0-based, grouped by cluster),
#'   \code{cluster_start} (length \code{n_clusters + 1}), \code{n_clusters}
#'   and \code{levels}, the cluster labels in the order used.
#' @examples
#' cluster_structure(c("a", "b", "a", "c"))
#' @export
cluster_structure <- function(cluster) {
  if (is.null(cluster) || length(cluster) == 0L)
    stop("'cluster' must have one entry per row", call. = FALSE)
  if (anyNA(cluster))
    stop("'cluster' must not contain missing values", call. = FALSE)
  f <- factor(cluster, levels = unique(cluster))
  f <- droplevels(f)
  idx <- as.integer(f)
  ord <- order(idx, seq_along(idx))
  counts <- tabulate(idx, nbins = nlevels(f))
  list(row_index = as.integer(ord - 1L),
       cluster_start = as.integer(c(0L, cumsum(counts))),
       n_clusters = nlevels(f),
       levels = levels(f))
}
