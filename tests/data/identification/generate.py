#!/usr/bin/python3
"""Writes the data sets of tests/app/identification_test.cpp into this folder (README.md).

Public data are taken from tests/data (reference-fits, r-exports) and tests/data/cases' sources with
columns derived for the spellings the test writes; simulations are seeded. Usage: /usr/bin/python3 generate.py
"""
import csv
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..")


def read(path):
    with open(os.path.join(DATA, path)) as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def write(name, head, rows):
    with open(os.path.join(HERE, name + ".csv"), "w") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(head)
        w.writerows(rows)


def fmt(v):
    return f"{v:.6g}"


def public():
    # Orthodont: age also as a CLASS variable (agec), male 0/1, twin a renamed copy of Subject.
    head, rows = read("reference-fits/Orthodont.csv")
    out = [r + [r[1], "1" if r[3] == "Male" else "0", "T" + r[2]] for r in rows]
    write("orthodont", head + ["agec", "male", "twin"], out)
    # ... without age 12 in 20 of the 27 subjects (UN over times with a visit missing in most).
    subjects = sorted({r[2] for r in rows})
    drop = set(subjects[:20])
    write("orthodont_gaps", head + ["agec"], [r + [r[1]] for r in rows if not (r[2] in drop and r[1] == "12")])
    # ... four girls alone (a small sample).
    write("orthodont4", head, [r for r in rows if r[2] in ("F01", "F02", "F03", "F04")])
    # sleepstudy: days also as a CLASS variable, and shifted by 100.
    head, rows = read("reference-fits/sleepstudy.csv")
    write("sleepstudy", head + ["day", "far"], [r + [r[1], str(int(r[1]) + 100)] for r in rows])
    # Oxboys: the occasion within each boy, a CLASS variable for an AR(1) residual.
    head, rows = read("r-exports/oxboys.csv")
    seen = {}
    out = []
    for r in rows:
        seen[r[0]] = seen.get(r[0], 0) + 1
        out.append(r + [str(seen[r[0]])])
    write("oxboys", head + ["occ"], out)
    # BodyWeight: the time in tens of days (t10), and the week as a CLASS variable.
    head, rows = read("r-exports/bodyweight.csv")
    write("bodyweight", head + ["t10", "week"], [r + [fmt(int(r[1]) / 10), r[1]] for r in rows])


def groups(rng, name, ng, m, g, resid, x=None, shift=0.0):
    """y = 1 + 0.5 x + a + b x + e in ng groups of m rows; G the covariance of (a, b)."""
    rows = []
    for i in range(ng):
        a, b = rng.multivariate_normal([0, 0], g)
        xs = x(rng, i, m)
        for xv in xs:
            y = 1 + 0.5 * xv + a + b * xv + rng.normal(scale=np.sqrt(resid))
            rows.append([f"g{i + 1}", fmt(xv + shift), fmt(y)])
    write(name, ["g", "x", "y"], rows)


