# Covariates far from zero (calendar years, Dates, times in seconds) and
# offsets far from zero: the fits must not depend on where the covariates
# are centred or how they are scaled. A fit with x and one with x - c are
# the same model: equal log-likelihoods, equal slopes and their standard
# errors, and an intercept (or, for an ordinal margin, cut-points) that
# differ by c times the slope.

scale_data <- function(G = 15, m = 4, seed = 3) {
  set.seed(seed)
  g <- rep(seq_len(G), each = m)
  n <- G * m
  b <- rnorm(G)[g]
  x1 <- rnorm(n)
  year <- 2000 + sample(0:10, n, TRUE)
  eta <- 0.3 + 0.5 * x1 + 0.05 * (year - 2005)
  data.frame(
    g = g, x1 = x1, year = year, year0 = year - 2000,
    date = as.Date("2020-01-01") + (year - 2000) * 30,
    y = eta + 0.8 * b + rt(n, 3),
    ypos = exp(0.2 * eta + 0.3 * b + 0.4 * rnorm(n)),
    yb = as.integer(eta + 0.7 * b + rnorm(n) > 0.3),
    yc = rpois(n, exp(0.3 * eta + 0.4 * b)),
    ynb = rnbinom(n, mu = exp(1 + 0.3 * eta + 0.4 * b), size = 0.7),
    yo = cut(eta + 0.7 * b + rnorm(n), c(-Inf, 0, 0.8, Inf),
             ordered_result = TRUE),
    expo = exp(runif(n, -0.5, 0.5)))
}

# A fit with the covariate (or offset) shifted by 'shift' against the fit
# without the shift: the log-likelihood, the slopes with their standard
# errors and the extra parameters agree; the intercept (or the cut-points)
# moves by -shift * slope (offset: by -shift).
expect_shift_invariant <- function(far, near, shift, slope, label,
                                   cuts = character(0), tol = 1e-5) {
  expect_lt(abs(far$loglik - near$loglik), 1e-6,
            label = paste(label, "log-likelihood difference"))
  se_far <- sqrt(diag(vcov(far)))
  se_near <- sqrt(diag(vcov(near)))
  # the same standard errors are available (where the centred fit has one)
  expect_identical(unname(is.finite(se_far)), unname(is.finite(se_near)),
                   label = paste(label, "standard errors available"))
  same <- setdiff(names(coef(near)), c("(Intercept)", cuts, slope))
  expect_equal(coef(far)[same], coef(near)[same], tolerance = tol,
               label = paste(label, "other coefficients"))
  expect_equal(se_far[same], se_near[same], tolerance = 1e-3,
               label = paste(label, "their standard errors"))
  b <- if (is.null(slope)) 1 else coef(near)[[slope]]
  if (length(cuts)) {
    expect_equal(unname(coef(far)[cuts]),
                 unname(coef(near)[cuts]) + shift * b, tolerance = tol,
                 label = paste(label, "cut-points"))
  } else {
    expect_equal(coef(far)[["(Intercept)"]],
                 coef(near)[["(Intercept)"]] - shift * b, tolerance = tol,
                 label = paste(label, "intercept"))
  }
}

test_that("a year as covariate fits as the centred year, for every margin", {
  d <- scale_data()
  cases <- list(
    list("normal", "y"), list("t", "y"), list("lognormal", "ypos"),
    list("gamma", "ypos"), list("binomial", "yb"), list("poisson", "yc"),
    list("negbin", "ynb"), list("ordinal", "yo"))
  for (case in cases) {
    mg <- case[[1]]
    f <- function(v) as.formula(paste(case[[2]], "~ x1 +", v))
    fit <- function(v) suppressWarnings(fit_1factor(
      f(v), data = d, cluster = ~ g, margin = mg, n_nodes = 5))
    far <- fit("year")
    near <- fit("year0")
    cuts <- grep("|", names(coef(near)), fixed = TRUE, value = TRUE)
    expect_shift_invariant(far, near, 2000, "year0", mg, cuts)
    expect_equal(coef(far)[["year"]], coef(near)[["year0"]], tolerance = 1e-5,
                 label = paste(mg, "slope"))
    # predictions on the user's scale: the same means for the same rows
    expect_equal(unname(fitted(far)), unname(fitted(near)), tolerance = 1e-5,
                 label = paste(mg, "fitted"))
    nd <- d[1:3, ]
    # the ordinal margin's linear predictor leaves out the cut-points,
    # which took the shift of the year
    moved <- if (mg == "ordinal") 2000 * coef(near)[["year0"]] else 0
    expect_equal(unname(predict(far, newdata = nd, type = "link")),
                 unname(predict(near, newdata = nd, type = "link")) + moved,
                 tolerance = 1e-5, label = paste(mg, "link on new data"))
  }
})

test_that("a normal margin on a year is lmer's random-intercept fit", {
  skip_if_not_installed("lme4")
  d <- scale_data(30, 5)
  fit <- fit_1factor(y ~ x1 + year, data = d, cluster = ~ g)
  ref <- suppressWarnings(lme4::lmer(y ~ x1 + year + (1 | g), d, REML = FALSE))
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-6)
  expect_equal(coef(fit)[c("(Intercept)", "x1", "year")], lme4::fixef(ref),
               tolerance = 1e-5)
  se_ref <- sqrt(diag(as.matrix(vcov(ref))))
  # lmer's fixed-effect covariance holds the variances fixed; for the
  # Gaussian model the fixed effects are orthogonal to them, so the two
  # agree as the data grow, here within a few percent
  expect_equal(sqrt(diag(vcov(fit)))[c("x1", "year")], se_ref[c("x1", "year")],
               tolerance = 0.05)
})

