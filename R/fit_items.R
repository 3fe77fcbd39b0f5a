# Item-response data: persons x items in wide form, each item an ordinal or
# binary response with its own cut-points and its own copulas. The model is
# the bi-factor model laid out for items: a person is a cluster; the common
# factor is the cluster factor; each group of items has a factor of its own,
# the row factor of one row per person and group. An item's cells are those
# of its group's rows where the person answered it; the other cells of a row
# (the items of other groups, the responses not given) are left out of the
# likelihood (missing at random), so the fit is the bi-factor regression fit
# of rows with missing cells. Items in no group sit in the first row with an
# independence copula to its factor, which then drops out of their term.
# Without groups there is one row per person and every row-level copula is
# the independence copula: the one-factor model of the items. The fit keeps
# its scores with the left-out cells as cells of the whole support, u- = 0
# and u+ = 1, whose factor h(h(1 | V0) | V1) - h(h(0 | V0) | V1) is exactly
# 1: the per-person log-likelihoods and the factor scores read every row
# whole.

#' Fit a factor copula model to item-response data
#'
#' Fits persons x items data in wide form (one row per person, one column
#' per item), with ordinal or binary items, as a one-factor copula model
#' (one common factor \eqn{V_0} per person) or, with \code{groups}, as a
#' bi-factor model: the common factor and one factor per group of items,
#' \eqn{V_g}, each item of group \eqn{g} linked to \eqn{V_0} by its copula
#' and, given \eqn{V_0}, to \eqn{V_g} by another; given the factors the
#' items are independent. Each item has a margin of its own: cut-points
#' \eqn{\alpha_1 < \dots < \alpha_{K-1}}{alpha_1 < ... < alpha_(K-1)} of an
#' ordinal margin, \eqn{P(Y \le k) = F(\alpha_k)}{P(Y <= k) = F(alpha_k)},
#' or the intercept of a binary margin, \eqn{P(Y = 1) = F(\beta_0)}{P(Y =
#' 1) = F(beta_0)}, with \eqn{F} the link's distribution function; and a
#' copula family of its own at each level.
#'
#' A response that is \code{NA} is left out of the likelihood (missing at
#' random): its term is the probability of the whole support, 1. Persons
#' without any response are left out.
#'
#' The fit is that of \code{\link{fit_bifactor}} laid out for items: a
#' person is a cluster, the common factor its cluster factor and each group
#' a row of the person, whose row factor is the group's factor (the
#' coefficients are named \code{cluster.<item>} for the links to the common
#' factor and \code{row.<item>} for the links to the item's group factor).
#' Margins and copulas are estimated jointly by maximum likelihood
#' (\code{method = "joint"}) or in two stages, with quadrature as there.
#' A factor is identified when it links at least three items: a fit warns
#' when the common factor links fewer, or a group has two items (only the
#' dependence between its two items given the common factor is seen, one
#' number for their two group-level parameters); a group of one item is an
#' error (its factor would drop out: leave the item in no group).
#'
#' With \code{select}, each item's family is chosen by AIC among the
#' families of \code{select}, item by item while the families of the other
#' items are held (their parameters are estimated again with each
#' candidate), in passes over the items until a pass changes nothing or
#' \code{passes} passes have run; in the groups model the families at the
#' levels of \code{select_level} are chosen, the common level before the
#' group level of each item. The candidate fits are two-stage fits (each
#' margin held at its own estimates, which does not change between
#' candidates) under the rule of the starting fit; the chosen model is then
#' fitted by \code{method}. The table of every candidate's log-likelihood
#' and AIC is the element \code{selection} of the fit, printed by
#' \code{summary} (and as the selection runs when \code{trace} is
#' \code{TRUE}).
#'
#' @param data a data frame (or matrix) with one row per person and the
#'   items as columns: ordered factors, factors, logical or whole-number
#'   columns, \code{NA} for a missing response. The row names name the
#'   persons.
#' @param items the item columns: names or positions (default: all
#'   columns).
#' @param groups \code{NULL} (the one-factor model) or the groups of items:
#'   a list of item-name vectors (named by the groups, or named
#'   \code{g1}, \code{g2}, ...), or a vector with one group label per item
#'   (\code{NA}: in no group).
#' @param family,family_group copula families (names or codes, see
#'   \code{\link{pair_copula}}) of each item's link to the common factor
#'   and to its group's factor: one for all items or one per item (a named
#'   vector is matched to the items by name). \code{family_group} is not
#'   used for items in no group.
#' @param rotation,rotation_group rotations (0, 90, 180, 270), one for all
#'   items or one per item.
#' @param margin \code{"ordinal"} (the default) or \code{"binomial"}: one
#'   for all items or one per item. A binary item is a two-valued column
#'   (logical, 0/1 or a factor of two levels, whose second level is the
#'   success); an ordinal item's categories are the levels of a factor or
#'   the sorted distinct values of a numeric column.
#' @param link \code{"probit"} (the default) or \code{"logit"}, one for all
#'   items or one per item.
#' @param df degrees of freedom of Student t copulas, held fixed.
#' @param select \code{NULL} (no selection) or the candidate families of the
#'   selection by AIC (names, such as \code{c("gaussian", "gumbel",
#'   "clayton", "frank")}, each at rotation 0, or \code{\link{pair_copula}}
#'   objects, whose family and rotation are taken).
#' @param select_level the levels whose families are chosen in the groups
#'   model: \code{"common"}, \code{"group"} or both (the default).
#' @param passes the largest number of passes of the selection.
#' @param trace \code{TRUE} to print the selection's table as it runs.
#' @param method \code{"joint"} (the default) or \code{"two-stage"}, as in
#'   \code{\link{fit_bifactor}}.
#' @param n_nodes,rule,row_nodes,control the quadrature and the optimiser,
#'   as in \code{\link{fit_bifactor}} (the rule of the group factors is
#'   \code{row_nodes}; the one-factor model has none).
#' @return An object of class \code{c("fit_items", "fit_bifactor",
#'   "talvreth_fit")}: the elements of a \code{\link{fit_bifactor}} fit,
#'   and \code{items} (a data frame per item: its group, margin, link and
#'   number of categories), \code{groups} (the item names per group),
#'   \code{persons} (the labels of the persons fitted) and, after a
#'   selection, \code{selection}. Its methods are those of
#'   \code{\link{fit_bifactor}} fits: \code{print} and \code{summary} (with
#'   a table of the items: margins, cut-points, families and Kendall's
#'   tau), \code{coef}, \code{vcov}, \code{logLik}, \code{AIC},
#'   \code{\link{dependence}}, \code{\link{cluster_loglik}}, and
#'   \code{predict(type = "factor")} (\code{\link{predict.fit_items}}), the
#'   persons' factor scores with posterior intervals.
#' @seealso \code{\link{fit_bifactor}}, \code{\link{predict.fit_items}}.
#' @references
#' Nikoloulopoulos, A. K. and Joe, H. (2015). Factor copula models for item
#' response data. \emph{Psychometrika} 80, 126--150.
#' @examples
#' # five binary items driven by one factor, the first three by a Gumbel
#' # copula
#' set.seed(1)
#' d <- simulate_1factor(150, 5, pair_copula("gaussian", par = 0.6))
#' wide <- as.data.frame(matrix(d$y > 0, 150, 5, byrow = TRUE))
#' names(wide) <- paste0("q", 1:5)
#' fit <- fit_items(wide, margin = "binomial", n_nodes = 10)
#' fit
#' head(predict(fit, type = "factor"))
#' @export
fit_items <- function(data, items = NULL, groups = NULL, family = "gaussian",
                      family_group = "gaussian", rotation = 0,
                      rotation_group = 0, margin = "ordinal", link = "probit",
                      df = 5, select = NULL,
                      select_level = c("common", "group"), passes = 3,
                      trace = FALSE, method = c("joint", "two-stage"),
                      n_nodes = 15, rule = "adaptive", row_nodes = NULL,
                      control = list()) {
  call <- match.call()
  method <- .check_method(method)
  data <- .items_data(data, items)
  k <- ncol(data)
  item_names <- names(data)
  group_of <- .items_groups(groups, item_names)
  margin <- .items_per_item(margin, item_names, "margin")
  link <- .items_per_item(link, item_names, "link")
  for (i in seq_len(k)) {
    if (!is.character(margin[[i]]) || length(margin[[i]]) != 1L ||
        !(margin[[i]] %in% c("ordinal", "binomial")))
      .stop_arg("'margin' must be \"ordinal\" or \"binomial\" (item ",
                item_names[i], ")")
    if (!is.character(link[[i]]) || length(link[[i]]) != 1L ||
        !(link[[i]] %in% c("probit", "logit")))
      .stop_arg("'link' must be \"probit\" or \"logit\" (item ",
                item_names[i], ")")
  }
  df <- .check_df(df)
  specs_common <- .fit_specs(.items_per_item(family, item_names, "family"),
                             .items_per_item(rotation, item_names, "rotation"),
                             df, k, "family", "rotation")
  specs_group <- .fit_specs(.items_per_item(family_group, item_names,
                                            "family_group"),
                            .items_per_item(rotation_group, item_names,
                                            "rotation_group"),
                            df, k, "family_group", "rotation_group")
  specs_group[group_of == 0L] <- list(pair_copula("independence"))
  select <- .items_candidates(select, df)
  select_level <- .check_levels(select_level)
  if (!is.numeric(passes) || length(passes) != 1L || !is.finite(passes) ||
      passes < 1 || passes != round(passes))
    .stop_arg("'passes' must be a whole number, at least 1")
  if (!is.logical(trace) || length(trace) != 1L || is.na(trace))
    .stop_arg("'trace' must be TRUE or FALSE")
  n_nodes_given <- !missing(n_nodes)
  n_nodes <- .check_nodes(n_nodes)
  rule <- .check_rule(rule)
  grouped <- any(group_of > 0L)
  more_nodes <- !n_nodes_given && is.null(row_nodes)
  row_nodes <- if (!grouped) 1L else
    .check_nodes(if (is.null(row_nodes)) .default_row_nodes else row_nodes,
                 "row_nodes")
  control <- .check_control(control)

  layout <- .items_layout(data, group_of, margin, link)
  progress <- .progress(paste0("fit_items (", k, " items, ",
                               layout$n_persons, " persons)"))
  fit_model <- function(specs_c, specs_r, how, more) {
    fit_with <- function(q, previous = NULL)
      .fit_items_once(layout, specs_c, specs_r, how, q, control, progress,
                      start = previous$optim$par)
    .fit_with_rule(fit_with, .copula_negloglik_bifactor, rule, n_nodes,
                   row_nodes, more, progress = progress)
  }
  selection <- NULL
  if (!is.null(select)) {
    chosen <- .items_select(layout, specs_common, specs_group, group_of,
                            select, select_level, passes, trace, rule,
                            n_nodes, row_nodes, control, progress,
                            fit_model)
    specs_common <- chosen$specs_common
    specs_group <- chosen$specs_group
    selection <- chosen$table
  }
  fit <- .items_whole_support(fit_model(specs_common, specs_group, method,
                                        more_nodes), layout)
  progress$done()
  fit$call <- call
  fit$items <- data.frame(
    item = item_names,
    group = ifelse(group_of > 0L, c("", names(layout$groups))[group_of + 1L],
                   NA_character_),
    margin = unlist(margin), link = unlist(link),
    categories = vapply(layout$models, function(m) length(m$levels), 1L),
    observed = vapply(layout$models, function(m) length(m$d$y), 1L),
    row.names = NULL, stringsAsFactors = FALSE)
  fit$groups <- layout$groups
  fit$persons <- layout$persons
  fit$n_missing <- sum(!layout$observed)
  fit$n_dropped <- layout$n_dropped
  fit$selection <- selection
  fit$data <- list(cluster = rep(layout$persons, each = layout$n_slots))
  fit$warnings <- c(fit$warnings, .loglik_warnings(fit$loglik),
                    .items_warnings(layout, fit$copula_cluster,
                                    fit$copula_row, item_names))
  # the group-level parameters of a group linked by two items are not
  # separately identified: no standard errors (the fit's Hessian may hold
  # one of them at its estimate, which gives it none either)
  for (members in layout$groups) {
    linked <- members[vapply(fit$copula_row[match(members, item_names)],
                             function(s) s$family != 10L, logical(1))]
    if (length(linked) == 2L) {
      both <- paste0("row.", linked)
      fit$vcov[both, ] <- NA_real_
      fit$vcov[, both] <- NA_real_
    }
  }
  labels <- .bifactor_copula_labels(item_names)
  specs <- c(fit$copula_cluster, fit$copula_row)
  free <- vapply(specs, function(s) s$family != 10L, logical(1))
  fit <- .flag_bounds(fit, specs[free], labels[free])
  class(fit) <- c("fit_items", class(fit))
  .issue_warnings(fit)
}

