# Time of one evaluation of the one-factor likelihood with gradient on 1000
# clusters of 20 rows with 25 quadrature nodes, through the exported R
# function (argument checks included) and through the bare native call, next
# to one evaluation of lme4's deviance function of the same probit
# random-intercept model (25-point adaptive Gauss-Hermite) for scale. The
# two likelihoods are printed side by side at the same parameters.
#
# Run with the installed package, once per thread count:
#   OMP_NUM_THREADS=1 Rscript bench/margin1factor.R
#   OMP_NUM_THREADS=2 Rscript bench/margin1factor.R

suppressPackageStartupMessages({
  library(Talvreth)
  library(lme4)
})

time_per_call <- function(expr_fun, min_time = 2) {
  expr_fun()  # warm up
  n <- 0L
  start <- proc.time()[["elapsed"]]
  repeat {
    expr_fun()
    n <- n + 1L
    elapsed <- proc.time()[["elapsed"]] - start
    if (elapsed >= min_time && n >= 3L) break
  }
  elapsed / n
}

set.seed(1)
n_clusters <- 1000
n_rows <- 20
cluster <- rep(seq_len(n_clusters), each = n_rows)
beta <- 0.3
tau <- 0.8
latent <- beta + rnorm(n_clusters, sd = tau)[cluster] + rnorm(length(cluster))
y_binary <- as.integer(latent > 0)
z <- rnorm(n_clusters)[cluster] * 0.6 + rnorm(length(cluster)) * 0.8

rho <- tau / sqrt(1 + tau^2)
p1 <- pnorm(beta / sqrt(1 + tau^2))
u_binary <- ifelse(y_binary == 1, 1, 1 - p1)
prob_binary <- ifelse(y_binary == 1, p1, 1 - p1)
dens <- dnorm(z)
du <- cbind(mu = -dnorm(z), log_sd = -dnorm(z) * z)
dd <- cbind(mu = dens * z, log_sd = dens * (z^2 - 1))
rule <- gauss_legendre(25)
cs <- cluster_structure(cluster)

cases <- list(
  list(name = "gaussian continuous", spec = pair_copula("gaussian", par = 0.6),
       continuous = TRUE),
  list(name = "t(5) continuous", spec = pair_copula("t", par = 0.5, par2 = 5),
       continuous = TRUE),
  list(name = "gaussian binary", spec = pair_copula("gaussian", par = rho),
       continuous = FALSE),
  list(name = "t(5) binary", spec = pair_copula("t", par = 0.5, par2 = 5),
       continuous = FALSE))

threads <- Sys.getenv("OMP_NUM_THREADS", "(runtime default)")
cat("OMP_NUM_THREADS =", threads, "\n")
cat(sprintf("%-22s %14s %14s\n", "case", "R function ms", "native ms"))
for (case in cases) {
  u <- if (case$continuous) pnorm(z) else u_binary
  f <- if (case$continuous) dens else prob_binary
  r_call <- function()
    margin1factor_negloglik_grad(u, f, case$continuous, cluster, case$spec,
                                 du_dmargin = if (case$continuous) du,
                                 ddensity_dmargin = if (case$continuous) dd,
                                 quadrature = rule)
  native_call <- function()
    Talvreth:::.c_margin1factor_negloglik_grad(
      u, f, du[, 1], du[, 2], dd[, 1], dd[, 2], 2L, case$continuous,
      case$continuous, Talvreth:::.spec_arrays(case$spec, 1L),
      cs$row_index, cs$cluster_start, cs$n_clusters, rule$nodes, rule$weights)
  cat(sprintf("%-22s %14.1f %14.1f\n", case$name,
              1000 * time_per_call(r_call), 1000 * time_per_call(native_call)))
}

devfun <- glmer(y_binary ~ 1 + (1 | cluster), family = binomial("probit"),
                nAGQ = 25, devFunOnly = TRUE)
lme4_call <- function() devfun(c(tau, beta))
cat(sprintf("%-22s %14.1f %14s\n", "lme4 probit devfun",
            1000 * time_per_call(lme4_call), "-"))

ours <- margin1factor_negloglik_grad(u_binary, prob_binary, FALSE, cluster,
                                     pair_copula("gaussian", par = rho),
                                     quadrature = 100)$negloglik
cat(sprintf("negloglik at the true parameters: Talvreth (100 nodes) %.4f, lme4 %.4f\n",
            ours, lme4_call() / 2))
