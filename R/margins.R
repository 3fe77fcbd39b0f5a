# Regression margins: the marginal model of one response given its
# covariates. A margin model is a list of functions of the parameter vector
# theta = c(beta, extra) and of the model data
#   d = list(y, X, offset, size, levels)
# (y numeric: 0/1 or successes for binomial, the category index 1..K for
# ordinal, counts; X the n x p model matrix; offset of length n; size the
# binomial numbers of trials or NULL; levels those of an ordered response).
# The linear predictor is eta = X beta + offset; 'extra' holds the other
# parameters on an unconstrained scale (log sigma, the Student t degrees of
# freedom through a bounded map, log shape, log size, the cut-points as the
# first one and the logarithms of the gaps).
#
#   m <- .margin_model(margin, link)
#   m$check(d)          stops when d does not suit the margin
#   m$n_extra(d)        number of extra parameters
#   m$par_names(d)      names of theta on the reported scale
#   m$start(d)          maximum likelihood of the margin alone (independent
#                       rows): the two-stage estimate and starting point
#   m$scores(theta, d, deriv = TRUE)
#     continuous: list(u, u_bar, log_density, du, dlog_density)
#     discrete:   list(u_upper, u_upper_bar, u_lower, u_lower_bar, prob,
#                      du_upper, du_lower)
#     u_upper = P(Y <= y), u_lower = P(Y < y); the bars are their
#     complements read from the upper tail (never 1 - u), prob = P(Y = y)
#     from the tail where it keeps its precision; derivative matrices are
#     n x length(theta) (NULL when deriv = FALSE).
#   m$natural(theta, d) list(est, jacobian): the reported parameters (sigma,
#                       df, shape, size, cut-points) and d est / d theta
#   m$fitted(theta, d)  mean of Y per row: for binomial the number of
#                       successes size * p, for Student t the location (the
#                       mean where df > 1), for ordinal the expected
#                       category number with the category probabilities as
#                       an attribute (.ordinal_fitted())
#   m$quantile(p, theta, d)  smallest y with P(Y <= y) >= p, per row (p
#                       recycled over the rows)
#   fitted() and quantile() read X, offset, size and levels only, not y
#   (new data for predictions and simulations).
#   m$normal_scores(theta, d)  qnorm of the probability integral transform:
#                       qnorm(u) for continuous data, and for discrete data
#                       qnorm of the mid-probability (u_lower + u_upper) / 2
#                       (from the complements where it exceeds 1/2)
#
# Derivatives are analytic except those of a distribution function in a
# shape parameter (Student t degrees of freedom, gamma shape, negative
# binomial size), which have no closed form: these are central differences
# in that one parameter combined by Richardson extrapolation
# (.richardson()), taken on the tail of the distribution that is below 1/2
# so that they keep their relative precision far in either tail.

# Links of each margin; the first is the default.
.margin_links <- list(normal = "identity", t = "identity",
                      lognormal = "identity", gamma = "log",
                      binomial = c("probit", "logit"),
                      ordinal = c("probit", "logit"),
                      poisson = "log", negbin = "log")

.discrete_margins <- c("binomial", "ordinal", "poisson", "negbin")

.margin_model <- function(margin, link = NULL) {
  if (!is.character(margin) || length(margin) != 1L || is.na(margin) ||
      !(margin %in% names(.margin_links)))
    .stop_arg("'margin' must be one of ",
              paste0("\"", names(.margin_links), "\"", collapse = ", "))
  links <- .margin_links[[margin]]
  if (is.null(link)) link <- links[1L]
  if (!is.character(link) || length(link) != 1L || is.na(link) ||
      !(link %in% links))
    .stop_arg("'link' must be ",
              paste0("\"", links, "\"", collapse = " or "), " for a ",
              margin, " margin")
  family <- switch(margin,
                   normal = .margin_normal(),
                   lognormal = .margin_normal(log_y = TRUE),
                   t = .margin_t(),
                   gamma = .margin_gamma(),
                   binomial = .margin_binomial(.link_functions(link)),
                   ordinal = .margin_ordinal(.link_functions(link)),
                   poisson = .margin_poisson(),
                   negbin = .margin_negbin())
  discrete <- margin %in% .discrete_margins
  m <- list(margin = margin, link = link, discrete = discrete)
  m$check <- function(d) {
    .check_margin_data(d, margin)
    family$check_y(d)
    invisible(d)
  }
  m$n_extra <- function(d) length(family$extra_names(d))
  m$par_names <- function(d) c(.beta_names(d), family$extra_names(d))
  m$scores <- family$scores
  m$start <- function(d) {
    theta <- family$start(d)
    if (isTRUE(family$refine)) theta <- .margin_ml(m, d, theta)
    setNames(theta, NULL)
  }
  m$natural <- function(theta, d) {
    p <- ncol(d$X)
    extra <- family$natural(theta[seq_along(theta) > p], d)
    jac <- diag(1, length(theta))
    k <- p + seq_along(extra$est)
    jac[k, k] <- extra$jacobian
    est <- setNames(c(theta[seq_len(p)], extra$est), m$par_names(d))
    dimnames(jac) <- list(names(est), NULL)
    list(est = est, jacobian = jac)
  }
  m$fitted <- family$fitted
  m$quantile <- function(p, theta, d) {
    if (!is.numeric(p) || anyNA(p) || any(p < 0 | p > 1))
      .stop_arg("'p' must hold probabilities in [0, 1]")
    family$quantile(rep_len(p, nrow(d$X)), theta, d)
  }
  m$normal_scores <- function(theta, d) {
    s <- family$scores(theta, d, deriv = FALSE)
    if (discrete)
      .normal_score((s$u_lower + s$u_upper) / 2,
                    (s$u_lower_bar + s$u_upper_bar) / 2)
    else .normal_score(s$u, s$u_bar)
  }
  m
}

