% Please edit documentation in R/emmeans.R
\name{emm_basis.talvreth_fit}
\alias{emm_basis.talvreth_fit}
\alias{recover_data.talvreth_fit}
\title{Estimated marginal means of the regression margins}
\usage{
\method{recover_data}{talvreth_fit}(object, ...)

\method{emm_basis}{talvreth_fit}(object, trms, xlev, grid, ...)
}
\arguments{
\item{object}{a fit of \code{\link{fit_1factor}} with a formula.}

\item{trms, xlev, grid}{the terms, factor levels and reference grid that
\pkg{emmeans} hands to the method.}

\item{...}{further arguments of \pkg{emmeans}.}
}
\value{
What \pkg{emmeans} needs of a model (see its vignette on extending it):
the data of the fit (\code{recover_data}); the design matrix of the
reference grid, the regression coefficients of the margin, their
covariance and the margin's link (\code{emm_basis}).
}
\description{
Methods of \pkg{emmeans}, registered when it is installed, so that
\code{emmeans::emmeans(fit, ~ x)}, its contrasts and
\code{emmeans::ref_grid(fit)} work on the regression margin of a
one-factor fit: \code{"normal"}, \code{"t"} (identity link),
\code{"lognormal"} (the log scale; back-transformed, the median),
\code{"gamma"}, \code{"poisson"}, \code{"negbin"} (log link) and
\code{"binomial"} (its link); not the ordinal margin, whose cut-points are
not coefficients of the design matrix.
}
\details{
The means are those of the margin: marginal over the cluster factor
(population-averaged), as the coefficients are. The standard errors are
those of the fit's covariance matrix (joint maximum likelihood) and the
tests asymptotic (no degrees of freedom). The rows are those the fit used
(\code{subset}, \code{na.action}); \code{offset()} terms are evaluated as
\pkg{emmeans} evaluates them for \code{glm}.
}
\examples{
if (requireNamespace("emmeans", quietly = TRUE)) {
  fit <- fit_1factor(Claims ~ Age + offset(log(Holders)) + (1 | District),
                     data = MASS::Insurance, margin = "poisson")
  emmeans::emmeans(fit, ~ Age, type = "response")
}
}
\seealso{
\code{\link{fit_1factor}}, \code{\link{sigma.talvreth_fit}}.
}
