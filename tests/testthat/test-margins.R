# Regression margins: scores against R's distribution functions (with other
# parametrisations and closed forms far in the tails), derivatives against
# numerical ones, and the maximum likelihood of each margin on independent
# rows against the peer packages' fits.

.margin_model <- Talvreth:::.margin_model
.margin_ml <- Talvreth:::.margin_ml
.margin_loglik <- Talvreth:::.margin_loglik

# Model data of a margin from a formula, as the fitting functions build it.
.margin_data <- function(formula, data, offset = NULL, size = NULL,
                         intercept = TRUE) {
  mf <- model.frame(formula, data)
  X <- model.matrix(formula, mf)
  if (!intercept) X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  y <- model.response(mf)
  levels <- NULL
  if (is.factor(y)) {
    levels <- levels(y)
    y <- as.integer(y)
  }
  list(y = as.numeric(y), X = X,
       offset = if (is.null(offset)) numeric(nrow(X)) else offset,
       size = size, levels = levels)
}

# Elementwise relative difference, with 'floor' as the smallest scale.
.max_rel <- function(a, b, floor = 1e-300) {
  max(abs(a - b) / pmax(abs(b), floor))
}

# A small data set of each margin, with an offset, covariates and (binomial)
# more than one trial; theta where the derivatives are checked. Rows 1 and 2
# lie far in the upper and lower tails.
.margin_cases <- function() {
  set.seed(7)
  n <- 12
  x <- seq(-1, 1, length.out = n)
  X <- cbind("(Intercept)" = 1, x = x)
  offset <- 0.2 * sin(1:n)
  d <- function(y, ...) list(y = y, X = X, offset = offset, ...)
  continuous <- function(y, margin, theta, link = NULL)
    list(margin = margin, link = link, d = d(y), theta = theta)
  y_cont <- 1 + x + rnorm(n)
  y_cont[1:2] <- c(40, -30)
  y_count <- rpois(n, 3)
  y_count[1:2] <- c(60, 0)
  list(
    continuous(y_cont, "normal", c(1, 0.5, log(1.3))),
    continuous(exp(y_cont / 10), "lognormal", c(0.1, 0.3, log(0.4))),
    continuous(y_cont, "t", c(1, 0.5, log(1.3), 0.3)),
    continuous(exp(y_cont / 10), "gamma", c(0.1, 0.3, log(2.5))),
    list(margin = "binomial", link = "probit",
         d = d(c(10, 0, rbinom(n - 2, 10, 0.4)), size = 10),
         theta = c(-0.3, 1.2)),
    list(margin = "binomial", link = "logit",
         d = d(c(1, 0, rbinom(n - 2, 1, 0.5))), theta = c(0.2, -0.8)),
    list(margin = "binomial", link = "logit",
         d = d(c(3, 0, rbinom(n - 2, 4, 0.5)), size = c(3, 5, rep(4, n - 2))),
         theta = c(4, 1)),
    list(margin = "poisson", link = NULL, d = d(y_count),
         theta = c(log(3), 0.4)),
    list(margin = "negbin", link = NULL, d = d(y_count),
         theta = c(log(3), 0.4, log(2))),
    list(margin = "ordinal", link = "probit",
         d = list(y = c(4, 1, sample(1:4, n - 2, TRUE)), X = X[, "x", drop = FALSE],
                  offset = offset, levels = c("a", "b", "c", "d")),
         theta = c(0.7, -0.5, log(0.6), log(0.9))),
    list(margin = "ordinal", link = "logit",
         d = list(y = c(3, 1, sample(1:3, n - 2, TRUE)), X = X[, "x", drop = FALSE],
                  offset = offset, levels = c("lo", "mid", "hi")),
         theta = c(-1.5, 0.1, log(1.5))))
}

.case_label <- function(cs) paste(cs$margin, cs$link, collapse = " ")

