# Vectorised bivariate copula functions on the R side: h-functions, their
# inverses in the first argument and densities. The simulators draw from the
# models by conditional inversion, U = h^{-1}(W | V) with W uniform, and the
# predictors need the cluster-level density of continuous responses. Each
# family is written unrotated, K(a, b) = h(a | b); the rotations map their
# arguments as the native kernels do:
#   90:  h(u | v) = 1 - K(1 - u, v)       c(u, v) = c0(1 - u, v)
#   180: h(u | v) = 1 - K(1 - u, 1 - v)   c(u, v) = c0(1 - u, 1 - v)
#   270: h(u | v) = K(u, 1 - v)           c(u, v) = c0(u, 1 - v)

# Unrotated h-function of family 'code' with parameters theta (and nu).
.h0 <- function(a, b, code, theta, nu) {
  switch(as.character(code),
    "0" = pnorm((qnorm(a) - theta * qnorm(b)) / sqrt(1 - theta^2)),
    "1" = {
      x <- qt(a, nu); y <- qt(b, nu)
      pt((x - theta * y) / sqrt((1 - theta^2) * (nu + y^2) / (nu + 1)), nu + 1)
    },
    "2" = ((a^(-theta) - 1) * b^theta + 1)^(-1 - 1 / theta),
    "3" = {
      ea <- expm1(-theta * a); eb <- expm1(-theta * b)
      (eb + 1) * ea / (expm1(-theta) + ea * eb)
    },
    "4" = {
      x <- -log(a); y <- -log(b)
      s <- x^theta + y^theta
      exp(-s^(1 / theta)) * s^(1 / theta - 1) * y^(theta - 1) / b
    },
    "5" = {
      A <- (1 - a)^theta; B <- (1 - b)^theta
      (A / B + 1 - A)^(1 / theta - 1) * (1 - A)
    },
    "6" = {
      eta <- theta - 1
      D <- ((a + b) * eta + 1)^2 - 4 * theta * eta * a * b
      0.5 * (1 - (b * eta + 1 - (eta + 2) * a) / sqrt(D))
    },
    "7" = {
      x <- -log(a); y <- -log(b)
      A <- y^(-theta); B <- x^(-theta)
      G <- exp(-(x + y - (A + B)^(-1 / theta)))
      (1 - (B / A + 1)^(-1 / theta - 1)) * G / b
    },
    "8" = {
      x <- log(a); y <- log(b); r <- log(y / x)
      P <- pnorm(1 / theta + theta / 2 * r); N <- pnorm(1 / theta - theta / 2 * r)
      exp(x * N + y * P) * P / b
    },
    "9" = a * (1 + theta * (1 - 2 * b) * (1 - a)),
    "10" = a + 0 * b)
}

# Inverse of the unrotated h-function in its first argument, closed form
# where one exists, otherwise by bisection (h is increasing in a).
.h0_inverse <- function(p, b, code, theta, nu) {
  switch(as.character(code),
    "0" = pnorm(qnorm(p) * sqrt(1 - theta^2) + theta * qnorm(b)),
    "1" = {
      y <- qt(b, nu)
      pt(qt(p, nu + 1) * sqrt((1 - theta^2) * (nu + y^2) / (nu + 1)) + theta * y, nu)
    },
    "2" = ((p^(-theta / (1 + theta)) - 1) * b^(-theta) + 1)^(-1 / theta),
    "3" = -log1p(p * expm1(-theta) / (p + exp(-theta * b) * (1 - p))) / theta,
    "9" = {
      k <- theta * (1 - 2 * b)
      out <- p
      nz <- abs(k) > 1e-12
      k <- k[nz]; q <- p[nz]
      out[nz] <- 2 * q / ((1 + k) + sqrt((1 + k)^2 - 4 * k * q))
      out
    },
    "10" = p + 0 * b,
    .bisect_h0(p, b, code, theta, nu))
}

# Solves .h0(a, b) = p for a in (0, 1), elementwise, by bisection.
.bisect_h0 <- function(p, b, code, theta, nu, iterations = 60L) {
  lo <- rep(0, length(p)); hi <- rep(1, length(p))
  b <- rep_len(b, length(p))
  for (k in seq_len(iterations)) {
    mid <- (lo + hi) / 2
    below <- .h0(mid, b, code, theta, nu) < p
    below[is.na(below)] <- FALSE
    lo[below] <- mid[below]
    hi[!below] <- mid[!below]
  }
  (lo + hi) / 2
}

