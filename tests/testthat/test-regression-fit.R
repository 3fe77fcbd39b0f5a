# Regression margins fitted jointly with the copula: where the Gaussian
# factor copula is a random-intercept model, its maximum likelihood is that
# of lme4, glmer and ordinal's clmm; the independence copula is a glm; the
# gradient of the joint objective is that of central differences.

test_that("a normal margin with the Gaussian copula is lmer's ML fit", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4", envir = environment())
  fit <- fit_1factor(Reaction ~ Days, data = sleepstudy, cluster = ~ Subject,
                     family = "gaussian", margin = "normal")
  ref <- lme4::lmer(Reaction ~ Days + (1 | Subject), sleepstudy, REML = FALSE)
  vc <- as.data.frame(lme4::VarCorr(ref))$vcov
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-6)
  est <- coef(fit)
  expect_equal(est[c("(Intercept)", "Days")], lme4::fixef(ref),
               tolerance = 1e-6)
  # total sd and the intercept's share of the variance
  expect_equal(est[["sigma"]], sqrt(sum(vc)), tolerance = 1e-6)
  expect_equal(est[["rho"]]^2, vc[1] / sum(vc), tolerance = 1e-5)
  expect_equal(sqrt(diag(vcov(fit)))[1:2], sqrt(diag(as.matrix(vcov(ref)))),
               tolerance = 1e-3, ignore_attr = TRUE)
  expect_match(fit$method, "joint maximum likelihood")
  expect_s3_class(fit, c("fit_1factor", "talvreth_fit"))
  expect_equal(fit$cluster, sleepstudy$Subject)
  expect_equal(nobs(fit), 180L)
  expect_equal(fit$n_clusters, 18L)
})

test_that("a normal margin with the Gaussian copula is lmer's ML fit across dependence and cluster layouts", {
  # From strong dependence in pairs and large clusters to none in clusters
  # of unequal sizes (at the bound of no dependence, with its warning).
  skip_if_not_installed("lme4")
  cases <- list(
    list(icc = 0.05, sizes = rep(c(1, 3, 8, 30), 15), slope = 0),
    list(icc = 0.95, sizes = rep(2, 200), slope = 0),
    list(icc = 0.4, sizes = rep(6, 60), slope = 2),
    list(icc = 0.99, sizes = rep(50, 20), slope = 0))
  for (cs in cases) {
    set.seed(3)
    id <- rep(seq_along(cs$sizes), cs$sizes)
    x <- rnorm(length(id))
    b <- sqrt(cs$icc) * rnorm(length(cs$sizes))
    d <- data.frame(y = 5 + cs$slope * x + 2 * (b[id] + sqrt(1 - cs$icc) *
                                                  rnorm(length(id))),
                    x = x, id = factor(id))
    label <- paste("icc", cs$icc)
    fit <- suppressWarnings(
      fit_1factor(y ~ x, data = d, cluster = ~ id, margin = "normal"))
    expect_identical(any(grepl("no better than independence", fit$warnings)),
                     cs$icc < 0.1, label = label)
    ref <- suppressMessages(lme4::lmer(y ~ x + (1 | id), d, REML = FALSE))
    vc <- as.data.frame(lme4::VarCorr(ref))$vcov
    est <- coef(fit)
    expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-8,
                 label = label)
    expect_equal(est[c("(Intercept)", "x")], lme4::fixef(ref),
                 tolerance = 1e-5, label = label)
    expect_equal(est[["sigma"]], sqrt(sum(vc)), tolerance = 1e-5, label = label)
    expect_equal(est[["rho"]]^2, vc[1] / sum(vc), tolerance = 1e-4,
                 label = label)
    expect_equal(sqrt(diag(vcov(fit)))[1:2],
                 sqrt(diag(as.matrix(vcov(ref)))), tolerance = 1e-3,
                 ignore_attr = TRUE, label = label)
  }
})

