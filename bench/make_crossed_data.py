#!/usr/bin/python3
"""Writes the simulated crossed designs of the fit benchmarks as CSV files into DIR.

crossed_73k.csv: the size of the InstEval data: 73,421 rows; random intercepts of 2,972 (s) and
  1,128 (d) levels; fixed effects of a 14-level factor (dept) crossed with a 2-level one (service),
  28 columns.
crossed_1m.csv: 1,000,000 rows; random intercepts of 100,000 (s) and 1,000 (d) levels; a
  20-level fixed factor (f), 20 columns.
crossed_3m.csv: 3,000,000 rows; 200,000 (s) and 3,000 (d) levels; f as in crossed_1m. Written only
  when asked for (--only 3m).

Variances: s 0.10, d 0.25, residual 1.0 (InstEval's fit is near 0.105, 0.262 and 1.385).
Every level of a random factor occurs; the draws are fixed by the seed.
Usage: make_crossed_data.py DIR [--only 73k|1m|3m]
"""
import os
import sys

import numpy as np


def write(path, columns, header):
    with open(path, "w") as out:
        out.write(",".join(header) + "\n")
        np.savetxt(out, np.column_stack(columns), fmt=["%.6f"] + ["%d"] * (len(columns) - 1), delimiter=",")


def crossed(n, levels_s, levels_d, rng):
    s = np.concatenate([np.arange(levels_s), rng.integers(0, levels_s, n - levels_s)])
    d = np.concatenate([rng.integers(0, levels_d, levels_s), np.arange(levels_d), rng.integers(0, levels_d, n - levels_s - levels_d)])
    perm = rng.permutation(n)
    return s[perm] + 1, d[perm] + 1


def with_fixed_factor(path, n, ns, nd, rng):
    """n rows; random intercepts of ns (s) and nd (d) levels; a 20-level fixed factor (f)."""
    s, d = crossed(n, ns, nd, rng)
    f = rng.integers(1, 21, n)
    effects = rng.normal(0, 0.3, 21)
    y = (2.0 + effects[f] + rng.normal(0, np.sqrt(0.10), ns)[s - 1]
         + rng.normal(0, np.sqrt(0.25), nd)[d - 1] + rng.normal(0, 1.0, n))
    write(path, [y, s, d, f], ["y", "s", "d", "f"])


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    only = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--only" else None
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(20261215)
    if only in (None, "73k"):
        n, ns, nd = 73421, 2972, 1128
        s, d = crossed(n, ns, nd, rng)
        dept = rng.integers(1, 15, n)
        service = rng.integers(0, 2, n)
        effects = rng.normal(0, 0.3, (15, 2))
        y = (3.2 + effects[dept, service] + rng.normal(0, np.sqrt(0.10), ns)[s - 1]
             + rng.normal(0, np.sqrt(0.25), nd)[d - 1] + rng.normal(0, 1.0, n))
        write(os.path.join(out_dir, "crossed_73k.csv"), [y, s, d, dept, service], ["y", "s", "d", "dept", "service"])
    if only in (None, "1m"):
        with_fixed_factor(os.path.join(out_dir, "crossed_1m.csv"), 1_000_000, 100_000, 1000, rng)
    if only == "3m":
        with_fixed_factor(os.path.join(out_dir, "crossed_3m.csv"), 3_000_000, 200_000, 3000, rng)


if __name__ == "__main__":
    main()
