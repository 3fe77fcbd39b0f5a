# Inputs that used to give a silently wrong number or misleading output: each
# case must now stop with a message naming the problem, warn with the
# reason, or give the right answer (checked against an independent
# reference where there is one).

# Fixtures, small enough for the whole table to run in seconds.
set.seed(11)
gum <- simulate_1factor(20, 4, pair_copula("gumbel", par = 2),
                        quantile = function(u) qnorm(u, 10, 2))
bin <- simulate_1factor(30, 4, pair_copula("clayton", par = 2),
                        quantile = function(u) qbinom(u, 1, 0.4))
set.seed(2)
weak <- simulate_1factor(30, 4, pair_copula("independence"), quantile = qnorm)
set.seed(3)
neg <- simulate_1factor(30, 4, pair_copula("frank", par = -6), quantile = qnorm)
set.seed(6)
two <- simulate_bifactor(15, 3, 2, pair_copula("gaussian", par = 0.6),
                         pair_copula("gaussian", par = 0.5),
                         quantile = list(qnorm, qnorm))
dates <- as.Date("2024-01-01") + bin$cluster
times <- as.POSIXct("2024-01-01 10:00:00", tz = "UTC") + 0.25 * bin$cluster
sleep <- data.frame(Reaction = round(300 + 50 * gum$y), Subject = gum$cluster)
fast <- function(y, cluster, family, ...)
  fit_1factor(y, cluster, family, n_nodes = 15, rule = "legendre", ...)
clayton_bin <- fast(bin$y, bin$cluster, "clayton")

# The discrete reproducer: probabilities up to 1e-12 above the upper score.
disc_u <- c(0.3, 0.3, 1, 1, 0.3, 1)
disc_f <- c(0.3 + 1e-12, 0.3 + 1e-12, 0.7, 0.7, 0.3 + 1e-12, 0.7)
disc_cl <- c(1, 1, 2, 2, 3, 3)
# Its gradient in theta by central differences of the likelihood written from
# the definition (helper-bifactor-reference.R), with P(Y <= y - 1) = 0 for
# the lowest category.
disc_reference_grad <- function(theta, h = 1e-5) {
  q <- gauss_legendre(10)
  nll <- function(th) ref_bifactor_nll(
    matrix(disc_u), matrix(pmax(disc_u - disc_f, 0)), NULL, FALSE, disc_cl,
    list(ref_copula("gumbel", 180, th)), list(ref_copula("independence")),
    q$nodes, q$weights)
  (nll(theta + h) - nll(theta - h)) / (2 * h)
}

cases <- list(
  # cluster labels
  list("Date labels are clusters",
       quote(cluster_structure(as.Date("2024-01-01") + c(1, 1, 2))),
       "value", function(x) x$n_clusters == 2L &&
         identical(x$cluster_start, c(0L, 2L, 3L))),
  list("POSIXct labels a quarter second apart are clusters",
       quote(cluster_structure(times)),
       "value", function(x) x$n_clusters == 30L),
  list("labels that print alike but differ are two clusters",
       quote(cluster_structure(c(1, 1 - 2^-53, 1))),
       "value", function(x) x$n_clusters == 2L && !anyDuplicated(x$levels)),
  list("a fit on Date labels is the fit on integer labels",
       quote(fast(bin$y, dates, "clayton")),
       "value", function(x) abs(x$loglik - clayton_bin$loglik) < 1e-10 &&
         x$n_clusters == 30L),
  list("no labels at all", quote(cluster_structure(integer(0))),
       "error", "'cluster' must have one entry per row"),
  list("labels in a list", quote(cluster_structure(list(1, 2))),
       "error", "'cluster' must be an atomic vector"),
  # discrete scores
  list("discrete probabilities just above the upper score",
       quote(margin1factor_negloglik_grad(
         disc_u, disc_f, FALSE, disc_cl,
         pair_copula("gumbel", rotation = 180, par = 2), quadrature = 10)),
       "value", function(x) is.finite(x$negloglik) &&
         abs(x$par_grad - disc_reference_grad(2)) < 1e-6),
  # honest fits
  list("Frank fit to negatively dependent data reports |theta|",
       quote(fast(neg$y, neg$cluster, "frank")),
       "value", function(x) coef(x)[["theta"]] > 3 &&
         all(is.finite(sqrt(diag(vcov(x))))) && !length(x$warnings)),
  list("Frank fit to independent data sits at no dependence",
       quote(fast(weak$y, weak$cluster, "frank")),
       "warning", "Frank copula is no better than independence"),
  list("Gaussian fit to independent data sits at no dependence",
       quote(fast(weak$y, weak$cluster, "gaussian")),
       "warning", "symmetric in the sign of the dependence"),
  list("FGM estimate at its bound",
       quote(fast(gum$y, gum$cluster, "fgm")),
       "warning", "at the bound 1 of the Farlie-Gumbel-Morgenstern"),
  list("a single cluster", quote(fast(gum$y, rep("a", 80), "gumbel")),
       "warning", "the data form a single cluster"),
  list("clusters of one row each", quote(fast(gum$y, seq_along(gum$y), "gaussian")),
       "warning", "every cluster has a single row"),
  list("a Hessian that is not positive definite (eigenvalues 3 and -1)",
       quote(Talvreth:::.hessian_inverse(matrix(c(1, 2, 2, 1), 2))),
       "warning", "the Hessian is not positive definite; standard errors are NA"),
  list("two responses on the row factor",
       # (a structural warning: a few iterations of the optimiser suffice)
       quote(fit_bifactor(two[c("y1", "y2")], two$cluster, n_nodes = 6,
                          rule = "legendre", control = list(maxit = 3))),
       "warning", "row-level parameters are not separately identified"),
  list("a warning of compare_families names its family",
       quote(compare_families(gum$y, gum$cluster, "fgm", n_nodes = 15,
                              rule = "legendre")),
       "warning", "^family \"fgm\": the estimate of theta .* at the bound"),
  list("an error of compare_families names its family",
       quote(compare_families(gum$y, gum$cluster, "gumbel", margin = "poisson")),
       "error", "^family \"gumbel\": 'y' must hold non-negative whole numbers"),
  # input taken the wrong way
  list("rounded reaction times keep a normal margin",
       quote(fast(sleep$Reaction, sleep$Subject, "gaussian")),
       "value", function(x) x$margin$type == "normal" &&
         any(grepl("chosen by margin = \"auto\"", capture.output(print(x))))),
  list("small whole numbers get an empirical margin",
       quote(fast(bin$y, bin$cluster, "clayton")),
       "value", function(x) x$margin$type == "empirical" &&
         grepl("whole numbers from 0 to 1", x$margin$chosen)),
  list("an unordered factor of three categories",
       quote(fast(factor(rep(c("a", "b", "c"), length.out = 80)), gum$cluster,
                  "gaussian")),
       "error", "'y' is an unordered factor .* ordered factor"),
  list("a one-column data frame as the response",
       quote(fast(sleep["Reaction"], sleep$Subject, "gaussian")),
       "error", "'y' must be a vector, not a data frame; .*d\\[\\[\"Reaction\"\\]\\]"),
  list("a one-column data frame as the cluster",
       quote(fast(sleep$Reaction, sleep["Subject"], "gaussian")),
       "error", "'cluster' must be a vector, not a data frame"),
  list("a one-column data frame of scores",
       quote(margin1factor_negloglik_grad(data.frame(u = disc_u), disc_f, FALSE,
                                          disc_cl, pair_copula("clayton", par = 1))),
       "error", "'u_upper' must be a vector, not a data frame; .*d\\$u"),
  list("a one-column data frame for the bi-factor fit",
       quote(fit_bifactor(sleep["Reaction"], sleep$Subject)),
       "error", "for one response use fit_1factor"),
  list("predict() with newdata on a fit of a response vector",
       quote(predict(clayton_bin, newdata = bin)),
       "error", "'newdata' needs a fit with a formula .* no covariates to take from 'newdata'"),
  list("predict() with n_grid", quote(predict(clayton_bin, n_grid = 5)),
       "error", "predict\\(\\) does not take 'n_grid'; the number of grid values is 'grid_size'"),
  list("summary() with an unknown argument", quote(summary(clayton_bin, digits = 3)),
       "error", "summary\\(\\) does not take 'digits'"),
  list("coef() with an unnamed argument", quote(coef(clayton_bin, 1)),
       "error", "coef\\(\\) does not take an unnamed argument"),
  list("print() of a comparison with an unknown argument",
       quote(print(compare_fits(clayton_bin), n = 3)),
       "error", "print\\(\\) does not take 'n'")
)

