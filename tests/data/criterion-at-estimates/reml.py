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
