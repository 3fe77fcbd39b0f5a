# Pair copulas: a family, a rotation and up to two parameters.

.family_table <- data.frame(
  name = c("gaussian", "t", "clayton", "frank", "gumbel", "joe", "plackett",
           "galambos", "huesler-reiss", "fgm", "independence"),
  code = 0:10,
  label = c("Gaussian", "Student t", "Clayton", "Frank", "Gumbel", "Joe",
            "Plackett", "Galambos", "Huesler-Reiss",
            "Farlie-Gumbel-Morgenstern", "independence"),
  # families whose kernels apply the rotation code; the others accept 0 only
  rotates = c(FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE,
              FALSE),
  stringsAsFactors = FALSE
)

.family_code <- function(family) {
  if (length(family) != 1L || is.na(family))
    stop("'family' must be a single family name or code", call. = FALSE)
  if (is.character(family)) {
    key <- tolower(family)
    key <- switch(key, normal = "gaussian", student = , "student-t" = "t",
                  "husler-reiss" = , "hueslerreiss" = , "huesler_reiss" = "huesler-reiss",
                  "farlie-gumbel-morgenstern" = "fgm", indep = "independence", key)
    code <- .family_table$code[match(key, .family_table$name)]
    if (is.na(code))
      stop("unknown copula family \"", family, "\"; expected one of ",
           paste0("\"", .family_table$name, "\"", collapse = ", "), call. = FALSE)
    return(code)
  }
  if (!is.numeric(family) || family != round(family) || !(family %in% 0:10))
    stop("'family' code must be an integer from 0 to 10", call. = FALSE)
  as.integer(family)
}

# Upper bounds of the parameters: the kernels hold their precision up to
# these, which reach Kendall's tau of about 0.99 (Clayton 200, Gumbel 100,
# Joe 100, Galambos 100, Huesler-Reiss 100) and Frank |theta| 800. Families
# not named have no upper bound here; Plackett's theta is held in
# [1e-20, 1e20], where its kernels stay finite.
.par_upper <- c("2" = 200, "3" = 800, "4" = 100, "5" = 100, "7" = 100, "8" = 100)

# Student t degrees of freedom of the copula, for which the kernels are
# checked to their targets at every score down to 1e-300 from either edge.
# Below 1 the quantiles of scores far in the tails lie beyond the doubles
# (from about 1e-155 at 0.5 degrees of freedom), where neither the
# h-function nor the density can be formed from them.
.df_range <- c(1, 1e6)

# Checks the parameters of family 'code'; returns an error message or NULL.
.check_family_par <- function(code, par, par2) {
  bad <- function(msg) msg
  if (!is.numeric(par) || length(par) != 1L || !is.finite(par))
    return("'par' must be one finite number")
  if (!is.numeric(par2) || length(par2) != 1L || is.na(par2))
    return("'par2' must be one number")
  upper <- .par_upper[as.character(code)]
  switch(as.character(code),
    "0" = if (abs(par) >= 1) bad("Gaussian correlation 'par' must lie in (-1, 1)"),
    "1" = if (abs(par) >= 1) bad("Student t correlation 'par' must lie in (-1, 1)")
          else if (!is.finite(par2) || par2 < .df_range[1] || par2 > .df_range[2]) bad("Student t degrees of freedom 'par2' must lie in [1, 1e6]"),
    "2" = if (par <= 0 || par > upper) bad("Clayton 'par' must lie in (0, 200]"),
    "3" = if (par == 0) bad("Frank 'par' must be non-zero (use the independence family)")
          else if (abs(par) > upper) bad("Frank 'par' must lie in [-800, 800]"),
    "4" = if (par < 1 || par > upper) bad("Gumbel 'par' must lie in [1, 100]"),
    "5" = if (par < 1 || par > upper) bad("Joe 'par' must lie in [1, 100]"),
    "6" = if (par < 1e-20 || par > 1e20) bad("Plackett 'par' must lie in [1e-20, 1e20]"),
    "7" = if (par <= 0 || par > upper) bad("Galambos 'par' must lie in (0, 100]"),
    "8" = if (par <= 0 || par > upper) bad("Huesler-Reiss 'par' must lie in (0, 100]"),
    "9" = if (abs(par) > 1) bad("Farlie-Gumbel-Morgenstern 'par' must lie in [-1, 1]"),
    "10" = NULL)
}

