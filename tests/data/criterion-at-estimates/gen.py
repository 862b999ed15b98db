import mpmath as mp, itertools
from reml import m2l_blocks
mp.mp.dps = 50
out = ""
# One-way, six groups of four, group effects ~1e6, noise ~3: sigma_a^2 / sigma^2 about 2e11.
a = [1.3e6, -0.7e6, 0.4e6, -1.9e6, 0.8e6, 0.1e6]
e = [[0.3, -1.1, 0.9, -0.1], [-0.6, 0.2, 1.4, -0.8], [0.5, 0.7, -1.3, 0.1],
     [-0.2, 1.0, -0.4, -0.9], [1.2, -0.5, 0.0, -0.3], [-1.0, 0.6, 0.8, -0.7]]
rows = []
for i in range(6):
    for j in range(4):
        rows.append((i + 1, repr(5 + a[i] + 3 * e[i][j])))
W = [1, 2, 0.5, 4]
open(out + "oneway.csv", "w").write("grp,y,w\n" + "".join(f"{g},{y},{W[t % 4]}\n" for t, (g, y) in enumerate(rows)))
# closed form REML (balanced): sigma2 = MSE, sigma_a2 = (MSA - MSE) / n
ys = [[mp.mpf(float(y)) for g, y in rows if g == i + 1] for i in range(6)]
k, n = 6, 4
means = [sum(y) / n for y in ys]; grand = sum(means) / k
ssw = sum((v - means[i]) ** 2 for i in range(k) for v in ys[i])
ssa = n * sum((m - grand) ** 2 for m in means)
mse = ssw / (k * (n - 1)); msa = ssa / (k - 1)
sa = (msa - mse) / n
groups = [(ys[i], [[1]] * n, [[1]] * n, None) for i in range(k)]
print("oneway sigma_a2", mp.nstr(sa, 20), "sigma2", mp.nstr(mse, 20), "ratio", mp.nstr(sa / mse, 5))
print("oneway m2l", mp.nstr(m2l_blocks(groups, [[sa]], mse, 1), 20))
# Crossed: a (6 levels, effects ~1e5), b (4 levels, effects ~1e-2), two rows a cell, noise ~1.
import random
rnd = random.Random(72)
aa = [1.1e5, -0.6e5, 0.3e5, -1.4e5, 0.9e5, 0.2e5]
bb = [0.01, -0.02, 0.015, -0.005]
lines = []
for i in range(6):
    for j in range(4):
        for r in range(2):
            lines.append(f"{i+1},{j+1},{repr(round(10 + aa[i] + bb[j] + rnd.gauss(0, 1), 4))}\n")
open(out + "crossed.csv", "w").write("a,b,y\n" + "".join(lines))

# The one-way data weighted, held at sigma_a^2 = 1.3e12, sigma^2 = 0.8.
wgroups = [(ys[i], [[1]] * n, [[1]] * n, [mp.mpf(W[t]) for t in range(n)]) for i in range(k)]
print("weighted held m2l", mp.nstr(m2l_blocks(wgroups, [[mp.mpf("1.3e12")]], mp.mpf("7"), 1), 20))

# Crossed: a (12 levels, effects ~1e5) and b (8 levels, no effect), two rows a cell, noise ~1.
# REML estimates the variance of b at 0.0141, far below the part of a's scale that a zero of b
# is read at: references by mixed-model equations (`reml.py`, m2l_mme), the optimum by simplex
# over the logarithms of the three variances.
rnd = random.Random(1)
aa = [rnd.gauss(0, 1e5) for _ in range(12)]
lines = []
for i in range(12):
    for j in range(8):
        for r in range(2):
            lines.append(f"{i+1},{j+1},{round(50 + aa[i] + rnd.gauss(0, 1), 4)!r}\n")
open(out + "crossed-small-b.csv", "w").write("a,b,y\n" + "".join(lines))
from reml import m2l_mme
from scipy.optimize import minimize
cells = [(int(l.split(",")[0]) - 1, int(l.split(",")[1]) - 1, mp.mpf(float(l.split(",")[2]))) for l in lines]
f = lambda t: float(m2l_mme(cells, 12, 8, mp.e ** t[0], mp.e ** t[1], mp.e ** t[2]))
opt = minimize(f, [23, -3, 0], method="Nelder-Mead", options=dict(xatol=1e-10, fatol=1e-12, maxiter=20000, maxfev=20000))
print("crossed-small-b optimum", mp.nstr(m2l_mme(cells, 12, 8, *[mp.e ** v for v in opt.x]), 16),
      [mp.nstr(mp.e ** v, 12) for v in opt.x])
print("crossed-small-b held", mp.nstr(m2l_mme(cells, 12, 8, mp.mpf("8774937804"), mp.mpf("0.01409621785"), mp.mpf("0.9320185114")), 16))
print("crossed-small-b b at 0", mp.nstr(m2l_mme(cells, 12, 8, mp.mpf("8774937804"), 0, mp.mpf("0.9320185114")), 16))
# A UN block of the intercept and two covariates far from 0 (1e4 and 2e5 from their spreads of 3
# and 1.5): 40 groups of 6, random effects L z with L below (L L' about [[4, .5, -.3], [.5, .8, .1],
# [-.3, .1, .5]]).
rnd = random.Random(11)
root = [[2.0, 0, 0], [0.25, 0.8558621384311845, 0], [-0.15, 0.16065, 0.6671]]
lines = []
for s in range(40):
    z = [rnd.gauss(0, 1) for _ in range(3)]
    b = [sum(root[i][j] * z[j] for j in range(3)) for i in range(3)]
    for _ in range(6):
        x1, x2 = round(rnd.uniform(0, 10), 2), round(rnd.uniform(0, 5), 2)
        y = 10 + 0.5 * x1 - 0.2 * x2 + b[0] + b[1] * x1 + b[2] * x2 + rnd.gauss(0, 1)
        lines.append(f"{y:.6f},{x1 + 1e4:.2f},{x2 + 2e5:.2f},{s}\n")
open(out + "far3.csv", "w").write("y,x1,x2,g\n" + "".join(lines))
# A random slope on a covariate 1e5 from 0 and no intercept variance about the data's centre:
# 60 groups of 8, G of the intercept and slope about the centre of rank 1.
rnd = random.Random(3)
lines = []
for g in range(60):
    b = rnd.gauss(0, 0.7)
    for _ in range(8):
        x = round(rnd.uniform(0, 10), 2)
        lines.append(f"{2 + 0.5 * x + b * (x - 5) + rnd.gauss(0, 1):.6f},{x + 1e5:.2f},{g}\n")
open(out + "slope_far.csv", "w").write("y,x,g\n" + "".join(lines))