# The item columns of 'data' as a data frame, checked.
.items_data <- function(data, items) {
  if (is.matrix(data)) data <- as.data.frame(data, stringsAsFactors = FALSE)
  if (!is.data.frame(data))
    .stop_arg("'data' must be a data frame (or matrix) of persons x items")
  if (!is.null(items)) {
    if (is.character(items)) {
      absent <- setdiff(items, names(data))
      if (length(absent))
        .stop_arg("'items': no column ", paste0("'", absent, "'",
                                                collapse = ", "), " in 'data'")
    } else if (!is.numeric(items) || anyNA(items) ||
               any(items < 1 | items > ncol(data) | items != round(items))) {
      .stop_arg("'items' must be column names or positions of 'data'")
    }
    if (anyDuplicated(items)) .stop_arg("'items' names an item twice")
    data <- data[, items, drop = FALSE]
  }
  if (ncol(data) < 2L)
    .stop_arg("'data' must hold at least two items (columns)")
  if (nrow(data) < 2L) .stop_arg("'data' must hold at least two persons (rows)")
  if (anyNA(names(data)) || any(names(data) == "") || anyDuplicated(names(data)))
    .stop_arg("'data': the items must have distinct names")
  data
}

# A value for all items or one per item (a named vector in the items' names
# is taken by name), as a list.
.items_per_item <- function(x, items, what) {
  if (!is.null(names(x)) && all(names(x) %in% items) &&
      length(x) == length(items) && !anyDuplicated(names(x)))
    x <- x[items]
  if (inherits(x, "pair_copula"))
    .stop_arg("'", what, "' takes family names or codes; a pair_copula() ",
              "object gives 'select' candidates only")
  .per_response(x, length(items), what)
}

