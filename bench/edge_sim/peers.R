# The lowest REML criterion (-2 l_R) the R peers reach per fit of the manifest, from many starts:
# lme4's deviance function under bobyqa (minqa), Nelder_Mead and nloptwrap (lme4) and L-BFGS-B,
# each from several starting values of theta; nlme's lme (pdSymm, pdCompSymm, pdIdent) under its two
# optimizers; for REPEATED AR(1), nlme's gls from several starting correlations under both
# optimizers, and the criterion at fixed correlations (gls, corAR1 fixed) minimized over atanh(rho)
# on a grid and by optimize(). lme4's REML deviance and nlme's -2 logLik(REML) carry the same
# constant as ours (checked in README.md).
# Usage: Rscript peers.R [DIR [FAMILY,... [SEEDS]]]   (DIR defaults to /tmp/edge_sim; SEEDS an R
# expression such as 17:24; writes DIR/peers.csv, or DIR/peers-FAMILY....csv when families are named,
# a row per fit as it ends: family, seed, the lowest value, the peer that reached it, and the lowest
# per peer kind)
suppressPackageStartupMessages({library(lme4); library(nlme); library(jsonlite)})
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "/tmp/edge_sim"
families <- if (length(args) >= 2) strsplit(args[2], ",")[[1]] else character(0)
seeds <- if (length(args) >= 3) eval(parse(text = args[3])) else NULL
manifest <- fromJSON(file.path(dir, "manifest.json"), simplifyVector = FALSE)

read_fit <- function(e, p) {
  d <- read.csv(file.path(e$dir, "d.csv"))
  for (f in unlist(p$factors)) d[[f]] <- factor(d[[f]])
  if (!is.null(p$shift)) d[[p$shift$to]] <- d[[p$shift$from]] - p$shift$by
  d
}

quiet <- function(expr) tryCatch(suppressWarnings(suppressMessages(expr)), error = function(err) NA_real_)

lmer_best <- function(d, formula, nstarts = NULL) {
  lf <- lFormula(as.formula(formula), data = d, REML = TRUE,
                 control = lmerControl(check.nobs.vs.nlev = "ignore", check.nobs.vs.nRE = "ignore",
                                       check.nlev.gtr.1 = "ignore", check.rankX = "ignore",
                                       check.scaleX = "ignore"))
  devf <- do.call(mkLmerDevfun, lf)
  lower <- lf$reTrms$lower
  th0 <- lf$reTrms$theta
  diag <- is.finite(lower) & lower == 0
  set.seed(7)
  starts <- list(th0, th0 * 0.1, th0 * 10, th0 * 0.01, th0 * 100)
  for (i in 1:6) {
    s <- ifelse(diag, exp(rnorm(length(th0), 0, 1.5)), rnorm(length(th0), 0, 1.5))
    starts[[length(starts) + 1]] <- s
  }
  # a start with each variance near 0 in turn
  for (j in which(diag)) { s <- th0; s[j] <- 1e-4; starts[[length(starts) + 1]] <- s }
  # large fits: the first few starts only
  if (!is.null(nstarts)) starts <- starts[seq_len(min(nstarts, length(starts)))]
  f <- function(th) { v <- devf(th); if (is.finite(v)) v else 1e300 }
  best <- Inf
  par <- NULL
  keep <- function(v, p) if (is.finite(v) && v < best) { best <<- v; par <<- p }
  for (s in starts) {
    r <- quiet(minqa::bobyqa(s, f, lower = lower, control = list(rhoend = 1e-10, maxfun = 20000)))
    if (is.list(r)) keep(r$fval, r$par)
    r <- quiet(lme4::Nelder_Mead(f, s, lower = lower, control = list(FtolAbs = 1e-12, FtolRel = 1e-15, XtolRel = 1e-12, maxfun = 20000)))
    if (is.list(r)) keep(r$fval, r$par)
    r <- quiet(lme4::nloptwrap(s, f, lower = lower, upper = rep(Inf, length(s)),
                               control = list(ftol_abs = 1e-14, xtol_abs = 1e-12, maxeval = 20000)))
    if (is.list(r)) keep(r$fval, r$par)
    r <- quiet(optim(s, f, method = "L-BFGS-B", lower = lower, control = list(factr = 1, maxit = 5000)))
    if (is.list(r)) keep(r$value, r$par)
  }
  # polish the best point once more
  if (!is.null(par)) {
    r <- quiet(minqa::bobyqa(par, f, lower = lower, control = list(rhobeg = 1e-3, rhoend = 1e-12, maxfun = 20000)))
    if (is.list(r)) keep(r$fval, r$par)
  }
  best
}

