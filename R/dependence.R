# Dependence measures of the pair copulas on a common scale: Kendall's tau
# and the coefficients of lower and upper tail dependence,
#   lambda_L = lim_{t -> 0} C(t, t) / t,
#   lambda_U = lim_{t -> 1} (1 - 2t + C(t, t)) / (1 - t),
# for every family and rotation, with delta-method standard errors of all
# three for fitted links.
#
# Closed forms: Gaussian and Student t, tau = 2 asin(rho) / pi; Clayton
# theta / (theta + 2); Gumbel 1 - 1/theta; FGM 2 theta / 9; Frank
# 1 - 4 (1 - D1(theta)) / theta with the Debye function
# D1(x) = int_0^x t / (e^t - 1) dt / x. One-dimensional integrals: Joe,
# tau = 1 + 4 int_0^1 phi(t) / phi'(t) dt with its generator
# phi(t) = -log(1 - (1 - t)^theta); the extreme-value families Galambos and
# Huesler-Reiss through their Pickands dependence functions A,
# tau = int_0^1 t (1 - t) A''(t) / A(t) dt; Plackett, which has neither, by
# tau = 1 - 4 int int dC/du dC/dv du dv, by product Gauss-Legendre rules on
# panels graded towards the diagonal and the corners.
#
# Rotations: C180 is the survival copula (same tau, lambda_L and lambda_U
# swapped); C90(u, v) = v - C(1 - u, v) and C270(u, v) = u - C(u, 1 - v)
# have tau of the opposite sign and no tail dependence in the diagonal
# corners (lambda_L = lambda_U = 0): the dependence of the unrotated
# family's tails sits in the corners (u near 1, v near 0) and (u near 0, v
# near 1), which these coefficients do not measure.

# Debye function of order 1 for x > 0.
.debye1 <- function(x) {
  if (x < 1e-4) return(1 - x / 4 + x^2 / 36)
  stats::integrate(function(t) ifelse(t == 0, 1, t / expm1(t)), 0, x,
                   rel.tol = 1e-12, abs.tol = 0)$value / x
}

# Kendall's tau of the Frank copula and its derivative in theta (odd in
# theta); the series theta / 9 - theta^3 / 900 near 0.
.frank_tau <- function(theta) {
  s <- sign(theta)
  x <- abs(theta)
  if (x < 1e-3)
    return(c(tau = theta / 9 - theta^3 / 900, deriv = 1 / 9 - x^2 / 300))
  d1 <- .debye1(x)
  tau <- 1 - 4 * (1 - d1) / x
  # d/dx [4 D1(x) / x] = 4 (x / expm1(x) - 2 D1(x)) / x^2
  deriv <- 4 / x^2 + 4 * (x / expm1(x) - 2 * d1) / x^2
  c(tau = s * tau, deriv = deriv)
}

# Kendall's tau of the Joe copula: 1 + 4 int_0^1 phi / phi' dt, written with
# s = 1 - t as 1 - 4 int_0^1 s (1 - s^theta) g(s^theta) / theta ds,
# g(w) = -log1p(-w) / w (1 at w = 0), which neither overflows nor loses
# precision where s^theta underflows.
.joe_tau <- function(theta) {
  if (theta == 1) return(0)
  f <- function(s) {
    w <- s^theta
    g <- ifelse(w < 1e-300, 1, -log1p(-w) / w)
    s * (1 - w) * g / theta
  }
  1 - 4 * stats::integrate(f, 0, 1, rel.tol = 1e-11, abs.tol = 1e-15,
                           subdivisions = 500L)$value
}

# Kendall's tau of an extreme-value copula from its Pickands function:
# int_0^1 w(t) / A(t) dt with w(t) = t (1 - t) A''(t), integrated on both
# halves of (0, 1) (A is symmetric for these families, and w peaks at 1/2
# under strong dependence).
.ev_tau <- function(A, w) {
  f <- function(t) w(t) / A(t)
  half <- stats::integrate(f, 0, 0.5, rel.tol = 1e-11, abs.tol = 1e-15,
                           subdivisions = 500L)$value
  2 * half
}

