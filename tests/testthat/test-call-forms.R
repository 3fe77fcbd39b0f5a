# The fits call the one-factor routines through their ".Call" forms, which
# read R's vectors in place and walk the chunks of clusters themselves. They
# must give what the ".C" routines give on the same arguments, in one chunk
# and in many, with the centres and scales given left as they are.

# Clusters of unequal sizes whose rows are not adjacent.
call_form_fixture <- function() {
  set.seed(7)
  sizes <- c(1, 6, 3, 11, 2, 5, 8, 4, 1, 7)
  cluster <- sample(rep(seq_along(sizes), sizes))
  n <- length(cluster)
  z <- 0.7 * rnorm(length(sizes))[cluster] + sqrt(0.51) * rnorm(n)
  y <- findInterval(z, c(-0.4, 0.6))  # three categories
  cuts <- c(0, pnorm(c(-0.4, 0.6)), 1)
  list(structure = cluster_structure(cluster), z = z,
       u_cont = pnorm(z), f_cont = dnorm(z),
       du = cbind(-dnorm(z), -z * dnorm(z)),
       ddensity = cbind(z * dnorm(z), (z^2 - 1) * dnorm(z)),
       u_disc = cuts[y + 2L], f_disc = cuts[y + 2L] - cuts[y + 1L],
       u_bar = 1 - cuts[y + 2L])
}

# The ".C" routine on all clusters in one call, as a reference.
dot_c_fixed <- function(d, continuous, n_par, spec, rule) {
  u <- if (continuous) d$u_cont else d$u_disc
  f <- if (continuous) d$f_cont else d$f_disc
  s <- d$structure
  out <- .C(Talvreth:::C_margin1factor_negloglik_grad,
            u, f, d$du[, 1], d$du[, 2], d$ddensity[, 1], d$ddensity[, 2],
            double(1), as.integer(n_par), as.integer(continuous),
            as.integer(n_par > 0), as.integer(spec$family),
            as.integer(spec$rotation), as.double(spec$par),
            as.double(spec$par2), as.integer(s$row_index),
            as.integer(s$cluster_start), as.integer(s$n_clusters),
            rule$nodes, rule$weights, length(rule$nodes),
            negloglik = double(1), margin_grad = double(2),
            par_grad = double(1))
  out[c("negloglik", "margin_grad", "par_grad")]
}

dot_c_adaptive <- function(d, continuous, n_par, spec, rule, centre, scale,
                           max_newton) {
  u <- if (continuous) d$u_cont else d$u_disc
  f <- if (continuous) d$f_cont else d$f_disc
  s <- d$structure
  n <- length(u)
  out <- .C(Talvreth:::C_margin1factor_negloglik_grad_adaptive,
            u, f, d$du[, 1], d$du[, 2], d$ddensity[, 1], d$ddensity[, 2],
            if (continuous) double(1) else d$u_bar,
            as.integer(n_par), as.integer(continuous), as.integer(n_par > 0),
            as.integer(spec$family), as.integer(spec$rotation),
            as.double(spec$par), as.double(spec$par2),
            as.integer(s$row_index), as.integer(s$cluster_start),
            as.integer(s$n_clusters), rule$z, rule$weights,
            length(rule$z), centre = as.double(centre),
            scale = as.double(scale), as.integer(max_newton),
            negloglik = double(1), margin_grad = double(2),
            par_grad = double(1), 1L, row_grad_upper = double(n),
            row_grad_lower = double(n), NAOK = TRUE)
  out[c("negloglik", "margin_grad", "par_grad", "centre", "scale",
        "row_grad_upper", "row_grad_lower")]
}

with_chunk_work <- function(work, expr) {
  old <- options(talvreth.chunk_work = work)
  on.exit(options(old))
  expr
}

test_that("the .Call forms give what the .C routines give", {
  d <- call_form_fixture()
  s <- d$structure
  legendre <- gauss_legendre(15)
  hermite <- gauss_hermite_adaptive(9)
  cases <- list(
    list("binary-like, Gaussian", FALSE, 0L, pair_copula("gaussian", par = 0.6)),
    list("discrete, Student t", FALSE, 0L, pair_copula("t", par = 0.5, par2 = 5)),
    list("continuous, Gumbel, two margin parameters", TRUE, 2L,
         pair_copula("gumbel", rotation = 180, par = 1.7)),
    list("continuous, Gaussian, one margin parameter", TRUE, 1L,
         pair_copula("gaussian", par = 0.4)),
    list("continuous, Frank, no margin gradient", TRUE, 0L,
         pair_copula("frank", par = 3)))
  # Inf: one chunk; 1: every cluster its own chunk; 300: chunks of several
  # clusters
  for (case in cases) for (work in c(Inf, 1, 300)) {
    info <- paste(case[[1]], "with chunk work", work)
    continuous <- case[[2]]
    n_par <- case[[3]]
    spec <- case[[4]]
    u <- if (continuous) d$u_cont else d$u_disc
    f <- if (continuous) d$f_cont else d$f_disc

    fixed <- with_chunk_work(work, Talvreth:::.c_margin1factor_negloglik_grad(
      u, f, d$du[, 1], d$du[, 2], d$ddensity[, 1], d$ddensity[, 2], n_par,
      continuous, n_par > 0, spec, s$row_index, s$cluster_start,
      s$n_clusters, legendre$nodes, legendre$weights))
    expect_equal(fixed, dot_c_fixed(d, continuous, n_par, spec, legendre),
                 tolerance = 1e-13, info = info)

    # a search from centres partly not given (NA: from 0), then the rules
    # it found taken as given
    centre <- rep(c(NA, 0.3), length.out = s$n_clusters)
    for (given in c(FALSE, TRUE)) {
      scale <- if (given) searched$scale else rep(NA_real_, s$n_clusters)
      if (given) centre <- searched$centre
      max_newton <- if (given) 0L else 20L
      call_form <- with_chunk_work(work,
        Talvreth:::.c_margin1factor_negloglik_grad_adaptive(
          u, f, d$du[, 1], d$du[, 2], d$ddensity[, 1], d$ddensity[, 2],
          n_par, continuous, n_par > 0, spec, s$row_index, s$cluster_start,
          s$n_clusters, hermite$z, hermite$weights, centre, scale,
          max_newton, if (!continuous) d$u_bar, want_row_grad = TRUE))
      reference <- dot_c_adaptive(d, continuous, n_par, spec, hermite,
                                  centre, scale, max_newton)
      # the .Call form gives the clusters' log-likelihoods besides
      expect_equal(call_form[names(reference)], reference, tolerance = 1e-13,
                   info = paste(info, if (given) "given" else "searched"))
      expect_equal(sum(call_form$cluster_loglik), -reference$negloglik,
                   tolerance = 1e-12, info = info)
      searched <- call_form
    }
    expect_true(all(is.finite(unlist(searched))), info = info)
  }
})
