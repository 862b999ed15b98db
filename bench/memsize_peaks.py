#!/usr/bin/env python3
"""Peak memory of a step against MEMSIZE, for work whose size grows with what the user wrote: a
CSV header of many columns, CONTRAST and ESTIMATE rows, a PARMS grid, a fixed CLASS effect of many
levels, the Coef tables of the E options and the COV and CORR columns of the LS-means. Each case
runs the quorvel program as a child process and reads its peak resident set (getrusage of the
child); the base is the peak of a trivial step. A case that the program refuses (exit status 2
with the memory refusal, or 1 where a table is left out) is listed with its first ERROR or
WARNING. Never part of the tests or CI.

Usage: bench/memsize_peaks.py [--quorvel PATH] [--memsize 64M] [CASE ...]
  CASE: base, wide_csv, contrast, estimate, parms_grid, levels, test_e3, estimate_e, lsmeans_cov
  (all when none is named); a case may carry its size after a colon, e.g. contrast:8000 or
  levels:1900 (test_e3 and lsmeans_cov: levels; estimate_e: subjects).
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def oneway(levels, per_level=3):
    rows = ["y,g"]
    for i in range(levels * per_level):
        rows.append(f"{(i * 37) % 11 + 0.25 * (i % 7)},L{i % levels}")
    return "\n".join(rows) + "\n"


def case_files(name, size, work):
    """The program text and its data sets for a case, written to `work`."""
    if name == "base":
        write(os.path.join(work, "d.csv"), oneway(4))
        return "quorvel data=d; class g; model y = g; run;"
    if name == "wide_csv":
        columns = size or 1_000_000
        header = ",".join(["y", "g"] + [f"v{i}" for i in range(columns - 2)])
        row1 = ",".join(["1", "a"] + ["1"] * (columns - 2))
        row2 = ",".join(["2", "b"] + ["2"] * (columns - 2))
        write(os.path.join(work, "d.csv"), header + "\n" + row1 + "\n" + row2 + "\n")
        return "quorvel data=d; model y = ; run;"
    if name in ("contrast", "estimate"):
        rows = size or 8000
        write(os.path.join(work, "d.csv"), oneway(10))
        coefficients = [f"g {' '.join(['1'] + ['0'] * (i % 9) + ['-1'])}" for i in range(rows)]
        if name == "contrast":
            return "quorvel data=d; class g; model y = g; contrast 'c' " + ", ".join(coefficients) + "; run;"
        return "quorvel data=d; class g; model y = g; estimate " + ", ".join(
            f"'e{i}' {c}" for i, c in enumerate(coefficients)) + "; run;"
    if name == "parms_grid":
        points = size or 2000
        write(os.path.join(work, "d.csv"), oneway(6))
        return (f"quorvel data=d; class g; model y = ; random g; "
                f"parms (1 to {points}) (1 to {points}) / noiter; run;")
    if name == "levels":
        levels = size or 1900
        write(os.path.join(work, "d.csv"), oneway(levels, 2))
        return "quorvel data=d; class g; model y = g; run;"
    if name == "test_e3":
        write(os.path.join(work, "d.csv"), oneway(size or 800, 2))
        return "quorvel data=d; class g; model y = g; test g / e3; run;"
    if name == "lsmeans_cov":
        write(os.path.join(work, "d.csv"), oneway(size or 1200, 2))
        return "quorvel data=d; class g; model y = g; lsmeans g / cov corr; run;"
    if name == "estimate_e":
        # 100 rows with a random part: the Coef table has a row for every subject's intercept.
        subjects = size or 20000
        rows = ["y,g,s"]
        for i in range(2 * subjects):
            rows.append(f"{(i * 37) % 11 + 0.25 * (i % 7) + (i // 2) % 5},L{i % 4},S{i // 2}")
        write(os.path.join(work, "d.csv"), "\n".join(rows) + "\n")
        estimates = ", ".join(f"'e{i}' intercept 1 g {' '.join(['0'] * (i % 4) + ['1'])} | intercept 1"
                              for i in range(100))
        return ("quorvel data=d; class g s; model y = g; random intercept / subject=s; "
                f"estimate {estimates} / e; run;")
    raise SystemExit(f"unknown case {name}")


def run_case(quorvel, memsize, name, size):
    with tempfile.TemporaryDirectory() as work:
        program = case_files(name, size, work)
        write(os.path.join(work, "p.qrv"), program)
        argv = [quorvel, os.path.join(work, "p.qrv"), "--data-dir", work, "--option", f"MEMSIZE={memsize}"]
        start = time.monotonic()
        with open(os.path.join(work, "log"), "w") as log, open(os.devnull, "w") as out:
            pid = os.fork()
            if pid == 0:
                os.dup2(out.fileno(), 1)
                os.dup2(log.fileno(), 2)
                os.execv(quorvel, argv)
            _, status, usage = os.wait4(pid, 0)
        seconds = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        with open(os.path.join(work, "log")) as f:
            errors = [line.strip() for line in f if line.startswith(("ERROR", "WARNING"))]
        return usage.ru_maxrss * 1024, code, seconds, errors[:1]


def mib(n):
    return f"{n / 1048576:8.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorvel", default=os.environ.get("QUORVEL", os.path.join(ROOT, "build", "app", "quorvel")))
    parser.add_argument("--memsize", default="64M")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    cases = args.cases or ["base", "wide_csv", "contrast", "estimate", "parms_grid", "levels", "test_e3", "estimate_e",
                          "lsmeans_cov"]
    print(f"MEMSIZE={args.memsize}")
    for case in cases:
        name, _, size = case.partition(":")
        peak, code, seconds, errors = run_case(args.quorvel, args.memsize, name, int(size) if size else 0)
        shown = f"{name}{':' + size if size else ''}"
        print(f"{shown:18} peak {mib(peak)}  exit {code}  {seconds:7.2f} s  {errors[0][:150] if errors else ''}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