# Galambos: A(t) = 1 - s^(-1/theta) with s = p + q, p = t^-theta,
# q = (1 - t)^-theta, formed on the log scale (p and q overflow under
# strong dependence).
.galambos_A <- function(t, theta) {
  lp <- -theta * log(t)
  lq <- -theta * log1p(-t)
  m <- pmax(lp, lq)
  log_s <- m + log(exp(lp - m) + exp(lq - m))
  1 - exp(-log_s / theta)
}
# t (1 - t) A''(t) for Galambos: A' = s^(-1/theta - 1) (q / (1 - t) - p / t)
# and A'' = (theta + 1) s^(-1/theta - 2) p q / (t (1 - t))^2.
.galambos_w <- function(t, theta) {
  lp <- -theta * log(t)
  lq <- -theta * log1p(-t)
  m <- pmax(lp, lq)
  log_s <- m + log(exp(lp - m) + exp(lq - m))
  (theta + 1) * exp((-1 / theta - 2) * log_s + lp + lq - log(t) - log1p(-t))
}

# Huesler-Reiss: A(t) = t Phi(a) + (1 - t) Phi(b), a = 1/theta + theta/2 l,
# b = 1/theta - theta/2 l, l = log(t / (1 - t)); since t phi(a) =
# (1 - t) phi(b), A' = Phi(a) - Phi(b) and t (1 - t) A'' = theta / 2
# (phi(a) + phi(b)).
.hr_ab <- function(t, theta) {
  l <- log(t) - log1p(-t)
  list(a = 1 / theta + theta / 2 * l, b = 1 / theta - theta / 2 * l)
}
.hr_A <- function(t, theta) {
  z <- .hr_ab(t, theta)
  t * stats::pnorm(z$a) + (1 - t) * stats::pnorm(z$b)
}
.hr_w <- function(t, theta) {
  z <- .hr_ab(t, theta)
  theta / 2 * (stats::dnorm(z$a) + stats::dnorm(z$b))
}

# Plackett: tau = 1 - 4 int_0^1 int_0^1 h(u | v) h(v | u) du dv with its
# h-function. The copula is exchangeable, so the integral is twice that over
# u < v, taken with u = v s as int_0^1 v int_0^1 h(vs | v) h(v | vs) ds dv.
# Under strong dependence the integrand lives near the diagonal (s near 1)
# and near the corners (v near 0 or 1): Gauss-Legendre rules on panels
# that halve towards those ends keep 1e-9 up to theta = 1e20. theta and
# 1/theta give tau of opposite signs.
.plackett_tau <- function(theta) {
  if (theta == 1) return(0)
  if (theta < 1) return(-.plackett_tau(1 / theta))
  s <- .graded_rule(20L, 24L, FALSE)
  v <- .graded_rule(20L, 24L, TRUE)
  S <- rep(s$x, times = length(v$x))
  V <- rep(v$x, each = length(s$x))
  W <- rep(s$w, times = length(v$x)) * rep(v$w, each = length(s$x))
  U <- V * S
  g <- .plackett_h(U, V, theta) * .plackett_h(V, U, theta)
  1 - 8 * sum(W * V * g)
}

# Plackett h-function h(a | b) for theta > 1, written with e = 1 / (theta -
# 1): 0.5 (1 - (b + e - (1 + 2e) a) / sqrt((a - b)^2 + e (2 (a + b) - 4ab) +
# e^2)), the usual form divided through by theta - 1, which keeps its
# precision up to theta = 1e20 where the usual one cancels.
.plackett_h <- function(a, b, theta) {
  e <- 1 / (theta - 1)
  0.5 * (1 - (b + e - (1 + 2 * e) * a) /
           sqrt((a - b)^2 + e * (2 * (a + b) - 4 * a * b) + e^2))
}

