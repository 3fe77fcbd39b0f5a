# Bad input to the fitting, simulation, prediction and comparison functions:
# each call must stop with a message naming the argument at fault.

y <- c(1.2, 3.4, 2.2, 0.7, 1.9, 2.8)
cl <- c(1, 1, 2, 2, 3, 3)
dat <- data.frame(a = y, b = c(0, 1, 1, 0, 1, 0))
gauss <- pair_copula("gaussian", par = 0.5)
edited <- gauss
edited$par <- 2
# (six rows: the estimate sits at no dependence, which the fit warns about)
fit <- suppressWarnings(fit_1factor(y, cl, "gaussian", n_nodes = 5))

bad_calls <- list(
  # fit_1factor
  list(quote(fit_1factor("a", cl)), "'y' must be a numeric, logical or factor"),
  list(quote(fit_1factor(c(y[-1], NA), cl)), "'y' must not contain missing"),
  list(quote(fit_1factor(c(y[-1], Inf), cl)), "'y' must not contain missing or infinite"),
  list(quote(fit_1factor(y, cl[-1])), "'cluster' must be a vector of one cluster label per row"),
  list(quote(fit_1factor(y, c(cl[-1], NA))), "'cluster' must not contain missing"),
  list(quote(fit_1factor(y, cl, family = "kendall")), "'family' must be a copula family name"),
  list(quote(fit_1factor(y, cl, family = 11)), "'family' must be a copula family name"),
  list(quote(fit_1factor(y, cl, "clayton", rotation = 45)), "'rotation' must be one of 0, 90, 180, 270"),
  list(quote(fit_1factor(y, cl, "frank", rotation = 90)), "'rotation' must be 0 for the Frank family"),
  list(quote(fit_1factor(y, cl, margin = "beta")), "'margin' must be one of"),
  list(quote(fit_1factor(ordered(cl), cl, margin = "normal")), "'margin' cannot be \"normal\" for a factor"),
  list(quote(fit_1factor(rep(2, 6), cl, margin = "normal")), "'y' must vary for a normal margin"),
  list(quote(fit_1factor(rep(2, 6), cl)), "'y' must take at least two distinct values"),
  list(quote(fit_1factor(c(-1, 0, 1, 2, 0, 1), cl, margin = "poisson")), "'y' must hold non-negative whole numbers"),
  list(quote(fit_1factor(y, cl, "t", df = 0)), "'df' must be one number in \\[1, 1e6\\]"),
  list(quote(fit_1factor(y, cl, n_nodes = 1)), "'n_nodes' must be a whole number of quadrature nodes, at least 2"),
  list(quote(fit_1factor(y, cl, n_nodes = 2.5)), "'n_nodes' must be a whole number"),
  list(quote(fit_1factor(y, cl, control = 3)), "'control' must be a list"),
  # fit_bifactor
  list(quote(fit_bifactor(y, cl)), "'y' must be a data frame or matrix with at least two response columns"),
  list(quote(fit_bifactor(dat, cl[-1])), "'cluster' must be a vector of one cluster label per row"),
  list(quote(fit_bifactor(data.frame(a = y, b = letters[1:6]), cl)), "'y\\$b' must be a numeric, logical or factor"),
  list(quote(fit_bifactor(dat, cl, family_cluster = c("gaussian", "t", "frank"))), "'family_cluster' must have one value for all responses or one per response"),
  list(quote(fit_bifactor(dat, cl, family_row = "nope")), "'family_row' must be a copula family name"),
  list(quote(fit_bifactor(dat, cl, "frank", rotation_cluster = 180)), "'rotation_cluster' must be 0 for the Frank family"),
  list(quote(fit_bifactor(dat, cl, rotation_row = c(0, 0, 0))), "'rotation_row' must have one value"),
  list(quote(fit_bifactor(dat, cl, margin = c("normal", "beta"))), "'margin' must be one of"),
  list(quote(fit_bifactor(data.frame(a = y, b = 1), cl)), "'y\\$b' must take at least two distinct values"),
  list(quote(fit_bifactor(dat, cl, n_nodes = 0)), "'n_nodes' must be a whole number"),
  # simulate_1factor, simulate_bifactor
  list(quote(simulate_1factor(0, 3, gauss)), "'n_clusters' must be a positive whole number"),
  list(quote(simulate_1factor(2, c(1, 2, 3), gauss)), "'cluster_size' must be positive whole numbers"),
  list(quote(simulate_1factor(2, 0, gauss)), "'cluster_size' must be positive whole numbers"),
  list(quote(simulate_1factor(2, 3, "gaussian")), "'copula' must be a pair_copula"),
  list(quote(simulate_1factor(2, 3, edited)), "'copula': Gaussian correlation 'par' must lie in \\(-1, 1\\)"),
  list(quote(simulate_1factor(2, 3, gauss, quantile = "qnorm")), "'quantile' must be a function"),
  list(quote(simulate_1factor(2, 3, gauss, quantile = function(u) 1)), "'quantile' must return one value per score"),
  list(quote(simulate_bifactor(2, 3, 0, gauss, gauss)), "'n_resp' must be a positive whole number"),
  list(quote(simulate_bifactor(2, 3, 2, list(gauss), gauss)), "'copula_cluster' must be a pair_copula\\(\\) or a list of 2"),
  list(quote(simulate_bifactor(2, 3, 2, gauss, 1)), "'copula_row' must be a pair_copula\\(\\) or a list of 2"),
  list(quote(simulate_bifactor(2, 3, 2, gauss, gauss, quantile = list(qnorm))), "'quantile' must be a function or a list of 2 functions"),
  # predict, compare_fits, compare_families
  list(quote(predict(fit, type = "factor", grid_size = 1)), "'grid_size' must be a whole number of grid values, at least 2"),
  list(quote(predict(fit, type = "factor", grid_size = NA)), "'grid_size' must be a whole number"),
  list(quote(compare_fits()), "'...' must be one or more fitted models"),
  list(quote(compare_fits(fit, lm(y ~ 1))), "'...' must be one or more fitted models"),
  list(quote(compare_families(y, cl, families = list("gaussian"))), "'families' must be copula family names or codes"),
  list(quote(compare_families(y, cl, families = "clayton:x")), "'families' entry \"clayton:x\" must be a family name"),
  list(quote(compare_families(y, cl, families = "clayton:45")), "'rotation' must be one of 0, 90, 180, 270")
)

test_that("bad arguments stop with a message naming the argument", {
  for (case in bad_calls) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("errors are reported without the internal call", {
  err <- tryCatch(fit_1factor("a", cl), error = identity)
  expect_null(conditionCall(err))
})
