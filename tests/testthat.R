library(testthat)
library(Talvreth)

test_check("Talvreth")
