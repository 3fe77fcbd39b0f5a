# Vectorised bivariate copula h-functions on the R side and their inverses
# in the first argument: the simulators draw from the models by conditional
# inversion, U = h^{-1}(W | V) with W uniform. Each family is written
# unrotated, K(a, b) = h(a | b); the rotations map their arguments as the
# native kernels do:
#   90:  h(u | v) = 1 - K(1 - u, v)
#   180: h(u | v) = 1 - K(1 - u, 1 - v)
#   270: h(u | v) = K(u, 1 - v)

# Unrotated h-function of family 'code' with parameters theta (and nu).
.h0 <- function(a, b, code, theta, nu) {
  switch(as.character(code),
    "0" = pnorm((qnorm(a) - theta * qnorm(b)) / sqrt(1 - theta^2)),
    "1" = {
      x <- qt(a, nu); y <- qt(b, nu)
      pt((x - theta * y) / sqrt((1 - theta^2) * (nu + y^2) / (nu + 1)), nu + 1)
    },
    "2" = ((a^(-theta) - 1) * b^theta + 1)^(-1 - 1 / theta),
    "3" = .frank_h0(a, b, theta),
    "4" = {
      # on the log scale, as the native kernel: with M and mu the larger and
      # smaller of x and y and t = (mu / M)^theta,
      # log h = (y - M) - M expm1(log1p(t) / theta)
      #         + (theta - 1) (log y - log M - log1p(t) / theta)
      x <- -log(a); y <- -log(b)
      M <- pmax(x, y); log_M <- log(M)
      log1p_t <- log1p(exp(theta * (log(pmin(x, y)) - log_M)))
      exp((y - M) - M * expm1(log1p_t / theta) +
          (theta - 1) * ((log(y) - log_M) - log1p_t / theta))
    },
    "5" = {
      # h = (1 + e (1 - f) / f)^(1/theta - 1) (1 - e), e = (1 - a)^theta,
      # f = (1 - b)^theta, through logarithms
      log_e <- theta * log1p(-a); log_f <- theta * log1p(-b)
      exp((1 / theta - 1) * .log1pexp(log_e - log_f + .log1mexp(-log_f)) +
          .log1mexp(-log_e))
    },
    "6" = {
      eta <- theta - 1
      D <- ((a + b) * eta + 1)^2 - 4 * theta * eta * a * b
      0.5 * (1 - (b * eta + 1 - (eta + 2) * a) / sqrt(D))
    },
    "7" = {
      # log h = (mu - x) + mu expm1(-log1p(t) / theta)
      #         + log(1 - (1 + (y/x)^theta)^(-1 - 1/theta))
      x <- -log(a); y <- -log(b)
      mu <- pmin(x, y)
      log1p_t <- log1p(exp(theta * (log(mu) - log(pmax(x, y)))))
      exp((mu - x) + mu * expm1(-log1p_t / theta) +
          .log1mexp((1 + 1 / theta) * .log1pexp(theta * (log(y) - log(x)))))
    },
    "8" = {
      # log h = y Phi(-z_b) - x Phi(z_a) + log Phi(z_b)
      x <- -log(a); y <- -log(b); r <- log(y) - log(x)
      z_a <- 1 / theta - theta / 2 * r; z_b <- 1 / theta + theta / 2 * r
      exp(y * pnorm(-z_b) - x * pnorm(z_a) + pnorm(z_b, log.p = TRUE))
    },
    "9" = a * (1 + theta * (1 - 2 * b) * (1 - a)),
    "10" = a + 0 * b)
}

