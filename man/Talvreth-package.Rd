\name{Talvreth-package}
\alias{Talvreth-package}
\alias{Talvreth}
\docType{package}
\title{Factor copula models for clustered data}
\description{
Talvreth fits factor copula models to clustered data: repeated measures,
item responses, counts within groups. A latent cluster factor, uniform on
(0, 1), is shared by the rows of a cluster; in the bi-factor model a row
factor is shared by the responses of a row as well. Each response is turned
into a uniform score by its margin, a regression model for continuous,
binary, ordinal or count data, and linked to each factor by a bivariate
copula from eleven families with rotations; given the factors the
observations are independent, and the factors are integrated out of the
likelihood by adaptive Gauss-Hermite quadrature (or a fixed rule). With the
Gaussian copula and a normal or probit margin the one-factor model is the
random-intercept mixed model; the other families allow dependence that is
stronger in one tail than in the other (Krupskii and Joe 2013), which suits
item response data too (Nikoloulopoulos and Joe 2015); the bi-factor model
is one of the structured factor copula models of Krupskii and Joe (2015).
}
\details{
Fitting: \code{\link{fit_1factor}} (one response) and
\code{\link{fit_bifactor}} (several responses per row), with the copula
families of \code{\link{pair_copula}}; margins and copulas are estimated
jointly by maximum likelihood, with standard errors from the Hessian.

Reading a fit: \code{print}, \code{summary}, \code{coef}, \code{vcov},
\code{confint}, \code{logLik} (\code{\link{talvreth_fit}},
\code{\link{talvreth_inference}}); \code{\link{dependence}} puts each link
on a common scale, Kendall's tau with its standard error and the tail
dependence coefficients; \code{\link{cluster_factors}} predicts each
cluster's factor with an interval; \code{\link[=predict.talvreth_fit]{predict}},
\code{\link[=simulate.talvreth_fit]{simulate}} and
\code{\link[=plot.talvreth_fit]{plot}}.

Choosing a family: \code{\link{compare_families}} and
\code{\link{compare_fits}} rank fits by AIC with Kendall's tau and Vuong's
test; \code{\link[=anova.talvreth_fit]{anova}} runs the likelihood-ratio
test for nested fits and the test of Vuong (1989) for non-nested ones, from
the clusters' log-likelihood contributions (\code{\link{cluster_loglik}}).

The likelihoods over uniform scores are exported too
(\code{\link{margin1factor_negloglik_grad}},
\code{\link{bifactor_negloglik}}, \code{\link{cond_logh_curve}},
\code{\link{predict_cluster_factors}}), with the quadrature rules
\code{\link{gauss_hermite_adaptive}}, \code{\link{gauss_legendre}} and
\code{\link{gauss_hermite_unit}}. They run in compiled code, in parallel
over clusters on the threads of the OpenMP runtime
(\code{OMP_NUM_THREADS}).

\code{vignette("talvreth")} walks through one analysis from start to end.
}
\references{
Krupskii, P. and Joe, H. (2013). Factor copula models for multivariate
data. \emph{Journal of Multivariate Analysis} 120, 85--101.

Nikoloulopoulos, A. K. and Joe, H. (2015). Factor copula models for item
response data. \emph{Psychometrika} 80, 126--150.

Krupskii, P. and Joe, H. (2015). Structured factor copula models: theory,
inference and computation. \emph{Journal of Multivariate Analysis} 138,
53--73.

Joe, H. (2014). \emph{Dependence Modeling with Copulas}. Chapman &
Hall/CRC.

Vuong, Q. H. (1989). Likelihood ratio tests for model selection and
non-nested hypotheses. \emph{Econometrica} 57, 307--333.
}
\seealso{
\code{\link{fit_1factor}}, \code{\link{fit_bifactor}},
\code{\link{pair_copula}}, \code{\link{dependence}},
\code{\link{compare_families}}.
}
\examples{
data(mtcars)
fit <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
                   margin = "normal")
summary(fit)
}
\keyword{package}
