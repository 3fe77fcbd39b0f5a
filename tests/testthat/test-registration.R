# The library registers its ".C" routines with their argument counts and
# turns dynamic symbol look-up off.

test_that("the routine table holds the routines with their argument counts", {
  dll <- getLoadedDLLs()[["Talvreth"]]
  expect_false(is.null(dll))
  routines <- getDLLRegisteredRoutines(dll)
  c_routines <- routines$.C
  expected <- c(bifactor_negloglik = 21L, bifactor_negloglik_adaptive = 33L,
                bifactor_logh_multi = 28L,
                cond_median_logh = 19L, cond_median_logh_multi = 23L,
                margin1factor_negloglik_grad = 23L,
                margin1factor_negloglik_grad_adaptive = 29L)
  expect_setequal(names(c_routines), names(expected))
  for (name in names(expected))
    expect_identical(c_routines[[name]]$numParameters, expected[[name]], info = name)
  expect_length(routines$.Call, 0L)
  expect_length(routines$.Fortran, 0L)
  expect_length(routines$.External, 0L)
})

test_that("dynamic symbol look-up is off", {
  dll <- getLoadedDLLs()[["Talvreth"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  # a registered routine is found through the table; an unregistered symbol
  # of the library is not found by name
  expect_true(is.loaded("bifactor_negloglik", PACKAGE = "Talvreth", type = "C"))
  expect_false(is.loaded("qnorm_approx", PACKAGE = "Talvreth"))
})

test_that("a registered routine rejects a call with the wrong argument count", {
  expect_error(.C("bifactor_negloglik", 1, PACKAGE = "Talvreth"),
               "argument")
})