# Composite Gauss-Legendre rule of n nodes per panel on (0, 1), the panels
# [1 - 2^-(j - 1), 1 - 2^-j] (j = 1..k, and a last one to 1) halving
# towards 1, and with 'both' also mirrored towards 0.
.graded_rule <- function(k, n, both) {
  ends <- c(0, 1 - 2^-(seq_len(k)), 1)
  if (both) ends <- sort(unique(c(ends / 2, 1 - ends / 2)))
  gl <- gauss_legendre(n)
  a <- ends[-length(ends)]
  b <- ends[-1L]
  list(x = as.vector(outer(gl$nodes, b - a) + rep(a, each = n)),
       w = as.vector(outer(gl$weights, b - a)))
}

# Kendall's tau of family 'code' (unrotated) at parameter theta, with its
# derivative in theta (a Richardson-extrapolated central difference where
# there is no closed form).
.family_tau <- function(code, theta) {
  # tau increases in theta for these families; at the lower bound of the
  # parameter a forward difference
  numeric_deriv <- function(f, lower) {
    h <- .tau_step(theta, lower)
    deriv <- if (h > 0) .richardson(f, theta, h) else
      (f(theta + 1e-6) - f(theta)) / 1e-6
    c(tau = f(theta), deriv = max(deriv, 0))
  }
  switch(as.character(code),
    "0" = , "1" = c(tau = 2 * asin(theta) / pi,
                    deriv = 2 / (pi * sqrt(1 - theta^2))),
    "2" = c(tau = theta / (theta + 2), deriv = 2 / (theta + 2)^2),
    "3" = .frank_tau(theta),
    "4" = c(tau = 1 - 1 / theta, deriv = 1 / theta^2),
    "5" = numeric_deriv(.joe_tau, 1),
    "6" = {
      # in log theta, where tau is smooth and odd
      f <- function(x) .plackett_tau(exp(x))
      x <- log(theta)
      c(tau = f(x), deriv = .richardson(f, x, 1e-2) / theta)
    },
    "7" = numeric_deriv(function(th)
      .ev_tau(function(t) .galambos_A(t, th), function(t) .galambos_w(t, th)),
      0),
    "8" = numeric_deriv(function(th)
      .ev_tau(function(t) .hr_A(t, th), function(t) .hr_w(t, th)),
      0),
    "9" = c(tau = 2 * theta / 9, deriv = 2 / 9),
    "10" = c(tau = 0, deriv = 0))
}

# Step of the central differences of tau in a parameter bounded below by
# 'lower': a small fraction of its distance from the bound.
.tau_step <- function(theta, lower) min(1e-2, (theta - lower) / 4)

# Tail-dependence coefficients of family 'code' (unrotated) at parameters
# theta (and nu, the Student t degrees of freedom), with their derivatives
# in theta (d_lower, d_upper) and in nu (d_lower_nu, d_upper_nu; 0 but for
# the Student t). In closed form:
#   Student t: lambda = 2 T_{nu+1}(-x), x = sqrt((nu + 1)(1 - rho)/(1 + rho)),
#     d lambda / d rho = 2 t_{nu+1}(x) (nu + 1) / ((1 + rho)^2 x); in nu,
#     which enters the distribution's degrees of freedom too, a
#     Richardson-extrapolated central difference;
#   Clayton lambda_L = 2^(-1/theta) and Galambos lambda_U = 2^(-1/theta),
#     derivative 2^(-1/theta) log 2 / theta^2;
#   Gumbel and Joe lambda_U = 2 - 2^(1/theta), derivative
#     2^(1/theta) log 2 / theta^2;
#   Huesler-Reiss lambda_U = 2 - 2 Phi(1/theta), derivative
#     2 phi(1/theta) / theta^2.
.family_tails <- function(code, theta, nu) {
  tails <- function(lower, upper, d_lower, d_upper, d_nu = 0)
    c(lower = lower, upper = upper, d_lower = d_lower, d_upper = d_upper,
      d_lower_nu = d_nu, d_upper_nu = d_nu)
  switch(as.character(code),
    "1" = {
      t_tail <- function(rho, nu)
        2 * stats::pt(-sqrt((nu + 1) * (1 - rho) / (1 + rho)), nu + 1)
      l <- t_tail(theta, nu)
      x <- sqrt((nu + 1) * (1 - theta) / (1 + theta))
      d_rho <- if (x > 0) 2 * stats::dt(x, nu + 1) * (nu + 1) /
        ((1 + theta)^2 * x) else NaN
      d_nu <- .richardson(function(n) t_tail(theta, n), nu,
                          min(.richardson_step * max(1, nu), nu / 4))
      tails(l, l, d_rho, d_rho, d_nu)
    },
    "2" = tails(2^(-1 / theta), 0, 2^(-1 / theta) * log(2) / theta^2, 0),
    "4" = , "5" = tails(0, 2 - 2^(1 / theta), 0,
                        2^(1 / theta) * log(2) / theta^2),
    "7" = tails(0, 2^(-1 / theta), 0, 2^(-1 / theta) * log(2) / theta^2),
    "8" = tails(0, 2 - 2 * stats::pnorm(1 / theta), 0,
                2 * stats::dnorm(1 / theta) / theta^2),
    tails(0, 0, 0, 0))
}

