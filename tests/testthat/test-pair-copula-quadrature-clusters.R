# Pair copulas, the quadrature rule and the cluster structure that the
# exported functions hand to the native routines.

test_that("gauss_legendre integrates polynomials of degree 2n - 1 exactly", {
  for (n in c(1, 2, 5, 25, 40)) {
    q <- gauss_legendre(n)
    expect_length(q$nodes, n)
    expect_true(all(q$nodes > 0 & q$nodes < 1))
    expect_equal(sum(q$weights), 1, tolerance = 1e-14)
    for (k in 0:(2 * n - 1))
      expect_equal(sum(q$weights * q$nodes^k), 1 / (k + 1), tolerance = 1e-12,
                   info = sprintf("n = %d, degree %d", n, k))
  }
  # known 2-point rule on (0, 1): nodes 1/2 -+ 1/(2 sqrt(3))
  q <- gauss_legendre(2)
  expect_equal(q$nodes, 0.5 + c(-1, 1) / (2 * sqrt(3)), tolerance = 1e-15)
  # symmetric about 1/2
  q <- gauss_legendre(25)
  expect_equal(q$nodes + rev(q$nodes), rep(1, 25), tolerance = 1e-15)
})

test_that("cluster_structure groups rows by cluster with 0-based indices", {
  cs <- cluster_structure(c("b", "a", "b", "c", "a"))
  expect_identical(cs$levels, c("b", "a", "c"))
  expect_identical(cs$n_clusters, 3L)
  expect_identical(cs$cluster_start, c(0L, 2L, 4L, 5L))
  expect_identical(cs$row_index, c(0L, 2L, 1L, 4L, 3L))
  cs <- cluster_structure(factor(c(2, 2, 1), levels = c(1, 2, 3)))
  expect_identical(cs$n_clusters, 2L)
})

# The grouping written out row by row: each row joins the first cluster
# whose label equals its own (==, so 0 and -0 are one label), clusters in
# order of first appearance, rows of each in their order.
reference_groups <- function(x) {
  values <- if (is.factor(x)) as.integer(x) else as.vector(unclass(x))
  first <- values[0]
  id <- integer(length(values))
  for (i in seq_along(values)) {
    k <- which(first == values[i])
    if (!length(k)) {
      first <- c(first, values[i])
      k <- length(first)
    }
    id[i] <- k
  }
  rows <- lapply(seq_along(first), function(k) which(id == k))
  list(row_index = unlist(rows) - 1L,
       cluster_start = c(0L, cumsum(lengths(rows))),
       n_clusters = length(first))
}

test_that("cluster_structure groups sorted, shuffled and typed labels alike", {
  set.seed(11)
  cases <- list(
    "sorted factor" = factor(rep(1:40, each = 3)),
    "factor, levels reversed" = factor(rep(c("a", "b", "c"), 2:4), levels = c("c", "b", "a")),
    "factor, unused levels" = factor(rep(2:4, each = 2), levels = 1:9),
    "factor, shuffled" = factor(sample(rep(letters[1:5], 3))),
    "codes from 1" = rep(1:25, times = rep(1:5, 5)),
    "codes with gaps" = rep(c(2L, 5L, 6L), each = 2),
    "codes beyond n" = rep(c(7L, 100L), each = 2),
    "negative codes" = rep(c(-3L, 0L, 4L), each = 3),
    "largest integers" = .Machine$integer.max - c(2L, 2L, 1L, 0L),
    "integers in runs, unsorted" = rep(c(3L, 1L, 2L), each = 2),
    "integers interleaved" = sample(rep(1:6, 4)),
    "sorted doubles" = rep(c(0.5, 1, 1 + 2^-52, 7), each = 2),
    "zero and minus zero" = c(-0, 0, -0, 1, 1),
    "infinite labels" = c(-Inf, -Inf, 0, Inf),
    "dates" = as.Date("2024-03-01") + c(0, 0, 3, 3, 3, 10),
    "times, unsorted" = as.POSIXct("2024-03-01", tz = "UTC") + c(5, 0, 5, 0.5),
    "text" = c("b", "a", "b", "c", "a"),
    "logical" = c(TRUE, FALSE, TRUE),
    "named integers" = c(a = 1L, b = 1L, c = 2L),
    "one row" = 7
  )
  for (name in names(cases)) {
    # (doubles that print alike warn: factor() would join them)
    cs <- suppressWarnings(cluster_structure(cases[[name]]))
    ref <- reference_groups(cases[[name]])
    expect_identical(cs[c("row_index", "cluster_start", "n_clusters")],
                     lapply(ref, as.integer), info = name)
  }
  # labels of the clusters in order of appearance
  expect_identical(cluster_structure(cases[["factor, levels reversed"]])$levels,
                   c("a", "b", "c"))
  expect_identical(cluster_structure(cases[["codes with gaps"]])$levels,
                   c("2", "5", "6"))
  expect_identical(suppressWarnings(cluster_structure(cases[["sorted doubles"]]))$levels,
                   sprintf("%.17g", c(0.5, 1, 1 + 2^-52, 7)))
  expect_identical(cluster_structure(cases[["dates"]])$levels,
                   c("2024-03-01", "2024-03-04", "2024-03-11"))
  for (x in list(factor(c("a", NA, "a")), c(1L, 1L, NA), c(2, NaN), c("a", NA)))
    expect_error(cluster_structure(x), "'cluster' must not contain missing values")
})