# qnorm(u) from u where u <= 1/2 and from its complement u_bar otherwise.
.normal_score <- function(u, u_bar) {
  ifelse(u <= 0.5, qnorm(u), qnorm(pmin(u_bar, 0.5), lower.tail = FALSE))
}

# ---- shared pieces ---------------------------------------------------------

.linear_predictor <- function(beta, d) drop(d$X %*% beta) + d$offset

# ifelse(test, yes, no) for vectors yes and no of test's length, by
# indexing: the elements of yes where test holds, else those of no. A test
# that holds nowhere or everywhere (a binomial margin whose rows all have
# p on one side of 1/2, as without covariates) takes no subsets: the same
# values, types and attributes as the assignment by test.
.where <- function(test, yes, no) {
  if (anyNA(test)) return(ifelse(test, yes, no))
  if (!any(test)) return(no)
  if (all(test) && length(yes) == length(no)) {
    no[] <- yes
    return(no)
  }
  no[test] <- yes[test]
  no
}

.beta_names <- function(d) {
  nm <- colnames(d$X)
  if (is.null(nm)) nm <- sprintf("x%d", seq_len(ncol(d$X)))
  nm
}

# ---- distinct rows ---------------------------------------------------------

# A row's scores, probabilities and their derivatives are functions of its
# response, model-matrix row, offset and size alone, and discrete data
# repeat these few: binary data without covariates have two distinct rows.
# .distinct_rows(d) finds them once: list(first, index), the first row of
# each distinct one (in order of appearance) and each row's distinct row,
# so that d's rows are those of .data_rows(d, first) taken at index. NULL
# when more than .distinct_share of the rows are distinct (little to
# save), or where a key holds -0, which match() takes for 0 but which can
# change the sign of a zero linear predictor.
.distinct_rows <- function(d) {
  n <- length(d$y)
  keys <- c(list(d$y, d$offset),
            if (!is.null(d$size)) list(rep_len(d$size, n)),
            lapply(seq_len(ncol(d$X)), function(j) d$X[, j]))
  limit <- .distinct_share * n
  code <- rep(1, n)
  count <- 1
  for (x in keys) {
    zero <- x == 0
    if (any(zero) && any(1 / x[zero] < 0)) return(NULL)
    values <- unique(x)
    if (length(values) > limit) return(NULL)
    if (length(values) == 1L) next
    code <- (code - 1) * length(values) + match(x, values)
    code <- match(code, unique(code))
    count <- max(code)
    if (count > limit) return(NULL)
  }
  list(first = match(seq_len(count), code), index = code)
}
.distinct_share <- 0.5

# The model data of d's rows 'rows' (without row names).
.data_rows <- function(d, rows) {
  X <- d$X[rows, , drop = FALSE]
  rownames(X) <- NULL
  d$X <- X
  d$y <- d$y[rows]
  d$offset <- d$offset[rows]
  if (length(d$size) > 1L) d$size <- d$size[rows]
  d
}

# The scores of a list from m$scores() on distinct rows, at every row:
# vectors and derivative matrices taken at 'index'.
.expand_scores <- function(s, index) {
  lapply(s, function(x) {
    if (is.null(x)) NULL
    else if (is.matrix(x)) x[index, , drop = FALSE]
    else x[index]
  })
}

# m$scores(theta, d, deriv) as a function of theta and deriv for repeated
# evaluation on the same model data d: computed on d's distinct rows and
# taken to every row, the same numbers as on all rows (the scores are
# elementwise functions of the rows), without row names. All rows where
# they are mostly distinct. 'rows': d's distinct rows, if found already.
.scores_function <- function(m, d, rows = .distinct_rows(d)) {
  if (is.null(rows)) {
    rownames(d$X) <- NULL
    return(function(theta, deriv = TRUE) m$scores(theta, d, deriv = deriv))
  }
  distinct <- .data_rows(d, rows$first)
  index <- rows$index
  function(theta, deriv = TRUE)
    .expand_scores(m$scores(theta, distinct, deriv = deriv), index)
}

