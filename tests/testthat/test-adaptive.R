# Adaptive Gauss-Hermite rules, one per cluster: exact where the integrand is
# Gaussian on the normal scale (against the multivariate normal likelihood
# and lme4), close to a fine fixed rule elsewhere, gradients consistent with
# the adaptive value, robust at the edges.

# Exact log-likelihood of standard normal scores y in clusters with
# compound-symmetry correlation icc: Sigma = (1 - icc) I + icc J, whose
# determinant is (1 - icc)^(m - 1) (1 - icc + m icc) and whose inverse is
# (I - icc / (1 - icc + m icc) J) / (1 - icc).
ref_compound_symmetry_loglik <- function(y, cluster, icc) {
  sum(vapply(split(y, cluster), function(x) {
    m <- length(x)
    a <- 1 - icc
    logdet <- (m - 1) * log(a) + log(a + m * icc)
    q <- (sum(x^2) - icc * sum(x)^2 / (a + m * icc)) / a
    -0.5 * (m * log(2 * pi) + logdet + q)
  }, numeric(1)))
}

# The copula part of the one-factor likelihood with a margin given by its
# scores u and densities (continuous) or probabilities (discrete) f.
adaptive_nll <- function(u, f, continuous, cluster, spec, quadrature)
  margin1factor_negloglik_grad(u, f, continuous, cluster, spec,
                               quadrature = quadrature)$negloglik

test_that("the Gaussian one-factor likelihood is exact at every cluster size and intraclass correlation", {
  set.seed(13)
  for (icc in c(0.1, 0.5, 0.9, 0.99)) for (m in c(1, 7, 60, 500)) {
    n_cl <- if (m == 500) 3 else 8
    cluster <- rep(seq_len(n_cl), each = m)
    y <- sqrt(icc) * rnorm(n_cl)[cluster] + sqrt(1 - icc) * rnorm(n_cl * m)
    exact <- ref_compound_symmetry_loglik(y, cluster, icc)
    nll <- adaptive_nll(pnorm(y), dnorm(y), TRUE, cluster,
                        pair_copula("gaussian", par = sqrt(icc)),
                        gauss_hermite_adaptive())
    expect_equal(-nll, exact, tolerance = 1e-8,
                 info = paste("icc", icc, "rows", m))
  }
  # one node is the Laplace approximation, exact here too
  cluster <- rep(1:5, each = 30)
  y <- 0.9 * rnorm(5)[cluster] + sqrt(0.19) * rnorm(150)
  expect_equal(-adaptive_nll(pnorm(y), dnorm(y), TRUE, cluster,
                             pair_copula("gaussian", par = 0.9),
                             gauss_hermite_adaptive(1)),
               ref_compound_symmetry_loglik(y, cluster, 0.81), tolerance = 1e-8)
})

test_that("fit_1factor() reaches lmer's maximum likelihood in large clusters with strong dependence", {
  skip_if_not_installed("lme4")
  set.seed(85)
  cluster <- rep(1:60, each = 40)
  y <- 3 + 2 * (sqrt(0.85) * rnorm(60)[cluster] + sqrt(0.15) * rnorm(2400))
  fit <- fit_1factor(y, cluster)
  m <- lme4::lmer(y ~ 1 + (1 | cluster), REML = FALSE)
  expect_equal(fit$loglik, as.numeric(logLik(m)), tolerance = 1e-6)
  expect_identical(fit$quadrature$rule, "adaptive")
  expect_identical(fit$quadrature$n_nodes, 15L)
  expect_lt(fit$quadrature_error[["adaptive"]], 1e-8)
  expect_length(fit$warnings, 0)
})

test_that("binary data with a Gaussian copula is glmer's probit model under nAGQ = 25", {
  skip_if_not_installed("lme4")
  set.seed(31)
  cluster <- rep(1:40, each = 25)
  y <- as.integer(-0.2 + rnorm(40, sd = 1.5)[cluster] + rnorm(1000) > 0)
  devfun <- lme4::glmer(y ~ 1 + (1 | cluster), family = binomial("probit"),
                        nAGQ = 25, devFunOnly = TRUE)
  for (par in list(c(tau = 1.5, beta = -0.2), c(tau = 0.4, beta = 0.5))) {
    tau <- par[["tau"]]
    beta <- par[["beta"]]
    # P(Y = 1 | b) = pnorm(beta + b), b ~ N(0, tau^2)
    p1 <- pnorm(beta / sqrt(1 + tau^2))
    nll <- adaptive_nll(ifelse(y == 1, 1, 1 - p1), ifelse(y == 1, p1, 1 - p1),
                        FALSE, cluster,
                        pair_copula("gaussian", par = tau / sqrt(1 + tau^2)),
                        gauss_hermite_adaptive())
    expect_equal(2 * nll, devfun(c(tau, beta)), tolerance = 1e-6,
                 info = paste("tau", tau))
  }
})

