# Kendall's tau and tail dependence. The references are written here from
# the textbook copulas C(u, v), independently of the package's kernels:
# tau = 1 - 4 int int dC/du dC/dv du dv by nested integrate() with the
# partial derivatives by central differences, the tail coefficients as
# C(t, t) / t and (1 - 2t + C(t, t)) / (1 - t) near the corners, and the
# closed forms of the literature (Joe's tau as a series and through the
# digamma function).

cdf <- list(
  clayton = function(u, v, th) (u^-th + v^-th - 1)^(-1 / th),
  frank = function(u, v, th)
    -log1p(expm1(-th * u) * expm1(-th * v) / expm1(-th)) / th,
  gumbel = function(u, v, th) exp(-((-log(u))^th + (-log(v))^th)^(1 / th)),
  joe = function(u, v, th) {
    a <- (1 - u)^th; b <- (1 - v)^th
    1 - (a + b - a * b)^(1 / th)
  },
  plackett = function(u, v, th) {
    s <- 1 + (th - 1) * (u + v)
    (s - sqrt(s^2 - 4 * u * v * th * (th - 1))) / (2 * (th - 1))
  },
  galambos = function(u, v, th)
    u * v * exp(((-log(u))^-th + (-log(v))^-th)^(-1 / th)),
  "huesler-reiss" = function(u, v, th) {
    x <- -log(u); y <- -log(v)
    exp(-x * pnorm(1 / th + th / 2 * log(x / y)) -
          y * pnorm(1 / th + th / 2 * log(y / x)))
  },
  fgm = function(u, v, th) u * v * (1 + th * (1 - u) * (1 - v)))

rotate <- function(C, rotation) switch(as.character(rotation),
  "0" = C,
  "90" = function(u, v, th) v - C(1 - u, v, th),
  "180" = function(u, v, th) u + v - 1 + C(1 - u, 1 - v, th),
  "270" = function(u, v, th) u - C(u, 1 - v, th))

# tau = 1 - 4 int int C_u C_v, the partials by central differences
tau_by_integration <- function(C, th) {
  d <- function(f, x) {
    h <- pmin(1e-6, x / 2, (1 - x) / 2)
    (f(x + h) - f(x - h)) / (2 * h)
  }
  inner <- function(v) integrate(function(u)
    d(function(a) C(a, v, th), u) * d(function(b) C(u, b, th), v),
    0, 1, rel.tol = 1e-8)$value
  1 - 4 * integrate(Vectorize(inner), 0, 1, rel.tol = 1e-7)$value
}

test_that("Kendall's tau of every family agrees with the integral of its textbook copula", {
  cases <- data.frame(
    family = c("clayton", "frank", "frank", "gumbel", "joe", "plackett",
               "plackett", "galambos", "huesler-reiss", "fgm", "fgm"),
    par = c(1.5, 5, -3, 1.8, 2.5, 6, 0.3, 1.1, 1.4, 0.7, -0.5),
    stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    f <- cases$family[i]
    th <- cases$par[i]
    got <- dependence(pair_copula(f, par = th))$tau
    expect_equal(got, tau_by_integration(cdf[[f]], th), tolerance = 2e-5,
                 label = paste(f, th))
  }
})

test_that("closed forms of the literature: Gaussian, Student t, Clayton, Gumbel, FGM, Frank, Joe", {
  tau <- function(...) dependence(pair_copula(...))$tau
  expect_equal(tau("gaussian", par = 0.5), 1 / 3)
  expect_equal(tau("t", par = -0.5, par2 = 4), -1 / 3)
  expect_equal(tau("clayton", par = 2), 0.5)
  expect_equal(tau("gumbel", par = 4), 0.75)
  expect_equal(tau("fgm", par = 0.9), 0.2)
  # Frank through the Debye function, written here as its own integral
  debye <- function(x) integrate(function(t) t / expm1(t), 0, x)$value / x
  for (th in c(0.5, 8, 60))
    expect_equal(tau("frank", par = th), 1 - 4 / th * (1 - debye(th)),
                 tolerance = 1e-9)
  expect_equal(tau("frank", par = 1e-5), 1e-5 / 9, tolerance = 1e-6)
  # Joe: 1 - 4 sum_k 1 / (k (theta k + 2) (theta (k - 1) + 2)) and
  # 1 + 2 / (2 - theta) (digamma(2) - digamma(2 / theta + 1))
  k <- 1:200000
  for (th in c(1.2, 2, 3.5, 30)) {
    series <- 1 - 4 * sum(1 / (k * (th * k + 2) * (th * (k - 1) + 2)))
    expect_equal(tau("joe", par = th), series, tolerance = 1e-7)
    if (th != 2)
      expect_equal(tau("joe", par = th),
                   1 + 2 / (2 - th) * (digamma(2) - digamma(2 / th + 1)),
                   tolerance = 1e-9)
  }
  # at the ends of the parameter ranges
  expect_equal(tau("plackett", par = 1e20), 1, tolerance = 1e-8)
  expect_equal(tau("plackett", par = 1e-20), -1, tolerance = 1e-8)
  expect_equal(tau("galambos", par = 100), 1 - 0.00993, tolerance = 1e-3)
  expect_equal(tau("independence"), 0)
})