lme_best <- function(d, p) {
  best <- Inf
  rnd <- eval(parse(text = p$random))
  re <- if (inherits(rnd, "pdMat")) setNames(list(rnd), p$group) else rnd
  for (opt in c("nlminb", "optim")) {
    m <- quiet(lme(as.formula(p$fixed), data = d, random = re, method = "REML",
                   control = lmeControl(opt = opt, maxIter = 500, msMaxIter = 500, niterEM = 50,
                                        returnObject = TRUE)))
    if (inherits(m, "lme")) best <- min(best, -2 * as.numeric(logLik(m)))
  }
  best
}

gls_ar1_best <- function(d, p) {
  d <- d[order(d[[p$subject]], d[[p$time]]), ]
  d$.k <- as.integer(d[[p$time]])
  fx <- as.formula(p$fixed)
  form <- as.formula(sprintf("~ .k | %s", p$subject))
  crit <- function(rho) {
    m <- quiet(gls(fx, data = d, correlation = corAR1(rho, form = form, fixed = TRUE), method = "REML"))
    if (inherits(m, "gls")) -2 * as.numeric(logLik(m)) else Inf
  }
  best <- Inf
  for (v in c(0, 0.5, 0.9, 0.99, 0.999, -0.5, -0.9, -0.99, -0.999)) for (opt in c("nlminb", "optim")) {
    m <- quiet(gls(fx, data = d, correlation = corAR1(v, form = form), method = "REML",
                   control = glsControl(opt = opt, maxIter = 500, msMaxIter = 500, returnObject = TRUE)))
    if (inherits(m, "gls")) best <- min(best, -2 * as.numeric(logLik(m)))
  }
  z <- seq(-8, 8, by = 0.25)
  v <- sapply(tanh(z), crit)
  i <- which.min(v)
  best <- min(best, v[i])
  lo <- z[max(1, i - 1)]; hi <- z[min(length(z), i + 1)]
  o <- optimize(function(z) crit(tanh(z)), c(lo, hi), tol = 1e-10)
  min(best, o$objective)
}

tag <- paste(c(families, if (!is.null(seeds)) paste0("s", args[3])), collapse = "+")
out <- file.path(dir, if (nzchar(tag)) sprintf("peers-%s.csv", gsub("[^A-Za-z0-9_+-]", "_", tag)) else "peers.csv")
first <- TRUE
for (e in manifest) {
  if (length(families) && !(e$family %in% families)) next
  if (!is.null(seeds) && !(e$seed %in% seeds)) next
  t0 <- Sys.time()
  vals <- c(lmer = Inf, lme = Inf, gls = Inf)
  which <- ""
  for (p in e$peers) {
    d <- read_fit(e, p)
    v <- switch(p$kind,
                lmer = lmer_best(d, p$formula, p$starts),
                lme = lme_best(d, p),
                gls_ar1 = gls_ar1_best(d, p))
    k <- if (p$kind == "gls_ar1") "gls" else p$kind
    if (is.finite(v) && v < vals[[k]]) vals[[k]] <- v
  }
  best <- min(vals)
  which <- names(vals)[which.min(vals)]
  cat(sprintf("%s s%02d %.10f (%s) %.1fs\n", e$family, e$seed, best, which,
              as.numeric(difftime(Sys.time(), t0, units = "secs"))))
  row <- data.frame(family = e$family, seed = e$seed, peer = sprintf("%.12g", best),
                    by = which, lmer = sprintf("%.12g", vals[["lmer"]]),
                    lme = sprintf("%.12g", vals[["lme"]]), gls = sprintf("%.12g", vals[["gls"]]))
  # each row as it comes, so that a run cut short keeps the fits it finished
  write.table(row, out, sep = ",", quote = FALSE, row.names = FALSE, col.names = first, append = !first)
  first <- FALSE
}
cat("wrote", out, "\n")