test_that("other families are close to a fine trapezoid rule on the normal scale", {
  # reference: 4001 points on the normal scale, nodes pnorm(z), weights
  # dnorm(z) dz, through the fixed-rule routine
  z <- seq(-8.2, 8.2, length.out = 4001)
  fine <- list(nodes = pnorm(z), weights = dnorm(z) * (z[2] - z[1]))
  cases <- data.frame(
    family   = c("gumbel", "gumbel", "t", "joe", "clayton", "frank", "fgm", "gumbel", "plackett"),
    rotation = c(0, 270, 0, 180, 180, 0, 0, 180, 0),
    par      = c(5, 2, 0.95, 3, 0.5, 5, 0.9, 2, 10),
    rows     = c(20, 200, 20, 200, 20, 200, 1, 30, 100),
    discrete = c(FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE, FALSE))
  set.seed(17)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    spec <- pair_copula(cs$family, rotation = cs$rotation, par = cs$par,
                        par2 = if (cs$family == "t") 4 else 0)
    d <- simulate_1factor(if (cs$rows > 50) 4 else 15, cs$rows, spec,
                          quantile = if (cs$discrete) function(u) qbinom(u, 3, 0.4)
                                     else qnorm)
    if (cs$discrete) {
      u <- pbinom(d$y, 3, 0.4); f <- dbinom(d$y, 3, 0.4)
    } else {
      u <- pnorm(d$y); f <- dnorm(d$y)
    }
    nll <- function(q) adaptive_nll(u, f, !cs$discrete, d$cluster, spec, q)
    expect_lt(abs(nll(gauss_hermite_adaptive()) - nll(fine)), 1e-3,
              label = paste(cs$family, cs$rotation, cs$par, cs$rows,
                            if (cs$discrete) "discrete" else "continuous"))
  }
})

test_that("the gradient is that of the adaptive value", {
  # The gradient is the posterior mean under the adapted rules; the value
  # depends on the parameters also through the rules' centres and scales,
  # which is negligible once the rule is accurate: hence 30 nodes here.
  set.seed(29)
  cases <- list(list("gaussian", 0, 0.8, 0), list("gumbel", 180, 2.5, 0),
                list("t", 0, 0.7, 5))
  for (cs in cases) for (discrete in c(FALSE, TRUE)) {
    spec <- pair_copula(cs[[1]], rotation = cs[[2]], par = cs[[3]], par2 = cs[[4]])
    d <- simulate_1factor(25, sample(5:40, 25, TRUE), spec,
                          quantile = if (discrete) function(u) qbinom(u, 3, 0.4)
                                     else function(u) qnorm(u, 0.2, 1.3))
    value <- function(par, mu = 0.2, log_sd = log(1.3)) {
      s <- spec
      s$par <- par
      if (discrete)
        return(margin1factor_negloglik_grad(
          pbinom(d$y, 3, 0.4), dbinom(d$y, 3, 0.4), FALSE, d$cluster, s,
          quadrature = gauss_hermite_adaptive(30)))
      sd <- exp(log_sd)
      z <- (d$y - mu) / sd
      f <- dnorm(z) / sd
      margin1factor_negloglik_grad(
        pnorm(z), f, TRUE, d$cluster, s,
        du_dmargin = cbind(-f, -z * f * sd),
        ddensity_dmargin = cbind(f * z / sd, f * (z^2 - 1)),
        quadrature = gauss_hermite_adaptive(30))
    }
    h <- 1e-5
    at <- value(cs[[3]])
    label <- paste(cs[[1]], if (discrete) "discrete" else "continuous")
    expect_equal(at$par_grad, (value(cs[[3]] + h)$negloglik -
                                 value(cs[[3]] - h)$negloglik) / (2 * h),
                 tolerance = 1e-5, info = label)
    if (!discrete) {
      fd <- c((value(cs[[3]], 0.2 + h)$negloglik -
                 value(cs[[3]], 0.2 - h)$negloglik) / (2 * h),
              (value(cs[[3]], 0.2, log(1.3) + h)$negloglik -
                 value(cs[[3]], 0.2, log(1.3) - h)$negloglik) / (2 * h))
      expect_equal(unname(at$margin_grad), fd, tolerance = 1e-5, info = label)
    }
  }
})