test_that("tail-dependence coefficients agree with the limits of the textbook copulas", {
  lower <- function(C, th, t = 1e-9) C(t, t, th) / t
  upper <- function(C, th, t = 1e-7) (C(1 - t, 1 - t, th) - 1 + 2 * t) / t
  cases <- list(list("clayton", 1.5, "lambda_L"), list("gumbel", 1.8, "lambda_U"),
                list("joe", 2.5, "lambda_U"), list("galambos", 1.1, "lambda_U"),
                list("huesler-reiss", 1.4, "lambda_U"))
  for (cs in cases) {
    f <- cs[[1]]; th <- cs[[2]]
    d <- dependence(pair_copula(f, par = th))
    ref <- c(lambda_L = lower(cdf[[f]], th), lambda_U = upper(cdf[[f]], th))
    expect_equal(unlist(d[c("lambda_L", "lambda_U")]),
                 ifelse(names(ref) == cs[[3]], ref, 0), tolerance = 1e-4,
                 ignore_attr = TRUE,
                 label = f)
  }
  # Student t: twice the limit of h(t | t) with the textbook h-function
  rho <- 0.4; nu <- 3
  h <- function(u, v) {
    x <- qt(u, nu); y <- qt(v, nu)
    pt((x - rho * y) / sqrt((nu + y^2) * (1 - rho^2) / (nu + 1)), nu + 1)
  }
  d <- dependence(pair_copula("t", par = rho, par2 = nu))
  expect_equal(d$lambda_L, 2 * h(1e-12, 1e-12), tolerance = 1e-3)
  expect_equal(d$lambda_U, d$lambda_L)
  for (f in c("gaussian", "frank", "plackett", "fgm"))
    expect_equal(unlist(dependence(pair_copula(f, par = 0.5 + (f == "plackett") * 3))[
      c("lambda_L", "lambda_U")]), c(lambda_L = 0, lambda_U = 0), label = f)
})

test_that("rotations: 180 keeps tau and swaps the tails, 90 and 270 flip tau with no diagonal tails", {
  th <- 1.5
  for (rot in c(90, 180, 270)) {
    C <- rotate(cdf$clayton, rot)
    d <- dependence(pair_copula("clayton", rotation = rot, par = th))
    expect_equal(d$tau, tau_by_integration(C, th), tolerance = 2e-5,
                 label = paste("clayton", rot))
    t <- 1e-9
    expect_equal(c(d$lambda_L, d$lambda_U),
                 c(C(t, t, th) / t, (C(1 - 1e-7, 1 - 1e-7, th) - 1 + 2e-7) / 1e-7),
                 tolerance = 1e-4, label = paste("clayton tails", rot))
  }
  d <- dependence(pair_copula("gumbel", rotation = 180, par = 2))
  expect_equal(c(d$lambda_L, d$lambda_U), c(2 - sqrt(2), 0))
  expect_equal(dependence(pair_copula("joe", rotation = 270, par = 2))$tau,
               -dependence(pair_copula("joe", par = 2))$tau)
})

