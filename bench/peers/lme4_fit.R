# One REML fit with R lme4 at the settings it is started with: prints the wall seconds of lmer
# alone, the iterations (function evaluations) of its optimizer, the variance components and -2 l_R.
# Usage: Rscript lme4_fit.R CSV FORMULA FACTOR[,FACTOR...]
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(lme4))
# The BLAS that R runs with and the thread setting it was started with: the mode of this run.
cat(sprintf("lme4 blas=%s OPENBLAS_NUM_THREADS=%s\n", La_library(), Sys.getenv("OPENBLAS_NUM_THREADS", "default")))
d <- read.csv(args[1])
for (f in strsplit(args[3], ",")[[1]]) d[[f]] <- factor(d[[f]])
t0 <- Sys.time()
m <- lmer(as.formula(args[2]), data = d, REML = TRUE)
wall <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
vc <- as.data.frame(VarCorr(m))
cat(sprintf("lme4 wall=%.3f evaluations=%d m2=%.10f\n", wall, m@optinfo$feval, -2 * as.numeric(logLik(m))))
for (i in seq_len(nrow(vc))) cat(sprintf("lme4 %s %s %.10g\n", vc$grp[i], ifelse(is.na(vc$var1[i]), "", vc$var1[i]), vc$vcov[i]))