# A fine reference rule: 4001 points of the trapezoid rule on the normal
# scale, nodes pnorm(z), weights dnorm(z) dz, used through the fixed-rule
# routine.
fine_rule <- function() {
  z <- seq(-8.2, 8.2, length.out = 4001)
  list(nodes = pnorm(z), weights = dnorm(z) * (z[2] - z[1]))
}

# Scores of simulated data: normal margin (continuous) or Binomial(3, 0.4)
# (discrete).
simulated_scores <- function(n_clusters, rows, spec, discrete) {
  d <- simulate_1factor(n_clusters, rows, spec,
                        quantile = if (discrete) function(u) qbinom(u, 3, 0.4)
                                   else qnorm)
  if (discrete)
    return(list(u = pbinom(d$y, 3, 0.4), f = dbinom(d$y, 3, 0.4),
                cluster = d$cluster))
  list(u = pnorm(d$y), f = dnorm(d$y), cluster = d$cluster)
}

test_that("at the node count the fits settle on, strong dependence is within 1e-3 of a fine rule", {
  # Kendall's tau 0.8 (Clayton 8, Gumbel 5, Joe 8.77, Frank 18.19, t
  # rho 0.951); the fits start from 15 nodes and double while the change
  # from n to 2n nodes exceeds 1e-3, up to 120
  cases <- read.table(header = TRUE, text = "
    family  rotation par   rows discrete
    clayton 0        8     1    FALSE
    clayton 180      8     20   FALSE
    joe     180      8.77  5    FALSE
    frank   0        18.19 20   FALSE
    t       0        0.951 1    FALSE
    gumbel  180      5     200  FALSE
    joe     0        8.77  200  FALSE
    clayton 0        8     1    TRUE
    joe     180      8.77  1    TRUE
    clayton 0        8     5    TRUE
    clayton 180      8     200  TRUE
    gumbel  0        5     1    TRUE
    gumbel  180      5     20   TRUE
    joe     180      8.77  20   TRUE
    frank   0        18.19 5    TRUE
    t       0        0.951 20   TRUE")
  fine <- fine_rule()
  set.seed(41)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    spec <- pair_copula(cs$family, rotation = cs$rotation, par = cs$par,
                        par2 = if (cs$family == "t") 4 else 0)
    s <- simulated_scores(if (cs$rows > 50) 3 else 10, cs$rows, spec,
                          cs$discrete)
    nll <- function(q) adaptive_nll(s$u, s$f, !cs$discrete, s$cluster, spec, q)
    chosen <- Talvreth:::.double_nodes(Talvreth:::.max_node_doublings,
                                       function(k, previous) {
      value <- nll(gauss_hermite_adaptive(15 * k))
      list(result = value,
           error = abs(value - nll(gauss_hermite_adaptive(30 * k))))
    })
    label <- paste(cs$family, cs$rotation, cs$rows,
                   if (cs$discrete) "discrete" else "continuous")
    expect_lt(abs(chosen$result - nll(fine)), 1e-3, label = label)
    expect_lt(chosen$error, 1e-3, label = label)
  }
})