def simulations():
    rng = np.random.default_rng(92)
    # A slope on a covariate nearly constant within each group.
    groups(rng, "sim_near_constant", 40, 5, np.array([[4, 1], [1, 2]]), 1.0,
           lambda r, i, m: r.normal(scale=2) + r.normal(scale=0.05, size=m))
    # A correlation near 1.
    groups(rng, "sim_near_one", 60, 6, np.array([[4, 1.99], [1.99, 1]]), 1.0, lambda r, i, m: r.uniform(-2, 2, m))
    # A covariate far from its origin (x + 1e4).
    groups(rng, "sim_far", 30, 6, np.array([[2, 0.3], [0.3, 0.5]]), 1.0, lambda r, i, m: r.uniform(-1, 1, m), 1e4)
    # Three groups.
    groups(rng, "sim_three", 3, 12, np.array([[3, 0.5], [0.5, 1]]), 1.0, lambda r, i, m: r.uniform(-2, 2, m))
    # A small intercept variance beside the residual: near 0 but positive at the optimum.
    groups(rng, "sim_small_variance", 80, 4, np.array([[0.05, 0], [0, 0.0]]), 1.0, lambda r, i, m: r.uniform(-1, 1, m))
    # Two slopes on covariates correlated at 0.999 within each group (VC).
    rows = []
    for i in range(50):
        a, b1, b2 = rng.normal(scale=[1.0, 1.0, 0.5])
        for _ in range(8):
            x1 = rng.normal()
            x2 = x1 + rng.normal(scale=0.045)
            rows.append([f"g{i + 1}", fmt(x1), fmt(x2), fmt(1 + x1 + a + b1 * x1 + b2 * x2 + rng.normal())])
    write("sim_collinear", ["g", "x1", "x2", "y"], rows)
    # An AR(1) random intercept (rho 0.6) beside its residual, 8 times per subject.
    rows = []
    for i in range(40):
        u = rng.normal()
        e = rng.normal(scale=1.5)
        for t in range(8):
            e = 0.6 * e + rng.normal(scale=1.5 * np.sqrt(1 - 0.36)) if t else e
            rows.append([f"s{i + 1}", str(t + 1), fmt(t), fmt(2 + 0.3 * t + u + e + rng.normal(scale=0.3))])
    write("sim_ar1_beside_intercept", ["s", "time", "t", "y"], rows)
    # AR(1) over the times of each subject, one row per time, no other residual: the residual
    # variance's optimum beside the G-side AR(1) is 0 (a stream of its own: its seed is one where it is).
    ar = np.random.default_rng(11)
    rows = []
    for i in range(30):
        e = ar.normal(scale=2.0)
        for t in range(6):
            e = 0.7 * e + ar.normal(scale=2.0 * np.sqrt(1 - 0.49)) if t else e
            rows.append([f"s{i + 1}", str(t + 1), fmt(t), fmt(5 + 0.5 * t + e)])
    write("sim_ar1_residual_zero", ["s", "time", "t", "y"], rows)
    # Crossed variance components over 3 x 3 levels with 2 rows per cell.
    rows = []
    ua, ub = rng.normal(scale=1.0, size=3), rng.normal(scale=0.7, size=3)
    for i in range(3):
        for j in range(3):
            for _ in range(2):
                rows.append([f"a{i + 1}", f"b{j + 1}", fmt(10 + ua[i] + ub[j] + rng.normal(scale=0.5))])
    write("sim_crossed_few", ["a", "b", "y"], rows)


def small_designs(seed):
    """One stream of the small designs at a bound: 4-9 subjects at 3-5 times, one row per time, an
    AR(1) G (rho in [-0.5, 0.95]) beside a residual; then 12-29 subjects of one row each in two
    groups of their own residual spread. Written to the last digit: at six, the ends these show
    move."""
    r = np.random.default_rng(1000 + seed)
    ns, nt = int(r.integers(4, 10)), int(r.integers(3, 6))
    rho, v, s2 = r.uniform(-0.5, 0.95), r.uniform(0.1, 3), r.uniform(0.05, 2)
    c = np.array([[rho ** abs(a - b) for b in range(nt)] for a in range(nt)])
    rows = []
    for i in range(ns):
        b = np.linalg.cholesky(v * c + 1e-12 * np.eye(nt)) @ r.normal(size=nt)
        for j in range(nt):
            rows.append([str(i + 1), str(j + 1), str(float(j)), repr(float(1 + 0.3 * j + b[j] + r.normal() * np.sqrt(s2)))])
    times = rows
    n = int(r.integers(12, 30))
    x = r.normal(size=n)
    single = []
    for i in range(n):
        g = 1 + i % 2
        single.append([str(i + 1), "1", str(g), repr(float(x[i])),
                       repr(float(1 + 0.5 * x[i] + r.normal() * r.uniform(0.3, 1) + r.normal() * (0.5 if g == 1 else 1.2)))])
    return times, single


