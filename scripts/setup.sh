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
# Runs apt-get quietly. While another package installation (an unattended upgrade, a second
# terminal) holds the package manager's locks, it waits for it, at most wait_minutes, with a line
# that says so, instead of failing: apt's own lock timeout for dpkg's lock, and a retry for the
# package lists' lock, which that timeout does not cover.
wait_minutes=30
apt_get() {
  local deadline=$((SECONDS + wait_minutes * 60)) waiting=0 log
  log=$(mktemp)
  while true; do
    if $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=$((waiting * 60)) "$@" \
        >/dev/null 2>"$log"; then
      rm -f "$log"
      return 0
    fi
    if ! grep -qiE "could not get lock|unable to acquire" "$log" || ((SECONDS >= deadline)); then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if ((!waiting)); then
      echo "setup: another package installation is running; waiting for it to finish (at most $wait_minutes minutes)"
      waiting=1
    fi
    sleep 5
  done
}

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: installing packages needs root, and sudo is not available. As root, run" >&2
      echo "  apt-get install ${missing[*]}" >&2
      echo "and then scripts/setup.sh again (or run scripts/setup.sh itself as root)." >&2
      exit 1
    fi
    SUDO=sudo
  fi
  apt_get update
  apt_get install -y "${missing[@]}"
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
