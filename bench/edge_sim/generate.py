#!/usr/bin/python3
"""Seeded fits at the edge of the parameter space: a CSV, a program file and the peers' models per fit.

Usage: /usr/bin/python3 generate.py [--out DIR | --root DIR] [--family F[,F...]] [--seeds N]
Writes DIR/FAMILY/sSEED/{d.csv,fit.qrv} and DIR/manifest.json (every fit with the models the peers
fit, read by peers.R and judge.py). DIR defaults to /tmp/edge_sim.
"""
import argparse
import json
import os

# one thread: the boxes' dense fits are small, and the machine is shared
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

FAMILIES = {}


def family(name, fits):
    def register(f):
        FAMILIES[name] = (f, fits)
        return f
    return register


def write_csv(path, cols):
    names = list(cols)
    n = len(cols[names[0]])
    with open(path, "w") as f:
        f.write(",".join(names) + "\n")
        for i in range(n):
            f.write(",".join(repr(float(cols[c][i])) if isinstance(cols[c][i], (float, np.floating))
                             else str(cols[c][i]) for c in names) + "\n")


def lmer(formula, factors, shift=None):
    d = {"kind": "lmer", "formula": formula, "factors": factors}
    if shift:
        d["shift"] = shift
    return d


def lme(fixed, group, random, factors):
    return {"kind": "lme", "fixed": fixed, "group": group, "random": random, "factors": factors}


def un_groups(rng, G, ngroups, nper, xfun, beta, resid=1.0):
    """Random intercept and k-1 slopes over the columns xfun(rng, m) returns (m x (k-1))."""
    rows = {"g": [], "y": []}
    k = len(G)
    for j in range(1, k):
        rows[f"t{j}"] = []
    w, V = np.linalg.eigh(G)
    root = V * np.sqrt(np.clip(w, 0, None))
    for g in range(1, ngroups + 1):
        m = int(rng.integers(nper[0], nper[1] + 1))
        T = xfun(rng, m)
        Z = np.column_stack([np.ones(m), T])
        b = root @ rng.normal(size=k)
        y = Z @ beta + Z @ b + rng.normal(scale=np.sqrt(resid), size=m)
        rows["g"] += [g] * m
        for j in range(1, k):
            rows[f"t{j}"] += list(T[:, j - 1])
        rows["y"] += list(y)
    return rows


def times(rng, m):
    return (np.arange(m) + rng.uniform(0, 1, m)).reshape(-1, 1)


def groups(rng, seed):
    # from seed 16 on, many subjects (as in a long study), where a creeping optimizer shows
    return int(rng.integers(500, 2501)) if seed > 15 else int(rng.integers(30, 61))


def qrv_un(k, typ="un"):
    ts = " ".join(f"t{j}" for j in range(1, k))
    return f"quorvel data=d;\n  class g;\n  model y = {ts};\n  random intercept {ts} / subject=g type={typ};\nrun;\n"


def lmer_un(k):
    ts = " + ".join(f"t{j}" for j in range(1, k))
    return lmer(f"y ~ {ts} + ({ts} | g)", ["g"])


def lme_un(k):
    ts = " + ".join(f"t{j}" for j in range(1, k))
    return lme(f"y ~ {ts}", "g", f"pdSymm(~ {ts})", ["g"])


@family("a_int0", 20)
def fam_int0(rng, seed):
    s2 = rng.uniform(0.05, 1.0)
    G = np.array([[0.0, 0.0], [0.0, s2]])
    rows = un_groups(rng, G, groups(rng, seed), (4, 9), times, np.array([5.0, 1.0]))
    return rows, qrv_un(2), [lmer_un(2), lme_un(2)], {"G": G.tolist()}


@family("b_slope0", 20)
def fam_slope0(rng, seed):
    s1 = rng.uniform(0.2, 3.0)
    G = np.array([[s1, 0.0], [0.0, 0.0]])
    rows = un_groups(rng, G, groups(rng, seed), (4, 9), times, np.array([5.0, 1.0]))
    return rows, qrv_un(2), [lmer_un(2), lme_un(2)], {"G": G.tolist()}


@family("c_corr1", 30)
def fam_corr1(rng, seed):
    # a correlation of +-1; from seed 21 on, +-(0.99 to 0.9999), just inside the edge
    sgn = 1.0 if seed % 2 else -1.0
    s = np.array([rng.uniform(0.5, 2.0), sgn * rng.uniform(0.1, 0.8)])
    G = np.outer(s, s)
    if seed > 20:
        r = 1 - 10 ** -rng.uniform(2, 4)
        G[0, 1] = G[1, 0] = G[0, 1] * r
    rows = un_groups(rng, G, groups(rng, seed), (4, 9), times, np.array([5.0, 1.0]))
    return rows, qrv_un(2), [lmer_un(2), lme_un(2)], {"G": G.tolist(), "corr": sgn}


