# Item-response fits: persons x items, ordinal and binary items, one common
# factor or a common factor plus group factors.

# Latent normal scores of a Gaussian bi-factor model of items: loadings
# 'common' on the common factor and, given it, 'group' on the item's group
# factor (group[i] = 0 for an item in no group).
gaussian_item_scores <- function(n, common, group, group_of) {
  eta0 <- rnorm(n)
  eta <- matrix(rnorm(n * max(1, group_of)), n)
  sapply(seq_along(common), function(i) {
    w <- if (group_of[i] > 0)
      group[i] * eta[, group_of[i]] + sqrt(1 - group[i]^2) * rnorm(n)
    else rnorm(n)
    common[i] * eta0 + sqrt(1 - common[i]^2) * w
  })
}

# The correlation matrix of those scores.
gaussian_item_corr <- function(common, group, group_of) {
  s <- sqrt(1 - common^2)
  r <- outer(common, common) +
    outer(s * group, s * group) * outer(group_of, group_of, "==") *
      outer(group_of > 0, group_of > 0)
  diag(r) <- 1
  r
}

# Each person's probability of the responses y (category numbers; a binary
# item's 1 and 2 for failure and success, NA where missing) under Gaussian
# copulas at both levels and probit margins ('cuts': per item the limits of
# its categories on the latent normal scale): the multivariate normal
# rectangle of the observed items, with pmvnorm's error estimate.
rectangle_probabilities <- function(y, cuts, r) {
  set.seed(5)
  t(vapply(seq_len(nrow(y)), function(p) {
    obs <- which(!is.na(y[p, ]))
    lower <- vapply(obs, function(i) cuts[[i]][y[p, i]], 0)
    upper <- vapply(obs, function(i) cuts[[i]][y[p, i] + 1L], 0)
    if (length(obs) == 1L) return(c(pnorm(upper) - pnorm(lower), 0))
    v <- mvtnorm::pmvnorm(lower, upper, corr = r[obs, obs, drop = FALSE],
                          algorithm = mvtnorm::GenzBretz(maxpts = 1e5,
                                                         abseps = 1e-9,
                                                         releps = 0))
    c(v, attr(v, "error"))
  }, numeric(2)))
}

# Items cut from latent normal scores z at 'cuts' (each item's limits),
# as category numbers.
cut_items <- function(z, cuts)
  sapply(seq_len(ncol(z)), function(i) findInterval(z[, i], cuts[[i]],
                                                    left.open = TRUE))

# pmvnorm's error estimate is a Monte Carlo bound at 99 % confidence: the
# checks allow three times it, beyond any chance of a miss over a few dozen
# persons.
bound_factor <- 3

test_that("a Gaussian one-factor item fit's likelihood is each person's normal rectangle probability", {
  skip_if_not_installed("mvtnorm")
  set.seed(12)
  n <- 60
  common <- c(0.7, 0.5, 0.6, 0.5)
  z <- gaussian_item_scores(n, common, rep(0, 4), rep(0, 4))
  limits <- list(c(-Inf, -0.5, 0.4, Inf), c(-Inf, 0.2, Inf),
                 c(-Inf, -0.5, 0.4, Inf), c(-Inf, 0.2, Inf))
  y <- cut_items(z, limits)
  wide <- data.frame(q1 = y[, 1], q2 = y[, 2] == 2, q3 = factor(y[, 3]),
                     q4 = y[, 4] - 1)
  margin <- c("ordinal", "binomial", "ordinal", "binomial")
  fit <- fit_items(wide, margin = margin, n_nodes = 40)
  expect_length(fit$warnings, 0)
  # the fit's estimates on the latent scale: a binary item succeeds when
  # its score exceeds minus its intercept
  cuts <- lapply(fit$margins, function(m)
    if (m$type == "binomial") c(-Inf, -m$par[[1]], Inf) else c(-Inf, m$par, Inf))
  rho <- vapply(fit$copula_cluster, `[[`, 0, "par")
  ref <- rectangle_probabilities(y, cuts, gaussian_item_corr(rho, rep(0, 4), rep(0, 4)))
  own <- exp(cluster_loglik(fit))
  expect_true(all(abs(own - ref[, 1]) <= bound_factor * ref[, 2]),
              label = format(max(abs(own - ref[, 1]) / ref[, 2])))
  expect_equal(fit$loglik, sum(log(ref[, 1])), tolerance = 1e-7)
  expect_equal(unname(names(cluster_loglik(fit))), rownames(wide))
})

