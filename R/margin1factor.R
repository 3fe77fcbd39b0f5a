margin1factor_negloglik_grad <- function(...) stop("not implemented yet", call. = FALSE)
