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

# lme4's deviance function; it is built at a first theta, which fails where the covariates' units
# make the default far from the optimum (data in units of 1e-3 or 1e3): then at start, or the
# default scaled down
lmer_devfun <- function(d, formula, start = NULL) {
  lf <- lFormula(as.formula(formula), data = d, REML = TRUE,
                 control = lmerControl(check.nobs.vs.nlev = "ignore", check.nobs.vs.nRE = "ignore",
                                       check.nlev.gtr.1 = "ignore", check.rankX = "ignore",
                                       check.scaleX = "ignore"))
  th0 <- lf$reTrms$theta + 0
  devf <- NULL
  for (s in c(list(NULL, start), lapply(10^-(1:12), function(k) th0 * k))) {
    devf <- tryCatch(do.call(mkLmerDevfun, c(lf, list(start = s))), error = function(e) NULL)
    if (!is.null(devf)) break
  }
  list(devf = devf, lower = lf$reTrms$lower, theta = th0, cnms = lf$reTrms$cnms)
}

# the lowest REML deviance from many starts (extra: more starts, each tried by every optimizer); the
# point reached as attribute "par". With tmap the optimizers move in other coordinates of theta
# (theta = tmap(par)), the criterion being the same.
lmer_best <- function(d, formula, nstarts = NULL, extra = list(), tmap = NULL) {
  M <- lmer_devfun(d, formula)
  if (is.null(M$devf) && length(extra))
    M <- lmer_devfun(d, formula, if (is.null(tmap)) extra[[1]] else tmap(extra[[1]], M$cnms))
  if (is.null(M$devf)) return(structure(Inf, par = NULL))
  # lme4's deviance function keeps its state between calls: after a NaN (at a huge theta) it gives NaN
  # everywhere, so a failed evaluation is followed by a fresh one
  raw <- M$devf
  good <- NULL
  dev1 <- function(th) {
    v <- tryCatch(raw(th), error = function(e) NA_real_)
    if (!is.finite(v)) raw <<- lmer_devfun(d, formula, good)$devf
    else if (is.null(good)) good <<- th + 0
    v
  }
  devf <- if (is.null(tmap)) dev1 else function(th) dev1(tmap(th, M$cnms))
  lower <- M$lower
  th0 <- M$theta + 0   # a copy: the function writes its theta into M$theta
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
  starts <- c(starts, extra)
  f <- function(th) { v <- devf(th); if (is.finite(v)) v else 1e300 }
  best <- Inf
  par <- NULL
  keep <- function(v, p) if (is.finite(v) && v < best) { best <<- v; par <<- p }
  for (s in starts) {
    s <- pmax(s, lower)
    keep(f(s), s)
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
  attr(best, "par") <- par
  best
}

# lme4's theta for the same model with some columns of Z in other units (Z' = Z diag(s)): each term's
# relative root becomes diag(1/s) L, so that Z' L' = Z L and V, and the residual, stay as they are
map_theta <- function(theta, cnms, scale) {
  out <- theta
  i <- 0
  for (nm in cnms) {
    L <- matrix(0, length(nm), length(nm))
    idx <- which(lower.tri(L, diag = TRUE))
    L[idx] <- theta[i + seq_along(idx)]
    s <- vapply(nm, function(c) if (is.null(scale[[c]])) 1 else as.numeric(scale[[c]]), 1)
    out[i + seq_along(idx)] <- (L / s)[idx]
    i <- i + length(idx)
  }
  out
}

# lme4's REML deviance at theta computed densely: V = I + Z Lambda Lambda' Z' (relative to the residual
# variance, profiled), log|X'V^-1 X| and the residual from a QR of R^-T X (R'R = V), which keeps its
# digits whatever the units of X's columns. lme4's own evaluation downdates X'X, which fails (or loses
# every digit) where a column is t^3 in units of 1e3 beside the intercept.
dense_lmer <- function(d, formula) {
  lf <- lFormula(as.formula(formula), data = d, REML = TRUE,
                 control = lmerControl(check.nobs.vs.nlev = "ignore", check.nobs.vs.nRE = "ignore",
                                       check.nlev.gtr.1 = "ignore", check.rankX = "ignore",
                                       check.scaleX = "ignore"))
  X <- lf$X; y <- model.response(lf$fr)
  Zt <- lf$reTrms$Zt; Lt <- lf$reTrms$Lambdat; Lind <- lf$reTrms$Lind
  nu <- nrow(X) - ncol(X); p <- ncol(X)
  function(theta) {
    Lt@x <- theta[Lind]
    A <- as.matrix(crossprod(Lt %*% Zt))
    diag(A) <- diag(A) + 1
    R <- tryCatch(chol(A), error = function(e) NULL)
    if (is.null(R)) return(NA_real_)
    W <- backsolve(R, cbind(X, y), transpose = TRUE)
    qx <- qr(W[, 1:p, drop = FALSE])
    if (qx$rank < p) return(NA_real_)
    q <- sum(qr.resid(qx, W[, p + 1])^2)
    nu * (1 + log(2 * pi * q / nu)) + 2 * sum(log(diag(R))) + 2 * sum(log(abs(diag(qr.R(qx)))))
  }
}

# a fit of the same data in other units: lme4's optimum of the unit fit (kept in its directory as
# lmer-theta.json, computed here when missing) mapped into these units; lme4 from its own starts and
# that one, and with the optimizers moving in the unit fit's coordinates. Each point lme4 reaches is
# evaluated again densely, and the dense values are the ones kept: the value at the mapped unit
# optimum must be the unit fit's + the offset (2 sum log scale) up to rounding.
lmer_units <- function(e, p, d) {
  udir <- file.path(dirname(e$dir), p$unit$dir)
  keep <- file.path(udir, "lmer-theta.json")
  u <- if (file.exists(keep)) fromJSON(keep) else NULL
  if (is.null(u) || u$formula != p$formula) {
    du <- read_fit(list(dir = udir), p[names(p) != "unit"])
    v <- lmer_best(du, p$formula, p$starts)
    u <- list(formula = p$formula, value = as.numeric(v), theta = attr(v, "par"))
    write(toJSON(u, digits = NA, auto_unbox = TRUE), keep)
  }
  D <- dense_lmer(d, p$formula)
  cnms <- lmer_devfun(d, p$formula)$cnms
  tmap <- function(th, cnms) map_theta(th, cnms, p$unit$scale)
  at <- D(tmap(u$theta, cnms))
  v <- lmer_best(d, p$formula, p$starts, extra = list(tmap(u$theta, cnms)))
  w <- lmer_best(d, p$formula, 1, extra = list(u$theta), tmap = tmap)
  fin <- function(x) if (is.finite(x)) x else Inf
  dv <- if (is.null(attr(v, "par"))) Inf else fin(D(attr(v, "par")))
  dw <- if (is.null(attr(w, "par"))) Inf else fin(D(tmap(attr(w, "par"), cnms)))
  # how far lme4's own values lie from the dense ones at the same points
  says <- max(abs(c(as.numeric(v) - dv, as.numeric(w) - dw)[is.finite(c(dv, dw))]), -Inf)
  c(own = dv, unitcoord = min(dw, fin(at)), check = at - (u$value + p$unit$offset),
    lme4_own = as.numeric(v), lme4_says = says)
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

# A dense REML criterion of our own, minimized directly where neither lme4 nor nlme expresses the model
# (CSH, AR(1) G by group, bounds on the printed parameters) and beside nlme where the optimum has a
# singular G next to an R side. V is block diagonal by subject; subjects whose blocks are alike (the
# same times and group) share one Cholesky factor per evaluation. With `profile` the parameters are
# relative to the residual variance, which is profiled out:
#   -2 l_R = (N - p) log(2 pi) + log|V| + log|X' V^-1 X| + r' V^-1 r.
ar1 <- function(rho, k) rho^abs(outer(k, k, "-"))

dense_setup <- function(d, p) {
  X <- model.matrix(as.formula(p$fixed), d)
  y <- d[[all.vars(as.formula(p$fixed))[1]]]
  sub <- if (is.null(p$subject)) rep(1, nrow(d)) else d[[p$subject]]
  model <- p$model
  nlev <- if (is.null(p$level)) 0 else nlevels(d[[p$level]])
  # per subject: the information its block is built from, and a key shared by alike blocks
  info <- function(i) {
    s <- d[i, , drop = FALSE]
    switch(model,
           csh = list(Z = model.matrix(as.formula(paste("~", paste(unlist(p$z)[-1], collapse = "+"))), s)),
           ar1g = list(lev = as.integer(as.character(s[[p$level]])), grp = as.integer(as.character(s[[p$group]][1]))),
           cshg = list(lev = as.integer(s[[p$level]]), grp = as.integer(s[[p$group]][1])),
           un_ar1 = list(Z = cbind(1, s[[p$slope]]), k = as.integer(as.character(s[[p$time]]))),
           box_un2 = list(Z = cbind(1, s[[p$slope]])),
           box_vc2 = list(Za = outer(as.integer(s[[p$effects[[1]]]]), seq_len(nlevels(d[[p$effects[[1]]]])), "=="),
                          Zb = outer(as.integer(s[[p$effects[[2]]]]), seq_len(nlevels(d[[p$effects[[2]]]])), "==")))
  }
  rows <- split(seq_len(nrow(d)), sub)
  groups <- list()
  for (r in rows) {
    inf <- info(r)
    key <- paste(deparse(inf, control = "digits17"), collapse = "")
    if (is.null(groups[[key]])) groups[[key]] <- list(info = inf, B = NULL, n = 0)
    groups[[key]]$B <- cbind(groups[[key]]$B, X[r, , drop = FALSE], y[r])
    groups[[key]]$n <- groups[[key]]$n + 1
  }
  build <- switch(model,
    csh = function(par, inf) {    # par: the relative standard deviations, then the correlation
      q <- length(par) - 1
      C <- matrix(par[q + 1], q, q); diag(C) <- 1
      inf$Z %*% (outer(par[1:q], par[1:q]) * C) %*% t(inf$Z) + diag(nrow(inf$Z))
    },
    ar1g = function(par, inf) {   # par: per group, the relative standard deviation and the correlation
      s <- par[2 * inf$grp - 1]; rho <- par[2 * inf$grp]
      s * s * ar1(rho, inf$lev) + diag(length(inf$lev))
    },
    cshg = function(par, inf) {   # par: per group, the k relative standard deviations and the correlation
      o <- (inf$grp - 1) * (nlev + 1)
      s <- par[o + inf$lev]
      C <- matrix(par[o + nlev + 1], length(inf$lev), length(inf$lev))
      C[outer(inf$lev, inf$lev, "==")] <- 1
      outer(s, s) * C + diag(length(inf$lev))
    },
    un_ar1 = function(par, inf) { # par: the relative root L11, L21, L22, then the AR(1) correlation
      L <- matrix(c(par[1], par[2], 0, par[3]), 2)
      inf$Z %*% tcrossprod(L) %*% t(inf$Z) + ar1(par[4], inf$k)
    },
    box_un2 = function(par, inf) { # par: the root L11, L21, L22 and the residual, as the program bounds them
      L <- matrix(c(par[1], par[2], 0, par[3]), 2)
      inf$Z %*% tcrossprod(L) %*% t(inf$Z) + diag(par[4], nrow(inf$Z))
    },
    box_vc2 = function(par, inf) {
      par[1] * tcrossprod(inf$Za) + par[2] * tcrossprod(inf$Zb) + diag(par[3], nrow(inf$Za))
    })
  list(groups = groups, build = build, N = nrow(X), p = ncol(X), profile = !startsWith(model, "box_"))
}

dense_crit <- function(S) function(par) {
  p <- S$p
  ld <- 0; A <- matrix(0, p + 1, p + 1)
  for (g in S$groups) {
    V <- S$build(par, g$info)
    R <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(R) || any(!is.finite(V))) return(1e300)
    m <- nrow(V)
    ld <- ld + g$n * 2 * sum(log(diag(R)))
    W <- backsolve(R, g$B, transpose = TRUE)
    M <- matrix(aperm(array(W, c(m, p + 1, g$n)), c(1, 3, 2)), m * g$n, p + 1)
    A <- A + crossprod(M)
  }
  RA <- tryCatch(chol(A[1:p, 1:p]), error = function(e) NULL)
  if (is.null(RA)) return(1e300)
  z <- backsolve(RA, A[1:p, p + 1], transpose = TRUE)
  q <- A[p + 1, p + 1] - sum(z * z)
  nu <- S$N - p
  v <- if (S$profile) nu * (1 + log(2 * pi * q / nu)) + ld + 2 * sum(log(diag(RA)))
       else nu * log(2 * pi) + ld + 2 * sum(log(diag(RA))) + q
  if (is.finite(v)) v else 1e300
}

# the parameters' region and starts per model
dense_region <- function(S, p, d) {
  model <- p$model
  if (model == "csh") {
    q <- length(p$z)
    list(lower = c(rep(0, q), -1 / (q - 1)), upper = c(rep(Inf, q), 1),
         start = function() c(exp(runif(q, -3, 2)), runif(1, -1 / (q - 1), 1)),
         fixed = list(c(rep(1, q), 0), c(rep(0.1, q), 0.9), c(rep(1, q), -0.45), c(1e-3, rep(1, q - 1), 0.3),
                      c(rep(1, q - 1), 1e-3, 0.3), c(1, 1e-3, 1, 0.3)))
  } else if (model == "ar1g") {
    ng <- nlevels(d[[p$group]])
    # the corners: each group's variance near 0 in turn, its correlation near a limit or 0
    corner <- function(j, r) { x <- rep(c(1, 0.3), ng); x[2 * j - 1] <- 1e-3; x[2 * j] <- r; x }
    list(lower = rep(c(0, -1), ng), upper = rep(c(Inf, 1), ng),
         start = function() as.vector(rbind(exp(runif(ng, -3, 2)), runif(ng, -1, 1))),
         fixed = c(list(rep(c(1, 0), ng), rep(c(1, 0.99), ng), rep(c(1, -0.99), ng), rep(c(1e-3, 0.5), ng),
                        rep(c(0.5, 0.999), ng), rep(c(0.5, -0.999), ng)),
                   unlist(lapply(seq_len(ng), function(j) lapply(c(0.999, -0.999, 0), function(r) corner(j, r))),
                          recursive = FALSE)))
  } else if (model == "cshg") {
    ng <- nlevels(d[[p$group]]); k <- nlevels(d[[p$level]])
    lim <- -1 / (k - 1)
    blk <- function(s, r) c(rep(s, k), r)
    corner <- function(j, r) { x <- rep(blk(1, 0.3), ng); x[(j - 1) * (k + 1) + 1:(k + 1)] <- blk(1e-3, r); x }
    list(lower = rep(c(rep(0, k), lim), ng), upper = rep(c(rep(Inf, k), 1), ng),
         start = function() as.vector(sapply(seq_len(ng), function(j) c(exp(runif(k, -3, 2)), runif(1, lim, 1)))),
         fixed = c(list(rep(blk(1, 0), ng), rep(blk(0.5, 0.9), ng), rep(blk(1, lim + 0.05), ng), rep(blk(1e-3, 0.5), ng)),
                   unlist(lapply(seq_len(ng), function(j) lapply(c(0.999, lim + 1e-3, 0), function(r) corner(j, r))),
                          recursive = FALSE)))
  } else if (model == "un_ar1") {
    lim <- 0.999999
    list(lower = c(0, -Inf, 0, -lim), upper = c(Inf, Inf, Inf, lim),
         start = function() c(exp(runif(1, -2, 2)), rnorm(1, 0, 0.3), exp(runif(1, -6, 0)), runif(1, -0.5, 0.99)),
         fixed = list(c(1, 0, 0.1, 0.5), c(3, 0.1, 1e-4, 0.8), c(3, -0.1, 1e-4, 0.8), c(1, 0, 0, 0.9), c(5, 0.3, 0.01, 0.3)))
  } else {
    b <- p$bounds
    n <- length(b$names)
    dlo <- if (model == "box_un2") c(0, -Inf, 0, 1e-8) else c(0, 0, 1e-8)
    lo <- ifelse(sapply(b$lower, is.null), dlo, unlist(lapply(b$lower, function(v) if (is.null(v)) NA else v)))
    up <- ifelse(sapply(b$upper, is.null), Inf, unlist(lapply(b$upper, function(v) if (is.null(v)) NA else v)))
    opt <- unlist(b$optimum)
    inbox <- function(x) pmin(pmax(x, lo), up)
    list(lower = lo, upper = up,
         start = function() inbox(opt * exp(rnorm(n, 0, 0.05))),
         fixed = list(inbox(opt), inbox(ifelse(is.finite(lo), lo, opt)), inbox(ifelse(is.finite(up), up, opt)),
                      inbox((ifelse(is.finite(lo), lo, opt * 0.99) + ifelse(is.finite(up), up, opt * 1.01)) / 2)))
  }
}

dense_best <- function(d, p, extra_starts = list(), nrandom = 10) {
  S <- dense_setup(d, p)
  f <- dense_crit(S)
  reg <- dense_region(S, p, d)
  set.seed(11)
  starts <- c(reg$fixed, extra_starts, lapply(seq_len(nrandom), function(i) reg$start()))
  best <- Inf; par <- NULL
  keep <- function(v, x) if (is.finite(v) && v < best) { best <<- v; par <<- x }
  inside <- function(x) pmin(pmax(x, reg$lower), reg$upper)
  for (s in starts) {
    s <- inside(s)
    r <- quiet(nlminb(s, f, lower = reg$lower, upper = reg$upper,
                      control = list(eval.max = 5000, iter.max = 2000, rel.tol = 1e-14, x.tol = 1e-12)))
    if (is.list(r)) keep(r$objective, r$par)
    r <- quiet(optim(s, f, method = "L-BFGS-B", lower = reg$lower, upper = reg$upper,
                     control = list(factr = 1, maxit = 5000)))
    if (is.list(r)) keep(r$value, r$par)
  }
  if (!is.null(par)) for (i in 1:2) {
    r <- quiet(nlminb(par, f, lower = reg$lower, upper = reg$upper,
                      control = list(eval.max = 5000, iter.max = 2000, rel.tol = 1e-15, x.tol = 1e-14)))
    if (is.list(r)) keep(r$objective, r$par)
    r <- quiet(minqa::bobyqa(par, f, lower = reg$lower, upper = reg$upper,
                             control = list(rhobeg = 1e-3, rhoend = 1e-12, maxfun = 20000)))
    if (is.list(r)) keep(r$fval, r$par)
  }
  attr(best, "par") <- par
  best
}

# nlme's lme with a random intercept and slope (pdSymm) beside corAR1, from several starts; and the
# profile over rank-1 G = s^2 w w', w = (cos a, sin a): the random effect of the one column
# cos a + sin a u, with a minimized over a grid in [0, pi) refined by optimize()
lme_ar1_best <- function(d, p) {
  fx <- as.formula(p$fixed)
  d$.k <- as.integer(as.character(d[[p$time]]))
  form <- as.formula(sprintf("~ .k | %s", p$group))
  full <- Inf
  for (r0 in c(0.3, 0.7, 0.9)) for (opt in c("nlminb", "optim")) {
    re <- setNames(list(pdSymm(as.formula(paste("~", p$slope)))), p$group)
    m <- quiet(lme(fx, data = d, random = re, correlation = corAR1(r0, form = form), method = "REML",
                   control = lmeControl(opt = opt, maxIter = 500, msMaxIter = 500, niterEM = 50, returnObject = TRUE)))
    if (inherits(m, "lme")) full <- min(full, -2 * as.numeric(logLik(m)))
  }
  prof <- function(a) {
    d$.z <- cos(a) + sin(a) * d[[p$slope]]
    re <- setNames(list(pdIdent(~ 0 + .z)), p$group)
    m <- quiet(lme(fx, data = d, random = re, correlation = corAR1(0.5, form = form), method = "REML",
                   control = lmeControl(maxIter = 500, msMaxIter = 500, returnObject = TRUE)))
    if (inherits(m, "lme")) -2 * as.numeric(logLik(m)) else Inf
  }
  a <- seq(0, pi, length.out = 25)[-25]
  v <- sapply(a, prof)
  i <- which.min(v)
  o <- optimize(prof, c(a[i] - pi / 24, a[i] + pi / 24), tol = 1e-9)
  # a slope direction near a = pi/2 (intercept variance 0): tan a large
  c(full = full, profile = min(v, o$objective))
}

# the constants: our dense criterion against lme4's and nlme's on two fits of each family (seeds 1 and 9)
dense_check <- function(e, p, d) {
  S <- dense_setup(d, p)
  f <- dense_crit(S)
  set.seed(3)
  if (p$model == "csh") {
    lf <- lFormula(y ~ t + t2 + (t + t2 | g), data = d)
    devf <- do.call(mkLmerDevfun, lf)
    par <- c(0.8, 0.5, 0.3, 0.4)
    C <- matrix(par[4], 3, 3); diag(C) <- 1
    L <- t(chol(outer(par[1:3], par[1:3]) * C))
    c(ours = f(par), ref = devf(L[lower.tri(L, diag = TRUE)]))
  } else if (p$model %in% c("ar1g", "cshg")) {
    # lme4 with one (0 + z1 + ... + zk | subject) term per group, the group's block's root as theta
    ng <- nlevels(d[[p$group]]); k <- nlevels(d[[p$level]])
    terms <- character(0)
    for (gl in seq_len(ng)) {
      cols <- sprintf("z%d_%d", gl, seq_len(k))
      for (j in seq_len(k)) d[[cols[j]]] <- as.numeric(as.integer(d[[p$level]]) == j & as.integer(d[[p$group]]) == gl)
      terms <- c(terms, sprintf("(0 + %s | %s)", paste(cols, collapse = " + "), p$subject))
    }
    lf <- lFormula(as.formula(paste(p$fixed, "+", paste(terms, collapse = " + "))), data = d,
                   control = lmerControl(check.nobs.vs.nRE = "ignore"))
    devf <- do.call(mkLmerDevfun, lf)
    if (p$model == "ar1g") {
      par <- as.vector(rbind(runif(ng, 0.5, 1.5), runif(ng, -0.8, 0.8)))
      block <- function(gl) par[2 * gl - 1]^2 * ar1(par[2 * gl], seq_len(k))
    } else {
      par <- as.vector(sapply(seq_len(ng), function(gl) c(runif(k, 0.5, 1.5), runif(1, -0.2, 0.8))))
      block <- function(gl) {
        x <- par[(gl - 1) * (k + 1) + 1:(k + 1)]
        C <- matrix(x[k + 1], k, k); diag(C) <- 1
        outer(x[1:k], x[1:k]) * C
      }
    }
    th <- unlist(lapply(seq_len(ng), function(gl) { L <- t(chol(block(gl))); L[lower.tri(L, diag = TRUE)] }))
    c(ours = f(par), ref = devf(th))
  } else if (p$model == "un_ar1") {
    d$.k <- as.integer(as.character(d[[p$time]]))
    m <- lme(as.formula(p$fixed), data = d, random = setNames(list(pdSymm(as.formula(paste("~", p$slope)))), p$subject),
             correlation = corAR1(0.5, form = as.formula(sprintf("~ .k | %s", p$subject))), method = "REML")
    G <- getVarCov(m) / m$sigma^2
    L <- t(chol(G))
    rho <- coef(m$modelStruct$corStruct, unconstrained = FALSE)
    c(ours = f(c(L[1, 1], L[2, 1], L[2, 2], rho)), ref = -2 * as.numeric(logLik(m)))
  } else if (p$model == "box_un2") {
    m <- lmer(y ~ Days + (Days | Subject), data = d, REML = TRUE)
    L <- t(chol(as.matrix(VarCorr(m)$Subject)))
    c(ours = f(c(L[1, 1], L[2, 1], L[2, 2], sigma(m)^2)), ref = REMLcrit(m))
  } else {
    m <- lmer(y ~ x + (1 | a) + (1 | b), data = d, REML = TRUE)
    vc <- as.data.frame(VarCorr(m))
    c(ours = f(c(vc$vcov[vc$grp == "a"], vc$vcov[vc$grp == "b"], sigma(m)^2)), ref = REMLcrit(m))
  }
}

tag <- paste(c(families, if (!is.null(seeds)) paste0("s", args[3])), collapse = "+")
out <- file.path(dir, if (nzchar(tag)) sprintf("peers-%s.csv", gsub("[^A-Za-z0-9_+-]", "_", tag)) else "peers.csv")
first <- TRUE
for (e in manifest) {
  if (length(families) && !(e$family %in% families)) next
  if (!is.null(seeds) && !(e$seed %in% seeds)) next
  t0 <- Sys.time()
  vals <- c(lmer = Inf, lme = Inf, gls = Inf, dense = Inf, profile = Inf, units = Inf)
  at <- ""
  which <- ""
  shift_check <- NA
  for (p in e$peers) {
    d <- read_fit(e, p)
    if (p$kind == "dense" && e$seed %in% c(1, 9, 16, 31)) {
      ck <- dense_check(e, p, d)
      cat(sprintf("check %s: dense %.10f, lme4/nlme %.10f, difference %.3g\n", e$family, ck[["ours"]], ck[["ref"]],
                  ck[["ours"]] - ck[["ref"]]))
    }
    if (p$kind == "lmer" && !is.null(p$unit)) {
      u <- lmer_units(e, p, d)
      shift_check <- u[["check"]]
      vals[["lmer"]] <- min(vals[["lmer"]], u[["own"]]); vals[["units"]] <- min(vals[["units"]], u[["unitcoord"]])
      cat(sprintf("check %s s%02d: lme4's own values against the dense ones at its points: %.3g (lme4 says %.10f)\n",
                  e$family, e$seed, u[["lme4_says"]], u[["lme4_own"]]))
      next
    }
    v <- switch(p$kind,
                lmer = lmer_best(d, p$formula, p$starts),
                lme = lme_best(d, p),
                gls_ar1 = gls_ar1_best(d, p),
                lme_ar1 = lme_ar1_best(d, p),
                dense = dense_best(d, p, nrandom = if (is.null(p$nrandom)) 10 else p$nrandom))
    if (p$kind == "lme_ar1") {
      vals[["lme"]] <- min(vals[["lme"]], v[["full"]]); vals[["profile"]] <- min(vals[["profile"]], v[["profile"]])
      next
    }
    # lme4's optimum, for fits of the same data in other units (evaluated densely there as here)
    if (p$kind == "lmer" && !is.null(attr(v, "par"))) {
      write(toJSON(list(formula = p$formula, value = as.numeric(v), theta = attr(v, "par")), digits = NA,
                   auto_unbox = TRUE), file.path(e$dir, "lmer-theta.json"))
      if (isTRUE(p$verify)) {
        dv <- dense_lmer(d, p$formula)(attr(v, "par"))
        vals[["dense"]] <- dv
        cat(sprintf("check %s s%02d: lme4 %.10f, dense at its theta %.10f, difference %.3g\n", e$family, e$seed,
                    as.numeric(v), dv, as.numeric(v) - dv))
      }
    }
    k <- if (p$kind == "gls_ar1") "gls" else p$kind
    if (is.finite(v) && v < vals[[k]]) vals[[k]] <- v
    # the dense optimum's parameters (relative to the residual variance where it is profiled)
    if (p$kind == "dense") at <- paste(sprintf("%.8g", attr(v, "par")), collapse = " ")
  }
  best <- min(vals)
  which <- names(vals)[which.min(vals)]
  cat(sprintf("%s s%02d %.10f (%s) %.1fs%s\n", e$family, e$seed, best, which,
              as.numeric(difftime(Sys.time(), t0, units = "secs")),
              if (is.na(shift_check)) "" else sprintf("; lme4's point %.10f, in the unit fit's coordinates %.10f (densely); the unit optimum's shift checked to %.3g",
                                                       vals[["lmer"]], vals[["units"]], shift_check)))
  row <- data.frame(family = e$family, seed = e$seed, peer = sprintf("%.12g", best),
                    by = which, lmer = sprintf("%.12g", vals[["lmer"]]),
                    lme = sprintf("%.12g", vals[["lme"]]), gls = sprintf("%.12g", vals[["gls"]]),
                    dense = sprintf("%.12g", vals[["dense"]]), profile = sprintf("%.12g", vals[["profile"]]),
                    dense_at = at, units = sprintf("%.12g", vals[["units"]]), shift_check = sprintf("%.3g", shift_check))
  # each row as it comes, so that a run cut short keeps the fits it finished
  write.table(row, out, sep = ",", quote = FALSE, row.names = FALSE, col.names = first, append = !first)
  first <- FALSE
}
cat("wrote", out, "\n")
