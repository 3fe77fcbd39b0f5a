# A fit's adaptive rules: searched at some parameters and then held, the
# cluster rules and the row rules found with them. Held, the likelihood is a
# smooth function of the parameters, and the derivatives the engine gives
# are those of the value it gives.

test_that("row rules held reproduce the searched value, and their derivatives are the value's", {
  set.seed(21)
  n_clusters <- 25L
  g <- rep(seq_len(n_clusters), each = 4L)
  n <- length(g)
  z <- matrix(stats::rnorm(3 * n), n, 3) + stats::rnorm(n_clusters)[g]
  # a continuous response and two discrete ones (binary, three categories)
  u1 <- stats::pnorm(z[, 1], sd = sqrt(2))
  up2 <- ifelse(z[, 2] > 0, 1, 0.5)
  lo2 <- ifelse(z[, 2] > 0, 0.5, 0)
  cut3 <- cut(z[, 3], c(-Inf, -0.5, 0.7, Inf), labels = FALSE)
  cum3 <- c(0, 0.3, 0.75, 1)
  u_upper <- cbind(u1, up2, cum3[cut3 + 1L])
  u_lower <- cbind(u1, lo2, cum3[cut3])
  ns <- asNamespace("Talvreth")
  structure <- ns$.check_cluster(g, n)
  continuous <- c(TRUE, FALSE, FALSE)
  value <- function(rho, rule, grad = FALSE) {
    cl <- lapply(c(0.5, 0.4, 0.6), function(p) pair_copula("gaussian", par = p))
    rw <- lapply(rho, function(p) pair_copula("gumbel", par = p))
    ns$.bifactor_evaluate(u_upper, u_lower, matrix(1, n, 3), continuous,
                          ns$.spec_arrays(cl, 3), ns$.spec_arrays(rw, 3),
                          structure, rule, rule$row, 1 - u_upper, 1 - u_lower,
                          want_row_grad = grad)
  }
  rho <- c(1.6, 1.3, 1.9)
  rule <- ns$.make_rule("adaptive", 7L, 5L)
  searched <- value(rho, rule)$negloglik
  expect_length(rule$warm$row_centre, n * 7L)
  expect_true(all(is.finite(rule$warm$row_centre)))
  rule$warm$frozen <- TRUE
  rule$warm$hold_rows <- TRUE
  held <- value(rho, rule, grad = TRUE)
  expect_identical(held$negloglik, searched)
  # the row level's derivatives against central differences of the value
  # under the same rules
  h <- 1e-5
  for (i in 1:3) {
    up <- rho
    down <- rho
    up[i] <- up[i] + h
    down[i] <- down[i] - h
    numeric <- (value(up, rule)$negloglik - value(down, rule)$negloglik) / (2 * h)
    expect_equal(held$par_grad[3L + i], numeric, tolerance = 1e-6,
                 info = paste("row parameter", i))
  }
})