# Each item's group number (0: in no group) from 'groups', with the group
# names as attribute "names_of".
.items_groups <- function(groups, items) {
  k <- length(items)
  out <- integer(k)
  if (is.null(groups)) return(structure(out, names_of = character(0)))
  if (is.list(groups)) {
    if (!length(groups) ||
        !all(vapply(groups, function(g) is.character(g) && !anyNA(g),
                    logical(1))))
      .stop_arg("'groups' must be a list of item-name vectors, or one group ",
                "label per item")
    labels <- names(groups)
    if (is.null(labels)) labels <- rep("", length(groups))
    labels <- ifelse(is.na(labels) | labels == "",
                     paste0("g", seq_along(groups)), labels)
    for (g in seq_along(groups)) {
      absent <- setdiff(groups[[g]], items)
      if (length(absent))
        .stop_arg("'groups': ", paste0("'", absent, "'", collapse = ", "),
                  " is not an item")
      twice <- groups[[g]][out[match(groups[[g]], items)] > 0L |
                             duplicated(groups[[g]])]
      if (length(twice))
        .stop_arg("'groups': item '", twice[1L], "' is in two groups")
      out[match(groups[[g]], items)] <- g
    }
  } else {
    if (!is.atomic(groups) || length(groups) != k)
      .stop_arg("'groups' must be a list of item-name vectors, or one group ",
                "label per item (", k, ")")
    labels <- unique(as.character(groups[!is.na(groups)]))
    out <- match(as.character(groups), labels, nomatch = 0L)
  }
  if (!length(labels) || all(out == 0L))
    .stop_arg("'groups' puts no item in a group")
  sizes <- tabulate(out, length(labels))
  if (any(sizes == 1L))
    .stop_arg("'groups': group '", labels[sizes == 1L][1L], "' has one item: ",
              "its factor would drop out of the likelihood (leave the item ",
              "in no group)")
  if (any(sizes == 0L))
    .stop_arg("'groups': group '", labels[sizes == 0L][1L], "' has no item")
  structure(out, names_of = labels)
}