# Frank h-function, h(a | b) = e^(-theta b) (1 - e^(-theta a)) / R with
# R = (1 - e^-theta) - (1 - e^(-theta a))(1 - e^(-theta b)). For theta > 0,
# R divided by the larger of e^(-theta a) and e^(-theta b) is
# damp (1 - e^(-theta b)) + (1 - e^(-theta (1 - b))) (a >= b) or
# (1 - e^(-theta b)) + damp (1 - e^(-theta (1 - b))) (a < b), with
# damp = e^(-theta |a - b|): terms in [0, 1] that neither cancel nor
# underflow together for large theta. Negative theta through
# h(a | b; theta) = 1 - h(1 - a | b; -theta), written out as a quotient.
.frank_h0 <- function(a, b, theta) {
  t <- abs(theta)
  x <- if (theta < 0) 1 - a else a
  damp <- exp(-t * abs(x - b))
  p <- -expm1(-t * b); q <- -expm1(-t * (1 - b))
  above <- x >= b
  scaled <- ifelse(above, damp * p + q, p + damp * q)
  factor <- if (theta < 0) ifelse(above, damp, 1) else ifelse(above, 1, damp)
  -expm1(-t * a) / scaled * factor
}

# Its inverse in a: a = log((p + B (1 - p)) / (B (1 - p) + p e^-theta)) / theta
# with B = e^(-theta b), both logarithms of sums taken by log-sum-exp so that
# nothing overflows or rounds to log(0) for large |theta|; for |theta| < 1
# the form with log1p, which keeps its precision as theta -> 0.
.frank_h0_inverse <- function(p, b, theta) {
  if (abs(theta) < 1)
    return(-log1p(p * expm1(-theta) / (p + exp(-theta * b) * (1 - p))) / theta)
  lse <- function(x, y) {
    m <- pmax(x, y)
    m + log1p(exp(-abs(x - y)))
  }
  log_rest <- -theta * b + log1p(-p)
  a <- (lse(log(p), log_rest) - lse(log_rest, -theta + log(p))) / theta
  pmin(pmax(a, 0), 1)
}
# log(1 - e^-x) for x >= 0 and log(1 + e^x), without cancellation.
.log1mexp <- function(x) ifelse(x <= log(2), log(-expm1(-x)), log1p(-exp(-x)))
.log1pexp <- function(x) ifelse(x > 0, x + log1p(exp(-x)), log1p(exp(x)))

# Inverse of the unrotated h-function in its first argument, closed form
# where one exists, otherwise by bisection (h is increasing in a).
.h0_inverse <- function(p, b, code, theta, nu) {
  switch(as.character(code),
    "0" = pnorm(qnorm(p) * sqrt(1 - theta^2) + theta * qnorm(b)),
    "1" = {
      y <- qt(b, nu)
      pt(qt(p, nu + 1) * sqrt((1 - theta^2) * (nu + y^2) / (nu + 1)) + theta * y, nu)
    },
    "2" = {
      # ((p^(-theta/(1 + theta)) - 1) b^-theta + 1)^(-1/theta) on the log
      # scale, where b^-theta would overflow under strong dependence
      L <- log(expm1(-theta / (1 + theta) * log(p))) - theta * log(b)
      exp(-ifelse(L > 0, L + log1p(exp(-L)), log1p(exp(L))) / theta)
    },
    "3" = .frank_h0_inverse(p, b, theta),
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

# Rotated argument maps: which arguments are complemented (the value is
# complemented with u).
.rotation_map <- function(rotation) {
  switch(as.character(rotation),
    "0" = c(flip_u = FALSE, flip_v = FALSE),
    "90" = c(flip_u = TRUE, flip_v = FALSE),
    "180" = c(flip_u = TRUE, flip_v = TRUE),
    c(flip_u = FALSE, flip_v = TRUE))
}

.flip <- function(x, yes) if (yes) 1 - x else x

# h(u | v) under a pair_copula.
.hfunc_r <- function(u, v, spec) {
  m <- .rotation_map(spec$rotation)
  h <- .h0(.flip(u, m[["flip_u"]]), .flip(v, m[["flip_v"]]),
           spec$family, spec$par, spec$par2)
  .flip(h, m[["flip_u"]])
}

# u such that h(u | v) = p under a pair_copula.
.hinv_r <- function(p, v, spec) {
  m <- .rotation_map(spec$rotation)
  a <- .h0_inverse(.flip(p, m[["flip_u"]]), .flip(v, m[["flip_v"]]),
                   spec$family, spec$par, spec$par2)
  .flip(a, m[["flip_u"]])
}