#' Pair copula linking a response to a factor
#'
#' Creates a bivariate copula that links a response to a
#' latent factor: a family, a rotation and its parameters.
#'
#' Families and their parameters: \code{"gaussian"} and \code{"t"} take a
#' correlation in (-1, 1) (\code{"t"} also its degrees of freedom \code{par2}
#' in [1, 1e6]); \code{"clayton"} takes \code{par} in (0, 200]; \code{"galambos"}
#' and \code{"huesler-reiss"} take \code{par} in (0, 100];
#' \code{"plackett"} takes \code{par} in [1e-20, 1e20]; \code{"frank"} takes a non-zero
#' \code{par} in [-800, 800]; \code{"gumbel"} and \code{"joe"} take
#' \code{par} in [1, 100]; \code{"fgm"} (Farlie-Gumbel-Morgenstern) takes
#' \code{par} in [-1, 1]; \code{"independence"} takes none.
#'
#' The upper bounds are those up to which the copula computations keep their
#' precision everywhere in the unit square; they allow Kendall's tau up to
#' about 0.99 (Clayton 200, Gumbel 100, Galambos 100, Huesler-Reiss 100;
#' Joe 100 about 0.98).
#' Kendall's tau of 0.95 is Clayton 38, Gumbel 20, Joe 38.7, Galambos 19.3
#' and Huesler-Reiss about 24. A parameter beyond its bound is an error, never silently reduced;
#' the fitting functions keep their estimates inside the bounds.
#'
#' Rotations of 90, 180 and 270 degrees apply to the Clayton, Gumbel, Joe,
#' Galambos, Huesler-Reiss and FGM families. The Gaussian, Student t, Frank
#' and Plackett families cover negative dependence through their parameter
#' and accept rotation 0 only, as does independence.
#'
#' @param family family name (see Details) or its code 0 to 10.
#' @param rotation rotation in degrees: 0, 90, 180 or 270.
#' @param par the copula parameter (correlation or theta).
#' @param par2 the second parameter: Student t degrees of freedom; ignored by
#'   the other families.
#' @return An object of class \code{"pair_copula"}: a list with elements
#'   \code{family} (code), \code{name}, \code{rotation}, \code{par} and
#'   \code{par2}.
#' @references
#' Joe, H. (2014). \emph{Dependence Modeling with Copulas}. Chapman &
#' Hall/CRC.
#'
#' Nelsen, R. B. (2006). \emph{An Introduction to Copulas}, 2nd edition.
#' Springer.
#' @seealso \code{\link{dependence}} (Kendall's tau and tail dependence of a pair
#'   copula).
#' @examples
#' pair_copula("clayton", rotation = 180, par = 2)
#' pair_copula("t", par = 0.5, par2 = 4)
#' @export
pair_copula <- function(family, rotation = 0, par = 0, par2 = 0) {
  if (inherits(family, "pair_copula")) return(family)
  code <- .family_code(family)
  if (!is.numeric(rotation) || length(rotation) != 1L || is.na(rotation) ||
      !(rotation %in% c(0, 90, 180, 270)))
    stop("'rotation' must be one of 0, 90, 180, 270", call. = FALSE)
  row <- .family_table[.family_table$code == code, ]
  if (!row$rotates && rotation != 0)
    stop("the ", row$label, " family takes rotation 0 only",
         if (code != 10) " (negative dependence comes from its parameter)",
         call. = FALSE)
  if (code == 10) { par <- 0; par2 <- 0 }
  if (code != 1 && (missing(par2) || is.null(par2))) par2 <- 0
  msg <- .check_family_par(code, par, par2)
  if (!is.null(msg)) stop(msg, call. = FALSE)
  structure(list(family = code, name = row$name, rotation = as.integer(rotation),
                 par = as.double(par), par2 = as.double(par2)),
            class = "pair_copula")
}

#' @export
print.pair_copula <- function(x, ...) {
  .check_dots("print", ...)
  label <- .family_table$label[.family_table$code == x$family]
  cat("Pair copula:", label)
  if (x$rotation != 0) cat(",", x$rotation, "degrees rotated")
  if (x$family == 1) cat(", rho =", format(x$par), ", df =", format(x$par2))
  else if (x$family == 0) cat(", rho =", format(x$par))
  else if (x$family != 10) cat(", theta =", format(x$par))
  cat("\n")
  invisible(x)
}

# Turns one pair_copula (recycled) or a list of them, one per response, into
# the parallel vectors the native routines read. 'what' names the argument.
.spec_arrays <- function(spec, n_resp, what = "spec") {
  if (inherits(spec, "pair_copula")) spec <- rep(list(spec), n_resp)
  if (!is.list(spec) || length(spec) != n_resp ||
      !all(vapply(spec, inherits, logical(1), "pair_copula")))
    stop("'", what, "' must be a pair_copula or a list of ", n_resp,
         " pair_copula objects (one per response)", call. = FALSE)
  list(family = vapply(spec, function(s) as.integer(s$family), integer(1)),
       rotation = vapply(spec, function(s) as.integer(s$rotation), integer(1)),
       par = vapply(spec, function(s) as.double(s$par), double(1)),
       par2 = vapply(spec, function(s) as.double(s$par2), double(1)))
}
