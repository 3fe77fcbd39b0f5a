# Accuracy of the quadrature rules for the latent factors: the error of the
# one-factor negative log-likelihood (margin1factor_negloglik_grad) and of
# the bi-factor one (bifactor_negloglik) as the number of nodes grows, with
# Gauss-Legendre on (0, 1) and with Gauss-Hermite mapped through pnorm
# (gauss_hermite_unit), at the true parameters of simulated data.
#
# Cases: families Gaussian, Student t (5 df), Clayton, Clayton rotated by 180
# degrees, Gumbel, Frank, Joe; weak and strong dependence (Kendall's tau 0.3
# and 0.7; in the bi-factor model 0.3/0.3 and 0.7/0.5 at the cluster/row
# level); clusters of 4, 10 and 30 rows; continuous and binary data.
#
# References. The engines use any rule on (0, 1) unchanged, so the reference
# is the same likelihood with a fine composite rule: Gauss-Legendre panels
# on the normal scale, z in [-8.29, 8.29] (beyond, pnorm(z) rounds to 1),
# mapped to (0, 1) by pnorm with weights w * dnorm(z). A second composite
# rule with a different panel count gives the reference's own error
# ("ref_err"). For the Gaussian one-factor model with continuous data the
# exact multivariate normal log-density is printed next to it ("exact_err").
#
# Run with the installed package:
#   Rscript bench/quadrature.R            (full table, a few minutes)
#   Rscript bench/quadrature.R quick      (one-factor only)

suppressPackageStartupMessages(library(Talvreth))
args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
z_max <- 8.29

composite_rule <- function(panels, per_panel) {
  g <- gauss_legendre(per_panel)
  edges <- seq(-z_max, z_max, length.out = panels + 1L)
  width <- diff(edges)[1]
  z <- as.vector(outer(g$nodes * width, edges[-length(edges)], `+`))
  w <- rep(g$weights * width, panels) * dnorm(z)
  list(nodes = pnorm(z), weights = w / sum(w))
}

# Copula parameter for Kendall's tau.
tau_to_par <- function(family, tau) {
  switch(family,
    gaussian = , t = sin(pi * tau / 2),
    clayton = 2 * tau / (1 - tau),
    gumbel = 1 / (1 - tau),
    frank = uniroot(function(th) 1 - 4 / th + 4 / th^2 *
                      integrate(function(t) t / expm1(t), 0, th)$value - tau,
                    c(0.1, 100))$root,
    joe = uniroot(function(th) {
      k <- seq_len(20000)
      1 - 4 * sum(1 / (k * (th * k + 2) * (th * (k - 1) + 2))) - tau
    }, c(1.01, 50))$root)
}

families <- list(gaussian = c("gaussian", 0), t = c("t", 0),
                 clayton = c("clayton", 0), `clayton:180` = c("clayton", 180),
                 gumbel = c("gumbel", 0), frank = c("frank", 0),
                 joe = c("joe", 0))
make_spec <- function(name, tau) {
  f <- families[[name]]
  pair_copula(f[1], rotation = as.numeric(f[2]), par = tau_to_par(f[1], tau),
              par2 = if (f[1] == "t") 5 else 0)
}

# Binary data: y = 1 with probability 1/2; upper score 1 or 1/2.
binary_scores <- function(u) list(upper = ifelse(u > 0.5, 1, 0.5),
                                  prob = rep(0.5, length(u)))

# Exact negative log-likelihood of the Gaussian one-factor model on the
# copula scale (margin density 1): -sum over clusters of the log of the
# equicorrelated normal density of qnorm(u) over the product of dnorm.
gauss_exact <- function(u, cluster, rho) {
  r2 <- rho^2
  -sum(vapply(split(qnorm(u), cluster), function(z) {
    m <- length(z)
    a <- 1 - r2
    quad <- (sum(z^2) - r2 / (a + m * r2) * sum(z)^2) / a
    logdet <- (m - 1) * log(a) + log(a + m * r2)
    -0.5 * (logdet + quad) + 0.5 * sum(z^2)
  }, numeric(1)))
}

node_counts <- c(10, 15, 20, 25, 30, 40, 60)
rules <- list(
  legendre = function(n) gauss_legendre(n),
  hermite = function(n) { q <- gauss_hermite_unit(n); q[c("nodes", "weights")] })

fmt <- function(x) formatC(as.double(x), format = "e", digits = 1)