test_that("under given rules the gradient is the derivative of the value", {
  # central differences of the value under the same rules (centres and
  # scales searched once, at the point, then held), at the default 15 nodes
  cases <- read.table(header = TRUE, text = "
    family  rotation par
    clayton 0        4
    clayton 180      4
    joe     90       3
    frank   0        8
    gumbel  270      2.5")
  set.seed(29)
  h <- 1e-5
  for (k in seq_len(nrow(cases))) for (discrete in c(FALSE, TRUE)) {
    cs <- cases[k, ]
    spec <- pair_copula(cs$family, rotation = cs$rotation, par = cs$par)
    d <- simulate_1factor(15, sample(2:30, 15, TRUE), spec,
                          quantile = if (discrete) function(u) qbinom(u, 3, 0.4)
                                     else function(u) qnorm(u, 0.2, 1.3))
    value <- function(par, mu = 0.2, log_sd = log(1.3), q) {
      s <- spec
      s$par <- par
      if (discrete)
        return(margin1factor_negloglik_grad(
          pbinom(d$y, 3, 0.4), dbinom(d$y, 3, 0.4), FALSE, d$cluster, s,
          quadrature = q))
      sd <- exp(log_sd)
      z <- (d$y - mu) / sd
      f <- dnorm(z) / sd
      margin1factor_negloglik_grad(
        pnorm(z), f, TRUE, d$cluster, s,
        du_dmargin = cbind(-f, -z * f * sd),
        ddensity_dmargin = cbind(f * z / sd, f * (z^2 - 1)), quadrature = q)
    }
    searched <- value(cs$par, q = gauss_hermite_adaptive())
    q <- gauss_hermite_adaptive(centre = searched$centre, scale = searched$scale)
    at <- value(cs$par, q = q)
    expect_equal(at$negloglik, searched$negloglik, tolerance = 1e-14)
    label <- paste(cs$family, cs$rotation,
                   if (discrete) "discrete" else "continuous")
    central <- function(...) {
      args <- list(...)
      (do.call(value, c(args[[1]], q = list(q)))$negloglik -
         do.call(value, c(args[[2]], q = list(q)))$negloglik) / (2 * h)
    }
    expect_equal(at$par_grad,
                 central(list(cs$par + h), list(cs$par - h)),
                 tolerance = 1e-5, info = label)
    if (!discrete)
      expect_equal(unname(at$margin_grad),
                   c(central(list(cs$par, 0.2 + h), list(cs$par, 0.2 - h)),
                     central(list(cs$par, 0.2, log(1.3) + h),
                             list(cs$par, 0.2, log(1.3) - h))),
                   tolerance = 1e-5, info = label)
  }
})

test_that("strong lower tail dependence is estimated without bias: Clayton at 60", {
  set.seed(2)
  d <- simulate_1factor(60, 5, pair_copula("clayton", par = 60),
                        quantile = qnorm)
  fit <- fit_1factor(d$y, d$cluster, family = "clayton", margin = "normal")
  se <- sqrt(fit$vcov["theta", "theta"])
  expect_true(is.finite(se) && se > 0)
  expect_lt(abs(coef(fit)[["theta"]] - 60), 3 * se)
  expect_lt(fit$quadrature_error[["adaptive"]], 1e-3)
})

# P(X <= a, Y <= b) for standard normals with correlation r, by one
# integral of the conditional probability.
pmvnorm2 <- function(a, b, r) {
  integrate(function(x) dnorm(x) * pnorm((b - r * x) / sqrt(1 - r^2)),
            -Inf, a, rel.tol = 1e-13)$value
}

test_that("edge clusters: one row, all in the top or bottom category, near independence", {
  # discrete clusters all in one end category: their mode lies far out on
  # the normal scale; each cluster's likelihood is known in closed form when
  # the copula is Gaussian (a bivariate or univariate normal probability)
  cluster <- c(1, 1, 2, 2, 3)
  p_top <- 0.3
  u <- c(1, 1, 1 - p_top, 1 - p_top, 1)
  f <- c(p_top, p_top, 1 - p_top, 1 - p_top, p_top)
  rho <- 0.9
  q <- qnorm(1 - p_top)
  both_top <- 1 - 2 * pnorm(q) + pmvnorm2(q, q, rho^2)
  both_bottom <- pmvnorm2(q, q, rho^2)
  res <- margin1factor_negloglik_grad(u, f, FALSE, cluster,
                                      pair_copula("gaussian", par = rho),
                                      quadrature = gauss_hermite_adaptive())
  expect_equal(res$negloglik, -(log(both_top) + log(both_bottom) + log(p_top)),
               tolerance = 1e-5)
  expect_true(all(abs(res$centre) <= 6) && all(res$scale > 0))
  expect_gt(res$centre[1], res$centre[3])   # two top rows pull further up
  expect_gt(res$centre[3], 0)
  expect_lt(res$centre[2], 0)

  # near independence: every family's likelihood is the product of margins
  set.seed(3)
  y <- rnorm(30)
  cluster <- rep(1:10, each = 3)
  for (spec in list(pair_copula("gaussian", par = 1e-6),
                    pair_copula("clayton", par = 1e-6),
                    pair_copula("frank", par = 1e-6)))
    expect_equal(adaptive_nll(pnorm(y), dnorm(y), TRUE, cluster, spec,
                              gauss_hermite_adaptive()),
                 -sum(dnorm(y, log = TRUE)), tolerance = 1e-8)
})

test_that("warm starts and given rules reproduce the value", {
  set.seed(8)
  spec <- pair_copula("joe", rotation = 90, par = 2)
  d <- simulate_1factor(20, 10, spec, quantile = qnorm)
  u <- pnorm(d$y); f <- dnorm(d$y)
  cold <- margin1factor_negloglik_grad(u, f, TRUE, d$cluster, spec,
                                       quadrature = gauss_hermite_adaptive())
  far <- margin1factor_negloglik_grad(
    u, f, TRUE, d$cluster, spec,
    quadrature = gauss_hermite_adaptive(centre = rep(c(-5, 5), 10)))
  warm <- margin1factor_negloglik_grad(
    u, f, TRUE, d$cluster, spec,
    quadrature = gauss_hermite_adaptive(centre = cold$centre))
  given <- margin1factor_negloglik_grad(
    u, f, TRUE, d$cluster, spec,
    quadrature = gauss_hermite_adaptive(centre = cold$centre, scale = cold$scale))
  expect_equal(far$negloglik, cold$negloglik, tolerance = 1e-9)
  expect_equal(warm$negloglik, cold$negloglik, tolerance = 1e-9)
  expect_equal(given$negloglik, cold$negloglik, tolerance = 1e-14)
  expect_equal(given$scale, cold$scale)
  expect_error(margin1factor_negloglik_grad(
    u, f, TRUE, d$cluster, spec, quadrature = gauss_hermite_adaptive(centre = 1:3)),
    "'quadrature\\$centre' must have one value per cluster \\(20\\)")
  expect_error(gauss_hermite_adaptive(0), "'n' must be a positive integer")
  expect_error(gauss_hermite_adaptive(centre = 0, scale = -1), "'scale'")
})

test_that("the Gaussian bi-factor likelihood is exact with adaptive rules at both levels", {
  set.seed(19)
  cases <- data.frame(rho0 = c(0.9, 0.5, 0.9, 0.3, 0.2),
                      rho1 = c(0.9, 0.9, 0.3, 0.5, 0.9),
                      resp = c(10, 6, 4, 3, 10),
                      rows = c(5, 20, 100, 1, 2))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    n_cl <- 3
    cluster <- rep(seq_len(n_cl), each = cs$rows)
    n <- length(cluster)
    w0 <- rnorm(n_cl)[cluster]
    w1 <- rnorm(n)
    z <- sapply(seq_len(cs$resp), function(i)
      cs$rho0 * w0 + sqrt(1 - cs$rho0^2) *
        (cs$rho1 * w1 + sqrt(1 - cs$rho1^2) * rnorm(n)))
    nll <- bifactor_negloglik(
      pnorm(z), NULL, dnorm(z), rep(TRUE, cs$resp), cluster,
      pair_copula("gaussian", par = cs$rho0),
      pair_copula("gaussian", par = cs$rho1),
      quadrature = gauss_hermite_adaptive(15),
      row_quadrature = gauss_hermite_adaptive(9))
    exact <- ref_gauss_bifactor_nll(z, cluster, rep(cs$rho0, cs$resp),
                                    rep(cs$rho1, cs$resp))
    expect_equal(as.vector(nll), exact, tolerance = 1e-6,
                 info = paste("case", k))
    expect_length(attr(nll, "centre"), n_cl)
    # cluster rules given: the rows' rules are still searched
    given <- bifactor_negloglik(
      pnorm(z), NULL, dnorm(z), rep(TRUE, cs$resp), cluster,
      pair_copula("gaussian", par = cs$rho0),
      pair_copula("gaussian", par = cs$rho1),
      quadrature = gauss_hermite_adaptive(15, attr(nll, "centre"),
                                          attr(nll, "scale")),
      row_quadrature = gauss_hermite_adaptive(9))
    expect_equal(as.vector(given), exact, tolerance = 1e-6,
                 info = paste("case", k, "rules given"))
  }
})

