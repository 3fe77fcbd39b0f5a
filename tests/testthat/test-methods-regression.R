# Methods users call on fits: predictions of the margins (fitted data and new
# data), residuals, cluster factors with intervals, simulation and plots,
# against independent references (peer fits, closed forms, R's own
# distribution functions).

# Largest absolute difference of x and y below tol.
expect_within <- function(x, y, tol) {
  expect_equal(length(x), length(y))
  expect_lt(max(abs(x - y)), tol)
}

# Fits shared by the tests: the Gaussian normal-margin fit of sleepstudy
# (the normal random-intercept model) with lmer's, and a small bi-factor fit.
sleep <- lme4::sleepstudy
sleep_fit <- fit_1factor(Reaction ~ Days, data = sleep, cluster = ~ Subject,
                         margin = "normal")
sleep_lmer <- lme4::lmer(Reaction ~ Days + (1 | Subject), sleep, REML = FALSE)
set.seed(41)
bi_data <- simulate_bifactor(12, 3, 2, pair_copula("gaussian", par = 0.6),
                             pair_copula("independence"), quantile = qnorm)
bi_fit <- fit_bifactor(bi_data[c("y1", "y2")], bi_data$cluster,
                       family_row = "independence", n_nodes = 10)
# a binary factor response under the empirical margin
bact <- MASS::bacteria
bact_fit <- fit_1factor(bact$y, bact$ID, family = "clayton", n_nodes = 15)

# ---- margins on new data ----------------------------------------------------

# Fits with the independence copula are the peers' fits of the margin alone,
# so their predictions on new data must agree: factors with their levels and
# polynomial contrasts of ordered factors, offset() terms, binomial trials
# from cbind(successes, failures), ordinal category probabilities.
test_that("predictions on new data equal those of glm() and clm()", {
  ins <- MASS::Insurance
  form <- Claims ~ District + Group + Age + offset(log(Holders))
  fit <- fit_1factor(form, data = ins, cluster = ~ District,
                     family = "independence", margin = "poisson")
  ref <- glm(form, data = ins, family = poisson)
  new <- ins[c(5, 17, 40, 61), ]
  expect_equal(predict(fit, new, type = "link"),
               predict(ref, new, type = "link"), tolerance = 1e-7)
  expect_equal(predict(fit, new), predict(ref, new, type = "response"),
               tolerance = 1e-7)
  expect_equal(fitted(fit), fitted(ref), tolerance = 1e-7)
  expect_equal(predict(fit), fitted(fit))

  es <- esoph
  fit <- fit_1factor(cbind(ncases, ncontrols) ~ agegp, data = es,
                     cluster = ~ alcgp, family = "independence",
                     margin = "binomial", link = "probit")
  ref <- glm(cbind(ncases, ncontrols) ~ agegp, data = es,
             family = binomial("probit"))
  new <- es[c(3, 30, 70), ]
  trials <- new$ncases + new$ncontrols
  expect_equal(predict(fit, new),
               trials * predict(ref, new, type = "response"),
               tolerance = 1e-7)
  expect_equal(residuals(fit), es$ncases - fitted(ref) * (es$ncases + es$ncontrols),
               tolerance = 1e-6)

  wine <- ordinal::wine
  fit <- fit_1factor(rating ~ temp + contact, data = wine, cluster = ~ judge,
                     family = "independence", margin = "ordinal")
  ref <- ordinal::clm(rating ~ temp + contact, data = wine, link = "probit")
  new <- wine[c(1, 20, 44), c("temp", "contact")]
  probs <- predict(ref, newdata = new)$fit
  mean_fit <- predict(fit, new)
  expect_equal(unname(attr(mean_fit, "probabilities")), unname(probs),
               tolerance = 1e-7)
  expect_equal(as.vector(mean_fit), unname(drop(probs %*% 1:5)),
               tolerance = 1e-7)
  beta <- coef(ref)[c("tempwarm", "contactyes")]
  expect_equal(predict(fit, new, type = "link"),
               drop(model.matrix(~ temp + contact, new)[, -1] %*% beta),
               tolerance = 1e-6)
})