test_that("every margin's derivatives equal numerical derivatives, also in the tails", {
  skip_if_not_installed("numDeriv")
  for (cs in .margin_cases()) {
    m <- .margin_model(cs$margin, cs$link)
    m$check(cs$d)
    s <- m$scores(cs$theta, cs$d)
    value <- function(what) function(theta)
      m$scores(theta, cs$d, deriv = FALSE)[[what]]
    pairs <- if (m$discrete)
      list(c("u_upper", "du_upper"), c("u_lower", "du_lower"))
    else list(c("u", "du"), c("log_density", "dlog_density"))
    for (p in pairs) {
      # numerical derivatives of whichever of a score and its complement is
      # below 1/2 (the other loses digits to cancellation near 1)
      num <- numDeriv::jacobian(value(p[1]), cs$theta)
      num_bar <- if (p[1] != "log_density")
        -numDeriv::jacobian(value(paste0(p[1], "_bar")), cs$theta)
      if (!is.null(num_bar)) num[s[[p[1]]] > 0.5, ] <- num_bar[s[[p[1]]] > 0.5, ]
      # each entry to 1e-6 of itself (the tails keep relative precision)
      # or of the column's largest entry
      scale <- pmax(abs(num), 1e-6 * rep(apply(abs(num), 2L, max),
                                         each = nrow(num)), 1e-290)
      expect_lt(max(abs(s[[p[2]]] - num) / scale), 1e-6,
                label = paste(.case_label(cs), p[1]))
    }
    nat <- m$natural(cs$theta, cs$d)
    expect_equal(nat$jacobian,
                 numDeriv::jacobian(function(t) m$natural(t, cs$d)$est,
                                    cs$theta),
                 tolerance = 1e-8, ignore_attr = TRUE, label = .case_label(cs))
    expect_length(m$par_names(cs$d), length(cs$theta))
    expect_identical(names(nat$est), m$par_names(cs$d))
  }
})

test_that("scores on the distinct rows equal those on all rows, bit for bit", {
  scores_function <- Talvreth:::.scores_function
  distinct_rows <- Talvreth:::.distinct_rows
  same <- function(a, b, label) {
    strip <- function(s) lapply(s, function(x) if (is.null(x)) x else unname(x))
    for (deriv in c(TRUE, FALSE))
      expect_identical(strip(a(deriv)), strip(b(deriv)), label = label)
  }
  # every margin on its data (rows all distinct: the fall-back to all rows)
  # and on its rows each taken three times in shuffled order
  set.seed(3)
  for (cs in .margin_cases()) {
    m <- .margin_model(cs$margin, cs$link)
    d <- cs$d
    n <- length(d$y)
    rows <- sample(rep(seq_len(n), 3L))
    tripled <- list(y = d$y[rows], X = d$X[rows, , drop = FALSE],
                    offset = d$offset[rows],
                    size = if (length(d$size) > 1L) d$size[rows] else d$size,
                    levels = d$levels)
    expect_null(distinct_rows(d), label = .case_label(cs))
    expect_length(distinct_rows(tripled)$first, n)
    for (data in list(d, tripled))
      same(function(deriv) scores_function(m, data)(cs$theta, deriv),
           function(deriv) m$scores(cs$theta, data, deriv = deriv),
           .case_label(cs))
  }
  # rows that differ in one key only (response, covariate, offset, trials)
  # stay apart; a -0 among the keys falls back to all rows
  keys <- data.frame(y = c(1, 2, 1, 1, 1), x = c(0.5, 0.5, -0.5, 0.5, 0.5),
                     offset = c(0, 0, 0, 0.1, 0), size = c(3, 3, 3, 3, 4))
  keys <- keys[rep(1:5, each = 3), ]
  d <- list(y = keys$y, X = cbind(1, keys$x), offset = keys$offset,
            size = keys$size)
  m <- .margin_model("binomial", "logit")
  expect_identical(distinct_rows(d)$first, c(1L, 4L, 7L, 10L, 13L))
  same(function(deriv) scores_function(m, d)(c(0.3, -1), deriv),
       function(deriv) m$scores(c(0.3, -1), d, deriv = deriv), "one key")
  d$X[1:3, 2] <- -0
  d$X[4:6, 2] <- 0
  expect_null(distinct_rows(d))
})