# Log-likelihood of independent rows and its gradient in theta.
.margin_loglik <- function(s) {
  if (is.null(s$prob)) sum(s$log_density) else sum(log(s$prob))
}
.margin_loglik_grad <- function(s) {
  if (is.null(s$prob)) colSums(s$dlog_density)
  else colSums((s$du_upper - s$du_lower) / s$prob)
}

# Maximum likelihood of a margin on independent rows from theta: BFGS with
# the analytic gradient to come close, then Newton steps on the Hessian (the
# numerical derivative of that gradient), halved while the value rises,
# until the step is below .margin_ml_tol relative to the parameters (BFGS
# alone creeps where covariates are far from centred). The objective is the
# mean negative log-likelihood per row, so that BFGS's first steps are of
# the size of the parameters; trial points where the distribution functions
# give NaN (far out in a line search) count as infinitely bad.
.margin_ml <- function(m, d, theta) {
  n <- length(d$y)
  scores <- .scores_function(m, d)
  fn <- function(th) {
    v <- -suppressWarnings(.margin_loglik(scores(th, deriv = FALSE))) / n
    if (is.finite(v)) v else Inf
  }
  gr <- function(th) -.margin_loglik_grad(scores(th)) / n
  opt <- optim(theta, fn, gr, method = "BFGS",
               control = list(maxit = .margin_bfgs_maxit, reltol = 1e-10))
  theta <- opt$par
  value <- opt$value
  converged <- opt$convergence == 0
  accept <- function(v) v <= value + 1e-12 * abs(value)
  for (i in seq_len(.margin_newton_steps)) {
    step <- tryCatch(solve(optimHess(theta, fn, gr), gr(theta)),
                     error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) break
    for (halving in 0:30) {
      next_value <- fn(theta - step)
      if (accept(next_value)) break
      step <- step / 2
    }
    if (!accept(next_value)) break
    theta <- theta - step
    value <- next_value
    if (max(abs(step) / pmax(1, abs(theta))) < .margin_ml_tol) {
      converged <- TRUE
      break
    }
  }
  if (!converged)
    warning("the maximum likelihood of the ", m$margin, " margin did not ",
            "converge", call. = FALSE)
  theta
}
.margin_bfgs_maxit <- 200L
.margin_newton_steps <- 20L
.margin_ml_tol <- 1e-10

# Derivative of the vector function f at x by central differences with steps
# h and h/2 combined by Richardson extrapolation: error of order h^4, and
# rounding of the order of 1e-13 relative to f.
.richardson <- function(f, x, h = .richardson_step) {
  d1 <- (f(x + h) - f(x - h)) / (2 * h)
  d2 <- (f(x + h / 2) - f(x - h / 2)) / h
  (4 * d2 - d1) / 3
}
.richardson_step <- 1e-3

# A distribution function read from the tail that keeps its precision:
# P(Y <= q) where 'upper' is FALSE and -P(Y > q) where it is TRUE, by
# pfun(lower.tail). It differs from P(Y <= q) by a constant per row, so its
# derivative in a parameter is that of P(Y <= q).
.signed_tail <- function(pfun, upper) {
  # a score that is not a number (far out in a line search) takes the lower
  # tail, which is then not a number either
  upper[is.na(upper)] <- FALSE
  out <- pfun(lower.tail = TRUE)
  if (any(upper)) out[upper] <- -pfun(lower.tail = FALSE)[upper]
  out
}

# The distribution function and density of the links of binary and ordinal
# data (both symmetric about 0, so that 1 - F(x) = F(-x)).
.link_functions <- function(link) {
  switch(link,
         probit = list(name = link, cdf = pnorm, pdf = dnorm,
                       quantile = qnorm),
         logit = list(name = link, cdf = plogis, pdf = dlogis,
                      quantile = qlogis))
}

# Reported extra parameters of the margins: none, or one on the log scale
# (sigma, shape, size).
.no_extra <- function(extra, d) list(est = numeric(0),
                                     jacobian = matrix(0, 0, 0))
.exp_extra <- function(extra, d) list(est = exp(extra),
                                      jacobian = matrix(exp(extra)))

# ---- checks ----------------------------------------------------------------

