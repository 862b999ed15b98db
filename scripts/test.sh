#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# A sanitizer report fails the test that triggered it, and so the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --sanitize --all
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One ctest entry per suite of a test program (-R mme_tests runs a program, -R 'mme_tests\.Equations$'
# a suite), so -j spreads the suites. The time limit bounds one suite: outside app_tests (whose
# suites have their own, tests/app/CMakeLists.txt) the longest took 26 s at a load average of 35 on
# 8 cores.
ctest --test-dir build-san --output-on-failure --no-tests=error -j "${QRV_JOBS:-$(nproc)}" --timeout 300 "$@"