.check_levels <- function(x) {
  if (identical(x, c("common", "group"))) return(x)
  if (!is.character(x) || !length(x) || anyNA(x) ||
      !all(x %in% c("common", "group")))
    .stop_arg("'select_level' must be \"common\", \"group\" or both")
  unique(x)
}

# The candidate copulas of the selection: NULL, or a list of pair_copula
# copulas at moderate parameters.
.items_candidates <- function(select, df) {
  if (is.null(select)) return(NULL)
  if (inherits(select, "pair_copula")) select <- list(select)
  if (!length(select))
    .stop_arg("'select' must name at least one candidate family")
  out <- lapply(select, function(s) {
    if (inherits(s, "pair_copula"))
      .fit_spec(s$family, s$rotation, if (s$family == 1L) s$par2 else df,
                "select", "select")
    else .fit_spec(s, 0, df, "select", "select")
  })
  keys <- vapply(out, .copula_label, "")
  out[!duplicated(keys)]
}

# The model data of every item and the rows of the bi-factor layout: per
# item its margin model and model data (the observed persons only), the
# persons kept, the number of rows per person ('n_slots', one per group, at
# least one) and each item's row in a person's rows ('slot').
.items_layout <- function(data, group_of, margin, link) {
  k <- ncol(data)
  n <- nrow(data)
  items <- names(data)
  observed <- !vapply(data, is.na, logical(n))
  dim(observed) <- c(n, k)
  any_response <- rowSums(observed) > 0L
  persons <- rownames(data)
  if (is.null(persons)) persons <- as.character(seq_len(n))
  data <- data[any_response, , drop = FALSE]
  observed <- observed[any_response, , drop = FALSE]
  persons <- persons[any_response]
  n <- nrow(data)
  if (n < 2L)
    .stop_arg("'data' must hold at least two persons with a response")
  n_groups <- length(attr(group_of, "names_of"))
  n_slots <- max(1L, n_groups)
  slot <- pmax(group_of, 1L)
  models <- lapply(seq_len(k), function(i) {
    r <- .item_response(data[[i]], margin[[i]], items[i])
    obs <- observed[, i]
    d <- list(y = r$y[obs],
              X = if (margin[[i]] == "binomial")
                matrix(1, sum(obs), 1L, dimnames = list(NULL, "(Intercept)"))
              else matrix(0, sum(obs), 0L),
              offset = numeric(sum(obs)), size = NULL,
              levels = if (margin[[i]] == "ordinal") r$levels)
    model <- .margin_model(margin[[i]], link[[i]])
    tryCatch(model$check(d), error = function(e)
      .stop_arg(conditionMessage(e), " (item ", items[i], ")"))
    # the item's rows among the layout's rows: its slot of the persons who
    # answered it (NULL: all rows)
    rows <- if (n_slots > 1L || !all(obs)) (which(obs) - 1L) * n_slots + slot[i]
    list(model = model, d = d, levels = r$levels, observed = obs,
         margin = margin[[i]], link = link[[i]], slot = slot[i], rows = rows)
  })
  names(models) <- items
  groups <- lapply(seq_len(n_groups), function(g) items[group_of == g])
  names(groups) <- attr(group_of, "names_of")
  list(models = models, persons = persons, n_persons = n, n_slots = n_slots,
       slot = slot, group_of = as.integer(group_of), groups = groups,
       observed = observed, n_dropped = sum(!any_response),
       structure = list(row_index = seq_len(n * n_slots) - 1L,
                        cluster_start = as.integer(seq(0L, n * n_slots,
                                                       by = n_slots)),
                        n_clusters = n, levels = persons))
}

# One item's responses as category numbers (1..K; NA where missing) with
# the categories' labels: a binary item's 0/1 successes (levels: failure,
# success).
.item_response <- function(x, margin, item) {
  what <- paste0("item ", item)
  if (margin == "binomial") {
    if (is.logical(x)) return(list(y = as.double(x), levels = c("FALSE", "TRUE")))
    if (is.factor(x)) {
      x <- droplevels(x)
      if (nlevels(x) != 2L)
        .stop_arg("'data': ", what, " must take two values for a binomial ",
                  "margin (it takes ", nlevels(x), ")")
      return(list(y = as.double(as.integer(x) - 1L), levels = levels(x)))
    }
    if (!is.numeric(x) || !all(x[!is.na(x)] %in% c(0, 1)))
      .stop_arg("'data': ", what, " must hold 0/1, logical values or a ",
                "factor of two levels for a binomial margin")
    return(list(y = as.double(x), levels = c("0", "1")))
  }
  if (is.factor(x)) {
    x <- droplevels(x)
    return(list(y = as.double(as.integer(x)), levels = levels(x)))
  }
  if (is.logical(x)) x <- as.integer(x)
  if (!is.numeric(x) || any(!is.finite(x[!is.na(x)])))
    .stop_arg("'data': ", what, " must be a factor, logical or numeric ",
              "column for an ordinal margin")
  values <- sort(unique(x[!is.na(x)]))
  list(y = as.double(match(x, values)), levels = format(values, trim = TRUE))
}

