# Rows of several cells of one response: the two-level model of a response
# in subclusters within clusters, the rows the subclusters and their cells
# exchangeable. With Gaussian copulas and a normal margin it is the nested
# random-intercept model y = mu + u_cluster + u_sub + e: a total variance
# T = s_c^2 + s_s^2 + s_e^2 and z = (y - mu) / sqrt(T) with
# cov(z, z') = a^2 in one cluster and a^2 + (1 - a^2) b^2 in one
# subcluster, so a^2 = s_c^2 / T and b^2 = s_s^2 / (T - s_c^2).

# The log-likelihood of a normal response y (mean mu, total sd) in
# subclusters 'sub' within clusters 'cluster' under Gaussian copulas a
# (cluster level) and b (subcluster level), from the routine of rows of
# any cells, under adaptive rules for both factors.
nested_loglik <- function(y, mu, sd, a, b, cluster, sub) {
  sub <- factor(interaction(cluster, sub, drop = TRUE))
  by_sub <- order(sub)
  counts <- tabulate(sub, nlevels(sub))
  # each subcluster's cluster
  sub_cluster <- cluster[by_sub][!duplicated(sub[by_sub])]
  st <- Talvreth:::.check_cluster(as.character(sub_cluster),
                                  length(sub_cluster))
  yy <- y[by_sub]
  u <- pnorm(yy, mu[by_sub], sd)
  spec <- function(p) Talvreth:::.spec_arrays(list(pair_copula("gaussian", par = p)), 1L)
  rule <- gauss_hermite_adaptive(7)
  out <- Talvreth:::.c_bifactor_negloglik_cells(
    u, u, 1 - u, 1 - u, rep(1, length(u)), c(0L, cumsum(counts)),
    integer(length(u)), 1L, TRUE, spec(a), spec(b), st$row_index,
    st$cluster_start, st$n_clusters, rule$z, rule$weights, NA, NA, 30L,
    rule$z, rule$weights, TRUE)
  -out$negloglik + sum(dnorm(yy, mu[by_sub], sd, log = TRUE))
}

test_that("cells of one response in subclusters give the nested random-intercept likelihood", {
  skip_if_not_installed("lme4")
  fits <- list(
    pastes = list(data = lme4::Pastes, y = "strength", cluster = "batch",
                  sub = "cask"))
  # unbalanced: clusters of one to four subclusters of one to five rows
  set.seed(9)
  sizes <- list(c(3, 1), 2, c(5, 2, 4), c(1, 1, 3, 2), c(4, 3), 1, c(2, 5))
  cl <- rep(seq_along(sizes), vapply(sizes, sum, 1))
  sb <- unlist(lapply(sizes, function(s) rep(seq_along(s), s)))
  x <- rnorm(length(cl))
  y <- 2 + 0.5 * x + rnorm(length(sizes))[cl] * 0.8 +
    rnorm(1000)[as.integer(factor(paste(cl, sb)))] * 0.6 + rnorm(length(cl)) * 0.5
  fits$simulated <- list(data = data.frame(y, x, g = cl, s = sb), y = "y",
                         cluster = "g", sub = "s", x = "x")
  for (f in fits) {
    d <- f$data
    form <- stats::as.formula(paste(f$y, "~", if (is.null(f$x)) "1" else f$x,
                                    "+ (1 |", f$cluster, "/", f$sub, ")"))
    m <- suppressMessages(lme4::lmer(form, data = d, REML = FALSE))
    vc <- as.data.frame(lme4::VarCorr(m))
    s_sub <- vc$vcov[1]
    s_cl <- vc$vcov[2]
    total <- sum(vc$vcov)
    a <- sqrt(s_cl / total)
    b <- sqrt(s_sub / (total - s_cl))
    mu <- drop(lme4::getME(m, "X") %*% lme4::fixef(m))
    ll <- nested_loglik(d[[f$y]], mu, sqrt(total), a, b, d[[f$cluster]],
                        d[[f$sub]])
    expect_equal(ll, as.numeric(logLik(m)), tolerance = 1e-8)
  }
})

