#!/usr/bin/env bash
# The fit benchmark beside its peers, on the same CSV files: our quorvel program (a release build,
# build/app/quorvel), R lme4 (Rscript, Debian r-cran-lme4) and statsmodels MixedLM (Debian
# python3-statsmodels), each at its default settings. Prints, per case and program, the wall
# seconds of the whole run, its peak memory, and the estimates, so that the numbers can be compared.
# A peer that is not installed is skipped. Never part of the tests or CI.
#
# Usage: bench/peer_fits.sh [DATA_DIR] [CASE...]   (cases: the reference data sets by name,
#        crossed_73k, crossed_1m; default: all but crossed_1m)
# Threads: every program runs with the machine's default (OpenBLAS may use every core); set
# OPENBLAS_NUM_THREADS / OMP_NUM_THREADS to compare at one thread.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data="${1:-/tmp/qrv_bench_data}"
shift || true
quorvel="${QUORVEL:-$root/build/app/quorvel}"
refs="$root/tests/data/reference-fits"
mkdir -p "$data"
cp -n "$refs"/*.csv "$data"/
cases=("$@")
[ ${#cases[@]} -eq 0 ] && cases=(Dyestuff Dyestuff2 Penicillin Pastes sleepstudy Machines Orthodont crossed_73k)

# name: quorvel statements # lme4 formula # lme4 factors # statsmodels arguments (response fixed group vc...)
spec() {
  case "$1" in
    Dyestuff|Dyestuff2) echo "class Batch; model Yield = ; random Batch;#Yield ~ 1 + (1|Batch)#Batch#Yield 1 Batch" ;;
    Penicillin) echo "class plate sample; model diameter = ; random plate sample;#diameter ~ 1 + (1|plate) + (1|sample)#plate,sample#diameter 1 1 plate sample" ;;
    Pastes) echo "class batch cask; model strength = ; random batch batch*cask;#strength ~ 1 + (1|batch) + (1|batch:cask)#batch,cask#strength 1 batch cask" ;;
    sleepstudy) echo "class Subject; model Reaction = Days; random Subject Days*Subject;#Reaction ~ Days + (1|Subject) + (0+Days|Subject)#Subject#Reaction Days Subject slope:0+Days" ;;
    Machines) echo "class Worker Machine; model score = Machine; random Worker Worker*Machine;#score ~ Machine + (1|Worker) + (1|Worker:Machine)#Worker,Machine#score C(Machine) Worker Machine" ;;
    Orthodont) echo "class Subject Sex; model distance = age Sex age*Sex; random Subject;#distance ~ age*Sex + (1|Subject)#Subject,Sex#distance age*C(Sex) Subject" ;;
    crossed_73k) echo "class s d dept service; model y = dept*service; random s d;#y ~ factor(dept)*factor(service) + (1|s) + (1|d)#s,d#" ;;
    crossed_1m) echo "class s d f; model y = f; random s d;#y ~ factor(f) + (1|s) + (1|d)#s,d#" ;;
    *) return 1 ;;
  esac
}

for size in 73k 1m; do
  case " ${cases[*]} " in
    *" crossed_$size "*) [ -f "$data/crossed_$size.csv" ] || /usr/bin/python3 "$root/bench/make_crossed_data.py" "$data" --only "$size" ;;
  esac
done
echo "machine: $(nproc) cores; OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-default}"
for name in "${cases[@]}"; do
  IFS='#' read -r statements formula factors smargs < <(spec "$name") || { echo "unknown case $name"; continue; }
  echo "== $name"
  if [ -x "$quorvel" ]; then
    printf 'quorvel data=%s;\n  %s\nrun;\n' "$name" "$statements" > "$data/$name.qrv"
    /usr/bin/time -f "quorvel wall=%e s peak=%M KB" "$quorvel" --data-dir "$data" --json "$data/$name.json" \
      "$data/$name.qrv" > "$data/$name.lst" 2> "$data/$name.log"
    tail -1 "$data/$name.log"
    /usr/bin/python3 - "$data/$name.json" <<'PY'
import json, sys
run = json.load(open(sys.argv[1]))
def tables(node):
    if isinstance(node, dict):
        if node.get("name") in ("CovParms", "FitStatistics", "IterHistory", "ConvergenceStatus"): yield node
        for v in node.values(): yield from tables(v)
    elif isinstance(node, list):
        for v in node: yield from tables(v)
for t in tables(run):
    rows = t.get("rows") or t.get("data") or []
    if t["name"] == "IterHistory": print("quorvel iterations", rows[-1][0] if rows else 0)
    elif t["name"] in ("CovParms", "FitStatistics"):
        for r in rows[:6]: print("quorvel", " ".join(str(v) for v in (r.values() if isinstance(r, dict) else r)))
PY
  fi
  if command -v Rscript > /dev/null && Rscript -e 'library(lme4)' > /dev/null 2>&1; then
    /usr/bin/time -f "lme4 run wall=%e s peak=%M KB" Rscript "$root/bench/peers/lme4_fit.R" "$data/$name.csv" "$formula" "$factors" 2>&1
  fi
  if [ -n "$smargs" ] && /usr/bin/python3 -c 'import statsmodels' 2> /dev/null; then
    # shellcheck disable=SC2086
    read -r -a sm <<< "$smargs"
    /usr/bin/time -f "statsmodels run wall=%e s peak=%M KB" /usr/bin/python3 "$root/bench/peers/statsmodels_fit.py" \
      "$data/$name.csv" "${sm[@]}" 2>&1 | grep -v Warning
  fi
done
