#' Gauss-Legendre quadrature on (0, 1)
#'
#' Nodes and weights of the \code{n}-point Gauss-Legendre rule for integrals
#' over (0, 1) against the uniform density, computed by the Golub-Welsch
#' eigenvalue method. The rule integrates polynomials of degree up to
#' \code{2n - 1} exactly; its weights sum to 1.
#'
#' @param n number of nodes, a positive integer.
#' @return A list with numeric vectors \code{nodes} (increasing, inside
#'   (0, 1)) and \code{weights}.
#' @examples
#' q <- gauss_legendre(10)
#' sum(q$weights * q$nodes^3)  # 1/4
#' @export
gauss_legendre <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n))
    stop("'n' must be a positive integer", call. = FALSE)
  n <- as.integer(n)
  if (n == 1L) return(list(nodes = 0.5, weights = 1))
  k <- seq_len(n - 1L)
  off <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- off
  J[cbind(k + 1L, k)] <- off
  e <- eigen(J, symmetric = TRUE)
  x <- e$values
  w <- e$vectors[1L, ]^2
  o <- order(x)
  x <- x[o]; w <- w[o]
  # symmetrise: the rule is symmetric about 0 on (-1, 1)
  x <- (x - rev(x)) / 2
  w <- (w + rev(w)) / 2
  list(nodes = (x + 1) / 2, weights = w / sum(w))
}