.check_margin_data <- function(d, margin) {
  if (!is.list(d) || is.null(d$X) || is.null(d$y))
    .stop_arg("'data' must give the response and the model matrix")
  y <- d$y
  if (!is.numeric(y) || !is.null(dim(y)) || length(y) < 1L)
    .stop_arg("'y' must be a numeric vector")
  if (anyNA(y) || any(!is.finite(y)))
    .stop_arg("'y' must not contain missing or infinite values")
  # the margins' moments, starts and scores square the response's spread
  if (!is.finite(sum((y - mean(y))^2)))
    .stop_arg("'y' holds values too large in size (up to ",
              format(max(abs(y)), digits = 3), ") for the margins: their ",
              "squares overflow double precision; rescale the response")
  X <- d$X
  if (!is.numeric(X) || !is.matrix(X) || nrow(X) != length(y))
    .stop_arg("'data' must give a numeric model matrix with one row per ",
              "value of 'y' (", length(y), ")")
  if (anyNA(X) || any(!is.finite(X)))
    .stop_arg("'data' must not contain missing or infinite values in the ",
              "covariates")
  # the scaling of the model matrix and the starts square the covariates'
  # spread, as the response's
  spread <- colSums(sweep(X, 2L, colMeans(X))^2)
  if (!all(is.finite(spread))) {
    j <- which(!is.finite(spread))[1L]
    name <- colnames(X)[j]
    .stop_arg("the covariate ", if (is.null(name)) paste("column", j)
              else paste0("'", name, "'"), " holds values too large in size ",
              "(up to ", format(max(abs(X[, j])), digits = 3), ") for the ",
              "margins: their squares overflow double precision; rescale it")
  }
  if (!is.numeric(d$offset) || length(d$offset) != length(y) ||
      anyNA(d$offset) || any(!is.finite(d$offset)))
    .stop_arg("'offset' must be finite numbers, one per value of 'y'")
  if (ncol(X) > 0L) {
    q <- qr(X)
    if (q$rank < ncol(X))
      .stop_arg("'data': the covariates are collinear (",
                paste(.beta_names(d)[q$pivot[-seq_len(q$rank)]],
                      collapse = ", "),
                " a combination of the others); drop or recode them")
  }
  if (margin != "binomial" && !is.null(d$size))
    .stop_arg("'size' is for binomial margins only")
  invisible(d)
}

.check_whole <- function(y, margin) {
  if (any(y < 0) || any(y != round(y)))
    .stop_arg("'y' must hold non-negative whole numbers for a ", margin,
              " margin")
}

.check_positive <- function(y, margin) {
  if (any(y <= 0))
    .stop_arg("'y' must be positive for a ", margin, " margin")
}

.check_varies <- function(y, margin) {
  if (!any(y != y[1L]))
    .stop_arg("'y' must take at least two distinct values for a ", margin,
              " margin")
}

# ---- continuous margins ----------------------------------------------------

# Location-scale scores of z = (g(y) - eta) / sigma for a standard density
# with log density 'log_pdf', density 'pdf' and d log pdf / dz 'dlog_dz':
# derivatives in beta and log sigma (log_jacobian is log |g'(y)|).
.location_scale <- function(z, sigma, X, cdf, log_pdf, pdf, dlog_dz,
                            log_jacobian, deriv) {
  out <- list(u = cdf(z, lower.tail = TRUE),
              u_bar = cdf(z, lower.tail = FALSE),
              log_density = log_pdf - log(sigma) - log_jacobian,
              du = NULL, dlog_density = NULL)
  if (deriv) {
    out$du <- cbind(X * (-pdf / sigma), -pdf * z, deparse.level = 0)
    out$dlog_density <- cbind(X * (-dlog_dz / sigma), -dlog_dz * z - 1,
                              deparse.level = 0)
  }
  out
}

# Normal margin with identity link and log sigma; lognormal: normal on log y.
.margin_normal <- function(log_y = FALSE) {
  g <- if (log_y) log else identity
  name <- if (log_y) "lognormal" else "normal"
  split <- function(theta, d) {
    p <- ncol(d$X)
    list(beta = theta[seq_len(p)], sigma = exp(theta[p + 1L]))
  }
  list(
    check_y = function(d) {
      if (log_y) .check_positive(d$y, name)
      .check_varies(d$y, name)
    },
    extra_names = function(d) "sigma",
    start = function(d) {
      fit <- lm.fit(d$X, g(d$y) - d$offset)
      .check_residual_scale(fit$residuals, g(d$y) - d$offset, name)
      c(fit$coefficients, log(sqrt(mean(fit$residuals^2))))
    },
    scores = function(theta, d, deriv = TRUE) {
      s <- split(theta, d)
      z <- (g(d$y) - .linear_predictor(s$beta, d)) / s$sigma
      .location_scale(z, s$sigma, d$X, pnorm, dnorm(z, log = TRUE),
                      dnorm(z), -z, if (log_y) log(d$y) else 0, deriv)
    },
    natural = .exp_extra,
    fitted = function(theta, d) {
      s <- split(theta, d)
      eta <- .linear_predictor(s$beta, d)
      if (log_y) exp(eta + s$sigma^2 / 2) else eta
    },
    quantile = function(p, theta, d) {
      s <- split(theta, d)
      g_inv <- if (log_y) exp else identity
      g_inv(.linear_predictor(s$beta, d) + s$sigma * qnorm(p))
    })
}