# Kendall's tau (with its derivative in the parameter) and the tail
# coefficients of a pair copula, its rotation applied.
.copula_dependence <- function(spec) {
  code <- spec$family
  tau <- .family_tau(code, spec$par)
  tails <- .family_tails(code, spec$par, spec$par2)
  rotation <- spec$rotation
  if (rotation %in% c(90L, 270L)) {
    tau <- -tau
    tails[] <- 0
  } else if (rotation == 180L) {
    tails <- tails[c("upper", "lower", "d_upper", "d_lower", "d_upper_nu",
                     "d_lower_nu")]
    names(tails) <- c("lower", "upper", "d_lower", "d_upper", "d_lower_nu",
                      "d_upper_nu")
  }
  list(tau = tau[["tau"]], deriv = tau[["deriv"]],
       lambda_L = tails[["lower"]], lambda_U = tails[["upper"]],
       d_lambda_L = tails[c("d_lower", "d_lower_nu")],
       d_lambda_U = tails[c("d_upper", "d_upper_nu")])
}

#' Kendall's tau and tail dependence of pair copulas and fitted links
#'
#' Puts the dependence of each link between a response and a factor on a
#' common scale: Kendall's \eqn{\tau}{tau} and the coefficients of lower and
#' upper tail dependence \eqn{\lambda_L = \lim_{t \to 0} C(t, t)/t}{lambda_L
#' = lim C(t, t) / t (t -> 0)} and \eqn{\lambda_U = \lim_{t \to 1} (1 - 2t +
#' C(t, t))/(1 - t)}{lambda_U = lim (1 - 2t + C(t, t)) / (1 - t) (t -> 1)},
#' so that a Gumbel \eqn{\theta}{theta} can be read against a Gaussian
#' \eqn{\rho}{rho}.
#'
#' Kendall's \eqn{\tau}{tau} is in closed form for the Gaussian and Student
#' t families (\eqn{2 \arcsin(\rho)/\pi}{2 asin(rho) / pi}), Clayton
#' (\eqn{\theta/(\theta + 2)}{theta / (theta + 2)}), Gumbel (\eqn{1 -
#' 1/\theta}{1 - 1/theta}), Frank (\eqn{1 - 4(1 - D_1(\theta))/\theta}{1 -
#' 4 (1 - D1(theta)) / theta} with the Debye function \eqn{D_1}{D1}) and
#' FGM (\eqn{2\theta/9}{2 theta / 9}); it is an accurate numerical integral
#' for Joe (over its Archimedean generator), Galambos and Huesler-Reiss
#' (over the Pickands dependence function \eqn{A} of these extreme-value
#' copulas, \eqn{\tau = \int_0^1 t(1 - t) A''(t)/A(t)\,dt}{tau = int t (1 -
#' t) A''(t) / A(t) dt}) and Plackett (a double integral of its
#' h-functions). The tail coefficients are in closed form: Student t
#' \eqn{2 t_{\nu+1}(-\sqrt{(\nu + 1)(1 - \rho)/(1 + \rho)})}{2
#' t_(nu+1)(-sqrt((nu + 1)(1 - rho) / (1 + rho)))} in both tails, Clayton
#' \eqn{\lambda_L = 2^{-1/\theta}}{lambda_L = 2^(-1/theta)}, Gumbel and Joe
#' \eqn{\lambda_U = 2 - 2^{1/\theta}}{lambda_U = 2 - 2^(1/theta)}, Galambos
#' \eqn{\lambda_U = 2^{-1/\theta}}{lambda_U = 2^(-1/theta)}, Huesler-Reiss
#' \eqn{\lambda_U = 2 - 2\Phi(1/\theta)}{lambda_U = 2 - 2 Phi(1/theta)};
#' the Gaussian, Frank, Plackett, FGM and independence copulas have none.
#'
#' Rotations: the 180-degree rotation (the survival copula) keeps
#' \eqn{\tau}{tau} and swaps the two tails. The 90- and 270-degree
#' rotations give \eqn{\tau}{tau} of the opposite sign, and their
#' \eqn{\lambda_L}{lambda_L} and \eqn{\lambda_U}{lambda_U}, defined as above
#' for the rotated copula, are 0: the tail dependence of the unrotated
#' family moves to the corners where one variable is small and the other
#' large, which these two coefficients do not measure.
#'
#' For a fit, the standard error of \eqn{\tau}{tau} is the delta method's,
#' \eqn{|d\tau/d\theta|}{|d tau / d theta|} times the standard error of the
#' copula parameter (the derivative in closed form where \eqn{\tau}{tau}
#' has one, else a Richardson-extrapolated central difference), and the
#' interval is the image under \eqn{\tau}{tau} of the parameter's Wald
#' interval on the unconstrained scale the fit optimises it on (as
#' \code{\link[=confint.talvreth_fit]{confint}} gives it for a one-factor
#' fit), which stays inside the family's range of \eqn{\tau}{tau}. The
#' tail coefficients get theirs the same way: the delta method with their
#' closed-form derivatives in the parameter, and the image of the
#' parameter's interval (each coefficient is monotone in the parameter); a
#' family without tail dependence has coefficients 0 with standard error
#' 0. For the Student t family with estimated degrees of freedom the
#' coefficients depend on both parameters: the delta method then takes the
#' gradient in both (in the degrees of freedom by a Richardson-extrapolated
#' central difference) with their covariance, and the interval is the
#' coefficient's Wald interval cut to [0, 1].
#'
#' @param object a \code{\link{pair_copula}}, or a fit of
#'   \code{\link{fit_1factor}} or \code{\link{fit_bifactor}}.
#' @param level confidence level of the intervals (fits only).
#' @param ... nothing: any further argument is an error.
#' @return A data frame with one row per link: \code{link}
#'   (\code{"copula"} for a pair copula, for a
#'   one-factor fit \code{"cluster"}; for a bi-factor fit the coefficient
#'   names \code{"cluster.<response>"} and \code{"row.<response>"}),
#'   \code{family}, \code{rotation}, \code{parameter} (\eqn{\rho}{rho} or
#'   \eqn{\theta}{theta}), \code{df} (Student t degrees of freedom, else
#'   \code{NA}), \code{tau}, \code{se} (its standard error; \code{NA} for a
#'   pair copula, for a parameter held fixed and where the fit's standard
#'   error is \code{NA}), \code{lower} and \code{upper} (the interval),
#'   \code{lambda_L} and \code{lambda_U}, and their standard errors and
#'   intervals \code{se_lambda_L}, \code{lower_lambda_L},
#'   \code{upper_lambda_L}, \code{se_lambda_U}, \code{lower_lambda_U},
#'   \code{upper_lambda_U} (\code{NA} where that of \eqn{\tau}{tau} is).
#' @references
#' Joe, H. (2014). \emph{Dependence Modeling with Copulas}. Chapman &
#' Hall/CRC.
#'
#' Nelsen, R. B. (2006). \emph{An Introduction to Copulas}, 2nd edition.
#' Springer.
#'
#' Krupskii, P. and Joe, H. (2013). Factor copula models for multivariate
#' data. \emph{Journal of Multivariate Analysis} 120, 85--101.
#' @seealso \code{\link{pair_copula}}, \code{\link{fit_1factor}},
#'   \code{\link{compare_families}}
#' @examples
#' dependence(pair_copula("gumbel", par = 2))
#' dependence(pair_copula("clayton", rotation = 90, par = 2))
#'
#' set.seed(3)
#' d <- simulate_1factor(20, 5, pair_copula("gumbel", par = 1.8),
#'                       quantile = function(u) qnorm(u))
#' fit <- fit_1factor(d$y, d$cluster, family = "gumbel", n_nodes = 15)
#' dependence(fit)
#' @export
dependence <- function(object, ...) UseMethod("dependence")

