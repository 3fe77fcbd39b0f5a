\name{predict.fit_items}
\alias{predict.fit_items}
\title{Factor scores of the persons of an item-response fit}
\usage{
\method{predict}{fit_items}(object, type = "factor", level = 0.95, grid_size = 400, ...)
}
\arguments{
\item{object}{a fit of \code{\link{fit_items}}.}

\item{type}{\code{"factor"}, the only type: item fits have no covariates
to predict from (the items' category probabilities are their margins,
the element \code{margins} of the fit).}

\item{level, grid_size}{the probability of the intervals and the number
of grid cells of the posterior (see \code{\link{cluster_factors}}).}

\item{...}{nothing: any further argument is an error.}
}
\value{
A data frame with one row per person fitted: \code{person} (the row
name of the person in the data), \code{uniform} and \code{normal} (the
posterior median of the common factor on each scale),
\code{lower_uniform}, \code{upper_uniform}, \code{lower_normal},
\code{upper_normal} (the interval limits), with the attribute
\code{level}.
}
\description{
The posterior of each person's common factor \eqn{V_0} given the person's
responses, at the estimates of a \code{\link{fit_items}} fit: its median
(the person's factor score) and an equal-tailed interval of probability
\code{level}, on the uniform scale of \eqn{V_0} and on the normal scale
\eqn{\Phi^{-1}(V_0)}{qnorm(V_0)}, as \code{\link{cluster_factors}} gives
them for the clusters of a fit (a person is a cluster of the fit; in the
groups model the group factors are integrated out). Missing responses are
left out. The intervals ignore the uncertainty of the estimates.
}
\examples{
set.seed(2)
z <- rnorm(100)
wide <- data.frame(lapply(1:4, function(j)
  as.integer(0.7 * z + sqrt(0.51) * rnorm(100) > (j - 2.5) / 2)))
names(wide) <- paste0("q", 1:4)
fit <- fit_items(wide, margin = "binomial", n_nodes = 10)
scores <- predict(fit, type = "factor")
head(scores)
cor(scores$normal, z)
}
\seealso{
\code{\link{fit_items}}, \code{\link{cluster_factors}}.
}
