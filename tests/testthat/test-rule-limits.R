# Quadrature rules and grids that a user sizes or places: counts beyond what
# memory allows, and adaptive rules whose centres or scales put the nodes
# where the engines drop them, stop with an error that names the argument
# (instead of growing R until the system ends it, or of a wrong value).

s_u <- local({
  set.seed(2)
  cluster <- rep(1:10, each = 4)
  z <- 0.6 * rnorm(10)[cluster] + 0.8 * rnorm(40)
  list(u = cbind(pnorm(z), pnorm(0.5 * z + rnorm(40)), pnorm(rnorm(40))),
       cluster = cluster, z = z)
})
gauss <- pair_copula("gaussian", par = 0.5)
clayton <- pair_copula("clayton", par = 1.2)

test_that("node and grid counts beyond their bounds stop, naming the argument", {
  cases <- list(
    list(quote(gauss_legendre(.Machine$integer.max)), "'n' must be at most 2,000"),
    list(quote(gauss_legendre(2001)), "'n' must be at most 2,000"),
    list(quote(gauss_legendre(Inf)), "'n' must be a positive integer"),
    list(quote(gauss_legendre(2^31)), "'n' must be at most 2,000"),
    list(quote(gauss_hermite_unit(1e12)), "'n' must be at most 2,000"),
    list(quote(gauss_hermite_adaptive(1e6)), "'n' must be at most 2,000"),
    list(quote(margin1factor_negloglik_grad(
      s_u$u[, 1], dnorm(s_u$z), TRUE, s_u$cluster, gauss,
      quadrature = .Machine$integer.max)), "'quadrature' must be at most 2,000"),
    list(quote(bifactor_negloglik(
      s_u$u, NULL, NULL, TRUE, s_u$cluster, gauss, gauss, quadrature = 2^31)),
      "'quadrature' must be at most 2,000"),
    list(quote(predict_cluster_factors(
      s_u$u, is_continuous = TRUE, cluster = s_u$cluster,
      spec_cluster = gauss, spec_row = gauss, n_grid = 2^31)),
      "'n_grid' must be at most 100,000"),
    list(quote(fit_1factor(s_u$z, s_u$cluster, n_nodes = 1e6)),
      "'n_nodes' must be at most 1,000"),
    list(quote(fit_1factor(s_u$z, s_u$cluster, n_nodes = 1e12)),
      "'n_nodes' must be at most 1,000"),
    list(quote(fit_bifactor(s_u$u, s_u$cluster, row_nodes = 5000)),
      "'row_nodes' must be at most 1,000"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]])[1])
  fit <- fit_1factor(s_u$z, s_u$cluster, n_nodes = 5)
  expect_error(cluster_factors(fit, grid_size = 1e9),
               "'grid_size' must be at most 100,000")
})

test_that("adaptive rules with centres or scales the engines cannot use stop", {
  G <- 10
  cases <- list(
    list(list(centre = rep(Inf, G)), "'centre' must hold finite centres"),
    list(list(centre = rep(-Inf, G)), "'centre' must hold finite centres"),
    list(list(centre = rep(1e300, G)), "'centre' must hold finite centres"),
    list(list(centre = rep(50, G), scale = rep(1, G)), "within \\+-35"),
    list(list(centre = rep(NaN, G)), "'centre' must be NULL or a numeric vector without NA"),
    list(list(centre = rep(0, G), scale = rep(1e10, G)), "'scale' must hold positive scales of at most 5"),
    list(list(centre = rep(0, G), scale = rep(Inf, G)), "'scale' must hold positive scales"),
    list(list(centre = rep(0, G), scale = rep(0, G)), "'scale' must hold positive scales"),
    list(list(centre = rep(0, G), scale = rep(-1, G)), "'scale' must hold positive scales"),
    list(list(scale = rep(1, G)), "'scale' must be NULL or one number per element of 'centre'"),
    list(list(centre = rep(0, G), scale = 1), "'scale' must be NULL or one number per element"))
  for (case in cases)
    expect_error(do.call(gauss_hermite_adaptive, c(list(15), case[[1]])),
                 case[[2]], info = paste(names(case[[1]]), case[[1]], collapse = " "))
  # a rule edited after it was made is checked where it is used
  rule <- gauss_hermite_adaptive(15)
  rule$centre <- rep(1e300, G)
  rule$scale <- rep(1, G)
  expect_error(margin1factor_negloglik_grad(s_u$u[, 1], dnorm(s_u$z), TRUE,
                                            s_u$cluster, clayton,
                                            quadrature = rule),
               "'quadrature\\$centre' must hold finite centres")
  expect_error(bifactor_negloglik(s_u$u, NULL, NULL, TRUE, s_u$cluster,
                                  clayton, gauss, quadrature = rule,
                                  row_quadrature = gauss_hermite_adaptive(5)),
               "'quadrature\\$centre' must hold finite centres")
  # centres and scales within the bounds are used: a rule of the searched
  # centres with their scales gives the searched value
  searched <- margin1factor_negloglik_grad(s_u$u[, 1], rep(1, 40), TRUE,
                                           s_u$cluster, clayton,
                                           quadrature = gauss_hermite_adaptive(15))
  given <- margin1factor_negloglik_grad(
    s_u$u[, 1], rep(1, 40), TRUE, s_u$cluster, clayton,
    quadrature = gauss_hermite_adaptive(15, centre = searched$centre,
                                        scale = searched$scale))
  expect_equal(given$negloglik, searched$negloglik, tolerance = 1e-12)
})
