% Please edit documentation in R/dependence.R
\name{dependence}
\alias{dependence}
\alias{dependence.pair_copula}
\alias{dependence.talvreth_fit}
\title{Kendall's tau and tail dependence of pair copulas and fitted links}
\usage{
dependence(object, ...)

\method{dependence}{pair_copula}(object, ...)

\method{dependence}{talvreth_fit}(object, level = 0.95, ...)
}
\arguments{
\item{object}{a \code{\link{pair_copula}}, or a fit of
\code{\link{fit_1factor}} or \code{\link{fit_bifactor}}.}

\item{level}{confidence level of the intervals (fits only).}

\item{...}{nothing: any further argument is an error.}
}
\value{
A data frame with one row per link: \code{link}
  (\code{"copula"} for a pair copula, for a
  one-factor fit \code{"cluster"}; for a bi-factor fit the coefficient
  names \code{"cluster.<response>"} and \code{"row.<response>"}),
  \code{family}, \code{rotation}, \code{parameter} (\eqn{\rho}{rho} or
  \eqn{\theta}{theta}), \code{df} (Student t degrees of freedom, else
  \code{NA}), \code{tau}, \code{se} (its standard error; \code{NA} for a
  pair copula, for a parameter held fixed and where the fit's standard
  error is \code{NA}), \code{lower} and \code{upper} (the interval),
  \code{lambda_L} and \code{lambda_U}, and their standard errors and
  intervals \code{se_lambda_L}, \code{lower_lambda_L},
  \code{upper_lambda_L}, \code{se_lambda_U}, \code{lower_lambda_U},
  \code{upper_lambda_U} (\code{NA} where that of \eqn{\tau}{tau} is).
}
\description{
Puts the dependence of each link between a response and a factor on a
common scale: Kendall's \eqn{\tau}{tau} and the coefficients of lower and
upper tail dependence \eqn{\lambda_L = \lim_{t \to 0} C(t, t)/t}{lambda_L
= lim C(t, t) / t (t -> 0)} and \eqn{\lambda_U = \lim_{t \to 1} (1 - 2t +
C(t, t))/(1 - t)}{lambda_U = lim (1 - 2t + C(t, t)) / (1 - t) (t -> 1)},
so that a Gumbel \eqn{\theta}{theta} can be read against a Gaussian
\eqn{\rho}{rho}.
}
\details{
Kendall's \eqn{\tau}{tau} is in closed form for the Gaussian and Student
t families (\eqn{2 \arcsin(\rho)/\pi}{2 asin(rho) / pi}), Clayton
(\eqn{\theta/(\theta + 2)}{theta / (theta + 2)}), Gumbel (\eqn{1 -
1/\theta}{1 - 1/theta}), Frank (\eqn{1 - 4(1 - D_1(\theta))/\theta}{1 -
4 (1 - D1(theta)) / theta} with the Debye function \eqn{D_1}{D1}) and
FGM (\eqn{2\theta/9}{2 theta / 9}); it is an accurate numerical integral
for Joe (over its Archimedean generator), Galambos and Huesler-Reiss
(over the Pickands dependence function \eqn{A} of these extreme-value
copulas, \eqn{\tau = \int_0^1 t(1 - t) A''(t)/A(t)\,dt}{tau = int t (1 -
t) A''(t) / A(t) dt}) and Plackett (a double integral of its
h-functions). The tail coefficients are in closed form: Student t
\eqn{2 t_{\nu+1}(-\sqrt{(\nu + 1)(1 - \rho)/(1 + \rho)})}{2
t_(nu+1)(-sqrt((nu + 1)(1 - rho) / (1 + rho)))} in both tails, Clayton
\eqn{\lambda_L = 2^{-1/\theta}}{lambda_L = 2^(-1/theta)}, Gumbel and Joe
\eqn{\lambda_U = 2 - 2^{1/\theta}}{lambda_U = 2 - 2^(1/theta)}, Galambos
\eqn{\lambda_U = 2^{-1/\theta}}{lambda_U = 2^(-1/theta)}, Huesler-Reiss
\eqn{\lambda_U = 2 - 2\Phi(1/\theta)}{lambda_U = 2 - 2 Phi(1/theta)};
the Gaussian, Frank, Plackett, FGM and independence copulas have none.

Rotations: the 180-degree rotation (the survival copula) keeps
\eqn{\tau}{tau} and swaps the two tails. The 90- and 270-degree
rotations give \eqn{\tau}{tau} of the opposite sign, and their
\eqn{\lambda_L}{lambda_L} and \eqn{\lambda_U}{lambda_U}, defined as above
for the rotated copula, are 0: the tail dependence of the unrotated
family moves to the corners where one variable is small and the other
large, which these two coefficients do not measure.

For a fit, the standard error of \eqn{\tau}{tau} is the delta method's,
\eqn{|d\tau/d\theta|}{|d tau / d theta|} times the standard error of the
copula parameter (the derivative in closed form where \eqn{\tau}{tau}
has one, else a Richardson-extrapolated central difference), and the
interval is the image under \eqn{\tau}{tau} of the parameter's Wald
interval on the unconstrained scale the fit optimises it on (as
\code{\link[=confint.talvreth_fit]{confint}} gives it for a one-factor
fit), which stays inside the family's range of \eqn{\tau}{tau}. The
tail coefficients get theirs the same way: the delta method with their
closed-form derivatives in the parameter, and the image of the
parameter's interval (each coefficient is monotone in the parameter); a
family without tail dependence has coefficients 0 with standard error
0. For the Student t family with estimated degrees of freedom the
coefficients depend on both parameters: the delta method then takes the
gradient in both (in the degrees of freedom by a Richardson-extrapolated
central difference) with their covariance, and the interval is the
coefficient's Wald interval cut to [0, 1].
}
\references{
Joe, H. (2014). \emph{Dependence Modeling with Copulas}. Chapman &
Hall/CRC.

Nelsen, R. B. (2006). \emph{An Introduction to Copulas}, 2nd edition.
Springer.

Krupskii, P. and Joe, H. (2013). Factor copula models for multivariate
data. \emph{Journal of Multivariate Analysis} 120, 85--101.
}
\seealso{
\code{\link{pair_copula}}, \code{\link{fit_1factor}},
  \code{\link{compare_families}}
}
\examples{
dependence(pair_copula("gumbel", par = 2))
dependence(pair_copula("clayton", rotation = 90, par = 2))

set.seed(3)
d <- simulate_1factor(20, 5, pair_copula("gumbel", par = 1.8),
                      quantile = function(u) qnorm(u))
fit <- fit_1factor(d$y, d$cluster, family = "gumbel", n_nodes = 15)
dependence(fit)
}
