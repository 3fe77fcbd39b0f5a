// Regression margins: the scores of one row of a response given its linear
// predictor eta and the margin's other parameters, on the unconstrained
// scales that the fits optimise (log sigma; the Student t degrees of freedom
// through margin_t_df(); log shape; log size; the ordinal cut-points enter
// through the row's two thresholds). Every function here is pure: it reads
// only its arguments, keeps no state and allocates nothing, so the engines
// call them from all their threads at once.
//
// The distribution functions are R's math library's (in the R build R's own,
// in the native build the standalone libRmath). Each is read from the tail
// that keeps its precision: u and its complement u_bar are both formed, never
// one as 1 minus the other. A distribution function's derivative in a shape
// parameter (t degrees of freedom, gamma shape, negative binomial size) has
// no closed form: it is a central difference in that one parameter, with
// steps h and h/2 combined by Richardson extrapolation (error of order h^4),
// taken on the tail below 1/2 so that it keeps its relative precision far in
// either tail.
#ifndef TALVRETH_MARGINS_H
#define TALVRETH_MARGINS_H

// Margin codes and link codes.
enum MarginCode {
    kMarginNormal = 0, kMarginLognormal = 1, kMarginT = 2, kMarginGamma = 3,
    kMarginBinomial = 4, kMarginOrdinal = 5, kMarginPoisson = 6, kMarginNegbin = 7
};
enum LinkCode { kLinkProbit = 0, kLinkLogit = 1 };

// Number of extra parameters of a margin (ordinal: n_levels - 1 cut-points).
int margin_n_extra(int margin, int n_levels);
inline bool margin_is_discrete(int margin)
{
    return margin >= kMarginBinomial;
}

// Scores of a continuous row: u = P(Y <= y), u_bar = P(Y > y), the log
// density, and the derivatives of u and of the log density in eta and in
// each extra parameter (extra[0]: log sigma or log shape; extra[1]: the t
// degrees of freedom's unconstrained tau).
struct ContinuousScores {
    double u, u_bar, log_density;
    double du_deta, dlog_deta;
    double du_dextra[2], dlog_dextra[2];
};

// Scores of a discrete row: u_upper = P(Y <= y), u_lower = P(Y < y), their
// complements from the upper tail, prob = P(Y = y), and the derivatives of
// u_upper and u_lower in eta and in the one extra parameter (log size).
// Ordinal rows: the derivatives in 'extra' are those in the row's upper
// threshold alpha_y (dupper_dextra) and lower threshold alpha_{y-1}
// (dlower_dextra).
struct DiscreteScores {
    double u_upper, u_upper_bar, u_lower, u_lower_bar, prob;
    double dupper_deta, dlower_deta, dupper_dextra, dlower_dextra;
};

// Student t degrees of freedom from the unconstrained tau: log nu runs over
// [log 0.5, log 1e6] as a logistic function of tau; and d nu / d tau.
double margin_t_df(double tau);
double margin_t_df_slope(double tau);

// Continuous margins (want_deriv false: the derivative fields are left as
// they are).
void normal_scores(double y, double eta, double log_sigma, bool want_deriv,
                   ContinuousScores *out);
// Normal on log y (y > 0).
void lognormal_scores(double y, double eta, double log_sigma, bool want_deriv,
                      ContinuousScores *out);
void t_scores(double y, double eta, double log_sigma, double tau,
              bool want_deriv, ContinuousScores *out);
// Log link for the mean mu = exp(eta), shape a = exp(log_shape), rate a / mu.
void gamma_scores(double y, double eta, double log_shape, bool want_deriv,
                  ContinuousScores *out);

// Discrete margins.
// y successes of 'size' trials, success probability F(eta) for the link's F.
void binomial_scores(double y, double size, double eta, int link,
                     bool want_deriv, DiscreteScores *out);
// Cumulative link: P(Y <= y) = F(above), P(Y < y) = F(below), with
// above = alpha_y - eta (+inf for the last category) and below =
// alpha_{y-1} - eta (-inf for the first).
void ordinal_scores(double above, double below, int link, bool want_deriv,
                    DiscreteScores *out);
// Log link for the mean.
void poisson_scores(double y, double eta, bool want_deriv, DiscreteScores *out);
// Log link for the mean mu, size s = exp(log_size) (variance mu + mu^2 / s).
void negbin_scores(double y, double eta, double log_size, bool want_deriv,
                   DiscreteScores *out);

// Whether a row's arguments lie where no distribution function that its
// margin calls can reach a warning path of R's math library (which in the R
// build reports through R itself, and so must not run on a worker thread).
// Rows outside are computed on the calling thread. The normal, lognormal
// and ordinal margins and the binomial's links call no function with a
// warning path; for the others the bounds keep every argument of the gamma
// and beta distribution functions a normal double away from the overflow
// and underflow branches of their series and of log-gamma.
bool margin_row_quiet(int margin, int link, double y, double size, double eta,
                      const double *extra);

#endif
