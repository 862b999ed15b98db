#!/usr/bin/python3
"""Runs quorvel on every fit of the manifest and judges its end against the peers' lowest -2 l_R.

Usage: /usr/bin/python3 judge.py [--dir DIR] [--quorvel BIN] [--family F[,F...]] [--jobs N]
Reads DIR/manifest.json (generate.py) and DIR/peers*.csv (peers.R), runs each fit as a user starts
it (`quorvel fit.qrv --data-dir DIR`, default environment) and again under OPENBLAS_CORETYPE=Nehalem,
writes DIR/results.csv and prints the table per family and every failing fit in Markdown.

A fit reaches the optimum when its -2 Res Log Likelihood is at most peers + 1e-6 |peers| + 1e-6.
Classes: reached (exit 0 at the optimum), certified above (exit 0 above it: silently wrong), false
alarm (exit 1 at the optimum), honest (exit 1 above it), other (exit 2, no value, a crash).
"""
import argparse
import concurrent.futures as cf
import csv
import glob
import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(binary, fit_dir, env_extra):
    env = dict(os.environ)
    for k in [k for k in env if k.startswith("OPENBLAS_") or k.startswith("OMP_")]:
        del env[k]
    env.update(env_extra)
    jpath = os.path.join(fit_dir, "out-%s.json" % (env_extra.get("OPENBLAS_CORETYPE", "default")))
    try:
        p = subprocess.run([binary, "fit.qrv", "--data-dir", fit_dir, "--json", jpath], cwd=fit_dir, env=env,
                           capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return {"exit": "timeout", "value": None, "status": None, "warning": "timeout"}
    r = {"exit": p.returncode, "value": None, "status": None, "pdG": None, "source": "", "reason": "",
         "warning": " / ".join(l.strip() for l in p.stderr.splitlines() if l.startswith(("WARNING", "ERROR")))}
    try:
        tables = {t["name"]: t for t in json.load(open(jpath))["tables"]}
    except (OSError, ValueError):
        tables = {}
    if "FitStatistics" in tables:
        r["value"] = next(v for d, v in tables["FitStatistics"]["rows"] if d == "-2 Res Log Likelihood")
        r["source"] = "fit"
    elif "IterHistory" in tables and tables["IterHistory"]["rows"]:
        # no estimates printed: the criterion at the end is the last row of the history
        r["value"] = tables["IterHistory"]["rows"][-1][2]
        r["source"] = "history"
    if "ConvergenceStatus" in tables:
        r["reason"], r["status"], r["pdG"] = tables["ConvergenceStatus"]["rows"][0][:3]
    return r


def classify(r, peer):
    if r["value"] is None or r["exit"] not in (0, 1):
        return "other"
    at = r["value"] <= peer + 1e-6 * abs(peer) + 1e-6
    if r["exit"] == 0 and r["status"] in (0, None):
        return "reached" if at else "certified above"
    return "false alarm" if at else "honest"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/edge_sim")
    ap.add_argument("--quorvel", default=os.path.join(ROOT, "build", "app", "quorvel"))
    ap.add_argument("--family", default="")
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    manifest = json.load(open(os.path.join(a.dir, "manifest.json")))
    peers = {}
    for path in sorted(glob.glob(os.path.join(a.dir, "peers*.csv")), key=os.path.getmtime):
        for row in csv.DictReader(open(path)):
            peers[(row["family"], int(row["seed"]))] = (float(row["peer"]), row["by"])
    wanted = [f for f in a.family.split(",") if f]
    fits = [e for e in manifest if (not wanted or e["family"] in wanted) and (e["family"], e["seed"]) in peers]
    with cf.ThreadPoolExecutor(a.jobs) as ex:
        dflt = {id(e): ex.submit(run, a.quorvel, e["dir"], {}) for e in fits}
        neh = {id(e): ex.submit(run, a.quorvel, e["dir"], {"OPENBLAS_CORETYPE": "Nehalem"}) for e in fits}
        results = []
        for e in fits:
            r, n = dflt[id(e)].result(), neh[id(e)].result()
            peer, by = peers[(e["family"], e["seed"])]
            tol = 1e-6 * abs(peer) + 1e-6
            differs = (r["exit"] != n["exit"] or (r["value"] is None) != (n["value"] is None)
                       or (r["value"] is not None and abs(r["value"] - n["value"]) > tol))
            results.append({"family": e["family"], "seed": e["seed"], "rows": e["rows"], "peer": peer, "peer_by": by,
                            "ours": r["value"], "source": r["source"], "exit": r["exit"], "status": r["status"], "pdG": r["pdG"],
                            "class": classify(r, peer),
                            "gap": None if r["value"] is None else r["value"] - peer,
                            "below_peers": r["value"] is not None and r["value"] < peer - tol,
                            "nehalem_ours": n["value"], "nehalem_exit": n["exit"], "nehalem_class": classify(n, peer),
                            "nehalem_differs": differs, "reason": r["reason"], "warning": r["warning"],
                            "nehalem_reason": n["reason"] or n["warning"], "dir": e["dir"]})
    with open(os.path.join(a.dir, "results.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(results[0]))
        w.writeheader()
        w.writerows(results)

    classes = ["reached", "certified above", "false alarm", "honest", "other"]
    print("| family | fits | " + " | ".join(classes) + " | below peers | Nehalem differs | largest gap reached | pdG 0 |")
    print("|---|---:|" + "---:|" * (len(classes) + 4))
    fams = sorted({r["family"] for r in results})
    for fam in fams + ["all"]:
        rs = [r for r in results if fam in ("all", r["family"])]
        cells = [str(sum(r["class"] == c for r in rs)) for c in classes]
        gaps = [r["gap"] for r in rs if r["class"] == "reached"]
        print(f"| {fam} | {len(rs)} | " + " | ".join(cells)
              + f" | {sum(r['below_peers'] for r in rs)} | {sum(r['nehalem_differs'] for r in rs)} | "
              + (f"{max(gaps):.2g} |" if gaps else "- |") + f" {sum(r['pdG'] == 0 for r in rs)} |")
    diffs = [(abs(r["ours"] - r["nehalem_ours"]), r["family"], r["seed"]) for r in results
             if r["ours"] is not None and r["nehalem_ours"] is not None]
    if diffs:
        top = max(diffs)
        print(f"\nNehalem against the default kernel: {sum(d[0] > 0 for d in diffs)} of {len(diffs)} ends differ at all, "
              f"{sum(r['nehalem_class'] != r['class'] for r in results)} in class; largest {top[0]:.2g} ({top[1]} s{top[2]:02d})")
    bad = [r for r in results if r["class"] != "reached" or r["nehalem_differs"] or r["below_peers"]]
    if bad:
        print("\n| family | seed | class | ours | peers | gap | exit | Nehalem | the program's reason |")
        print("|---|---:|---|---:|---:|---:|---:|---|---|")
        for r in bad:
            ours = "-" if r["ours"] is None else f"{r['ours']:.8f}" + (" (history)" if r["source"] == "history" else "")
            gap = "-" if r["gap"] is None else f"{r['gap']:.3g}"
            nh = "-" if r["nehalem_ours"] is None else f"{r['nehalem_ours']:.8f}"
            nh = f"{nh} exit {r['nehalem_exit']}" + (" DIFFERS" if r["nehalem_differs"] else "")
            print(f"| {r['family']} | {r['seed']} | {r['class']}{' (below peers)' if r['below_peers'] else ''} | {ours} | "
                  f"{r['peer']:.8f} ({r['peer_by']}) | {gap} | {r['exit']} | {nh} | {r['warning'] or r['reason']} |")
    near = [r for r in results if r["class"] == "reached" and r["gap"] > 1e-6 + 1e-11 * abs(r["peer"])]
    if near:
        # within the tolerance above, yet further above the peers than a certified end may be
        print("\nReached, but certified more than 1e-6 (+1e-11 relative) above the peers:\n")
        print("| family | seed | ours | peers | gap |")
        print("|---|---:|---:|---:|---:|")
        for r in near:
            print(f"| {r['family']} | {r['seed']} | {r['ours']:.10f} | {r['peer']:.10f} ({r['peer_by']}) | {r['gap']:.3g} |")
    if bad or near:
        print("\nReproduce: /usr/bin/python3 bench/edge_sim/generate.py --family FAMILY, then")
        print("build/app/quorvel /tmp/edge_sim/FAMILY/sSEED/fit.qrv --data-dir /tmp/edge_sim/FAMILY/sSEED")


if __name__ == "__main__":
    main()