test_that("fits record an adaptive rule and warn when its error estimate is large", {
  set.seed(2)
  d <- simulate_1factor(15, 10, pair_copula("joe", par = 8), quantile = qnorm)
  expect_warning(fit <- fit_1factor(d$y, d$cluster, "joe", n_nodes = 3),
                 "estimated error")
  expect_gt(fit$quadrature_error[["adaptive"]], 0.01)
  expect_match(fit$warnings, "refit with more nodes")
  # fixed rules stay available
  fixed <- fit_1factor(d$y, d$cluster, "joe", rule = "legendre", n_nodes = 20)
  expect_identical(fixed$quadrature$rule, "legendre")
  expect_named(fixed$quadrature_error, c("legendre", "hermite"))
})

test_that("predicted cluster factors follow each cluster's posterior however narrow", {
  # Gaussian one-factor model: the posterior of qnorm(V0) given a cluster of
  # m rows is normal with mean rho sum(z) / (1 - rho^2 + m rho^2), which is
  # also its median
  set.seed(5)
  d <- simulate_1factor(12, 200, pair_copula("gaussian", par = 0.95),
                        quantile = function(u) qnorm(u, 10, 3))
  fit <- fit_1factor(d$y, d$cluster)
  est <- coef(fit)
  z <- (d$y - est[["mean"]]) / est[["sd"]]
  rho <- est[["rho"]]
  post_mean <- rho * tapply(z, d$cluster, sum) / (1 - rho^2 + 200 * rho^2)
  p <- predict(fit, type = "factor")
  expect_equal(p$normal, as.vector(post_mean), tolerance = 1e-8)
  expect_equal(p$uniform, pnorm(p$normal))
  # the same through predict_cluster_factors() with a bi-factor model whose
  # row level is independent, from given rules and from a search
  u <- matrix(pnorm(z))
  by_search <- predict_cluster_factors(u, NULL, TRUE, d$cluster,
                                       pair_copula("gaussian", par = rho),
                                       pair_copula("independence"),
                                       quadrature = list(nodes = 0.5, weights = 1),
                                       cluster_rule = gauss_hermite_adaptive(5))
  expect_equal(by_search$normal, as.vector(post_mean), tolerance = 1e-8)
  expect_error(predict_cluster_factors(u, NULL, TRUE, d$cluster,
                                       pair_copula("gaussian", par = rho),
                                       pair_copula("independence"),
                                       cluster_rule = 15),
               "'cluster_rule' must be NULL or an adaptive rule")
})

