#!/usr/bin/python3
"""Runs quorvel on every fit of the manifest and judges its end against the peers' lowest -2 l_R.

Usage: /usr/bin/python3 judge.py [--dir DIR | --root DIR] [--quorvel BIN] [--family F[,F...]] [--jobs N]
                                 [--technique T]
Reads DIR/manifest.json (generate.py) and DIR/peers*.csv (peers.R), runs each fit as a user starts
it (`quorvel fit.qrv --data-dir DIR`, default environment) and again under OPENBLAS_CORETYPE=Nehalem,
writes DIR/results.csv (DIR/results-T.csv under --technique T) and prints the table per family and
every failing fit in Markdown. --technique T runs each fit with `nloptions technique=T;` (written
into a copy of the program, fit-T.qrv, beside it).

A fit reaches the optimum when its -2 Res Log Likelihood is at most peers + 1e-6 |peers| + 1e-6.
Classes: reached (exit 0 at the optimum), certified above (exit 0 above it: silently wrong), false
alarm (exit 1 at the optimum), honest (exit 1 above it), error (an ERROR in the log, such as the check
that the equations built for the results give the fit's -2 Res Log Like), other (no value, a crash, a
time-out). Fits of one data set in several units (family p) share one optimum up to the exact shift
of -2 l_R: each is judged against the lowest of the peers' values over the data set's units, shifted.
"""
import argparse
import concurrent.futures as cf
import csv
import glob
import json
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def catalog():
    """The message texts of the repository's catalogs as patterns, to name an ERROR of the log by its
    catalog and number."""
    pats = []
    for path in glob.glob(os.path.join(ROOT, "host", "catalogs", "*.txt")):
        cat = os.path.splitext(os.path.basename(path))[0]
        for line in open(path, encoding="utf-8"):
            m = re.match(r"(\d+) ERROR (.*)$", line.rstrip("\n"))
            if m:
                text = re.escape(m.group(2))
                pats.append((f"{cat}/{m.group(1)}", re.compile(re.sub(r"%\d+", ".*", text) + "$")))
    return pats


CATALOG = catalog()


def error_of(stderr):
    """The first ERROR of a log as CATALOG/NUMBER (or its text where no catalog text matches it)."""
    for line in stderr.splitlines():
        if line.startswith("ERROR"):
            text = line.split(":", 1)[1].strip() if ":" in line else line
            for key, pat in CATALOG:
                if pat.match(text):
                    return key
            return text[:80]
    return ""


def with_technique(program, technique):
    """The program with `technique=T` in its NLOPTIONS statement (one added before RUN where it has none)."""
    if re.search(r"(?im)^\s*nloptions\b", program):
        program = re.sub(r"(?i)\b(technique|tech)\s*=\s*\w+", "", program)
        return re.sub(r"(?im)^(\s*nloptions\b)", rf"\1 technique={technique}", program, count=1)
    return re.sub(r"(?im)^(\s*run\s*;)", rf"  nloptions technique={technique};\n\1", program, count=1)


