#!/usr/bin/python3
"""Writes the simulated designs of the fit benchmarks as CSV files into DIR.

crossed_73k.csv: the size of the InstEval data: 73,421 rows; random intercepts of 2,972 (s) and
  1,128 (d) levels; fixed effects of a 14-level factor (dept) crossed with a 2-level one (service),
  28 columns.
crossed_1m.csv: 1,000,000 rows; random intercepts of 100,000 (s) and 1,000 (d) levels; a
  20-level fixed factor (f), 20 columns.
crossed_N.csv (N a row count such as 10000 or 3000000): the crossed family: N/15 levels of s,
  N/1000 of d (200,000 x 3,000 at 3 million rows), a 20-level fixed factor f.
nested_N.csv: N/100 levels of a, ten levels of b inside each (N/10 a*b cells), a continuous x;
  model y = x with random intercepts of a and a*b.
pairs_N.csv: the same with N/20 levels of a and two levels of b inside each (100,000 rows: 5,000
  groups of 20 rows).
slope_N.csv: N/20 subjects g with 20 rows each at x = 0..19; random intercept and slope of x per
  subject, unstructured 2 x 2 covariance.
slopex_N.csv: N/50 subjects g with 50 rows each at x uniform on (-5, 5); random intercept
  (variance 1) and slope of x (variance 0.04), uncorrelated, unstructured 2 x 2 covariance.
int0_N.csv: N/10 subjects g with 10 rows each at x uniform on (0, 5), not centred; a random slope of
  x (variance 0.1) and no random intercept (variance 0): the fit of intercept and slope (UN) ends near
  G's face, with the intercept variance at or near 0.
un3_N.csv: N/20 subjects g with 20 rows each at t uniform on (0, 1) and t2 = t^2; random intercept,
  t and t2 per subject with a full-rank 3 x 3 covariance (variances 1, 0.5, 0.3; correlations 0.2,
  -0.1, 0.3); model y = t t2 with a three-column UN.
repun_N.csv, repar1_N.csv: N/4 subjects g measured at four times t (a CLASS variable), each with
  its own mean; correlated residuals within a subject, unstructured (variances 4, 5, 6, 7,
  correlations 0.3 to 0.6) or AR(1) (variance 2, correlation 0.6). Rows sorted by subject and time.

Variances: s 0.10, d 0.25, residual 1.0 (InstEval's fit is near 0.105, 0.262 and 1.385); nested
a 0.5, a*b 0.2; slopes: intercept 0.6, slope 0.04, correlation 0.2. Every level of a random
factor occurs; the draws are fixed by the seed.
Usage: make_crossed_data.py DIR [--only NAME...]   (NAME: 73k, 1m, crossed_N, nested_N, pairs_N, slope_N,
       slopex_N, int0_N, un3_N, repun_N, repar1_N; without --only: 73k and 1m)
"""
import os
import sys

import numpy as np


def write(path, columns, header, float_columns=1):
    with open(path, "w") as out:
        out.write(",".join(header) + "\n")
        fmt = ["%.6f"] * float_columns + ["%d"] * (len(columns) - float_columns)
        np.savetxt(out, np.column_stack(columns), fmt=fmt, delimiter=",")


def crossed(n, levels_s, levels_d, rng):
    s = np.concatenate([np.arange(levels_s), rng.integers(0, levels_s, n - levels_s)])
    d = np.concatenate([rng.integers(0, levels_d, levels_s), np.arange(levels_d), rng.integers(0, levels_d, n - levels_s - levels_d)])
    perm = rng.permutation(n)
    return s[perm] + 1, d[perm] + 1


def crossed_family(out_dir, n, rng):
    ns, nd = n // 15, max(n // 1000, 2)
    s, d = crossed(n, ns, nd, rng)
    f = rng.integers(1, 21, n)
    effects = rng.normal(0, 0.3, 21)
    y = (2.0 + effects[f] + rng.normal(0, np.sqrt(0.10), ns)[s - 1]
         + rng.normal(0, np.sqrt(0.25), nd)[d - 1] + rng.normal(0, 1.0, n))
    write(os.path.join(out_dir, "crossed_%d.csv" % n), [y, s, d, f], ["y", "s", "d", "f"])


def nested_family(out_dir, n, rng, per=10, name="nested"):
    na = n // (10 * per)
    cell = np.concatenate([np.arange(na * per), rng.integers(0, na * per, n - na * per)])
    cell = cell[rng.permutation(n)]
    a, b = cell // per + 1, cell % per + 1
    x = rng.normal(0, 1, n)
    y = (1.0 + 0.5 * x + rng.normal(0, np.sqrt(0.5), na)[a - 1]
         + rng.normal(0, np.sqrt(0.2), na * per)[cell] + rng.normal(0, 1.0, n))
    write(os.path.join(out_dir, "%s_%d.csv" % (name, n)), [y, x, a, b], ["y", "x", "a", "b"], float_columns=2)


def pairs_family(out_dir, n, rng):
    nested_family(out_dir, n, rng, per=2, name="pairs")


def slope_family(out_dir, n, rng):
    ng = n // 20
    g = np.repeat(np.arange(ng), 20)
    x = np.tile(np.arange(20), ng)
    cov = np.array([[0.6, 0.2 * np.sqrt(0.6 * 0.04)], [0.2 * np.sqrt(0.6 * 0.04), 0.04]])
    u = rng.multivariate_normal([0, 0], cov, ng)
    y = 2.0 + 0.3 * x + u[g, 0] + u[g, 1] * x + rng.normal(0, 1.0, ng * 20)
    perm = rng.permutation(ng * 20)
    write(os.path.join(out_dir, "slope_%d.csv" % n), [y[perm], x[perm], g[perm] + 1], ["y", "x", "g"])


