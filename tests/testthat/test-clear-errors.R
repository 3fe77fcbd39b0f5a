# Inputs that stopped with R's internal messages, which say nothing about
# what is wrong: each call must stop with the package's own message (no
# call attached) that names the argument or the variable at fault.

clear_data <- local({
  set.seed(7)
  g <- rep(1:12, each = 4)
  n <- length(g)
  x1 <- rnorm(n)
  data.frame(g = g, x1 = x1, x2 = runif(n),
             y = 1 + 0.5 * x1 + rnorm(12)[g] + rnorm(n),
             yc = rpois(n, exp(0.3 + 0.3 * x1)))
})

test_that("bad inputs stop with a message naming the argument", {
  d <- clear_data
  big <- transform(d, y = y * 1e300)
  int64 <- d
  # a 64-bit integer column as the bit64 package stores it: doubles whose
  # bits are those of the integers, of class integer64
  int64$x2 <- structure(unlist(lapply(seq_len(nrow(d)), function(i)
    readBin(writeBin(as.integer(c(i, 0L)), raw()), "double"))),
    class = "integer64")
  cases <- list(
    list(quote(gauss_legendre(Inf)), "'n' must be a positive integer"),
    list(quote(gauss_legendre(2^31)), "'n' must be at most"),
    list(quote(gauss_hermite_unit(1e12)), "'n' must be at most"),
    list(quote(fit_1factor(y ~ x1, data = d, cluster = ~ g, n_nodes = 1e12)),
         "'n_nodes' must be at most"),
    list(quote(fit_1factor(d$y, d$g, margin = NA_character_)),
         "'margin' must be one of"),
    list(quote(fit_1factor(d$y, d$g, margin = c("normal", "t"))),
         "'margin' must be one of"),
    list(quote(fit_1factor(yc ~ x1, data = d, cluster = ~ g,
                           offset = log(x2))),
         "'offset' cannot be evaluated: object 'x2' not found.*offset\\(\\) term"),
    list(quote(fit_1factor(yc ~ x1, data = d, cluster = ~ g,
                           margin = "binomial", size = trials)),
         "'size' cannot be evaluated: object 'trials' not found"),
    list(quote(fit_1factor(y ~ x1, data = big, cluster = ~ g, family = "joe")),
         "'y' holds values too large in size"),
    list(quote(fit_1factor(y ~ x1, data = big, cluster = ~ g, margin = "t")),
         "'y' holds values too large in size"),
    list(quote(fit_1factor(y ~ x1 + x2, data = int64, cluster = ~ g)),
         "variable 'x2' is a 64-bit integer"),
    list(quote(fit_1factor(y ~ x1, data = d, cluster = ~ g,
                           cl = local({
                             cl <- parallel::makeCluster(1)
                             parallel::stopCluster(cl)
                             cl
                           }))),
         "'cl': the connection to worker 1 is closed"))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = function(e) e)
    label <- deparse(case[[1]])[1]
    expect_s3_class(e, "error")
    if (inherits(e, "error")) {
      expect_null(conditionCall(e), label = label)
      expect_match(conditionMessage(e), case[[2]], info = label)
    }
  }
})

test_that("a count far above the others fits, or warns, but never stops in R internals", {
  d <- clear_data
  d$yc <- d$yc + 1e9
  fit <- suppressWarnings(fit_1factor(yc ~ x1, data = d, cluster = ~ g,
                                      family = "independence"))
  # the independence copula is glm()'s Poisson fit
  ref <- glm(yc ~ x1, family = poisson, data = d,
             control = glm.control(epsilon = 1e-14, maxit = 100))
  expect_equal(coef(fit)[c("(Intercept)", "x1")], coef(ref), tolerance = 1e-6)
  expect_equal(fit$loglik, as.numeric(logLik(ref)), tolerance = 1e-8)
})

test_that("Newton steps on a Hessian singular to working precision fall back", {
  # a steering Hessian that is positive definite but singular to working
  # precision (condition 1e20): solve() stops where chol() does not; the
  # steps must give up (NULL) so that the caller runs the optimiser
  curv <- c(1, 1e-20)
  obj <- list(fn = function(p) sum(curv * p^2) / 2 + p[2],
              gr = function(p) curv * p + c(0, 1),
              reset = function() NULL)
  progress <- Talvreth:::.progress("test")
  expect_null(Talvreth:::.newton_near(c(1, 1), obj, NULL, progress))
})
