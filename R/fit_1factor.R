#' Fit a one-factor copula model to a clustered response
#'
#' Fits by maximum likelihood the one-factor copula model of one response
#' observed on rows grouped in clusters: a latent cluster factor V, uniform on
#' (0, 1), is shared by the rows of a cluster; each observation's uniform score
#' is linked to V by the pair copula \code{family}, and given V the
#' observations of a cluster are independent. V is integrated out by
#' quadrature with \code{n_nodes} nodes, by default adaptive Gauss-Hermite
#' quadrature for each cluster (see \code{rule}).
#'
#' \strong{Formula and cluster.} The usual call gives the response and its
#' covariates as a formula, in the conventions of \code{\link[stats]{glm}}
#' (factors, interactions, \code{offset()}, \code{cbind(successes,
#' failures)} for binomial counts), with the clusters as a grouping term of
#' the formula, in the spelling of lme4, \code{fit_1factor(Reaction ~ Days +
#' (1 | Subject), data = sleepstudy)}, or as a one-sided formula of their
#' own, \code{fit_1factor(Reaction ~ Days, data = sleepstudy, cluster = ~
#' Subject)}: both fit the same model. The term \code{(1 | Subject)} names
#' the clusters; it does not add a random intercept to the linear
#' predictor: the cluster factor enters through the copula, which links
#' each observation's probability integral transform under its margin to
#' the factor. The formula without its grouping term describes the margin
#' alone, the distribution of one row given its covariates, and the
#' margin's parameters keep their marginal meaning whatever the copula. The
#' formula takes one grouping term \code{(1 | g)}; \code{(1 | a:b)}, like
#' \code{cluster = ~ a + b}, defines clusters by the combinations of
#' \code{a} and \code{b}. \code{(1 | a/b)}, a factor for each cluster of
#' \code{a} and one for each cluster of \code{b} within it, is a nested
#' model that is not available yet, and an error that says so; random
#' slopes (\code{(x | g)}, \code{(1 + x | g)}), uncorrelated terms
#' (\code{(1 || g)}) and two grouping terms are errors that name the
#' argument. A grouping term and \code{cluster} together are an error
#' unless \code{cluster} is a formula of the same variables.
#'
#' \strong{Nested groups.} A grouping term \code{(1 | school/class)} (or
#' \code{cluster = ~ school/class}) fits the two-level factor copula model:
#' a cluster factor shared by the rows of a school, and a subcluster factor
#' shared by the rows of a class within it; the response is linked to the
#' cluster factor by the copula of the first \code{family} and, given it, to
#' the subcluster factor by the second (one value serves both levels). Both
#' factors are integrated out by adaptive Gauss-Hermite rules (\code{n_nodes}
#' for the cluster factor, 9 nodes for the subcluster factor), and margin and
#' copulas are estimated jointly. The fit, of class \code{c("fit_nested",
#' "talvreth_fit")}, has the coefficients of the margin, then
#' \code{cluster} and \code{subcluster}, with \code{print},
#' \code{summary}, \code{coef}, \code{vcov}, \code{logLik}, \code{AIC}
#' and Wald \code{confint}; the other methods are not available for it yet.
#' With Gaussian copulas and a normal margin it is the nested
#' random-intercept model of \code{lmer(y ~ x + (1 | school/class), REML =
#' FALSE)}: the same log-likelihood and fixed effects, the variances of the
#' school, class and residual terms being \eqn{a^2 T}{a^2 T},
#' \eqn{(1 - a^2) b^2 T}{(1 - a^2) b^2 T} and the rest of the margin's
#' variance \eqn{T}{T}, with \eqn{a}{a} and \eqn{b}{b} the two levels'
#' correlations.
#'
#' \strong{Rows used.} \code{subset} and \code{na.action} select the rows
#' as \code{\link[stats]{model.frame}} does: first the rows of
#' \code{subset} (evaluated in \code{data}; a logical \code{NA} counts as
#' \code{FALSE}), then \code{na.action} (by default
#' \code{getOption("na.action")}, usually \code{\link[stats]{na.omit}})
#' drops the rows with a missing value in any variable used: those of the
#' formula, the cluster variables or labels, \code{offset} and \code{size}.
#' Under \code{\link[stats]{na.exclude}}, \code{fitted}, \code{residuals}
#' and \code{predict} (without \code{newdata}) give \code{NA} at the rows
#' dropped, as they do for \code{lm}; under \code{\link[stats]{na.fail}}
#' (or \code{na.pass}) a missing value is an error that names the variable.
#' Infinite values are always an error. The fit keeps the record of the
#' dropped rows in its element \code{na.action}, and
#' \code{\link[=model.frame.talvreth_fit]{model.frame}} gives the frame of
#' the rows used. \code{contrasts} are those of
#' \code{\link[stats]{model.matrix}}.
#'
#' \strong{Prior weights.} \code{weights} are prior weights of the clusters'
#' log-likelihood contributions, as the prior weights of
#' \code{\link[stats]{glm}} are of the rows': the log-likelihood maximised
#' is \eqn{\sum_g w_g \log L_g}{sum_g w_g log L_g}, with \eqn{L_g} the
#' likelihood of cluster \eqn{g} (its factor integrated out, its rows'
#' margins included). A cluster of weight \eqn{w} counts as \eqn{w} copies
#' of itself: with whole-number weights the fit (estimates, log-likelihood,
#' Hessian and standard errors) is that of the data with each cluster
#' repeated \eqn{w} times as clusters of their own, and a cluster of weight
#' 0 adds nothing. They are not weights of single rows (a row's
#' contribution to its cluster's likelihood cannot be weighted apart from
#' the other rows' in a copula model): \code{weights} gives one value per
#' row of \code{data}, evaluated in \code{data} as \code{lm} evaluates its
#' \code{weights}, and the values must be the same within each cluster
#' (else an error that names \code{weights}); they must be finite and
#' non-negative, not all 0. Rows with a missing weight are dropped by
#' \code{na.action} like rows with any other missing value. Weights are
#' available for formula fits estimated jointly (\code{method = "joint"},
#' without \code{cl}). With weights, \code{logLik} is the weighted
#' log-likelihood, \code{AIC} counts the estimated parameters as without
#' weights, \code{nobs} is the number of rows of non-zero weight (as for
#' \code{glm}; \code{BIC} takes its logarithm, so that it differs from the
#' BIC of the data with repeated clusters), \code{\link{cluster_loglik}}
#' gives the unweighted \eqn{\log L_g}{log L_g}, the Vuong tests of
#' \code{\link[=anova.talvreth_fit]{anova}} weigh the clusters' differences
#' as repeated clusters would (with \eqn{\sum_g w_g}{sum(w)} clusters), and
#' \code{weights(fit)} gives the rows' weights. Mixed-model packages such as
#' lme4 read \code{weights} as weights of the rows' residual variances
#' instead: the two fits differ.
#'
#' The older form \code{fit_1factor(y, cluster)} with a response vector and
#' a vector of cluster labels still works, with the margins \code{"normal"},
#' \code{"empirical"} and \code{"poisson"} fitted as before (below); with
#' any other margin, a \code{link}, \code{offset}, \code{size}, two-stage
#' estimation or estimated t degrees of freedom, it is the formula
#' \code{y ~ 1}.
#'
#' \strong{Margins.} With a formula, the margin is a regression model of
#' the response: \code{"normal"} (identity link, standard deviation
#' \code{sigma}), \code{"t"} (location-scale Student t with \code{sigma} and
#' its degrees of freedom \code{df} estimated), \code{"lognormal"} (normal
#' on the log scale), \code{"gamma"} (log link, \code{shape}),
#' \code{"binomial"} (successes out of \code{size} trials; probit or logit
#' link), \code{"ordinal"} (an ordered factor: cumulative link model with
#' cut-points named \code{"1|2"}, \code{"2|3"}, ..., in place of the
#' intercept, as in \code{ordinal::clm}; probit or logit link),
#' \code{"poisson"} (log link) and \code{"negbin"} (negative binomial with
#' variance \eqn{\mu + \mu^2/size}{mu + mu^2/size}, log link). The
#' regression coefficients are those of the marginal model: under the
#' Gaussian copula with a probit margin they are the conditional effects of
#' the random-intercept probit model divided by \eqn{\sqrt{1 + s^2}}{sqrt(1
#' + s^2)}, with \eqn{\rho^2 = s^2 / (1 + s^2)}{rho^2 = s^2 / (1 + s^2)}.
#' \code{margin = "auto"} picks the margin from the response: an ordered
#' factor is \code{"ordinal"}; a logical, a factor of two levels (the
#' second level is the success), numbers all 0 or 1, a response
#' \code{cbind(successes, failures)} or one given \code{size} is
#' \code{"binomial"}; other non-negative whole numbers are counts,
#' \code{"poisson"}, or \code{"negbin"} when their variance clearly exceeds
#' the mean: when the negative binomial regression of the margin alone (rows
#' taken as independent) improves on the Poisson regression by a
#' likelihood-ratio statistic above 5.41 (the 1\% point of the
#' half-chi-squared distribution of a parameter at its boundary) and the
#' Pearson dispersion of the Poisson fit, \eqn{\sum_i (y_i -
#' \mu_i)^2/\mu_i}{sum((y - mu)^2 / mu)} divided by the residual degrees of
#' freedom, exceeds 1.25 (a Poisson margin gives each count a variance equal
#' to its mean, whatever the dependence within clusters); anything else is
#' \code{"normal"}. \code{print} says which margin was chosen and why, with
#' these figures.
#'
#' \strong{Estimation.} By default (\code{method = "joint"}) the margin's
#' parameters and the copula parameter (and the t degrees of freedom) are
#' estimated together by maximum likelihood, by BFGS with the analytic
#' gradient in all of them: the engine returns, for each row, the
#' derivative of its cluster's log-likelihood in the row's marginal scores,
#' and the chain rule with the margin's derivatives gives the gradient in
#' every margin parameter from one evaluation. The search starts from the
#' two-stage estimates and ends with Newton steps on the Hessian. Standard
#' errors come from the Hessian of the joint log-likelihood (the numerical
#' derivative of the analytic gradient) and include the uncertainty of the
#' margin; parameters reported on another scale than the one optimised
#' (\code{sigma}, \code{shape}, cut-points, the copula parameter) get theirs
#' by the delta method. \code{method = "two-stage"} fits the margin alone
#' first (maximum likelihood with independent rows, as \code{glm} would) and
#' then the copula parameter with the margin held there: faster, but the
#' standard errors ignore the margin's uncertainty (those of the margin's
#' parameters are the independent-rows ones, those of the copula parameter
#' treat the margin as known), and \code{print} names the method.
#' The margin is fitted on centred and scaled covariates (and a
#' centred offset, where an intercept or the cut-points take the shift), so
#' that a covariate far from zero, such as a calendar year, a \code{Date} or
#' a time in seconds, fits as well as its centred values; the coefficients,
#' their covariance matrix and standard errors are reported on the
#' covariates' own scale.
#'
#' With the older vector form, continuous responses (\code{margin =
#' "normal"}) have a normal margin whose mean and log standard deviation are
#' estimated jointly with the copula parameter. With the Gaussian family this
#' is the normal random-intercept model: the intercept variance is
#' \eqn{sd^2 \rho^2} and the residual variance \eqn{sd^2 (1 - \rho^2)}.
#' Discrete responses with the margins \code{"empirical"} (the frequency of
#' each observed value, taken as ordered categories) and \code{"poisson"}
#' (one Poisson mean) are fitted in two stages, the margin first.
#'
#' The copula parameter is optimised on an unconstrained scale (Fisher's z for
#' correlations and for the FGM parameter; the logarithm of \eqn{\theta} for
#' Plackett; for the families with an upper bound \eqn{b} (see
#' \code{\link{pair_copula}}) the logit of \eqn{(\theta - l) / (b - l)}
#' shifted by \eqn{\log(b - l)}, with \eqn{l} the lower end 0 or 1, which is
#' close to the logarithm of \eqn{\theta - l} well inside the bound; Frank's
#' \eqn{\theta} as \eqn{800 \tanh(a / 800)}), so that estimates stay
#' inside the accepted range. Every family has an analytic gradient in its
#' parameter (and, for continuous data, in the margin's parameters). The
#' Student t degrees of freedom are estimated (\code{df =
#' NULL}, on the scale \eqn{\log(df - 1)}{log(df - 1)} kept inside
#' [1, 1e6], their derivative by a central difference) with a standard
#' error, or held at a number given as \code{df}. When the margin is also
#' Student t, the copula's degrees of freedom are the coefficient
#' \code{"df (copula)"}.
#'
#' Since V and 1 - V have the same distribution, the likelihood of the
#' Gaussian, Student t, Frank, Plackett and FGM families does not change when
#' the sign of the dependence is flipped (\eqn{\rho \to -\rho}{rho -> -rho},
#' \eqn{\theta \to -\theta}{theta -> -theta}, for Plackett \eqn{\theta \to
#' 1/\theta}{theta -> 1/theta}): only its size is identified, and no
#' dependence is always a stationary point. These fits start from positive
#' dependence and report the estimate of positive dependence (\eqn{|\rho|}{|rho|},
#' \eqn{|\theta|}{|theta|}, Plackett \eqn{\theta \ge 1}{theta >= 1}); no
#' dependence is then the bound of the parameter, and a fit that does no
#' better than independence says so. For the other families a family and its
#' 90- or 270-degree rotation fit equally well with dependence of opposite
#' sign; the search starts from positive dependence.
#'
#' A fit whose results cannot be trusted warns and keeps the reasons in its
#' element \code{warnings}, which \code{print} and \code{summary} repeat: an
#' estimate at a bound of its family's parameter (within 1e-4 of the bounds
#' of size at most 1, such as FGM \eqn{\theta = 1}{theta = 1}; within 0.1
#' percent of the larger ones, or within one standard error of them, such as
#' Joe \eqn{\theta = 99.9999}{theta = 99.9999} of its bound 100) or no
#' better than independence (its
#' standard error is then \code{NA}), a Hessian that is not positive definite
#' (standard errors \code{NA}), an optimiser that did not report convergence,
#' and data that cannot identify the dependence: a single cluster, or
#' clusters of one row each.
#'
#' Fits that run longer than two seconds show their progress (evaluations of
#' the likelihood and the best value of the objective so far) as messages
#' every five seconds. \code{options(talvreth.progress = FALSE)} turns them
#' off, \code{TRUE} on; by default they are on in interactive sessions.
#'
#' @param y a formula \code{response ~ covariates} with its variables in
#'   \code{data}, or (older form) the response as a vector: numeric
#'   (continuous values, counts), logical or factor (binary or ordered
#'   categories: a factor of more than two levels must be ordered), no
#'   missing values.
#' @param cluster the clusters: a one-sided formula \code{~ id} (or
#'   \code{~ school/class} for nested groups, see Details) whose
#'   variables are taken from \code{data}, or a vector of labels, one per
#'   row.
#' @param family copula family name or code (see \code{\link{pair_copula}});
#'   for nested groups one for both levels or two (cluster level, then
#'   subcluster level), as \code{rotation}.
#' @param rotation rotation of the copula: 0, 90, 180 or 270 (families that
#'   rotate only).
#' @param margin with a formula: \code{"normal"}, \code{"t"},
#'   \code{"lognormal"}, \code{"gamma"}, \code{"binomial"},
#'   \code{"ordinal"}, \code{"poisson"}, \code{"negbin"} or \code{"auto"}
#'   (see Details). With a response vector also \code{"empirical"}; there
#'   \code{"auto"} picks \code{"empirical"} for factors, logicals and whole
#'   numbers spanning at most 20, such as counts or categories coded 1 to 5,
#'   and \code{"normal"} otherwise, also for rounded measurements.
#' @param df degrees of freedom of the Student t family: \code{NULL} (the
#'   default) estimates them, a number in [1, 1e6] holds them fixed.
#' @param n_nodes number of quadrature nodes for the cluster factor: per
#'   cluster under the adaptive rule, in all under a fixed rule (default
#'   40). Under the adaptive rule, \code{NULL} (the default) starts from 15
#'   nodes and fits again with twice as many (30, 60, then 120) while the
#'   estimated quadrature error (see \code{rule}) exceeds 0.001; a number
#'   given is used as it is. At most 1000: the fit also evaluates twice (and, up to 500 nodes, four times) the nodes to estimate its quadrature error.
#' @param rule the quadrature rule: \code{"adaptive"} (the default:
#'   \code{\link{gauss_hermite_adaptive}}, a Gauss-Hermite rule for each
#'   cluster, centred at the mode of that cluster's integrand on the normal
#'   scale and scaled by its curvature there, as in \code{glmer(nAGQ = n)}),
#'   or one of the fixed rules shared by all clusters: \code{"legendre"}
#'   (\code{\link{gauss_legendre}}: Gauss-Legendre on (0, 1)),
#'   \code{"hermite"} (\code{\link{gauss_hermite_unit}}: Gauss-Hermite on
#'   the normal scale, mapped to (0, 1)) or \code{"auto"} (the better of the
#'   two fixed rules). The adaptive rule is the default because a fixed rule
#'   misses the narrow peak of the integrand of a large cluster or of strong
#'   dependence, by several log-likelihood units where it matters most, while
#'   the adapted nodes sit where each cluster's integrand is: for the
#'   Gaussian copula with a normal margin the adaptive rule is exact, and it
#'   is accurate for large clusters of every family. Its weak spot is a
#'   small cluster under strong tail dependence, or discrete data under very
#'   strong dependence, whose integrands are skewed or cut off on the normal
#'   scale. The fit therefore estimates the quadrature error at the estimates
#'   from the log-likelihoods \eqn{L_n}, \eqn{L_{2n}}{L_2n} and
#'   \eqn{L_{4n}}{L_4n} under \code{n_nodes}, twice and four times as many
#'   nodes per cluster: with \eqn{e_1 = |L_n - L_{2n}|}{e1 = |L_n - L_2n|},
#'   \eqn{e_2 = |L_{2n} - L_{4n}|}{e2 = |L_2n - L_4n|} and the observed rate
#'   \eqn{r = e_2 / e_1}{r = e2 / e1} held within [1/2, 9/10], the error is
#'   \eqn{e_1 + \max(e_1, e_2) / (1 - r)}{e1 + max(e1, e2) / (1 - r)}: the
#'   change from \code{n_nodes} to twice as many, plus a bound on the error
#'   still left at twice as many if the later changes shrink at least at the
#'   rate seen (the errors of Gauss rules on the integrands of small discrete
#'   clusters under strong dependence do not shrink evenly: one doubling can
#'   nearly cancel the last, and the change from \eqn{n} to \eqn{2n} nodes
#'   alone was up to 8 times below the true error in such fits). The bound
#'   is conservative: on binary clusters of three rows at Kendall's tau 0.9
#'   it exceeded the true error of every fit at 5 and 10 nodes under each
#'   rule, where the change from \eqn{n} to \eqn{2n} was below it in 21 of
#'   54. A rule of more than 500 nodes (whose four-fold rule would exceed
#'   2,000 nodes) takes 3 \eqn{e_1}{e1} instead. The fit keeps the error in
#'   the element \code{quadrature_error}, doubles the nodes while it exceeds
#'   0.001 (unless \code{n_nodes} is given), and warns (and \code{print}
#'   shows it) when the last estimate exceeds 0.01: refit with more nodes
#'   then; \code{\link{compare_fits}}, \code{\link{compare_families}} and
#'   \code{\link[=anova.talvreth_fit]{anova}} leave such a fit unranked.
#'
#'   Under the adaptive rule the reported log-likelihood is the adaptive
#'   value at the estimates: the sum over clusters of the log of the
#'   \code{n}-node rule of each cluster, centred and scaled as the mode
#'   search of \code{\link{gauss_hermite_adaptive}} finds them at the
#'   estimates. The optimiser first follows the rules as they move with the
#'   parameters, then works under the rules held fixed (searched at its
#'   estimates), so that the objective it minimises is a smooth function
#'   whose gradient (the posterior means of the score under the fixed rules)
#'   is exactly its derivative; the rules are searched again at the new
#'   estimates and the optimisation repeated until a new search changes the
#'   log-likelihood by at most 1e-6 (at most 5 times). The standard errors
#'   come from the Hessian under the rules of the estimates. A fit of
#'   continuous data under the Gaussian copula starts instead from
#'   the moment estimate of \eqn{\rho} (the square root of the intraclass
#'   correlation of the margin's normal scores), which is near the maximum,
#'   and takes Newton steps on the Hessian under the rules held fixed in
#'   the same rounds, falling back to the optimiser when they fail.
#'   \code{"auto"} fits with
#'   Gauss-Legendre, estimates the error of each fixed rule the same way and
#'   refits with Gauss-Hermite when its estimated error is the smaller.
#' @param control a list of \code{\link[stats]{optim}} control settings.
#' @param data a data frame holding the variables of the formulas \code{y}
#'   and \code{cluster} (with a formula only).
#' @param link the link of a binomial or ordinal margin: \code{"probit"}
#'   (the default) or \code{"logit"}.
#' @param offset \code{NULL} or a numeric vector, one value per row, added
#'   to the linear predictor (as \code{offset()} terms in the formula are,
#'   and with them). It is evaluated where the fit is called, not in
#'   \code{data}: for a variable of \code{data} use an \code{offset()} term.
#' @param size \code{NULL} or the numbers of trials of a binomial margin,
#'   one per row (or give the response as \code{cbind(successes,
#'   failures)}); without either, each row is one trial.
#' @param method \code{"joint"} (the default): margin and copula by joint
#'   maximum likelihood; \code{"two-stage"}: the margin alone first, then the
#'   copula with the margin held fixed (see Details).
#' @param cl \code{NULL} (fit in this process) or a cluster of R worker
#'   processes made by \code{\link[parallel]{makeCluster}} (on this host or
#'   on others), for data too large for one machine; regression margins
#'   only (a formula for \code{y}, or one of the regression margins). The
#'   clusters of the data are split into as many groups of consecutive
#'   clusters as there are workers, balanced by rows, and each worker gets
#'   the rows of its group once (once more, in shares proportional to the
#'   workers' speeds, when their speeds on the margin's start differ by
#'   more than 25 percent; \code{options(talvreth.shard_by_speed = FALSE)}
#'   keeps equal shares, so that a fit repeated on the same workers gives
#'   the same bits); each evaluation of the likelihood sends the
#'   parameters to the workers and adds their values and gradients. The
#'   result equals the fit in one process up to rounding. Each worker
#'   loads Talvreth (a worker on this host from the library this session
#'   loaded it from) and shares its clusters among its own OpenMP threads,
#'   as many as \code{OMP_NUM_THREADS} said when the worker's R started
#'   (OpenMP reads it as R starts, so setting it in a running worker changes
#'   nothing): workers on this host inherit this session's environment, so
#'   \code{Sys.setenv(OMP_NUM_THREADS = "1")} before \code{makeCluster()}
#'   gives each one thread; on other hosts set it in the environment their R
#'   starts with.
#'   The master waits at most \code{getOption("talvreth.shard_timeout")}
#'   seconds (60 by default) for the workers' replies to one call; a late,
#'   gone or failing worker stops the fit with an error naming it, late
#'   replies are dropped, and an interrupt leaves the cluster in step (see
#'   the help page).
#' @param subset an optional expression, evaluated in \code{data}, that
#'   selects rows: a logical vector with one value per row, or row numbers
#'   (formula fits only).
#' @param na.action a function, or its name, for rows with missing values:
#'   \code{na.omit}, \code{na.exclude} or \code{na.fail} (see Details); by
#'   default \code{getOption("na.action")} (formula fits only).
#' @param contrasts \code{NULL} or a named list of contrasts for factors of
#'   the formula, as the \code{contrasts.arg} of
#'   \code{\link[stats]{model.matrix}} (formula fits only).
#' @param weights an optional expression, evaluated in \code{data}, giving
#'   prior weights of the clusters' log-likelihood contributions: one
#'   non-negative number per row, the same for all rows of a cluster (see
#'   Details; formula fits with \code{method = "joint"} only).
#' @return An object of class \code{c("fit_1factor", "talvreth_fit")} with
#'   methods \code{print}, \code{summary} (and \code{coef(summary(fit))}, the
#'   table of estimates, standard errors, z values and p-values),
#'   \code{coef}, \code{vcov}, \code{confint}, \code{anova}, \code{logLik}
#'   (hence \code{AIC} and \code{BIC}), \code{nobs}, \code{predict}, the
#'   methods of mixed models (\code{\link{sigma.talvreth_fit}} and the others
#'   there: \code{fixef}, \code{VarCorr}, \code{update}, \code{model.frame},
#'   \code{model.matrix}, \code{terms}, \code{formula}, \code{df.residual},
#'   \code{deviance}, \code{family}) and the tidiers
#'   (\code{\link{tidy.talvreth_fit}}). Its
#'   elements include \code{coefficients} (the margin's parameters on their
#'   natural scale, then the copula parameter \code{"rho"} or
#'   \code{"theta"}, then \code{"df"} when estimated), \code{vcov},
#'   \code{loglik}, \code{df} (the number of estimated parameters),
#'   \code{nobs}, \code{n_clusters}, \code{copula} (the fitted
#'   \code{\link{pair_copula}}), \code{margin} (with a formula: its
#'   \code{type}, \code{link}, the margin \code{model}, its parameters
#'   \code{theta} on the optimiser's scale and the model data \code{d}),
#'   \code{formula}, \code{terms}, \code{xlevels} and \code{contrasts} (for
#'   predictions on new data), \code{cluster} (the label of each row),
#'   \code{na.action} (the rows dropped, see Details), \code{frame} (the
#'   model frame of the rows used), \code{method} (how it was estimated), \code{quadrature} (the rule used,
#'   with elements \code{rule} and \code{n_nodes}: an
#'   \code{"adaptive_rule"} or a list with \code{nodes} and
#'   \code{weights}), \code{quadrature_error} (the estimated error of the
#'   negative log-likelihood with the adaptive rule, or with each fixed
#'   rule), \code{time} (seconds) and \code{warnings} (text: why estimates
#'   or standard errors cannot be trusted; empty when nothing was found)
#'   and, for a fit that failed (its log-likelihood no better than
#'   independence's at an estimate away from it, such as a Student t
#'   copula at \eqn{\rho = 1}{rho = 1}), \code{failed}, which says so and
#'   keeps it out of \code{\link{compare_fits}}'s ranking.
#' @references
#' Krupskii, P. and Joe, H. (2013). Factor copula models for multivariate
#' data. \emph{Journal of Multivariate Analysis} 120, 85--101.
#'
#' Nikoloulopoulos, A. K. and Joe, H. (2015). Factor copula models for item
#' response data. \emph{Psychometrika} 80, 126--150.
#' @seealso \code{\link{fit_bifactor}}, \code{\link{compare_families}},
#'   \code{\link{predict.talvreth_fit}}, \code{\link{simulate_1factor}}.
#' @examples
#' # miles per gallon by weight, cars grouped by their number of cylinders
#' fit <- fit_1factor(mpg ~ wt, data = mtcars, cluster = ~ cyl,
#'                    margin = "normal")
#' # the same model, the clusters as a grouping term of the formula
#' fit <- fit_1factor(mpg ~ wt + (1 | cyl), data = mtcars, margin = "normal")
#' # some rows only
#' fit_heavy <- fit_1factor(mpg ~ wt + (1 | cyl), data = mtcars,
#'                          margin = "normal", subset = wt > 2.5)
#' nobs(fit_heavy)
#' fit
#' coef(summary(fit))
#'
#' set.seed(1)
#' d <- simulate_1factor(20, 4, pair_copula("gumbel", par = 2),
#'                       quantile = function(u) qnorm(u, 10, 2))
#' d$x <- rnorm(nrow(d))
#' # the older form: a response vector and its cluster labels
#' fit <- fit_1factor(d$y, d$cluster, family = "gumbel", n_nodes = 15)
#' AIC(fit)
#' # a binary response (a logical: margin = "auto" takes it as binomial)
#' # with a logit link
#' fit_binary <- fit_1factor(y > 10 ~ x, data = d, cluster = ~ cluster,
#'                           link = "logit")
#' confint(fit_binary)
#' # nested groups: plots of varieties within blocks, a factor per block and
#' # one per variety within it
#' set.seed(3)
#' nest <- data.frame(block = rep(1:8, each = 6),
#'                    variety = rep(1:3, each = 2, times = 8))
#' nest$y <- rnorm(8)[nest$block] +
#'   1.2 * rnorm(24)[(nest$block - 1) * 3 + nest$variety] + rnorm(48)
#' fit_nested <- fit_1factor(y ~ 1 + (1 | block/variety), data = nest,
#'                           margin = "normal", n_nodes = 5)
#' fit_nested
#' @export
fit_1factor <- function(y, cluster, family = "gaussian", rotation = 0,
                        margin = "auto", df = NULL, n_nodes = NULL,
                        rule = "adaptive", control = list(), data = NULL,
                        link = NULL, offset = NULL, size = NULL,
                        method = c("joint", "two-stage"), cl = NULL,
                        subset, na.action, contrasts = NULL, weights) {
  call <- match.call()
  if (missing(y)) .stop_arg("'y' is required: a formula or a response vector")
  cluster_given <- !missing(cluster)
  subset <- if (!missing(subset)) eval(substitute(subset), data, parent.frame())
  weights <- if (!missing(weights)) .eval_weights(substitute(weights), data,
                                                  parent.frame())
  if (missing(na.action)) na.action <- NULL
  method <- .check_method(method)
  if (!is.null(df)) df <- .check_df(df)
  # nested groups, (1 | a/b) or cluster = ~ a/b: the two-level model
  nested <- if (inherits(y, "formula")) .split_nested_bar(y)
  if (inherits(y, "formula") && is.null(nested) && cluster_given &&
      inherits(cluster, "formula") && length(cluster) == 2L) {
    groups <- .nested_groups(cluster[[2L]], environment(cluster))
    if (!is.null(groups)) nested <- c(list(formula = y), groups)
  }
  if (!is.null(nested))
    return(.fit_1factor_nested(call, nested, data, family, rotation, df,
                               margin, link, offset, size, subset,
                               na.action, contrasts, n_nodes, control))
  spec <- .fit_spec(family, rotation, if (is.null(df)) 5 else df)
  rule <- .check_rule(rule)
  more_nodes <- is.null(n_nodes)
  n_nodes <- .check_nodes(if (more_nodes) .default_nodes(rule) else n_nodes)
  control <- .check_control(control)
  df_free <- spec$family == 1L && is.null(df)
  cl <- .check_cl(cl)
  offset <- .force_per_row_arg(offset, "offset")
  size <- .force_per_row_arg(size, "size")
  if (!is.null(weights)) {
    if (!inherits(y, "formula"))
      .stop_arg("'weights' are used with a formula only; give 'y' as a ",
                "formula (response ~ covariates)")
    if (method != "joint")
      .stop_arg("'weights' are available with method = \"joint\" only")
    if (!is.null(cl))
      .stop_arg("'weights' and 'cl' cannot be used together: a sharded fit ",
                "has no prior weights")
  }

  model <- NULL
  y_given <- y
  if (inherits(y, "formula")) {
    split <- .split_bars(y, "y")
    cluster <- .merge_cluster(split$cluster, if (cluster_given) cluster,
                              cluster_given, split$bar)
    model <- .formula_model(split$formula, data, cluster, margin, link,
                            offset, size, subset, na.action, contrasts,
                            weights)
  } else {
    if (!cluster_given) .stop_arg("'cluster' is required")
    if (!is.null(subset) || !is.null(na.action) || !is.null(contrasts))
      .stop_arg("'subset', 'na.action' and 'contrasts' are used with a ",
                "formula only; give 'y' as a formula (response ~ covariates)")
    if (!is.null(data))
      .stop_arg("'data' is used with a formula only; give 'y' as a formula ",
                "(response ~ covariates) or leave 'data' out")
    y <- .check_response(y)
    if (.vector_as_regression(margin, link, offset, size, method, df_free)) {
      frame <- data.frame(y = seq_along(y))
      frame$y <- y
      model <- .regression_data(y ~ 1, frame, cluster, margin, link, offset,
                                size)
    } else {
      structure <- .check_cluster(cluster, length(y))
      type <- .margin_type(margin, y)
    }
  }
  if (!is.null(model)) {
    structure <- .check_cluster(model$cluster, length(model$d$y))
    structure$weights <- .cluster_weights(model$weights, structure)
    y <- model$d$y
    # fitted on centred and scaled covariates, reported on the user's scale
    model$d <- .standardise_data(model$d, model$margin)
  } else if (!is.null(cl)) {
    .stop_arg("'cl' needs a regression margin: give 'y' as a formula ",
              "(y ~ 1 for no covariates) or a margin of the regression fits ",
              "(", paste0("\"", .regression_margins, "\"", collapse = ", "),
              ")")
  }
  shards <- NULL
  if (!is.null(cl)) {
    shards <- .shard_open(cl, structure, model$d, c("y", "X", "offset", "size"),
                          .shard_builders(model$model))
    on.exit(.shard_close(shards), add = TRUE)
  }

  fit_with <- function(q, previous = NULL) {
    started <- proc.time()[["elapsed"]]
    res <- .collect_warnings(
      if (!is.null(model))
        .fit_1factor_regression(model$model, model$d, spec, df, method,
                                structure, q, control, progress, shards,
                                start = previous$optim$par)
      else if (type == "normal")
        .fit_1factor_normal(y, spec, structure, q, control, progress)
      else
        .fit_1factor_discrete(y, type, spec, structure, q, control, progress))
    fit <- res$value
    fit$warnings <- res$warnings
    fit$time <- proc.time()[["elapsed"]] - started
    fit$quadrature <- q
    fit$shards <- shards
    fit
  }
  progress <- .progress(paste0("fit_1factor (", .estimated_label(spec,
    df_free, if (!is.null(model)) model$margin else type), ")"))
  fit <- .fit_with_rule(fit_with, .copula_negloglik_1factor, rule, n_nodes,
                        more_nodes = more_nodes, progress = progress)
  progress$done()
  fit$call <- call
  fit$nobs <- length(y)
  fit$n_clusters <- structure$n_clusters
  if (!is.null(model)) {
    fit$margin$chosen <- model$chosen
    fit$cluster <- model$cluster
    # the cluster formula as given, which names the variables that new data
    # give their clusters by
    fit$cluster_formula <- if (inherits(cluster, "formula")) cluster
    fit[c("terms", "xlevels", "contrasts")] <-
      model[c("terms", "xlevels", "contrasts")]
    fit$formula <- if (inherits(y_given, "formula"))
      stats::formula(model$terms)
    fit$data <- list(y = y, cluster = model$cluster)
    fit$weights <- model$weights
    if (inherits(y_given, "formula")) {
      fit$formula_given <- y_given
      fit$frame <- model$frame
      fit$na.action <- model$na.action
    }
  } else {
    fit$cluster <- cluster
    fit$data <- list(y = y, cluster = cluster)
    fit$margin$chosen <- attr(type, "chosen")
  }
  fit$warnings <- c(fit$warnings, .loglik_warnings(fit$loglik))
  if (fit$copula$family != 10L) {
    fit$warnings <- c(fit$warnings, .layout_warnings(structure))
    fit <- .check_independence_1factor(fit)
  }
  fit$shards <- NULL
  fit <- .user_scale_1factor(fit)
  class(fit) <- c("fit_1factor", "talvreth_fit")
  .issue_warnings(fit)
}