test_that("the error target of node doubling grows with the clusters, up to the warning's", {
  limit <- Talvreth:::.adaptive_error_limit
  expect_identical(limit(NULL), Talvreth:::.adaptive_error_target)
  expect_identical(limit(1000), Talvreth:::.adaptive_error_target)
  expect_equal(limit(5e5), 5e-3)
  expect_identical(limit(1e8), Talvreth:::.quadrature_error_limit)
})

test_that("a refit with more nodes starts from the fit before it and ends at the same maximum", {
  set.seed(12)
  g <- rep(1:40, each = 6)
  x <- rnorm(length(g))
  y <- as.integer(0.2 + 0.5 * x + 1.2 * rnorm(40)[g] + rnorm(length(g)) > 0)
  d <- data.frame(y, x, g)
  q <- Talvreth:::.make_rule("adaptive", 30L)
  ctrl <- list()
  fit15 <- suppressWarnings(fit_1factor(y ~ x, data = d, cluster = ~ g, family = "clayton",
                                        margin = "binomial", n_nodes = 15))
  fresh <- suppressWarnings(fit_1factor(y ~ x, data = d, cluster = ~ g, family = "clayton",
                                        margin = "binomial", n_nodes = 30))
  model <- Talvreth:::.regression_data(y ~ x, d, ~ g, "binomial", NULL, NULL, NULL)
  st <- Talvreth:::.check_cluster(model$cluster, nrow(d))
  spec <- Talvreth:::.fit_spec("clayton", 0, 5)
  progress <- Talvreth:::.progress("test")
  again <- Talvreth:::.fit_1factor_regression(model$model, model$d, spec, NULL, "joint",
                                              st, q, ctrl, progress,
                                              start = fit15$optim$par)
  expect_equal(-again$loglik, -fresh$loglik, tolerance = 1e-8)
  expect_equal(unname(again$coefficients), unname(coef(fresh)), tolerance = 1e-4)
})

test_that("Newton's descent under rules held reaches the minimum of a curved, flat valley", {
  # a Rosenbrock-like valley scaled as a sum over many clusters, where BFGS
  # from the identity takes many iterations
  fn <- function(p) 1e4 * ((1 - p[1])^2 + 100 * (p[2] - p[1]^2)^2) + 5e4
  gr <- function(p) 1e4 * c(-2 * (1 - p[1]) - 400 * p[1] * (p[2] - p[1]^2),
                            200 * (p[2] - p[1]^2))
  out <- Talvreth:::.newton_descent(c(-1.2, 1), fn, gr, 1e-10)
  expect_false(is.null(out))
  expect_equal(out$par, c(1, 1), tolerance = 1e-6)
  expect_equal(out$value, 5e4)
  # a gradient that is not finite gives the caller's fallback
  expect_null(Talvreth:::.newton_descent(c(0, 0), fn, function(p) c(NaN, 0), 1e-10))
})