test_that("a Gaussian groups model with missing responses is the normal rectangle of the observed items", {
  skip_if_not_installed("mvtnorm")
  set.seed(13)
  n <- 40
  # two groups of three, an item in no group
  group_of <- c(1, 1, 1, 0, 2, 2, 2)
  common <- c(0.6, 0.5, 0.7, 0.6, 0.4, 0.6, 0.5)
  group <- c(0.5, 0.6, 0.4, 0, 0.7, 0.5, 0.6)
  z <- gaussian_item_scores(n, common, group, group_of)
  three <- c(-Inf, -0.5, 0.4, Inf)
  margin <- c("ordinal", "binomial", "ordinal", "ordinal", "binomial",
              "ordinal", "ordinal")
  limits <- lapply(margin, function(m) if (m == "binomial") c(-Inf, 0.2, Inf)
                   else three)
  y <- cut_items(z, limits)
  y[c(3, 7, 19), 2] <- NA
  y[c(7, 30), 5] <- NA
  y[12, -1] <- NA
  wide <- as.data.frame(y)
  names(wide) <- paste0("q", 1:7)
  wide[, margin == "binomial"] <- wide[, margin == "binomial"] - 1
  groups <- list(A = c("q1", "q2", "q3"), B = c("q5", "q6", "q7"))
  # the likelihood at parameters of the model's own (not a fit: the
  # checks need no optimisation), through the fit's layout and objective
  group_index <- Talvreth:::.items_groups(groups, names(wide))
  layout <- Talvreth:::.items_layout(wide, group_index, as.list(margin),
                                     as.list(rep("probit", 7)))
  # the margins' parameters: the ordinal cut-points as the first and the
  # logarithm of the gap; the binary intercepts minus the limits
  cut_at <- c(-0.45, 0.35)
  theta <- lapply(margin, function(m) if (m == "binomial") -0.15 else
    c(cut_at[1], log(diff(cut_at))))
  parts <- Map(function(m, th) Talvreth:::.items_part(m, layout, th),
               layout$models, theta)
  spec <- function(r) pair_copula("gaussian", par = r)
  specs_row <- lapply(seq_along(group), function(i)
    if (group_of[i] == 0) pair_copula("independence") else spec(group[i]))
  copula <- Talvreth:::.bifactor_copula_map(lapply(common, spec), specs_row,
                                            names(wide))
  objective <- Talvreth:::.bifactor_joint_objective(
    parts, copula, layout$structure, Talvreth:::.make_rule("adaptive", 30, 20))
  value <- -objective$value(c(unlist(theta), copula$start))
  cuts <- lapply(margin, function(m) if (m == "binomial") c(-Inf, 0.15, Inf)
                 else c(-Inf, cut_at, Inf))
  ref <- rectangle_probabilities(y, cuts,
                                 gaussian_item_corr(common, group, group_of))
  expect_lt(abs(value - sum(log(ref[, 1]))),
            bound_factor * sum(ref[, 2] / ref[, 1]))
  # and with every response given, the same through the data without NA
  expect_equal(layout$n_persons, n)
  expect_equal(sum(!layout$observed), 3 + 2 + 6)
})

