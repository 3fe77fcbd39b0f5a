# Factor copula models for clustered data with covariates, on data that ship
# with R's recommended packages and with lme4 and ordinal:
#   1. a continuous longitudinal response: reaction time by days of sleep
#      deprivation within subject (lme4's sleepstudy), normal margin;
#   2. an ordinal rating by temperature and contact within judge (ordinal's
#      wine), cumulative probit margin;
#   3. counts: ticks on grouse chicks by year and altitude within brood
#      (lme4's grouseticks), negative binomial margin;
#   4. a short bi-factor example: several responses per row, simulated.
# Each data set is fitted with several copula families, ranked by AIC with
# the estimated quadrature error, beside the matching mixed model. The
# pictures go into a PNG file: the first command-line argument, or
# talvreth-demo.png in the working directory.

library(Talvreth)
options(talvreth.progress = TRUE, width = 80)

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[1] else
  Sys.getenv("TALVRETH_DEMO_PNG", "talvreth-demo.png")
started <- proc.time()[["elapsed"]]

section <- function(title) cat("\n", strrep("=", 78), "\n", title, "\n",
                                strrep("=", 78), "\n", sep = "")
# One line per step, with the time since the demo started.
step <- function(...) {
  cat(sprintf("[%5.1f s] ", proc.time()[["elapsed"]] - started), ..., "\n",
      sep = "")
  flush.console()
}
# The value of 'expr' with the elapsed seconds it took as attribute "seconds".
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  attr(value, "seconds") <- proc.time()[["elapsed"]] - t0
  value
}
have <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# log c(u_i, v_k) of a pair copula, for every u_i and v_k: a length(u) x
# length(v) matrix. cond_logh_curve() of each u as a one-row cluster, with
# the independence copula at the cluster level and the copula at the row
# level under a one-node rule at v_k, is exactly log c(u, v_k).
log_copula_density <- function(u, v, copula) {
  indep <- pair_copula("independence")
  one_each <- seq_along(u)
  grid <- matrix(0.5, length(u), 1)
  vapply(v, function(vk)
    cond_logh_curve(matrix(u), is_continuous = TRUE, spec_cluster = indep,
                    spec_row = copula, grid = grid, cluster = one_each,
                    quadrature = list(nodes = vk, weights = 1))[, 1],
    numeric(length(u)))
}

print_comparison <- function(cmp, label) {
  cat("\n")
  print(cmp)
  best <- attr(cmp, "fits")[[1]]
  step(label, ": best family by AIC is ", cmp$model[1])
  invisible(best)
}

## 1. Continuous: sleepstudy --------------------------------------------------
section("1. Reaction time (lme4::sleepstudy): Reaction ~ Days, 18 subjects")
data(sleepstudy, package = "lme4")
sleep_families <- c("gaussian", "t", "clayton", "gumbel", "gumbel:180",
                    "frank")
step("fitting ", length(sleep_families), " copula families, normal margin ",
     "with mean linear in Days")
sleep_cmp <- compare_families(Reaction ~ Days, cluster = ~ Subject,
                              families = sleep_families, data = sleepstudy,
                              margin = "normal")
sleep_best <- print_comparison(sleep_cmp, "sleepstudy")
sleep_gauss <- attr(sleep_cmp, "fits")[["gaussian"]]

cat("\nThe Gaussian copula with a normal margin is the normal random-intercept",
    "\nmodel: its maximum log-likelihood is lme4's (ML, not REML).\n")
if (have("lme4")) {
  step("fitting lme4::lmer(Reaction ~ Days + (1 | Subject), REML = FALSE)")
  sleep_lmer <- timed(lme4::lmer(Reaction ~ Days + (1 | Subject),
                                 data = sleepstudy, REML = FALSE))
  cat(sprintf("  %-26s logLik %12.6f  %5.1f s\n",
              c("Talvreth, Gaussian copula", "lme4::lmer (ML)"),
              c(sleep_gauss$loglik, as.numeric(logLik(sleep_lmer))),
              c(sleep_gauss$time, attr(sleep_lmer, "seconds"))), sep = "")
  cat(sprintf("  relative difference %.1e\n",
              abs(sleep_gauss$loglik / as.numeric(logLik(sleep_lmer)) - 1)))
} else {
  cat("  (lme4 is not installed: no comparison)\n")
}
cat("\n")
print(summary(sleep_best))