test_that("the Gaussian fit predicts as lmer's fixed effects do", {
  fit <- sleep_fit
  new <- data.frame(Days = c(0, 2.5, 12))
  expect_equal(predict(fit, new), predict(sleep_lmer, new, re.form = NA),
               tolerance = 1e-6)
  expect_equal(predict(fit, new, type = "link"), predict(fit, new))
  # normal scores of a normal margin: standardised residuals
  sigma <- coef(fit)[["sigma"]]
  expect_equal(residuals(fit, type = "normal"),
               (sleep$Reaction - fitted(fit)) / sigma, tolerance = 1e-12)
  expect_equal(residuals(fit), sleep$Reaction - fitted(fit))
  expect_named(fitted(fit), rownames(sleep))
})

# ---- residuals on the normal-score scale -------------------------------------

test_that("discrete normal scores are those of the mid-probability", {
  set.seed(8)
  d <- data.frame(x = rnorm(60), id = rep(1:20, each = 3))
  d$y <- rpois(60, exp(1 + 0.5 * d$x))
  d$y[7] <- 40  # far in the upper tail: from the complements
  fit <- fit_1factor(y ~ x, data = d, cluster = ~ id, family = "independence",
                     margin = "poisson")
  mu <- fitted(fit)
  upper <- ppois(d$y, mu, lower.tail = FALSE) +
    ppois(d$y - 1, mu, lower.tail = FALSE)
  expect_equal(unname(residuals(fit, type = "normal")),
               qnorm(upper / 2, lower.tail = FALSE), tolerance = 1e-10)
  expect_gt(residuals(fit, type = "normal")[7], 8)
})

test_that("fits of response vectors have the margins' own means and scores", {
  set.seed(9)
  cl <- rep(1:15, each = 3)
  y <- simulate_1factor(15, 3, pair_copula("gaussian", par = 0.6),
                        quantile = function(u) qnorm(u, 4, 2))$y
  fit <- fit_1factor(y, cl, margin = "normal", n_nodes = 15)
  est <- coef(fit)
  expect_equal(fitted(fit), rep(est[["mean"]], 45))
  expect_equal(residuals(fit, type = "normal"),
               (y - est[["mean"]]) / est[["sd"]])
  counts <- simulate_1factor(15, 3, pair_copula("clayton", par = 2),
                             quantile = function(u) qpois(u, 3))$y
  fit <- fit_1factor(counts, cl, family = "clayton", margin = "poisson",
                     n_nodes = 15)
  lambda <- mean(counts)
  expect_equal(predict(fit, type = "link"), rep(log(lambda), 45))
  expect_equal(residuals(fit), counts - lambda)
  expect_equal(residuals(fit, type = "normal"),
               qnorm((ppois(counts - 1, lambda) + ppois(counts, lambda)) / 2),
               tolerance = 1e-12)
  fit <- fit_1factor(counts, cl, family = "clayton", margin = "empirical",
                     n_nodes = 15)
  expect_equal(fitted(fit), rep(mean(counts), 45))
})

# ---- cluster factors ---------------------------------------------------------

# For the Gaussian copula with a normal margin the model is the normal
# random-intercept model, and the posterior of the normal-scale factor is
# that of the random intercept divided by its standard deviation: normal,
# centred at the BLUP, with the conditional variance of lme4.
test_that("cluster factors and intervals are lmer's conditional modes and variances", {
  fit <- sleep_fit
  re <- lme4::ranef(sleep_lmer, condVar = TRUE)$Subject
  tau <- attr(lme4::VarCorr(sleep_lmer)$Subject, "stddev")[[1]]
  mode <- re[, 1] / tau
  sd <- sqrt(attr(re, "postVar")[1, 1, ]) / tau
  for (level in c(0.95, 0.5)) {
    f <- cluster_factors(fit, level = level)
    z <- qnorm((1 + level) / 2)
    expect_equal(f$cluster, rownames(re))
    expect_within(f$normal, mode, 1e-3)
    expect_within(f$lower_normal, mode - z * sd, 1e-3)
    expect_within(f$upper_normal, mode + z * sd, 1e-3)
    expect_equal(f$lower_uniform, pnorm(f$lower_normal))
    expect_equal(attr(f, "level"), level)
  }
  expect_equal(predict(fit, type = "factor"), cluster_factors(fit))
  expect_equal(nlme::ranef(fit, level = 0.8), cluster_factors(fit, 0.8))
})