# Degrees of freedom of the Student t margin, which R's own t distribution
# functions evaluate (the copula's, .df_range, are narrower).
.margin_df_range <- c(0.5, 1e6)

# Student t degrees of freedom nu from the unconstrained tau: log nu runs
# over [log .margin_df_range[1], log .margin_df_range[2]] as a logistic
# function of tau.
.t_df <- function(tau) {
  lo <- log(.margin_df_range[1L])
  exp(lo + (log(.margin_df_range[2L]) - lo) * plogis(tau))
}
.t_df_inverse <- function(nu) {
  lo <- log(.margin_df_range[1L])
  qlogis((log(nu) - lo) / (log(.margin_df_range[2L]) - lo))
}
# d nu / d tau
.t_df_slope <- function(tau) {
  .t_df(tau) * (log(.margin_df_range[2L]) - log(.margin_df_range[1L])) * dlogis(tau)
}

# Location-scale Student t: identity link, log sigma, degrees of freedom
# through .t_df(). The density's derivative in nu is analytic; the
# distribution function's by .richardson() on the smaller tail pt(-|z|).
.margin_t <- function() {
  split <- function(theta, d) {
    p <- ncol(d$X)
    list(beta = theta[seq_len(p)], sigma = exp(theta[p + 1L]),
         tau = theta[p + 2L], nu = .t_df(theta[p + 2L]))
  }
  list(
    check_y = function(d) .check_varies(d$y, "t"),
    extra_names = function(d) c("sigma", "df"),
    start = function(d) {
      # the likelihood may have local maxima at light and at heavy tails:
      # the best of the maxima reached from a few degrees of freedom, each
      # from the EM iterations at those degrees of freedom
      m <- .margin_model("t")
      .check_residual_scale(lm.fit(d$X, d$y - d$offset)$residuals,
                            d$y - d$offset, "t")
      best <- NULL
      for (nu in .t_start_df) {
        theta <- .margin_ml(m, d, .t_em(d, nu))
        value <- .margin_loglik(m$scores(theta, d, deriv = FALSE))
        if (is.null(best) || value > best$value)
          best <- list(theta = theta, value = value)
      }
      best$theta
    },
    scores = function(theta, d, deriv = TRUE) {
      s <- split(theta, d)
      nu <- s$nu
      z <- (d$y - .linear_predictor(s$beta, d)) / s$sigma
      cdf <- function(z, lower.tail) pt(z, nu, lower.tail = lower.tail)
      out <- .location_scale(z, s$sigma, d$X, cdf, dt(z, nu, log = TRUE),
                             dt(z, nu), -(nu + 1) * z / (nu + z^2), 0, deriv)
      if (deriv) {
        slope <- .t_df_slope(s$tau)
        dlog_dnu <- 0.5 * (digamma((nu + 1) / 2) - digamma(nu / 2) - 1 / nu -
                             log1p(z^2 / nu)) +
          (nu + 1) * z^2 / (2 * nu * (nu + z^2))
        dtail <- .richardson(function(tau) pt(-abs(z), .t_df(tau)), s$tau)
        out$du <- cbind(out$du, -sign(z) * dtail, deparse.level = 0)
        out$dlog_density <- cbind(out$dlog_density, dlog_dnu * slope,
                                  deparse.level = 0)
      }
      out
    },
    natural = function(extra, d) {
      list(est = c(exp(extra[1L]), .t_df(extra[2L])),
           jacobian = diag(c(exp(extra[1L]), .t_df_slope(extra[2L]))))
    },
    fitted = function(theta, d) {
      # the location: the mean where it exists (df > 1)
      .linear_predictor(split(theta, d)$beta, d)
    },
    quantile = function(p, theta, d) {
      s <- split(theta, d)
      .linear_predictor(s$beta, d) + s$sigma * qt(p, s$nu)
    })
}
# EM iterations of the t regression at fixed degrees of freedom nu
# (iteratively reweighted least squares with weights (nu + 1) / (nu + z^2)),
# which move the estimates away from outlying rows: theta at nu.
.t_em <- function(d, nu) {
  y <- d$y - d$offset
  w <- rep(1, length(y))
  for (i in seq_len(.t_em_iterations)) {
    fit <- lm.wfit(d$X, y, w)
    s2 <- sum(w * fit$residuals^2) / length(y)
    w <- (nu + 1) / (nu + fit$residuals^2 / s2)
  }
  c(fit$coefficients, log(sqrt(s2)), .t_df_inverse(nu))
}
.t_em_iterations <- 50L

# Degrees of freedom from which the t margin's maximum likelihood starts.
.t_start_df <- c(1, 4, 30)

