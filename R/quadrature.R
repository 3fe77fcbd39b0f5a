#' Gauss-Legendre quadrature on (0, 1)
#'
#' Nodes and weights of the \code{n}-point Gauss-Legendre rule for integrals
#' over (0, 1) against the uniform density, computed by the Golub-Welsch
#' eigenvalue method. The rule integrates polynomials of degree up to
#' \code{2n - 1} exactly; its weights sum to 1.
#'
#' @param n number of nodes, a positive integer of at most 2000 (the rule comes from the eigenvalues of an n x n matrix, whose memory grows with \\eqn{n^2}{n^2}: some 100 MB at 2000).
#' @return A list with numeric vectors \code{nodes} (increasing, inside
#'   (0, 1)) and \code{weights}.
#' @examples
#' q <- gauss_legendre(10)
#' sum(q$weights * q$nodes^3)  # 1/4
#' @export
gauss_legendre <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || !is.finite(n) ||
      n < 1 || n != round(n))
    stop("'n' must be a positive integer", call. = FALSE)
  n <- .check_count(n, "n", 1L, .max_rule_nodes, "nodes", .rule_nodes_why)
  if (n == 1L) return(list(nodes = 0.5, weights = 1))
  k <- seq_len(n - 1L)
  off <- k / sqrt(4 * k^2 - 1)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- off
  J[cbind(k + 1L, k)] <- off
  e <- eigen(J, symmetric = TRUE)
  x <- e$values
  w <- e$vectors[1L, ]^2
  o <- order(x)
  x <- x[o]; w <- w[o]
  # symmetrise: the rule is symmetric about 0 on (-1, 1)
  x <- (x - rev(x)) / 2
  w <- (w + rev(w)) / 2
  list(nodes = (x + 1) / 2, weights = w / sum(w))
}

#' Gauss-Hermite quadrature mapped to (0, 1)
#'
#' Nodes and weights of the \code{n}-point Gauss-Hermite rule for the
#' standard normal distribution, mapped to (0, 1) by the normal distribution
#' function \eqn{\Phi}. Since \eqn{\int_0^1 g(u)\,du = E[g(\Phi(Z))]}{int_0^1
#' g(u) du = E[g(Phi(Z))]} for a standard normal \eqn{Z}, the mapped rule
#' (nodes \eqn{\Phi(z_k)}{Phi(z_k)}, weights \eqn{w_k}) is a rule for
#' integrals over (0, 1) against the uniform density, and it integrates
#' \eqn{g} exactly whenever \eqn{g(\Phi(z))}{g(Phi(z))} is a polynomial in
#' \eqn{z} of degree up to \code{2n - 1}.
#'
#' This is the rule to use for the latent factors of the factor copula
#' models. On the normal scale the integrand of a cluster's likelihood is
#' smooth and decays like the normal density, so the rule converges fast;
#' \code{\link{gauss_legendre}} on (0, 1) sees the same integrand through
#' \eqn{\Phi^{-1}}{qnorm}, which is singular at 0 and 1, and converges only
#' algebraically: slowly for strong dependence, for copulas with tail
#' dependence and for large clusters.
#'
#' The nodes \eqn{z_k} come from the Golub-Welsch eigenvalue method, each
#' refined by Newton steps on the three-term recurrence of the orthonormal
#' Hermite polynomials; the weights come from that recurrence too
#' (\eqn{w_k = 1 / (n\,p_{n-1}(z_k)^2)}{w_k = 1 / (n p_(n-1)(z_k)^2)}, held
#' in logarithms), which keeps even the smallest weights accurate to a few
#' units in the last place.
#'
#' In double precision \eqn{\Phi(z)}{Phi(z)} rounds to 1 for \eqn{z} above
#' about 8.3, and a node of 1 is not admissible. Such nodes are therefore
#' dropped in pairs, \eqn{z_k} with \eqn{-z_k}{-z_k}, so that the rule stays
#' symmetric about 1/2, and the remaining weights are scaled to sum to 1.
#' This happens from \code{n = 23} on. The weights dropped are negligible:
#' by the Chebyshev-Markov-Stieltjes inequality the weight beyond the largest
#' kept node \eqn{z^*}{z*} is below \eqn{1 - \Phi(z^*)}{1 - Phi(z*)}, and for
#' every \code{n} up to 1000 the total dropped is below
#' \eqn{1.2 \times 10^{-15}}{1.2e-15}, a few rounding units of a sum of
#' weights that is 1. Integrals of integrands bounded near 0 and 1 are thus
#' affected only at the level of rounding. All nodes lie in
#' \eqn{[\Phi(-8.3), 1 - \Phi(-8.3)]}{[Phi(-8.3), 1 - Phi(-8.3)]} (no closer to
#' 0 or 1 than about \eqn{10^{-16}}{1e-16}), and the returned rule may have
#' fewer than \code{n} nodes (32 for \code{n = 40}, 74 for \code{n = 200}).
#'
#' @param n number of Gauss-Hermite nodes before the extreme ones are
#'   dropped, a positive integer of at most 2000 (the rule comes from the eigenvalues of an n x n matrix, whose memory grows with \\eqn{n^2}{n^2}: some 100 MB at 2000).
#' @return A list with numeric vectors \code{nodes} (increasing, inside
#'   (0, 1)), \code{weights} (positive, summing to 1) and \code{z} (the
#'   normal-scale nodes, \code{nodes = pnorm(z)}). The list can be passed as
#'   \code{quadrature} to \code{\link{margin1factor_negloglik_grad}},
#'   \code{\link{bifactor_negloglik}}, \code{\link{cond_logh_curve}} and
#'   \code{\link{predict_cluster_factors}}.
#' @seealso \code{\link{gauss_legendre}}
#' @examples
#' q <- gauss_hermite_unit(10)
#' sum(q$weights * q$z^4)            # 3, the fourth moment of N(0, 1)
#' sum(q$weights * q$nodes^3)        # close to 1/4
#' # the integral of u^(-1/2) / 2 over (0, 1) is 1; the integrand is
#' # singular at 0, where Gauss-Legendre converges slowly
#' g <- function(u) 0.5 / sqrt(u)
#' sapply(c(10, 20, 40), function(n)
#'   c(hermite = sum(gauss_hermite_unit(n)$weights * g(gauss_hermite_unit(n)$nodes)),
#'     legendre = sum(gauss_legendre(n)$weights * g(gauss_legendre(n)$nodes))))
#' @export
gauss_hermite_unit <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || !is.finite(n) ||
      n < 1 || n != round(n))
    stop("'n' must be a positive integer", call. = FALSE)
  n <- .check_count(n, "n", 1L, .max_rule_nodes, "nodes", .rule_nodes_why)
  q <- .gauss_hermite_normal(as.integer(n))
  nodes <- pnorm(q$z)
  # |z| so large that pnorm(z) rounds to 1: drop the node and its mirror
  keep <- nodes < 1 & rev(nodes) < 1
  list(nodes = nodes[keep], weights = q$weights[keep] / sum(q$weights[keep]),
       z = q$z[keep])
}

