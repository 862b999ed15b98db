#!/usr/bin/env bash
# The OUTPUT data set's prediction standard errors beside the fit they come from, on a crossed
# design of bench/make_crossed_data.py: the same step with and without
# `output out=p pred stderr;`, each timed as a whole command by farm-bench, in turn, so that the
# ratio is taken run by run on a machine whose load drifts. The goal: the step with the data set
# takes at most three times the fit alone (the data set within twice the fit's own time).
# Never part of the tests or CI.
#
# Usage: bench/output_stderr.sh [--runs N] [--data DIR] [CASE]
#   CASE: 1m (the default: 1,000,000 rows, 100,000 x 1,000 crossed levels) or crossed_N.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
data=/tmp/qrv_bench_data
runs=3
case_name=1m
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) case_name="$1"; shift ;;
  esac
done
quorvel="${QUORVEL:-$root/build/app/quorvel}"
file="crossed_${case_name}"
[ "$case_name" = 1m ] && file=crossed_1m
mkdir -p "$data"
[ -f "$data/$file.csv" ] || /usr/bin/python3 "$root/bench/make_crossed_data.py" "$data" --only "$case_name"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
step="quorvel data=$file; class s d f; model y = f; random s d;"
printf '%s\n  output out=work.p pred stderr;\nrun;\n' "$step" > "$work/with_output.qrv"
printf '%s\nrun;\n' "$step" > "$work/fit.qrv"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
farm-bench -n "$runs" --warmup 0 --timeout 3600 \
  --vs "$quorvel $work/fit.qrv --data-dir $data" \
  -- "$quorvel" "$work/with_output.qrv" --data-dir "$data"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