## 2. Ordinal: wine -----------------------------------------------------------
section("2. Wine bitterness (ordinal::wine): rating ~ temp + contact, 9 judges")
wine <- if (have("ordinal")) {
  data(wine, package = "ordinal", envir = environment())
  wine
}
if (is.null(wine)) {
  cat("(the ordinal package is not installed: section skipped)\n")
} else {
  wine_families <- c("gaussian", "clayton", "gumbel", "frank")
  step("fitting ", length(wine_families), " copula families, cumulative ",
       "probit margin")
  wine_cmp <- compare_families(rating ~ temp + contact, cluster = ~ judge,
                               families = wine_families, data = wine,
                               margin = "ordinal", link = "probit")
  wine_best <- print_comparison(wine_cmp, "wine")
  wine_gauss <- attr(wine_cmp, "fits")[["gaussian"]]
  cat("\nThe Gaussian copula with a probit margin is the probit",
      "random-intercept model:\n")
  step("fitting ordinal::clmm(... + (1 | judge), probit, nAGQ = 25)")
  wine_clmm <- timed(ordinal::clmm(rating ~ temp + contact + (1 | judge),
                                   data = wine, link = "probit", nAGQ = 25))
  cat(sprintf("  %-26s logLik %12.6f  %5.1f s\n",
              c("Talvreth, Gaussian copula", "ordinal::clmm"),
              c(wine_gauss$loglik, as.numeric(logLik(wine_clmm))),
              c(wine_gauss$time, attr(wine_clmm, "seconds"))), sep = "")
}

## 3. Counts: grouseticks -----------------------------------------------------
section(paste("3. Ticks on grouse chicks (lme4::grouseticks):",
              "TICKS ~ YEAR + HEIGHT, 118 broods"))
