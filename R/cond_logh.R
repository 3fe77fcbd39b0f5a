cond_logh_curve <- function(...) stop("not implemented yet", call. = FALSE)
predict_cluster_factors <- function(...) stop("not implemented yet", call. = FALSE)