# What a one-factor fit estimates, for its progress messages: the copula
# (its degrees of freedom "estimated" while they are) and the margin.
.estimated_label <- function(spec, df_free, margin) {
  details <- c(if (spec$rotation != 0) paste(spec$rotation, "deg"),
               if (spec$family == 1L) if (df_free) "df estimated" else
                 paste("df =", format(spec$par2)))
  paste0(.family_table$label[spec$family + 1L], " copula",
         if (length(details)) paste0(" (", paste(details, collapse = ", "),
                                     ")"), ", ", margin, " margin")
}

.fit_methods <- c("joint", "two-stage")

# The value of a per-row argument ('offset', 'size'), evaluated where the
# fit was called (as any argument is), with an error naming the argument
# when that fails: such an argument is not looked up in 'data', and a
# variable of 'data' in it is not found. An offset() term in the formula
# is; a response cbind(successes, failures) gives the trials.
.force_per_row_arg <- function(x, what) {
  tryCatch(x, error = function(e) .stop_arg(
    "'", what, "' cannot be evaluated: ", conditionMessage(e), "; '", what,
    "' is evaluated where the fit is called, not in 'data'",
    if (what == "offset")
      ": for a variable of 'data' use an offset() term in the formula (y ~ x + offset(log(t)))"
    else
      ": for trials in 'data' give the response as cbind(successes, failures)"))
}

