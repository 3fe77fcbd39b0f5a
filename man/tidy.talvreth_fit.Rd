% Please edit documentation in R/tidiers.R
\name{tidy.talvreth_fit}
\alias{tidy.talvreth_fit}
\alias{glance.talvreth_fit}
\alias{augment.talvreth_fit}
\title{Tidy summaries of fitted factor copula models}
\usage{
\method{tidy}{talvreth_fit}(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
  conf.level = 0.95, conf.method = c("Wald", "profile"), ...)

\method{glance}{talvreth_fit}(x, ...)

\method{augment}{talvreth_fit}(x, data = NULL, newdata = NULL, ...)
}
\arguments{
\item{x}{a fit of \code{\link{fit_1factor}} or \code{\link{fit_bifactor}}
(\code{augment}: \code{fit_1factor} only).}

\item{effects}{which coefficients: \code{"fixed"}, \code{"ran_pars"} or
both.}

\item{conf.int}{whether to add confidence limits.}

\item{conf.level}{their confidence level.}

\item{conf.method}{\code{"Wald"} or \code{"profile"} (see
\code{\link{confint.talvreth_fit}}).}

\item{data}{\code{NULL} (the model frame of the rows used) or the data
frame the fit was given, to which the columns are added (with
\code{na.action = na.exclude}, the rows dropped get \code{NA}).}

\item{newdata}{\code{NULL} or a data frame of new rows: only
\code{.fitted} is added.}

\item{...}{nothing: any further argument is an error.}
}
\value{
Data frames. \code{tidy}: one row per coefficient, with columns
\code{effect}, \code{response}, \code{group}, \code{term},
\code{estimate}, \code{std.error}, \code{statistic}, \code{p.value} (and
\code{conf.low}, \code{conf.high} with \code{conf.int = TRUE}), in the
conventions of \pkg{broom.mixed} for mixed models: \code{effect =
"fixed"} for the regression coefficients and cut-points of the margins,
with z statistics and their two-sided p-values; \code{effect =
"ran_pars"} for the copula parameters (\code{group} \code{"cluster"} or
\code{"row"}, \code{term} \code{"rho"} or \code{"theta"} or, for a
Student t copula, \code{"df"}) and for the scale, shape, size and
degrees of freedom of the margins (\code{group} \code{"Residual"}), whose
\code{statistic} and \code{p.value} are \code{NA} (a test of no
dependence is at the boundary of the parameter space). \code{response}
names the response (bi-factor fits have several).

\code{glance}: one row with \code{nobs}, \code{n_clusters}, \code{sigma}
(one-factor fits; see \code{\link{sigma.talvreth_fit}}), \code{logLik},
\code{AIC}, \code{BIC}, \code{deviance} (minus twice the
log-likelihood) and \code{df.residual}.

\code{augment}: the data with \code{.fitted} (the margin's mean, see
\code{\link{predict.talvreth_fit}}), \code{.resid} (numeric responses),
\code{.resid_normal} (the normal-score residuals) and \code{.cluster}.
}
\description{
\code{tidy}, \code{glance} and \code{augment} for the generics of the
\pkg{generics} package, which \pkg{broom} and \pkg{broom.mixed} use: they
are registered when \pkg{generics} is installed, and found when it (or
\pkg{broom}, \pkg{broom.mixed}) is loaded. The results are data frames.
}
\examples{
if (requireNamespace("generics", quietly = TRUE)) {
  fit <- fit_1factor(mpg ~ wt + (1 | cyl), data = mtcars,
                     margin = "normal")
  generics::tidy(fit, conf.int = TRUE)
  generics::glance(fit)
  head(generics::augment(fit))
}
}
\seealso{
\code{\link{sigma.talvreth_fit}}, \code{\link{confint.talvreth_fit}}.
}