# An item's margin with a cell in every row of the layout: its scores in
# the persons' rows of the item's slot, the whole support (u- = 0 and u+ =
# 1 with complements 1 and 0 and derivatives 0) everywhere else. The
# bi-factor objective without missing cells reads it as the same
# likelihood; the fit's scores are laid out so.
.items_part <- function(m, layout, theta) {
  n_rows <- layout$n_persons * layout$n_slots
  at <- (which(m$observed) - 1L) * layout$n_slots + m$slot
  scores <- .scores_function(m$model, m$d)
  list(n_par = length(theta), start = theta, discrete = TRUE,
       scores = function(theta, deriv) {
         s <- scores(theta, deriv)
         place <- function(x, fill) {
           out <- rep(fill, n_rows)
           out[at] <- x
           out
         }
         out <- list(u_upper = place(s$u_upper, 1), u_lower = place(s$u_lower, 0),
                     u_upper_bar = place(s$u_upper_bar, 0),
                     u_lower_bar = place(s$u_lower_bar, 1),
                     prob = place(s$prob, 1))
         if (deriv && length(theta)) {
           for (what in c("du_upper", "du_lower")) {
             x <- matrix(0, n_rows, length(theta))
             x[at, ] <- s[[what]]
             out[[what]] <- x
           }
         }
         out
       })
}

# Fits the items model of 'layout' with copulas specs_c (common level) and
# specs_r (group level) as the bi-factor regression fit of the layout's rows
# (see .fit_bifactor_regression(): 'method', the rule, 'start' the
# parameters on the optimiser's scale of an earlier fit of the same model);
# its observations are the persons. Warnings are kept in the element
# 'warnings'.
.fit_items_once <- function(layout, specs_c, specs_r, method, rule, control,
                            progress, start = NULL) {
  res <- .collect_warnings(.fit_bifactor_regression(
    layout$models, specs_c, specs_r, method, layout$structure, rule, control,
    progress, start = start))
  fit <- res$value
  fit$warnings <- res$warnings
  fit$nobs <- layout$n_persons
  fit
}

# A fit of the layout with its scores as .items_part() lays them out, every
# cell of every row there (the left-out ones of the whole support), at the
# fitted margins.
.items_whole_support <- function(fit, layout) {
  s <- Map(function(m, fitted) .items_part(m, layout, fitted$theta)$scores(
    fitted$theta, FALSE), layout$models, fit$margins)
  pick <- function(what) do.call(cbind, lapply(s, `[[`, what))
  fit$scores <- list(u_upper = pick("u_upper"), u_lower = pick("u_lower"),
                     u_upper_bar = pick("u_upper_bar"),
                     u_lower_bar = pick("u_lower_bar"),
                     continuous = rep(FALSE, length(s)))
  fit$n_missing_cells <- NULL
  fit
}

# Why the factors of an items fit may not be identified: the common factor
# linked to fewer than three items, a group factor to two.
.items_warnings <- function(layout, specs_c, specs_r, items) {
  out <- character(0)
  linked <- items[vapply(specs_c, function(s) s$family != 10L, logical(1))]
  if (length(linked) == 2L)
    out <- c(out, paste0("the common factor is linked to two items only (",
                         paste(linked, collapse = ", "), "): their ",
                         "parameters are not separately identified (only ",
                         "the dependence between the two is), and their ",
                         "estimates and standard errors are meaningless"))
  for (g in seq_along(layout$groups)) {
    members <- layout$groups[[g]]
    on <- members[vapply(specs_r[match(members, items)],
                         function(s) s$family != 10L, logical(1))]
    if (length(on) == 2L)
      out <- c(out, paste0("the factor of group '", names(layout$groups)[g],
                           "' is linked to two items only (",
                           paste(on, collapse = ", "), "): their group-level ",
                           "parameters are not separately identified (only ",
                           "the dependence between the two given the common ",
                           "factor is), and their estimates and standard ",
                           "errors are meaningless"))
  }
  if (layout$n_persons == 1L)
    out <- c(out, "the data hold one person: the dependence is not identified")
  out
}