test_that("cluster factors of new clusters come from their rows", {
  # the rows of two fitted clusters, as they are and renamed
  rows <- sleep[sleep$Subject %in% c("309", "308"), ]
  new <- predict(sleep_fit, type = "factor", newdata = rows)
  expect_equal(new, cluster_factors(sleep_fit)[1:2, ], tolerance = 1e-10)
  rows$Subject <- factor(ifelse(rows$Subject == "308", "a", "b"))
  renamed <- cluster_factors(sleep_fit, newdata = rows)
  expect_equal(renamed$cluster, c("a", "b"))
  expect_equal(renamed[-1], new[-1], tolerance = 1e-10)
  # under independence the posterior is the prior, standard normal
  fit <- fit_1factor(breaks ~ wool, data = warpbreaks, cluster = ~ tension,
                     family = "independence", margin = "poisson")
  f <- cluster_factors(fit, newdata = warpbreaks[c(1:5, 12), ])
  expect_equal(f$cluster, c("L", "M"))
  expect_within(f$normal, c(0, 0), 1e-6)
  expect_within(f$lower_normal, rep(qnorm(0.025), 2), 1e-3)
  expect_within(f$upper_normal, rep(qnorm(0.975), 2), 1e-3)
})

test_that("cluster factors of a fixed rule follow the closed form on (0, 1)", {
  set.seed(32)
  d <- simulate_1factor(12, 4, pair_copula("gaussian", par = 0.7),
                        quantile = function(u) qnorm(u, 10, 3))
  fit <- fit_1factor(d$y, d$cluster, n_nodes = 30, rule = "legendre")
  est <- coef(fit)
  z <- (d$y - est[["mean"]]) / est[["sd"]]
  rho <- est[["rho"]]
  precision <- 1 + 4 * rho^2 / (1 - rho^2)
  mean <- as.vector(rho / (1 - rho^2) * tapply(z, d$cluster, sum)) / precision
  f <- cluster_factors(fit, level = 0.9, grid_size = 1000)
  expect_within(f$uniform, pnorm(mean), 1e-3)
  expect_within(f$lower_uniform, pnorm(mean - qnorm(0.95) / sqrt(precision)), 1e-3)
  expect_within(f$upper_uniform, pnorm(mean + qnorm(0.95) / sqrt(precision)), 1e-3)
  expect_equal(f$normal, qnorm(f$uniform))
})

test_that("bi-factor fits give cluster factors with intervals around the medians", {
  fit <- bi_fit
  d <- bi_data
  f <- cluster_factors(fit)
  expect_equal(f[c("cluster", "uniform", "normal")],
               predict_cluster_factors(
                 fit$scores$u_upper, fit$scores$u_lower, fit$scores$continuous,
                 d$cluster, fit$copula_cluster, fit$copula_row,
                 quadrature = Talvreth:::.row_rule(fit$quadrature),
                 cluster_rule = gauss_hermite_adaptive(fit$quadrature$n_nodes)))
  expect_true(all(f$lower_normal < f$normal & f$normal < f$upper_normal))
})

# ---- simulation --------------------------------------------------------------

test_that("simulated responses follow the fitted margin and dependence", {
  fit <- sleep_fit
  nsim <- 2000
  sims <- simulate(fit, nsim = nsim, seed = 11)
  expect_equal(dim(sims), c(180L, nsim))
  y <- as.matrix(sims)
  sigma <- coef(fit)[["sigma"]]
  # each row's mean within 4.5 Monte Carlo standard errors of its fitted mean
  expect_lt(max(abs(rowMeans(y) - fitted(fit)) / (sigma / sqrt(nsim))), 4.5)
  expect_equal(unname(apply(y, 1, sd)), rep(sigma, 180), tolerance = 0.06)
  # rows of one cluster correlate as rho^2, rows of different ones not at all
  z <- (y - fitted(fit)) / sigma
  first <- which(sleep$Days == 0)
  second <- which(sleep$Days == 1)
  rho <- coef(fit)[["rho"]]
  expect_within(cor(as.vector(z[first, ]), as.vector(z[second, ])), rho^2, 0.02)
  expect_within(cor(as.vector(z[first, ]), as.vector(z[second[c(2:18, 1)], ])),
               0, 0.02)
})