# Gamma margin: log link for the mean mu, log shape a (rate a / mu). The
# distribution function's derivative in the shape by .richardson() on the
# smaller tail.
.margin_gamma <- function() {
  split <- function(theta, d) {
    p <- ncol(d$X)
    list(beta = theta[seq_len(p)], log_shape = theta[p + 1L],
         shape = exp(theta[p + 1L]))
  }
  list(
    check_y = function(d) {
      .check_positive(d$y, "gamma")
      .check_varies(d$y, "gamma")
    },
    extra_names = function(d) "shape",
    refine = TRUE,
    start = function(d) {
      fit <- suppressWarnings(glm.fit(d$X, d$y, offset = d$offset,
                                      family = Gamma("log")))
      mu <- fit$fitted.values
      dispersion <- sum(((d$y - mu) / mu)^2) / max(1, length(d$y) - ncol(d$X))
      c(fit$coefficients, -log(dispersion))
    },
    scores = function(theta, d, deriv = TRUE) {
      s <- split(theta, d)
      y <- d$y
      a <- s$shape
      mu <- exp(.linear_predictor(s$beta, d))
      log_density <- dgamma(y, a, rate = a / mu, log = TRUE)
      out <- list(u = pgamma(y, a, rate = a / mu),
                  u_bar = pgamma(y, a, rate = a / mu, lower.tail = FALSE),
                  log_density = log_density, du = NULL, dlog_density = NULL)
      if (deriv) {
        upper <- out$u > 0.5
        du_dshape <- .richardson(function(log_a) .signed_tail(
          function(lower.tail) pgamma(y, exp(log_a), rate = exp(log_a) / mu,
                                      lower.tail = lower.tail), upper),
          s$log_shape)
        out$du <- cbind(d$X * (-y * exp(log_density)), du_dshape,
                        deparse.level = 0)
        out$dlog_density <- cbind(
          d$X * (a * (y / mu - 1)),
          a * (log(a / mu) + 1 - digamma(a) + log(y) - y / mu),
          deparse.level = 0)
      }
      out
    },
    natural = .exp_extra,
    fitted = function(theta, d) exp(.linear_predictor(split(theta, d)$beta, d)),
    quantile = function(p, theta, d) {
      s <- split(theta, d)
      mu <- exp(.linear_predictor(s$beta, d))
      qgamma(p, s$shape, rate = s$shape / mu)
    })
}

# ---- discrete margins ------------------------------------------------------

# Scores of a count margin from its distribution function pfun(q,
# lower.tail), probability function dfun(x) and the derivative of
# P(Y <= q) in eta, dcdf_deta(q); the extra parameters' derivatives of the
# scores are added by the caller.
.count_scores <- function(y, X, pfun, dfun, dcdf_deta, deriv) {
  out <- list(u_upper = pfun(y, lower.tail = TRUE),
              u_upper_bar = pfun(y, lower.tail = FALSE),
              u_lower = pfun(y - 1, lower.tail = TRUE),
              u_lower_bar = pfun(y - 1, lower.tail = FALSE),
              prob = dfun(y), du_upper = NULL, du_lower = NULL)
  if (deriv) {
    out$du_upper <- X * dcdf_deta(y)
    out$du_lower <- X * dcdf_deta(y - 1)
  }
  out
}

# Binomial margin: y successes out of size trials (1 when size is NULL),
# success probability F(eta) for the link's F. Where F(eta) > 1/2 the scores
# are those of the failures n - y, whose probability F(-eta) keeps its
# precision: P(Y <= y) = P(n - Y >= n - y). The derivative of P(Y <= y) in
# the success probability p is -n dbinom(y, n - 1, p).
.margin_binomial <- function(link) {
  size_of <- function(d) rep_len(if (is.null(d$size)) 1 else d$size,
                                 nrow(d$X))
  success <- function(theta, d) {
    eta <- .linear_predictor(theta[seq_len(ncol(d$X))], d)
    list(p = link$cdf(eta), q = link$cdf(-eta), dp = link$pdf(eta))
  }
  list(
    check_y = function(d) {
      if (!is.null(d$size)) {
        size <- d$size
        if (!is.numeric(size) || !(length(size) %in% c(1L, length(d$y))) ||
            anyNA(size) || any(!is.finite(size)) || any(size < 1) ||
            any(size != round(size)))
          .stop_arg("'size' must hold positive whole numbers of trials, one ",
                    "per value of 'y' (or one for all)")
      }
      n <- size_of(d)
      if (any(d$y < 0) || any(d$y > n) || any(d$y != round(d$y)))
        .stop_arg("'y' must hold whole numbers of successes in [0, size] ",
                  "for a binomial margin",
                  if (is.null(d$size)) " (0 or 1 without 'size')")
      if (all(d$y == 0) || all(d$y == n))
        .stop_arg("'y' must hold both successes and failures for a ",
                  "binomial margin")
    },
    extra_names = function(d) character(0),
    start = function(d) {
      n <- size_of(d)
      glm.fit(d$X, d$y / n, weights = n, offset = d$offset,
              family = binomial(link$name))$coefficients
    },
    scores = function(theta, d, deriv = TRUE) {
      n <- size_of(d)
      y <- d$y
      s <- success(theta, d)
      flip <- s$p > 0.5
      # scores of Y ~ B(n, p) and of the failures n - Y ~ B(n, q): each
      # distribution function once, its two tails at k and k - 1 swapped
      # between the four scores where flip
      k <- .where(flip, n - y, y)
      pr <- .where(flip, s$q, s$p)
      at <- function(x, lower.tail) pbinom(x, n, pr, lower.tail = lower.tail)
      below_k <- at(k, TRUE)
      above_k <- at(k, FALSE)
      below_k1 <- at(k - 1, TRUE)
      above_k1 <- at(k - 1, FALSE)
      out <- list(
        u_upper = .where(flip, above_k1, below_k),
        u_upper_bar = .where(flip, below_k1, above_k),
        u_lower = .where(flip, above_k, below_k1),
        u_lower_bar = .where(flip, below_k, above_k1),
        prob = dbinom(k, n, pr), du_upper = NULL, du_lower = NULL)
      if (deriv) {
        # dbinom(y, n - 1, p) = dbinom(n - 1 - y, n - 1, q)
        slope <- -n * s$dp
        at_k <- dbinom(k, n - 1, pr)
        at_k1 <- dbinom(k - 1, n - 1, pr)
        out$du_upper <- d$X * (slope * .where(flip, at_k1, at_k))
        out$du_lower <- d$X * (slope * .where(flip, at_k, at_k1))
      }
      out
    },
    natural = .no_extra,
    fitted = function(theta, d) size_of(d) * success(theta, d)$p,
    quantile = function(p, theta, d) {
      qbinom(p, size_of(d), success(theta, d)$p)
    })
}



