# The REML optima of the identified fits of tests/app/identification_test.cpp: lme4 (REMLcrit) and
# nlme (-2 logLik, REML), or a dense REML criterion minimised from several starts where neither
# fits the structure. Run outside the test suite, from this folder: Rscript references.R
suppressMessages({ library(lme4); library(nlme) })
here <- function(f) read.csv(f, stringsAsFactors = TRUE)
up <- function(f) read.csv(file.path("..", f), stringsAsFactors = TRUE)
out <- function(name, value) cat(sprintf("%-34s %.10f\n", name, value))
ctl <- lmerControl(optimizer = "bobyqa", optCtrl = list(maxfun = 1e5), check.conv.singular = "ignore")
best <- function(formula, data) {
  # the lowest of three optimizers, each from lme4's start
  fits <- lapply(c("bobyqa", "Nelder_Mead", "nloptwrap"), function(o)
    lmer(formula, data, REML = TRUE, control = lmerControl(optimizer = o, check.conv.singular = "ignore")))
  min(sapply(fits, REMLcrit))
}
m2 <- function(fit) -2 * as.numeric(logLik(fit, REML = TRUE))

sl <- here("sleepstudy.csv"); sl$Subject <- factor(sl$Subject)
out("sleepstudy far UN", best(Reaction ~ far + (far | Subject), sl))
out("sleepstudy Days UN (same optimum)", best(Reaction ~ Days + (Days | Subject), sl))
or <- here("orthodont.csv")
out("orthodont age UN", best(distance ~ age + (age | Subject), or))
or4 <- here("orthodont4.csv"); or4$Subject <- factor(or4$Subject)
out("orthodont4 age UN", best(distance ~ age + (age | Subject), or4))
ma <- here("machines.csv"); ma$Worker <- factor(ma$Worker)
out("machines Machine UN", best(score ~ Machine + (0 + Machine | Worker), ma))
out("machines worker + worker:machine", best(score ~ Machine + (1 | Worker) + (1 | Worker:Machine), ma))
out("machines machine + worker + w:m", best(score ~ 1 + (1 | Machine) + (1 | Worker) + (1 | Worker:Machine), ma))
out("Dyestuff", best(Yield ~ 1 + (1 | Batch), up("reference-fits/Dyestuff.csv")))
out("Dyestuff2", best(Yield ~ 1 + (1 | Batch), up("reference-fits/Dyestuff2.csv")))
out("Penicillin", best(diameter ~ 1 + (1 | plate) + (1 | sample), up("reference-fits/Penicillin.csv")))
out("Pastes", best(strength ~ 1 + (1 | batch) + (1 | sample), up("reference-fits/Pastes.csv")))
er <- here("ergostool.csv"); er$Subject <- factor(er$Subject)
out("ergostool subject", best(effort ~ Type + (1 | Subject), er))
orng <- up("r-exports/orange.csv"); orng$Tree <- factor(orng$Tree)
out("orange tree", best(circumference ~ age + (1 | Tree), orng))
out("orange age UN", best(circumference ~ age + (age | Tree), orng))
igf <- up("r-exports/igf.csv"); igf$Lot <- factor(igf$Lot)
out("igf age UN", best(conc ~ age + (age | Lot), igf))
ox <- here("oxboys.csv"); ox$Subject <- factor(ox$Subject)
out("oxboys age UN", best(height ~ age + (age | Subject), ox))
out("oxboys far UN", best(height ~ far + (far | Subject), ox))
out("oxboys intercept + AR(1)", m2(lme(height ~ age, random = ~ 1 | Subject, correlation = corAR1(form = ~ occ | Subject),
                                       data = ox, method = "REML", control = lmeControl(msMaxIter = 500))))
out("sleepstudy intercept + AR(1)", m2(lme(Reaction ~ Days, random = ~ 1 | Subject, correlation = corAR1(form = ~ Days | Subject),
                                           data = sl, method = "REML")))
or$k <- as.integer(factor(or$age))
out("orthodont intercept + AR(1)", m2(lme(distance ~ age, random = ~ 1 | Subject, correlation = corAR1(form = ~ k | Subject),
                                          data = or, method = "REML")))
og <- here("orthodont_gaps.csv"); og$k <- as.integer(factor(og$age)); og$agec <- factor(og$agec)
out("orthodont gaps UN", m2(gls(distance ~ age, correlation = corSymm(form = ~ k | Subject), weights = varIdent(form = ~ 1 | agec),
                                data = og, method = "REML", control = glsControl(msMaxIter = 500))))