.check_method <- function(method) {
  if (identical(method, .fit_methods)) return("joint")
  if (!is.character(method) || length(method) != 1L ||
      !(method %in% .fit_methods))
    .stop_arg("'method' must be \"joint\" or \"two-stage\"")
  method
}

# Whether a response vector is fitted as a regression on an intercept
# alone: margins of the regression fits only, a link, offset or number of
# trials, two-stage estimation of a normal margin, or Student t degrees of
# freedom to estimate; the margins "normal", "empirical" and "poisson"
# (and "auto", which picks among them) otherwise fit as they always have.
.vector_as_regression <- function(margin, link, offset, size, method,
                                  df_free) {
  if (!is.character(margin) || length(margin) != 1L || is.na(margin))
    .stop_arg("'margin' must be one of ",
              paste0("\"", unique(c("auto", "normal", "empirical",
                                      .regression_margins)),
                     "\"", collapse = ", "))
  old <- c("auto", "normal", "empirical", "poisson")
  if (is.character(margin) && length(margin) == 1L && margin %in% old &&
      is.null(link) && is.null(offset) && is.null(size) &&
      method == "joint" && !df_free)
    return(FALSE)
  if (is.character(margin) && length(margin) == 1L && margin == "empirical")
    .stop_arg("'margin' = \"empirical\" takes no link, offset or size, ",
              "and fits in two stages with the degrees of freedom held ",
              "fixed ('df')")
  TRUE
}