test_that("a fit's tau has the delta-method standard error and the image of the parameter's interval", {
  skip_if_not_installed("numDeriv")
  set.seed(11)
  d <- simulate_1factor(30, 4, pair_copula("joe", par = 2),
                        quantile = function(u) qnorm(u, 1, 2))
  fit <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster, family = "joe")
  dep <- dependence(fit)
  theta <- coef(fit)[["theta"]]
  se <- sqrt(vcov(fit)["theta", "theta"])
  tau_of <- function(th) dependence(pair_copula("joe", par = th))$tau
  expect_equal(dep$parameter, theta)
  expect_equal(dep$se, numDeriv::grad(tau_of, theta) * se, tolerance = 1e-5)
  expect_equal(c(dep$lower, dep$upper),
               vapply(confint(fit)["theta", ], tau_of, numeric(1)),
               tolerance = 1e-8, ignore_attr = TRUE)
  # 90 degrees: tau negative, its interval sorted
  d$y <- -d$y
  fit90 <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster, family = "joe",
                       rotation = 90)
  dep90 <- dependence(fit90, level = 0.9)
  expect_lt(dep90$tau, 0)
  expect_lt(dep90$lower, dep90$tau)
  expect_gt(dep90$upper, dep90$tau)
  expect_equal(attr(dep90, "level"), 0.9)
  out <- capture.output(print(summary(fit90)))
  expect_true(any(grepl("Kendall's tau", out)))
  expect_true(any(grepl("Rotations of 90 and 270 degrees", out)))
  expect_error(dependence(fit, lvl = 0.9), "does not take 'lvl'")
  expect_error(dependence(fit, level = 2), "'level'")
})

test_that("bi-factor fits list every link, the independent ones with tau 0", {
  set.seed(5)
  row <- pair_copula("gaussian", par = 0.5)
  d <- simulate_bifactor(12, 3, 4, pair_copula("gaussian", par = 0.6),
                         list(row, row, row, pair_copula("independence")),
                         quantile = function(u) qnorm(u))
  fit <- fit_bifactor(d[c("y1", "y2", "y3", "y4")], d$cluster, n_nodes = 7,
                      family_row = c(rep("gaussian", 3), "independence"))
  dep <- dependence(fit)
  expect_equal(dep$link, c(paste0("cluster.y", 1:4), paste0("row.y", 1:4)))
  free <- dep$link[1:7]
  rho <- coef(fit)[free]
  expect_equal(dep$tau[1:7], 2 * asin(rho) / pi, ignore_attr = TRUE)
  expect_equal(dep$se[1:7], 2 / (pi * sqrt(1 - rho^2)) *
                 sqrt(diag(vcov(fit))[free]), ignore_attr = TRUE)
  expect_equal(dep$tau[8], 0)
  expect_equal(dep$family[8], "independence")
})

test_that("compare_families() shows each family's tau", {
  set.seed(7)
  d <- simulate_1factor(20, 4, pair_copula("clayton", par = 2),
                        quantile = function(u) qnorm(u))
  cmp <- compare_families(d$y, d$cluster, c("gaussian", "clayton",
                                            "gumbel:90"), n_nodes = 15)
  fits <- attr(cmp, "fits")
  expect_equal(cmp$tau, vapply(fits, function(f) dependence(f)$tau,
                               numeric(1)), ignore_attr = TRUE)
  expect_lt(cmp$tau[cmp$model == "gumbel:90"], 0)
  expect_true(any(grepl("tau", capture.output(print(cmp)))))
})

