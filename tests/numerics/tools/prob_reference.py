#!/usr/bin/env python3
"""Reference values for the distribution tests, computed independently at 40 digits with mpmath
(and R for the noncentral distributions). Writes tests/numerics/prob_reference.inc.
Run from the repository root: python3 tests/numerics/tools/prob_reference.py
"""
import subprocess
import mpmath as mp

mp.mp.dps = 40


def f(v):
    # Values below the smallest subnormal are written as 0 (the tests compare them with a floor).
    return mp.nstr(mp.mpf(v), 17, min_fixed=-1, max_fixed=-1) if abs(v) >= mp.mpf("4.95e-324") else "0.0"


def table(name, cols, rows):
    out = [f"// {name}: {', '.join(cols)}", f"inline constexpr double {name}[][{len(cols)}] = {{"]
    for r in rows:
        out.append("    {" + ", ".join(f(v) for v in r) + "},")
    out.append("};")
    return "\n".join(out)


def bisect(fn, lo, hi, n=160):
    """Root of an increasing fn in [lo, hi] by bisection (robust where Newton-type solvers stall)."""
    lo, hi = mp.mpf(lo), mp.mpf(hi)
    for _ in range(n):
        mid = (lo + hi) / 2
        if fn(mid) < 0:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


def ibeta(x, a, b):
    return mp.betainc(a, b, 0, x, regularized=True)


def r(expr):
    return [mp.mpf(v) for v in subprocess.run(["Rscript", "-e", f"options(digits=17); cat(sprintf('%.17g', {expr}), sep='\\n')"],
                                             capture_output=True, text=True, check=True).stdout.split()]


tables = []

# x, a, b, I_x(a, b), beta density
beta = [(0.3, 2, 3), (0.2, 1, 1), (0.6, 3, 1), (0.4, 1, 4), (0.5, 0.5, 0.5), (0.7, 2, 3), (0.1, 0.3, 5),
        (0.9, 0.3, 0.2), (0.05, 10, 200), (0.3, 50, 100), (0.999, 2, 0.5), (1e-5, 0.5, 3), (0.5, 3000, 2900),
        (0.999999, 1e6, 3), (1e-8, 0.01, 4), (0.25, 1e-3, 1e-3), (8.009806e-18, 0.1604425, 2.26734162),
        (1.354802e-17, 1.3884681, 24.8691645)]
tables.append(table("kIbetaRef", ["x", "a", "b", "I", "density"],
                    [(x, a, b, ibeta(x, a, b), mp.mpf(x) ** (a - 1) * (1 - mp.mpf(x)) ** (b - 1) / mp.beta(a, b))
                     for x, a, b in beta]))

# x, a, P(a, x), Q(a, x), gamma density
gam = [(1.5, 2), (8, 5), (3, 3), (1, 1), (2, 0.5), (0.01, 0.01), (50, 20), (1e-3, 3), (100, 100), (3e4, 3e4 + 100),
       (700, 3), (1e-20, 0.5)]
tables.append(table("kIgammaRef", ["x", "a", "P", "Q", "density"],
                    [(x, a, mp.gammainc(a, 0, x, regularized=True), mp.gammainc(a, x, mp.inf, regularized=True),
                      mp.mpf(x) ** (a - 1) * mp.exp(-mp.mpf(x)) / mp.gamma(a)) for x, a in gam]))

# df, x, P(chi2_df > x)
chi = [(1, 3.841458820694124), (3, 7.814727903251178), (10, 25), (1, 100), (4, 0.001), (100, 150), (2, 1e-300),
       (0.5, 1e-12), (1000, 1200), (30, 400)]
tables.append(table("kChiSquareUpperRef", ["df", "x", "Q"],
                    [(df, x, mp.gammainc(mp.mpf(df) / 2, mp.mpf(x) / 2, mp.inf, regularized=True)) for df, x in chi]))


def fupper(fv, n, d):
    fv, n, d = mp.mpf(fv), mp.mpf(n), mp.mpf(d)
    if d < 1e4:
        return ibeta(d / (d + n * fv), d / 2, n / 2)
    # Huge ddf, where mpmath's series does not converge: R's pf.
    return r(f"pf({fv}, {n}, {d}, lower.tail=FALSE)")[0]


fcases = [(1, 10, 10), (2, 3, 10), (4.5, 2, 12), (3.5, 1, 5), (100, 4, 3), (0.001, 1, 1), (50, 3, 1000), (10, 1, 2),
          (2, 3, 1e5), (2, 3, 1e9), (0.5, 3, 1e12), (30, 3, 1e15), (2, 3, 1e18), (400, 2, 50), (1.5, 0.3, 0.4),
          (3, 1e4, 1e7), (1.2, 200, 300), (1e-3, 1, 1e15)]