ch <- up("r-exports/chickweight.csv"); ch$Chick <- factor(ch$Chick)
out("chickweight Time UN", best(weight ~ Time + (Time | Chick), ch))
bw <- here("bodyweight.csv"); bw$Rat <- factor(bw$Rat)
out("bodyweight Time UN", best(weight ~ Time + (Time | Rat), bw))
rl <- up("r-exports/relaxin.csv"); rl$Run <- factor(rl$Run)
out("relaxin run", best(cAMP ~ lconc + (1 | Run), rl))
for (s in c("near_constant", "near_one", "far", "three")) {
  d <- here(paste0("sim_", s, ".csv"))
  out(paste("sim", s, "UN"), best(y ~ x + (x | g), d))
}
out("sim small_variance", best(y ~ x + (1 | g), here("sim_small_variance.csv")))
out("sim collinear", best(y ~ x1 + (0 + x1 | g) + (0 + x2 | g), here("sim_collinear.csv")))
ab <- here("sim_ar1_beside_intercept.csv")
out("sim intercept + AR(1)", m2(lme(y ~ t, random = ~ 1 | s, correlation = corAR1(form = ~ time | s), data = ab, method = "REML")))
out("sim crossed_few", best(y ~ 1 + (1 | a) + (1 | b), here("sim_crossed_few.csv")))

# A G-side AR(1) over the times of each subject beside a residual: V = v rho^|i-j| + r I, nlme's
# corExp with a nugget (rho = exp(-1/range)); with r at 0 it is corAR1 alone.
az <- here("sim_ar1_residual_zero.csv")
ar1 <- m2(gls(y ~ t, correlation = corAR1(form = ~ time | s), data = az, method = "REML"))
nug <- m2(gls(y ~ t, correlation = corExp(form = ~ time | s, nugget = TRUE), data = az, method = "REML"))
out("sim AR(1), residual 0", ar1)
out("sim AR(1) with a nugget (>=)", nug)

# Dense REML for what neither package fits: the criterion of y ~ X with V block diagonal by subject.
reml <- function(y, X, blocks, Vof) function(par) {
  V <- Vof(par); if (is.null(V)) return(1e300)
  ld <- 0; XtVX <- 0; XtVy <- 0; yVy <- 0
  for (b in blocks) {
    Vb <- V(b); L <- tryCatch(chol(Vb), error = function(e) NULL); if (is.null(L)) return(1e300)
    Xb <- backsolve(L, X[b, , drop = FALSE], transpose = TRUE); yb <- backsolve(L, y[b], transpose = TRUE)
    ld <- ld + 2 * sum(log(diag(L))); XtVX <- XtVX + crossprod(Xb); XtVy <- XtVy + crossprod(Xb, yb); yVy <- yVy + sum(yb^2)
  }
  R <- chol(XtVX)
  ld + 2 * sum(log(diag(R))) + yVy - sum(backsolve(R, XtVy, transpose = TRUE)^2) + (length(y) - ncol(X)) * log(2 * pi)
}
minimise <- function(f, starts) {
  fits <- lapply(starts, function(s) {
    o <- optim(s, f, method = "Nelder-Mead", control = list(maxit = 20000, reltol = 1e-14))
    optim(o$par, f, method = "BFGS", control = list(maxit = 2000, reltol = 1e-15))
  })
  fits[[which.min(sapply(fits, `[[`, "value"))]]
}
# UCH over the machines beside a worker intercept: var v_i + s, covariance rho sqrt(v_i v_j) + s.
X <- model.matrix(~ Machine, ma); Z <- model.matrix(~ 0 + Machine, ma)
blocks <- split(seq_len(nrow(ma)), ma$Worker)
uch <- reml(ma$score, X, blocks, function(p) {
  v <- exp(p[1:3]); rho <- tanh(p[4]); s <- exp(p[5]); r <- exp(p[6])
  G <- rho * sqrt(outer(v, v)); diag(G) <- v
  function(b) Z[b, ] %*% G %*% t(Z[b, ]) + s + r * diag(length(b))
})
starts <- list(c(log(c(10, 10, 10)), 0, log(5), 0), c(log(c(1, 30, 5)), 0.5, log(20), log(0.9)),
               c(log(c(50, 5, 20)), -0.5, log(1), log(1)), c(log(c(3, 3, 3)), 1, log(40), log(0.5)))