test_that("a probit binary margin with the Gaussian copula is glmer's fit", {
  skip_if_not_installed("lme4")
  data(VerbAgg, package = "lme4", envir = environment())
  # the first 100 respondents (2400 rows) keep the test to a few seconds
  sub <- droplevels(VerbAgg[VerbAgg$id %in% levels(VerbAgg$id)[1:100], ])
  fit <- fit_1factor(r2 ~ btype + situ, data = sub, cluster = ~ id,
                     margin = "binomial", link = "probit")
  ref <- lme4::glmer(r2 ~ btype + situ + (1 | id), sub,
                     binomial("probit"), nAGQ = 25)
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-5)
  # the copula's margin is the marginal probit model: conditional effects
  # shrunk by sqrt(1 - rho^2), with rho^2 = s^2 / (1 + s^2)
  s2 <- lme4::VarCorr(ref)$id[1]
  rho <- coef(fit)[["rho"]]
  expect_equal(rho^2, s2 / (1 + s2), tolerance = 1e-3)
  expect_equal(coef(fit)[names(lme4::fixef(ref))],
               lme4::fixef(ref) / sqrt(1 + s2), tolerance = 1e-3)
  expect_equal(fit$margin$link, "probit")
})

test_that("an ordinal probit margin with the Gaussian copula is clmm's fit", {
  skip_if_not_installed("ordinal")
  data(wine, package = "ordinal", envir = environment())
  fit <- fit_1factor(rating ~ temp + contact, data = wine, cluster = ~ judge,
                     link = "probit")
  ref <- ordinal::clmm(rating ~ temp + contact + (1 | judge), data = wine,
                       link = "probit", nAGQ = 25)
  expect_equal(fit$margin$type, "ordinal")
  expect_match(fit$margin$chosen, "ordered factor")
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-5)
  s2 <- ref$ST$judge[1]^2
  expect_equal(coef(fit)[["rho"]]^2, s2 / (1 + s2), tolerance = 1e-3)
  expect_equal(coef(fit)[names(ref$alpha)], ref$alpha / sqrt(1 + s2),
               tolerance = 1e-3)
})

# Log-likelihood of the Gaussian factor copula with discrete margins by
# integrate() over the factor, cluster by cluster: given the factor z on the
# normal scale, a row's probability is Phi(b+) - Phi(b-), b = (x - rho z) /
# sqrt(1 - rho^2) at the normal scores x of u+ and u- (taken from the
# complements above 1/2, and the difference from the upper tail where both
# are positive). The integrand is scaled by its largest value on a grid and
# integrated over the window where it is not negligible.
gaussian_discrete_loglik <- function(s, cluster, rho) {
  score <- function(u, u_bar) ifelse(u <= 0.5, qnorm(u), -qnorm(u_bar))
  x_upper <- score(s$u_upper, s$u_upper_bar)
  x_lower <- score(s$u_lower, s$u_lower_bar)
  sq <- sqrt(1 - rho^2)
  sum(vapply(split(seq_along(cluster), cluster), function(rows) {
    log_integrand <- function(z) vapply(z, function(zz) {
      a <- (x_upper[rows] - rho * zz) / sq
      b <- (x_lower[rows] - rho * zz) / sq
      sum(log(ifelse(b > 0, pnorm(b, lower.tail = FALSE) -
                       pnorm(a, lower.tail = FALSE), pnorm(a) - pnorm(b))))
    }, numeric(1)) + dnorm(z, log = TRUE)
    grid <- seq(-12, 12, by = 0.01)
    l <- log_integrand(grid)
    top <- max(l)
    mode <- grid[which.max(l)]
    top + log(integrate(function(z) exp(log_integrand(z) - top), mode - 5,
                        mode + 5, rel.tol = 1e-12)$value)
  }, numeric(1)))
}