tables.append(table("kFUpperRef", ["f", "ndf", "ddf", "Q"], [(a, b, c, fupper(a, b, c)) for a, b, c in fcases]))

# p, df, t quantile (the t distribution function inverted at 40 digits)
def tq(p, df):
    p, df = mp.mpf(p), mp.mpf(df)
    def cdf(t):
        x = df / (df + t * t)
        tail = ibeta(x, df / 2, mp.mpf(1) / 2) / 2
        return 1 - tail if t > 0 else tail
    return mp.findroot(lambda t: cdf(t) - p, mp.sqrt(2) * mp.erfinv(2 * p - 1) if p != 0.5 else 0)

tcases = [(0.975, 10), (0.975, 0.5), (0.995, 3), (0.975, 1), (0.975, 2), (0.75, 10), (0.5004, 10), (0.975, 100),
          (0.9995, 10), (0.25, 7), (0.6, 1e5), (0.975, 1e9), (1e-8, 5), (0.999999, 30), (0.9995, 2e5)]
tables.append(table("kTQuantileRef", ["p", "df", "t"], [(p, d, tq(p, d)) for p, d in tcases]))

# p, df, chi-square quantile
def cq(p, df):
    a = mp.mpf(df) / 2
    return 2 * bisect(lambda y: mp.gammainc(a, 0, y, regularized=True) - p, 0, 500)

qcases = [(0.95, 1), (0.975, 4), (0.025, 4), (0.99, 30), (0.5, 1), (0.05, 100), (0.975, 1), (0.9999, 2), (0.3, 7.5)]
tables.append(table("kChiSquareQuantileRef", ["p", "df", "x"], [(p, d, cq(p, d)) for p, d in qcases]))

# x, erf, erfc
ex = [1e-17, 0.1, 0.46875, 0.5, 1, 2.5, 4, 4.5, 6, 10, 26.6, -0.3, -1.5, -5]
tables.append(table("kErfRef", ["x", "erf", "erfc"], [(x, mp.erf(x), mp.erfc(x)) for x in ex]))

# p, probit
pp = [0.01, 0.0100001, 0.25, 0.975, 1e-10, 1e-17, 0.3, 0.999, 1e-300, 0.9999999]
tables.append(table("kProbitRef", ["p", "z"],
                    [(p, bisect(lambda z: mp.log(mp.ncdf(z)) - mp.log(p), -40, 10, 200)) for p in pp]))

# x, Phi(x), log Phi(x), log(1 - Phi(x))
nx = [-37, -20, -5, -1, 0, 0.5, 3, 8, -40]
tables.append(table("kNormalRef", ["x", "cdf", "logcdf", "logsdf"],
                    [(x, mp.ncdf(x), mp.log(mp.ncdf(x)), mp.log(1 - mp.ncdf(x))) for x in nx]))

# x, log gamma
lg = [0.5, 14.5, 15, 14.999, 1e-300, 1e-5, 0.999, 1.001, 2.5, 3, 7.25, 100, 1e6, 1e15]
tables.append(table("kLgammaRef", ["x", "lgamma"], [(x, mp.loggamma(x)) for x in lg]))

# a, b, log beta
lb = [(1000, 0.5), (2, 3), (0.1, 0.2), (1e10, 3), (20, 30), (1e-3, 1e5)]
tables.append(table("kLbetaRef", ["a", "b", "lbeta"], [(a, b, mp.log(mp.beta(a, b))) for a, b in lb]))

# x, nu, log I_nu(x)
bess = [(1.9, 0), (16, 3), (10, 3), (16, 40), (100, 5), (1000, 0), (30, 2.5), (5, 0.5), (0.001, 2), (50, 60),
        (12, 10.25), (20, 1), (300, 100)]
tables.append(table("kBesselLogRef", ["x", "nu", "logI"], [(x, n, mp.log(mp.besseli(n, x))) for x, n in bess]))

# Noncentral distributions as Poisson mixtures summed at 40 digits (R's noncentral routines stop
# near 1e-9 relative, too coarse for these tables).
def poisson_mix(nc, term):
    mu = mp.mpf(nc) / 2
    lo, hi = mp.mpf(0), mp.mpf(0)
    for k in range(0, 4000):
        w = mp.exp(-mu + k * mp.log(mu) - mp.loggamma(k + 1)) if mu > 0 else (1 if k == 0 else 0)
        if w < mp.mpf("1e-70") and k > mu:
            break
        c, u = term(k)
        lo += w * c
        hi += w * u
    return mp.log(lo), mp.log(hi)


