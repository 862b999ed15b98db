#!/usr/bin/env bash
# Builds the thread, puddle, parallel-sweep, threaded-levelization and character-kit tests with ThreadSanitizer (build-tsan/) and runs
# them; a data race fails the run. Extra arguments go to ctest; QRV_TSAN_SUITES, a pattern of suite
# names, narrows the suites (e.g. QRV_TSAN_SUITES=Puddle).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRV_TSAN=ON >/dev/null
cmake --build build-tsan -j "${QRV_JOBS:-$(nproc)}" --target runtime_tests host_tests numerics_tests levelize_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
suites="${QRV_TSAN_SUITES:-Thread|Puddle|Kernel|Charkit|ParallelSweep}"
ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "${QRV_JOBS:-$(nproc)}" \
      -R "^(runtime|host|numerics|levelize)_tests\\.(${suites})" "$@"
