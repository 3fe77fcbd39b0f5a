% Please edit documentation in R/cluster_loglik.R
\name{cluster_loglik}
\alias{cluster_loglik}
\title{Log-likelihood contributions of the clusters}
\usage{
cluster_loglik(fit)
}
\arguments{
\item{fit}{a fit of \code{\link{fit_1factor}} or
\code{\link{fit_bifactor}}.}
}
\value{
A numeric vector with one value per cluster, named by the
  cluster labels, in the order of the clusters' first appearance in the
  data.
}
\description{
The log-likelihood of a fit of \code{\link{fit_1factor}} or
\code{\link{fit_bifactor}} at its estimates, cluster by cluster: given
the cluster factor the rows of a cluster are independent, and the
clusters are independent of each other, so that the log-likelihood is
the sum of one term per cluster, the logarithm of the cluster's
likelihood with its factor integrated out. For continuous responses a
term includes the logarithms of the marginal densities of the cluster's
observations. The terms are those of the quadrature rule of the fit (for
the adaptive rule, the rule of each cluster at the estimates), so that
they add up to \code{logLik(fit)} to rounding. The engines give them
from one evaluation over all clusters. With prior weights (\code{weights}
of \code{\link{fit_1factor}}) the terms are those of the clusters
themselves, unweighted: \code{logLik(fit)} is then
\code{sum(w * cluster_loglik(fit))} with \code{w} the clusters'
weights.
}
\details{
The Vuong test of \code{\link[=anova.talvreth_fit]{anova}} and
\code{\link{compare_fits}} compares two fits of the same data through
the differences of these terms.
}
\references{
Vuong, Q. H. (1989). Likelihood ratio tests for model selection and
non-nested hypotheses. \emph{Econometrica} 57, 307--333.
}
\examples{
set.seed(2)
d <- simulate_1factor(10, 4, pair_copula("gaussian", par = 0.6),
                      quantile = function(u) qnorm(u, 5, 2))
fit <- fit_1factor(d$y, d$cluster, n_nodes = 15)
ll <- cluster_loglik(fit)
ll
all.equal(sum(ll), as.numeric(logLik(fit)))
}
