# The comparison table: its quadrature error column and its printed width.

set.seed(17)
cmp_data <- simulate_1factor(15, 4, pair_copula("gumbel", par = 2),
                             quantile = function(u) qnorm(u, 3, 2))
cmp_adaptive <- fit_1factor(cmp_data$y, cmp_data$cluster, "gumbel",
                            n_nodes = 10)
cmp_legendre <- fit_1factor(cmp_data$y, cmp_data$cluster, "clayton",
                            rotation = 180, n_nodes = 20, rule = "legendre")
cmp_hermite <- fit_1factor(cmp_data$y, cmp_data$cluster, "frank",
                           n_nodes = 20, rule = "hermite")

test_that("the quadrature error column is the error of the rule each fit used", {
  cmp <- compare_fits(adaptive = cmp_adaptive, legendre = cmp_legendre,
                      hermite = cmp_hermite)
  fits <- attr(cmp, "fits")
  expect_equal(cmp$quadrature_error[cmp$model == "adaptive"],
               unname(cmp_adaptive$quadrature_error))
  expect_equal(cmp$quadrature_error[cmp$model == "legendre"],
               cmp_legendre$quadrature_error[["legendre"]])
  expect_equal(cmp$quadrature_error[cmp$model == "hermite"],
               cmp_hermite$quadrature_error[["hermite"]])
  # and the error is the change of the log-likelihood from n to 2n nodes
  refit <- fit_1factor(cmp_data$y, cmp_data$cluster, "clayton", rotation = 180,
                       n_nodes = 40, rule = "legendre")
  expect_lt(abs(refit$loglik - cmp_legendre$loglik),
            2 * cmp$quadrature_error[cmp$model == "legendre"] + 1e-6)
})

test_that("the printed comparison fits the console, long names shortened", {
  long <- trimws(strrep("a very long model label ", 4))
  cases <- list(
    list(width = 80, cmp = compare_fits(cmp_adaptive, cmp_legendre)),
    list(width = 80, cmp = setNames(list(cmp_adaptive, cmp_hermite),
                                    c(long, "short"))),
    list(width = 60, cmp = setNames(list(cmp_adaptive, cmp_hermite),
                                    c(long, "short"))))
  for (case in cases) {
    cmp <- if (inherits(case$cmp, "talvreth_comparison")) case$cmp else
      do.call(compare_fits, case$cmp)
    old <- options(width = case$width)
    out <- capture.output(print(cmp))
    options(old)
    expect_true(all(nchar(out) <= case$width),
                info = paste(out[nchar(out) > case$width], collapse = "\n"))
    expect_match(out[1], "quad_error")
    # every model's full name stays in the list of estimates
    text <- gsub("\\s+", " ", paste(out, collapse = " "))
    for (m in cmp$model)
      expect_true(grepl(paste0(m, ":"), text, fixed = TRUE), info = m)
  }
})

test_that("a family that fails leaves the comparison with a warning naming it", {
  # the Gaussian family does not rotate: its fit stops, Gumbel's does not
  expect_warning(
    cmp <- compare_families(cmp_data$y, cmp_data$cluster,
                            c("gumbel", "gaussian:90"), n_nodes = 10),
    "family \"gaussian:90\" was not fitted and is left out of the comparison: 'rotation' must be 0")
  expect_equal(cmp$model, "gumbel")
  expect_equal(names(attr(cmp, "not_fitted")), "gaussian:90")
  expect_output(print(cmp), "Not fitted: gaussian:90 \\('rotation' must be 0")
  # every family failing stops, with the first family's error
  expect_error(compare_families(cmp_data$y, cmp_data$cluster,
                                c("gaussian:90", "frank:90")),
               "^family \"gaussian:90\": 'rotation' must be 0")
})
