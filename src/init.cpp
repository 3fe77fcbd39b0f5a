// Registration of the ".C" and ".Call" routines. R calls R_init_Talvreth
// once when it loads the library; after it, R finds the routines through
// these tables only.
#include <R.h>
#include <R_ext/Rdynload.h>

#include "engines/engines.h"
#include "engines/dotcall.h"

// A routine goes into the table through void (*)(void), the function type
// that converts to and from every other without a warning.
#define ROUTINE(f) ((DL_FUNC) (void (*)(void)) &f)

static const R_CMethodDef c_methods[] = {
    {"bifactor_negloglik", ROUTINE(bifactor_negloglik), 21, NULL},
    {"bifactor_negloglik_adaptive", ROUTINE(bifactor_negloglik_adaptive), 39, NULL},
    {"bifactor_negloglik_cells", ROUTINE(bifactor_negloglik_cells), 37, NULL},
    {"bifactor_logh_multi", ROUTINE(bifactor_logh_multi), 28, NULL},
    {"cond_median_logh", ROUTINE(cond_median_logh), 19, NULL},
    {"cond_median_logh_multi", ROUTINE(cond_median_logh_multi), 23, NULL},
    {"margin1factor_negloglik_grad", ROUTINE(margin1factor_negloglik_grad), 23, NULL},
    {"margin1factor_negloglik_grad_adaptive", ROUTINE(margin1factor_negloglik_grad_adaptive), 29, NULL},
    {NULL, NULL, 0, NULL}
};

static const R_CallMethodDef call_methods[] = {
    {"margin1factor_negloglik_grad_call", ROUTINE(margin1factor_negloglik_grad_call), 1},
    {"margin1factor_negloglik_grad_adaptive_call",
     ROUTINE(margin1factor_negloglik_grad_adaptive_call), 1},
    {"margin1factor_objective_call", ROUTINE(margin1factor_objective_call), 1},
    {"tcp_no_delay", ROUTINE(tcp_no_delay), 2},
    {NULL, NULL, 0}
};

extern "C" void R_init_Talvreth(DllInfo *dll)
{
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
