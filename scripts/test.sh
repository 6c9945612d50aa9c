#!/usr/bin/env bash
# Builds the tree twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both builds; then the peer-to-peer library, the
# AV layer, the first-generation RUX work model and the connection SDK's client once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
./scripts/check-format.sh
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 600)
}
run_suite build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMS_SANITIZE=ON

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMS_TSAN=ON >/dev/null
for dir in p2p service/avapi/tests; do
  cmake --build build-tsan/"$dir" -j"$JOBS"
done
for dir in p2p service/avapi/tests; do
  (cd build-tsan/"$dir" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest --output-on-failure -j"$JOBS" --timeout 600)
done
# The first-generation RUX work model runs a stream's kinds of work on several workers at once.
RUX1_TSAN="rux1_test_work rux1_test_engine rux1_engine_cases rux1_test_multcard rux1_test_relay"
cmake --build build-tsan -j"$JOBS" --target $RUX1_TSAN
for t in $RUX1_TSAN; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/ruxlink/tests/"$t"
done
# The connection SDK's client core and interface: host threads against the race, close and frame threads.
ZENTOA_TSAN="zt_test_qv_p2p_threads zt_test_qv_p2p zt_test_client_race zt_test_client_close"
cmake --build build-tsan -j"$JOBS" --target $ZENTOA_TSAN
for t in $ZENTOA_TSAN; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/protocols/tests/"$t"
done
