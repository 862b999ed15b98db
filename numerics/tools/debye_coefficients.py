#!/usr/bin/env python3
"""Generates the Debye polynomial coefficients of the uniform asymptotic expansion of I_nu.

u_0(t) = 1,  u_{k+1}(t) = t^2 (1 - t^2) u_k'(t) / 2 + (1/8) * integral_0^t (1 - 5 s^2) u_k(s) ds.
u_k(t) = t^k p_k(t^2); the table lists the coefficients of p_1 ... p_11, lowest power first,
as exact rationals evaluated to doubles. Prints the C++ table body.
"""
from fractions import Fraction


def debye(kmax):
    u = [Fraction(1)]  # coefficients of t^0, t^1, ...
    out = []
    for _ in range(kmax):
        deriv = [i * c for i, c in enumerate(u)][1:]
        nxt = [Fraction(0)] * (len(u) + 3)
        for i, c in enumerate(deriv):  # t^2 (1 - t^2) / 2 * c t^i
            nxt[i + 2] += c / 2
            nxt[i + 4] -= c / 2
        for i, c in enumerate(u):  # (1/8) integral (1 - 5 s^2) c s^i
            nxt[i + 1] += c / 8 / (i + 1)
            nxt[i + 3] -= 5 * c / 8 / (i + 3)
        while nxt and nxt[-1] == 0:
            nxt.pop()
        u = nxt
        out.append(u)
    return out


def table(kmax=11):
    rows = []
    for k, u in enumerate(debye(kmax), start=1):
        # u_k(t) = t^k p_k(t^2): the coefficients of t^(k + 2j)
        rows.append([u[k + 2 * j] if k + 2 * j < len(u) else Fraction(0) for j in range(k + 1)])
    return rows


if __name__ == "__main__":
    for k, row in enumerate(table(), start=1):
        print(f"    // p_{k}")
        print("    " + ", ".join(repr(float(c)) for c in row) + ",")