test_that("fit_1factor() with nested groups equals lmer(REML = FALSE) in the Gaussian case", {
  skip_if_not_installed("lme4")
  set.seed(9)
  sizes <- list(c(3, 1), 2, c(5, 2, 4), c(1, 1, 3, 2), c(4, 3), 1, c(2, 5),
                c(3, 3), c(2, 4, 1), c(5, 1))
  cl <- rep(seq_along(sizes), vapply(sizes, sum, 1))
  sb <- unlist(lapply(sizes, function(s) rep(seq_along(s), s)))
  x <- rnorm(length(cl))
  key <- as.integer(factor(paste(cl, sb)))
  y <- 2 + 0.5 * x + rnorm(length(sizes))[cl] * 0.8 +
    rnorm(max(key))[key] * 0.6 + rnorm(length(cl)) * 0.5
  sim <- data.frame(y, x, g = factor(cl), s = sb)
  cases <- list(
    list(data = lme4::Pastes, formula = strength ~ 1 + (1 | batch/cask)),
    list(data = sim, formula = y ~ x + (1 | g/s)))
  for (case in cases) {
    m <- suppressMessages(lme4::lmer(case$formula, data = case$data,
                                     REML = FALSE))
    fit <- fit_1factor(case$formula, data = case$data, margin = "normal",
                       n_nodes = 5)
    expect_s3_class(fit, "fit_nested")
    expect_equal(fit$loglik, as.numeric(logLik(m)), tolerance = 1e-6 / abs(fit$loglik))
    expect_equal(fit$df, attr(logLik(m), "df"))
    beta <- lme4::fixef(m)
    co <- coef(fit)[seq_along(beta)]
    se <- sqrt(diag(vcov(fit)))[seq_along(beta)]
    expect_equal(unname(co), unname(beta), tolerance = 1e-4)
    vc <- as.data.frame(lme4::VarCorr(m))$vcov  # subcluster, cluster, residual
    # standard errors from the observed information of the normal
    # likelihood at lme4's estimates (lme4's own are conditional on the
    # variances: the same for a balanced design)
    X <- lme4::getME(m, "X")
    yv <- lme4::getME(m, "y")
    groups <- lme4::getME(m, "flist")  # subcluster, cluster
    loglik <- function(p) {
      mu <- drop(X %*% p[seq_along(beta)])
      v <- exp(p[length(beta) + 1:3])
      sum(vapply(split(seq_along(yv), groups[[2L]]), function(i) {
        s <- v[1] * outer(groups[[1L]][i], groups[[1L]][i], "==") + v[2]
        diag(s) <- diag(s) + v[3]
        ch <- chol(s)
        z <- backsolve(ch, yv[i] - mu[i], transpose = TRUE)
        -0.5 * length(i) * log(2 * pi) - sum(log(diag(ch))) - 0.5 * sum(z^2)
      }, numeric(1)))
    }
    p <- c(beta, log(vc))
    expect_equal(loglik(p), as.numeric(logLik(m)), tolerance = 1e-10)
    se_ref <- sqrt(diag(solve(-numDeriv::hessian(loglik, p))))[seq_along(beta)]
    expect_equal(unname(se), unname(se_ref), tolerance = 1e-4)
    if (identical(case$data, lme4::Pastes))
      expect_equal(unname(se), unname(sqrt(diag(as.matrix(vcov(m))))),
                   tolerance = 1e-4)
    # the variance components from the two levels' correlations
    total <- coef(fit)[[length(beta) + 1L]]^2
    a <- coef(fit)[["cluster"]]
    b <- coef(fit)[["subcluster"]]
    expect_equal(c(a^2 * total, (1 - a^2) * b^2 * total), vc[2:1],
                 tolerance = 1e-3)
  }
  # the cluster formula spelling gives the same fit
  f2 <- fit_1factor(y ~ x, cluster = ~ g/s, data = sim, margin = "normal",
                    n_nodes = 5)
  expect_equal(f2$loglik, fit$loglik, tolerance = 1e-10)
  expect_output(print(f2), paste("Nested factor copula model:",
                                 length(unique(paste(sim$g, sim$s))),
                                 "s within 10 g"))
  expect_error(fit_1factor(y ~ x + (1 | g/s), data = sim,
                           family = c("gaussian", "independence")),
               "independent level")
  expect_error(fit_bifactor(cbind(y, x) ~ 1 + (1 | g/s), data = sim),
               "fit_1factor\\(\\) fits for one response")
})