def at_bounds():
    # TOEP(1), CHOL or UN over one row per time: G + uI and the residual less u give V alike.
    r = np.random.default_rng(1)
    lower = np.array([[1, 0, 0], [0.5, 0.8, 0], [0.3, 0.2, 0.3]]) * 0.7
    rows = []
    for i in range(6):
        b = lower @ r.normal(size=3)
        for j in range(3):
            rows.append([str(i + 1), str(j + 1), fmt(float(j + 1)), fmt(5 + 0.1 * (j + 1) + b[j] + r.normal() * 0.6)])
    write("one_row_per_time", ["s", "t", "x", "y"], rows)
    # Single-row subjects: a random intercept beside REPEATED variances by group (seed 1); one row
    # per time for an AR(1) G or a nugget beside REPEATED AR(1) (seeds 3 and 5) and CSH (4 and 9),
    # each beside a residual.
    for seed in (1, 3, 4, 5, 9):
        times, single = small_designs(seed)
        if seed == 1:
            write("single_rows", ["s", "t", "g", "x", "y"], single)
        else:
            write(f"small_times{seed}", ["s", "t", "x", "y"], times)
    # Random slopes on x1 and on x2 = x1 + N(0, 0.001^2) beside an intercept in one UN block.
    r = np.random.default_rng(301)
    rows = []
    for i in range(30):
        b = r.normal(size=3) * [1, 0.7, 0.5]
        for _ in range(6):
            a = r.normal()
            c = a + r.normal() * 0.001
            rows.append([str(i + 1), f"{a:.9g}", f"{c:.9g}", fmt(1 + a + b[0] + b[1] * a + b[2] * c + r.normal() * 0.5)])
    write("sim_collinear_slopes", ["g", "x1", "x2", "y"], rows)
    # Two groups of 6 subjects, 2 rows at each of 4 times: an AR(1) block (0.6) over the times of
    # the first group's subjects, none in the second's, whose variance ends at 0.
    r = np.random.default_rng(804)
    c = np.array([[0.6 ** abs(a - b) for b in range(4)] for a in range(4)])
    rows = []
    for i in range(12):
        g = 1 + i % 2
        b = np.linalg.cholesky(c) @ r.normal(size=4) * (1.0 if g == 1 else 0.0)
        for j in range(4):
            for _ in range(2):
                rows.append([str(i + 1), str(j + 1), str(float(j)), str(g), repr(float(1 + 0.3 * j + b[j] + r.normal() * 0.7))])
    write("ar1_group_zero", ["s", "t", "x", "g", "y"], rows)
    # sleepstudy in units of 1e-90, its subjects in three groups by their order.
    head, rows = read("reference-fits/sleepstudy.csv")
    subjects = list(dict.fromkeys(r[2] for r in rows))
    write("sleepstudy_tiny", ["Reaction", "Days", "Subject", "g3"],
          [[f"{float(r[0]) * 1e-90:.17g}", r[1], r[2], str(subjects.index(r[2]) % 3 + 1)] for r in rows])
    # sleepstudy with prior weights w of 0 for four whole subjects and 25 scattered rows, else 1 (a
    # pattern drawn once at random), its subjects in three groups as above.
    zero = {2, 17, 19, 20, 28, 29, 33, 35, 42, 48, 51, 59, 63, 70, 75, 76, 79, 86, 110, 113, 116, 122, 124, 142, 169}
    write("sleepstudy_weights", ["Reaction", "Days", "Subject", "g3", "w"],
          [[r[0], r[1], r[2], str(subjects.index(r[2]) % 3 + 1), "0" if r[2] in ("337", "349", "370", "372") or i in zero else "1"]
           for i, r in enumerate(rows)])


if __name__ == "__main__":
    public()
    simulations()
    at_bounds()
