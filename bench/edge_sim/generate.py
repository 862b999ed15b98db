#!/usr/bin/python3
"""Seeded fits at the edge of the parameter space: a CSV, a program file and the peers' models per fit.

Usage: /usr/bin/python3 generate.py [--out DIR] [--family F[,F...]] [--seeds N]
Writes DIR/FAMILY/sSEED/{d.csv,fit.qrv} and DIR/manifest.json (every fit with the models the peers
fit, read by peers.R and judge.py). DIR defaults to /tmp/edge_sim.
"""
import argparse
import json
import os

import numpy as np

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


@family("f_crossed0", 14)
def fam_crossed(rng, seed):
    na, nb = int(rng.integers(10, 21)), int(rng.integers(6, 13))
    va, vb = (0.0, rng.uniform(0.5, 2)) if seed % 2 else (rng.uniform(0.5, 2), 0.0)
    ua, ub = rng.normal(scale=np.sqrt(va), size=na), rng.normal(scale=np.sqrt(vb), size=nb)
    rows = {"a": [], "b": [], "x": [], "y": []}
    for i in range(na):
        for j in range(nb):
            for _ in range(int(rng.integers(1, 3))):
                x = rng.normal()
                rows["a"].append(i + 1); rows["b"].append(j + 1); rows["x"].append(x)
                rows["y"].append(2.0 + x + ua[i] + ub[j] + rng.normal())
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="/tmp/edge_sim")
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
