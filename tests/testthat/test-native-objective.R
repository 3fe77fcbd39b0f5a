# The one-call native objective of one-factor regression fits against the
# objective formed in R (margin scores in R, the engine's row derivatives,
# the chain rule by colSums), which option talvreth.native_objective =
# FALSE selects.

native_case <- function(margin, link = NULL, n_clusters = 40, size = 5,
                        formula = y ~ x + z + offset(off)) {
  set.seed(23)
  n <- n_clusters * size
  x <- rnorm(n)
  z <- rbinom(n, 1, 0.4)
  off <- runif(n, -0.2, 0.2)
  eta <- 0.3 + 0.5 * x - 0.4 * z + off +
    rep(rnorm(n_clusters, sd = 0.7), each = size)
  y <- switch(margin,
    normal = eta + rnorm(n),
    t = eta + 0.8 * rt(n, 4),
    lognormal = exp(eta + 0.5 * rnorm(n)),
    gamma = rgamma(n, shape = 2, rate = 2 / exp(eta)),
    binomial = rbinom(n, 3, pnorm(eta)),
    ordinal = factor(cut(eta + rnorm(n), c(-Inf, -0.5, 0.5, 1.2, Inf)),
                     ordered = TRUE),
    poisson = rpois(n, exp(eta)),
    negbin = rnbinom(n, size = 2, mu = exp(eta)))
  data <- data.frame(y = y, x = x, z = z, off = off,
                     id = rep(seq_len(n_clusters), each = size))
  Talvreth:::.regression_data(
    formula, data, ~ id, margin, link, NULL,
    if (margin == "binomial") rep(3, n))
}

# The objective of case md under copula (family, rotation), native or in R.
objective_of <- function(md, family, rotation, native, rule) {
  old <- options(talvreth.native_objective = native)
  on.exit(options(old))
  spec <- Talvreth:::.fit_spec(family, rotation, 5)
  structure <- Talvreth:::.check_cluster(md$cluster, length(md$d$y))
  # (the t margin's own maximum likelihood may stop short: any start will do)
  theta0 <- suppressWarnings(md$model$start(md$d))
  part <- Talvreth:::.free_margin(md$model, md$d, theta0)
  expect_identical(is.null(part$native), !native)
  obj <- Talvreth:::.joint_objective(part, spec, family == "t", structure,
                                     rule)
  scale <- Talvreth:::.par_scale(spec$family)
  theta <- c(theta0 + 0.05, scale$from(Talvreth:::.moderate_par(spec$family)),
             if (family == "t") Talvreth:::.df_scale()$from(6))
  list(obj = obj, theta = theta)
}

# f() with the native objective switched on or off.
with_objective <- function(native, f) {
  old <- options(talvreth.native_objective = native)
  on.exit(options(old))
  f()
}

native_cases <- list(
  list("normal", NULL, "gaussian", 0), list("normal", NULL, "clayton", 90),
  list("t", NULL, "gaussian", 0), list("lognormal", NULL, "gumbel", 180),
  list("gamma", NULL, "clayton", 0), list("binomial", "probit", "gaussian", 0),
  list("binomial", "logit", "frank", 0), list("ordinal", "probit", "joe", 0),
  list("ordinal", "logit", "gaussian", 0), list("poisson", NULL, "gaussian", 0),
  list("negbin", NULL, "plackett", 0), list("poisson", NULL, "fgm", 0),
  list("normal", NULL, "t", 0))

