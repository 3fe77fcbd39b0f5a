\name{predict.fit_items}
\alias{predict.fit_items}
\title{Factor scores of the persons of an item-response fit}
\usage{
\method{predict}{fit_items}(object, type = "factor", level = 0.95, grid_size = 400, ...)
}
\arguments{
\item{object}{a fit of \code{\link{fit_items}}.}

\item{type}{\code{"factor"} (the common factor) or \code{"group"} (the
factors of the groups of items, for fits with \code{groups}). Item fits
have no covariates to predict from: the items' category probabilities are
their margins, the element \code{margins} of the fit.}

\item{level, grid_size}{the probability of the intervals and the number
of grid cells of the posterior (see \code{\link{cluster_factors}}).}

\item{...}{nothing: any further argument is an error.}
}
\value{
A data frame with one row per person fitted (with \code{type = "group"},
one row per person and group, with the column \code{group}):
\code{person} (the row name of the person in the data), \code{uniform}
and \code{normal} (the posterior median of the factor on each scale),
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

With \code{type = "group"}, the same for each group factor \eqn{V_g}
of each person, given all the person's responses (those of the other
groups inform it through the common factor): the posterior on a grid of
\code{grid_size} points of the normal scale over (-8, 8), its
distribution function by the trapezoid rule, the common factor
integrated out by the 40-node and the other groups' factors by the
30-node Gauss-Hermite rule on the normal scale (fixed rules, which suit
the posteriors of a person's few items; a person with very many items
has a peaked posterior of the common factor that they resolve less
well).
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

# the group factors of a fit with groups of items
set.seed(3)
eta0 <- rnorm(100)
eta_group <- matrix(rnorm(200), 100)
latent <- sapply(1:6, function(i) 0.6 * eta0 + 0.8 *
                   (0.6 * eta_group[, 1 + (i > 3)] + 0.8 * rnorm(100)))
grouped <- as.data.frame(lapply(1:6, function(i)
  findInterval(latent[, i], c(-0.6, 0, 0.6), left.open = TRUE) + 1))
fit2 <- fit_items(grouped, groups = c(1, 1, 1, 2, 2, 2), n_nodes = 8,
                  row_nodes = 5, method = "two-stage")
head(predict(fit2, type = "group"))
}
\seealso{
\code{\link{fit_items}}, \code{\link{cluster_factors}}.
}