test_that("the negative binomial size derivative equals the sum of the probabilities' derivatives", {
  # d/ds P(Y <= y) = sum_{k <= y} dnbinom(k) (digamma(k + s) - digamma(s) +
  # log(s / (s + mu)) + (mu - k) / (s + mu)), summed over the tail below 1/2
  mu <- 6.4
  size <- 1.5
  y <- c(0, 1, 3, 6, 10, 20, 40, 80)
  d <- list(y = y, X = matrix(1, length(y), 1), offset = numeric(length(y)))
  s <- .margin_model("negbin")$scores(c(log(mu), log(size)), d)
  dlog <- function(k) dnbinom(k, size = size, mu = mu) *
    (digamma(k + size) - digamma(size) + log(size / (size + mu)) +
       (mu - k) / (size + mu))
  exact <- sapply(y, function(q) {
    if (pnbinom(q, size, mu = mu) <= 0.5) sum(dlog(0:q))
    else -sum(dlog((q + 1):5000))
  })
  # theta holds log size
  expect_lt(.max_rel(s$du_upper[, 2], size * exact), 1e-9)
})

# The scores in the natural parametrisation of R's distribution functions,
# written out for each case; the margins' own code parametrises by theta.
.reference_scores <- function(cs) {
  X <- cs$d$X
  eta <- drop(X %*% cs$theta[seq_len(ncol(X))]) + cs$d$offset
  extra <- cs$theta[-seq_len(ncol(X))]
  y <- cs$d$y
  both <- function(p, ...) list(upper = p(y, ...),
                                upper_bar = p(y, ..., lower.tail = FALSE),
                                lower = p(y - 1, ...),
                                lower_bar = p(y - 1, ..., lower.tail = FALSE))
  switch(cs$margin,
    normal = list(u = pnorm(y, eta, exp(extra)),
                  u_bar = pnorm(y, eta, exp(extra), lower.tail = FALSE),
                  log_density = dnorm(y, eta, exp(extra), log = TRUE)),
    lognormal = list(u = plnorm(y, eta, exp(extra)),
                     u_bar = plnorm(y, eta, exp(extra), lower.tail = FALSE),
                     log_density = dlnorm(y, eta, exp(extra), log = TRUE)),
    t = {
      nu <- Talvreth:::.t_df(extra[2])
      z <- (y - eta) / exp(extra[1])
      list(u = pt(z, nu), u_bar = pt(-z, nu),
           log_density = dt(z, nu, log = TRUE) - extra[1])
    },
    gamma = {
      shape <- exp(extra)
      list(u = pgamma(y, shape, scale = exp(eta) / shape),
           u_bar = pgamma(y, shape, scale = exp(eta) / shape,
                          lower.tail = FALSE),
           log_density = dgamma(y, shape, scale = exp(eta) / shape,
                                log = TRUE))
    },
    binomial = {
      size <- if (is.null(cs$d$size)) 1 else cs$d$size
      p <- if (cs$link == "probit") pnorm(eta) else plogis(eta)
      c(both(pbinom, size, p), prob = list(dbinom(y, size, p)))
    },
    poisson = c(both(ppois, exp(eta)), prob = list(dpois(y, exp(eta)))),
    negbin = {
      prob <- exp(extra) / (exp(extra) + exp(eta))
      c(both(pnbinom, exp(extra), prob),
        prob = list(dnbinom(y, exp(extra), prob)))
    },
    ordinal = {
      cdf <- if (cs$link == "probit") pnorm else plogis
      alpha <- c(-Inf, cumsum(c(extra[1], exp(extra[-1]))), Inf)
      list(upper = cdf(alpha[y + 1] - eta),
           upper_bar = cdf(alpha[y + 1] - eta, lower.tail = FALSE),
           lower = cdf(alpha[y] - eta),
           lower_bar = cdf(alpha[y] - eta, lower.tail = FALSE),
           prob = cdf(alpha[y + 1] - eta) - cdf(alpha[y] - eta))
    })
}