test_that("the native objective is the objective formed in R", {
  for (cs in native_cases) {
    md <- native_case(cs[[1]], cs[[2]])
    label <- paste(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    for (rule in list(gauss_hermite_adaptive(15), gauss_legendre(30))) {
      native <- objective_of(md, cs[[3]], cs[[4]], TRUE, rule)
      in_r <- objective_of(md, cs[[3]], cs[[4]], FALSE, rule)
      a <- native$obj$eval(native$theta)
      b <- in_r$obj$eval(in_r$theta)
      expect_equal(a$value, b$value, tolerance = 1e-10, label = label)
      # the Student t degrees of freedom: natively by the chain rule, in R by
      # a central difference (checked against differences below)
      same <- seq_len(length(b$gradient) - (cs[[3]] == "t"))
      expect_equal(a$gradient[same], b$gradient[same], tolerance = 1e-9,
                   label = label)
      expect_equal(native$obj$value(native$theta), b$value, tolerance = 1e-10,
                   label = label)
    }
  }
})

test_that("rows that repeat are computed once, with the same objective", {
  # a binary covariate alone: few distinct rows, which the native objective
  # computes once each and takes to every row
  for (cs in native_cases[c(6, 7, 9, 11)]) {
    md <- native_case(cs[[1]], cs[[2]], formula = y ~ z)
    expect_false(is.null(Talvreth:::.distinct_rows(md$d)))
    rule <- gauss_hermite_adaptive(15)
    native <- objective_of(md, cs[[3]], cs[[4]], TRUE, rule)
    in_r <- objective_of(md, cs[[3]], cs[[4]], FALSE, rule)
    a <- native$obj$eval(native$theta)
    b <- in_r$obj$eval(in_r$theta)
    label <- paste(cs[[1]], cs[[3]])
    expect_equal(a$value, b$value, tolerance = 1e-10, label = label)
    expect_equal(a$gradient, b$gradient, tolerance = 1e-9, label = label)
  }
})

test_that("the native gradient is that of central differences", {
  skip_if_not_installed("numDeriv")
  rule <- gauss_legendre(30)
  for (cs in native_cases[c(1, 3, 5, 6, 8, 11)]) {
    md <- native_case(cs[[1]], cs[[2]], n_clusters = 12, size = 4)
    native <- objective_of(md, cs[[3]], cs[[4]], TRUE, rule)
    expect_equal(native$obj$eval(native$theta)$gradient,
                 numDeriv::grad(native$obj$value, native$theta),
                 tolerance = 1e-6, label = paste(cs[[1]], cs[[3]]))
  }
})

test_that("the Student t degrees of freedom's derivative is that of differences", {
  # the derivative of the value in nu under rules held (a fixed rule, and
  # adaptive rules searched once and then given), against Richardson-
  # extrapolated central differences of the value, for discrete and
  # continuous margins
  skip_if_not_installed("numDeriv")
  for (margin in c("binomial", "ordinal", "normal")) {
    md <- native_case(margin, if (margin != "normal") "probit",
                      n_clusters = 12, size = 4)
    structure <- Talvreth:::.check_cluster(md$cluster, length(md$d$y))
    theta <- suppressWarnings(md$model$start(md$d)) + 0.05
    part <- Talvreth:::.free_margin(md$model, md$d, theta)
    searched <- gauss_hermite_adaptive(15)
    searched$warm <- new.env()
    for (nu in c(3.5, 9, 40)) {
      spec <- pair_copula("t", par = 0.6, par2 = nu)
      at <- function(rule, nu, df = FALSE) {
        spec$par2 <- nu
        Talvreth:::.c_margin1factor_objective(part$native, theta, spec,
                                              structure, rule, TRUE, df)
      }
      Talvreth:::.c_margin1factor_objective(part$native, theta, spec,
                                            structure, searched, FALSE)
      given <- gauss_hermite_adaptive(15)
      given$centre <- searched$warm$centre
      given$scale <- searched$warm$scale
      for (rule in list(gauss_legendre(30), given)) {
        label <- paste(margin, nu, if (is.null(rule$scale)) "fixed" else "adaptive")
        res <- at(rule, nu, TRUE)
        # (the threads may add the clusters' sums in another order)
        expect_equal(res$negloglik, at(rule, nu)$negloglik, tolerance = 1e-14,
                     label = label)
        expect_equal(res$df_grad,
                     numDeriv::grad(function(n) at(rule, n)$negloglik, nu),
                     tolerance = 1e-6, label = label)
      }
    }
  }
})

test_that("rows far out, computed on the calling thread, agree too", {
  md <- native_case("binomial", "probit")
  # linear predictors beyond 35, where the smaller success probability
  # leaves the range computed on the worker threads
  md$d$X[1:7, "x"] <- c(80, -75, 90, 120, -200, 60, 45)
  rule <- gauss_hermite_adaptive(15)
  native <- objective_of(md, "gaussian", 0, TRUE, rule)
  in_r <- objective_of(md, "gaussian", 0, FALSE, rule)
  a <- native$obj$eval(native$theta)
  b <- in_r$obj$eval(in_r$theta)
  expect_equal(a$value, b$value, tolerance = 1e-10)
  expect_equal(a$gradient, b$gradient, tolerance = 1e-9)
})

test_that("whole fits agree with the fits whose objective is formed in R", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("nlme")
  skip_if_not_installed("ordinal")
  data(VerbAgg, package = "lme4", envir = environment())
  data(Orthodont, package = "nlme", envir = environment())
  data(wine, package = "ordinal", envir = environment())
  verbagg <- VerbAgg[VerbAgg$id %in% levels(VerbAgg$id)[1:60], ]
  verbagg$y <- as.integer(verbagg$r2 == "Y")
  fits <- list(
    binomial = function() fit_1factor(y ~ Anger + Gender + btype,
                                      data = verbagg, cluster = ~ id,
                                      margin = "binomial"),
    normal = function() fit_1factor(distance ~ age + Sex,
                                    data = as.data.frame(Orthodont),
                                    cluster = ~ Subject, margin = "normal"),
    ordinal = function() fit_1factor(rating ~ temp + contact, data = wine,
                                     cluster = ~ judge, margin = "ordinal"))
  for (name in names(fits)) {
    native <- with_objective(TRUE, fits[[name]])
    in_r <- with_objective(FALSE, fits[[name]])
    expect_equal(native$loglik, in_r$loglik, tolerance = 1e-6 / abs(in_r$loglik),
                 label = name)
    expect_equal(coef(native), coef(in_r), tolerance = 1e-5, label = name)
    expect_equal(vcov(native), vcov(in_r), tolerance = 1e-4, label = name)
  }
})

