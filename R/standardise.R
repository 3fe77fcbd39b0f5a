# Regression margins are fitted on a centred and scaled model matrix and
# reported on the user's scale. A covariate far from zero (a calendar year,
# a Date, a time in seconds) makes the intercept and the slope nearly
# collinear: their estimates differ by factors of 1e3 to 1e9 in size, the
# Hessian of the likelihood in them is ill-conditioned beyond what the
# optimiser and the numerical second derivatives resolve, and the fits fail
# or lose their standard errors. The model is the same under the affine
# change of covariates x = s z + c; only its parameters change, linearly:
#
#   X beta + offset = Z beta_s + (c' beta + m) + (offset - m),
#
# with Z = (X - 1 c') / s column by column (the intercept column kept) and
# m the mean of the offset. With an intercept, beta_s = s beta for the
# covariates and the intercept's beta_s = beta_0 + c' beta + m; an ordinal
# margin has no intercept, and its cut-points take the shift instead:
# alpha_s = alpha - c' beta - m. Without an intercept (a formula ~ x - 1)
# nothing can take a shift: the columns are only scaled, and the offset is
# left as it is.
#
# .standardise_data() gives the model data that the fit works on; it keeps
# the user's model matrix and offset, and the map back, in its element
# 'user'. .user_scale_1factor() and .user_scale_bifactor() take a fit made on
# such data to the user's scale: its coefficients and covariance matrix,
# its margins' parameters and model data. The scores, and so the
# log-likelihood, are the same on both scales up to rounding.

# The model data d of a regression margin 'margin' on a centred and scaled
# model matrix, with d$user = list(X, offset, matrix, shift, cut): the
# user's model matrix and offset, the matrix A and vector b of the map of
# the linear predictor's coefficients back to the user's scale
# (beta = A beta_s + b) and, for an ordinal margin, the row c / s with the
# shift m that move its cut-points (alpha = alpha_s + (c / s)' beta_s + m).
# Model data without covariates other than an intercept, and without an
# offset to centre, come back as they are.
.standardise_data <- function(d, margin) {
  X <- d$X
  p <- ncol(X)
  n <- nrow(X)
  if (!n) return(d)
  ones <- if (p) which(colSums(X != 1) == 0) else integer(0)
  intercept <- if (length(ones)) ones[1L] else 0L
  # a shift of the linear predictor is taken by the intercept or by the
  # cut-points
  absorbs <- intercept > 0L || margin == "ordinal"
  centre <- numeric(p)
  scale <- rep(1, p)
  for (j in setdiff(seq_len(p), intercept)) {
    x <- X[, j]
    c_j <- if (absorbs) mean(x) else 0
    s_j <- sqrt(mean((x - c_j)^2))
    if (!is.finite(s_j) || s_j == 0) next  # a constant column stays as it is
    centre[j] <- c_j
    scale[j] <- s_j
  }
  shift <- if (absorbs) mean(d$offset) else 0
  if (!is.finite(shift)) shift <- 0
  if (all(centre == 0) && all(scale == 1) && shift == 0) return(d)
  Z <- X
  for (j in which(centre != 0 | scale != 1))
    Z[, j] <- (X[, j] - centre[j]) / scale[j]
  g <- centre / scale  # the shift of the linear predictor per unit of beta_s
  A <- diag(1 / scale, p)
  b <- numeric(p)
  if (intercept > 0L) {
    A[intercept, ] <- -g
    A[intercept, intercept] <- 1
    b[intercept] <- -shift
  }
  user <- list(X = X, offset = d$offset, matrix = A, shift = b,
               cut = if (margin == "ordinal") list(slope = g, shift = shift))
  d$X <- Z
  d$offset <- d$offset - shift
  d$user <- user
  d
}

# The affine map, on the margin's parameters, from the standardised scale
# to the user's: list(matrix, shift) for the unconstrained parameters theta
# (the ordinal margin's cut-points enter through their first, the others as
# logarithms of gaps that the shift leaves alone) when 'natural' is FALSE,
# for the reported parameters (all cut-points move) when it is TRUE. n_par
# is the number of parameters; NULL for data that were not standardised.
.user_scale_map <- function(d, n_par, natural) {
  user <- d$user
  if (is.null(user)) return(NULL)
  p <- ncol(user$X)
  A <- diag(1, n_par)
  b <- numeric(n_par)
  beta <- seq_len(p)
  A[beta, beta] <- user$matrix
  b[beta] <- user$shift
  if (!is.null(user$cut) && n_par > p) {
    cuts <- if (natural) (p + 1L):n_par else p + 1L
    A[cuts, beta] <- matrix(user$cut$slope, length(cuts), p, byrow = TRUE)
    b[cuts] <- user$cut$shift
  }
  list(matrix = A, shift = b)
}

# The model data of the user's scale from standardised model data d.
.user_data <- function(d) {
  if (is.null(d$user)) return(d)
  d$X <- d$user$X
  d$offset <- d$user$offset
  d$user <- NULL
  d
}

# Coefficients and covariance matrix of a fit taken to the user's scale in
# the positions 'idx' (one margin's reported parameters) by the affine map
# 'map' (from .user_scale_map(natural = TRUE)): est = A est_s + b, and the
# rows and columns of vcov by A.
.map_estimates <- function(fit, idx, map) {
  A <- map$matrix
  est <- fit$coefficients
  est[idx] <- drop(A %*% est[idx]) + map$shift
  v <- fit$vcov
  if (length(v)) {
    keep <- dimnames(v)
    rest <- setdiff(seq_len(nrow(v)), idx)
    cross <- A %*% v[idx, rest, drop = FALSE]
    v[idx, idx] <- A %*% v[idx, idx, drop = FALSE] %*% t(A)
    v[idx, rest] <- cross
    v[rest, idx] <- t(cross)
    dimnames(v) <- keep
  }
  fit$coefficients <- est
  fit$vcov <- v
  fit
}

# A one-factor fit with a regression margin fitted on standardised model
# data (fit$margin$d), on the user's scale.
.user_scale_1factor <- function(fit) {
  m <- fit$margin
  if (is.null(m$model) || is.null(m$d$user)) return(fit)
  n_par <- length(m$theta)
  fit <- .map_estimates(fit, seq_len(n_par),
                        .user_scale_map(m$d, n_par, natural = TRUE))
  map <- .user_scale_map(m$d, n_par, natural = FALSE)
  fit$margin$theta <- drop(map$matrix %*% m$theta) + map$shift
  fit$margin$d <- .user_data(m$d)
  fit
}

# A bi-factor fit with regression margins fitted on standardised model
# data, on the user's scale: each response's margin in turn (its reported
# parameters come first among the coefficients, in response order).
.user_scale_bifactor <- function(fit) {
  start <- 0L
  for (i in seq_along(fit$margins)) {
    m <- fit$margins[[i]]
    n_par <- length(m$theta)
    if (!is.null(m$d$user)) {
      fit <- .map_estimates(fit, start + seq_len(n_par),
                            .user_scale_map(m$d, n_par, natural = TRUE))
      map <- .user_scale_map(m$d, n_par, natural = FALSE)
      m$theta <- drop(map$matrix %*% m$theta) + map$shift
      m$par <- stats::setNames(fit$coefficients[start + seq_len(n_par)],
                               names(m$par))
      m$d <- .user_data(m$d)
      fit$margins[[i]] <- m
    }
    start <- start + n_par
  }
  fit
}