test_that("scores equal R's distribution functions in their own parametrisation", {
  for (cs in .margin_cases()) {
    m <- .margin_model(cs$margin, cs$link)
    s <- m$scores(cs$theta, cs$d, deriv = FALSE)
    ref <- .reference_scores(cs)
    if (m$discrete) {
      ours <- s[c("u_upper", "u_upper_bar", "u_lower", "u_lower_bar", "prob")]
      # ordinal differences of distribution functions lose digits in the
      # tails: compared where the reference keeps them
      keep <- if (cs$margin == "ordinal") ref$prob > 1e-3 else TRUE
      ours$prob <- ours$prob[keep]
      ref$prob <- ref$prob[keep]
    } else {
      ours <- s[c("u", "u_bar", "log_density")]
    }
    for (k in seq_along(ours))
      expect_lt(.max_rel(ours[[k]], ref[[k]]), 1e-12,
                label = paste(.case_label(cs), names(ours)[k]))
  }
})

test_that(".where() picks yes where the test holds, else no, as element-wise assignment", {
  named <- c(a = 1.5, b = 2.5, c = 3.5)
  cases <- list(
    list(test = c(TRUE, FALSE, TRUE), yes = c(10, 20, 30), no = c(1, 2, 3)),
    list(test = c(TRUE, TRUE, TRUE), yes = c(10, 20, 30), no = c(1, 2, 3)),
    list(test = c(FALSE, FALSE, FALSE), yes = c(10, 20, 30), no = c(1, 2, 3)),
    # the type of the result is the assignment's; no's names stay, yes's
    # are not taken
    list(test = c(TRUE, TRUE, TRUE), yes = c(10, 20, 30), no = 1:3),
    list(test = c(TRUE, TRUE, TRUE), yes = 7:9, no = named),
    list(test = c(FALSE, TRUE, TRUE), yes = c(x = 10, y = 20, z = 30),
         no = named),
    list(test = c(TRUE, TRUE, TRUE), yes = c(x = 10, y = 20, z = 30),
         no = named),
    list(test = c(FALSE, FALSE, FALSE), yes = 7:9, no = named))
  for (case in cases) {
    expected <- case$no
    for (i in seq_along(case$test))
      if (case$test[i]) expected[i] <- case$yes[i]
    expect_identical(Talvreth:::.where(case$test, case$yes, case$no),
                     expected, info = deparse(case))
  }
  # NA in the test: ifelse()
  expect_identical(Talvreth:::.where(c(TRUE, NA, FALSE), c(10, 20, 30),
                                     c(1, 2, 3)), c(10, NA, 3))
})