test_that("the native objective's call checks its argument list", {
  expect_error(.Call("margin1factor_objective_call", list(1),
                     PACKAGE = "Talvreth"), "takes 27 arguments")
  # one normal row y = 0.3 at eta = 0, sigma = 1, one node at the factor's
  # median: -log c(pnorm(0.3), 1/2) - log dnorm(0.3) for the Gaussian copula
  args <- list(c(0, 0), 0.3, 1, 1L, 0, double(0), 0L, 0L, 0L, integer(0),
               integer(0), 0L, 0L, 0.5, 0, 0L, c(0L, 1L), 0, 1, NA_real_,
               NA_real_, 0L, 1L, 1L, 0L, double(0), 1L)
  rho <- 0.5
  value <- 0.5 * log(1 - rho^2) + rho^2 * 0.3^2 / (2 * (1 - rho^2)) -
    dnorm(0.3, log = TRUE)
  out <- .Call("margin1factor_objective_call", args, PACKAGE = "Talvreth")
  expect_equal(out$negloglik, value)
  # the cluster's log-likelihood, its row's log density included; a weight
  # of 3 multiplies the value and the gradient, not the cluster's term
  expect_equal(out$cluster_loglik, -value)
  weighted <- args
  weighted[[26]] <- 3
  out3 <- .Call("margin1factor_objective_call", weighted, PACKAGE = "Talvreth")
  expect_equal(out3$negloglik, 3 * value)
  expect_equal(out3$gradient, 3 * out$gradient)
  expect_equal(out3$cluster_loglik, -value)
  bad <- list(list(1, 0), list(2, "y"), list(3, c(1, 1)), list(8, 9L),
              list(10, 0L), list(17, c(0L, 2L)), list(23, 2L),
              list(26, c(1, 1)), list(27, 1))
  for (case in bad) {
    wrong <- args
    wrong[[case[[1]]]] <- case[[2]]
    expect_error(.Call("margin1factor_objective_call", wrong,
                       PACKAGE = "Talvreth"), "internal: ",
                 info = paste("argument", case[[1]]))
  }
})
