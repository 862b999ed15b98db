# Reference REML fit of the animal model in this folder, computed densely and independently of
# the program: A by the tabular method, V = s2a Z A Z' + s2e I, the residual-likelihood profile
# over the variance ratio maximized numerically. Run: python3 reference.py (numpy, scipy)
import csv
import numpy as np
from scipy.optimize import minimize_scalar

ped = {}
for r in csv.DictReader(open("ped.csv")):
    ped[int(r["individual"])] = (int(r["sire"] or 0), int(r["dam"] or 0))
ids = sorted(ped)  # parents carry smaller numbers than their offspring here
n_an = len(ids)
A = np.zeros((n_an, n_an))
for i, a in enumerate(ids):
    s, d = ped[a]
    s, d = s - 1, d - 1
    for j in range(i):
        A[i, j] = A[j, i] = 0.5 * ((A[j, s] if s >= 0 else 0) + (A[j, d] if d >= 0 else 0))
    A[i, i] = 1 + (0.5 * A[s, d] if s >= 0 and d >= 0 else 0)

rows = [r for r in csv.DictReader(open("animals.csv")) if r["y"] != ""]
y = np.array([float(r["y"]) for r in rows])
n = len(y)
X = np.column_stack([np.ones(n), [1.0 if r["sex"] == "F" else 0.0 for r in rows]])  # last level dropped
Z = np.zeros((n, n_an))
for k, r in enumerate(rows):
    Z[k, int(r["individual"]) - 1] = 1
p = np.linalg.matrix_rank(X)
ZAZ = Z @ A @ Z.T


def m2l(s2a, s2e):
    V = s2a * ZAZ + s2e * np.eye(n)
    Vi = np.linalg.inv(V)
    XVX = X.T @ Vi @ X
    P = Vi - Vi @ X @ np.linalg.solve(XVX, X.T @ Vi)
    return ((n - p) * np.log(2 * np.pi) + np.linalg.slogdet(V)[1] + np.linalg.slogdet(XVX)[1] + y @ P @ y)


def profile(gamma):
    H = gamma * ZAZ + np.eye(n)
    Hi = np.linalg.inv(H)
    P = Hi - Hi @ X @ np.linalg.solve(X.T @ Hi @ X, X.T @ Hi)
    return y @ P @ y / (n - p)


res = minimize_scalar(lambda g: m2l(g * profile(g), profile(g)), bounds=(1e-6, 50), method="bounded",
                      options={"xatol": 1e-13})
g = res.x
s2e = profile(g)
s2a = g * s2e
print("log|A| = %.15g" % np.linalg.slogdet(A)[1])
print("F =", [round(A[i, i] - 1, 6) for i in range(n_an)])
print("s2a = %.15g s2e = %.15g -2lR = %.15g" % (s2a, s2e, m2l(s2a, s2e)))


# Polished on the score equations: d(-2 l_R)/d theta_i = tr(P V_i) - y'P V_i P y = 0, by Newton
# steps with the average information (function values alone locate the optimum only to ~1e-7).
def score(t):
    V = t[0] * ZAZ + t[1] * np.eye(n)
    Vi = np.linalg.inv(V)
    P = Vi - Vi @ X @ np.linalg.solve(X.T @ Vi @ X, X.T @ Vi)
    Vs = [ZAZ, np.eye(n)]
    g = np.array([np.trace(P @ D) - y @ P @ D @ P @ y for D in Vs])
    ai = np.array([[y @ P @ Di @ P @ Dj @ P @ y for Dj in Vs] for Di in Vs])
    return g, ai


t = np.array([s2a, s2e])
for _ in range(20):
    g, ai = score(t)
    t = t - np.linalg.solve(ai, g)
g, _ = score(t)
print("s2a = %.15g s2e = %.15g -2lR = %.15g  |score| = %.1e" % (t[0], t[1], m2l(t[0], t[1]), abs(g).max()))