test_that("Poisson margins: independence is glm(), the Gaussian copula integrates", {
  skip_if_not_installed("lme4")
  data(grouseticks, package = "lme4", envir = environment())
  independent <- fit_1factor(TICKS ~ YEAR + cHEIGHT, data = grouseticks,
                             cluster = ~ BROOD, family = "independence",
                             margin = "poisson")
  ref <- glm(TICKS ~ YEAR + cHEIGHT, poisson, data = grouseticks)
  expect_equal(independent$loglik, as.numeric(logLik(ref)), tolerance = 1e-12)
  expect_equal(coef(independent), coef(ref), tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(independent))), sqrt(diag(vcov(ref))),
               tolerance = 1e-5)

  # counts of moderate size, clusters of five
  set.seed(21)
  n <- 150
  x <- rnorm(n)
  id <- rep(seq_len(n / 5), each = 5)
  y <- rpois(n, exp(0.8 + 0.4 * x + rnorm(n / 5, sd = 0.5)[id]))
  counts <- data.frame(y, x, id)
  fit <- fit_1factor(y ~ x, data = counts, cluster = ~ id, margin = "poisson")
  s <- fit$margin$model$scores(fit$margin$theta, fit$margin$d, deriv = FALSE)
  expect_equal(fit$loglik,
               gaussian_discrete_loglik(s, counts$id, coef(fit)[["rho"]]),
               tolerance = 1e-8)
  expect_equal(coef(fit)[["x"]], 0.4, tolerance = 0.25)
})

# Small data with a covariate, an offset and clusters of four rows for each
# margin, to check the gradient of the joint objective.
gradient_case <- function(margin, link = NULL) {
  set.seed(11)
  n <- 48
  x <- rnorm(n)
  off <- runif(n, -0.2, 0.2)
  eta <- 0.3 + 0.5 * x + off + rep(rnorm(n / 4, sd = 0.7), each = 4)
  y <- switch(margin,
    normal = , t = eta + rnorm(n),
    lognormal = exp(eta + 0.5 * rnorm(n)),
    gamma = rgamma(n, shape = 2, rate = 2 / exp(eta)),
    binomial = rbinom(n, 3, pnorm(eta)),
    ordinal = factor(cut(eta + rnorm(n), c(-Inf, -0.5, 0.5, 1.2, Inf)),
                     ordered = TRUE),
    poisson = rpois(n, exp(eta)),
    negbin = rnbinom(n, size = 2, mu = exp(eta)))
  data <- data.frame(y = y, x = x, off = off, id = rep(seq_len(n / 4), each = 4))
  d <- Talvreth:::.regression_data(
    y ~ x + offset(off), data, ~ id, margin, link, NULL,
    if (margin == "binomial") rep(3, n))
  d
}

test_that("the gradient of the joint objective is that of central differences", {
  skip_if_not_installed("numDeriv")
  cases <- list(
    list("normal", NULL, "gaussian", 0), list("normal", NULL, "t", 0),
    list("t", NULL, "gaussian", 0), list("lognormal", NULL, "gumbel", 180),
    list("gamma", NULL, "clayton", 0), list("binomial", "probit", "gaussian", 0),
    list("binomial", "logit", "frank", 0), list("ordinal", "probit", "joe", 0),
    list("ordinal", "logit", "gaussian", 0), list("poisson", NULL, "gaussian", 0),
    list("negbin", NULL, "plackett", 0), list("poisson", NULL, "fgm", 0))
  rule <- gauss_legendre(30)
  for (cs in cases) {
    md <- gradient_case(cs[[1]], cs[[2]])
    spec <- Talvreth:::.fit_spec(cs[[3]], cs[[4]], 5)
    df_free <- cs[[3]] == "t"
    structure <- Talvreth:::.check_cluster(md$cluster, length(md$d$y))
    theta0 <- md$model$start(md$d)
    part <- Talvreth:::.free_margin(md$model, md$d, theta0)
    obj <- Talvreth:::.joint_objective(part, spec, df_free, structure, rule)
    scale <- Talvreth:::.par_scale(spec$family)
    theta <- c(theta0 + 0.05, scale$from(Talvreth:::.moderate_par(spec$family)),
               if (df_free) Talvreth:::.df_scale()$from(6))
    label <- paste(cs[[1]], cs[[2]], cs[[3]])
    expect_true(obj$has_grad, label = label)
    analytic <- obj$eval(theta)$gradient
    numeric <- numDeriv::grad(obj$value, theta)
    expect_equal(analytic, numeric, tolerance = 1e-6, label = label)
  }
})