def run(binary, fit_dir, env_extra, technique=None):
    env = dict(os.environ)
    for k in [k for k in env if k.startswith("OPENBLAS_") or k.startswith("OMP_")]:
        del env[k]
    env.update(env_extra)
    program = "fit.qrv"
    tag = env_extra.get("OPENBLAS_CORETYPE", "default")
    if technique:
        program = f"fit-{technique.lower()}.qrv"
        with open(os.path.join(fit_dir, program), "w") as f:
            f.write(with_technique(open(os.path.join(fit_dir, "fit.qrv")).read(), technique))
        tag += "-" + technique.lower()
    jpath = os.path.join(fit_dir, "out-%s.json" % tag)
    if os.path.exists(jpath):
        os.remove(jpath)
    try:
        p = subprocess.run([binary, program, "--data-dir", fit_dir, "--json", jpath], cwd=fit_dir, env=env,
                           capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        return {"exit": "timeout", "value": None, "status": None, "pdG": None, "source": "", "reason": "",
                "warning": "timeout", "error": ""}
    r = {"exit": p.returncode, "value": None, "status": None, "pdG": None, "source": "", "reason": "",
         "warning": " / ".join(l.strip() for l in p.stderr.splitlines() if l.startswith(("WARNING", "ERROR"))),
         "error": error_of(p.stderr)}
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
    if r["error"]:
        return "error"
    if r["value"] is None or r["exit"] not in (0, 1):
        return "other"
    at = r["value"] <= peer + 1e-6 * abs(peer) + 1e-6
    if r["exit"] == 0 and r["status"] in (0, None):
        return "reached" if at else "certified above"
    return "false alarm" if at else "honest"


def peers_of(a, manifest):
    """The peers' lowest value per fit (family, seed) -> (value, by), from the newest peers*.csv that holds
    it; fits of one data set in several units (truth.base) share the lowest over their units, shifted
    by each fit's offset. Also returns, per such data set, how far its units' own values lie apart."""
    own = {}
    for path in sorted(glob.glob(os.path.join(a.dir, "peers*.csv")), key=os.path.getmtime):
        for row in csv.DictReader(open(path)):
            own[(row["family"], int(row["seed"]))] = (float(row["peer"]), row["by"])
    peers = dict(own)
    bases = {}
    for e in manifest:
        t = e.get("truth") or {}
        if "base" in t and "offset" in t and (e["family"], e["seed"]) in own:
            bases.setdefault((e["family"], t["base"]), []).append((e["seed"], t["offset"]))
    spread = {}
    for (fam, base), fits in bases.items():
        unit = [(own[(fam, s)][0] - off, s) for s, off in fits]
        low, at = min(unit)
        spread[(fam, base)] = (max(u for u, _ in unit) - low, len(fits))
        for s, off in fits:
            v, by = own[(fam, s)]
            tol = 1e-6 * abs(v) + 1e-6
            if low + off < v - tol:
                peers[(fam, s)] = (low + off, f"{own[(fam, at)][1]} of s{at:02d}, shifted")
    return peers, own, spread


CLASSES = ["reached", "certified above", "false alarm", "honest", "error", "other"]


def table(results, k):
    """The classes per family of one kernel's runs (k: the prefix of its fields)."""
    print("| family | fits | " + " | ".join(CLASSES)
          + " | largest gap certified above | below peers | Nehalem differs | largest gap reached | pdG 0 |")
    print("|---|---:|" + "---:|" * (len(CLASSES) + 5))
    fams = sorted({r["family"] for r in results})
    for fam in fams + ["all"]:
        rs = [r for r in results if fam in ("all", r["family"])]
        cells = [str(sum(r[k + "class"] == c for r in rs)) for c in CLASSES]
        gaps = [r[k + "gap"] for r in rs if r[k + "class"] == "reached"]
        above = [r[k + "gap"] for r in rs if r[k + "class"] == "certified above"]
        print(f"| {fam} | {len(rs)} | " + " | ".join(cells) + " | " + (f"{max(above):.3g}" if above else "-")
              + f" | {sum(r[k + 'below_peers'] for r in rs)} | {sum(r['nehalem_differs'] for r in rs)} | "
              + (f"{max(gaps):.2g} |" if gaps else "- |") + f" {sum(r[k + 'pdG'] == 0 for r in rs)} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", "--root", default="/tmp/edge_sim", help="the data directory (default /tmp/edge_sim)")
    ap.add_argument("--quorvel", default=os.path.join(ROOT, "build", "app", "quorvel"))
    ap.add_argument("--family", default="")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--technique", default="", help="run each fit under NLOPTIONS TECHNIQUE= this")
    a = ap.parse_args()
    manifest = json.load(open(os.path.join(a.dir, "manifest.json")))
    peers, own, spread = peers_of(a, manifest)
    wanted = [f for f in a.family.split(",") if f]
    fits = [e for e in manifest if (not wanted or e["family"] in wanted) and (e["family"], e["seed"]) in peers]
    tech = a.technique.upper() or None
    with cf.ThreadPoolExecutor(a.jobs) as ex:
        dflt = {id(e): ex.submit(run, a.quorvel, e["dir"], {}, tech) for e in fits}
        neh = {id(e): ex.submit(run, a.quorvel, e["dir"], {"OPENBLAS_CORETYPE": "Nehalem"}, tech) for e in fits}
        results = []
        for e in fits:
            r, n = dflt[id(e)].result(), neh[id(e)].result()
            peer, by = peers[(e["family"], e["seed"])]
            tol = 1e-6 * abs(peer) + 1e-6
            differs = (r["exit"] != n["exit"] or (r["value"] is None) != (n["value"] is None)
                       or (r["value"] is not None and abs(r["value"] - n["value"]) > tol))
            results.append({"family": e["family"], "seed": e["seed"], "rows": e["rows"], "peer": peer, "peer_by": by,
                            "peer_own": own[(e["family"], e["seed"])][0],
                            "ours": r["value"], "source": r["source"], "exit": r["exit"], "status": r["status"], "pdG": r["pdG"],
                            "class": classify(r, peer),
                            "gap": None if r["value"] is None else r["value"] - peer,
                            "below_peers": r["value"] is not None and r["value"] < peer - tol,
                            "nehalem_ours": n["value"], "nehalem_exit": n["exit"], "nehalem_class": classify(n, peer),
                            "nehalem_gap": None if n["value"] is None else n["value"] - peer,
                            "nehalem_pdG": n["pdG"],
                            "nehalem_below_peers": n["value"] is not None and n["value"] < peer - tol,
                            "nehalem_differs": differs, "reason": r["reason"], "warning": r["warning"], "error": r["error"],
                            "nehalem_reason": n["reason"] or n["warning"], "nehalem_error": n["error"], "dir": e["dir"]})
    name = f"results-{tech}.csv" if tech else "results.csv"
    with open(os.path.join(a.dir, name), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(results[0]))
        w.writeheader()
        w.writerows(results)

    for kernel, k in (("the default kernel", ""), ("Nehalem", "nehalem_")):
        print(f"\n{kernel}{', TECHNIQUE=' + tech if tech else ''}:\n")
        table(results, k)
    diffs = [(abs(r["ours"] - r["nehalem_ours"]), r["family"], r["seed"]) for r in results
             if r["ours"] is not None and r["nehalem_ours"] is not None]
    if diffs:
        top = max(diffs)
        print(f"\nNehalem against the default kernel: {sum(d[0] > 0 for d in diffs)} of {len(diffs)} ends differ at all, "
              f"{sum(r['nehalem_class'] != r['class'] for r in results)} in class; largest {top[0]:.2g} ({top[1]} s{top[2]:02d})")
    fams = {r["family"] for r in results}
    spread = {k: v for k, v in spread.items() if k[0] in fams}
    units = list(spread.values())
    if units:
        lowered = [r for r in results if r["peer"] < r["peer_own"]]
        top = max(spread.items(), key=lambda kv: kv[1][0])
        print(f"\nUnits: {len(units)} data sets in {sum(n for _, n in units)} fits; the peers' own values, shifted to"
              f" unit scale, lie up to {top[1][0]:.3g} apart ({top[0][0]} data set {top[0][1]}); {len(lowered)} fits"
              " judged against another unit's lower value")
        # ours across the units of one data set: the same end up to the shift, and the same class
        offs = {(e["family"], e["seed"]): e["truth"] for e in manifest
                if "base" in (e.get("truth") or {}) and "offset" in e["truth"]}
        by_base = {}
        for r in results:
            t = offs.get((r["family"], r["seed"]))
            if t is not None:
                by_base.setdefault((r["family"], t["base"]), []).append((r, t["offset"]))
        for k in ("", "nehalem_"):
            apart, mixed = [], 0
            for rs in by_base.values():
                vals = [r[k + "ours"] - off for r, off in rs if r[k + "ours"] is not None]
                if len(vals) > 1:
                    apart.append((max(vals) - min(vals), 1e-6 * abs(rs[0][0]["peer"] - rs[0][1]) + 1e-6))
                mixed += len({r[k + "class"] for r, _ in rs}) > 1
            print(f"Ours across units ({'Nehalem' if k else 'the default kernel'}): in {sum(d > t for d, t in apart)}"
                  f" of {len(apart)} data sets the ends, shifted to unit scale, lie more than the tolerance apart"
                  f" (largest {max((d for d, _ in apart), default=0):.3g});"
                  f" in {mixed} the classes differ")
    bad = [r for r in results if r["class"] != "reached" or r["nehalem_class"] != "reached" or r["nehalem_differs"]
           or r["below_peers"]]
    if bad:
        print("\n| family | seed | class | ours | peers | gap | exit | Nehalem | the program's reason |")
        print("|---|---:|---|---:|---:|---:|---:|---|---|")
        for r in bad:
            ours = "-" if r["ours"] is None else f"{r['ours']:.8f}" + (" (history)" if r["source"] == "history" else "")
            gap = "-" if r["gap"] is None else f"{r['gap']:.3g}"
            nh = "-" if r["nehalem_ours"] is None else f"{r['nehalem_ours']:.8f}"
            nh = f"{nh} exit {r['nehalem_exit']} {r['nehalem_class']}" + (" DIFFERS" if r["nehalem_differs"] else "")
            print(f"| {r['family']} | {r['seed']} | {r['class']}{' (below peers)' if r['below_peers'] else ''} | {ours} | "
                  f"{r['peer']:.8f} ({r['peer_by']}) | {gap} | {r['exit']} | {nh} | "
                  + (f"ERROR {r['error']}: " if r["error"] else "") + f"{r['warning'] or r['reason']} |")
    near = [r for r in results if r["class"] == "reached" and r["gap"] > 1e-6 + 1e-11 * abs(r["peer"])]
    if near:
        # within the tolerance above, yet further above the peers than a certified end may be
        print("\nReached, but certified more than 1e-6 (+1e-11 relative) above the peers:\n")
        print("| family | seed | ours | peers | gap |")
        print("|---|---:|---:|---:|---:|")
        for r in near:
            print(f"| {r['family']} | {r['seed']} | {r['ours']:.10f} | {r['peer']:.10f} ({r['peer_by']}) | {r['gap']:.3g} |")
    if bad or near:
        print(f"\nReproduce: /usr/bin/python3 bench/edge_sim/generate.py --root {a.dir} --family FAMILY, then")
        print(f"build/app/quorvel {a.dir}/FAMILY/sSEED/{'fit-' + tech.lower() if tech else 'fit'}.qrv"
              f" --data-dir {a.dir}/FAMILY/sSEED")


if __name__ == "__main__":
    main()