u <- minimise(uch, starts)
out("machines intercept + UCH (dense)", u$value)
cat("  at v =", exp(u$par[1:3]), " rho =", tanh(u$par[4]), " intercept =", exp(u$par[5]), " residual =", exp(u$par[6]), "\n")
# sleepstudy's UN optimum as the program reads UN bounds: the root L of G (L11, L21, L22) and the residual.
f <- lmer(Reaction ~ Days + (Days | Subject), sl, REML = TRUE, control = ctl)
L <- getME(f, "Lambda")[1:2, 1:2] * sigma(f)
cat(sprintf("  sleepstudy UN root and residual: %.10g %.10g %.10g %.10g\n", L[1, 1], L[2, 1], L[2, 2], sigma(f)^2))
# The far covariate's fit is its fit about the origin moved back (REML does not change with a shift).
sf <- here("sim_far.csv"); sf$x <- sf$x - 1e4
out("sim far UN, shifted back", best(y ~ x + (x | g), sf))

# Designs at a bound and weakly identified ones under NOPROFILE. A G-side AR(1) over the times of each
# subject beside a residual is a nugget beside an AR(1) residual: V = v rho^|i-j| + r I per subject, r
# and v at 0 allowed (their roots are the parameters).
ar1Nugget <- function(d) {
  X <- model.matrix(~ x, d); blocks <- split(seq_len(nrow(d)), d$s)
  reml(d$y, X, blocks, function(p) {
    v <- p[1]^2; rho <- tanh(p[2]); r <- p[3]^2
    function(b) { t <- d$t[b]; v * rho^abs(outer(t, t, "-")) + r * diag(length(b)) }
  })
}
nuggetStarts <- list(c(1, 0.5, 1), c(1, -0.5, 0.3), c(0.3, 1, 1), c(1.5, 0, 0.01), c(0.01, 0.3, 1.2), c(1, 2, 1e-3))
for (f in c("small_times3", "small_times5")) {
  o <- minimise(ar1Nugget(here(paste0(f, ".csv"))), nuggetStarts)
  out(paste(f, "AR(1) + nugget (dense)"), o$value)
  cat("  at v =", o$par[1]^2, " rho =", tanh(o$par[2]), " r =", o$par[3]^2, "\n")
}
# CSH over the times of each subject (a variance for each, one correlation) beside a residual.
for (f in c("small_times4", "small_times9")) {
  st <- here(paste0(f, ".csv")); nt <- max(st$t)
  cshCrit <- reml(st$y, model.matrix(~ x, st), split(seq_len(nrow(st)), st$s), function(p) {
    sd <- abs(p[1:nt]); rho <- -1 / (nt - 1) + (1 + 1 / (nt - 1)) * plogis(p[nt + 1]); r <- p[nt + 2]^2
    G <- rho * outer(sd, sd); diag(G) <- sd^2
    function(b) G[st$t[b], st$t[b]] + r * diag(length(b))
  })
  o <- minimise(cshCrit, list(c(rep(1, nt), 0, 0.5), c(rep(0.8, nt), -1, 0.1), c(rep(1.2, nt), 1, 0.01),
                              c(rep(1, nt), 0, 1e-3), c(rep(1, nt), 3, 1)))
  out(paste(f, "CSH + residual (dense)"), o$value)
}
# Random slopes on x1 and on x2 = x1 + N(0, 0.001^2) beside the intercept in one UN block: lme4 stops
# short of the optimum here (its optimizers run out of evaluations), so the dense criterion over G's
# Cholesky root, from lme4's end and from the origin's scale.
cs <- here("sim_collinear_slopes.csv"); cs$g <- factor(cs$g)
Zc <- cbind(1, cs$x1, cs$x2)
unCrit <- reml(cs$y, model.matrix(~ x1, cs), split(seq_len(nrow(cs)), cs$g), function(p) {
  L <- matrix(0, 3, 3); L[lower.tri(L, diag = TRUE)] <- p[1:6]; G <- L %*% t(L); r <- exp(p[7])
  function(b) Zc[b, ] %*% G %*% t(Zc[b, ]) + r * diag(length(b))
})
fl <- lmer(y ~ x1 + (x1 + x2 | g), cs, REML = TRUE, control = ctl)
Ll <- t(chol(as.matrix(VarCorr(fl)$g) + 1e-12 * diag(3)))
o <- minimise(unCrit, list(c(Ll[lower.tri(Ll, diag = TRUE)], log(sigma(fl)^2)), c(1, 0, 0.7, 0, 0, 0.5, log(0.25)),
                           c(1, 0.3, 10, -0.3, -10, 1, log(0.25))))