# Families whose one-factor likelihood is unchanged when the factor V is
# replaced by 1 - V and the parameter by its mirror image, which is a -> -a
# on the unconstrained scale of .par_scale(): Gaussian, Student t and FGM
# (rho -> -rho), Frank (theta -> -theta), Plackett (theta -> 1 / theta).
# Only |a| is identified; a = 0 (independence) is always a stationary point.
.sign_symmetric <- c(0L, 1L, 3L, 6L, 9L)

# Reports the estimate with a >= 0 (positive dependence before rotation):
# flips the sign of a, element 'i' of opt$par, and with it the Hessian's
# off-diagonal terms of a.
.fold_sign <- function(opt, i, code) {
  if (!(code %in% .sign_symmetric) || opt$par[i] >= 0) return(opt)
  opt$par[i] <- -opt$par[i]
  opt$hessian[i, -i] <- -opt$hessian[i, -i]
  opt$hessian[-i, i] <- -opt$hessian[-i, i]
  opt
}

# Gain in log-likelihood over independence below which the fitted copula
# counts as no better than independence. The gain of an estimate that sits
# where the dependence vanishes is zero up to the optimiser's tolerance.
.independence_gain_tolerance <- 1e-7

# A fitted copula no better than independence has its estimate at the
# boundary of the parameter space where the dependence vanishes (for the
# sign-symmetric families, |a| = 0): the standard error means nothing there.
# Otherwise the estimate may still sit at another bound of its family. A
# likelihood below independence's by more than the tolerance, or one no
# better at the family's other bound (complete dependence), is a failed fit,
# not one at the bound of no dependence: at rho = 1 the likelihood of
# continuous data tends to zero, and a quadrature rule that cannot resolve
# the integrand there can make it look large.
.check_independence_1factor <- function(fit) {
  copula <- fit$copula
  label <- .par_name(copula$family)
  independent <- fit
  independent$copula <- pair_copula("independence")
  gain <- .copula_negloglik_1factor(independent, fit$quadrature) -
    .copula_negloglik_1factor(fit, fit$quadrature)
  tolerance <- .independence_gain_tolerance * max(1, abs(fit$loglik))
  if (!is.finite(gain) || gain > tolerance)
    return(.flag_bounds(fit, list(copula), label))
  family <- .family_table$label[copula$family + 1L]
  estimate <- paste0(label, " = ", format(copula$par, digits = 4))
  none <- .no_dependence_par(copula$family)
  limits <- .par_limits(copula$family)
  limits <- limits[limits != none]
  at <- which(abs(copula$par - limits) < .bound_distance(limits))
  # below independence by more than the tolerance, or at the other bound
  if (gain < -tolerance || length(at)) {
    where <- if (length(at))
      paste0(" at the bound ", if (copula$family == 9L)
        "of its family's parameter" else "of complete dependence", " (",
        label, " = ", format(limits[at[1L]]), ")") else " away from it"
    fit$failed <- paste0("its log-likelihood is no better than ",
                         "independence's at an estimate away from it")
    return(.untrusted_se(fit, label, paste0(
      "the fitted ", family, " copula's log-likelihood is no better than ",
      "independence's, although its estimate (", estimate, ") is not at ",
      "the bound of no dependence (", label, " = ", format(none), ") but",
      where, ": the fit failed; the log-likelihood and estimates mean ",
      "nothing")))
  }
  where <- if (copula$family %in% .sign_symmetric)
    paste0("the likelihood is symmetric in the sign of the dependence, and ",
           "the estimate (", estimate, ") is at the bound of no dependence")
  else
    paste0("the estimate (", estimate, ") is at the bound of no dependence")
  .untrusted_se(fit, label, paste0("the fitted ", family, " copula is no ",
                                   "better than independence: ", where))
}

