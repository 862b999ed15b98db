#!/usr/bin/python3
"""Summarizes the runs of bench/peer_fits.sh: per case, program and mode the medians of wall
seconds, CPU seconds and peak memory over the successful runs, the median load average before
them, -2 Res Log Likelihood, the evaluations, and for quorvel the ratios to its R peer (lme4, or
nlme's gls) at its best (the peer's wall seconds over ours, in its faster mode; our peak memory
over the peer's smaller one). Prints a Markdown table.

Usage: summarize_runs.py RUNS.tsv [CASE...]
"""
import csv
import statistics
import sys
from collections import OrderedDict


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    wanted = set(sys.argv[2:])
    groups = OrderedDict()
    with open(sys.argv[1]) as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if wanted and row["case"] not in wanted:
                continue
            groups.setdefault((row["case"], row["program"], row["mode"]), []).append(row)
    med = {}
    for key, rows in groups.items():
        ok = [r for r in rows if r["status"] == "0"]
        m = {"n": len(ok), "tried": len(rows), "load": statistics.median(float(r["load"]) for r in rows)}
        if ok:
            m.update({k: statistics.median(float(r[k]) for r in ok) for k in ("wall", "cpu", "peak_kb")})
            fits = [float(r["fit_wall"]) for r in ok if r.get("fit_wall") not in (None, "", "NA")]
            m["fit"] = statistics.median(fits) if fits else None
            m["m2"] = ok[-1]["m2"]
            evals = [r.get("evals") for r in ok if r.get("evals") not in (None, "", "NA")]
            m["evals"] = evals[-1] if evals else ""
        med[key] = m
    print("| case | program | mode | runs | wall s | fit alone s | CPU s | peak MB | -2 Res Log Likelihood | evaluations | load | peer wall / this | peer fit alone / this | this memory / peer |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key, m in med.items():
        case, program, mode = key
        if m["n"] == 0:
            print("| %s | %s | %s | 0 of %d | did not finish | | | | | | %.1f | | | |" % (case, program, mode, m["tried"], m["load"]))
            continue
        peer = [v for k, v in med.items() if k[0] == case and k[1] in ("lme4", "nlme") and v["n"] > 0]
        ratio = fit_ratio = mem = ""
        if peer and program == "quorvel":
            # The peer at its best: its faster mode for time, its smaller peak for memory.
            ratio = "%.1fx" % (min(v["wall"] for v in peer) / m["wall"])
            fits = [v["fit"] for v in peer if v["fit"] is not None]
            fit_ratio = "%.1fx" % (min(fits) / m["wall"]) if fits else ""
            mem = "%.2fx" % (m["peak_kb"] / min(v["peak_kb"] for v in peer))
        print("| %s | %s | %s | %d | %.2f | %s | %.2f | %.1f | %s | %s | %.1f | %s | %s | %s |" % (
            case, program, mode, m["n"], m["wall"], "%.2f" % m["fit"] if m["fit"] is not None else "",
            m["cpu"], m["peak_kb"] / 1024, m["m2"], m["evals"], m["load"], ratio, fit_ratio, mem))

if __name__ == "__main__":
    main()