test_that("the selection by AIC picks each item's true family", {
  set.seed(21)
  n <- 250
  # strong lower-tail dependence for two items, upper-tail for two
  specs <- list(pair_copula("clayton", par = 3), pair_copula("clayton", par = 3),
                pair_copula("gumbel", par = 2.5), pair_copula("gumbel", par = 2.5))
  d <- simulate_bifactor(n, 1, 4, specs, pair_copula("independence"),
                         quantile = function(u)
                           findInterval(u, c(0.2, 0.4, 0.6, 0.8)) + 1)
  wide <- d[, paste0("y", 1:4)]
  fit <- fit_items(wide, family = "frank", select = c("gumbel", "clayton"),
                   passes = 1, n_nodes = 15, method = "two-stage")
  expect_equal(vapply(fit$copula_cluster, `[[`, 0L, "family"),
               c(2L, 2L, 4L, 4L))
  tab <- fit$selection
  # one row per item and candidate, the current family first; the chosen
  # one has the least AIC of its item
  expect_equal(nrow(tab), 4 * 3)
  for (item in paste0("y", 1:4)) {
    rows <- tab[tab$item == item, ]
    expect_equal(sum(rows$chosen), 1)
    expect_equal(rows$AIC[rows$chosen], min(rows$AIC))
  }
  # the AIC of the candidates is that of the two-stage fits: -2 loglik + 2 df
  expect_equal(tab$AIC, -2 * tab$loglik + 2 * tab$df)
  expect_output(print(summary(fit)), "Family selection by AIC")
})

test_that("item fits stop with a clear message on unsuitable arguments", {
  wide <- data.frame(a = c(1, 2, 3, 1, 2), b = c(0, 1, 1, 0, 1),
                     c = c(2, 2, 1, 3, 1), d = c(1, 1, 2, 2, 3))
  cases <- list(
    list(args = list(wide, groups = list(G = c("a", "b", "c"), H = "d")),
         error = "group 'H' has one item"),
    list(args = list(wide, groups = list(c("a", "b"), c("b", "c"))),
         error = "item 'b' is in two groups"),
    list(args = list(wide, groups = list(c("a", "x"))),
         error = "'x' is not an item"),
    list(args = list(wide, groups = c("g", "g", "h")),
         error = "one group label per item"),
    list(args = list(wide, items = "z"), error = "no column 'z'"),
    list(args = list(wide, items = "a"), error = "at least two items"),
    list(args = list(wide, margin = "normal"),
         error = "must be \"ordinal\" or \"binomial\""),
    list(args = list(wide, margin = "binomial"),
         error = "item a must hold 0/1"),
    list(args = list(wide, link = "cloglog"),
         error = "'link' must be \"probit\" or \"logit\""),
    list(args = list(wide, family = c("gaussian", "gumbel")),
         error = "'family' must have one value for all"),
    list(args = list(wide, select = "nosuch"),
         error = "'select' must be a copula family name"),
    list(args = list(wide, select_level = "row"),
         error = "'select_level'"),
    list(args = list(wide, passes = 0), error = "'passes'"),
    list(args = list(list(1, 2)), error = "'data' must be a data frame"))
  for (case in cases)
    expect_error(do.call(fit_items, case$args), case$error, fixed = TRUE)
})

test_that("a groups fit has a person's rows per group, and warns of a group of two items", {
  set.seed(3)
  n <- 100
  z <- gaussian_item_scores(n, rep(0.6, 6), rep(0.6, 6), c(1, 1, 1, 2, 2, 2))
  wide <- as.data.frame(cut_items(z, rep(list(c(-Inf, -0.6, 0, 0.6, Inf)), 6)))
  fit <- fit_items(wide, groups = c(1, 1, 1, 2, 2, 2), n_nodes = 8,
                   row_nodes = 5, method = "two-stage")
  # no warning but the quadrature error's of so few nodes
  expect_length(grep("quadrature", fit$warnings, invert = TRUE, value = TRUE), 0)
  expect_output(print(fit), "a common factor and 2 group factors")
  # a person is a cluster of two rows (its groups), each holding every item
  expect_equal(fit$structure$n_clusters, n)
  expect_equal(nrow(fit$scores$u_upper), 2 * n)
  expect_equal(nrow(predict(fit, type = "factor")), n)
  expect_equal(fit$groups, list(`1` = c("V1", "V2", "V3"),
                                `2` = c("V4", "V5", "V6")))
  # a group of two items: only the dependence of the two given the common
  # factor is seen (the fit's warning, from the layout alone)
  groups <- Talvreth:::.items_groups(c(1, 1, 1, 1, 2, 2), names(wide))
  layout <- Talvreth:::.items_layout(wide, groups, as.list(rep("ordinal", 6)),
                                     as.list(rep("probit", 6)))
  gauss <- rep(list(pair_copula("gaussian", par = 0.5)), 6)
  expect_match(Talvreth:::.items_warnings(layout, gauss, gauss, names(wide)),
               "group '2' is linked to two items only (V5, V6)", fixed = TRUE)
  expect_length(Talvreth:::.items_warnings(
    layout, gauss, c(gauss[1:4], rep(list(pair_copula("independence")), 2)),
    names(wide)), 0)
})