# The value of family 'code''s parameter at which its copula is the
# independence copula: 1 for Gumbel, Joe and Plackett, 0 for the others.
.no_dependence_par <- function(code) if (code %in% c(4L, 5L, 6L)) 1 else 0

# The copula part of a one-factor fit's negative log-likelihood (margins
# left out) at its estimates, with the quadrature rule q. The independence
# copula's density is 1: its part for continuous data is 0.
.copula_negloglik_1factor <- function(fit, q) {
  s <- fit$scores
  if (fit$copula$family == 10L && isTRUE(s$continuous)) return(0)
  if (!is.null(fit$shards)) return(.shard_copula_negloglik(fit, q))
  n <- length(s$u_upper)
  # the value alone: no margin derivatives go in
  if (s$continuous && fit$copula$family %in% .m1f_families)
    return(.m1f_evaluate(s$u_upper, rep(1, n), .no_margin_derivs,
                         .no_margin_derivs, 0L, TRUE, FALSE, fit$copula,
                         fit$structure, q)$negloglik)
  if (s$continuous) {
    zero <- numeric(n)
    .negloglik_1factor(fit$copula, s$u_upper, rep(1, n),
                       list(zero, zero, zero, zero), fit$structure, q)$value
  } else {
    .negloglik_1factor(fit$copula, s$u_upper, s$prob, NULL, fit$structure, q,
                       s$u_upper_bar)$value
  }
}