# Poisson margin with log link: d P(Y <= q) / d mu = -dpois(q, mu).
.margin_poisson <- function() {
  mean_of <- function(theta, d) exp(.linear_predictor(theta, d))
  list(
    check_y = function(d) {
      .check_whole(d$y, "Poisson")
      if (all(d$y == 0))
        .stop_arg("'y' must not be all zero for a Poisson margin")
    },
    extra_names = function(d) character(0),
    start = function(d) {
      glm.fit(d$X, d$y, offset = d$offset, family = poisson())$coefficients
    },
    scores = function(theta, d, deriv = TRUE) {
      mu <- mean_of(theta, d)
      .count_scores(d$y, d$X,
                    function(q, lower.tail) ppois(q, mu, lower.tail = lower.tail),
                    function(x) dpois(x, mu),
                    function(q) -mu * dpois(q, mu), deriv)
    },
    natural = .no_extra,
    fitted = mean_of,
    quantile = function(p, theta, d) qpois(p, mean_of(theta, d)))
}

# Negative binomial margin with log link for the mean mu and log size s
# (variance mu + mu^2 / s). d P(Y <= q) / d mu = -(s + q) / (s + mu)
# dnbinom(q); the derivative in s by .richardson() on the smaller tail.
.margin_negbin <- function() {
  split <- function(theta, d) {
    p <- ncol(d$X)
    list(mu = exp(.linear_predictor(theta[seq_len(p)], d)),
         log_size = theta[p + 1L], size = exp(theta[p + 1L]))
  }
  list(
    check_y = function(d) {
      .check_whole(d$y, "negative binomial")
      if (all(d$y == 0))
        .stop_arg("'y' must not be all zero for a negative binomial margin")
    },
    extra_names = function(d) "size",
    refine = TRUE,
    start = function(d) {
      fit <- glm.fit(d$X, d$y, offset = d$offset, family = poisson())
      mu <- fit$fitted.values
      excess <- sum((d$y - mu)^2 - mu)
      size <- if (excess > 0) sum(mu^2) / excess else .negbin_start_size
      c(fit$coefficients, log(min(size, .negbin_start_size)))
    },
    scores = function(theta, d, deriv = TRUE) {
      s <- split(theta, d)
      mu <- s$mu
      size <- s$size
      pfun <- function(q, lower.tail, size = s$size)
        pnbinom(q, size = size, mu = mu, lower.tail = lower.tail)
      out <- .count_scores(
        d$y, d$X, pfun, function(x) dnbinom(x, size = size, mu = mu),
        function(q) -mu * (size + q) / (size + mu) *
          dnbinom(q, size = size, mu = mu), deriv)
      if (deriv) {
        dsize <- function(q, u) {
          upper <- u > 0.5
          .richardson(function(log_size) .signed_tail(
            function(lower.tail) pfun(q, lower.tail, exp(log_size)), upper),
            s$log_size)
        }
        out$du_upper <- cbind(out$du_upper, dsize(d$y, out$u_upper),
                              deparse.level = 0)
        out$du_lower <- cbind(out$du_lower, dsize(d$y - 1, out$u_lower),
                              deparse.level = 0)
      }
      out
    },
    natural = .exp_extra,
    fitted = function(theta, d) split(theta, d)$mu,
    quantile = function(p, theta, d) {
      s <- split(theta, d)
      qnbinom(p, size = s$size, mu = s$mu)
    })
}
# Largest size from which the negative binomial maximum likelihood starts
# (the Poisson limit is size -> Inf).
.negbin_start_size <- 1e4