@family("d_rank2", 32)
def fam_rank2(rng, seed):
    # seeds 1-8: three columns, 9-16: four, on t ~ U(-1, 1) in 40-60 subjects; 17-32: three columns on
    # eight times about k/7 in [0, 1] in 1,000-2,000 subjects (a long study), from seed 25 on with a
    # residual variance 8 that dwarfs G
    k = 3 if seed <= 8 or seed > 16 else 4
    Lr = rng.normal(size=(k, 2)) * np.array([1.0, 0.5, 0.3, 0.2][:k]).reshape(-1, 1)
    G = Lr @ Lr.T
    if seed > 16:
        G *= 4.0 if seed <= 24 else 1.0

        def cols(rng, m):
            t = (np.arange(m) + rng.uniform(-0.2, 0.2, m)) / 7
            return np.column_stack([t, t * t])
        rows = un_groups(rng, G, int(rng.integers(1000, 2001)), (8, 8), cols, np.array([10.0, 1.0, -1.0]),
                         resid=1.0 if seed <= 24 else 8.0)
        peers = [dict(lmer_un(k), starts=4), lme_un(k)]
        return rows, qrv_un(k), peers, {"G": G.tolist()}

    def cols(rng, m):
        t = rng.uniform(-1, 1, m)
        return np.column_stack([t ** p for p in range(1, k)])
    rows = un_groups(rng, G, int(rng.integers(40, 61)), (6, 10), cols, np.array([10.0, 1.0, -1.0, 0.5][:k]))
    return rows, qrv_un(k), [lmer_un(k), lme_un(k)], {"G": G.tolist()}