# The margin derivatives of an evaluation that asks for none.
.no_margin_derivs <- matrix(0, 0L, 2L)

# Name of the copula parameter in coefficient tables.
.par_name <- function(code) if (code %in% c(0L, 1L)) "rho" else "theta"

# Negative log-likelihood of the one-factor model and its gradient in the
# copula parameter and (continuous data) the two margin parameters, for a
# copula with its parameter set. The independence copula, which has no
# derivative kernel, goes through the bi-factor routine with an independent
# row level, which then reduces to the one-factor model; its gradient is NULL. u_bar: for
# discrete data, the complements 1 - u from the margin's upper tail.
.negloglik_1factor <- function(spec, u, f, margin_derivs, structure, rule,
                               u_bar = NULL) {
  continuous <- !is.null(margin_derivs)
  if (spec$family == 10L && !is.null(structure$weights))
    # independence: the rows' densities or probabilities alone, weighted
    return(list(value = -.weighted_sum(log(f), .row_weights(structure)),
                gradient = NULL))
  if (spec$family %in% .m1f_families) {
    d <- if (continuous) margin_derivs else list(0, 0, 0, 0)
    res <- .m1f_evaluate(u, f, cbind(d[[1]], d[[2]]), cbind(d[[3]], d[[4]]),
                         2L, continuous, continuous, spec, structure, rule,
                         u_bar)
    grad <- c(if (continuous) res$margin_grad, res$par_grad)
    return(list(value = res$negloglik, gradient = grad))
  }
  # under an adaptive rule, one node integrates the independent row level
  # exactly
  row_rule <- if (inherits(rule, "adaptive_rule"))
    list(nodes = 0.5, weights = 1) else rule
  value <- .bifactor_evaluate(
    u, if (continuous) u else u - f, f, continuous,
    spec, pair_copula("independence"), structure, rule, row_rule,
    if (!continuous) u_bar, if (!continuous && !is.null(u_bar)) u_bar + f
  )$negloglik
  list(value = value, gradient = NULL)
}

