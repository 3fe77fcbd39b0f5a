# Bi-factor data with Gaussian copulas and normal margins, with missing
# responses, and the normal likelihood of their observed cells (see
# test-missing-cells.R for the model).

# log-density of the observed cells of every cluster under the normal model
# with means mu (rows x responses), sds sigma, cluster-level correlations a
# and row-level b: one value per cluster.
gaussian_cluster_loglik <- function(y, mu, sigma, a, b, cluster) {
  k <- ncol(y)
  vapply(split(seq_len(nrow(y)), cluster), function(rows) {
    cells <- which(!is.na(y[rows, , drop = FALSE]), arr.ind = TRUE)
    r <- cells[, 1L]
    i <- cells[, 2L]
    same_row <- outer(r, r, "==")
    s <- outer(a[i], a[i]) +
      same_row * outer(sqrt(1 - a[i]^2) * b[i], sqrt(1 - a[i]^2) * b[i])
    diag(s) <- 1
    v <- s * outer(sigma[i], sigma[i])
    resid <- y[rows, , drop = FALSE][cells] - mu[rows, , drop = FALSE][cells]
    ch <- chol(v)
    z <- backsolve(ch, resid, transpose = TRUE)
    -0.5 * length(z) * log(2 * pi) - sum(log(diag(ch))) - 0.5 * sum(z^2)
  }, numeric(1))
}

missing_cells_data <- function(seed = 4) {
  set.seed(seed)
  G <- 25
  size <- rep(c(2, 3, 4, 5, 1), 5)
  cl <- rep(seq_len(G), size)
  n <- length(cl)
  x <- rnorm(n)
  w0 <- rnorm(G)[cl]
  w1 <- rnorm(n)
  make <- function(a, b, mu, s)
    mu + s * (a * w0 + sqrt(1 - a^2) * (b * w1 + sqrt(1 - b^2) * rnorm(n)))
  d <- data.frame(y1 = make(0.6, 0.5, 1 + 0.5 * x, 1.5),
                  y2 = make(0.4, 0.6, -1 + 0.3 * x, 0.7),
                  y3 = make(0.5, 0.4, 0.2 * x, 1), x = x, cl = cl)
  d$y1[c(2, 9, 17, 30, 41, 55)] <- NA
  d$y2[c(3, 9, 12, 25, 33, 47, 60)] <- NA
  d$y3[c(5, 12, 26, 52)] <- NA
  d
}
