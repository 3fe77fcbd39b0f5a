# Estimates at a bound of their family's parameter: within 1e-4 of the
# bounds of size at most 1, within 0.1 % of the larger ones (the artificial
# ends of parameters that go on to infinity, which the optimiser approaches
# only as far as its steps still change the value). Their standard errors
# are NA and the fit says why.

test_that("estimates near a bound are flagged by a rule that scales with the bound", {
  # a stand-in fit with one coefficient and its variance
  fit_at <- function(label) list(coefficients = c(a = 1),
                                 vcov = matrix(0.01, 1, 1,
                                               dimnames = list(label, label)),
                                 warnings = character(0))
  cases <- list(
    # family, parameter, at the bound?
    list("joe", 99.99989, TRUE), list("joe", 99.95, TRUE),
    list("joe", 99.5, FALSE), list("joe", 1.00005, TRUE),
    list("joe", 1.01, FALSE),
    list("gumbel", 99.9995, TRUE), list("gumbel", 50, FALSE),
    list("clayton", 199.9, TRUE), list("clayton", 199, FALSE),
    list("clayton", 5e-5, TRUE), list("clayton", 0.01, FALSE),
    list("frank", 799.5, TRUE), list("frank", 790, FALSE),
    list("gaussian", 0.99995, TRUE), list("gaussian", 0.9995, FALSE),
    list("fgm", 1, TRUE), list("fgm", 0.99, FALSE),
    list("plackett", 9.995e19, TRUE), list("plackett", 9e19, FALSE))
  for (case in cases) {
    spec <- pair_copula(case[[1]], par = case[[2]])
    fit <- Talvreth:::.flag_bounds(fit_at("theta"), list(spec), "theta")
    label <- paste(case[[1]], case[[2]])
    expect_identical(is.na(fit$vcov[1, 1]), case[[3]], info = label)
    expect_identical(any(grepl("is at the bound", fit$warnings)), case[[3]],
                     info = label)
  }
})

test_that("near a large bound, an estimate within its standard error is at it", {
  fit_at <- function(se) list(coefficients = c(theta = 1),
                              vcov = matrix(se^2, 1, 1,
                                            dimnames = list("theta", "theta")),
                              warnings = character(0))
  cases <- list(
    # family, parameter, standard error, at the bound?
    list("gumbel", 99.5, 394, TRUE), list("joe", 85.9, 5660, TRUE),
    list("gumbel", 99.5, 0.2, FALSE), list("clayton", 150, 20, FALSE),
    list("clayton", 150, 60, TRUE),
    # the bounds of size at most 1 keep their absolute rule
    list("gaussian", 0.95, 0.2, FALSE), list("clayton", 0.3, 0.5, FALSE))
  for (case in cases) {
    fit <- Talvreth:::.flag_bounds(fit_at(case[[3]]),
                                   list(pair_copula(case[[1]], par = case[[2]])),
                                   "theta")
    label <- paste(case[[1]], case[[2]], case[[3]])
    expect_identical(is.na(fit$vcov[1, 1]), case[[4]], info = label)
    if (case[[4]])
      expect_match(fit$warnings, "within its standard error", info = label)
  }
})
