# Numeric cluster labels that are not whole numbers and differ only beyond
# 15 significant digits (one label computed in two ways) are distinct
# clusters, grouped exactly, but factor() and the mixed-model packages
# would take them as one group: a warning names the argument and says so.

test_that("labels that differ only beyond 15 digits warn, naming the argument", {
  g <- rep(1:30, each = 2)
  two_ways <- ifelse(seq_along(g) %% 2 == 0, g * 0.1 * 3, g * 0.3)
  cases <- list(
    # labels, warns?, clusters (exact grouping)
    list(two_ways, TRUE, length(unique(two_ways))),
    list(c(1, 1 - 2^-53, 1), TRUE, 2L),
    list(g * 0.3, FALSE, 30L),
    list(c(0.5, 0.25, 0.5), FALSE, 2L),
    list(c(1e15, 1e15 + 1, 1e15), FALSE, 2L),  # whole numbers: ids
    list(as.integer(g), FALSE, 30L),
    list(as.character(two_ways), FALSE, length(unique(as.character(two_ways)))))
  for (case in cases) {
    w <- character(0)
    cs <- withCallingHandlers(cluster_structure(case[[1]]), warning = function(x) {
      w <<- c(w, conditionMessage(x))
      invokeRestart("muffleWarning")
    })
    info <- paste(head(case[[1]]), collapse = " ")
    expect_identical(length(w) > 0L, case[[2]], info = info)
    expect_identical(cs$n_clusters, as.integer(case[[3]]), info = info)
    if (case[[2]]) {
      expect_match(w, "^'cluster': ", info = info)
      expect_match(w, paste0("factor\\(\\) would group them into ",
                             nlevels(factor(case[[1]]))), info = info)
    }
  }
  expect_identical(length(unique(two_ways)), 50L)
  expect_identical(nlevels(factor(two_ways)), 30L)
})

test_that("a fit on labels computed in two ways warns and names the argument", {
  set.seed(5)
  g <- rep(1:15, each = 4)
  d <- data.frame(y = rnorm(60) + rnorm(15)[g],
                  id = ifelse(seq_along(g) %% 2 == 0, g * 0.1 * 3, g * 0.3))
  expect_warning(fit_1factor(y ~ 1, data = d, cluster = ~ id, n_nodes = 5),
                 "'cluster': .* would group them into 15")
  expect_warning(fit_1factor(d$y, d$id, n_nodes = 5),
                 "'cluster': .* would group them into 15")
})
