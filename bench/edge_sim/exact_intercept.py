#!/usr/bin/python3
"""-2 l_R of a random-intercept fit (y = X b + u_g + e, X = [1, x]) in 40-digit arithmetic, minimized over
theta = sd(u)/sd(e), from the doubles the CSV holds: a check of the peers where the response carries few
digits of its residual (family j, y = 7 + 1e10 x + u + e). Same constant as lme4's REML deviance.

Usage: /usr/bin/python3 exact_intercept.py DIR/FAMILY/sSEED [...]
"""
import csv
import sys
from collections import defaultdict

import mpmath as mp

mp.mp.dps = 40


def criterion_factory(path):
    rows = list(csv.DictReader(open(path)))
    groups = defaultdict(list)
    for r in rows:
        # the values as every program reads them: the doubles nearest the decimals
        groups[r["g"]].append((mp.mpf(float(r["x"])), mp.mpf(float(r["y"]))))
    n, p = len(rows), 2

    def crit(theta):
        t2 = mp.mpf(theta) ** 2
        logdet = mp.mpf(0)
        A = mp.zeros(2, 2)
        b = mp.zeros(2, 1)
        yy = mp.mpf(0)
        for obs in groups.values():
            m = len(obs)
            c = t2 / (1 + m * t2)  # V_g^-1 = I - c J
            logdet += mp.log(1 + m * t2)
            sx = sum(o[0] for o in obs); sy = sum(o[1] for o in obs)
            X = [(mp.mpf(1), o[0], o[1]) for o in obs]
            s = [m, sx, sy]
            for i in range(3):
                for j in range(3):
                    v = sum(r[i] * r[j] for r in X) - c * s[i] * s[j]
                    if i < 2 and j < 2:
                        A[i, j] += v
                    elif i < 2 and j == 2:
                        b[i] += v
                    elif i == 2 and j == 2:
                        yy += v
        beta = mp.lu_solve(A, b)
        r2 = yy - (b.T * beta)[0]
        return logdet + mp.log(mp.det(A)) + (n - p) * (1 + mp.log(2 * mp.pi * r2 / (n - p)))
    return crit


for d in sys.argv[1:]:
    f = criterion_factory(d + "/d.csv")
    best = min((f(t), t) for t in [mp.mpf(k) / 20 for k in range(0, 61)])
    t = best[1]
    if t > 0:
        t = mp.findroot(lambda s: mp.diff(f, s), t)
    print(f"{d} theta {mp.nstr(t, 12)} -2lR {mp.nstr(f(t), 15)}")
