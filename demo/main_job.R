# Factor copula models for clustered data, on data that ship with R:
#   1. a continuous clustered response: orthodontic distance by subject
#      (nlme's Orthodont), one-factor model with a normal margin;
#   2. a binary clustered response: presence of bacteria by patient (MASS's
#      bacteria), one-factor model with an empirical margin;
#   3. several responses per row: a simulated mixed data set (continuous,
#      binary, ordinal) in clusters, bi-factor model.
# Each fits several copula families and prints a comparison table, then
# predicts the cluster factors and plots them into a PNG file (the first
# command-line argument, or talvreth-demo.png in the working directory).

library(Talvreth)

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[1] else
  Sys.getenv("TALVRETH_DEMO_PNG", "talvreth-demo.png")
started <- proc.time()[["elapsed"]]

section <- function(title) cat("\n", strrep("=", 72), "\n", title, "\n",
                                strrep("=", 72), "\n", sep = "")

## 1. Continuous: Orthodont ---------------------------------------------------
section("1. Orthodontic distance (nlme::Orthodont), 27 subjects x 4 ages")
orth <- as.data.frame(nlme::Orthodont)
orth_cmp <- compare_families(orth$distance, orth$Subject,
                             c("gaussian", "t", "frank", "clayton",
                               "clayton:180", "gumbel", "gumbel:180", "joe",
                               "plackett"),
                             margin = "normal", n_nodes = 40)
print(orth_cmp)

gauss <- attr(orth_cmp, "fits")[["gaussian"]]
est <- coef(gauss)
cat("\nGaussian one-factor fit = normal random-intercept model:\n")
cat(sprintf("  Quadrature: %s, %d nodes%s (estimated error of the log-likelihood %.1e)\n",
            gauss$quadrature$rule, gauss$quadrature$n_nodes,
            if (gauss$quadrature$rule == "adaptive") " per cluster" else "",
            gauss$quadrature_error[[gauss$quadrature$rule]]))
cat(sprintf("  Talvreth: logLik %.6f  mean %.3f  sd(subject) %.3f  sd(residual) %.3f\n",
            gauss$loglik, est[["mean"]], est[["sd"]] * abs(est[["rho"]]),
            est[["sd"]] * sqrt(1 - est[["rho"]]^2)))
if (requireNamespace("lme4", quietly = TRUE)) {
  m <- lme4::lmer(distance ~ 1 + (1 | Subject), data = orth, REML = FALSE)
  vc <- as.data.frame(lme4::VarCorr(m))
  cat(sprintf("  lme4 ML:  logLik %.6f  mean %.3f  sd(subject) %.3f  sd(residual) %.3f\n",
              as.numeric(logLik(m)), lme4::fixef(m)[[1]],
              vc$sdcor[vc$grp == "Subject"], vc$sdcor[vc$grp == "Residual"]))
} else {
  cat("  (lme4 is not installed: no comparison)\n")
}
best_orth <- attr(orth_cmp, "fits")[[1]]
cat("\nBest family by AIC:", orth_cmp$model[1], "\n")
print(summary(best_orth))
orth_pred <- predict(best_orth, type = "factor")

## 2. Binary: bacteria ---------------------------------------------------------
section("2. Bacteria present (MASS::bacteria), 50 patients, 2 to 5 visits")
bact <- MASS::bacteria
bact_cmp <- compare_families(bact$y, bact$ID,
                             c("gaussian", "frank", "clayton", "clayton:180",
                               "gumbel", "gumbel:180", "joe", "joe:180"),
                             margin = "empirical", n_nodes = 40)
print(bact_cmp)
best_bact <- attr(bact_cmp, "fits")[[1]]
cat("\nBest family by AIC:", bact_cmp$model[1], "\n")
print(summary(best_bact))
bact_pred <- predict(best_bact, type = "factor")

## 3. Bi-factor: simulated mixed responses ------------------------------------
section("3. Bi-factor model: simulated mixed responses, 60 clusters x 4 rows")
set.seed(2024)
truth_cluster <- list(pair_copula("gumbel", par = 1.8),
                      pair_copula("gaussian", par = 0.6),
                      pair_copula("gumbel", par = 1.6))