.with_par <- function(spec, par) {
  spec$par <- par
  spec
}

# Best unconstrained copula parameter over the family's bracket with the
# margins fixed: the starting value of the full fit.
.start_par <- function(spec, scale, nll) {
  optimize(function(a) {
    v <- nll(.with_par(spec, scale$to(a)))$value
    if (is.finite(v)) v else 1e300
  }, scale$bracket, tol = 1e-3)$minimum
}

.fit_1factor_normal <- function(y, spec, structure, rule, control,
                                progress) {
  center <- mean(y)
  spread <- sd(y)
  if (!is.finite(spread) || spread == 0)
    .stop_arg("'y' must vary for a normal margin")
  z <- (y - center) / spread
  n <- length(y)
  scale <- .par_scale(spec$family)
  has_grad <- spec$family %in% .m1f_families

  nll <- function(spec, m = 0, log_sd = log(sqrt((n - 1) / n))) {
    s <- .normal_scores(z, m, log_sd)
    .negloglik_1factor(spec, s$u, s$f,
                       list(s$du_dmean, s$du_dlogsd, s$df_dmean, s$df_dlogsd),
                       structure, rule)
  }
  if (is.null(scale)) {
    sd_ml <- sqrt((n - 1) / n)
    theta <- c(0, log(sd_ml))
    value <- nll(spec, 0, log(sd_ml))$value
    v_theta <- diag(c(sd_ml^2 / n, 1 / (2 * n)))
    opt <- list(par = theta, value = value, counts = c(0, 0), convergence = 0)
  } else {
    # under the Gaussian copula from the moment estimate by Newton's
    # method, as a regression fit (.newton_near())
    a0 <- if (spec$family == 0L) .gaussian_moment_start(pnorm(z), structure, scale)
    near <- !is.null(a0)
    if (!near) a0 <- .start_par(spec, scale, nll)
    obj <- .cached_objective(function(theta) {
      res <- nll(.with_par(spec, scale$to(theta[3])), theta[1], theta[2])
      if (!is.null(res$gradient))
        res$gradient[3] <- res$gradient[3] * scale$deriv(theta[3])
      res
    })
    start <- c(0, log(sqrt((n - 1) / n)), a0)
    opt <- if (near) .newton_near(start, obj, rule, progress)
    if (is.null(opt))
      opt <- .optimise(start, obj$fn, if (has_grad) obj$gr, control, progress,
                       rule, obj$reset)
    opt <- .fold_sign(opt, 3L, spec$family)
    theta <- opt$par
    v_theta <- .hessian_inverse(opt$hessian)
  }

  sd_hat <- spread * exp(theta[2])
  est <- c(mean = center + spread * theta[1], sd = sd_hat)
  jac <- c(spread, sd_hat)
  if (!is.null(scale)) {
    est <- c(est, scale$to(theta[3]))
    names(est)[3] <- .par_name(spec$family)
    jac <- c(jac, scale$deriv(theta[3]))
  }
  v <- .delta_vcov(v_theta, diag(jac, length(jac)))
  dimnames(v) <- list(names(est), names(est))
  s <- .normal_scores(y, est[["mean"]], log(sd_hat))
  list(coefficients = est, vcov = v,
       loglik = -opt$value - n * log(spread),
       df = length(est),
       copula = if (is.null(scale)) spec else .with_par(spec, est[[3]]),
       margin = list(type = "normal", par = est[1:2], n_par = 2L),
       scores = list(u_upper = s$u, u_lower = s$u, continuous = TRUE),
       structure = structure,
       optim = opt[c("counts", "convergence")],
       method = "joint maximum likelihood of margin and copula")
}

