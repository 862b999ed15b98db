#!/usr/bin/env bash
# The fit benchmark beside its peers, on the same CSV files: our quorvel program (a release build,
# build/app/quorvel), R lme4 (Rscript, Debian r-cran-lme4), R nlme's gls for correlated residuals
# without random effects (r-cran-nlme) and statsmodels MixedLM (Debian python3-statsmodels). Each program runs as a user starts it (no environment variables: "default")
# and at one BLAS thread (OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1: "1 thread"); statsmodels only
# on the cases it finishes. The runs of one repetition alternate between the programs, so that a
# change of the machine's load falls on all of them alike. Every run records its wall seconds, CPU
# seconds (user + system), peak memory, -2 Res Log Likelihood, the evaluations of the likelihood
# (quorvel: the Evaluations of its iteration history; lme4: its optimizer's), and the 1-minute load
# average just before it. A peer that is not installed is skipped. Never part of the tests or CI.
#
# Usage: bench/peer_fits.sh [--reps N] [--data DIR] [--out FILE] [--no-peers] [--peer-best] [CASE...]
#   CASE: a reference data set (Dyestuff, Dyestuff2, Penicillin, Pastes, sleepstudy, Machines,
#         Orthodont), insteval (73,421 rows shaped as InstEval: 2,972 x 1,128 crossed levels and
#         the service*dept fixed effects), or FAMILY_N with FAMILY crossed, nested, pairs, slope, slopex,
#         repun or repar1 and N rows (crossed_3000000 is 200,000 x 3,000 crossed levels, repun_12000
#         3,000 subjects at four times; see bench/make_crossed_data.py).
#   Default cases: insteval crossed_10000 crossed_100000 nested_10000 nested_100000 slope_10000
#         slope_100000. The page docs/performance.md lists the full set and its figures.
#   --reps N: repetitions (default 3); the summary gives medians. --out FILE: every run as a
#   tab-separated row (default DATA/runs.tsv); the summary table goes to standard output.
#   --peer-best: lme4 at one BLAS thread only (its faster mode on this machine), for long cases.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data=/tmp/qrv_bench_data
reps=3
out=""
peers=1
peer_best=0
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --no-peers) peers=0; shift ;;
    --peer-best) peer_best=1; shift ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) cases+=("$1"); shift ;;
  esac
