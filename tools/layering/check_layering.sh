#!/usr/bin/env bash
# Checks that the program's libraries form a plain line: each uses only symbols defined in itself
# or in libraries after it, so that they link in that order without rescanning, and no library
# reaches up into one that builds on it.
# Usage: check_layering.sh NAME=FILE[:FILE...] ...   (the top of the line first; FILEs are static
# libraries or object files)
set -euo pipefail
nm=${NM:-nm}
(($# >= 2)) || { echo "usage: $0 NAME=FILE[:FILE...] ..." >&2; exit 2; }
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
rank=0
for arg in "$@"; do
  name=${arg%%=*}
  IFS=: read -ra files <<< "${arg#*=}"
  for file in "${files[@]}"; do
    [[ -s $file ]] || { echo "$name: $file is missing or empty" >&2; exit 2; }
    # Uses, and strong definitions only: inline functions, templates and their statics (weak,
    # unique) may be emitted by every library that uses them.
    "$nm" -P -g "$file" | awk -v r="$rank" -v n="$name" '
      NF < 2 || $1 ~ /:$/ { next }
      $2 == "U" { print "U", r, n, $1; next }
      $2 !~ /^[uvVwW]$/ { print "D", r, n, $1 }'
  done >> "$symbols"
  rank=$((rank + 1))
done
demangle() { if command -v c++filt >/dev/null; then c++filt; else cat; fi; }
violations=$(awk '
  $1 == "D" && !($4 in rank) { rank[$4] = $2; owner[$4] = $3 }
  $1 == "U" { uses[NR] = $0 }
  END {
    for (i in uses) {
      split(uses[i], u, " ")
      if ((u[4] in rank) && rank[u[4]] < u[2]) print u[3] " uses " owner[u[4]] ": " u[4]
    }
  }' "$symbols" | sort -u)
if [[ -n $violations ]]; then
  echo "libraries that use symbols of a library above them in the line $*:" >&2
  demangle <<< "$violations" >&2
  exit 1
fi
echo "the libraries form a line: $(for arg in "$@"; do printf '%s ' "${arg%%=*}"; done)"