# Family selection by AIC, item by item with the others held, in passes:
# returns the chosen copulas of both levels and the table of the candidates.
# The candidate fits are two-stage fits under one fixed rule (that of the
# starting fit, without refits with more nodes), each from the estimates of
# the current model, the candidate's parameter at a moderate value.
.items_select <- function(layout, specs_common, specs_group, group_of, select,
                          select_level, passes, trace, rule, n_nodes,
                          row_nodes, control, progress, fit_model) {
  items <- names(layout$models)
  k <- length(items)
  current <- fit_model(specs_common, specs_group, "two-stage", FALSE)
  q <- current$quadrature
  aic_of <- function(fit) -2 * fit$loglik + 2 * fit$df
  slots <- do.call(rbind, lapply(seq_len(k), function(i) rbind(
    if ("common" %in% select_level) data.frame(item = i, level = "common"),
    if ("group" %in% select_level && group_of[i] > 0L)
      data.frame(item = i, level = "group"))))
  if (is.null(slots) || !nrow(slots))
    .stop_arg("'select_level': no item has a family at the level(s) chosen")
  rows <- list()
  for (pass in seq_len(passes)) {
    changed <- FALSE
    for (j in seq_len(nrow(slots))) {
      i <- slots$item[j]
      level <- slots$level[j]
      held_c <- current$copula_cluster
      held_r <- current$copula_row
      now <- if (level == "common") held_c[[i]] else held_r[[i]]
      best <- list(fit = current, aic = aic_of(current), label = .copula_label(now))
      tried <- data.frame(pass = pass, item = items[i], level = level,
                          family = best$label, loglik = current$loglik,
                          df = current$df, AIC = best$aic,
                          stringsAsFactors = FALSE)
      for (cand in select) {
        label <- .copula_label(cand)
        if (label == .copula_label(now)) next
        specs_c <- held_c
        specs_r <- held_r
        if (level == "common") specs_c[[i]] <- cand else specs_r[[i]] <- cand
        fit <- .fit_items_once(
          layout, specs_c, specs_r, "two-stage", q, control, progress,
          start = .bifactor_copula_map(specs_c, specs_r, items)$start)
        aic <- if (is.finite(fit$loglik)) aic_of(fit) else Inf
        tried <- rbind(tried, data.frame(
          pass = pass, item = items[i], level = level, family = label,
          loglik = fit$loglik, df = fit$df, AIC = aic,
          stringsAsFactors = FALSE))
        if (aic < best$aic - 1e-6) best <- list(fit = fit, aic = aic,
                                                label = label)
      }
      tried$chosen <- tried$family == best$label
      if (trace) print(tried, row.names = FALSE)
      rows[[length(rows) + 1L]] <- tried
      if (!identical(best$fit, current)) {
        current <- best$fit
        changed <- TRUE
      }
    }
    if (!changed) break
  }
  table <- do.call(rbind, rows)
  rownames(table) <- NULL
  list(specs_common = lapply(current$copula_cluster, .frank_limit_spec),
       specs_group = lapply(current$copula_row, .frank_limit_spec),
       table = structure(table, class = c("items_selection", "data.frame")))
}

# A chosen copula as the start of the final fit: its family and rotation at
# the estimate of the selection (a Frank estimate of exactly 0, the limit
# of independence, is started at a moderate value).
.frank_limit_spec <- function(s) {
  if (s$family == 3L && s$par == 0) s$par <- .moderate_par(3L)
  s
}

#' @export
print.items_selection <- function(x, digits = 4, ...) {
  cat("Family selection by AIC (each item's family with the others held):\n")
  y <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  y$loglik <- format(y$loglik, digits = digits + 3)
  y$AIC <- format(y$AIC, digits = digits + 3)
  y$chosen <- ifelse(y$chosen, "*", "")
  print(y, row.names = FALSE)
  invisible(x)
}

# Per item: group, margin, families at both levels with their parameters,
# Kendall's tau, and the cut-points (or intercept).
.items_table <- function(x, digits = 4) {
  items <- x$items$item
  f <- function(v) formatC(v, digits = digits, format = "fg")
  tau <- function(s) if (s$family == 10L) "" else
    f(.copula_dependence(s)$tau)
  link_text <- function(s) if (s$family == 10L) "" else
    paste0(.copula_label(s), " (", f(s$par), ")")
  data.frame(
    item = items,
    group = ifelse(is.na(x$items$group), "-", x$items$group),
    margin = paste0(x$items$margin, " (", x$items$link, ")"),
    common = vapply(x$copula_cluster, link_text, ""),
    tau = vapply(x$copula_cluster, tau, ""),
    group_link = vapply(x$copula_row, function(s)
      if (s$family == 10L) "-" else link_text(s), ""),
    group_tau = vapply(x$copula_row, tau, ""),
    cuts = vapply(x$margins, function(m) paste(f(m$par), collapse = " "), ""),
    row.names = NULL, stringsAsFactors = FALSE)
}

.items_model_lines <- function(x) {
  n_groups <- length(x$groups)
  c(if (n_groups) paste0("Bi-factor copula model of ", nrow(x$items),
                         " items: a common factor and ", n_groups,
                         " group factor", if (n_groups > 1L) "s", " (",
                         paste0(names(x$groups), ": ",
                                vapply(x$groups, paste, "", collapse = ", "),
                                collapse = "; "), ")")
    else paste0("One-factor copula model of ", nrow(x$items), " items"),
    paste0(x$nobs, " persons", if (x$n_dropped) paste0(
      " (", x$n_dropped, " without a response left out)"),
      if (x$n_missing) paste0("; ", x$n_missing, " missing response",
                              if (x$n_missing > 1L) "s", " left out of the ",
                              "likelihood")),
    paste("Estimation:", x$method),
    if (!is.null(x$selection)) paste0(
      "Families chosen by AIC among ",
      paste(unique(x$selection$family), collapse = ", "), " in ",
      max(x$selection$pass), " pass", if (max(x$selection$pass) > 1L) "es",
      " (table: summary() or the element 'selection')"))
}

