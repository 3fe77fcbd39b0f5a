\name{fit_items}
\alias{fit_items}
\alias{print.fit_items}
\alias{summary.fit_items}
\alias{print.summary.fit_items}
\alias{print.items_selection}
\title{Fit a factor copula model to item-response data}
\usage{
fit_items(
  data,
  items = NULL,
  groups = NULL,
  family = "gaussian",
  family_group = "gaussian",
  rotation = 0,
  rotation_group = 0,
  margin = "ordinal",
  link = "probit",
  df = 5,
  select = NULL,
  select_level = c("common", "group"),
  passes = 3,
  trace = FALSE,
  method = c("joint", "two-stage"),
  n_nodes = 15,
  rule = "adaptive",
  row_nodes = NULL,
  control = list()
)

\method{print}{fit_items}(x, digits = 4, ...)

\method{summary}{fit_items}(object, ...)
}
\arguments{
\item{data}{a data frame (or matrix) with one row per person and the
items as columns: ordered factors, factors, logical or whole-number
columns, \code{NA} for a missing response. The row names name the
persons.}

\item{items}{the item columns: names or positions (default: all
columns).}

\item{groups}{\code{NULL} (the one-factor model) or the groups of items:
a list of item-name vectors (named by the groups, or named \code{g1},
\code{g2}, ...), or a vector with one group label per item (\code{NA}:
in no group).}

\item{family, family_group}{copula families (names or codes, see
\code{\link{pair_copula}}) of each item's link to the common factor and
to its group's factor: one for all items or one per item (a named vector
is matched to the items by name). \code{family_group} is not used for
items in no group.}

\item{rotation, rotation_group}{rotations (0, 90, 180, 270), one for all
items or one per item.}

\item{margin}{\code{"ordinal"} (the default) or \code{"binomial"}: one
for all items or one per item. A binary item is a two-valued column
(logical, 0/1 or a factor of two levels, whose second level is the
success); an ordinal item's categories are the levels of a factor (unused
levels dropped) or the sorted distinct values of a numeric column.}

\item{link}{\code{"probit"} (the default) or \code{"logit"}, one for all
items or one per item.}

\item{df}{degrees of freedom of Student t copulas, held fixed.}

\item{select}{\code{NULL} (no selection) or the candidate families of the
selection by AIC: names, such as \code{c("gaussian", "gumbel",
"clayton", "frank")}, each at rotation 0, or \code{\link{pair_copula}}
objects, whose family and rotation are taken.}

\item{select_level}{the levels whose families are chosen in the groups
model: \code{"common"}, \code{"group"} or both (the default).}

\item{passes}{the largest number of passes of the selection.}

\item{trace}{\code{TRUE} to print each item's table of candidates as
the selection runs.}

\item{method}{\code{"joint"} (the default) or \code{"two-stage"}, as in
\code{\link{fit_bifactor}}.}

\item{n_nodes, rule, row_nodes, control}{the quadrature and the
optimiser, as in \code{\link{fit_bifactor}} (\code{row_nodes} is the
rule of the group factors; the one-factor model has none).}

\item{x, object}{a fit of \code{fit_items}.}

\item{digits}{significant digits to print.}