data(grouseticks, package = "lme4")
grouseticks$height <- as.numeric(scale(grouseticks$HEIGHT))
cat(sprintf(paste0("The counts are overdispersed (variance %.0f for a mean of ",
                   "%.1f): a Poisson margin
(variance = mean) cannot hold ",
                   "them, a negative binomial one can.
"),
            var(grouseticks$TICKS), mean(grouseticks$TICKS)))
count_families <- c("gaussian", "clayton", "gumbel", "frank")
step("fitting ", length(count_families),
     " copula families, negative binomial margin (log link)")
grouse_cmp <- compare_families(TICKS ~ YEAR + height, cluster = ~ BROOD,
                               families = count_families, data = grouseticks,
                               margin = "negbin")
grouse_best <- print_comparison(grouse_cmp, "grouseticks")
cat("\nA copula model with a count margin is not a log-normal random",
    "intercept, but
the log-likelihoods of the same counts compare all the",
    "same (mixed models by
the Laplace approximation):\n")
grouse_rows <- list()
if (have("lme4")) {
  step("fitting lme4::glmer(poisson)")
  m <- timed(lme4::glmer(TICKS ~ YEAR + height + (1 | BROOD),
                         data = grouseticks, family = poisson))
  grouse_rows$"lme4::glmer, Poisson" <- m
}
if (have("glmmTMB")) {
  step("fitting glmmTMB(nbinom2)")
  m <- timed(glmmTMB::glmmTMB(TICKS ~ YEAR + height + (1 | BROOD),
                              data = grouseticks, family = glmmTMB::nbinom2))
  grouse_rows$"glmmTMB, negative binomial" <- m
}
cat(sprintf("  %-38s logLik %10.3f df %2d  %5.1f s\n",
            c(names(grouse_rows), paste("Talvreth,", grouse_cmp$model[1])),
            c(vapply(grouse_rows, function(m) as.numeric(logLik(m)), 0),
              grouse_best$loglik),
            c(vapply(grouse_rows, function(m) attr(logLik(m), "df"), 0),
              grouse_best$df),
            c(vapply(grouse_rows, attr, 0, "seconds"), grouse_best$time)),
    sep = "")

## 4. Bi-factor: several responses per row --------------------------------------
section("4. Bi-factor model: 3 responses per row, 50 clusters x 3 rows (simulated)")
cat("When each row carries several responses (a score, a grade, ...), the\n",
    "rows of a cluster share a cluster factor and the responses of a row a\n",
    "row factor of their own: the bi-factor model.\n", sep = "")
set.seed(2024)
truth_cluster <- list(pair_copula("gumbel", par = 1.8),
                      pair_copula("gaussian", par = 0.6),
                      pair_copula("gumbel", par = 1.6))
mixed <- simulate_bifactor(50, 3, 3, truth_cluster,
                           pair_copula("gaussian", par = 0.5),
                           quantile = list(function(u) qnorm(u, 50, 10),
                                           function(u) qnorm(u, 0, 1),
                                           function(u) qbinom(u, 3, 0.5)))
names(mixed)[2:4] <- c("score", "time", "grade")
step("fitting the bi-factor model, Gumbel/Gaussian/Gumbel | Gaussian")
bi_fit <- fit_bifactor(mixed[c("score", "time", "grade")], mixed$cluster,
                       c("gumbel", "gaussian", "gumbel"), "gaussian",
                       n_nodes = 8)
est <- coef(summary(bi_fit))
print(cbind(truth = c(1.8, 0.6, 1.6, 0.5, 0.5, 0.5), round(est[, 1:2], 3)))
cat(sprintf("log-likelihood %.3f, estimated quadrature error %.1e\n",
            bi_fit$loglik, bi_fit$quadrature_error[[1]]))
bi_pred <- cluster_factors(bi_fit)
cat(sprintf("Correlation of predicted and true cluster factors: %.3f\n",
            cor(bi_pred$uniform, attr(mixed, "cluster_factors"))))

## Pictures ---------------------------------------------------------------------
section("Pictures")
step("posterior of each subject's factor under the Gaussian fit")
sleep_factors <- cluster_factors(sleep_gauss)
sleep_post <- as.matrix(sleep_factors[c("lower_normal", "normal",
                                        "upper_normal")])
rownames(sleep_post) <- sleep_factors$cluster

open_png <- function(file, width, height) {
  if (capabilities("png")) return(png(file, width, height, res = 110))
  if (capabilities("cairo"))
    return(png(file, width, height, res = 110, type = "cairo"))
  grDevices::bitmap(file, type = "png16m", width = width / 110,
                    height = height / 110, res = 110)
}
open_png(png_file, 1500, 1150)
layout(matrix(c(1, 1, 1, 2, 2, 2,
                3, 3, 4, 4, 5, 5), 2, byrow = TRUE), heights = c(1.25, 1))
op <- par(mar = c(4.5, 4.5, 4, 1), cex.main = 1.05)

# (a) predicted subject factors with 95% intervals against lme4's
# conditional modes on the same scale (divided by the intercept's sd)
lim <- c(-3, 3)
if (exists("sleep_lmer")) {
  re <- lme4::ranef(sleep_lmer, condVar = TRUE)$Subject
  sd_b <- attr(lme4::VarCorr(sleep_lmer)$Subject, "stddev")[[1]]
  mode_z <- re[rownames(sleep_post), 1] / sd_b
  se_z <- sqrt(attr(re, "postVar")[1, 1, ])[match(rownames(sleep_post),
                                                  rownames(re))] / sd_b
  lim <- range(lim, sleep_post, mode_z - 2 * se_z, mode_z + 2 * se_z)
  plot(mode_z, sleep_post[, 2], xlim = lim, ylim = lim, asp = 1, type = "n",
       xlab = "lme4 conditional mode / sd(Subject)",
       ylab = "Talvreth: predicted factor, normal scale",
       main = "sleepstudy, Gaussian copula: subject factors (95% intervals)")
  abline(0, 1, lty = 2, col = "grey50")
  segments(mode_z - 1.96 * se_z, sleep_post[, 2], mode_z + 1.96 * se_z,
           sleep_post[, 2], col = "grey70", lwd = 3)
  segments(mode_z, sleep_post[, 1], mode_z, sleep_post[, 3],
           col = "steelblue", lwd = 1.5)
  points(mode_z, sleep_post[, 2], pch = 19, col = "steelblue")
  legend("topleft", c("Talvreth posterior: median, 95% interval",
                      "lme4: conditional mode +- 1.96 sd"),
         col = c("steelblue", "grey70"), lwd = c(1.5, 3), pch = c(19, NA),
         bty = "n", cex = 0.9)
} else {
  plot(seq_len(nrow(sleep_post)), sleep_post[, 2], ylim = lim, pch = 19,
       xlab = "subject", ylab = "predicted factor, normal scale",
       main = "sleepstudy: subject factors (95% intervals)")
  segments(seq_len(nrow(sleep_post)), sleep_post[, 1],
           seq_len(nrow(sleep_post)), sleep_post[, 3])
}

# (b) within-subject pairs of normal scores under the best non-Gaussian
# fit, with the implied density of two rows' scores (the factor integrated
# out) against the Gaussian fit's
non_gauss <- attr(sleep_cmp, "fits")[sleep_cmp$model != "gaussian"][[1]]
best_label <- sleep_cmp$model[sleep_cmp$model != "gaussian"][1]
z <- residuals(non_gauss, type = "normal")
pairs <- do.call(rbind, lapply(split(z, sleepstudy$Subject), function(s) {
  ij <- which(upper.tri(diag(length(s))), arr.ind = TRUE)
  rbind(cbind(s[ij[, 1]], s[ij[, 2]]), cbind(s[ij[, 2]], s[ij[, 1]]))
}))
grid_z <- seq(-3.5, 3.5, length.out = 71)
gl <- gauss_legendre(100)
pair_density <- function(copula) {
  # c12(u1, u2) = int c(u1, v) c(u2, v) dv, times the normal densities
  cv <- exp(log_copula_density(pnorm(grid_z), gl$nodes, copula))
  (cv %*% (gl$weights * t(cv))) * outer(dnorm(grid_z), dnorm(grid_z))
}
dens_best <- pair_density(non_gauss$copula)
dens_gauss <- pair_density(sleep_gauss$copula)
levels <- c(0.002, 0.01, 0.03, 0.06, 0.1, 0.15, 0.2)
plot(pairs, pch = 16, cex = 0.6, col = rgb(0.2, 0.2, 0.2, 0.3),
     xlim = range(grid_z), ylim = range(grid_z), asp = 1,
     xlab = "normal score of row i", ylab = "normal score of row j")
title(paste0("sleepstudy: within-subject pairs, ", best_label, " vs Gaussian"),
      line = 1.8)
contour(grid_z, grid_z, dens_gauss, levels = levels, add = TRUE,
        col = "steelblue", lwd = 1.5, drawlabels = FALSE)
contour(grid_z, grid_z, dens_best, levels = levels, add = TRUE,
        col = "firebrick", lwd = 1.5, drawlabels = FALSE)
legend("topleft", c(paste(best_label, "fit"), "Gaussian fit",
                    "pairs of rows of one subject"),
       col = c("firebrick", "steelblue", "grey40"), lwd = c(1.5, 1.5, NA),
       pch = c(NA, NA, 16), bty = "n", cex = 0.9)
mtext("contours: density of two rows' normal scores, the factor integrated out",
      side = 3, line = 0.2, cex = 0.75)

# (c)-(e) the families of each data set: AIC above the best, with the
# quadrature error of the AIC (twice that of the log-likelihood) as bars
aic_chart <- function(cmp, title) {
  k <- nrow(cmp)
  y <- rev(seq_len(k))
  unknown <- !is.finite(cmp$quadrature_error)  # drawn as open red circles
  err <- 2 * ifelse(unknown, 0, cmp$quadrature_error)
  xmax <- max(cmp$delta_AIC + err, 4)
  plot(cmp$delta_AIC, y, type = "n", xlim = c(0, xmax * 1.05),
       ylim = c(0.5, k + 0.5), yaxt = "n", xlab = "AIC - best AIC", ylab = "")
  title(title, line = 1.8)
  axis(2, at = y, labels = cmp$model, las = 1, cex.axis = 0.85)
  abline(v = 0, col = "grey60")
  abline(h = y, col = "grey92")
  shown <- err > 0.002 * xmax  # bars narrower than a point are not drawn
  arrows(pmax(cmp$delta_AIC - err, 0)[shown], y[shown],
         (cmp$delta_AIC + err)[shown], y[shown], angle = 90, code = 3,
         length = 0.04, col = "firebrick")
  points(cmp$delta_AIC, y, pch = ifelse(unknown, 1, 19), cex = 1.2,
         col = ifelse(unknown, "firebrick", "black"))
  mtext("bars: +- 2 quadrature errors (hidden when inside the point)",
        side = 3, line = 0.2, cex = 0.7)
  notes <- c(if (any(unknown)) "open red: quadrature error not estimated",
             if (length(attr(cmp, "not_fitted")))
               paste("not fitted:", paste(names(attr(cmp, "not_fitted")),
                                          collapse = ", ")))
  if (length(notes))
    mtext(notes, side = 1, line = -1.3 - 1.1 * (seq_along(notes) - 1),
          adj = 0.97, cex = 0.75, col = "firebrick")
}
par(mar = c(4.5, 9, 3, 1))
aic_chart(sleep_cmp, "sleepstudy (normal margin)")
if (!is.null(wine)) aic_chart(wine_cmp, "wine (ordinal probit)") else
  plot.new()
aic_chart(grouse_cmp, "grouseticks (counts)")
par(op)
invisible(dev.off())
cat("Pictures written to", png_file, "\n")
cat(sprintf("Demo finished in %.1f seconds\n",
            proc.time()[["elapsed"]] - started))