# Ordinal margin, cumulative link: P(Y <= k) = F(alpha_k - eta), k < K,
# with alpha_1 < ... < alpha_{K-1} from theta's extra part
# (alpha_1, log(alpha_2 - alpha_1), ...). X has no intercept (the
# cut-points take its place).
.margin_ordinal <- function(link) {
  n_levels <- function(d) length(d$levels)
  split <- function(theta, d) {
    p <- ncol(d$X)
    extra <- theta[seq_along(theta) > p]
    list(beta = theta[seq_len(p)], extra = extra,
         alpha = cumsum(c(extra[1L], exp(extra[-1L]))))
  }
  # d alpha / d extra: lower triangular, column 1 ones, column j exp(extra_j)
  cut_jacobian <- function(extra) {
    k <- length(extra)
    jac <- matrix(rep(c(1, exp(extra[-1L])), each = k), k, k)
    jac[upper.tri(jac)] <- 0
    jac
  }
  list(
    check_y = function(d) {
      k <- n_levels(d)
      if (k < 2L)
        .stop_arg("'y' must be an ordered factor of at least two levels")
      if (any(d$y != round(d$y)) || any(d$y < 1) || any(d$y > k))
        .stop_arg("'y' must hold category numbers 1..", k,
                  " for an ordinal margin")
      missing <- setdiff(seq_len(k), d$y)
      if (length(missing))
        .stop_arg("'y' never takes the level(s) ",
                  paste(d$levels[missing], collapse = ", "),
                  ": drop unused levels (droplevels())")
      if (ncol(d$X) > 0L && qr(cbind(1, d$X))$rank <= ncol(d$X))
        .stop_arg("'data': the covariates of an ordinal margin must not ",
                  "hold an intercept or columns adding up to a constant ",
                  "(the cut-points take its place)")
    },
    extra_names = function(d) {
      lv <- d$levels
      paste(lv[-length(lv)], lv[-1L], sep = "|")
    },
    refine = TRUE,
    start = function(d) {
      k <- n_levels(d)
      cum <- cumsum(tabulate(d$y, k))[-k] / length(d$y)
      alpha <- link$quantile(cum) + mean(d$offset)
      c(numeric(ncol(d$X)), alpha[1L], log(diff(alpha)))
    },
    scores = function(theta, d, deriv = TRUE) {
      s <- split(theta, d)
      eta <- .linear_predictor(s$beta, d)
      y <- d$y
      above <- c(s$alpha, Inf)[y] - eta
      below <- c(-Inf, s$alpha)[y] - eta
      out <- list(u_upper = link$cdf(above), u_upper_bar = link$cdf(-above),
                  u_lower = link$cdf(below), u_lower_bar = link$cdf(-below))
      # the difference of the lower forms unless both lie in the upper half
      out$prob <- .where(below >= 0, out$u_lower_bar - out$u_upper_bar,
                         out$u_upper - out$u_lower)
      if (deriv) {
        jac <- cut_jacobian(s$extra)
        f_above <- link$pdf(above)
        f_below <- link$pdf(below)
        zero <- numeric(ncol(jac))
        out$du_upper <- cbind(d$X * -f_above, rbind(jac, zero)[y, , drop = FALSE] * f_above,
                              deparse.level = 0)
        out$du_lower <- cbind(d$X * -f_below, rbind(zero, jac)[y, , drop = FALSE] * f_below,
                              deparse.level = 0)
      }
      out
    },
    natural = function(extra, d) {
      list(est = cumsum(c(extra[1L], exp(extra[-1L]))),
           jacobian = cut_jacobian(extra))
    },
    fitted = function(theta, d) .ordinal_fitted(split(theta, d), d, link),
    quantile = function(p, theta, d) {
      s <- split(theta, d)
      cum <- link$cdf(outer(-.linear_predictor(s$beta, d), s$alpha, "+"))
      1L + as.integer(rowSums(cum < p))
    })
}

# Fitted values of an ordinal margin: the expected category number
# sum_k k P(Y = k) per row, with the n x K matrix of the category
# probabilities P(Y = k) as attribute "probabilities".
.ordinal_fitted <- function(s, d, link) {
  eta <- .linear_predictor(s$beta, d)
  cum <- cbind(0, link$cdf(outer(-eta, s$alpha, "+")), 1)
  probs <- cum[, -1L, drop = FALSE] - cum[, -ncol(cum), drop = FALSE]
  colnames(probs) <- d$levels
  structure(drop(probs %*% seq_len(ncol(probs))), probabilities = probs)
}
