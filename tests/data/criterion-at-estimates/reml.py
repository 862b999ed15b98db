import csv, mpmath as mp
mp.mp.dps = 50
def sleep(path="../reference-fits/sleepstudy.csv"):
    rows = list(csv.DictReader(open(path)))
    return rows
def m2l_blocks(groups, G, s2, p):
    # groups: list of (y list, X rows, Z rows, w list or None)
    n = 0; logdetV = mp.mpf(0)
    XtViX = mp.zeros(p, p); XtViy = mp.zeros(p, 1); ytViy = mp.mpf(0)
    Gm = mp.matrix(G)
    for y, X, Z, w in groups:
        k = len(y); n += k
        Zm = mp.matrix(Z); Xm = mp.matrix(X); ym = mp.matrix(y)
        V = Zm * Gm * Zm.T
        for i in range(k): V[i, i] += s2 / (w[i] if w else 1)
        Vi = mp.inverse(V)
        logdetV += mp.log(mp.det(V))
        XtViX += Xm.T * Vi * Xm; XtViy += Xm.T * Vi * ym; ytViy += (ym.T * Vi * ym)[0]
    b = mp.lu_solve(XtViX, XtViy)
    rVr = ytViy - (XtViy.T * b)[0]
    return (n - p) * mp.log(2 * mp.pi) + logdetV + mp.log(mp.det(XtViX)) + rVr
def m2l_mme(cells, na, nb, va, vb, s2):
    # y = mu + a + b + e from the mixed model equations C (Henderson): -2 l_R =
    # (n - 1) log 2 pi + n log s2 + na log va + nb log vb + log|C| + y'y / s2 - sol'rhs;
    # cells: (level of a, level of b, y); a variance of 0 leaves its columns out.
    va, vb, s2 = mp.mpf(va), mp.mpf(vb), mp.mpf(s2)
    q = 1 + na + (nb if vb > 0 else 0); n = len(cells)
    C = mp.zeros(q, q); r = mp.zeros(q, 1); yy = mp.mpf(0)
    for i, j, y in cells:
        cols = [0, 1 + i] + ([1 + na + j] if vb > 0 else [])
        for c in cols:
            r[c] += y / s2
            for d in cols: C[c, d] += 1 / s2
        yy += y * y / s2
    for k in range(1, q): C[k, k] += 1 / (va if k <= na else vb)
    sol = mp.lu_solve(C, r)
    return ((n - 1) * mp.log(2 * mp.pi) + n * mp.log(s2) + na * mp.log(va) + (nb * mp.log(vb) if vb > 0 else 0)
            + mp.log(mp.det(C)) + yy - (sol.T * r)[0])
def sleep_groups(rows, shift=0):
    by = {}
    for r in rows:
        by.setdefault(r["Subject"], []).append(r)
    out = []
    for s, rs in by.items():
        y = [mp.mpf(r["Reaction"]) for r in rs]
        X = [[1, mp.mpf(r["Days"])] for r in rs]
        Z = [[1, mp.mpf(r["Days"]) + shift] for r in rs]
        out.append((y, X, Z, None))
    return out
if __name__ == "__main__":
    rows = sleep()
    G = [[mp.mpf("612.0899"), mp.mpf("9.6043")], [mp.mpf("9.6043"), mp.mpf("35.0717")]]
    print(mp.nstr(m2l_blocks(sleep_groups(rows), G, mp.mpf("654.9410"), 2), 15))