test_that("the factor scores of a Gaussian groups fit are the medians of the normal posteriors", {
  skip_if_not_installed("mvtnorm")
  set.seed(3)
  n <- 100
  group_of <- c(1, 1, 1, 2, 2, 2)
  z <- gaussian_item_scores(n, rep(0.6, 6), rep(0.6, 6), group_of)
  wide <- as.data.frame(cut_items(z, rep(list(c(-Inf, -0.6, 0, 0.6, Inf)), 6)))
  fit <- fit_items(wide, groups = group_of, n_nodes = 8, row_nodes = 5,
                   method = "two-stage")
  common <- vapply(fit$copula_cluster, `[[`, 0, "par")
  group <- vapply(fit$copula_row, `[[`, 0, "par")
  r <- gaussian_item_corr(common, group, group_of)
  # the factors' normal scores with the items' latent scores: the common
  # factor loads each item by its parameter, a group's factor the items of
  # its group by sqrt(1 - common^2) times their group parameter
  load <- rbind(common, sqrt(1 - common^2) * group * (group_of == 1),
                sqrt(1 - common^2) * group * (group_of == 2))
  big <- rbind(cbind(diag(3), load), cbind(t(load), r))
  cuts <- lapply(fit$margins, function(m) c(-Inf, m$par, Inf))
  y <- cut_items(z, rep(list(c(-Inf, -0.6, 0, 0.6, Inf)), 6))
  scores <- predict(fit, type = "factor", level = 0.8)
  groups <- predict(fit, type = "group", level = 0.8)
  expect_equal(nrow(groups), 2 * n)
  set.seed(5)
  for (p in c(1, 17, 60)) {
    lower <- vapply(1:6, function(i) cuts[[i]][y[p, i]], 0)
    upper <- vapply(1:6, function(i) cuts[[i]][y[p, i] + 1L], 0)
    gb <- mvtnorm::GenzBretz(maxpts = 2e5, abseps = 1e-9, releps = 0)
    total <- mvtnorm::pmvnorm(lower, upper, corr = r, algorithm = gb)
    # P(factor f <= x | responses)
    below <- function(f, x) {
      keep <- c(f, 4:9)
      as.numeric(mvtnorm::pmvnorm(c(-Inf, lower), c(x, upper),
                       corr = big[keep, keep], algorithm = gb)) / as.numeric(total)
    }
    at <- groups[groups$person == as.character(p), ]
    for (g in 1:2) {
      expect_equal(below(g + 1, at$normal[g]), 0.5, tolerance = 2e-3)
      expect_equal(below(g + 1, at$lower_normal[g]), 0.1, tolerance = 2e-3)
      expect_equal(below(g + 1, at$upper_normal[g]), 0.9, tolerance = 2e-3)
    }
    expect_equal(below(1, scores$normal[p]), 0.5, tolerance = 2e-3)
    expect_equal(below(1, scores$upper_normal[p]), 0.9, tolerance = 2e-3)
  }
  expect_error(predict(fit_items(wide[1:3], n_nodes = 8), type = "group"),
               "no groups of items")
})