# The n-point Gauss-Hermite rule of the standard normal: nodes z (increasing,
# symmetric about 0) and weights summing to 1, none dropped.
.gauss_hermite_normal <- function(n) {
  if (n == 1L) return(list(z = 0, weights = 1))
  k <- seq_len(n - 1L)
  J <- matrix(0, n, n)
  J[cbind(k, k + 1L)] <- sqrt(k)
  J[cbind(k + 1L, k)] <- sqrt(k)
  z <- sort(eigen(J, symmetric = TRUE, only.values = TRUE)$values)
  for (step in 1:2) {
    p <- .hermite_orthonormal(z, n)
    z <- z - p$ratio / sqrt(n)
  }
  # symmetrise: the rule is symmetric about 0
  z <- (z - rev(z)) / 2
  log_w <- -log(n) - 2 * .hermite_orthonormal(z, n)$log_abs_prev
  w <- exp(log_w - max(log_w))
  w <- (w + rev(w)) / 2
  list(z = z, weights = w / sum(w))
}

# The orthonormal Hermite polynomials of the standard normal, p_0 = 1,
# sqrt(j + 1) p_{j+1}(z) = z p_j(z) - sqrt(j) p_{j-1}(z), at the points z up
# to degree n. Returns p_n / p_{n-1} (the Newton step is -ratio / sqrt(n),
# since p_n' = sqrt(n) p_{n-1}) and log |p_{n-1}|. The pair (p_{j-1}, p_j)
# is rescaled whenever it grows large, so that nothing overflows.
.hermite_orthonormal <- function(z, n) {
  prev <- numeric(length(z))
  cur <- rep(1, length(z))
  log_scale <- numeric(length(z))
  for (j in seq_len(n)) {
    nxt <- (z * cur - sqrt(j - 1) * prev) / sqrt(j)
    prev <- cur
    cur <- nxt
    big <- abs(cur) > 1e100
    if (any(big)) {
      prev[big] <- prev[big] * 1e-100
      cur[big] <- cur[big] * 1e-100
      log_scale[big] <- log_scale[big] + 100 * log(10)
    }
  }
  list(ratio = cur / prev, log_abs_prev = log(abs(prev)) + log_scale)
}