done
[ ${#cases[@]} -eq 0 ] && cases=(insteval crossed_10000 crossed_100000 nested_10000 nested_100000 slope_10000 slope_100000)
quorvel="${QUORVEL:-$root/build/app/quorvel}"
mkdir -p "$data"
out="${out:-$data/runs.tsv}"
cp -n "$root"/tests/data/reference-fits/*.csv "$data"/
python=/usr/bin/python3
have_lme4=0; have_nlme=0; have_sm=0
if [ "$peers" = 1 ]; then
  command -v Rscript > /dev/null && Rscript -e 'library(lme4)' > /dev/null 2>&1 && have_lme4=1
  command -v Rscript > /dev/null && Rscript -e 'library(nlme)' > /dev/null 2>&1 && have_nlme=1
  $python -c 'import statsmodels' 2> /dev/null && have_sm=1
fi

# CASE -> data set # quorvel statements # lme4 formula # lme4 factors # statsmodels arguments
# (response fixed group vc...; empty where statsmodels does not finish: crossed factors in one group
# make its matrices dense, and the crossed 10,000-row fit ran past 12 CPU minutes). A formula
# "gls:F" is fitted by nlme's gls instead, with "SUBJECT,TIME,STRUCTURE" in place of the factors.
spec() {
  local n="${1#*_}"
  case "$1" in
    Dyestuff|Dyestuff2) echo "$1#class Batch; model Yield = ; random Batch;#Yield ~ 1 + (1|Batch)#Batch#Yield 1 Batch" ;;
    Penicillin) echo "$1#class plate sample; model diameter = ; random plate sample;#diameter ~ 1 + (1|plate) + (1|sample)#plate,sample#diameter 1 1 plate sample" ;;
    Pastes) echo "$1#class batch cask; model strength = ; random batch batch*cask;#strength ~ 1 + (1|batch) + (1|batch:cask)#batch,cask#strength 1 batch cask" ;;
    sleepstudy) echo "$1#class Subject; model Reaction = Days; random Subject Days*Subject;#Reaction ~ Days + (1|Subject) + (0+Days|Subject)#Subject#Reaction Days Subject slope:0+Days" ;;
    Machines) echo "$1#class Worker Machine; model score = Machine; random Worker Worker*Machine;#score ~ Machine + (1|Worker) + (1|Worker:Machine)#Worker,Machine#score C(Machine) Worker Machine" ;;
    Orthodont) echo "$1#class Subject Sex; model distance = age Sex age*Sex; random Subject;#distance ~ age*Sex + (1|Subject)#Subject,Sex#distance age*C(Sex) Subject" ;;
    insteval) echo "crossed_73k#class s d dept service; model y = service dept service*dept; random s d;#y ~ factor(service)*factor(dept) + (1|s) + (1|d)#s,d#" ;;
    crossed_*) echo "$1#class s d f; model y = f; random s d;#y ~ factor(f) + (1|s) + (1|d)#s,d#" ;;
    nested_*) echo "$1#class a b; model y = x; random a a*b;#y ~ x + (1|a) + (1|a:b)#a,b#$([ "$n" -le 100000 ] && echo "y x a b")" ;;
    pairs_*) echo "$1#class a b; model y = x; random a b(a);#y ~ x + (1|a) + (1|a:b)#a,b#" ;;
    slope_*) echo "$1#class g; model y = x; random intercept x / subject=g type=un;#y ~ x + (1 + x|g)#g#$([ "$n" -le 100000 ] && echo "y x g re=1+x")" ;;
    slopex_*) echo "$1#class g; model y = x; random intercept x / subject=g type=un;#y ~ x + (1 + x|g)#g#" ;;
    repun_*) echo "$1#class g t; model y = t; repeated t / subject=g type=un;#gls:y ~ t#g,t,un#" ;;
    repar1_*) echo "$1#class g t; model y = t; repeated t / subject=g type=ar(1);#gls:y ~ t#g,t,ar1#" ;;
    *) return 1 ;;
  esac
}

load() { cut -d' ' -f1 /proc/loadavg; }

# -2 Res Log Likelihood of a quorvel run, from its JSON tables.
quorvel_m2() {
  $python -c 'import json, sys
for t in json.load(open(sys.argv[1]))["tables"]:
    if t["name"] == "FitStatistics": print("%.10f" % t["rows"][0][[c["name"] for c in t["columns"]].index("Value")])' "$1" 2> /dev/null | head -1
}

# The evaluations of a quorvel run: the sum of its iteration history's Evaluations.
quorvel_evals() {
  $python -c 'import json, sys
for t in json.load(open(sys.argv[1]))["tables"]:
    if t["name"] == "IterHistory": print(sum(r[[c["name"] for c in t["columns"]].index("Evaluations")] or 0 for r in t["rows"]))' "$1" 2> /dev/null | head -1
}

# measure CASE PROGRAM MODE CMD...: runs CMD under /usr/bin/time and appends one row to $out.
measure() {
  local name="$1" program="$2" mode="$3"; shift 3
  local before; before=$(load)
  local base="$data/$name.$program"
  rm -f "$data/$name.json"
  /usr/bin/time -o "$base.time" -f "%e %U %S %M" "$@" > "$base.out" 2> "$base.err"
  local status=$?
  read -r wall user sys peak < <(tail -1 "$base.time")
  local m2 cpu fit evals
  if [ "$program" = quorvel ]; then m2=$(quorvel_m2 "$data/$name.json"); evals=$(quorvel_evals "$data/$name.json")
  else
    m2=$(grep -h -o -E "m2=[-0-9.e+]+" "$base.out" | head -1 | cut -d= -f2)
    evals=$(grep -h -o -E "evaluations=[0-9]+" "$base.out" | head -1 | cut -d= -f2)
  fi
  # A peer's own clock around its fit alone (without starting R or Python and reading the CSV).
  fit=$(grep -h -o -E "^(lme4|nlme|statsmodels) wall=[0-9.]+" "$base.out" | head -1 | cut -d= -f2)
  cpu=$(echo "$user + $sys" | bc)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$program" "$mode" "$wall" "$cpu" "$peak" "${m2:-NA}" \
    "$before" "$status" "${fit:-NA}" "${evals:-NA}" >> "$out"
  printf '  %-11s %-9s wall %8.2f s  cpu %8.2f s  peak %8.1f MB  -2RLL %s  evaluations %s  load %s%s\n' "$program" \
    "$mode" "$wall" "$cpu" "$(echo "scale=1; $peak / 1024" | bc)" "${m2:-NA}" "${evals:-NA}" "$before" \
    "$([ "$status" = 0 ] || echo "  (exit $status)")"
}

[ -s "$out" ] || printf 'case\tprogram\tmode\twall\tcpu\tpeak_kb\tm2\tload\tstatus\tfit_wall\tevals\n' > "$out"
echo "machine: $(nproc) cores, $(free -g | awk '/Mem/{print $2}') GB; quorvel BLAS: $(ldd "$quorvel" 2> /dev/null | grep -o '/[^ ]*openblas[^ ]*' | head -1)"
for name in "${cases[@]}"; do
  IFS='#' read -r dataset statements formula factors smargs < <(spec "$name") || { echo "unknown case $name"; continue; }
  if [ ! -f "$data/$dataset.csv" ]; then
    $python "$root/bench/make_crossed_data.py" "$data" --only "$([ "$dataset" = crossed_73k ] && echo 73k || echo "$dataset")"
  fi
  printf 'quorvel data=%s;\n  %s\nrun;\n' "$dataset" "$statements" > "$data/$name.qrv"
  echo "== $name"
  for ((rep = 1; rep <= reps; rep++)); do
    if [ -x "$quorvel" ]; then
      measure "$name" quorvel default "$quorvel" --data-dir "$data" --json "$data/$name.json" "$data/$name.qrv"
      measure "$name" quorvel "1 thread" env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        "$quorvel" --data-dir "$data" --json "$data/$name.json" "$data/$name.qrv"
    fi
    if [ "${formula#gls:}" != "$formula" ]; then
      if [ "$have_nlme" = 1 ]; then
        IFS=',' read -r subject time structure <<< "$factors"
        [ "$peer_best" = 1 ] || measure "$name" nlme default Rscript "$root/bench/peers/gls_fit.R" \
          "$data/$dataset.csv" "${formula#gls:}" "$subject" "$time" "$structure"
        measure "$name" nlme "1 thread" env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript \
          "$root/bench/peers/gls_fit.R" "$data/$dataset.csv" "${formula#gls:}" "$subject" "$time" "$structure"
      fi
    elif [ "$have_lme4" = 1 ]; then
      [ "$peer_best" = 1 ] ||
        measure "$name" lme4 default Rscript "$root/bench/peers/lme4_fit.R" "$data/$dataset.csv" "$formula" "$factors"
      measure "$name" lme4 "1 thread" env OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 \
        Rscript "$root/bench/peers/lme4_fit.R" "$data/$dataset.csv" "$formula" "$factors"
    fi
    if [ "$have_sm" = 1 ] && [ -n "$smargs" ]; then
      read -r -a sm <<< "$smargs"
      measure "$name" statsmodels default timeout 900 $python "$root/bench/peers/statsmodels_fit.py" "$data/$dataset.csv" "${sm[@]}"
    fi
  done
done
echo
$python "$root/bench/summarize_runs.py" "$out"
