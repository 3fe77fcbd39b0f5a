# Bi-factor fits keep rows with missing responses and leave the missing
# cells out of the likelihood. With Gaussian copulas and normal margins the
# model is multivariate normal: response i of row r in cluster g is
# y = mu + sigma z, z = a_i w0 + sqrt(1 - a_i^2) (b_i w1 + sqrt(1 - b_i^2) e),
# so that cov(z_ri, z_r'j) = a_i a_j + [r = r'] sqrt((1 - a_i^2)(1 - a_j^2))
# b_i b_j off the diagonal and 1 on it; each cluster's observed cells are a
# normal vector of that covariance, whatever cells are missing.

test_that("Gaussian fits with missing cells give the normal likelihood of the observed cells", {
  d <- missing_cells_data()
  fit <- fit_bifactor(cbind(y1, y2, y3) ~ x + (1 | cl), data = d,
                      margin = "normal", n_nodes = 3, row_nodes = 3,
                      control = list(reltol = 1e-12))
  expect_equal(fit$n_missing_cells, sum(is.na(d[1:3])))
  expect_equal(nobs(fit), nrow(d))
  expect_output(print(fit), paste(sum(is.na(d[1:3])), "of", 3 * nrow(d),
                                  "cells missing"))
  co <- coef(fit)
  y <- as.matrix(d[c("y1", "y2", "y3")])
  X <- cbind(1, d$x)
  beta <- rbind(co[c("y1.(Intercept)", "y1.x")], co[c("y2.(Intercept)", "y2.x")],
                co[c("y3.(Intercept)", "y3.x")])
  sigma <- co[c("y1.sigma", "y2.sigma", "y3.sigma")]
  a <- co[c("cluster.y1", "cluster.y2", "cluster.y3")]
  b <- co[c("row.y1", "row.y2", "row.y3")]
  ref <- gaussian_cluster_loglik(y, X %*% t(beta), sigma, a, b, d$cl)
  # at the fit's estimates, cluster by cluster and in total
  expect_equal(fit$loglik, sum(ref), tolerance = 1e-8)
  expect_equal(unname(cluster_loglik(fit)), unname(ref), tolerance = 1e-8)

  # at the maximum: the normal likelihood maximised on its own
  nll <- function(p) {
    beta <- matrix(p[1:6], 3, byrow = TRUE)
    -sum(gaussian_cluster_loglik(y, X %*% t(beta), exp(p[7:9]), tanh(p[10:12]),
                                 tanh(p[13:15]), d$cl))
  }
  start <- c(t(beta), log(sigma), atanh(a), atanh(b))
  opt <- optim(start, nll, method = "BFGS",
               control = list(reltol = 1e-14, maxit = 500))
  expect_equal(fit$loglik, -opt$value, tolerance = 1e-8)
  expect_equal(unname(co), unname(c(opt$par[1:2], exp(opt$par[7]),
                                    opt$par[3:4], exp(opt$par[8]),
                                    opt$par[5:6], exp(opt$par[9]),
                                    tanh(opt$par[10:15]))),
               tolerance = 1e-4)
})

test_that("na.action decides on rows with missing covariates, not on missing responses", {
  d <- missing_cells_data()
  d$x[c(4, 20)] <- NA
  d$y1[7] <- d$y2[7] <- d$y3[7] <- NA  # a row with no response at all
  fit <- fit_bifactor(cbind(y1, y2, y3) ~ x + (1 | cl), data = d,
                      margin = "normal", n_nodes = 3, row_nodes = 3)
  expect_equal(nobs(fit), nrow(d) - 3L)
  expect_equal(fit$n_missing_cells, sum(is.na(d[-c(4, 7, 20), 1:3])))
  expect_output(print(fit), "1 rows without any response dropped")
  expect_error(fit_bifactor(cbind(y1, y2, y3) ~ x + (1 | cl), data = d,
                            margin = "normal", na.action = na.fail),
               "missing", class = "error")
  # without missing responses the fit is the complete fit it always was
  full <- missing_cells_data()
  full$y1 <- ifelse(is.na(full$y1), 0, full$y1)
  full$y2 <- ifelse(is.na(full$y2), 0, full$y2)
  full$y3 <- ifelse(is.na(full$y3), 0, full$y3)
  f1 <- fit_bifactor(cbind(y1, y2, y3) ~ x + (1 | cl), data = full,
                     margin = "normal", n_nodes = 3, row_nodes = 3)
  expect_equal(f1$n_missing_cells, 0L)
  expect_false(any(grepl("cells missing", capture.output(print(f1)))))
})