\item{...}{nothing: any further argument is an error.}
}
\value{
An object of class \code{c("fit_items", "fit_bifactor", "talvreth_fit")}:
the elements of a \code{\link{fit_bifactor}} fit, and \code{items} (a
data frame with one row per item: its group, margin, link, number of
categories and number of responses), \code{groups} (the item names per
group), \code{persons} (the labels of the persons fitted),
\code{n_missing} (the number of missing responses left out),
\code{n_dropped} (persons without any response) and, after a selection,
\code{selection} (a data frame: pass, item, level, candidate family,
log-likelihood, number of parameters, AIC and whether it was chosen).
}
\description{
Fits persons x items data in wide form (one row per person, one column
per item), with ordinal or binary items, as a one-factor copula model
(one common factor \eqn{V_0} per person) or, with \code{groups}, as a
bi-factor model: the common factor and one factor \eqn{V_g} per group of
items, each item of group \eqn{g} linked to \eqn{V_0} by a copula and,
given \eqn{V_0}, to \eqn{V_g} by another; given the factors the items are
independent. Each item has a margin of its own: the cut-points
\eqn{\alpha_1 < \dots < \alpha_{K-1}}{alpha_1 < ... < alpha_(K-1)} of an
ordinal margin, \eqn{P(Y \le k) = F(\alpha_k)}{P(Y <= k) = F(alpha_k)},
or the intercept of a binary margin, \eqn{P(Y = 1) = F(\beta_0)}{P(Y = 1)
= F(beta_0)}, with \eqn{F} the link's distribution function; and a copula
family of its own at each level.
}
\details{
A response that is \code{NA} is left out of the likelihood (missing at
random): its term is the probability of the whole support, 1. Persons
without any response are left out; \code{print} says how many of either.

The fit is that of \code{\link{fit_bifactor}} laid out for items: a
person is a cluster, the common factor its cluster factor, and each group
of items a row of the person, whose row factor is the group's factor.
The coefficients are named \code{<item>.<cut-point>} (or
\code{<item>.(Intercept)}) for the margins, \code{cluster.<item>} for the
links to the common factor and \code{row.<item>} for the links to the
item's group factor. Margins and copulas are estimated jointly by maximum
likelihood (\code{method = "joint"}) or in two stages (each item's
margin alone first), with the quadrature of \code{fit_bifactor} (the
adaptive rule by default: \code{n_nodes} nodes per person for the common
factor, \code{row_nodes} per group and person for the group factors). The
estimated quadrature error is the element \code{quadrature_error}.

A factor is identified when it links at least three items. The fit warns
when the common factor links two items only, or a group has two items
(only the dependence between its two items given the common factor is
seen, one number for their two group-level parameters); a group of one
item is an error (its factor would drop out of the likelihood: leave the
item in no group). Persons are clusters of one row in the one-factor
model; the common factor is identified by the several responses of the
row, and the fit does not warn about clusters of one row.

With \code{select}, each item's family is chosen by AIC among the
families of \code{select}, item by item while the families of the other
items are held (their parameters are estimated again with each
candidate), in passes over the items until a pass changes nothing or
\code{passes} passes have run. In the groups model the families at the
levels of \code{select_level} are chosen, for each item the common level
before the group level. The candidate fits are two-stage fits (each
margin held at its own estimates, the same for all candidates, so that
the differences of AIC are those of the copulas) under the quadrature
rule of the starting fit, each starting from the estimates of the model
chosen so far; the chosen model is then fitted by \code{method}. The
table of the candidates is the element \code{selection}, printed by
\code{summary} (and item by item as the selection runs with
\code{trace = TRUE}).

\code{print} shows the items with their margins, the families and
parameters of their links with Kendall's tau, and the cut-points (or
intercepts); \code{summary} adds the table of the estimates with standard
errors, the dependence of each link (\code{\link{dependence}}) and the
selection's table. The persons' factor scores with posterior intervals
come from \code{predict(fit, type = "factor")} (the common factor) and
\code{predict(fit, type = "group")} (the group factors)
(\code{\link{predict.fit_items}}); \code{coef}, \code{vcov},
\code{logLik}, \code{AIC}, \code{BIC} (with the number of persons),
\code{\link{cluster_loglik}} (one value per person) and
\code{\link{dependence}} work as for \code{\link{fit_bifactor}} fits.
}
\examples{
# four ordinal items of three categories driven by one factor
set.seed(1)
n <- 100
eta <- rnorm(n)
wide <- as.data.frame(lapply(c(0.8, 0.7, 0.6, 0.7), function(l)
  cut(l * eta + sqrt(1 - l^2) * rnorm(n), c(-Inf, -0.5, 0.5, Inf),
      labels = c("low", "mid", "high"), ordered_result = TRUE)))
names(wide) <- paste0("q", 1:4)
wide$q2[c(3, 10)] <- NA
fit <- fit_items(wide, n_nodes = 10)
fit
head(predict(fit, type = "factor"))

# six items in two groups: a common factor and a factor per group
set.seed(3)
eta0 <- rnorm(n)
eta_group <- matrix(rnorm(2 * n), n)
z <- sapply(1:6, function(i) 0.6 * eta0 + 0.8 *
              (0.6 * eta_group[, 1 + (i > 3)] + 0.8 * rnorm(n)))
grouped <- as.data.frame(lapply(1:6, function(i)
  findInterval(z[, i], c(-0.6, 0, 0.6), left.open = TRUE) + 1))
names(grouped) <- paste0("g", 1:6)
fit2 <- fit_items(grouped, groups = list(A = c("g1", "g2", "g3"),
                                         B = c("g4", "g5", "g6")),
                  n_nodes = 8, row_nodes = 5, method = "two-stage")
fit2
\donttest{
# each item's family chosen by AIC: two items tied in the lower tail
# (Clayton), two in the upper tail (Gumbel)
set.seed(21)
links <- list(pair_copula("clayton", par = 3), pair_copula("clayton", par = 3),
              pair_copula("gumbel", par = 2.5), pair_copula("gumbel", par = 2.5))
sim <- simulate_bifactor(250, 1, 4, links, pair_copula("independence"),
                         quantile = function(u)
                           findInterval(u, c(0.2, 0.4, 0.6, 0.8)) + 1)
fit3 <- fit_items(sim[paste0("y", 1:4)], family = "frank",
                  select = c("gumbel", "clayton"), passes = 1,
                  method = "two-stage")
fit3$selection
}
}
\references{
Nikoloulopoulos, A. K. and Joe, H. (2015). Factor copula models for item
response data. \emph{Psychometrika} 80, 126--150.

Krupskii, P. and Joe, H. (2015). Structured factor copula models: theory,
inference and computation. \emph{Journal of Multivariate Analysis} 138,
53--73.
}
\seealso{
\code{\link{fit_bifactor}}, \code{\link{predict.fit_items}},
\code{\link{cluster_factors}}.
}