#' @rdname dependence
#' @export
dependence.pair_copula <- function(object, ...) {
  .check_dots("dependence", ...)
  .dependence_rows(list(object), "copula", NA_real_, 0.95)
}

#' @rdname dependence
#' @export
dependence.talvreth_fit <- function(object, level = 0.95, ...) {
  .check_dots("dependence", ...)
  .check_level(level)
  .dependence_table(object, level)
}

# The links of a fit: their copulas, names and the standard errors of their
# parameters (NA where a parameter was held or has none); for a Student t
# link whose degrees of freedom were estimated, the covariance matrix of
# its parameter and degrees of freedom (vc; NULL elsewhere).
.fit_links <- function(fit) {
  vc <- NULL
  if (inherits(fit, "fit_1factor")) {
    specs <- list(fit$copula)
    labels <- .par_name(fit$copula$family)
    names <- "cluster"
    # the copula's degrees of freedom, named apart from a t margin's
    df_name <- if (identical(fit$margin$type, "t")) "df (copula)" else "df"
    both <- c(labels, df_name)
    if (fit$copula$family == 1L && all(both %in% rownames(fit$vcov)))
      vc <- list(fit$vcov[both, both])
  } else {
    responses <- names(fit$margins)
    specs <- c(fit$copula_cluster, fit$copula_row)
    labels <- .bifactor_copula_labels(responses)
    names <- labels
  }
  se <- vapply(labels, function(l)
    if (l %in% rownames(fit$vcov)) sqrt(fit$vcov[l, l]) else NA_real_,
    numeric(1))
  list(specs = specs, names = names, se = unname(se), vc = vc)
}

