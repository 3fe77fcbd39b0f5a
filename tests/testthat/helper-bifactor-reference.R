# Reference computations for the bi-factor likelihood, written from the
# model's definition and textbook formulas, independent of the package's
# compiled kernels.

# Log density of N(0, sigma) at the rows of x, through the Cholesky factor.
ref_mvn_logdens <- function(x, sigma) {
  x <- as.matrix(x)
  R <- chol(sigma)
  z <- backsolve(R, t(x), transpose = TRUE)
  -0.5 * colSums(z^2) - sum(log(diag(R))) - ncol(x) / 2 * log(2 * pi)
}

# Exact negative log-likelihood of the Gaussian bi-factor model with standard
# normal margins: within a cluster the scores z (rows x responses) are jointly
# normal with Z_ri = rho0_i W0 + sqrt(1 - rho0_i^2) (rho1_i W1r +
# sqrt(1 - rho1_i^2) e_ri), so
#   cov(Z_ri, Z_r'i') = rho0_i rho0_i'                     (r != r')
#   cov(Z_ri, Z_ri')  = rho0_i rho0_i' + s_i s_i' rho1_i rho1_i',  s = sqrt(1 - rho0^2)
# (variance 1 on the diagonal).
ref_gauss_bifactor_nll <- function(z, cluster, rho0, rho1) {
  p <- ncol(z)
  s <- sqrt(1 - rho0^2)
  between <- outer(rho0, rho0)
  within <- between + outer(s * rho1, s * rho1)
  diag(within) <- 1
  nll <- 0
  for (g in unique(cluster)) {
    rows <- which(cluster == g)
    m <- length(rows)
    sigma <- kronecker(matrix(1, m, m), between) +
      kronecker(diag(m), within - between)
    # stacked row by row: (row 1: responses 1..p, row 2: ...)
    x <- as.vector(t(z[rows, , drop = FALSE]))
    nll <- nll - ref_mvn_logdens(matrix(x, nrow = 1), sigma)
  }
  nll
}

# Textbook h-functions h(u | v) = dC(u, v)/dv and densities c(u, v) of a few
# one-parameter families, unrotated.
ref_copula0 <- list(
  clayton = list(
    h = function(u, v, th) v^(-th - 1) * (u^(-th) + v^(-th) - 1)^(-1 / th - 1),
    d = function(u, v, th) (1 + th) * (u * v)^(-th - 1) *
      (u^(-th) + v^(-th) - 1)^(-1 / th - 2)),
  gumbel = list(
    h = function(u, v, th) {
      x <- -log(u); y <- -log(v); s <- x^th + y^th
      exp(-s^(1 / th)) * s^(1 / th - 1) * y^(th - 1) / v
    },
    d = function(u, v, th) {
      x <- -log(u); y <- -log(v); s <- x^th + y^th
      exp(-s^(1 / th)) / (u * v) * (x * y)^(th - 1) * s^(2 / th - 2) *
        (1 + (th - 1) * s^(-1 / th))
    }),
  frank = list(
    h = function(u, v, th) {
      eu <- expm1(-th * u); ev <- expm1(-th * v); e1 <- expm1(-th)
      exp(-th * v) * eu / (e1 + eu * ev)
    },
    d = function(u, v, th) {
      e1 <- -expm1(-th)
      th * e1 * exp(-th * (u + v)) /
        (e1 - expm1(-th * u) * expm1(-th * v))^2
    }),
  joe = list(
    h = function(u, v, th) {
      a <- (1 - u)^th; b <- (1 - v)^th
      (1 - v)^(th - 1) * (1 - a) * (a + b - a * b)^(1 / th - 1)
    },
    d = function(u, v, th) {
      a <- (1 - u)^th; b <- (1 - v)^th
      (a + b - a * b)^(1 / th - 2) * ((1 - u) * (1 - v))^(th - 1) *
        (th - 1 + a + b - a * b)
    }),
  independence = list(
    h = function(u, v, th) u + 0 * v,
    d = function(u, v, th) 1 + 0 * u * v)
)

# h and c of the family rotated by 0, 90, 180 or 270 degrees:
#   C90(u, v) = v - C(1 - u, v), C180 = u + v - 1 + C(1 - u, 1 - v),
#   C270(u, v) = u - C(u, 1 - v).
# An h-value is a probability: rounding that takes it past 0 or 1 (as the
# Clayton formula does at u = 1) is clipped, so it can feed the next level.
ref_copula <- function(family, rotation = 0, th = 0) {
  k0 <- ref_copula0[[family]]
  k <- list(h = function(u, v, th) pmin(pmax(k0$h(u, v, th), 0), 1), d = k0$d)
  switch(as.character(rotation),
    "0" = list(h = function(u, v) k$h(u, v, th),
               d = function(u, v) k$d(u, v, th)),
    "90" = list(h = function(u, v) 1 - k$h(1 - u, v, th),
                d = function(u, v) k$d(1 - u, v, th)),
    "180" = list(h = function(u, v) 1 - k$h(1 - u, 1 - v, th),
                 d = function(u, v) k$d(1 - u, 1 - v, th)),
    "270" = list(h = function(u, v) k$h(u, 1 - v, th),
                 d = function(u, v) k$d(u, 1 - v, th)))
}

# The bi-factor negative log-likelihood by plain nested quadrature, straight
# from the definition: no log domain, no floors. cop_cluster and cop_row are
# lists (one per response) of list(h, d) as ref_copula() returns.
ref_bifactor_nll <- function(u_upper, u_lower, dens, is_continuous, cluster,
                             cop_cluster, cop_row, nodes, weights) {
  nll <- 0
  for (g in unique(cluster)) {
    rows <- which(cluster == g)
    Lg <- 0
    for (j in seq_along(nodes)) {
      v0 <- nodes[j]
      rows_product <- 1
      for (r in rows) {
        integrand <- rep(1, length(nodes))       # over the row factor's nodes
        for (i in seq_along(is_continuous)) {
          C <- cop_cluster[[i]]; R <- cop_row[[i]]
          if (is_continuous[i]) {
            u <- u_upper[r, i]
            integrand <- integrand * R$d(C$h(u, v0), nodes) * C$d(u, v0) *
              dens[r, i]
          } else {
            integrand <- integrand * (R$h(C$h(u_upper[r, i], v0), nodes) -
                                      R$h(C$h(u_lower[r, i], v0), nodes))
          }
        }
        rows_product <- rows_product * sum(weights * integrand)
      }
      Lg <- Lg + weights[j] * rows_product
    }
    nll <- nll - log(Lg)
  }
  nll
}