@family("e_cs0", 20)
def fam_cs0(rng, seed):
    # CS on the levels of tc within g: a variance per level (v) and a common covariance, 0 here; from
    # seed 11 on beside a random intercept of blocks h of three g (its variance 0 in seeds 16-20)
    v = rng.uniform(0.3, 2.0)
    outer = seed > 10
    vh = 0.0 if seed > 15 else rng.uniform(0.3, 2.0)
    ng, nt, rep = int(rng.integers(7, 14)) * 3, 4, 2
    rows = {"h": [], "g": [], "tc": [], "x": [], "y": []}
    uh = rng.normal(scale=np.sqrt(vh), size=ng // 3 + 1) if outer else np.zeros(ng // 3 + 1)
    for g in range(1, ng + 1):
        b = rng.normal(scale=np.sqrt(v), size=nt)
        h = (g - 1) // 3 + 1
        for t in range(1, nt + 1):
            for _ in range(rep):
                x = rng.normal()
                rows["h"].append(h); rows["g"].append(g); rows["tc"].append(t); rows["x"].append(x)
                rows["y"].append(3.0 + 0.5 * x + uh[h] + b[t - 1] + rng.normal())
    if not outer:
        qrv = "quorvel data=d;\n  class g tc;\n  model y = x;\n  random tc / subject=g type=cs;\nrun;\n"
        peers = [lmer("y ~ x + (1 | g) + (1 | g:tc)", ["g", "tc"]),
                 lme("y ~ x", "g", "pdCompSymm(~ tc - 1)", ["g", "tc"])]
    else:
        qrv = ("quorvel data=d;\n  class h g tc;\n  model y = x;\n  random intercept / subject=h;\n"
               "  random tc / subject=g type=cs;\nrun;\n")
        peers = [lmer("y ~ x + (1 | h) + (1 | g) + (1 | g:tc)", ["h", "g", "tc"]),
                 lme("y ~ x", "h/g", "list(h = pdIdent(~ 1), g = pdCompSymm(~ tc - 1))", ["h", "g", "tc"])]
    return rows, qrv, peers, {"variance": v, "cs": 0.0, "block": vh if outer else None}


def crossed_rows(rng, na, nb, va, vb):
    """Crossed intercepts of variances va and vb over na x nb cells of one or two rows, y = 2 + x."""
    ua, ub = rng.normal(scale=np.sqrt(va), size=na), rng.normal(scale=np.sqrt(vb), size=nb)
    rows = {"a": [], "b": [], "x": [], "y": []}
    for i in range(na):
        for j in range(nb):
            for _ in range(int(rng.integers(1, 3))):
                x = rng.normal()
                rows["a"].append(i + 1); rows["b"].append(j + 1); rows["x"].append(x)
                rows["y"].append(2.0 + x + ua[i] + ub[j] + rng.normal())
    return rows


@family("f_crossed0", 14)
def fam_crossed(rng, seed):
    na, nb = int(rng.integers(10, 21)), int(rng.integers(6, 13))
    va, vb = (0.0, rng.uniform(0.5, 2)) if seed % 2 else (rng.uniform(0.5, 2), 0.0)
    rows = crossed_rows(rng, na, nb, va, vb)
    qrv = "quorvel data=d;\n  class a b;\n  model y = x;\n  random a b;\nrun;\n"
    return rows, qrv, [lmer("y ~ x + (1 | a) + (1 | b)", ["a", "b"])], {"va": va, "vb": vb}


@family("g_nested0", 14)
def fam_nested(rng, seed):
    na, nb, nr = int(rng.integers(10, 21)), int(rng.integers(3, 6)), int(rng.integers(2, 5))
    va, vb = (0.0, rng.uniform(0.5, 2)) if seed % 2 else (rng.uniform(0.5, 2), 0.0)
    rows = {"a": [], "b": [], "x": [], "y": []}
    for i in range(na):
        ua = rng.normal(scale=np.sqrt(va))
        for j in range(nb):
            ub = rng.normal(scale=np.sqrt(vb))
            for _ in range(nr):
                x = rng.normal()
                rows["a"].append(i + 1); rows["b"].append(j + 1); rows["x"].append(x)
                rows["y"].append(2.0 + x + ua + ub + rng.normal())
    qrv = "quorvel data=d;\n  class a b;\n  model y = x;\n  random a b(a);\nrun;\n"
    return rows, qrv, [lmer("y ~ x + (1 | a) + (1 | a:b)", ["a", "b"])], {"va": va, "vb": vb}


AR_SUBJECTS = [1, 3, 30, 300, 3000]
AR_LENGTH = {1: 200, 3: 80, 30: 20, 300: 6, 3000: 4}
AR_RHO = [0.99, 0.999, 0.9999, -0.99, -0.999, -0.9999]


@family("h_ar1", 30)
def fam_ar1(rng, seed):
    ns = AR_SUBJECTS[(seed - 1) % 5]
    rho = AR_RHO[(seed - 1) // 5]
    m = AR_LENGTH[ns]
    rows = {"subj": [], "time": [], "x": [], "y": []}
    for s in range(1, ns + 1):
        e = np.empty(m)
        e[0] = rng.normal()
        for t in range(1, m):
            e[t] = rho * e[t - 1] + np.sqrt(1 - rho * rho) * rng.normal()
        x = rng.normal(size=m)
        for t in range(m):
            rows["subj"].append(s); rows["time"].append(t + 1); rows["x"].append(x[t])
            rows["y"].append(1.0 + 0.5 * x[t] + e[t])
    qrv = ("quorvel data=d;\n  class subj time;\n  model y = x;\n"
           "  repeated time / subject=subj type=ar(1);\nrun;\n")
    peers = [{"kind": "gls_ar1", "fixed": "y ~ x", "subject": "subj", "time": "time"}]
    return rows, qrv, peers, {"subjects": ns, "rho": rho, "length": m}


@family("i_far", 20)
def fam_far(rng, seed):
    c = 10.0 ** (2 + (seed - 1) % 5)
    typ = "csh" if seed <= 10 else "uch"
    ng = int(rng.integers(20, 41))
    v0, v1 = rng.uniform(0.5, 2.0), rng.uniform(0.01, 0.3)
    rows = {"g": [], "x": [], "y": []}
    for g in range(1, ng + 1):
        m = int(rng.integers(5, 10))
        u = rng.uniform(0, 10, m)
        b0, b1 = rng.normal(scale=np.sqrt(v0)), rng.normal(scale=np.sqrt(v1))
        y = 1.0 + 0.3 * u + b0 + b1 * u + rng.normal(size=m)
        rows["g"] += [g] * m; rows["x"] += list(c + u); rows["y"] += list(y)
    qrv = f"quorvel data=d;\n  class g;\n  model y = x;\n  random intercept x / subject=g type={typ};\nrun;\n"
    # CSH (UCH) of two columns is UN of two columns; the shift x - c leaves -2 l_R unchanged
    peers = [lmer("y ~ x + (x | g)", ["g"]),
             lmer("y ~ u + (u | g)", ["g"], shift={"from": "x", "to": "u", "by": c}),
             lme("y ~ u", "g", "pdSymm(~ u)", ["g"]) | {"shift": {"from": "x", "to": "u", "by": c}}]
    return rows, qrv, peers, {"shift": c, "type": typ}


@family("j_fixed_dominant", 10)
def fam_dominant(rng, seed):
    ng = int(rng.integers(15, 41))
    vu = 0.0 if seed % 3 == 0 else rng.uniform(0.3, 2.0)
    rows = {"g": [], "x": [], "y": []}
    for g in range(1, ng + 1):
        u = rng.normal(scale=np.sqrt(vu))
        for _ in range(int(rng.integers(3, 8))):
            x = rng.uniform(0, 1)
            rows["g"].append(g); rows["x"].append(x); rows["y"].append(7.0 + 1e10 * x + u + rng.normal())
    qrv = "quorvel data=d;\n  class g;\n  model y = x;\n  random intercept / subject=g;\nrun;\n"
    return rows, qrv, [lmer("y ~ x + (1 | g)", ["g"]), lme("y ~ x", "g", "pdIdent(~ 1)", ["g"])], {"vu": vu}



@family("k_un4", 18)
def fam_un4(rng, seed):
    # cubic growth: UN over intercept, t, t^2, t^3 with t the visit time in [0, 2]; G of rank 1 (seeds
    # 1-5, 16), 2 (6-10, 17) or 3 (11-15, 18); seeds 16-18 have 500-1,000 subjects
    rank = [1, 2, 3][(seed - 1) // 5] if seed <= 15 else seed - 15
    Lr = rng.normal(size=(4, rank)) * np.array([1.0, 0.6, 0.3, 0.15]).reshape(-1, 1)
    G = Lr @ Lr.T

    def cols(rng, m):
        t = (np.arange(m) + rng.uniform(-0.2, 0.2, m)) / 4
        return np.column_stack([t, t * t, t ** 3])
    ng = int(rng.integers(500, 1001)) if seed > 15 else int(rng.integers(40, 81))
    rows = un_groups(rng, G, ng, (6, 9), cols, np.array([10.0, 1.0, -1.0, 0.5]), resid=0.5)
    peers = [dict(lmer_un(4), starts=4) if seed > 15 else lmer_un(4), lme_un(4)]
    return rows, qrv_un(4), peers, {"G": G.tolist(), "rank": rank}


def dense(model, **kw):
    """A model the peers fit by minimizing a dense REML criterion of their own (peers.R)."""
    return {"kind": "dense", "model": model} | kw


@family("l_csh3", 16)
def fam_csh3(rng, seed):
    # a 3-column CSH (seeds 1-8) or UCH (9-16) block over intercept, t, t^2 at its edge: by seed mod 4,
    # the t^2 variance 0, the correlation near 1, the correlation at its limit -1/2 (G singular), the
    # intercept variance 0; t ~ U(-1, 1) in seeds 1-4 and 9-12, U(0, 4) (taken as read) in the others
    typ = "csh" if seed <= 8 else "uch"
    case = (seed - 1) % 4
    sd = rng.uniform(0.5, 1.5, 3) * np.array([1.0, 0.7, 0.4])
    rho = rng.uniform(0.2, 0.6)
    if case == 0:
        sd[2] = 0.0
    elif case == 1:
        rho = 1 - 10 ** -rng.uniform(2, 4)
    elif case == 2:
        rho = -0.5
    else:
        sd[0] = 0.0
    C = np.full((3, 3), rho) + (1 - rho) * np.eye(3)
    G = np.outer(sd, sd) * C
    lo, hi = (-1.0, 1.0) if (seed - 1) % 8 < 4 else (0.0, 4.0)
    ng = int(rng.integers(40, 81))
    rows = un_groups(rng, G, ng, (5, 9), lambda r, m: (lambda t: np.column_stack([t, t * t]))(np.sort(r.uniform(lo, hi, m))),
                     np.array([2.0, 1.0, -0.5]))
    rows["t"], rows["t2"] = rows.pop("t1"), rows.pop("t2")
    qrv = f"quorvel data=d;\n  class g;\n  model y = t t2;\n  random intercept t t2 / subject=g type={typ};\nrun;\n"
    peers = [dense("csh", subject="g", fixed="y ~ t + t2", z=["1", "t", "t2"], factors=["g"])]
    return rows, qrv, peers, {"G": G.tolist(), "sd": sd.tolist(), "rho": rho, "type": typ}


@family("m_ar1_group", 16)
def fam_ar1_group(rng, seed):
    # an AR(1) G block over the k levels of tt within subject, a variance and a correlation per group
    # (GROUP=, constant within subject), beside the residual; correlations near +-1 in some groups,
    # a group variance 0 in seeds 13-16; one or two observations per level
    ngrp = 2 if seed <= 8 else 3
    k = int(rng.integers(4, 7))
    near = [0.999, -0.999, 0.9999, -0.99, 0.99, -0.9999, 1.0, -1.0]
    rhos = [near[(seed - 1) % 8]] + list(rng.uniform(-0.6, 0.8, ngrp - 1))
    vs = list(rng.uniform(0.5, 3.0, ngrp))
    if seed > 12:
        vs[-1] = 0.0
    rows = {"g": [], "grp": [], "tt": [], "x": [], "y": []}
    ns = int(rng.integers(20, 41))
    for grp in range(ngrp):
        r, v = rhos[grp], vs[grp]
        A = v * r ** np.abs(np.subtract.outer(np.arange(k), np.arange(k)))
        w, V = np.linalg.eigh(A)
        root = V * np.sqrt(np.clip(w, 0, None))
        for s in range(ns):
            g = grp * ns + s + 1
            b = root @ rng.normal(size=k)
            for t in range(k):
                for _ in range(int(rng.integers(1, 3))):
                    x = rng.normal()
                    rows["g"].append(g); rows["grp"].append(grp + 1); rows["tt"].append(t + 1); rows["x"].append(x)
                    rows["y"].append(1.0 + 0.5 * x + b[t] + rng.normal())
    qrv = ("quorvel data=d;\n  class g grp tt;\n  model y = x;\n"
           "  random tt / subject=g type=ar(1) group=grp;\nrun;\n")
    peers = [dense("ar1g", subject="g", fixed="y ~ x", level="tt", group="grp", factors=["g", "grp", "tt"])]
    return rows, qrv, peers, {"variances": vs, "rho": rhos, "levels": k}


@family("n_growth_ar1", 16)
def fam_growth_ar1(rng, seed):
    # panels (48 states x 17 years as in a growth study; 30 x 10 in seeds 15-16): a random intercept and
    # slope on the year (UN) beside REPEATED AR(1) over the years; G of rank 1 (intercept and slope
    # correlated +-1 in seeds 1-4, slope variance 0 in 5-12 and 15-16), small but full in 13-14; odd
    # seeds take the year as a calendar year (1970 on), even ones from 0
    ns, m = (48, 17) if seed <= 14 else (30, 10)
    s0, s1 = rng.uniform(0.05, 0.3), rng.uniform(0.005, 0.03)
    if seed <= 4:
        G = np.outer([s0, s1 if seed % 2 else -s1], [s0, s1 if seed % 2 else -s1])
    elif seed <= 12 or seed > 14:
        G = np.diag([s0 * s0, 0.0])
    else:
        G = np.diag([s0 * s0, (s1 / 4) ** 2])
    rho = rng.uniform(0.5, 0.95)
    se = rng.uniform(0.02, 0.06)
    w, V = np.linalg.eigh(G)
    root = V * np.sqrt(np.clip(w, 0, None))
    base = 1970 if seed % 2 else 0
    rows = {"state": [], "yr": [], "year": [], "x": [], "y": []}
    for s in range(1, ns + 1):
        b = root @ rng.normal(size=2)
        e = np.empty(m)
        e[0] = rng.normal(scale=se)
        for t in range(1, m):
            e[t] = rho * e[t - 1] + np.sqrt(1 - rho * rho) * rng.normal(scale=se)
        x = rng.normal(size=m).cumsum() * 0.1
        for t in range(m):
            rows["state"].append(s); rows["yr"].append(t + 1); rows["year"].append(base + t); rows["x"].append(x[t])
            rows["y"].append(10.0 + 0.4 * x[t] + 0.02 * t + b[0] + b[1] * t + e[t])
    qrv = ("quorvel data=d;\n  class state yr;\n  model y = x year;\n"
           "  random intercept year / subject=state type=un;\n  repeated yr / subject=state type=ar(1);\nrun;\n")
    shift = {"from": "year", "to": "u", "by": base}
    peers = [{"kind": "lme_ar1", "fixed": "y ~ x + u", "group": "state", "slope": "u", "time": "yr",
              "factors": ["state"], "shift": shift},
             dense("un_ar1", subject="state", fixed="y ~ x + u", slope="u", time="yr", factors=["state"], shift=shift)]
    return rows, qrv, peers, {"G": G.tolist(), "rho": rho, "residual": se * se, "base": base}


def reml_opt(y, X, V, start, rep=1):
    """The REML optimum by a dense criterion, to centre the boxes of o_tight: V(par) is the covariance of
    each of rep consecutive blocks of equal size, all alike."""
    from scipy.optimize import minimize
    n, p = X.shape
    m = n // rep
    Ys = y.reshape(rep, m).T
    Xs = X.reshape(rep, m, p)

    def crit(par):
        try:
            L = np.linalg.cholesky(V(par))
        except np.linalg.LinAlgError:
            return 1e300
        ys = np.linalg.solve(L, Ys)
        xs = np.linalg.solve(L, Xs.transpose(1, 0, 2).reshape(m, rep * p)).reshape(m, rep, p)
        XtX = np.einsum("mri,mrj->ij", xs, xs)
        Xty = np.einsum("mri,mr->i", xs, ys)
        b = np.linalg.solve(XtX, Xty)
        return (rep * 2 * np.log(np.diag(L)).sum() + np.linalg.slogdet(XtX)[1] + (ys * ys).sum() - b @ Xty
                + (n - p) * np.log(2 * np.pi))
    o = minimize(crit, start, method="Nelder-Mead", options={"xatol": 1e-6, "fatol": 1e-8, "maxiter": 3000})
    return minimize(crit, o.x, method="BFGS", options={"gtol": 1e-6}).x


def box(rng, seed, opt, names):
    """LOWERB= and UPPERB= about the optimum by the seed's kind (seed mod 8): +-0.1% around it, or around
    points 2-3% off it (bounds that bind), one-sided bounds."""
    kind = (seed - 1) % 8
    lo, hi = [None] * len(opt), [None] * len(opt)

    def around(i, c):
        lo[i], hi[i] = c - 1e-3 * abs(c), c + 1e-3 * abs(c)
    if kind in (0, 1):
        for i, c in enumerate(opt):
            around(i, c)
        if kind == 1:
            lo[-1] = hi[-1] = None
    elif kind == 2:
        for i, c in enumerate(opt):
            around(i, c * (1.02 if i == 0 else 1.0))
    elif kind == 3:
        around(len(opt) - 2, opt[-2] * 0.98)
    elif kind == 4:
        for i, c in enumerate(opt):
            around(i, c * (1 + rng.uniform(-0.03, 0.03)))
    elif kind == 5:
        lo[0] = opt[0] * 1.05
    elif kind == 6:
        hi[-1] = opt[-1] * 0.95
    else:
        for i, c in enumerate(opt[:-1]):
            around(i, c * (1 + 9e-4 * (1 if i % 2 else -1)))
    fmt = lambda v: "." if v is None else f"{v:.10g}"
    opts = ""
    if any(v is not None for v in lo):
        opts += " lowerb=" + " ".join(fmt(v) for v in lo)
    if any(v is not None for v in hi):
        opts += " upperb=" + " ".join(fmt(v) for v in hi)
    # the bounds as written (the peers read these digits)
    rd = lambda v: None if v is None else float(f"{v:.10g}")
    return f"  parms /{opts};\n", {"names": names, "lower": [rd(v) for v in lo], "upper": [rd(v) for v in hi],
                                  "kind": kind, "optimum": [float(v) for v in opt]}


@family("o_tight", 16)
def fam_tight(rng, seed):
    # ordinary fits inside tight LOWERB= and UPPERB=: a sleepstudy-like UN intercept and slope on days
    # 0-9 (seeds 1-8; bounds on the root of G and the residual, as the program reads them) and crossed
    # variance components `random a b` (9-16)
    if seed <= 8:
        ns = 18 if seed <= 4 else 40
        sd = np.array([rng.uniform(15, 35), rng.uniform(3, 8)])
        r = rng.uniform(-0.3, 0.6)
        G = np.outer(sd, sd) * np.array([[1, r], [r, 1]])
        rows = un_groups(rng, G, ns, (10, 10), lambda r_, m: np.arange(m, dtype=float).reshape(-1, 1),
                         np.array([250.0, 10.0]), resid=rng.uniform(400, 900))
        rows["Days"] = [int(v) for v in rows.pop("t1")]
        rows["Subject"] = rows.pop("g")
        y = np.array(rows["y"])
        X = np.column_stack([np.ones(len(y)), rows["Days"]])
        Zi = np.column_stack([np.ones(10), np.arange(10.0)])

        def V(par):
            L = np.array([[par[0], 0], [par[1], par[2]]])
            Vi = Zi @ L @ L.T @ Zi.T + par[3] * np.eye(10)
            return Vi
        Lc = np.linalg.cholesky(G)
        opt = reml_opt(y, X, V, np.array([Lc[0, 0], Lc[1, 0], Lc[1, 1], 600.0]), rep=ns)
        opt[0], opt[2] = abs(opt[0]), abs(opt[2])
        parms, bounds = box(rng, seed, opt, ["L11", "L21", "L22", "Residual"])
        qrv = ("quorvel data=d;\n  class Subject;\n  model y = Days;\n"
               "  random intercept Days / subject=Subject type=un;\n" + parms + "run;\n")
        peers = [dense("box_un2", subject="Subject", fixed="y ~ Days", slope="Days", factors=["Subject"],
                       bounds=bounds)]
        return rows, qrv, peers, {"G": G.tolist(), "bounds": bounds}
    na, nb = int(rng.integers(10, 21)), int(rng.integers(6, 13))
    va, vb = rng.uniform(0.5, 2), rng.uniform(0.5, 2)
    rows = crossed_rows(rng, na, nb, va, vb)
    y = np.array(rows["y"])
    X = np.column_stack([np.ones(len(y)), rows["x"]])
    Za = (np.array(rows["a"])[:, None] == np.arange(1, na + 1)).astype(float)
    Zb = (np.array(rows["b"])[:, None] == np.arange(1, nb + 1)).astype(float)
    opt = reml_opt(y, X, lambda p: p[0] * Za @ Za.T + p[1] * Zb @ Zb.T + p[2] * np.eye(len(y)),
                   np.array([va, vb, 1.0]))
    parms, bounds = box(rng, seed, opt, ["a", "b", "Residual"])
    qrv = "quorvel data=d;\n  class a b;\n  model y = x;\n  random a b;\n" + parms + "run;\n"
    peers = [dense("box_vc2", fixed="y ~ x", effects=["a", "b"], factors=["a", "b"], bounds=bounds)]
    return rows, qrv, peers, {"va": va, "vb": vb, "bounds": bounds}


# p_un_scaled: a UN or CHOL block of 3 or 4 columns per subject (true rank 1-3) beside a crossed and a nested
# variance, each data set in four units of its covariates. Four fits per data set (base): seeds 4b-3 ... 4b.
P_UNITS = [(1.0, 1.0, 1.0), (1e3, 1e-3, 10.0), (1e-3, 10.0, 1e3), (10.0, 1e3, 1e-3)]  # per column, face shape
P_GROWTH = [1.0, 1e3, 1e-3, 10.0]                                                   # the unit of t, growth shape
P_COMBOS = [(3, 1), (3, 2), (4, 1), (4, 2), (4, 3), (3, 3)]                        # (columns, rank of G)


@family("p_un_scaled", 96)
def fam_un_scaled(rng, seed):
    # bases 1-12: few subjects with two blocks of four rows each and five crossed items, the covariates
    # N(0, 1) (as a questionnaire); 13-24: growth, 30-60 subjects x 9-11 visits at t in [0, 2] over
    # t, t^2 (t^3), two periods per subject (the nested effect) and six raters (the crossed one). By the
    # base: its (columns, rank), UN in its first six of each shape and CHOL in the others, and which
    # of the crossed and nested variances is 0 (the crossed, the nested, neither, both). The data of
    # a base are drawn once (from the base's own seed), then written in the unit of the fit's variant:
    # in the face shape each column in its own unit (x1000, x0.001, x10 rotated over the columns),
    # in the growth shape t (so t^2 and t^3 in its square and cube).
    base, variant = (seed - 1) // 4 + 1, (seed - 1) % 4
    brng = np.random.default_rng([sum(map(ord, "p_un_scaled")), 1000 + base])
    growth = base > 12
    local = (base - 1) % 12
    k, rank = P_COMBOS[local % 6]
    typ = "un" if local < 6 else "chol"
    zero = local % 4
    v_item = 0.0 if zero in (0, 3) else brng.uniform(0.3, 1.5)
    v_blk = 0.0 if zero in (1, 3) else brng.uniform(0.3, 1.5)
    Lr = brng.normal(size=(k, rank)) * np.array([1.0, 0.8, 0.6, 0.5][:k]).reshape(-1, 1)
    G = Lr @ Lr.T
    w, V = np.linalg.eigh(G)
    root = V * np.sqrt(np.clip(w, 0, None))
    nitem = 6 if growth else 5
    u_item = brng.normal(scale=np.sqrt(v_item), size=nitem)
    names = ["t", "t2", "t3"][:k - 1] if growth else [f"x{j}" for j in range(1, k)]
    rows = {"g": [], "item": [], "blk": [], "y": []} | {c: [] for c in names}
    beta = np.array([10.0, 1.0, -1.0, 0.5][:k])
    ns = int(brng.integers(30, 61)) if growth else int(brng.integers(6, 16))
    for g in range(1, ns + 1):
        if growth:
            m = int(brng.integers(9, 12))
            t = (np.arange(m) + brng.uniform(-0.2, 0.2, m)) / 5
            T = np.column_stack([t ** p for p in range(1, k)])
            blk = (np.arange(m) >= m // 2).astype(int) + 1
        else:
            m = 8
            T = brng.normal(size=(m, k - 1))
            blk = np.repeat([1, 2], 4)
        Z = np.column_stack([np.ones(m), T])
        b = root @ brng.normal(size=k)
        u_blk = brng.normal(scale=np.sqrt(v_blk), size=2)
        item = brng.integers(1, nitem + 1, size=m)
        y = Z @ (beta + b) + u_item[item - 1] + u_blk[blk - 1] + brng.normal(size=m)
        rows["g"] += [g] * m; rows["item"] += [int(i) for i in item]; rows["blk"] += [int(i) for i in blk]
        rows["y"] += list(y)
        for j, c in enumerate(names):
            rows[c] += list(T[:, j])
    if growth:
        c = P_GROWTH[variant]
        scale = [c ** p for p in range(1, k)]
    else:
        scale = list(P_UNITS[variant][:k - 1])
    for c, s in zip(names, scale):
        rows[c] = [v * s for v in rows[c]]
    cols = " ".join(names)
    qrv = (f"quorvel data=d;\n  class g item blk;\n  model y = {cols};\n"
           f"  random intercept {cols} / subject=g type={typ};\n  random item;\n  random blk(g);\nrun;\n")
    terms = " + ".join(names)
    peer = lmer(f"y ~ {terms} + ({terms} | g) + (1 | item) + (1 | g:blk)", ["g", "item", "blk"]) | {"verify": True}
    if growth:
        peer["starts"] = 6  # 300-700 rows: the first six starts (each of the four units adds its own optimum)
    # -2 l_R in these units is the unit fit's + 2 sum log(scale) (log|X'V^-1 X|; V itself is unchanged)
    offset = float(2 * np.sum(np.log(scale)))
    if variant:
        peer["unit"] = {"dir": f"s{4 * base - 3:02d}", "scale": dict(zip(names, scale)), "offset": offset}
    return rows, qrv, [peer], {"G": G.tolist(), "rank": rank, "type": typ, "item": v_item, "blk": v_blk,
                               "scale": scale, "base": base, "offset": offset}


# q_group_blocks: a CSH, UCH or AR(1) block over the times of each subject, one set of parameters per
# GROUP= level (a function of the subject), where one group's block is 0 in truth.
@family("q_group_blocks", 45)
def fam_group_blocks(rng, seed):
    # seeds 1-15 CSH, 16-30 UCH, 31-45 AR(1); by (seed - 1) mod 15: 2 groups (subject parity) in the
    # first ten, 3 (subject mod 3) in the others; the zero block in the first group or the last; the
    # other groups' blocks from the fit's own structure, or AR(0.7) (as a misspecified CSH), or with a
    # correlation near a limit; 3-5 times, two replicates per time (with one, the residual variance is
    # told from G's diagonal only by the structure, and the optimum can lie at a residual of 0, or
    # -2 l_R have no lower bound there), a tenth of the rows missing in every third seed
    typ = ["csh", "uch", "ar(1)"][(seed - 1) // 15]
    j = (seed - 1) % 15
    ngrp = 2 if j < 10 else 3
    k = int(rng.integers(3, 6))
    rep = 2
    ns = int(rng.integers(4, 11)) * ngrp
    zero = 0 if j % 3 != 2 else ngrp - 1
    lev = np.arange(k)
    blocks = []
    for grp in range(ngrp):
        sd = np.sqrt(rng.uniform(0.3, 2.0, k))
        kind = (j + grp) % 3
        if typ == "ar(1)":
            rho = [rng.uniform(-0.5, 0.9), 0.7, rng.choice([0.99, -0.95])][kind]
            C = rho ** np.abs(np.subtract.outer(lev, lev))
            sd = np.full(k, sd[0])
        elif kind == 1:
            C = 0.7 ** np.abs(np.subtract.outer(lev, lev))
        else:
            rho = rng.uniform(0.1, 0.8) if kind == 0 else rng.choice([0.97, -0.9 / (k - 1)])
            C = np.full((k, k), rho) + (1 - rho) * np.eye(k)
        A = np.outer(sd, sd) * C * (0.0 if grp == zero else 1.0)
        w, V = np.linalg.eigh(A)
        blocks.append(V * np.sqrt(np.clip(w, 0, None)))
    mu = rng.normal(size=ngrp)
    rows = {"s": [], "tc": [], "g": [], "y": []}
    for s in range(1, ns + 1):
        grp = (s - 1) % ngrp
        b = blocks[grp] @ rng.normal(size=k)
        for t in range(k):
            for _ in range(rep):
                y = mu[grp] + b[t] + rng.normal()
                if seed % 3 == 0 and rng.uniform() < 0.1:
                    continue
                rows["s"].append(s); rows["tc"].append(t + 1); rows["g"].append(grp + 1); rows["y"].append(y)
    qrv = (f"quorvel data=d;\n  class s tc g;\n  model y = g;\n"
           f"  random tc / subject=s group=g type={typ};\nrun;\n")
    model = "ar1g" if typ == "ar(1)" else "cshg"
    peers = [dense(model, subject="s", fixed="y ~ g", level="tc", group="g", factors=["s", "tc", "g"], nrandom=30)]
    return rows, qrv, peers, {"type": typ, "groups": ngrp, "zero_group": zero + 1, "times": k, "replicates": rep}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", "--root", default="/tmp/edge_sim", help="the data directory (default /tmp/edge_sim)")
    ap.add_argument("--family", default="")
    ap.add_argument("--seeds", type=int, default=0, help="fits per family (default: the family's own)")
    a = ap.parse_args()
    wanted = [f for f in a.family.split(",") if f] or list(FAMILIES)
    manifest_path = os.path.join(a.out, "manifest.json")
    manifest = []
    if os.path.exists(manifest_path):
        manifest = [e for e in json.load(open(manifest_path)) if e["family"] not in wanted]
    for name in wanted:
        fun, nfits = FAMILIES[name]
        for seed in range(1, (a.seeds or nfits) + 1):
            rng = np.random.default_rng([sum(map(ord, name)), seed])
            rows, qrv, peers, truth = fun(rng, seed)
            d = os.path.join(a.out, name, f"s{seed:02d}")
            os.makedirs(d, exist_ok=True)
            write_csv(os.path.join(d, "d.csv"), rows)
            with open(os.path.join(d, "fit.qrv"), "w") as f:
                f.write(qrv)
            manifest.append({"family": name, "seed": seed, "dir": d, "rows": len(rows["y"]),
                             "peers": peers, "truth": truth})
        print(f"{name}: {a.seeds or nfits} fits")
    manifest.sort(key=lambda e: (e["family"], e["seed"]))
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
