# margin = "auto" for counts: the negative binomial when the variance
# clearly exceeds the mean, with the figures of the choice printed; the
# figures checked against glm() and MASS::glm.nb() on the margin alone.

test_that("overdispersed counts (lme4's grouse ticks) get the negative binomial", {
  skip_if_not_installed("lme4")
  skip_if_not_installed("MASS")
  data(grouseticks, package = "lme4", envir = environment())
  fit <- fit_1factor(TICKS ~ YEAR, data = grouseticks, cluster = ~ BROOD,
                     n_nodes = 7)
  expect_identical(fit$margin$type, "negbin")
  nb <- fit_1factor(TICKS ~ YEAR, data = grouseticks, cluster = ~ BROOD,
                    margin = "negbin", n_nodes = 7)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(nb)))
  # the figures: Pearson dispersion of the Poisson regression and the
  # likelihood ratio of the negative binomial against it, rows independent
  pois <- glm(TICKS ~ YEAR, family = poisson, data = grouseticks)
  dispersion <- sum(residuals(pois, "pearson")^2) / df.residual(pois)
  lr <- 2 * (as.numeric(logLik(MASS::glm.nb(TICKS ~ YEAR,
                                            data = grouseticks))) -
               as.numeric(logLik(pois)))
  printed <- paste(capture.output(print(fit)), collapse = " ")
  expect_match(printed, "chosen by margin = \"auto\": counts whose variance clearly exceeds the mean", fixed = TRUE)
  expect_match(printed, paste("Pearson dispersion", format(dispersion, digits = 3)),
               fixed = TRUE)
  shown <- as.numeric(sub(".*against it ([0-9.]+).*", "\\1", printed))
  expect_equal(shown, lr, tolerance = 1e-3)
})

test_that("Poisson counts keep the Poisson margin, with the reason printed", {
  set.seed(41)
  d <- data.frame(g = rep(1:40, each = 5), x = rnorm(200))
  # dependent within clusters, Poisson given the covariate: under the
  # copula model the margin stays Poisson
  d$n <- qpois(pnorm(0.6 * rnorm(40)[d$g] + 0.8 * rnorm(200)),
               exp(1 + 0.3 * d$x))
  fit <- fit_1factor(n ~ x, data = d, cluster = ~ g)
  expect_identical(fit$margin$type, "poisson")
  expect_match(paste(capture.output(print(fit)), collapse = " "),
               "counts without clear overdispersion (Pearson dispersion",
               fixed = TRUE)
  # a margin given is kept as given
  expect_identical(suppressWarnings(fit_1factor(n ~ x, data = d, cluster = ~ g,
                                                margin = "negbin"))$margin$type,
                   "negbin")
})