test_that("pair_copula accepts names and codes and checks domains and rotations", {
  s <- pair_copula("Clayton", rotation = 90, par = 2)
  expect_s3_class(s, "pair_copula")
  expect_identical(s$family, 2L)
  expect_identical(s$rotation, 90L)
  expect_identical(pair_copula(4, par = 1.5)$name, "gumbel")
  expect_identical(pair_copula("independence")$family, 10L)
  expect_output(print(pair_copula("t", par = 0.3, par2 = 5)), "Student t")

  bad <- list(
    list(args = list("nosuch", par = 1), error = "unknown copula family"),
    list(args = list(11, par = 1), error = "code must be an integer from 0 to 10"),
    list(args = list("gaussian", par = 1), error = "correlation 'par' must lie in \\(-1, 1\\)"),
    list(args = list("t", par = 0.5, par2 = 0), error = "degrees of freedom"),
    list(args = list("t", par = 0.5, par2 = 0.4), error = "'par2' must lie in \\[1, 1e6\\]"),
    list(args = list("t", par = 0.5, par2 = 0.99), error = "'par2' must lie in \\[1, 1e6\\]"),
    list(args = list("t", par = 0.5, par2 = 2e6), error = "'par2' must lie in \\[1, 1e6\\]"),
    list(args = list("plackett", par = 1e-21), error = "Plackett 'par' must lie in \\[1e-20, 1e20\\]"),
    list(args = list("plackett", par = 1e21), error = "Plackett 'par' must lie in \\[1e-20, 1e20\\]"),
    list(args = list("clayton", par = 0), error = "Clayton 'par' must lie in \\(0, 200\\]"),
    list(args = list("clayton", par = 201), error = "Clayton 'par' must lie in \\(0, 200\\]"),
    list(args = list("frank", par = 0), error = "Frank 'par' must be non-zero"),
    list(args = list("frank", par = -801), error = "Frank 'par' must lie in \\[-800, 800\\]"),
    list(args = list("gumbel", par = 0.5), error = "Gumbel 'par' must lie in \\[1, 100\\]"),
    list(args = list("gumbel", par = 100.5), error = "Gumbel 'par' must lie in \\[1, 100\\]"),
    list(args = list("joe", par = 0.9), error = "Joe 'par' must lie in \\[1, 100\\]"),
    list(args = list("joe", par = 1e3), error = "Joe 'par' must lie in \\[1, 100\\]"),
    list(args = list("galambos", par = 150), error = "Galambos 'par' must lie in \\(0, 100\\]"),
    list(args = list("huesler-reiss", par = 0), error = "Huesler-Reiss 'par' must lie in \\(0, 100\\]"),
    list(args = list("fgm", par = 1.5), error = "must lie in \\[-1, 1\\]"),
    list(args = list("clayton", rotation = 45, par = 1), error = "'rotation' must be one of"),
    list(args = list("frank", rotation = 90, par = 1), error = "Frank family takes rotation 0 only"),
    list(args = list("gaussian", rotation = 180, par = 0.2), error = "takes rotation 0 only"),
    list(args = list("clayton", par = NA_real_), error = "'par' must be one finite number"),
    list(args = list(c("clayton", "frank"), par = 1), error = "single family")
  )
  for (case in bad)
    expect_error(do.call(pair_copula, case$args), case$error, info = case$error)
})