#' Adaptive Gauss-Hermite quadrature, one rule per cluster
#'
#' Describes the adaptive Gauss-Hermite rule for the cluster factor of the
#' factor copula models. Writing the factor as \eqn{V = \Phi(Z)}{V = Phi(Z)}
#' with \eqn{Z} standard normal, the likelihood of a cluster is the integral
#' of \eqn{\exp G(z)}{exp G(z)}, \eqn{G(z) = \log l(\Phi(z)) - z^2/2}{G(z) =
#' log l(Phi(z)) - z^2/2}, where \eqn{l} is the likelihood of the cluster's
#' rows given the factor. For each cluster the \code{n}-point Gauss-Hermite
#' rule of the standard normal (nodes \eqn{x_k}, weights \eqn{w_k}) is moved
#' to the mode \eqn{\mu}{mu} of \eqn{G} and scaled by \eqn{s = (-G''(\mu))^{-1/2}}{s
#' = (-G''(mu))^(-1/2)}: nodes \eqn{z_k = \mu + s x_k}{z_k = mu + s x_k},
#' weights \eqn{w_k s \phi(z_k) / \phi(x_k)}{w_k s phi(z_k) / phi(x_k)}. This is
#' the rule of \code{glmer(nAGQ = n)} in lme4. Where a fixed rule spreads its
#' nodes over the whole range of the factor, the adapted nodes sit where the
#' cluster's integrand is: a handful of them is accurate for large clusters
#' and strong dependence, where a fixed rule of any practical size misses
#' the narrow peak. For the Gaussian copula with normal margins the
#' integrand is a normal density on the normal scale and the rule is exact
#' with any \code{n} (one node is the Laplace approximation).
#'
#' The mode is found in the native library by Newton's method with
#' difference quotients, safeguarded against steps that lower \eqn{G}. For
#' continuous data the scale is widened where \eqn{G} is skewed (as under
#' tail dependence) to the standard deviation of its wider side, measured by
#' the fall of \eqn{G} at 1.5 and 3 scales on either side (at most 2). In
#' the one-factor and the bi-factor model alike each node is carried with
#' its complement, \eqn{\Phi(z_k)}{Phi(z_k)} and \eqn{\Phi(-z_k)}{Phi(-z_k)},
#' so that a cluster far in either tail (all its counts 0 under a large
#' mean, or all its scores beyond 7), and in the bi-factor model a row far
#' in a tail of its cluster, keeps its rule: centres are kept within
#' \eqn{\pm 35}{+-35} and nodes beyond \eqn{\pm 37.5}{+-37.5}, where
#' \eqn{\Phi(-37.5) = 5 \times 10^{-308}}{Phi(-37.5) = 5e-308} nears the
#' smallest double, are dropped. The posterior grids of the cluster factors
#' (\code{\link{cluster_factors}}) reach as far.
#'
#' A handful of nodes is exact for Gaussian integrands; integrands far from
#' Gaussian on the normal scale (a single row under strong tail dependence,
#' discrete data under very strong dependence) need more: check by doubling
#' \code{n}, as the fits do. At Kendall's tau 0.8, 15 nodes leave errors of
#' up to about 0.01 (continuous) and 0.2 (discrete) log-likelihood units in
#' 20 small clusters; the fits therefore double their 15 nodes while the
#' error estimated from \code{n}, \code{2n} and \code{4n} nodes (see
#' \code{rule} in \code{\link{fit_1factor}}) exceeds 0.001, up to 120.
#'
#' The value under an adaptive rule is a function of the parameters through
#' the nodes too. With given centres and scales (\code{centre} and
#' \code{scale} here) the rules are fixed and the gradients that
#' \code{\link{margin1factor_negloglik_grad}} returns are exactly the
#' derivatives of the value; with searched rules they leave out the movement
#' of the rules.
#'
#' @param n number of nodes per cluster, a positive integer of at most 2000 (the rule comes from the eigenvalues of an n x n matrix, whose memory grows with \\eqn{n^2}{n^2}: some 100 MB at 2000).
#' @param centre \code{NULL}, or the centres of the clusters' rules (one per
#'   cluster, in the order of the clusters): the starting values of the mode
#'   search, for example the \code{centre} returned by an earlier evaluation.
#'   Finite numbers within +-35 on the normal scale.
#' @param scale \code{NULL}, or the scales of the clusters' rules; given
#'   together with \code{centre}, the rules are used as given, without a
#'   search. Positive numbers of at most 5.
#' @return An object of class \code{"adaptive_rule"}: a list with the
#'   standard normal rule (\code{z}, \code{weights}), \code{n_nodes},
#'   \code{centre} and \code{scale}. It can be passed as \code{quadrature} to
#'   \code{\link{margin1factor_negloglik_grad}}, whose result then carries the
#'   centre and scale of each cluster's rule, and as \code{quadrature} (the
#'   cluster factor) and \code{row_quadrature} (the row factor, adapted to
#'   each row) to \code{\link{bifactor_negloglik}}.
#' @seealso \code{\link{gauss_hermite_unit}}, \code{\link{fit_1factor}}
#' @examples
#' set.seed(1)
#' cluster <- rep(1:30, each = 50)
#' y <- 0.9 * rnorm(30)[cluster] + sqrt(1 - 0.81) * rnorm(1500)
#' spec <- pair_copula("gaussian", par = 0.9)
#' nll <- function(q) margin1factor_negloglik_grad(pnorm(y), dnorm(y), TRUE,
#'                                                 cluster, spec,
#'                                                 quadrature = q)$negloglik
#' # adaptive rules are exact here with any number of nodes; fixed rules are not
#' c(adaptive_1 = nll(gauss_hermite_adaptive(1)),
#'   adaptive_9 = nll(gauss_hermite_adaptive(9)),
#'   legendre_40 = nll(40), hermite_40 = nll(gauss_hermite_unit(40)))
#' @export
gauss_hermite_adaptive <- function(n = 15, centre = NULL, scale = NULL) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || !is.finite(n) ||
      n < 1 || n != round(n))
    stop("'n' must be a positive integer", call. = FALSE)
  n <- .check_count(n, "n", 1L, .max_rule_nodes, "nodes", .rule_nodes_why)
  .check_rule_centres(centre, scale)
  q <- .gauss_hermite_normal(as.integer(n))
  structure(list(z = q$z, weights = q$weights, n_nodes = as.integer(n),
                 centre = centre, scale = scale),
            class = "adaptive_rule")
}

