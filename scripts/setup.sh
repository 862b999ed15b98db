#!/usr/bin/env bash
# Installs the Debian packages the build needs (quietly, only what is missing), then configures
# and builds the quorvel program. Usage: scripts/setup.sh [--sanitize] [--bench] [--all]; --all
# also builds every test program, --bench every benchmark (and the rest); the build tree is build/
# (build-san/ with --sanitize).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libsuitesparse-dev libopenblas-dev libopenblas0-serial liblapack-dev libfmt-dev nlohmann-json3-dev
          unicode-data)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# A compiler cache, where the machine has one, makes rebuilds of other checkouts cheap.
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
targets=(--target quorvel)
for arg in "$@"; do
  case "$arg" in
    --sanitize) build=build-san; flags+=(-DQRV_SANITIZE=ON) ;;
    --bench) flags+=(-DQRV_BENCH=ON); targets=() ;;
    --all) targets=() ;;
    *) echo "setup: unknown argument $arg" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "${QRV_JOBS:-$(nproc)}" "${targets[@]}"