.items_table_lines <- function(x, digits = 4) {
  tab <- .items_table(x, digits)
  cuts <- tab$cuts
  tab$cuts <- NULL
  if (!length(x$groups)) tab$group <- tab$group_link <- tab$group_tau <- NULL
  names(tab)[names(tab) == "group_link"] <- "group factor"
  names(tab)[names(tab) == "group_tau"] <- "tau "
  names(tab)[names(tab) == "common"] <- "common factor"
  binary <- x$items$margin == "binomial"
  c(utils::capture.output(print(tab, row.names = FALSE, right = FALSE)),
    paste0(if (all(binary)) "Intercepts:" else if (any(binary))
      "Cut-points (intercepts of the binary items):" else "Cut-points:"),
    paste0("  ", format(x$items$item), "  ", cuts))
}

#' @rdname fit_items
#' @param x,object a fit of \code{fit_items}.
#' @param digits significant digits to print.
#' @param ... nothing: any further argument is an error.
#' @export
print.fit_items <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat(.items_model_lines(x), sep = "\n")
  cat(.items_table_lines(x, digits), sep = "\n")
  cat("log-likelihood:", format(x$loglik, digits = digits + 3), "on", x$df,
      "parameters;  AIC:", format(AIC(x), digits = digits + 3), "\n")
  cat(.warning_lines(x$warnings), sep = "\n")
  invisible(x)
}

#' @rdname fit_items
#' @export
summary.fit_items <- function(object, ...) {
  .check_dots("summary", ...)
  out <- summary.talvreth_fit(object)
  out$model <- .items_model_lines(object)
  # the links of items in no group to a group factor are independence
  # copulas that the model does not have
  dep <- out$dependence
  keep <- !(grepl("^row[.]", dep$link) & dep$family == "independence")
  out$dependence <- dep[keep, , drop = FALSE]
  out$items <- .items_table_lines(object)
  out$selection <- object$selection
  class(out) <- c("summary.fit_items", class(out))
  out
}

#' @export
print.summary.fit_items <- function(x, digits = 4, ...) {
  .check_dots("print", ...)
  cat(x$model, sep = "\n")
  cat(x$items, sep = "\n")
  cat("\n")
  if (nrow(x$table)) stats::printCoefmat(x$table, digits = digits)
  if (length(lines <- .dependence_lines(x$dependence)))
    cat("", lines, sep = "\n")
  cat("\nlog-likelihood:", format(x$loglik, digits = digits + 3),
      "on", x$df, "parameters;  AIC:", format(x$aic, digits = digits + 3),
      " BIC:", format(x$bic, digits = digits + 3), "\n")
  cat("Fitted in", format(x$time, digits = 3), "seconds\n")
  if (!is.null(x$selection)) {
    cat("\n")
    print(x$selection, digits = digits)
  }
  cat(.warning_lines(x$warnings), sep = "\n")
  invisible(x)
}

#' Factor scores of the persons of an item-response fit
#'
#' \code{predict(type = "factor")} for \code{\link{fit_items}} fits: the
#' posterior of each person's common factor given the person's responses at
#' the estimates, its median and an equal-tailed interval of probability
#' \code{level} on the uniform scale and on the normal scale, as
#' \code{\link{cluster_factors}} gives for the clusters of a fit (a person is
#' a cluster of the fit). Missing responses are left out.
#'
#' @param object a fit of \code{\link{fit_items}}.
#' @param type \code{"factor"} (the common factor) or \code{"group"}
#'   (each person's group factors, for fits with groups; see
#'   .group_factor_scores()).
#' @param level,grid_size the probability of the intervals and the number
#'   of grid cells of the posterior (see \code{\link{cluster_factors}}).
#' @param ... nothing: any further argument is an error.
#' @return A data frame with one row per person: \code{person} (the row
#'   name of the person in the data), \code{uniform}, \code{normal},
#'   \code{lower_uniform}, \code{upper_uniform}, \code{lower_normal},
#'   \code{upper_normal}, with the attribute \code{level}.
#' @seealso \code{\link{fit_items}}, \code{\link{cluster_factors}}.
#' @examples
#' set.seed(2)
#' z <- rnorm(100)
#' wide <- data.frame(lapply(1:4, function(j)
#'   as.integer(0.7 * z + sqrt(0.51) * rnorm(100) > (j - 2.5) / 2)))
#' names(wide) <- paste0("q", 1:4)
#' fit <- fit_items(wide, margin = "binomial", n_nodes = 10)
#' scores <- predict(fit, type = "factor")
#' cor(scores$normal, z)
#' @export
predict.fit_items <- function(object, type = "factor", level = 0.95,
                              grid_size = 400, ...) {
  .check_dots("predict", ...)
  if (!(identical(type, "factor") || identical(type, "group")))
    .stop_arg("'type' must be \"factor\" (the persons' common factor) or ",
              "\"group\" (their group factors) for fit_items() fits; the ",
              "items' margins have no covariates to predict from")
  if (identical(type, "group")) {
    .check_level(level)
    .check_count(grid_size, "grid_size", 2L, .max_grid_values, "grid values",
                 .grid_values_why)
    return(.group_factor_scores(object, level, as.integer(grid_size)))
  }
  out <- cluster_factors(object, level = level, grid_size = grid_size)
  names(out)[names(out) == "cluster"] <- "person"
  out
}