.fit_1factor_discrete <- function(y, type, spec, structure, rule, control,
                                  progress) {
  m <- .discrete_margin(y, type)
  scale <- .par_scale(spec$family)
  has_grad <- spec$family %in% .m1f_families
  nll <- function(spec) .negloglik_1factor(spec, m$u_upper, m$prob, NULL,
                                           structure, rule, m$u_upper_bar)
  if (is.null(scale)) {
    est <- setNames(numeric(0), character(0))
    v <- matrix(0, 0, 0)
    value <- nll(spec)$value
    opt <- list(counts = c(0, 0), convergence = 0)
  } else {
    a0 <- .start_par(spec, scale, nll)
    obj <- .cached_objective(function(a) {
      res <- nll(.with_par(spec, scale$to(a)))
      if (!is.null(res$gradient))
        res$gradient <- res$gradient * scale$deriv(a)
      res
    })
    opt <- .fold_sign(.optimise(a0, obj$fn, if (has_grad) obj$gr, control,
                                progress, rule, obj$reset), 1L, spec$family)
    value <- opt$value
    est <- setNames(scale$to(opt$par), .par_name(spec$family))
    v <- .delta_vcov(.hessian_inverse(opt$hessian),
                     matrix(scale$deriv(opt$par), 1, 1))
    dimnames(v) <- list(names(est), names(est))
  }
  list(coefficients = est, vcov = v, loglik = -value,
       df = length(est) + m$n_par,
       copula = if (is.null(scale)) spec else .with_par(spec, est[[1]]),
       margin = m[c("type", "par", "n_par")],
       scores = list(u_upper = m$u_upper, u_lower = pmax(m$u_upper - m$prob, 0),
                     u_upper_bar = m$u_upper_bar, prob = m$prob,
                     continuous = FALSE),
       structure = structure,
       optim = opt[c("counts", "convergence")],
       method = "two-stage: margin first, then copula by maximum likelihood")
}
