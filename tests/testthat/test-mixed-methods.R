# The methods that users of mixed models call (sigma, fixef, VarCorr,
# update, model.frame, model.matrix, terms, formula, df.residual, deviance,
# family, profile intervals, simulate on new data) and the tidiers, on a
# one-factor fit against lmer() and on a small bi-factor fit.

sleep <- lme4::sleepstudy
fit <- fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                   margin = "normal")
ref <- lme4::lmer(Reaction ~ Days + (1 | Subject), sleep, REML = FALSE)
set.seed(31)
bi_data <- simulate_bifactor(12, 3, 2, pair_copula("gaussian", par = 0.6),
                             pair_copula("independence"), quantile = qnorm)
bi_data$x <- rnorm(nrow(bi_data))
bi_fit <- fit_bifactor(cbind(y1, y2) ~ x + (1 | cluster), data = bi_data,
                       family_row = "independence", margin = "normal",
                       n_nodes = 6)

test_that("the Gaussian fit's variances, sigma and fixef are lmer's", {
  vc <- as.data.frame(lme4::VarCorr(ref))
  tau2 <- vc$vcov[vc$grp == "Subject"]
  res2 <- vc$vcov[vc$grp == "Residual"]
  # sigma(): the margin's standard deviation, marginal over the factor
  expect_equal(sigma(fit), sqrt(tau2 + res2), tolerance = 1e-6)
  expect_equal(nlme::fixef(fit), lme4::fixef(ref), tolerance = 1e-6)
  v <- nlme::VarCorr(fit)
  expect_s3_class(v, "VarCorr.talvreth_fit")
  expect_equal(v$variance[v$level == "cluster"], tau2, tolerance = 1e-5)
  expect_equal(v$std.dev[v$level == "residual"], sigma(ref), tolerance = 1e-6)
  expect_equal(v$family[1], "Gaussian")
  expect_output(print(v), "Gaussian.*rho")
  expect_equal(deviance(fit), -2 * as.numeric(logLik(fit)))
  expect_equal(deviance(fit), deviance(ref), tolerance = 1e-8)
  expect_equal(df.residual(fit), nobs(fit) - attr(logLik(fit), "df"))
  expect_equal(df.residual(fit), 176L)

  # a probit margin: the latent variance of glmer's probit scale
  set.seed(3)
  d <- data.frame(g = rep(1:40, each = 5), x = rnorm(200))
  d$y <- rbinom(200, 1, pnorm(0.3 + 0.5 * d$x + rep(rnorm(40), each = 5)))
  bin <- fit_1factor(y ~ x + (1 | g), data = d, margin = "binomial",
                     n_nodes = 15)
  glmm <- lme4::glmer(y ~ x + (1 | g), d, family = binomial("probit"),
                      nAGQ = 25)
  vb <- nlme::VarCorr(bin)
  expect_equal(vb$variance[vb$level == "cluster"],
               as.data.frame(lme4::VarCorr(glmm))$vcov, tolerance = 1e-3)
  expect_equal(sigma(bin), 1)
  expect_equal(family(bin), binomial("probit"))
})

test_that("update() refits, and drops a term as lmer's update does", {
  again <- update(fit)
  expect_equal(coef(again), coef(fit))
  fewer <- update(fit, . ~ . - Days)
  expect_equal(formula(fewer), Reaction ~ (1 | Subject), ignore_attr = TRUE)
  expect_equal(as.numeric(logLik(fewer)),
               as.numeric(logLik(update(ref, . ~ . - Days))),
               tolerance = 1e-8)
  other <- update(fit, family = "clayton")
  expect_equal(other$copula$family, 2L)
  expect_equal(update(fit, subset = Days > 4)$nobs, 90L)
  # bi-factor
  bi_fewer <- update(bi_fit, . ~ . - x)
  expect_false(any(grepl("\\.x$", names(coef(bi_fewer)))))
  expect_equal(formula(bi_fewer), cbind(y1, y2) ~ (1 | cluster),
               ignore_attr = TRUE)
  vec <- fit_1factor(sleep$Reaction, sleep$Subject, n_nodes = 10)
  expect_error(update(vec, . ~ . - x), "'formula.'")
  expect_error(formula(vec), "needs a fit with a formula")
})