test_that("Dates and times as covariates fit as their centred numbers", {
  d <- scale_data()
  d$days <- as.numeric(d$date - as.Date("2020-01-01"))
  d$time <- as.POSIXct("2024-01-01", tz = "UTC") + d$days * 86400
  d$secs <- d$days * 86400
  start <- as.numeric(as.POSIXct("2024-01-01", tz = "UTC"))
  for (case in list(list("date", "days", as.numeric(as.Date("2020-01-01"))),
                    list("time", "secs", start))) {
    far <- fit_1factor(as.formula(paste("ypos ~ x1 +", case[[1]])), data = d,
                       cluster = ~ g, margin = "gamma", n_nodes = 7)
    near <- fit_1factor(as.formula(paste("ypos ~ x1 +", case[[2]])), data = d,
                        cluster = ~ g, margin = "gamma", n_nodes = 7)
    expect_equal(far$loglik, near$loglik, tolerance = 1e-8)
    expect_equal(coef(far)[[case[[1]]]], coef(near)[[case[[2]]]],
                 tolerance = 1e-5)
    expect_true(all(is.finite(sqrt(diag(vcov(far))))))
  }
})

test_that("an offset far from zero moves the intercept or the cut-points", {
  d <- scale_data()
  for (mg in c("poisson", "ordinal")) {
    r <- if (mg == "poisson") "yc" else "yo"
    far <- fit_1factor(as.formula(paste(r, "~ x1 + offset(log(expo) + 1000)")),
                       data = d, cluster = ~ g, margin = mg, n_nodes = 7)
    near <- fit_1factor(as.formula(paste(r, "~ x1 + offset(log(expo))")),
                        data = d, cluster = ~ g, margin = mg, n_nodes = 7)
    cuts <- grep("|", names(coef(near)), fixed = TRUE, value = TRUE)
    expect_shift_invariant(far, near, 1000, NULL, mg, cuts)
  }
  # the offset argument, with a year covariate too
  far <- fit_1factor(yc ~ x1 + year, data = d, cluster = ~ g,
                     margin = "poisson", offset = log(d$expo) + 50,
                     n_nodes = 7)
  near <- fit_1factor(yc ~ x1 + year0, data = d, cluster = ~ g,
                      margin = "poisson", offset = log(d$expo), n_nodes = 7)
  expect_equal(far$loglik, near$loglik, tolerance = 1e-8)
  expect_equal(coef(far)[["(Intercept)"]],
               coef(near)[["(Intercept)"]] - 50 - 2000 * coef(near)[["year0"]],
               tolerance = 1e-5)
  # the covariance of intercept and slope on the user's scale:
  # var(b0 - 2000 b1) from the centred fit's covariance
  v <- vcov(near)[c("(Intercept)", "year0"), c("(Intercept)", "year0")]
  expect_equal(vcov(far)[["(Intercept)", "(Intercept)"]],
               drop(c(1, -2000) %*% v %*% c(1, -2000)), tolerance = 1e-3)
})

test_that("a covariate without an intercept is scaled, not centred", {
  d <- scale_data()
  # (the data's intercept is left out: the dependence goes, as the fit says)
  far <- suppressWarnings(fit_1factor(y ~ year - 1, data = d, cluster = ~ g,
                                      n_nodes = 7))
  ref <- lm(y ~ year - 1, d)
  expect_equal(coef(far)[["year"]], coef(ref)[["year"]], tolerance = 0.02)
  near <- suppressWarnings(fit_1factor(y ~ I(year / 1000) - 1, data = d,
                                       cluster = ~ g, n_nodes = 7))
  expect_equal(far$loglik, near$loglik, tolerance = 1e-8)
  expect_equal(coef(far)[["year"]] * 1000, coef(near)[[1]], tolerance = 1e-5)
})

test_that("a bi-factor fit on a year fits as on the centred year", {
  d <- scale_data(10, 3)
  n <- nrow(d)
  b <- rnorm(10)[d$g]
  w <- rnorm(n)
  for (r in c("y", "y2", "y3"))
    d[[r]] <- 0.5 * d$x1 + 0.05 * d$year0 + 0.7 * b + 0.6 * w + rnorm(n)
  # in two stages, so that both fits reach the same estimates whatever the
  # joint optimiser's path (the map to the user's scale is the same for
  # both methods)
  fit <- function(v) fit_bifactor(
    as.formula(paste("cbind(y, y2, y3) ~ x1 +", v)), data = d,
    cluster = ~ g, n_nodes = 4, row_nodes = 3, method = "two-stage")
  far <- fit("year")
  near <- fit("year0")
  expect_equal(far$loglik, near$loglik, tolerance = 1e-8)
  for (r in c("y", "y2", "y3")) {
    expect_equal(coef(far)[[paste0(r, ".year")]],
                 coef(near)[[paste0(r, ".year0")]], tolerance = 1e-5)
    expect_equal(coef(far)[[paste0(r, ".(Intercept)")]],
                 coef(near)[[paste0(r, ".(Intercept)")]] -
                   2000 * coef(near)[[paste0(r, ".year0")]], tolerance = 1e-5)
  }
  expect_identical(unname(is.finite(sqrt(diag(vcov(far))))),
                   unname(is.finite(sqrt(diag(vcov(near))))))
  expect_true(all(is.finite(sqrt(diag(vcov(far))))))
  # the margins kept for predictions are on the user's scale
  expect_equal(unname(far$margins$y$par), unname(coef(far)[1:4]))
  expect_identical(unname(far$margins$y$d$X[, "year"]), as.double(d$year))
})