test_that("the tail coefficients' delta-method standard errors and intervals", {
  skip_if_not_installed("numDeriv")
  # the closed forms of the literature, written here: lower and upper
  # coefficient of each family at theta (Student t also at nu)
  closed <- list(
    clayton = function(th) c(2^(-1 / th), 0),
    gumbel = function(th) c(0, 2 - 2^(1 / th)),
    joe = function(th) c(0, 2 - 2^(1 / th)),
    galambos = function(th) c(0, 2^(-1 / th)),
    "huesler-reiss" = function(th) c(0, 2 - 2 * pnorm(1 / th)),
    t = function(p) rep(2 * pt(-sqrt((p[2] + 1) * (1 - p[1]) / (1 + p[1])),
                               p[2] + 1), 2))
  # the derivatives against numerical derivatives of the closed forms
  cases <- list(list("clayton", 1.3, 0), list("gumbel", 1.7, 0),
                list("gumbel", 2.4, 180), list("joe", 3, 0),
                list("galambos", 0.8, 0), list("huesler-reiss", 1.5, 0),
                list("clayton", 2, 180))
  for (cs in cases) {
    m <- Talvreth:::.copula_dependence(pair_copula(cs[[1]], par = cs[[2]],
                                                   rotation = cs[[3]]))
    ref <- numDeriv::jacobian(closed[[cs[[1]]]], cs[[2]])[, 1]
    if (cs[[3]] == 180) ref <- rev(ref)
    expect_equal(c(m$d_lambda_L[[1]], m$d_lambda_U[[1]]), ref,
                 tolerance = 1e-8, label = paste(cs[[1]], cs[[3]]))
  }
  m <- Talvreth:::.copula_dependence(pair_copula("t", par = 0.45, par2 = 3.5))
  ref <- numDeriv::jacobian(closed$t, c(0.45, 3.5))
  expect_equal(unname(m$d_lambda_L), ref[1, ], tolerance = 1e-7)
  expect_equal(unname(m$d_lambda_U), ref[2, ], tolerance = 1e-7)

  # a fit: se = |g'(theta)| se(theta); the interval is the image of the
  # parameter's interval under g, which increases in theta
  set.seed(12)
  d <- simulate_1factor(25, 4, pair_copula("gumbel", par = 1.8),
                        quantile = function(u) qnorm(u, 1, 2))
  fit <- fit_1factor(y ~ 1 + (1 | cluster), data = d, family = "gumbel",
                     margin = "normal", n_nodes = 15)
  dep <- dependence(fit)
  theta <- coef(fit)[["theta"]]
  se <- sqrt(vcov(fit)["theta", "theta"])
  g <- function(th) closed$gumbel(th)[2]
  expect_equal(dep$se_lambda_U, abs(numDeriv::grad(g, theta)) * se,
               tolerance = 1e-7)
  expect_equal(c(dep$lower_lambda_U, dep$upper_lambda_U),
               vapply(confint(fit)["theta", ], g, numeric(1)),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(c(dep$se_lambda_L, dep$lower_lambda_L, dep$upper_lambda_L),
               c(0, 0, 0))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl(sprintf("%.3f (%.3f)", dep$lambda_U, dep$se_lambda_U),
                        out, fixed = TRUE)))
  # Student t with its degrees of freedom estimated: the gradient in both
  # with their covariance; the Wald interval of the coefficient
  set.seed(13)
  d <- simulate_1factor(25, 4, pair_copula("t", par = 0.6, par2 = 3),
                        quantile = function(u) qnorm(u))
  fit_t <- fit_1factor(y ~ 1 + (1 | cluster), data = d, family = "t",
                       margin = "normal", n_nodes = 15)
  dep_t <- dependence(fit_t)
  p <- coef(fit_t)[c("rho", "df")]
  grad <- numDeriv::grad(function(q) closed$t(q)[1], p)
  se_t <- sqrt(drop(t(grad) %*% vcov(fit_t)[c("rho", "df"), c("rho", "df")] %*%
                      grad))
  expect_equal(dep_t$se_lambda_L, se_t, tolerance = 1e-6)
  expect_equal(dep_t$se_lambda_U, se_t, tolerance = 1e-6)
  expect_equal(c(dep_t$lower_lambda_L, dep_t$upper_lambda_L),
               pmin(pmax(dep_t$lambda_L + c(-1, 1) * qnorm(0.975) * se_t, 0), 1),
               tolerance = 1e-6)
  # held degrees of freedom: the correlation alone, and the image of its
  # interval
  fit_5 <- fit_1factor(y ~ 1 + (1 | cluster), data = d, family = "t", df = 5,
                       margin = "normal", n_nodes = 15)
  dep_5 <- dependence(fit_5)
  rho <- coef(fit_5)[["rho"]]
  g5 <- function(r) closed$t(c(r, 5))[1]
  expect_equal(dep_5$se_lambda_L,
               abs(numDeriv::grad(g5, rho)) * sqrt(vcov(fit_5)["rho", "rho"]),
               tolerance = 1e-7)
  expect_equal(c(dep_5$lower_lambda_L, dep_5$upper_lambda_L),
               vapply(confint(fit_5)["rho", ], g5, numeric(1)),
               tolerance = 1e-8, ignore_attr = TRUE)
  # a pair copula has no standard errors
  expect_true(is.na(dependence(pair_copula("clayton", par = 1))$se_lambda_L))
})
