% Please edit documentation in R/mixed_methods.R
\name{sigma.talvreth_fit}
\alias{sigma.talvreth_fit}
\alias{fixef.talvreth_fit}
\alias{VarCorr.talvreth_fit}
\alias{print.VarCorr.talvreth_fit}
\alias{update.talvreth_fit}
\alias{formula.talvreth_fit}
\alias{terms.talvreth_fit}
\alias{model.frame.talvreth_fit}
\alias{model.matrix.talvreth_fit}
\alias{df.residual.talvreth_fit}
\alias{deviance.talvreth_fit}
\alias{family.talvreth_fit}
\title{Methods of mixed models for fitted factor copula models}
\usage{
\method{sigma}{talvreth_fit}(object, ...)

\method{fixef}{talvreth_fit}(object, ...)

\method{VarCorr}{talvreth_fit}(x, sigma = 1, ...)

\method{print}{VarCorr.talvreth_fit}(x, digits = 4, ...)

\method{update}{talvreth_fit}(object, formula., ..., evaluate = TRUE)

\method{formula}{talvreth_fit}(x, ...)

\method{terms}{talvreth_fit}(x, ...)

\method{model.frame}{talvreth_fit}(formula, ...)

\method{model.matrix}{talvreth_fit}(object, ...)

\method{df.residual}{talvreth_fit}(object, ...)

\method{deviance}{talvreth_fit}(object, ...)

\method{family}{talvreth_fit}(object, ...)
}
\arguments{
\item{object, x, formula}{a fit of \code{\link{fit_1factor}} or
\code{\link{fit_bifactor}}.}

\item{sigma}{not used (the variances are those the fit implies); given
only by the generic.}

\item{digits}{significant digits to print.}

\item{formula.}{a formula that changes the fit's, as in
\code{\link[stats]{update.formula}}: \code{. ~ . - x} drops a term and
keeps the grouping term \code{(1 | g)}.}

\item{evaluate}{\code{TRUE}: refit; \code{FALSE}: return the new call.}

\item{...}{\code{update}: arguments of the fitting function to change
(\code{family = "clayton"}, \code{subset = x > 0}, ...); the other
methods: nothing (any further argument is an error).}
}
\value{
\code{sigma}: the scale of the margin, one number (a one-factor fit) or
one per response (named; a bi-factor fit): the standard deviation of a
normal margin, the scale of a Student t margin, that of the logarithm of
a log-normal margin, \eqn{1/\sqrt{shape}}{1/sqrt(shape)} for a gamma
margin (the square root of the dispersion, as \code{glm} has it), and 1
for margins without a scale (binomial, ordinal, Poisson, negative
binomial, empirical), as for \code{glmer} fits. It is the scale of the
margin, the distribution of a row on its own: under the Gaussian copula
with a normal margin it is the square root of the intercept variance
plus the residual variance of the random-intercept model (\code{lmer}'s
\code{sigma()} is the residual standard deviation alone, which
\code{VarCorr} gives here).

\code{fixef}: the regression coefficients of the margin (of every margin,
named \code{<response>.<term>}, for a bi-factor fit), without the cut-points
of an ordinal margin or any scale; the mean of the older normal margin of
a response vector as its intercept.

\code{VarCorr}: a data frame of class \code{"VarCorr.talvreth_fit"}, one
row per link of a response to a factor (\code{level} \code{"cluster"} or
\code{"row"}) and, where the variances are defined, one row
\code{"residual"} per response: the copula \code{family} (with its
rotation and Student t degrees of freedom), the name of its
\code{parameter}, its \code{estimate} and \code{std.error}, and under
Gaussian copulas (and independence) the \code{variance} and
\code{std.dev} that they imply for a random intercept at that level. For
a normal margin (a log-normal one: on the log scale) the variances are
on the response's scale: with margin scale \eqn{\sigma}{sigma} and
correlations \eqn{\rho_0}{rho0} (cluster level) and \eqn{\rho_1}{rho1}
(row level, the correlation given the cluster factor), the cluster level
\eqn{\sigma^2\rho_0^2}{sigma^2 rho0^2}, the row level
\eqn{\sigma^2(1-\rho_0^2)\rho_1^2}{sigma^2 (1 - rho0^2) rho1^2} and the
residual the rest. For a probit margin they are on the scale of the
random-intercept probit model (as \code{glmer} reports it), whose
residual variance is 1. Other margins and families have no such
variances (\code{NA}).

\code{update}: the fit refitted with the changed formula and arguments
(or the call, with \code{evaluate = FALSE}). The call is evaluated where
\code{update} is called, so that the data must be found there.

\code{formula}: the formula as given to the fit, with its grouping term;
\code{terms}: the terms of the margin's formula (without the grouping
term); a list per response for a bi-factor fit.

\code{model.frame}: the model frame of the rows used (after
\code{subset} and \code{na.action}), not the whole data; \code{model.matrix}:
the design matrix of the margin on those rows (without the intercept
column for an ordinal margin, whose cut-points take its place); a list
per response for a bi-factor fit.

\code{df.residual}: the number of rows less the number of estimated
parameters (margins and copulas). \code{deviance}: minus twice the
log-likelihood (the fit has no saturated model to measure it from; the
same as \code{deviance()} of an \code{lmer} fit by maximum likelihood).

\code{family}: the margin as a \code{\link[stats]{family}} object where
\pkg{stats} has one (normal: \code{gaussian()}; binomial:
\code{binomial(link)}; Poisson: \code{poisson()}; gamma:
\code{Gamma("log")}; negative binomial: \code{MASS::negative.binomial(size)}
when \pkg{MASS} is installed), else an object of class \code{"family"}
with the margin's name and link and the link's functions only (Student
t, log-normal, ordinal, the empirical margin), which prints as a family
does but has no variance function; a list per response for a bi-factor
fit.
}
\description{
The methods that users of mixed-model packages call on a fit, for the
fits of \code{\link{fit_1factor}} and \code{\link{fit_bifactor}}.
\code{fixef} and \code{VarCorr} are methods of the generics of the
\pkg{nlme} package, which \pkg{lme4} uses too: they are found when one of
these packages is loaded (or called as \code{nlme::fixef(fit)}).
}
\details{
Methods that need the formula (\code{formula}, \code{terms},
\code{model.frame}, \code{model.matrix}) stop with a clear message for
fits of response vectors or columns.
}
\examples{
fit <- fit_1factor(mpg ~ wt + (1 | cyl), data = mtcars, margin = "normal")
sigma(fit)
nlme::fixef(fit)
nlme::VarCorr(fit)
deviance(fit)
df.residual(fit)
family(fit)
head(model.frame(fit))
fit2 <- update(fit, . ~ . - wt)
formula(fit2)
}
\seealso{
\code{\link{fit_1factor}}, \code{\link{tidy.talvreth_fit}},
\code{\link{talvreth_inference}}.
}
