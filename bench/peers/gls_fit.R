# One REML fit with R nlme's gls, for the shapes with correlated residuals and no random effects, at
# the settings it is started with: prints the wall seconds of gls alone, the covariance parameters
# and -2 l_R.
# Usage: Rscript gls_fit.R CSV FORMULA SUBJECT TIME STRUCTURE
#   STRUCTURE: un (corSymm with a variance per time point, varIdent) or ar1 (corAR1). The rows of a
#   subject follow each other, in the order of its time points.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(nlme))
cat(sprintf("nlme blas=%s OPENBLAS_NUM_THREADS=%s\n", La_library(), Sys.getenv("OPENBLAS_NUM_THREADS", "default")))
d <- read.csv(args[1])
subject <- args[3]
time <- args[4]
d[[subject]] <- factor(d[[subject]])
d[[time]] <- factor(d[[time]])
within <- as.formula(sprintf("~ 1 | %s", subject))
t0 <- Sys.time()
m <- if (args[5] == "un") {
  gls(as.formula(args[2]), data = d, correlation = corSymm(form = within),
      weights = varIdent(form = as.formula(sprintf("~ 1 | %s", time))), method = "REML")
} else {
  gls(as.formula(args[2]), data = d, correlation = corAR1(form = within), method = "REML")
}
wall <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
cat(sprintf("nlme wall=%.3f m2=%.10f\n", wall, -2 * as.numeric(logLik(m))))
v <- getVarCov(m)
cat(sprintf("nlme R %s\n", paste(sprintf("%.10g", v[lower.tri(v, diag = TRUE)]), collapse = " ")))