## One-factor model ---------------------------------------------------------
one_factor <- function() {
  set.seed(20240)
  n_clusters <- 30
  ref_fine <- composite_rule(600, 16)
  ref_check <- composite_rule(450, 12)
  rows <- list()
  cat("One-factor model, 30 clusters: |error| of the negative log-likelihood\n")
  cat("by nominal node count (Gauss-Hermite keeps", paste(vapply(node_counts,
      function(n) length(gauss_hermite_unit(n)$nodes), 0L), collapse = "/"),
      "nodes)\n\n")
  for (fam in names(families)) for (tau in c(0.3, 0.7))
    for (m in c(4, 10, 30)) for (type in c("continuous", "binary")) {
      spec <- make_spec(fam, tau)
      d <- simulate_1factor(n_clusters, m, spec)
      cont <- type == "continuous"
      if (cont) { up <- d$u; f <- rep(1, length(up)) } else {
        b <- binary_scores(d$u); up <- b$upper; f <- b$prob }
      nll <- function(q) margin1factor_negloglik_grad(
        up, f, cont, d$cluster, spec, quadrature = q)$negloglik
      ref <- nll(ref_fine)
      ref_err <- abs(nll(ref_check) - ref)
      exact_err <- if (fam == "gaussian" && cont)
        abs(gauss_exact(up, d$cluster, spec$par) - ref) else NA_real_
      err <- sapply(rules, function(r) vapply(node_counts, function(n)
        abs(nll(r(n)) - ref), 0))
      rows[[length(rows) + 1L]] <- data.frame(
        family = fam, tau = tau, size = m, data = type,
        ref_err = fmt(ref_err), exact_err = fmt(exact_err),
        GL = paste(fmt(err[, "legendre"]), collapse = " "),
        GH = paste(fmt(err[, "hermite"]), collapse = " "))
      cat(sprintf("%-11s tau %.1f size %2d %-10s ref_err %s%s\n  GL %s\n  GH %s\n",
                  fam, tau, m, type, fmt(ref_err),
                  if (is.na(exact_err)) "" else paste(" exact_err", fmt(exact_err)),
                  paste(fmt(err[, "legendre"]), collapse = " "),
                  paste(fmt(err[, "hermite"]), collapse = " ")))
      flush.console()
    }
  invisible(do.call(rbind, rows))
}

## Bi-factor model ------------------------------------------------------------
bi_counts <- c(10, 15, 20, 25, 30, 40)
bi_factor <- function() {
  set.seed(20241)
  n_clusters <- 10
  ref_fine <- composite_rule(40, 8)
  ref_check <- composite_rule(30, 8)
  cat("\nBi-factor model, 10 clusters, 2 responses (both continuous or both\n",
      "binary): |error| of the negative log-likelihood by nominal node count ",
      paste(bi_counts, collapse = "/"), "\n\n", sep = "")
  for (fam in names(families)) for (taus in list(c(0.3, 0.3), c(0.7, 0.5)))
    for (m in c(4, 10, 30)) for (type in c("continuous", "binary")) {
      s0 <- make_spec(fam, taus[1]); s1 <- make_spec(fam, taus[2])
      d <- simulate_bifactor(n_clusters, m, 2, s0, s1)
      u <- as.matrix(attr(d, "scores"))
      cont <- type == "continuous"
      if (cont) { up <- u; lo <- NULL } else {
        up <- ifelse(u > 0.5, 1, 0.5); lo <- up - 0.5 }
      nll <- function(q) bifactor_negloglik(up, lo, NULL, cont, d$cluster,
                                            s0, s1, quadrature = q)
      ref <- nll(ref_fine)
      ref_err <- abs(nll(ref_check) - ref)
      err <- sapply(rules, function(r) vapply(bi_counts, function(n)
        abs(nll(r(n)) - ref), 0))
      cat(sprintf("%-11s tau %.1f/%.1f size %2d %-10s ref_err %s\n  GL %s\n  GH %s\n",
                  fam, taus[1], taus[2], m, type, fmt(ref_err),
                  paste(fmt(err[, "legendre"]), collapse = " "),
                  paste(fmt(err[, "hermite"]), collapse = " ")))
      flush.console()
    }
}

started <- proc.time()[["elapsed"]]
one_factor()
if (!quick) bi_factor()
cat(sprintf("\nfinished in %.0f seconds\n", proc.time()[["elapsed"]] - started))