out("sim collinear slopes UN (dense)", o$value)
# sleepstudy: a G-side AR(1) over the days beside a residual (the nugget form).
sd1 <- transform(sl, s = Subject, t = Days, x = Days, y = Reaction)
o <- minimise(ar1Nugget(sd1), list(c(40, 1, 15), c(30, 0.5, 25), c(47, 1.4, 15), c(20, 2, 20)))
out("sleepstudy AR(1) over days + residual (dense)", o$value)
# CSH of the intercept and Days by three groups of subjects, in units of 1e-90: REML moves by
# 2 (n - p) log(1e-90) with the units.
slg <- here("sleepstudy_tiny.csv"); slg$Reaction <- slg$Reaction * 1e90
Xs <- model.matrix(~ Days, slg); bs <- split(seq_len(nrow(slg)), slg$Subject)
cshGroups <- reml(slg$Reaction, Xs, bs, function(p) {
  r <- exp(p[10])
  function(b) {
    k <- slg$g3[b[1]]; q <- p[(3 * k - 2):(3 * k)]; sd <- exp(q[1:2]); rho <- tanh(q[3])
    G <- matrix(c(sd[1]^2, rho * sd[1] * sd[2], rho * sd[1] * sd[2], sd[2]^2), 2)
    Z <- cbind(1, slg$Days[b]); Z %*% G %*% t(Z) + r * diag(length(b))
  }
})
o <- minimise(cshGroups, list(c(rep(c(log(25), log(6), 0), 3), log(650)), c(rep(c(log(20), log(5), 0.5), 3), log(600)),
                               c(log(26), log(7), -0.2, log(27), log(3.6), 0.7, log(20), log(6.3), 0, log(655))))
out("sleepstudy CSH by g3 (dense, units of 1)", o$value)
out("  in units of 1e-90", o$value + 2 * (nrow(slg) - 2) * log(1e-90))
# An AR(1) block over the times of each subject in two groups, the second's variance at 0: the
# dense criterion over both groups' (root of) variances and correlations.
az <- here("ar1_group_zero.csv")
agz <- reml(az$y, model.matrix(~ x, az), split(seq_len(nrow(az)), az$s), function(p) {
  r <- p[5]^2
  function(b) {
    k <- az$g[b[1]]; v <- p[2 * k - 1]^2; rho <- tanh(p[2 * k]); t <- az$t[b]
    v * rho^abs(outer(t, t, "-")) + r * diag(length(b))
  }
})
o <- minimise(agz, list(c(1, 1, 0.3, 0, 0.8), c(0.8, 0.5, 0.01, 0.5, 0.7), c(1, 1, 1e-4, -0.5, 0.8), c(0.5, 2, 0.2, 1, 1)))
out("ar1 group zero (dense)", o$value)
cat("  at v1 =", o$par[1]^2, " rho1 =", tanh(o$par[2]), " v2 =", o$par[3]^2, " r =", o$par[5]^2, "\n")
# A GROUP= level of one subject whose intercept the fixed effect g carries: its variance is 0, and
# the fit is the other level's intercept alone (lme4 on the indicator of group 1).
go <- here("group_one_subject.csv"); go$s <- factor(go$s); go$g <- factor(go$g, levels = c(2, 1)); go$g1 <- as.numeric(go$g == "1")
f <- lmer(y ~ g + x + (0 + g1 | s), go, REML = TRUE, control = ctl)
out("group one subject", REMLcrit(f))
cat(sprintf("  g=1 estimate %.10g, standard error %.10g; residual %.10g\n", fixef(f)[2], sqrt(vcov(f)[2, 2]), sigma(f)^2))
# CS of the intercept and Days by three groups of subjects with prior weights, 0 for whole subjects
# and scattered rows (those rows drop out): V = Z G Z' + r W^-1 over the rows of positive weight. CS
# is a root pair per group, G's eigenvalues v (along (1, -1)) and v + 2 CS (along (1, 1)), both >= 0.
sw <- here("sleepstudy_weights.csv"); sw <- sw[sw$w > 0, ]
csWeights <- reml(sw$Reaction, model.matrix(~ Days, sw), split(seq_len(nrow(sw)), sw$Subject, drop = TRUE), function(p) {
  r <- exp(p[7])
  function(b) {
    k <- sw$g3[b[1]]; v <- p[2 * k - 1]^2; cs <- (p[2 * k]^2 - v) / 2
    Z <- cbind(1, sw$Days[b]); Z %*% (v * diag(2) + cs) %*% t(Z) + r * diag(1 / sw$w[b], length(b))
  }
})
o <- minimise(csWeights, list(c(5, 9, 0.1, 4.5, 0.1, 9.5, log(700)), c(5, 5, 5, 5, 5, 5, log(1000)),
                              c(8, 3, 3, 8, 6, 6, log(2000)), c(1, 10, 10, 1, 1, 10, log(1500))))
out("sleepstudy weights CS by g3 (dense)", o$value)
cat("  at v, CS by group =", sapply(1:3, function(k) c(o$par[2 * k - 1]^2, (o$par[2 * k]^2 - o$par[2 * k - 1]^2) / 2)),
    " residual =", exp(o$par[7]), "\n")