test_that("discrete responses with missing cells fit", {
  d <- missing_cells_data(11)
  d$b <- as.integer(d$y2 > -1)
  d$o <- cut(d$y3, c(-Inf, -0.5, 0.5, Inf), ordered_result = TRUE)
  fit <- fit_bifactor(list(y1 ~ x, b ~ x, o ~ 1), data = d, cluster = ~ cl,
                      margin = c("normal", "binomial", "ordinal"),
                      n_nodes = 9, row_nodes = 7)
  expect_true(is.finite(fit$loglik))
  expect_equal(fit$n_missing_cells, sum(is.na(d[c("y1", "b", "o")])))
  expect_equal(sum(cluster_loglik(fit)), fit$loglik, tolerance = 1e-7)
  # each margin is fitted on the rows where its response is observed
  expect_length(fit$margins[[2]]$d$y, sum(!is.na(d$b)))
})

test_that("with two responses the row-level parameters are set equal, or reported without standard errors", {
  d <- missing_cells_data()
  eq <- fit_bifactor(cbind(y1, y2) ~ x + (1 | cl), data = d,
                     margin = "normal", n_nodes = 3, row_nodes = 3,
                     row_equal = TRUE, control = list(reltol = 1e-12))
  co <- coef(eq)
  se <- sqrt(diag(vcov(eq)))
  expect_equal(co[["row.y1"]], co[["row.y2"]])
  expect_true(is.finite(se[["row.y1"]]) && se[["row.y1"]] == se[["row.y2"]])
  expect_equal(eq$df, 6L + 2L + 1L)
  expect_false(any(grepl("row factor is linked", eq$warnings)))
  y <- as.matrix(d[c("y1", "y2")])
  mu <- cbind(co[["y1.(Intercept)"]] + co[["y1.x"]] * d$x,
              co[["y2.(Intercept)"]] + co[["y2.x"]] * d$x)
  ref <- gaussian_cluster_loglik(y, mu, co[c("y1.sigma", "y2.sigma")],
                                 co[c("cluster.y1", "cluster.y2")],
                                 co[c("row.y1", "row.y2")], d$cl)
  expect_equal(eq$loglik, sum(ref), tolerance = 1e-8)

  expect_warning(
    free <- fit_bifactor(cbind(y1, y2) ~ x + (1 | cl), data = d,
                         margin = "normal", n_nodes = 3, row_nodes = 3,
                         control = list(reltol = 1e-12)),
    "not separately identified \\(row.y1 and row.y2")
  expect_true(all(is.na(sqrt(diag(vcov(free)))[c("row.y1", "row.y2")])))
  expect_true(all(is.finite(sqrt(diag(vcov(free)))[c("cluster.y1", "y2.x")])))
  expect_equal(free$df, eq$df)
  expect_equal(AIC(free), AIC(eq), tolerance = 1e-6)
  # only the product of the two is seen: the same maximum
  expect_equal(free$loglik, eq$loglik, tolerance = 1e-7)
  expect_equal(prod(coef(free)[c("row.y1", "row.y2")]), co[["row.y1"]]^2,
               tolerance = 1e-3)

  expect_error(fit_bifactor(cbind(y1, y2) ~ x + (1 | cl), data = d,
                            family_row = c("gaussian", "clayton"),
                            row_equal = TRUE), "row_equal")
  expect_error(fit_bifactor(cbind(y1, y2) ~ x + (1 | cl), data = d,
                            row_equal = NA), "row_equal")
})
