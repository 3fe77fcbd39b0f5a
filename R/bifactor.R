bifactor_negloglik <- function(...) stop("not implemented yet", call. = FALSE)