test_that("model.frame, model.matrix and terms are those of the rows used", {
  d <- sleep
  d$Days[5] <- NA
  f <- fit_1factor(Reaction ~ Days + (1 | Subject), data = d,
                   margin = "normal", subset = Subject != "308")
  lm_ref <- lm(Reaction ~ Days, data = d, subset = Subject != "308")
  expect_equal(model.frame(f), model.frame(lm_ref), ignore_attr = TRUE)
  expect_equal(model.matrix(f), model.matrix(lm_ref), ignore_attr = TRUE)
  expect_equal(terms(f), terms(lm_ref), ignore_attr = TRUE)
  expect_equal(formula(f), Reaction ~ Days + (1 | Subject), ignore_attr = TRUE)
  # bi-factor: one per response
  expect_named(model.matrix(bi_fit), c("y1", "y2"))
  expect_equal(model.matrix(bi_fit)$y2,
               model.matrix(~ x, bi_data), ignore_attr = TRUE)
  expect_named(terms(bi_fit), c("y1", "y2"))
  expect_equal(lapply(model.frame(bi_fit), nrow), list(y1 = 36L, y2 = 36L))
  expect_equal(family(bi_fit)$y1, gaussian())
  expect_named(sigma(bi_fit), c("y1", "y2"))
  expect_equal(deviance(bi_fit), -2 * bi_fit$loglik)
  expect_equal(df.residual(bi_fit), 36 - 8)
  expect_named(nlme::fixef(bi_fit),
               c("y1.(Intercept)", "y1.x", "y2.(Intercept)", "y2.x"))
  vb <- nlme::VarCorr(bi_fit)
  expect_equal(vb$variance[vb$level != "row"][c(1, 3)] +
                 vb$variance[vb$level == "row"][c(1, 2)] +
                 vb$variance[vb$level != "row"][c(2, 4)],
               unname(sigma(bi_fit))^2)
})

# The profile's ends against independent refits: the fixed effects' ends
# as lmer profiles them; at the end of rho, lmer's profiled deviance in its
# relative scale theta = tau / sigma = rho / sqrt(1 - rho^2) is qchisq(0.95,
# 1) above its minimum.
test_that("profile intervals end where the log-likelihood drops by qchisq/2", {
  ci <- confint(fit, parm = c("Days", "rho"), method = "profile")
  wald <- confint(fit, parm = c("Days", "rho"))
  est <- coef(fit)[c("Days", "rho")]
  expect_true(all(ci[, 1] < est & est < ci[, 2]))
  expect_equal(unname(ci[, 1] < wald[, 2] & wald[, 1] < ci[, 2]),
               c(TRUE, TRUE))
  lmer_ci <- suppressMessages(confint(ref, parm = "Days", method = "profile"))
  expect_equal(unname(ci["Days", ]), unname(lmer_ci[1, ]), tolerance = 1e-4)
  dev <- lme4::lmer(Reaction ~ Days + (1 | Subject), sleep, REML = FALSE,
                    devFunOnly = TRUE)
  theta <- ci["rho", ] / sqrt(1 - ci["rho", ]^2)
  rise <- vapply(theta, dev, numeric(1)) - deviance(ref)
  expect_equal(unname(rise), rep(qchisq(0.95, 1), 2), tolerance = 2e-3)
  expect_error(confint(fit, method = "likelihood"), "'method' must be")
  expect_error(confint(fit_1factor(sleep$Reaction, sleep$Subject,
                                   n_nodes = 10), method = "profile"),
               "needs a joint fit with regression margins")

  # bi-factor: the end of a regression coefficient, held there by an offset
  # and the other parameters refitted
  bci <- confint(bi_fit, parm = "y1.x", method = "profile")
  held <- fit_bifactor(list(y1 ~ 1 + offset(bci[1, 2] * x), y2 ~ x),
                       data = bi_data, cluster = ~ cluster,
                       family_row = "independence", margin = "normal",
                       n_nodes = 6)
  expect_equal(bi_fit$loglik - held$loglik, qchisq(0.95, 1) / 2,
               tolerance = 2e-3)
})

test_that("simulate() draws the responses of new rows and clusters", {
  new <- data.frame(Days = c(0, 5, 9, 0), Subject = c("a", "a", "b", "c"))
  sims <- simulate(fit, nsim = 4000, seed = 2, newdata = new)
  expect_equal(dim(sims), c(4L, 4000L))
  means <- rowMeans(sims)
  se <- sigma(fit) / sqrt(4000)
  expect_true(all(abs(means - predict(fit, new)) < 4 * se))
  # rows of one new cluster share its factor: correlation rho^2
  r <- cor(unlist(sims[1, ]), unlist(sims[2, ]))
  expect_equal(r, coef(fit)[["rho"]]^2, tolerance = 0.05)
  expect_lt(abs(cor(unlist(sims[1, ]), unlist(sims[3, ]))), 0.06)
  expect_equal(simulate(fit, nsim = 2, seed = 5, newdata = new),
               simulate(fit, nsim = 2, seed = 5, newdata = new))
  expect_error(simulate(fit, newdata = data.frame(Days = 1)),
               "no cluster variable 'Subject'")
})