test_that("simulation draws the fitted copula under rotation, and discrete margins", {
  # survival Clayton: P(U1 <= a, U2 <= a) of two rows of a cluster is
  # int (1 - h(1 - a | w))^2 dw with Clayton's h(u | w) =
  # w^(-theta - 1) (u^-theta + w^-theta - 1)^(-1/theta - 1)
  set.seed(3)
  d <- simulate_1factor(40, 2, pair_copula("clayton", rotation = 180, par = 2),
                        quantile = qnorm)
  fit <- fit_1factor(d$y, d$cluster, family = "clayton", rotation = 180,
                     margin = "normal", n_nodes = 30)
  theta <- coef(fit)[["theta"]]
  h <- function(u, w) w^(-theta - 1) * (u^-theta + w^-theta - 1)^(-1 / theta - 1)
  a <- 0.8
  joint <- integrate(function(w) (1 - h(1 - a, w))^2, 0, 1,
                     rel.tol = 1e-10)$value
  nsim <- 1500
  u <- pnorm((as.matrix(simulate(fit, nsim, seed = 2)) - coef(fit)[["mean"]]) /
               coef(fit)[["sd"]])
  odd <- seq(1, 80, by = 2)
  hits <- mean(u[odd, ] <= a & u[odd + 1, ] <= a)
  expect_within(hits, joint, 5 * sqrt(joint * (1 - joint) /
                                                   (40 * nsim)))

  # Poisson regression margin under a Frank copula: mean and variance of
  # every row's simulated counts
  set.seed(5)
  dat <- data.frame(x = rep(c(-1, 0, 1), 10), id = rep(1:10, each = 3))
  dat$y <- rpois(30, exp(1 + 0.4 * dat$x))
  fit <- fit_1factor(y ~ x, data = dat, cluster = ~ id, family = "frank",
                     margin = "poisson", n_nodes = 15)
  nsim <- 3000
  counts <- as.matrix(simulate(fit, nsim, seed = 4))
  mu <- fitted(fit)
  expect_lt(max(abs(rowMeans(counts) - mu) / sqrt(mu / nsim)), 4.5)
  expect_equal(apply(counts, 1, var), mu, tolerance = 0.1)
  expect_named(mu, rownames(counts))
  expect_within(mean(counts[1, ] == 0), dpois(0, mu[1]), 0.02)
})

test_that("simulate() keeps the generator's state and the response's kind", {
  wine <- ordinal::wine
  fit <- fit_1factor(rating ~ temp, data = wine, cluster = ~ judge,
                     family = "independence", margin = "ordinal")
  set.seed(1)
  state <- .Random.seed
  a <- simulate(fit, nsim = 2, seed = 7)
  expect_identical(.Random.seed, state)
  expect_identical(simulate(fit, nsim = 2, seed = 7), a)
  expect_equal(as.vector(attr(a, "seed")), 7)
  expect_named(a, c("sim_1", "sim_2"))
  expect_true(is.ordered(a$sim_1))
  expect_identical(levels(a$sim_1), levels(wine$rating))
  b <- simulate(fit)
  expect_false(identical(.Random.seed, state))
  expect_identical(attr(b, "seed"), state)

  s <- simulate(bact_fit, nsim = 1, seed = 1)$sim_1
  expect_identical(levels(s), levels(bact$y))
  expect_within(mean(s == "y"), mean(bact$y == "y"), 0.08)
})

# ---- plots -------------------------------------------------------------------

test_that("plot() draws its panels", {
  fit <- sleep_fit
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  expect_identical(plot(fit), fit)
  expect_silent(plot(fit, which = c(3, 1)))
  expect_error(plot(fit, which = 4), "'which' must hold distinct panel numbers")
  expect_error(plot(fit, col = 2), "plot\\(\\) does not take 'col'")
  expect_identical(plot(bi_fit), bi_fit)
})

# ---- errors ------------------------------------------------------------------