truth_row <- list(pair_copula("gaussian", par = 0.5),
                  pair_copula("frank", par = 4),
                  pair_copula("gaussian", par = 0.4))
mixed <- simulate_bifactor(60, 4, 3, truth_cluster, truth_row,
                           quantile = list(function(u) qnorm(u, 50, 10),
                                           function(u) qbinom(u, 1, 0.4),
                                           function(u) qbinom(u, 3, 0.5)))
names(mixed)[2:4] <- c("score", "passed", "grade")
cat("Truth: cluster level Gumbel 1.8 / Gaussian 0.6 / Gumbel 1.6;",
    "row level Gaussian 0.5 / Frank 4 / Gaussian 0.4\n")
responses <- mixed[c("score", "passed", "grade")]
bi_gauss <- fit_bifactor(responses, mixed$cluster, "gaussian", "gaussian",
                         n_nodes = 15)
bi_mixed <- fit_bifactor(responses, mixed$cluster,
                         c("gumbel", "gaussian", "gumbel"),
                         c("gaussian", "frank", "gaussian"), n_nodes = 15)
bi_frank <- fit_bifactor(responses, mixed$cluster, "frank", "frank",
                         n_nodes = 15)
bi_cmp <- compare_fits("Gaussian | Gaussian" = bi_gauss,
                       "Gumbel/Gaussian/Gumbel | Gaussian/Frank/Gaussian" = bi_mixed,
                       "Frank | Frank" = bi_frank)
print(bi_cmp)
best_bi <- attr(bi_cmp, "fits")[[1]]
cat("\nBest model by AIC:", bi_cmp$model[1], "\n")
print(summary(best_bi))
bi_pred <- predict(best_bi, type = "factor")
cat(sprintf("Correlation of predicted and true cluster factors: %.3f\n",
            cor(bi_pred$uniform, attr(mixed, "cluster_factors"))))

## Predicted cluster factors: plot --------------------------------------------
section("Predicted cluster factors")
orth_means <- tapply(orth$distance, as.character(orth$Subject), mean)
bact_rate <- tapply(bact$y == "y", as.character(bact$ID), mean)
cat("Orthodont, first subjects (conditional median of the factor):\n")
print(head(orth_pred), row.names = FALSE)

open_png <- function(file) {
  if (capabilities("png")) return(png(file, width = 1500, height = 520, res = 110))
  if (capabilities("cairo")) return(png(file, width = 1500, height = 520, res = 110,
                                        type = "cairo"))
  grDevices::bitmap(file, type = "png16m", width = 15, height = 5.2, res = 110)
}
open_png(png_file)
op <- par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1))
plot(orth_means[orth_pred$cluster], orth_pred$normal, pch = 19,
     col = ifelse(grepl("^M", orth_pred$cluster), "steelblue", "firebrick"),
     xlab = "Mean distance of the subject (mm)",
     ylab = "Predicted factor (normal score)",
     main = paste("Orthodont:", orth_cmp$model[1]))
legend("topleft", c("boys", "girls"), pch = 19,
       col = c("steelblue", "firebrick"), bty = "n")
plot(jitter(bact_rate[bact_pred$cluster], amount = 0.01), bact_pred$normal,
     pch = 19, col = "darkgreen",
     xlab = "Share of visits with bacteria present",
     ylab = "Predicted factor (normal score)",
     main = paste("bacteria:", bact_cmp$model[1]))
plot(attr(mixed, "cluster_factors"), bi_pred$uniform, pch = 19,
     col = "purple", xlim = c(0, 1), ylim = c(0, 1),
     xlab = "True cluster factor (simulated)",
     ylab = "Predicted cluster factor",
     main = "Bi-factor: mixed responses")
abline(0, 1, lty = 2)
par(op)
invisible(dev.off())
cat("\nPlot of the predicted cluster factors written to", png_file, "\n")
cat(sprintf("Demo finished in %.1f seconds\n",
            proc.time()[["elapsed"]] - started))
