#!/usr/bin/python3
"""Instructions of whole runs under callgrind: this tree's quorvel beside earlier commits.

Each shape is one program run as a user starts it (`quorvel FILE --data-dir DIR --json FILE`, no
environment variables) under `valgrind --tool=callgrind`. For every shape the table gives each
build's instructions, this tree's over each earlier commit's and over the best of them, the
evaluations (the sum of the Iteration History's Evaluations), whether -2 Res Log Likelihood agrees
with this tree's to --tol relative, and the inclusive instructions of the --function names (this
tree's run) in total and per row of data. Never part of the tests or CI.

Each --base COMMIT is built once (release, the quorvel target of that commit's own
scripts/setup.sh) in a detached worktree DIR/qrv-base-SHA (--base-dir, default /tmp) and kept
there for the next run. The data come from bench/make_crossed_data.py (fixed seeds) into --data.

Usage: callgrind_shapes.py [--base COMMIT]... [--program PATH] [--label NAME] [--jobs N] [--data DIR] [--out DIR]
                           [--base-dir DIR] [--function NAME]... [--tol T] [SHAPE...]
  SHAPE: one of the names below (default: all of them, the heaviest first).
  --program: this tree's build (default build/app/quorvel; scripts/setup.sh makes it), named
             --label in the table (default now).
  --jobs: runs at once (default 2); callgrind runs one thread, so a job is a core.
  --out: callgrind files, JSON output and results.tsv (default /tmp/qrv_callgrind).
  --fresh: run every shape again; without it a run whose callgrind file is newer than its program
           is kept from an earlier call.
  --report: run nothing; the table of the runs kept from earlier calls.
  --function: a function whose inclusive cost is shown per row (default qrvPrintedInformation,
              the identification pass at the end of a fit); repeatable.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (data set, rows, statements, what it is)
SHAPES = {
    "repun_12000": ("repun_12000", 12000, "class g t; model y = t; repeated t / subject=g type=un;",
                    "REPEATED UN, 3,000 subjects x 4"),
    "insteval_lme4": ("crossed_73k", 73421, "class s d dept service; model y = ; random s d dept*service;",
                      "InstEval-shaped, (1|s) + (1|d) + (1|dept:service)"),
    "insteval": ("crossed_73k", 73421,
                 "class s d dept service; model y = service dept service*dept; random s d;",
                 "InstEval-shaped, service*dept fixed, (1|s) + (1|d)"),
    "crossed_200000": ("crossed_200000", 200000, "class s d f; model y = f; random s d;",
                       "crossed, 13,333 x 200 levels"),
    "un3_100000": ("un3_100000", 100000, "class g; model y = t t2; random intercept t t2 / subject=g type=un;",
                   "3-column UN, 5,000 subjects x 20"),
    "int0_100000": ("int0_100000", 100000, "class g; model y = x; random intercept x / subject=g type=un;",
                    "near-singular (x|g), intercept variance 0, 10,000 x 10"),
    "nested_100000": ("nested_100000", 100000, "class a b; model y = x; random a a*b;",
                      "nested, 1,000 groups x 10"),
    "slopex_100000": ("slopex_100000", 100000, "class g; model y = x; random intercept x / subject=g type=un;",
                      "(x|g) UN, 2,000 subjects x 50"),
    "repar1_12000": ("repar1_12000", 12000, "class g t; model y = t; repeated t / subject=g type=ar(1);",
                     "REPEATED AR(1), 3,000 subjects x 4"),
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def short(commit):
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short=7", commit], check=True,
                          capture_output=True, text=True).stdout.strip()


def build_base(commit, base_dir, jobs):
    sha = short(commit)
    tree = os.path.join(base_dir, "qrv-base-" + sha)
    program = os.path.join(tree, "build", "app", "quorvel")
    if not os.path.isdir(tree):
        run(["git", "-C", ROOT, "worktree", "add", "--detach", tree, sha])
    if not os.access(program, os.X_OK):
        print("building %s in %s" % (sha, tree), flush=True)
        run(["scripts/setup.sh"], cwd=tree, env=dict(os.environ, QRV_JOBS=str(jobs)))
    return sha, program


def make_data(data_dir, dataset):
    if not os.path.exists(os.path.join(data_dir, dataset + ".csv")):
        name = "73k" if dataset == "crossed_73k" else dataset
        run(["/usr/bin/python3", os.path.join(ROOT, "bench", "make_crossed_data.py"), data_dir, "--only", name])


def table_column(doc, table, column):
    for t in doc.get("tables", []):
        if t["name"] == table:
            i = [c["name"] for c in t["columns"]].index(column)
            return [r[i] for r in t["rows"]]
    return []


def inclusive(cg_file, names):
    """Inclusive instructions of each function whose name contains one of names."""
    if not names:
        return {}
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", cg_file],
                         capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(\S.*)$", line)
        if not m:
            continue
        for name in names:
            if name in m.group(2) and name not in found:
                found[name] = int(m.group(1).replace(",", ""))
    return found


def measure(label, program, shape, args):
    dataset, rows, statements, _ = SHAPES[shape]
    stem = os.path.join(args.out, "%s.%s" % (shape, label))
    qrv = os.path.join(args.out, shape + ".qrv")
    cg = stem + ".callgrind"
    kept = (not args.fresh and os.path.exists(cg) and os.path.exists(stem + ".json")
            and os.path.getmtime(cg) > os.path.getmtime(program))
    if not kept and args.report:
        return {"shape": shape, "label": label, "instructions": None, "m2": None, "evals": None, "functions": {}}
    if not kept:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + cg, program, qrv,
                        "--data-dir", args.data, "--json", stem + ".json"],
                       stdout=open(stem + ".log", "w"), stderr=open(stem + ".valgrind", "w"))
    total = None
    with open(cg) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    m2, evals = None, None
    try:
        doc = json.load(open(stem + ".json"))
        values = table_column(doc, "FitStatistics", "Value")
        m2 = values[0] if values else None
        evals = sum(e or 0 for e in table_column(doc, "IterHistory", "Evaluations"))
    except (OSError, ValueError):
        pass
    return {"shape": shape, "label": label, "instructions": total, "m2": m2, "evals": evals,
            "functions": inclusive(cg, args.function)}


def fmt_e(v):
    return "%.3fe9" % (v / 1e9) if v else "—"


def main():
    p = argparse.ArgumentParser(usage=__doc__)
    p.add_argument("--base", action="append", default=[])
    p.add_argument("--program", default=os.path.join(ROOT, "build", "app", "quorvel"))
    p.add_argument("--label", default="now")
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--data", default="/tmp/qrv_bench_data")
    p.add_argument("--out", default="/tmp/qrv_callgrind")
    p.add_argument("--base-dir", default="/tmp")
    p.add_argument("--function", action="append")
    p.add_argument("--tol", type=float, default=1e-10)
    p.add_argument("--fresh", action="store_true")
    p.add_argument("--report", action="store_true")
    p.add_argument("shapes", nargs="*")
    args = p.parse_args()
    args.function = args.function or ["qrvPrintedInformation"]
    shapes = args.shapes or list(SHAPES)
    for s in shapes:
        if s not in SHAPES:
            sys.exit("unknown shape %s; known: %s" % (s, " ".join(SHAPES)))
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.data, exist_ok=True)
    if not os.access(args.program, os.X_OK):
        sys.exit("no program at %s: run scripts/setup.sh first" % args.program)
    programs = [(args.label, args.program)] + [build_base(c, args.base_dir, args.jobs) for c in args.base]
    for s in shapes:
        make_data(args.data, SHAPES[s][0])
        with open(os.path.join(args.out, s + ".qrv"), "w") as f:
            f.write("quorvel data=%s;\n  %s\nrun;\n" % (SHAPES[s][0], SHAPES[s][2]))

    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        jobs = [pool.submit(measure, label, program, s, args) for s in shapes for label, program in programs]
        for job in concurrent.futures.as_completed(jobs):
            r = job.result()
            results[(r["shape"], r["label"])] = r
            print("  %-15s %-8s %s instructions, %s evaluations, -2RLL %s" % (
                r["shape"], r["label"], fmt_e(r["instructions"]), r["evals"], r["m2"]), flush=True)

    with open(os.path.join(args.out, "results.tsv"), "w") as f:
        f.write("shape\tlabel\tinstructions\tm2\tevals\t%s\n" % "\t".join(args.function))
        for (s, label), r in sorted(results.items()):
            f.write("%s\t%s\t%s\t%r\t%s\t%s\n" % (s, label, r["instructions"], r["m2"], r["evals"],
                                                  "\t".join(str(r["functions"].get(n, "")) for n in args.function)))

    labels = [label for label, _ in programs]
    head = ["case", "rows"] + labels + ["%s / %s" % (labels[0], l) for l in labels[1:]]
    if len(labels) > 2:
        head.append("%s / best" % labels[0])
    head += ["evaluations (%s)" % ", ".join(labels), "-2 Res Log Like (%s)" % labels[0], "largest rel. difference"]
    head += ["%s, per row" % n for n in args.function]
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    disagree = False
    for s in shapes:
        row = [r for r in (results.get((s, label)) for label in labels)]
        now = row[0]
        cells = [s, "{:,}".format(SHAPES[s][1])] + [fmt_e(r["instructions"]) for r in row]
        ratios = [now["instructions"] / r["instructions"] if now["instructions"] and r["instructions"] else None
                  for r in row[1:]]
        cells += ["%.3f" % x if x else "—" for x in ratios]
        if len(labels) > 2:
            base = [r["instructions"] for r in row[1:] if r["instructions"]]
            cells.append("%.3f" % (now["instructions"] / min(base)) if base and now["instructions"] else "—")
        cells.append(", ".join(str(r["evals"]) for r in row))
        cells.append("%.10f" % now["m2"] if now["m2"] is not None else "—")
        diffs = [abs(r["m2"] - now["m2"]) / abs(now["m2"]) for r in row[1:]
                 if r["m2"] is not None and now["m2"] is not None]
        missing = any(r["m2"] is None for r in row)
        worst = max(diffs) if diffs else 0.0
        bad = missing or worst > args.tol
        disagree |= bad
        cells.append(("%.1e" % worst if diffs else "—") + (" DIFFERS" if bad else ""))
        for n in args.function:
            v = now["functions"].get(n)
            cells.append("%.1fe6, %.0f" % (v / 1e6, v / SHAPES[s][1]) if v else "—")
        print("| " + " | ".join(cells) + " |")
    print("\nshapes: " + "; ".join("%s: %s" % (s, SHAPES[s][3]) for s in shapes))
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main())