.dependence_table <- function(fit, level = 0.95) {
  links <- .fit_links(fit)
  .dependence_rows(links$specs, links$names, links$se, level, links$vc)
}

# The delta-method standard error of a measure with derivatives d (in the
# parameter, then in the degrees of freedom) from the parameter's standard
# error se, or from the covariance matrix vc of parameter and degrees of
# freedom where they were both estimated.
.delta_se <- function(d, se, vc = NULL) {
  if (is.null(vc)) return(abs(d[[1L]]) * se)
  v <- drop(crossprod(d, vc %*% d))
  if (is.finite(v) && v >= 0) sqrt(v) else NA_real_
}

# One row per copula of 'specs': its measures, and from the standard errors
# 'se' of the parameters the delta-method standard errors of tau and of the
# tail coefficients with the images of the parameter's Wald interval on its
# unconstrained scale (each measure is monotone in the parameter). vc: per
# copula, NULL or the covariance matrix of a Student t's correlation and
# estimated degrees of freedom, whose tail coefficients then take the
# delta method in both and the Wald interval of the coefficient itself,
# cut to [0, 1].
.dependence_rows <- function(specs, names, se, level, vc = NULL) {
  se <- rep_len(se, length(specs))
  z <- stats::qnorm((1 + level) / 2)
  rows <- lapply(seq_along(specs), function(i) {
    s <- specs[[i]]
    vc_i <- if (length(vc) >= i) vc[[i]]
    m <- .copula_dependence(s)
    se_tau <- abs(m$deriv) * se[i]
    se_tail <- c(.delta_se(m$d_lambda_L, se[i], vc_i),
                 .delta_se(m$d_lambda_U, se[i], vc_i))
    limits <- c(NA_real_, NA_real_)
    tail_limits <- matrix(NA_real_, 2L, 2L)
    scale <- .par_scale(s$family)
    if (s$family == 10L) {
      limits <- c(0, 0)
      tail_limits[] <- 0
      se_tau <- if (is.na(se[i])) NA_real_ else 0
      se_tail[] <- se_tau
    } else if (is.finite(se[i]) && !is.null(scale)) {
      a <- scale$from(s$par)
      se_a <- se[i] / scale$deriv(a)
      par_limits <- scale$to(a + c(-1, 1) * z * se_a)
      at_limits <- lapply(par_limits, function(p)
        .copula_dependence(.with_par(s, p)))
      if (is.finite(se_tau))
        limits <- sort(vapply(at_limits, `[[`, numeric(1), "tau"))
      tail_limits <- rbind(
        sort(vapply(at_limits, `[[`, numeric(1), "lambda_L")),
        sort(vapply(at_limits, `[[`, numeric(1), "lambda_U")))
      if (!is.null(vc_i)) {
        wald <- function(l, e) pmin(pmax(l + c(-1, 1) * z * e, 0), 1)
        tail_limits <- rbind(wald(m$lambda_L, se_tail[1L]),
                             wald(m$lambda_U, se_tail[2L]))
      }
      tail_limits[!is.finite(se_tail), ] <- NA_real_
    }
    data.frame(link = names[i],
               family = .family_table$name[s$family + 1L],
               rotation = s$rotation,
               parameter = if (s$family == 10L) NA_real_ else s$par,
               df = if (s$family == 1L) s$par2 else NA_real_,
               tau = m$tau, se = se_tau, lower = limits[1], upper = limits[2],
               lambda_L = m$lambda_L, lambda_U = m$lambda_U,
               se_lambda_L = se_tail[1L], lower_lambda_L = tail_limits[1L, 1L],
               upper_lambda_L = tail_limits[1L, 2L],
               se_lambda_U = se_tail[2L], lower_lambda_U = tail_limits[2L, 1L],
               upper_lambda_U = tail_limits[2L, 2L],
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  attr(out, "level") <- level
  out
}

# Lines of the dependence table for summary(): tau with its standard error
# and interval, the tail coefficients.
.dependence_lines <- function(tab, digits = 3) {
  if (is.null(tab) || !nrow(tab)) return(character(0))
  f <- function(x) ifelse(is.na(x), "NA", formatC(x, digits = digits,
                                                  format = "f"))
  pct <- paste0(format(100 * attr(tab, "level")), "%")
  with_se <- function(x, se) {
    if (is.null(se)) se <- rep(NA_real_, length(x))
    ifelse(is.na(se), f(x), paste0(f(x), " (", f(se), ")"))
  }
  shown <- data.frame(
    link = tab$link,
    copula = paste0(tab$family,
                    ifelse(tab$rotation != 0, paste0(" ", tab$rotation), "")),
    tau = f(tab$tau), se = f(tab$se),
    interval = ifelse(is.na(tab$lower), "", paste0("(", f(tab$lower), ", ",
                                                   f(tab$upper), ")")),
    lambda_L = with_se(tab$lambda_L, tab$se_lambda_L),
    lambda_U = with_se(tab$lambda_U, tab$se_lambda_U),
    stringsAsFactors = FALSE)
  names(shown)[names(shown) == "interval"] <- paste(pct, "interval")
  body <- utils::capture.output(print(shown, row.names = FALSE))
  c(paste0("Dependence (Kendall's tau, delta-method standard error; ",
           "tail dependence, its standard error in parentheses):"), body,
    if (any(tab$rotation %in% c(90, 270)))
      paste("Rotations of 90 and 270 degrees: negative tau; their tail",
            "dependence, if any, is in the corners where one variable is",
            "small and the other large, not in lambda_L or lambda_U."))
}