test_that("tidy, glance and augment follow broom.mixed's columns", {
  skip_if_not_installed("generics")
  td <- generics::tidy(fit)
  expect_named(td, c("effect", "response", "group", "term", "estimate",
                     "std.error", "statistic", "p.value"))
  expect_equal(td$effect, c("fixed", "fixed", "ran_pars", "ran_pars"))
  expect_equal(td$group, c(NA, NA, "Residual", "cluster"))
  expect_equal(td$estimate, unname(coef(fit)))
  expect_equal(td$std.error[1:2], unname(sqrt(diag(vcov(fit)))[1:2]))
  with_ci <- generics::tidy(fit, effects = "fixed", conf.int = TRUE)
  expect_equal(as.matrix(with_ci[c("conf.low", "conf.high")]),
               unname(confint(fit)[1:2, ]), ignore_attr = TRUE)
  gl <- generics::glance(fit)
  expect_named(gl, c("nobs", "n_clusters", "sigma", "logLik", "AIC", "BIC",
                     "deviance", "df.residual"))
  expect_equal(gl$AIC, AIC(ref), tolerance = 1e-8)
  au <- generics::augment(fit)
  expect_equal(au$.fitted, unname(fitted(fit)))
  expect_equal(au$.resid, unname(residuals(fit)))
  expect_equal(au$Reaction, sleep$Reaction)
  expect_equal(nrow(generics::augment(fit, newdata = sleep[1:3, ])), 3L)
  bt <- generics::tidy(bi_fit)
  expect_equal(bt$response, c(rep("y1", 3), rep("y2", 3), "y1", "y2"))
  expect_equal(bt$group[7:8], c("cluster", "cluster"))
  expect_equal(bt$term[7:8], c("rho", "rho"))
  expect_equal(nrow(generics::tidy(bi_fit, effects = "ran_pars")), 4L)
})

test_that("output says what is estimated", {
  expect_output(print(fit), "marginal effects")
  expect_output(print(summary(fit)), "marginal effects")
  vec <- fit_1factor(sleep$Reaction, sleep$Subject, n_nodes = 10)
  expect_false(any(grepl("marginal effects", capture.output(print(vec)))))
  spec <- pair_copula("t", par = 0.5, par2 = 5)
  expect_match(Talvreth:::.estimated_label(spec, TRUE, "normal"),
               "^Student t copula \\(df estimated\\), normal margin$")
  expect_match(Talvreth:::.estimated_label(spec, FALSE, "normal"), "df = 5")
  expect_equal(Talvreth:::.plot_copula_label(fit), "Gaussian copula")
})

test_that("profile intervals of other families, margins and fits", {
  # a Student t copula with its degrees of freedom estimated: every
  # coefficient's profile, the fixed effects' close to lmer's
  tfit <- fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                      family = "t", margin = "normal")
  ci <- confint(tfit, method = "profile")
  expect_equal(rownames(ci), names(coef(tfit)))
  expect_true(all(ci[, 1] < coef(tfit) & coef(tfit) < ci[, 2]))
  # the ordinal margin's cut-points are no parameters of their own
  wine <- ordinal::wine
  ord <- fit_1factor(rating ~ temp + (1 | judge), data = wine, n_nodes = 10)
  expect_error(confint(ord, "1|2", method = "profile"),
               "'parm': no profile for 1\\|2")
  two <- fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                     margin = "normal", method = "two-stage")
  expect_error(confint(two, method = "profile"), "a two-stage fit")
})

# emmeans on the regression margins: with the independence copula the fits
# are those of lm and glm, whose marginal means emmeans gives too (lm's
# standard errors use the unbiased residual variance, the fit's the maximum
# likelihood one: their ratio is sqrt((n - p) / n)).
test_that("emmeans gives the marginal means of lm and glm", {
  skip_if_not_installed("emmeans")
  ins <- MASS::Insurance
  f <- fit_1factor(log(Claims + 1) ~ Age + Group + (1 | District),
                   data = ins, family = "independence", margin = "normal")
  r <- lm(log(Claims + 1) ~ Age + Group, data = ins)
  e1 <- summary(emmeans::emmeans(f, ~ Age))
  e2 <- summary(emmeans::emmeans(r, ~ Age))
  expect_equal(e1$emmean, e2$emmean, tolerance = 1e-6)
  expect_equal(e1$SE / e2$SE, rep(sqrt((64 - 7) / 64), 4), tolerance = 1e-5)
  fp <- fit_1factor(Claims ~ Age + offset(log(Holders)) + (1 | District),
                    data = ins, margin = "poisson", family = "independence")
  gp <- glm(Claims ~ Age + offset(log(Holders)), data = ins,
            family = poisson)
  p1 <- summary(emmeans::emmeans(fp, ~ Age, type = "response"))
  p2 <- summary(emmeans::emmeans(gp, ~ Age, type = "response"))
  expect_equal(p1$response, p2$rate, tolerance = 1e-6)
  expect_equal(p1$SE, p2$SE, tolerance = 1e-4)
  ord <- fit_1factor(rating ~ temp + (1 | judge), data = ordinal::wine,
                     family = "independence")
  # emmeans shows the method's error and stops with its own
  shown <- capture.output(expect_error(emmeans::emmeans(ord, ~ temp)),
                          type = "message")
  expect_match(paste(shown, collapse = " "), "ordinal margin is not supported")
})
