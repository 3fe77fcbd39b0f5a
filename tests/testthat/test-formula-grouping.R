# The lme4 spelling of the clusters, y ~ x + (1 | g), and the rows a formula
# fit uses (subset, na.action) and its contrasts, against the cluster =
# form, lmer(), lm() and model.frame().

sleep <- lme4::sleepstudy

test_that("a grouping term (1 | g) fits as cluster = ~ g, and as lmer does", {
  by_bar <- fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                        margin = "normal")
  by_arg <- fit_1factor(Reaction ~ Days, data = sleep, cluster = ~ Subject,
                        margin = "normal")
  expect_equal(coef(by_bar), coef(by_arg))
  expect_equal(logLik(by_bar), logLik(by_arg))
  ref <- lme4::lmer(Reaction ~ Days + (1 | Subject), sleep, REML = FALSE)
  expect_equal(as.numeric(logLik(by_bar)), as.numeric(logLik(ref)),
               tolerance = 1e-8)
  # both given and naming the same clusters
  both <- fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                      cluster = ~ Subject, margin = "normal")
  expect_equal(coef(both), coef(by_arg))

  # (1 | a:b): one cluster per combination, as cluster = ~ a + b
  orth <- nlme::Orthodont
  orth$half <- factor(orth$age > 10)
  inter <- fit_1factor(distance ~ age + (1 | Subject:half), data = orth,
                       margin = "normal")
  combos <- fit_1factor(distance ~ age, data = orth,
                        cluster = ~ Subject + half, margin = "normal")
  expect_equal(inter$n_clusters, 54L)
  expect_equal(coef(inter), coef(combos))
  ref <- lme4::lmer(distance ~ age + (1 | Subject:half), orth, REML = FALSE)
  expect_equal(as.numeric(logLik(inter)), as.numeric(logLik(ref)),
               tolerance = 1e-8)
})

test_that("fit_bifactor takes the grouping term in either form of formulas", {
  set.seed(12)
  d <- simulate_bifactor(12, 3, 2, pair_copula("gaussian", par = 0.6),
                         pair_copula("independence"), quantile = qnorm)
  d$x <- rnorm(nrow(d))
  args <- list(family_row = "independence", margin = "normal", n_nodes = 5,
               method = "two-stage")
  ref <- do.call(fit_bifactor, c(list(cbind(y1, y2) ~ x, data = d,
                                      cluster = ~ cluster), args))
  bound <- do.call(fit_bifactor, c(list(cbind(y1, y2) ~ x + (1 | cluster),
                                        data = d), args))
  listed <- do.call(fit_bifactor, c(list(list(y1 ~ x + (1 | cluster),
                                              y2 ~ x), data = d), args))
  expect_equal(coef(bound), coef(ref))
  expect_equal(coef(listed), coef(ref))
  expect_error(fit_bifactor(list(y1 ~ x + (1 | cluster), y2 ~ (1 | x)),
                            data = d), "name different clusters")
})

test_that("other grouping terms are errors that name the argument", {
  cases <- list(
    list(quote(Reaction ~ Days + (Days | Subject)), "random slopes"),
    list(quote(Reaction ~ Days + (1 + Days | Subject)), "random slopes"),
    list(quote(Reaction ~ Days + (0 + Days | Subject)), "random slopes"),
    list(quote(Reaction ~ Days + (1 | Subject) + (1 | Days)),
         "has 2 grouping terms"),
    list(quote(Reaction ~ Days + (1 || Subject)), "uncorrelated"),
    list(quote(Reaction ~ Days * (1 | Subject)), "a term of its own"),
    list(quote(Reaction ~ Days + (1 | Subject + Days)),
         "must be a variable, or an interaction"))
  for (cs in cases)
    expect_error(fit_1factor(eval(cs[[1]]), data = sleep),
                 paste0("^'y'.*", cs[[2]]), label = deparse(cs[[1]]))
  # a nested term is the two-level model of one response (fit_1factor);
  # the bi-factor fits name it
  expect_error(fit_bifactor(cbind(Reaction, Days) ~ 1 + (1 | Subject / Days),
                            data = sleep),
               "^'y'.*nested model.*fit_1factor\\(\\).*\\(1 \\| Subject:Days\\)")
  expect_error(fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                           cluster = ~ Days),
               "'cluster' and the formula's grouping term")
  expect_error(fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                           cluster = sleep$Subject),
               "'cluster' and the formula's grouping term")
  expect_error(fit_1factor(Reaction ~ Days, data = sleep),
               "'cluster' is required: give the clusters as a term")
  expect_error(fit_1factor(sleep$Reaction, sleep$Subject, subset = 1:10),
               "'subset', 'na.action' and 'contrasts' are used with a formula")
  expect_error(fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                           subset = c(TRUE, FALSE)), "'subset' must be")
  expect_error(fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                           na.action = "no_such_action"), "'na.action' must")
})