def slopex_family(out_dir, n, rng):
    ng = n // 50
    g = np.repeat(np.arange(ng), 50)
    x = rng.uniform(-5, 5, ng * 50)
    u0, u1 = rng.normal(0, 1.0, ng), rng.normal(0, 0.2, ng)
    y = 2.0 + u0[g] + (0.3 + u1[g]) * x + rng.normal(0, 1.0, ng * 50)
    perm = rng.permutation(ng * 50)
    write(os.path.join(out_dir, "slopex_%d.csv" % n), [y[perm], x[perm], g[perm] + 1], ["y", "x", "g"], float_columns=2)


def int0_family(out_dir, n, rng):
    ng = n // 10
    g = np.repeat(np.arange(ng), 10)
    x = rng.uniform(0, 5, ng * 10)
    u1 = rng.normal(0, np.sqrt(0.1), ng)
    y = 8.0 + (0.3 + u1[g]) * x + rng.normal(0, 1.0, ng * 10)
    write(os.path.join(out_dir, "int0_%d.csv" % n), [y, x, g + 1], ["y", "x", "g"], float_columns=2)


def un3_family(out_dir, n, rng):
    ng = n // 20
    g = np.repeat(np.arange(ng), 20)
    t = rng.uniform(0, 1, ng * 20)
    sd = np.sqrt([1.0, 0.5, 0.3])
    corr = np.array([[1.0, 0.2, -0.1], [0.2, 1.0, 0.3], [-0.1, 0.3, 1.0]])
    u = rng.multivariate_normal(np.zeros(3), corr * np.outer(sd, sd), ng)
    y = 10.0 + 0.5 * t - 0.2 * t * t + u[g, 0] + u[g, 1] * t + u[g, 2] * t * t + rng.normal(0, 1.0, ng * 20)
    write(os.path.join(out_dir, "un3_%d.csv" % n), [y, t, t * t, g + 1], ["y", "t", "t2", "g"], float_columns=3)


def repeated_family(out_dir, n, rng, structure):
    ns, times = n // 4, 4
    if structure == "un":
        sd = np.sqrt([4.0, 5.0, 6.0, 7.0])
        corr = np.array([[1.0, 0.6, 0.5, 0.4], [0.6, 1.0, 0.5, 0.4], [0.5, 0.5, 1.0, 0.3], [0.4, 0.4, 0.3, 1.0]])
        cov = corr * np.outer(sd, sd)
    else:
        lag = np.abs(np.subtract.outer(np.arange(times), np.arange(times)))
        cov = 2.0 * 0.6 ** lag
    means = np.array([10.0, 11.0, 11.5, 13.0])
    e = rng.multivariate_normal(np.zeros(times), cov, ns)
    y = (means + e).reshape(-1)
    g = np.repeat(np.arange(ns), times) + 1
    t = np.tile(np.arange(times), ns) + 1
    write(os.path.join(out_dir, "rep%s_%d.csv" % (structure, n)), [y, g, t], ["y", "g", "t"])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    only = sys.argv[3:] if len(sys.argv) > 3 and sys.argv[2] == "--only" else ["73k", "1m"]
    os.makedirs(out_dir, exist_ok=True)
    for name in only:
        # One seed per data set: a file does not depend on which others are written with it.
        rng = np.random.default_rng(20261215)
        if name == "73k":
            n, ns, nd = 73421, 2972, 1128
            s, d = crossed(n, ns, nd, rng)
            dept = rng.integers(1, 15, n)
            service = rng.integers(0, 2, n)
            effects = rng.normal(0, 0.3, (15, 2))
            y = (3.2 + effects[dept, service] + rng.normal(0, np.sqrt(0.10), ns)[s - 1]
                 + rng.normal(0, np.sqrt(0.25), nd)[d - 1] + rng.normal(0, 1.0, n))
            write(os.path.join(out_dir, "crossed_73k.csv"), [y, s, d, dept, service], ["y", "s", "d", "dept", "service"])
        elif name == "1m":
            n, ns, nd = 1_000_000, 100_000, 1000
            s, d = crossed(n, ns, nd, rng)
            f = rng.integers(1, 21, n)
            effects = rng.normal(0, 0.3, 21)
            y = (2.0 + effects[f] + rng.normal(0, np.sqrt(0.10), ns)[s - 1]
                 + rng.normal(0, np.sqrt(0.25), nd)[d - 1] + rng.normal(0, 1.0, n))
            write(os.path.join(out_dir, "crossed_1m.csv"), [y, s, d, f], ["y", "s", "d", "f"])
        elif "_" in name and name.split("_", 1)[0] in ("crossed", "nested", "pairs", "slope", "slopex",
                                                                      "int0", "un3"):
            family, size = name.split("_", 1)
            {"crossed": crossed_family, "nested": nested_family, "pairs": pairs_family, "slope": slope_family,
             "slopex": slopex_family, "int0": int0_family, "un3": un3_family}[family](out_dir, int(size), rng)
        elif "_" in name and name.split("_", 1)[0] in ("repun", "repar1"):
            family, size = name.split("_", 1)
            repeated_family(out_dir, int(size), rng, family[3:])
        else:
            sys.exit("unknown data set %s\n%s" % (name, __doc__))


if __name__ == "__main__":
    main()