test_that("the methods stop with errors naming the argument", {
  fit <- fit_1factor(breaks ~ wool + tension, data = warpbreaks,
                     cluster = ~ tension, family = "independence",
                     margin = "poisson")
  vec <- fit_1factor(warpbreaks$breaks, warpbreaks$tension, margin = "normal",
                     n_nodes = 10)
  by_vector <- fit_1factor(breaks ~ wool, data = warpbreaks,
                           cluster = warpbreaks$tension,
                           family = "independence", margin = "poisson")
  by_formula <- fit_1factor(breaks ~ wool, data = warpbreaks,
                            cluster = ~ tension, family = "independence",
                            margin = "poisson")
  fac <- bact_fit
  bi <- bi_fit
  set.seed(2)
  d <- data.frame(x = rnorm(40), id = rep(1:10, each = 4),
                  n = rep(3:6, 10))
  d$s <- rbinom(40, d$n, 0.4)
  trials <- fit_1factor(s ~ x, data = d, cluster = ~ id, size = d$n,
                        family = "independence", margin = "binomial")
  cases <- list(
    list(quote(predict(fit, newdata = data.frame(wool = "A"))),
         "'newdata' has no variable 'tension', which the formula"),
    list(quote(predict(fit, newdata = data.frame(wool = c("A", NA),
                                                  tension = "L"))),
         "'newdata': variable 'wool' has missing values .* from 'newdata'"),
    list(quote(predict(fit, newdata = data.frame(wool = "C", tension = "L"))),
         "'newdata' does not suit the fit's formula: .*new level"),
    list(quote(predict(fit, newdata = 1:3)), "'newdata' must be a data frame"),
    list(quote(predict(trials, newdata = data.frame(x = 1:2))),
         "the fit's 'size' \\(d\\$n\\), evaluated in 'newdata', must give one number per row of 'newdata' \\(2\\), not 40"),
    list(quote(predict(vec, newdata = warpbreaks)),
         "'newdata' needs a fit with a formula"),
    list(quote(cluster_factors(vec, newdata = warpbreaks)),
         "'newdata' needs a fit with a formula"),
    list(quote(cluster_factors(by_vector, newdata = warpbreaks)),
         "'newdata' gives new clusters only to a fit whose 'cluster' was a formula"),
    list(quote(predict(fit, type = "factor", newdata = warpbreaks[-1])),
         "'newdata' must hold the response breaks"),
    list(quote(predict(by_formula, type = "factor", newdata = warpbreaks[-3])),
         "'newdata' has no cluster variable 'tension' \\(the fit's cluster = ~tension\\)"),
    list(quote(cluster_factors(fit, newdata = transform(warpbreaks,
                                                        breaks = breaks / 2))),
         "'newdata': the response breaks must hold non-negative whole numbers for a poisson margin"),
    list(quote(cluster_factors(bi, newdata = warpbreaks)),
         "'newdata' in cluster_factors\\(\\) is not available for fit_bifactor"),
    list(quote(predict(fit, type = "mean")), "'type' must be one of"),
    list(quote(predict(fit, level = 0.9)),
         "'level' and 'grid_size' apply to type = \"factor\" only"),
    list(quote(predict(fit, new_data = warpbreaks)),
         "predict\\(\\) does not take 'new_data'"),
    list(quote(predict(fac, type = "link")),
         "the empirical margin has no linear predictor"),
    list(quote(fitted(fac)), "a factor response has no mean"),
    list(quote(residuals(fac)), "needs numeric responses"),
    list(quote(residuals(fit, type = "pearson")), "'type' must be one of"),
    list(quote(fitted(fit, 1)), "fitted\\(\\) does not take an unnamed"),
    list(quote(fitted(bi)), "fitted\\(\\) is not available for fit_bifactor"),
    list(quote(residuals(bi)), "residuals\\(\\) is not available"),
    list(quote(simulate(bi)), "simulate\\(\\) is not available"),
    list(quote(predict(bi)), "predict\\(type = \"response\"\\) is not available"),
    list(quote(plot(bi, which = 1)), "fit_bifactor\\(\\) fits have panel 2 only"),
    list(quote(simulate(fit, nsim = 0)), "'nsim' must be a positive whole"),
    list(quote(simulate(fit, seed = "a")), "'seed' must be NULL or one number"),
    list(quote(cluster_factors(fit, level = 1)), "'level' must be one number"),
    list(quote(cluster_factors(fit, grid_size = 1)), "'grid_size' must be a whole"),
    list(quote(cluster_factors(lm(breaks ~ 1, warpbreaks))),
         "'fit' must be a fit of fit_1factor"),
    list(quote(nlme::ranef(fit, n_grid = 3)),
         "ranef\\(\\) does not take 'n_grid'")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # bi-factor fits still predict their cluster factors, and plot them
  expect_named(predict(bi, type = "factor"),
               c("cluster", "uniform", "normal", "lower_uniform",
                 "upper_uniform", "lower_normal", "upper_normal"))
})