# Unrotated density; Galambos and Huesler-Reiss by a central difference of the
# h-function in its first argument (c = dh/da).
.c0 <- function(a, b, code, theta, nu) {
  switch(as.character(code),
    "0" = {
      x <- qnorm(a); y <- qnorm(b)
      exp(-(theta^2 * (x^2 + y^2) - 2 * theta * x * y) / (2 * (1 - theta^2))) /
        sqrt(1 - theta^2)
    },
    "1" = {
      x <- qt(a, nu); y <- qt(b, nu)
      q <- (x^2 - 2 * theta * x * y + y^2) / (nu * (1 - theta^2))
      logf2 <- lgamma((nu + 2) / 2) - lgamma(nu / 2) - log(nu * pi) -
        0.5 * log(1 - theta^2) - (nu + 2) / 2 * log1p(q)
      exp(logf2 - dt(x, nu, log = TRUE) - dt(y, nu, log = TRUE))
    },
    "2" = (1 + theta) * (a * b)^(-1 - theta) *
      (a^(-theta) + b^(-theta) - 1)^(-1 / theta - 2),
    "3" = {
      d <- expm1(-theta) + expm1(-theta * a) * expm1(-theta * b)
      -theta * expm1(-theta) * exp(-theta * (a + b)) / d^2
    },
    "4" = {
      x <- -log(a); y <- -log(b)
      s <- x^theta + y^theta
      exp(-s^(1 / theta)) / (a * b) * (x * y)^(theta - 1) * s^(2 / theta - 2) *
        (1 + (theta - 1) * s^(-1 / theta))
    },
    "5" = {
      A <- (1 - a)^theta; B <- (1 - b)^theta
      s <- A + B - A * B
      s^(1 / theta - 2) * (1 - a)^(theta - 1) * (1 - b)^(theta - 1) *
        (theta - 1 + s)
    },
    "6" = theta * (1 + (theta - 1) * (a + b - 2 * a * b)) /
      (((1 + (theta - 1) * (a + b))^2 - 4 * theta * (theta - 1) * a * b)^1.5),
    "9" = 1 + theta * (1 - 2 * a) * (1 - 2 * b),
    "10" = 1 + 0 * a * b,
    {
      step <- 1e-5 * pmin(a, 1 - a)
      (.h0(a + step, b, code, theta, nu) - .h0(a - step, b, code, theta, nu)) /
        (2 * step)
    })
}

# Rotated argument maps: which arguments are complemented, and whether the
# h-function value is complemented.
.rotation_map <- function(rotation) {
  switch(as.character(rotation),
    "0" = c(flip_u = FALSE, flip_v = FALSE),
    "90" = c(flip_u = TRUE, flip_v = FALSE),
    "180" = c(flip_u = TRUE, flip_v = TRUE),
    c(flip_u = FALSE, flip_v = TRUE))
}

.flip <- function(x, yes) if (yes) 1 - x else x

# h(u | v) under a pair_copula spec.
.hfunc_r <- function(u, v, spec) {
  m <- .rotation_map(spec$rotation)
  h <- .h0(.flip(u, m[["flip_u"]]), .flip(v, m[["flip_v"]]),
           spec$family, spec$par, spec$par2)
  .flip(h, m[["flip_u"]])
}

# u such that h(u | v) = p under a pair_copula spec.
.hinv_r <- function(p, v, spec) {
  m <- .rotation_map(spec$rotation)
  a <- .h0_inverse(.flip(p, m[["flip_u"]]), .flip(v, m[["flip_v"]]),
                   spec$family, spec$par, spec$par2)
  .flip(a, m[["flip_u"]])
}

# c(u, v) under a pair_copula spec.
.density_r <- function(u, v, spec) {
  m <- .rotation_map(spec$rotation)
  .c0(.flip(u, m[["flip_u"]]), .flip(v, m[["flip_v"]]),
      spec$family, spec$par, spec$par2)
}