# Evaluates a case, keeping its warnings and its error (if any).
run_case <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(
    tryCatch(eval(expr), error = identity),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

test_that("every reproducer errs with a reason, warns with a reason, or is right", {
  for (case in cases) {
    label <- case[[1]]
    res <- run_case(case[[2]])
    failed <- inherits(res$value, "error")
    switch(case[[3]],
      error = {
        expect_true(failed, label = paste(label, "stops"))
        if (failed)
          expect_match(conditionMessage(res$value), case[[4]], label = label)
      },
      warning = {
        expect_false(failed, label = paste(label, "fits"))
        expect_true(any(grepl(case[[4]], res$warnings)),
                    label = paste0(label, " warns (got: ",
                                   paste(res$warnings, collapse = " | "), ")"))
        # a fit keeps the warning and prints it
        if (inherits(res$value, "talvreth_fit")) {
          expect_true(any(grepl(case[[4]], res$value$warnings)),
                      label = paste(label, "is recorded"))
          expect_true(any(grepl(case[[4]], capture.output(print(res$value)))),
                      label = paste(label, "is printed"))
        }
      },
      value = {
        expect_false(failed, label = paste(label, "runs"))
        if (!failed) expect_true(case[[4]](res$value), label = label)
      })
  }
})

test_that("an estimate at a bound has no standard error, the others keep theirs", {
  fit <- suppressWarnings(fast(gum$y, gum$cluster, "fgm"))
  se <- sqrt(diag(vcov(fit)))
  expect_true(is.na(se[["theta"]]))
  expect_true(all(is.finite(se[c("mean", "sd")])))
})

test_that("compare_families fits the same in several processes", {
  one <- compare_families(bin$y, bin$cluster, c("clayton", "gumbel"),
                          n_nodes = 15, rule = "legendre")
  two <- compare_families(bin$y, bin$cluster, c("clayton", "gumbel"),
                          n_nodes = 15, rule = "legendre", cores = 2)
  expect_equal(two$logLik, one$logLik)
  expect_equal(two$model, one$model)
  expect_error(compare_families(bin$y, bin$cluster, "clayton", cores = 0),
               "'cores' must be a whole number")
})

test_that("progress shows as messages when asked for, and not otherwise", {
  old <- options(talvreth.progress = TRUE)
  on.exit(options(old))
  p <- Talvreth:::.progress("fit", every = 0)
  expect_message(p$note("evaluation 3"), "^fit: evaluation 3 \\[")
  expect_message(p$done(), "^fit: done")
  options(talvreth.progress = FALSE)
  expect_silent(Talvreth:::.progress("fit")$note("evaluation 3"))
})