def ncchi(x, d, n):
    return poisson_mix(n, lambda k: (mp.gammainc(mp.mpf(d) / 2 + k, 0, mp.mpf(x) / 2, regularized=True),
                                     mp.gammainc(mp.mpf(d) / 2 + k, mp.mpf(x) / 2, mp.inf, regularized=True)))


def ncf(fv, n, d, nc):
    y = mp.mpf(n) * fv / (d + mp.mpf(n) * fv)
    ym = mp.mpf(d) / (d + mp.mpf(n) * fv)
    return poisson_mix(nc, lambda k: (mp.betainc(mp.mpf(n) / 2 + k, mp.mpf(d) / 2, 0, y, regularized=True),
                                      mp.betainc(mp.mpf(d) / 2, mp.mpf(n) / 2 + k, 0, ym, regularized=True)))


ncx = [(4, 3, 2), (10, 5, 4.5), (1, 2, 10), (0.5, 0.5, 1), (600, 10, 500), (30, 4, 800), (0.2, 1.5, 20),
       (480, 6, 500), (480, 6, 501), (350, 6, 501)]
tables.append(table("kNoncentralChiRef", ["x", "df", "nc", "logcdf", "logsdf"],
                    [(x, d, n) + ncchi(x, d, n) for x, d, n in ncx]))
ncfc = [(2, 3, 10, 2), (1, 5, 20, 4), (3, 2, 8, 10), (0.05, 4, 30, 6), (5, 1.5, 12, 700), (120, 4, 20, 500),
        (120, 4, 20, 501), (40, 4, 20, 501)]
tables.append(table("kNoncentralFRef", ["f", "ndf", "ddf", "nc", "logcdf", "logsdf"],
                    [(a, b, c, d) + ncf(a, b, c, d) for a, b, c, d in ncfc]))

# Noncentral quantiles (R): p, df, nc, lower quantile; p, ndf, ddf, nc, lower quantile
qx = [(0.9, 4, 3), (0.05, 2, 10), (0.5, 7, 0)]
tables.append(table("kNoncentralChiQuantileRef", ["p", "df", "nc", "x"],
                    [(p, d, n, v) for (p, d, n), v in zip(qx, r("c(" + ",".join(f"qchisq({p},{d},ncp={n})" for p, d, n in qx) + ")"))]))
qf = [(0.9, 3, 12, 2), (0.1, 5, 20, 8), (0.95, 2, 30, 0)]
tables.append(table("kNoncentralFQuantileRef", ["p", "ndf", "ddf", "nc", "x"],
                    [(p, a, b, n, v) for (p, a, b, n), v in zip(qf, r("c(" + ",".join(f"qf({p},{a},{b},ncp={n})" for p, a, b, n in qf) + ")"))]))

# Normal mixture 0.3 N(-1, 0.5^2) + 0.7 N(2, 1.5^2): x, log CDF, log SDF, log density
def mix_cdf(x):
    return 0.3 * mp.ncdf((x + 1) / mp.mpf(0.5)) + 0.7 * mp.ncdf((x - 2) / mp.mpf(1.5))
def mix_sdf(x):
    return 0.3 * mp.ncdf(-(x + 1) / mp.mpf(0.5)) + 0.7 * mp.ncdf(-(x - 2) / mp.mpf(1.5))
def mix_pdf(x):
    return 0.3 * mp.npdf((x + 1) / mp.mpf(0.5)) / mp.mpf(0.5) + 0.7 * mp.npdf((x - 2) / mp.mpf(1.5)) / mp.mpf(1.5)
mx = [-3, -1, 0.4, 2, 6, -12, 30]
tables.append(table("kMixtureRef", ["x", "logcdf", "logsdf", "logpdf"],
                    [(x, mp.log(mix_cdf(x)), mp.log(mix_sdf(x)), mp.log(mix_pdf(x))) for x in mx]))
mq = [0.01, 0.2, 0.5, 0.9, 0.999]
tables.append(table("kMixtureQuantileRef", ["p", "x"],
                    [(p, bisect(lambda x: mix_cdf(x) - p, -10, 20)) for p in mq]))

with open("tests/numerics/prob_reference.inc", "w") as fh:
    fh.write("// Generated by tests/numerics/tools/prob_reference.py (mpmath at 40 digits; R for the noncentral quantiles and huge-ddf F).\n")
    fh.write("#pragma once\n\nnamespace probref {\n\n")
    fh.write("\n\n".join(tables))
    fh.write("\n\n}  // namespace probref\n")
