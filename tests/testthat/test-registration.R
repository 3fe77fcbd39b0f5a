# The library registers its ".C" and ".Call" routines with their argument
# counts and turns dynamic symbol look-up off.

test_that("the routine table holds the routines with their argument counts", {
  dll <- getLoadedDLLs()[["Talvreth"]]
  expect_false(is.null(dll))
  routines <- getDLLRegisteredRoutines(dll)
  c_routines <- routines$.C
  expected <- c(bifactor_negloglik = 21L, bifactor_negloglik_adaptive = 39L,
                bifactor_negloglik_cells = 37L,
                bifactor_logh_multi = 28L,
                cond_median_logh = 19L, cond_median_logh_multi = 23L,
                margin1factor_negloglik_grad = 23L,
                margin1factor_negloglik_grad_adaptive = 29L)
  expect_setequal(names(c_routines), names(expected))
  for (name in names(expected))
    expect_identical(c_routines[[name]]$numParameters, expected[[name]], info = name)
  # the ".Call" forms of the one-factor routines take one list of
  # arguments; the sockets' setting a port and a side
  call_routines <- routines$.Call
  expected <- list(margin1factor_negloglik_grad_call = 1L,
                   margin1factor_negloglik_grad_adaptive_call = 1L,
                   margin1factor_objective_call = 1L,
                   tcp_no_delay = 2L)
  expect_setequal(names(call_routines), names(expected))
  for (name in names(expected))
    expect_identical(call_routines[[name]]$numParameters, expected[[name]],
                     info = name)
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
  # the ".Call" forms check the list they are given: its length, and each
  # argument's type and length
  expect_error(.Call("margin1factor_negloglik_grad_call", list(1),
                     PACKAGE = "Talvreth"), "takes 18 arguments")
  args <- list(0.5, 1, double(0), double(0), double(0), double(0), 0L, 1L,
               0L, 0L, 0L, 0.5, 0, 0L, c(0L, 1L), 0.5, 1, 1L)
  # one continuous row at u = 1/2, one node at 1/2: -log c(1/2, 1/2) of the
  # Gaussian copula with rho 1/2 is log(1 - rho^2) / 2
  expect_equal(.Call("margin1factor_negloglik_grad_call", args,
                     PACKAGE = "Talvreth")[1], log(0.75) / 2)
  bad <- list(list(1, "u_upper not double"), list(2, c(1, 1)),
              list(14, 0), list(15, c(0L, 2L)), list(18, 2L))
  for (case in bad) {
    wrong <- args
    wrong[[case[[1]]]] <- case[[2]]
    expect_error(.Call("margin1factor_negloglik_grad_call", wrong,
                       PACKAGE = "Talvreth"), "internal: ",
                 info = paste("argument", case[[1]]))
  }
})