test_that("probabilities keep their precision far in either tail", {
  # Poisson mean 6.4: P(Y = y) and P(Y > y) at 38 and 60, where P(Y <= y)
  # rounds to 1
  d <- list(y = c(38, 60, 260, 0), X = matrix(1, 4, 1), offset = numeric(4))
  s <- .margin_model("poisson")$scores(log(6.4), d, deriv = FALSE)
  expect_lt(.max_rel(s$prob, dpois(d$y, 6.4)), 1e-13)
  expect_lt(.max_rel(s$u_upper_bar, ppois(d$y, 6.4, lower.tail = FALSE)),
            1e-13)
  expect_lt(.max_rel(s$u_lower_bar, ppois(d$y - 1, 6.4, lower.tail = FALSE)),
            1e-13)
  expect_lt(s$prob[3], 1e-280)

  # binomial with success probability near 1 (and near 0): the closed forms
  # P(Y = k) = choose(n, k) p^k q^(n - k) with q = F(-eta) exactly
  eta <- c(9, 9, 9, -9, -9)
  y <- c(0, 9, 10, 10, 1)
  d <- list(y = y, X = cbind(eta), offset = numeric(5), size = 10)
  for (link in c("probit", "logit")) {
    cdf <- if (link == "probit") pnorm else plogis
    p <- cdf(eta)
    q <- cdf(-eta)
    s <- .margin_model("binomial", link)$scores(1, d, deriv = FALSE)
    prob <- choose(10, y) * p^y * q^(10 - y)
    expect_lt(.max_rel(s$prob, prob), 1e-12, label = link)
    # the distribution function and its complements as closed form sums
    sum_over <- function(from, to) sapply(seq_along(y), function(i) {
      k <- seq(from[i], to[i], length.out = max(0, to[i] - from[i] + 1))
      sum(choose(10, k) * p[i]^k * q[i]^(10 - k))
    })
    expect_lt(.max_rel(s$u_upper, sum_over(0 * y, y)), 1e-12, label = link)
    expect_lt(.max_rel(s$u_upper_bar, sum_over(y + 1, 10 + 0 * y)), 1e-12,
              label = link)
    expect_lt(.max_rel(s$u_lower, sum_over(0 * y, y - 1)), 1e-12,
              label = link)
    expect_lt(.max_rel(s$u_lower_bar, sum_over(y, 10 + 0 * y)), 1e-12,
              label = link)
    expect_lt(min(s$prob), 1e-35)
  }

  # ordinal: a middle category far in the upper tail (logit closed form
  # e^a expm1(b - a) / ((1 + e^a)(1 + e^b)) with a = eta - alpha_2,
  # b = eta - alpha_1) and the top category far in the lower tail
  d <- list(y = c(2, 3, 1), X = cbind(c(40, -40, 40)), offset = numeric(3),
            levels = c("a", "b", "c"))
  theta <- c(1, -1, log(2))  # alpha = -1, 1
  s <- .margin_model("ordinal", "logit")$scores(theta, d, deriv = FALSE)
  a <- 40 - 1
  b <- 40 + 1
  expect_lt(.max_rel(s$prob,
                     c(exp(a) * expm1(b - a) / ((1 + exp(a)) * (1 + exp(b))),
                       plogis(-40 - 1), plogis(-1 - 40))), 1e-12)
  s <- .margin_model("ordinal", "probit")$scores(theta, d, deriv = FALSE)
  middle <- integrate(dnorm, a, b, rel.tol = 1e-13, abs.tol = 0)$value
  expect_lt(.max_rel(s$prob, c(middle, pnorm(-41), pnorm(-41))), 1e-10)
})

