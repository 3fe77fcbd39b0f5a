test_that("a group of two items reports its group-level parameters without standard errors", {
  set.seed(4)
  n <- 80
  z0 <- rnorm(n)
  g <- rnorm(n)
  lat <- cbind(0.6 * z0 + 0.5 * g, 0.5 * z0 + 0.6 * g, 0.7 * z0, 0.6 * z0,
               0.5 * z0) + matrix(rnorm(n * 5, sd = 0.6), n)
  wide <- as.data.frame(lapply(1:5, function(j)
    as.integer(cut(lat[, j], c(-Inf, -0.5, 0.4, Inf)))))
  names(wide) <- paste0("q", 1:5)
  wide$q4[c(2, 9)] <- NA
  fit <- suppressWarnings(fit_items(wide, groups = list(A = c("q1", "q2")),
                                    n_nodes = 6, row_nodes = 5))
  expect_match(fit$warnings, "linked to two items only (q1, q2)", fixed = TRUE,
               all = FALSE)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(is.na(se[c("row.q1", "row.q2")])))
  expect_true(all(is.finite(se[paste0("cluster.q", 1:5)])))
})
