# References of tests/app/end_equations_test.cpp (computed outside the project): the lowest REML
# criterion lme4 reaches from its optimizers, with the fixed effects and their standard errors
# there. Rscript references.R prints one line a fit.
suppressMessages(library(lme4))
fits <- list(
  list("un_crossed_zero", "y ~ x + (1 + x | s) + (1 | c)"),
  list("g01", "y ~ x + (1 + x | s) + (1 | c)"), list("g01", "y ~ x + (1 + x | s) + (0 + x | c)"),
  list("g02", "y ~ x + (1 + x | s) + (1 | c)"), list("g02", "y ~ x + (1 + x | s) + (0 + x | c)"),
  list("g03", "y ~ x + (1 + x | s) + (1 | c)"), list("g03", "y ~ x + (1 + x | s) + (0 + x | c)"),
  list("g04", "y ~ x + x2 + (1 + x + x2 | s) + (1 | c)"), list("g04", "y ~ x + x2 + (1 + x + x2 | s) + (0 + x | c)"),
  list("g05", "y ~ x + x2 + (1 + x + x2 | s) + (1 | c)"), list("g05", "y ~ x + x2 + (1 + x + x2 | s) + (0 + x | c)"),
  list("g06", "y ~ x + x2 + (1 + x + x2 | s) + (1 | c)"), list("g06", "y ~ x + x2 + (1 + x + x2 | s) + (0 + x | c)"))
for (f in fits) {
  d <- read.csv(paste0(f[[1]], ".csv"))
  d$s <- factor(d$s); d$c <- factor(d$c)
  best <- NULL
  for (opt in c("bobyqa", "Nelder_Mead", "nloptwrap")) {
    ctl <- lmerControl(optimizer = opt, calc.derivs = FALSE, check.conv.singular = "ignore",
                       optCtrl = if (opt == "bobyqa") list(maxfun = 1e5, rhobeg = 0.2, rhoend = 1e-12)
                                 else if (opt == "Nelder_Mead") list(maxfun = 1e5, FtolAbs = 1e-14, XtolRel = 1e-12)
                                 else list(maxeval = 1e5, xtol_rel = 1e-14, ftol_abs = 1e-15))
    m <- lmer(as.formula(f[[2]]), d, REML = TRUE, control = ctl)
    if (is.null(best) || REMLcrit(m) < REMLcrit(best)) best <- m
  }
  b <- fixef(best); se <- sqrt(diag(as.matrix(vcov(best))))
  cat(sprintf("%s | %s | %.12f | %s | %s | theta %s\n", f[[1]], f[[2]], REMLcrit(best),
              paste(sprintf("%.12g", b), collapse = " "), paste(sprintf("%.12g", se), collapse = " "),
              paste(sprintf("%.6g", getME(best, "theta")), collapse = " ")))
}