test_that("two-stage fits hold the margin at its own maximum likelihood", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4", envir = environment())
  # unbalanced (in a balanced design least squares is the joint estimate)
  sleep <- sleepstudy[sleepstudy$Days < 4 |
                        as.integer(sleepstudy$Subject) %% 2 == 0, ]
  fit <- fit_1factor(Reaction ~ Days, data = sleep, cluster = ~ Subject,
                     margin = "normal", method = "two-stage")
  ref <- lm(Reaction ~ Days, sleep)
  expect_equal(coef(fit)[1:2], coef(ref), tolerance = 1e-8)
  expect_equal(coef(fit)[["sigma"]], sqrt(mean(residuals(ref)^2)),
               tolerance = 1e-8)
  expect_match(fit$method, "two-stage")
  expect_output(print(fit), "two-stage")
  joint <- fit_1factor(Reaction ~ Days, data = sleep, cluster = ~ Subject,
                       margin = "normal")
  expect_gt(joint$loglik, fit$loglik + 0.1)
})

test_that("coefficient table, intervals and likelihood-ratio tests", {
  fit0 <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
                      family = "independence", margin = "normal")
  fit1 <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
                      margin = "normal")
  ref <- lm(mpg ~ wt, mtcars)
  expect_equal(fit0$loglik, as.numeric(logLik(ref)), tolerance = 1e-10)
  table <- coef(summary(fit1))
  expect_equal(colnames(table),
               c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(table[, "z value"], table[, 1] / table[, 2])
  expect_equal(table[, 4], 2 * pnorm(-abs(table[, 3])))
  ci <- confint(fit1, level = 0.9)
  se <- sqrt(diag(vcov(fit1)))
  expect_equal(ci["wt", ], coef(fit1)[["wt"]] + c(-1, 1) * qnorm(0.95) * se[["wt"]],
               ignore_attr = TRUE)
  # sigma on the log scale, rho on Fisher's z: inside their bounds
  expect_equal(log(ci["sigma", ]), log(coef(fit1)[["sigma"]]) +
                 c(-1, 1) * qnorm(0.95) * se[["sigma"]] / coef(fit1)[["sigma"]],
               ignore_attr = TRUE)
  expect_true(all(abs(ci["rho", ]) < 1))
  a <- anova(fit0, fit1)
  expect_equal(a$Chisq[2], 2 * (fit1$loglik - fit0$loglik))
  expect_equal(a$Df[2], 1)
  expect_equal(a[["Pr(>Chisq)"]][2], pchisq(a$Chisq[2], 1, lower.tail = FALSE))
  other <- fit_1factor(mpg ~ wt, data = mtcars[-1, ], cluster = ~ cyl,
                       margin = "normal", family = "independence")
  expect_error(anova(fit1, other), "fits of the same data")
  expect_error(confint(fit1, "beta"), "'parm' must name coefficients")
})