test_that("normal scores, fitted values and quantiles follow their definitions", {
  for (cs in .margin_cases()) {
    m <- .margin_model(cs$margin, cs$link)
    s <- m$scores(cs$theta, cs$d, deriv = FALSE)
    z <- m$normal_scores(cs$theta, cs$d)
    expect_true(all(is.finite(z)), label = .case_label(cs))
    # the probability integral transform (the mid-probability for discrete
    # data) from the normal scores
    pit <- if (m$discrete) (s$u_lower + s$u_upper) / 2 else s$u
    pit_bar <- if (m$discrete) (s$u_lower_bar + s$u_upper_bar) / 2 else s$u_bar
    expect_lt(.max_rel(pnorm(z), pit), 1e-12, label = .case_label(cs))
    expect_lt(.max_rel(pnorm(z, lower.tail = FALSE), pit_bar), 1e-12,
              label = .case_label(cs))

    # fitted values and quantiles need no response (new data)
    new_data <- cs$d
    new_data$y <- NULL
    expect_identical(m$fitted(cs$theta, new_data), m$fitted(cs$theta, cs$d))

    # quantiles: the smallest y with P(Y <= y) >= p
    for (p in c(0.1, 0.5, 0.97)) {
      q <- m$quantile(p, cs$theta, new_data)
      at <- m$scores(cs$theta, within(cs$d, y <- q), deriv = FALSE)
      if (m$discrete) {
        expect_true(all(at$u_upper >= p - 1e-12), label = .case_label(cs))
        expect_true(all(at$u_lower < p), label = .case_label(cs))
      } else {
        expect_lt(max(abs(at$u - p)), 1e-10, label = .case_label(cs))
      }
    }
  }

  # fitted means against sums over the distribution
  cases <- .margin_cases()
  pick <- function(margin) Filter(function(cs) cs$margin == margin, cases)
  cs <- pick("negbin")[[1]]
  m <- .margin_model("negbin")
  mu <- m$fitted(cs$theta, cs$d)
  grid <- 0:2000
  d_grid <- function(i) list(y = grid, X = cs$d$X[rep(i, length(grid)), ],
                             offset = rep(cs$d$offset[i], length(grid)))
  expect_equal(mu[3], sum(grid * m$scores(cs$theta, d_grid(3),
                                          deriv = FALSE)$prob),
               tolerance = 1e-10)
  cs <- pick("ordinal")[[1]]
  m <- .margin_model("ordinal", "probit")
  f <- m$fitted(cs$theta, cs$d)
  probs <- sapply(1:4, function(k)
    m$scores(cs$theta, within(cs$d, y <- rep(k, length(y))),
             deriv = FALSE)$prob)
  expect_equal(attr(f, "probabilities"), probs, tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_equal(as.numeric(f), drop(probs %*% 1:4), tolerance = 1e-12)
  cs <- pick("lognormal")[[1]]
  m <- .margin_model("lognormal")
  mean_1 <- integrate(function(y) y * exp(m$scores(
    cs$theta, list(y = y, X = cs$d$X[rep(1, length(y)), ],
                   offset = rep(cs$d$offset[1], length(y))),
    deriv = FALSE)$log_density), 0, Inf, rel.tol = 1e-10)$value
  expect_equal(m$fitted(cs$theta, cs$d)[1], mean_1, tolerance = 1e-8)
})

# ---- maximum likelihood against the peers ----------------------------------

# The margin's maximum likelihood from a start away from the peer's
# estimates (theta + 0.1), and its start(): both equal to the peer's
# estimates 'est' (on the reported scale) and log-likelihood 'loglik'.
.expect_peer_ml <- function(m, d, est, loglik, label, tolerance = 1e-6) {
  start <- m$start(d)
  ml <- .margin_ml(m, d, start + 0.1)
  for (theta in list(start, ml)) {
    expect_equal(m$natural(theta, d)$est, est, tolerance = tolerance,
                 ignore_attr = TRUE, label = label)
    expect_equal(.margin_loglik(m$scores(theta, d, deriv = FALSE)),
                 loglik, tolerance = 1e-9, label = label)
  }
}

test_that("normal and lognormal margins equal lm()", {
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4", envir = environment())
  offset <- 3 * cos(seq_len(nrow(sleepstudy)))
  fit <- lm(Reaction ~ Days + offset(offset), sleepstudy)
  d <- .margin_data(Reaction ~ Days, sleepstudy, offset = offset)
  sigma <- sqrt(mean(residuals(fit)^2))
  .expect_peer_ml(.margin_model("normal"), d, c(coef(fit), sigma),
                  as.numeric(logLik(fit)), "normal")
  fit <- lm(log(Volume) ~ log(Girth), trees)
  d <- .margin_data(Volume ~ log(Girth), trees)
  .expect_peer_ml(.margin_model("lognormal"), d,
                  c(coef(fit), sqrt(mean(residuals(fit)^2))),
                  as.numeric(logLik(fit)) - sum(log(trees$Volume)),
                  "lognormal")
})

test_that("binomial margins equal glm() with both links, trials and an offset", {
  skip_if_not_installed("lme4")
  data(VerbAgg, package = "lme4", envir = environment())
  verb <- VerbAgg[seq(1, nrow(VerbAgg), by = 5), ]
  verb$r2 <- as.integer(verb$r2 == "Y")
  fit <- glm(r2 ~ btype + situ, binomial("probit"), verb)
  .expect_peer_ml(.margin_model("binomial", "probit"),
                  .margin_data(r2 ~ btype + situ, verb), coef(fit),
                  as.numeric(logLik(fit)), "VerbAgg probit")

  data(cbpp, package = "lme4", envir = environment())
  offset <- 0.1 * as.integer(cbpp$herd)
  fit <- glm(cbind(incidence, size - incidence) ~ period + offset(offset),
             binomial("logit"), cbpp)
  # glm's log-likelihood of grouped data includes log choose(size, y)
  .expect_peer_ml(.margin_model("binomial", "logit"),
                  .margin_data(incidence ~ period, cbpp, offset = offset,
                               size = cbpp$size),
                  coef(fit), as.numeric(logLik(fit)), "cbpp logit")
  fit <- glm(cbind(incidence, size - incidence) ~ period, binomial("probit"),
             cbpp)
  .expect_peer_ml(.margin_model("binomial", "probit"),
                  .margin_data(incidence ~ period, cbpp, size = cbpp$size),
                  coef(fit), as.numeric(logLik(fit)), "cbpp probit")
})

test_that("count margins equal glm() and MASS::glm.nb() with an offset", {
  skip_if_not_installed("MASS")
  data(Insurance, package = "MASS", envir = environment())
  offset <- log(Insurance$Holders)
  fit <- glm(Claims ~ District + Age + offset(offset), poisson, Insurance)
  d <- .margin_data(Claims ~ District + Age, Insurance, offset = offset)
  .expect_peer_ml(.margin_model("poisson"), d, coef(fit),
                  as.numeric(logLik(fit)), "Insurance Poisson")

  skip_if_not_installed("lme4")
  data(grouseticks, package = "lme4", envir = environment())
  fit <- MASS::glm.nb(TICKS ~ YEAR + HEIGHT, grouseticks,
                      control = glm.control(epsilon = 1e-12, maxit = 100))
  d <- .margin_data(TICKS ~ YEAR + HEIGHT, grouseticks)
  .expect_peer_ml(.margin_model("negbin"), d, c(coef(fit), fit$theta),
                  as.numeric(logLik(fit)), "grouseticks negbin",
                  tolerance = 1e-5)
})

test_that("ordinal margins equal ordinal::clm() with both links", {
  skip_if_not_installed("ordinal")
  data(wine, package = "ordinal", envir = environment())
  d <- .margin_data(rating ~ temp + contact, wine, intercept = FALSE)
  for (link in c("probit", "logit")) {
    fit <- ordinal::clm(rating ~ temp + contact, data = wine, link = link,
                        control = ordinal::clm.control(gradTol = 1e-10))
    m <- .margin_model("ordinal", link)
    expect_identical(m$par_names(d)[-(1:2)], names(fit$alpha))
    .expect_peer_ml(m, d, c(fit$beta, fit$alpha), as.numeric(logLik(fit)),
                    paste("wine", link))
    # without covariates the cut-points are the quantiles of the cumulative
    # frequencies
    d0 <- .margin_data(rating ~ 1, wine, intercept = FALSE)
    freq <- cumsum(table(wine$rating))[1:4] / nrow(wine)
    quantile <- if (link == "probit") qnorm else qlogis
    .expect_peer_ml(m, d0, quantile(freq),
                    sum(table(wine$rating) * log(prop.table(table(wine$rating)))),
                    paste("wine without covariates", link))
  }
})

test_that("Student t and gamma margins equal the peers' maximum likelihood", {
  skip_if_not_installed("glmmTMB")
  fit <- glmmTMB::glmmTMB(dist ~ speed, cars, family = glmmTMB::t_family())
  .expect_peer_ml(.margin_model("t"), .margin_data(dist ~ speed, cars),
                  c(glmmTMB::fixef(fit)$cond, sigma(fit),
                    glmmTMB::family_params(fit)),
                  as.numeric(logLik(fit)), "cars t", tolerance = 1e-5)
  skip_if_not_installed("MASS")
  # glm's estimates of beta are the maximum likelihood whatever the shape;
  # MASS::gamma.shape() the maximum likelihood of the shape given them
  fit <- glm(Volume ~ log(Girth) + log(Height), Gamma("log"), trees,
             control = glm.control(epsilon = 1e-12))
  shape <- MASS::gamma.shape(fit, it.lim = 100, eps.max = 1e-10)$alpha
  mu <- fitted(fit)
  .expect_peer_ml(.margin_model("gamma"),
                  .margin_data(Volume ~ log(Girth) + log(Height), trees),
                  c(coef(fit), shape),
                  sum(dgamma(trees$Volume, shape, rate = shape / mu,
                             log = TRUE)), "trees gamma")
})

test_that("check() stops with a message naming the argument", {
  X <- cbind("(Intercept)" = 1, x = c(0.1, 0.5, 0.3, 0.9))
  base <- list(y = c(0, 1, 1, 0), X = X, offset = numeric(4))
  cases <- list(
    list("normal", list(y = c(1, NA, 2, 3)), "'y'"),
    list("normal", list(y = rep(2, 4)), "'y' must take"),
    list("normal", list(offset = 1:2), "'offset'"),
    list("normal", list(X = X[1:3, ]), "'data'"),
    list("normal", list(X = cbind(X, 2 * X[, 2])), "'data'.*collinear"),
    list("normal", list(size = 3), "'size'"),
    list("lognormal", list(y = c(1, 0, 2, 3)), "'y' must be positive"),
    list("gamma", list(y = c(1, -1, 2, 3)), "'y' must be positive"),
    list("binomial", list(y = c(0, 2, 1, 0)), "'y'.*0 or 1"),
    list("binomial", list(y = c(0, 2, 1, 0), size = 1.5), "'size'"),
    list("binomial", list(y = c(0, 4, 1, 0), size = c(3, 3, 3, 3)), "'y'"),
    list("binomial", list(y = c(1, 1, 1, 1)), "'y' must hold both"),
    list("poisson", list(y = c(0, 1.5, 1, 0)), "'y'.*whole"),
    list("negbin", list(y = c(0, -1, 1, 0)), "'y'.*whole"),
    list("poisson", list(y = c(0, 0, 0, 0)), "'y' must not be all zero"),
    list("ordinal", list(y = c(1, 2, 3, 1), X = X[, 2, drop = FALSE],
                         levels = c("a", "b", "c", "d")), "'y' never takes"),
    list("ordinal", list(y = c(1, 2, 3, 1), X = X,
                         levels = c("a", "b", "c")), "'data'.*intercept"),
    list("ordinal", list(y = c(1, 2, 3, 1),
                         X = cbind(a = c(1, 0, 1, 0), b = c(0, 1, 0, 1)),
                         levels = c("a", "b", "c")), "'data'.*constant"),
    list("ordinal", list(y = c(1, 2, 4, 1), X = X[, 2, drop = FALSE],
                         levels = c("a", "b", "c")), "'y' must hold"))
  for (cs in cases) {
    d <- modifyList(base, cs[[2]])
    expect_error(.margin_model(cs[[1]])$check(d), cs[[3]],
                 label = paste(cs[[1]], cs[[3]]))
  }
  expect_error(.margin_model("weibull"), "'margin'")
  expect_error(.margin_model("poisson", "logit"), "'link'")
  expect_error(.margin_model("binomial", "cloglog"), "'link'")
})