# Largest centre (in size) and scale of an adaptive rule given by the user.
# The engines keep the centres they search within +-35 and drop nodes
# beyond +-37.5, where Phi(-37.5) = 5e-308 nears the smallest double: a
# centre beyond 35 would have its nodes dropped and the integral lost. A
# cluster's integrand is the standard normal density times its likelihood,
# whose scale is at most 1 where the likelihood is log-concave; the
# engines' searches widen it to at most 2. A scale beyond 5 spreads the
# nodes far past the integrand's mass (and beyond +-37.5) and gives a
# wrong value without a sign.
.max_rule_centre <- 35
.max_rule_scale <- 5

# The centres and scales of an adaptive rule (each NULL or numbers): finite
# centres within +-.max_rule_centre, scales in (0, .max_rule_scale], one
# per centre, given only with centres. 'what' prefixes the names in the
# messages ("quadrature$" for a rule handed to a likelihood function).
.check_rule_centres <- function(centre, scale, what = "") {
  name <- function(el) paste0("'", what, el, "'")
  if (!is.null(centre) && (!is.numeric(centre) || !is.null(dim(centre)) ||
                           anyNA(centre)))
    .stop_arg(name("centre"), " must be NULL or a numeric vector without NA")
  if (!is.null(scale) && (!is.numeric(scale) || !is.null(dim(scale)) ||
                          anyNA(scale)))
    .stop_arg(name("scale"), " must be NULL or a numeric vector without NA")
  if (length(centre) && any(!is.finite(centre) |
                            abs(centre) > .max_rule_centre))
    .stop_arg(name("centre"), " must hold finite centres on the normal ",
              "scale within +-", .max_rule_centre, " (nodes beyond +-37.5 ",
              "are dropped); it has ", format(centre[!is.finite(centre) |
              abs(centre) > .max_rule_centre][1L], digits = 6))
  if (!is.null(scale) && (is.null(centre) || length(scale) != length(centre)))
    .stop_arg(name("scale"), " must be NULL or one number per element of ",
              name("centre"), " (given together with it)")
  if (length(scale) && any(!is.finite(scale) | scale <= 0 |
                           scale > .max_rule_scale))
    .stop_arg(name("scale"), " must hold positive scales of at most ",
              .max_rule_scale, " (a cluster's integrand has a scale of ",
              "about 1 on the normal scale); it has ", format(scale[
              !is.finite(scale) | scale <= 0 | scale > .max_rule_scale][1L],
              digits = 6))
  invisible(NULL)
}