# h(u | v) of the pair copula given with the boundaries taken exactly (h(0 | v) = 0,
# h(1 | v) = 1): the cells of the whole support and the extreme categories
# have scores 0 and 1.
.h_bounded <- function(u, v, spec) {
  out <- .hfunc_r(pmin(pmax(u, 0), 1), v, spec)
  out[u <= 0] <- 0
  out[u >= 1] <- 1
  out
}

# Posterior of each person's group factors at the estimates of a groups
# fit: per person and group the median and the equal-tailed interval of
# probability 'level' of V_g given all the person's responses, on a grid of
# 'grid_size' points of the normal scale over (-8, 8). The common factor
# is integrated out by the 40-node Gauss-Hermite rule, the other groups'
# factors by the 30-node rule (fixed rules on the normal scale: they suit
# the posteriors of a person's few items, not a peaked one of many).
.group_factor_scores <- function(fit, level, grid_size) {
  groups <- fit$groups
  if (!length(groups))
    .stop_arg("type = \"group\": this fit has no groups of items (fit ",
              "with 'groups' to have group factors)")
  items <- fit$items$item
  group_of <- match(fit$items$group, names(groups), nomatch = 0L)
  n_slots <- length(groups)
  n <- fit$nobs
  s <- fit$scores
  row_of <- function(i) (seq_len(n) - 1L) * n_slots + max(group_of[i], 1L)
  q0 <- gauss_hermite_unit(40)
  q1 <- gauss_hermite_unit(30)
  z_grid <- seq(-8, 8, length.out = grid_size)
  v_grid <- stats::pnorm(z_grid)
  n0 <- length(q0$nodes)
  # log of an item's cell probabilities at the common factor's nodes (n x
  # n0) and, given them, at values v of its group factor (n x n0 x length(v))
  cluster_level <- function(i) {
    rows <- row_of(i)
    spec <- fit$copula_cluster[[i]]
    v0 <- rep(q0$nodes, each = n)
    list(upper = matrix(.h_bounded(rep(s$u_upper[rows, i], n0), v0, spec), n),
         lower = matrix(.h_bounded(rep(s$u_lower[rows, i], n0), v0, spec), n))
  }
  log_cells <- function(i, h, v) {
    spec <- fit$copula_row[[i]]
    m <- length(v)
    vv <- rep(v, each = n * n0)
    p <- .h_bounded(rep(h$upper, m), vv, spec) -
      .h_bounded(rep(h$lower, m), vv, spec)
    array(log(pmax(p, 1e-300)), c(n, n0, m))
  }
  h <- lapply(seq_along(items), cluster_level)
  # terms that do not involve the group factors: items in no group
  free <- matrix(0, n, n0)
  for (i in which(group_of == 0L))
    free <- free + log(pmax(h[[i]]$upper - h[[i]]$lower, 1e-300))
  # each group's log-likelihood given the common factor, its factor
  # integrated out (n x n0), and at the grid of its factor (n x n0 x grid)
  on_grid <- vector("list", n_slots)
  integrated <- vector("list", n_slots)
  for (g in seq_len(n_slots)) {
    members <- which(group_of == g)
    at_nodes <- Reduce(`+`, lapply(members, function(i)
      log_cells(i, h[[i]], q1$nodes)))
    top <- apply(at_nodes, c(1, 2), max)
    integrated[[g]] <- top + log(apply(exp(at_nodes - as.vector(top)), c(1, 2),
                                       function(x) sum(x * q1$weights)))
    on_grid[[g]] <- Reduce(`+`, lapply(members, function(i)
      log_cells(i, h[[i]], v_grid)))
  }
  tail <- (1 - level) / 2
  out <- lapply(seq_len(n_slots), function(g) {
    others <- free + Reduce(`+`, integrated[-g], matrix(0, n, n0))
    # log posterior on the grid up to a constant: the common factor summed
    # out with its weights, times the prior density of the grid's normal
    # values
    joint <- on_grid[[g]] + as.vector(others) +
      rep(log(q0$weights), each = n)
    top <- apply(joint, c(1, 3), max)
    spread <- aperm(array(top, c(n, grid_size, n0)), c(1, 3, 2))
    dens <- top + log(apply(exp(joint - spread), c(1, 3), sum))
    dens <- dens + rep(stats::dnorm(z_grid, log = TRUE), each = n)
    post <- exp(dens - apply(dens, 1, max))
    # the distribution function at the grid's points by the trapezoid rule
    cum <- t(apply(post, 1, function(f)
      c(0, cumsum((f[-1L] + f[-length(f)]) / 2))))
    cum <- cum / cum[, grid_size]
    quantile_at <- function(p) vapply(seq_len(n), function(r)
      stats::approx(cum[r, ], z_grid, p, ties = "ordered", rule = 2)$y, 0)
    z <- vapply(c(0.5, tail, 1 - tail), quantile_at, numeric(n))
    z <- matrix(z, n)
    data.frame(person = fit$persons, group = names(groups)[g],
               uniform = stats::pnorm(z[, 1]), normal = z[, 1],
               lower_uniform = stats::pnorm(z[, 2]),
               upper_uniform = stats::pnorm(z[, 3]),
               lower_normal = z[, 2], upper_normal = z[, 3],
               stringsAsFactors = FALSE)
  })
  structure(do.call(rbind, out), level = level)
}