test_that("subset and na.action select the rows as model.frame() does", {
  d <- sleep
  d$Days[c(3, 50)] <- NA
  d$Subject[c(7, 100)] <- NA
  d$Reaction[120] <- NA
  complete <- d[stats::complete.cases(d), ]
  omit <- fit_1factor(Reaction ~ Days + (1 | Subject), data = d,
                      margin = "normal")
  ref <- fit_1factor(Reaction ~ Days + (1 | Subject), data = complete,
                     margin = "normal")
  expect_equal(coef(omit), coef(ref))
  expect_equal(nobs(omit), 175L)
  ref_lm <- lm(Reaction ~ Days + Subject, data = d)
  expect_equal(rownames(model.frame(omit)), rownames(model.frame(ref_lm)))

  # na.exclude: fitted values, residuals and predictions padded with NA as
  # lm pads them
  excl <- fit_1factor(Reaction ~ Days + (1 | Subject), data = d,
                      margin = "normal", na.action = na.exclude)
  lm_excl <- lm(Reaction ~ Days + Subject, data = d, na.action = na.exclude)
  for (v in list(fitted(excl), residuals(excl), predict(excl),
                 residuals(excl, type = "normal"))) {
    expect_length(v, nrow(d))
    expect_equal(is.na(v), is.na(residuals(lm_excl)))
    expect_equal(names(v), names(residuals(lm_excl)))
  }
  expect_equal(unname(fitted(excl)[!is.na(fitted(excl))]),
               unname(fitted(ref)))
  if (requireNamespace("generics", quietly = TRUE)) {
    au <- generics::augment(excl, data = d)
    expect_equal(is.na(au$.fitted), unname(is.na(residuals(lm_excl))))
    expect_equal(nrow(generics::augment(excl)), 175L)
  }
  expect_error(fit_1factor(Reaction ~ Days + (1 | Subject), data = d,
                           margin = "normal", na.action = na.fail),
               "'formula': variable 'Reaction' has missing")
  expect_error(fit_1factor(Reaction ~ Days + (1 | Subject), data = d,
                           margin = "normal", na.action = "na.fail"),
               "variable 'Reaction' has missing")

  # subset, evaluated in the data, with the missing values of other rows
  sub <- fit_1factor(Reaction ~ Days + (1 | Subject), data = d,
                     margin = "normal", subset = Days >= 2)
  keep <- !is.na(d$Days) & d$Days >= 2
  ref_sub <- fit_1factor(Reaction ~ Days + (1 | Subject),
                         data = complete[complete$Days >= 2, ],
                         margin = "normal")
  expect_equal(coef(sub), coef(ref_sub))
  mf <- model.frame(Reaction ~ Days + Subject, data = d, subset = Days >= 2)
  expect_equal(rownames(model.frame(sub)), rownames(mf))
  expect_equal(nobs(sub), sum(keep & stats::complete.cases(d)))
  # row numbers, and the unused levels of a factor dropped
  first <- fit_1factor(Reaction ~ Days + (1 | Subject), data = sleep,
                       margin = "normal", subset = 1:60)
  expect_equal(first$n_clusters, 6L)
})

test_that("contrasts are model.matrix()'s, as lm takes them", {
  ins <- MASS::Insurance
  ctr <- list(Age = "contr.sum", Group = "contr.helmert")
  fit <- fit_1factor(log(Claims + 1) ~ Age + Group + (1 | District),
                     data = ins, family = "independence", margin = "normal",
                     contrasts = ctr)
  ref <- lm(log(Claims + 1) ~ Age + Group, data = ins, contrasts = ctr)
  expect_equal(unname(model.matrix(fit)), unname(model.matrix(ref)))
  expect_equal(nlme::fixef(fit), coef(ref), tolerance = 1e-6)
  expect_equal(predict(fit, ins[c(2, 40), ]),
               predict(ref, ins[c(2, 40), ]), tolerance = 1e-6)
  expect_error(fit_1factor(Claims ~ Age + (1 | District), data = ins,
                           contrasts = "contr.sum"),
               "'contrasts' must be a named list")
})