test_that("the formula interface names the argument that is wrong", {
  d <- data.frame(y = c(1.2, 3.1, 2.2, 0.4, 1.9, 2.8), x = 1:6,
                  g = rep(1:3, each = 2), f = factor(c("a", "b", "c", "a", "b", "c")))
  d_na <- d
  d_na$x[3] <- NA
  cases <- list(
    list(quote(fit_1factor(y ~ x, data = d, cluster = ~ g, margin = "lognorm")),
         "'margin' must be one of"),
    list(quote(fit_1factor(y ~ x, data = d, cluster = ~ g, margin = "normal",
                           link = "probit")), "'link' applies to"),
    list(quote(fit_1factor(y > 2 ~ x, data = d, cluster = ~ g,
                           link = "cloglog")), "'link' must be one of"),
    list(quote(fit_1factor(y ~ z, data = d, cluster = ~ g)),
         "'formula': variable 'z' not found"),
    list(quote(fit_1factor(y ~ x, data = d_na, cluster = ~ g,
                           na.action = na.fail)),
         "variable 'x' has missing"),
    list(quote(fit_1factor(y ~ x, data = d, cluster = ~ h)),
         "'cluster': variable 'h' not found"),
    list(quote(fit_1factor(y ~ x, data = d, cluster = ~ g, weights = 1)),
         "'weights' must be a numeric vector of one value per row of the data \\(6\\)"),
    list(quote(fit_1factor(f ~ x, data = d, cluster = ~ g)),
         "factor response must have two levels"),
    list(quote(fit_1factor(y ~ x, data = d, cluster = ~ g, method = "ml")),
         "'method' must be"),
    list(quote(fit_1factor(y ~ x, data = d, cluster = ~ g, offset = 1:2)),
         "'offset' must be a numeric vector of 6"),
    list(quote(fit_1factor(d$y, d$g, data = d)), "'data' is used with a formula"),
    list(quote(fit_1factor(d$y, d$g, family = "t", margin = "empirical")),
         "\"empirical\" takes no link, offset or size"),
    list(quote(fit_1factor(cbind(y, y) ~ x, data = d, cluster = ~ g,
                           size = rep(2, 6))), "'size' must not be given"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("a response vector with a regression margin is the formula y ~ 1", {
  set.seed(5)
  d <- simulate_1factor(25, 4, pair_copula("gaussian", par = 0.6),
                        quantile = function(u) qbinom(u, 1, 0.4))
  by_vector <- fit_1factor(d$y, d$cluster, margin = "binomial")
  by_formula <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster)
  expect_equal(by_formula$margin$chosen, "values 0 and 1")
  expect_equal(by_vector$loglik, by_formula$loglik, tolerance = 1e-10)
  expect_equal(coef(by_vector), coef(by_formula), tolerance = 1e-6)
})

test_that("Student t degrees of freedom are estimated with a standard error", {
  set.seed(1)
  d <- simulate_1factor(15, 4, pair_copula("t", par = 0.6, par2 = 2),
                        quantile = qnorm)
  free <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster, family = "t",
                      margin = "normal")
  fixed <- fit_1factor(y ~ 1, data = d, cluster = ~ cluster, family = "t",
                       margin = "normal", df = 2)
  expect_equal(names(coef(free)), c("(Intercept)", "sigma", "rho", "df"))
  expect_equal(names(coef(fixed)), c("(Intercept)", "sigma", "rho"))
  expect_true(is.finite(sqrt(vcov(free)["df", "df"])))
  expect_gte(free$loglik, fixed$loglik - 1e-6)
  ci <- confint(free)
  expect_true(ci["df", 1] > 0.5 && ci["df", 1] < coef(free)[["df"]])
})

test_that("probabilities that exceed their scores by rounding stay finite", {
  # lowest categories (u- = 0) whose probability, computed apart from the
  # score, exceeds it by rounding, as a negative binomial margin gives
  u <- c(0.0689031795420538, 0.3, 0.042779307877275734, 0.5)
  s <- list(u_upper = u, u_upper_bar = 1 - u,
            prob = c(0.068903179542053827, 0.2, 0.042779307877275775, 0.25),
            u_lower = c(0, 0.1, 0, 0.25))
  expect_true(all((s$u_upper - s$prob)[c(1, 3)] < 0))
  structure <- Talvreth:::.check_cluster(c(1, 1, 2, 2), 4)
  for (family in c("galambos", "huesler-reiss", "gumbel")) {
    value <- Talvreth:::.copula_part(pair_copula(family, par = 1), s, TRUE,
                                     structure, gauss_hermite_adaptive(15),
                                     FALSE, FALSE)$value
    expect_true(is.finite(value), label = family)
  }
})

test_that("a fit keeps its discrete probabilities within their scores", {
  # Negative binomial counts of grouseticks whose lowest category's P(Y = 0)
  # exceeds P(Y <= 0) by rounding at the estimates: the fit's kept scores
  # feed the quadrature-error estimate, which was NaN.
  skip_if_not_installed("lme4")
  g <- lme4::grouseticks
  g$height <- as.numeric(scale(g$HEIGHT))
  g <- g[as.integer(g$BROOD) %% 3 == 0, ]
  fit <- suppressWarnings(fit_1factor(TICKS ~ YEAR + height, data = g,
                                      cluster = ~ BROOD, family = "clayton",
                                      margin = "negbin", n_nodes = 15))
  s <- fit$scores
  expect_true(all(s$prob <= s$u_upper))
  expect_true(is.finite(fit$quadrature_error[[1]]))
  expect_false(any(grepl("is NaN", fit$warnings)))
})
