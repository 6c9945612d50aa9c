#!/usr/bin/env bash
# Builds the tree twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both builds; then the peer-to-peer library, the
# AV layer, the first-generation RUX work model and the connection SDK's client once
# more under ThreadSanitizer.
# A failing build or suite does not stop the later ones: every failure is listed at
# the end, and the status is non-zero when there was any.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
BUILD_JOBS=${BUILD_JOBS:-$JOBS}  # a shared machine may build with fewer
./scripts/check-format.sh || exit 1

FAILED=()
started=$(date +%s)

# The tests ctest saw fail in its last run in that folder.
note_failed_tests() {
  local label=$1 dir=$2 log=$2/Testing/Temporary/LastTestsFailed.log
  if [ -s "$log" ]; then
    while IFS= read -r line; do FAILED+=("$label: ${line#*:}"); done <"$log"
  else
    FAILED+=("$label: ctest failed in $dir (no test named)")
  fi
}

run_ctest() {
  local label=$1 dir=$2
  shift 2
  rm -f "$dir"/Testing/Temporary/LastTestsFailed.log
  if ! (cd "$dir" && env "$@" ctest --output-on-failure -j"$JOBS" --timeout 600); then
    note_failed_tests "$label" "$dir"
  fi
}

run_suite() {
  local dir=$1 label=$2
  shift 2
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null; then
    FAILED+=("$label: cmake configure failed")
    return
  fi
  if ! cmake --build "$dir" -j"$BUILD_JOBS"; then
    FAILED+=("$label: build failed")
    return
  fi
  run_ctest "$label" "$dir" "${SUITE_ENV[@]}"
}

SUITE_ENV=()
run_suite build plain
SUITE_ENV=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
run_suite build-asan asan -DCMS_SANITIZE=ON

TSAN_ENV=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
if cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMS_TSAN=ON >/dev/null; then
  for dir in p2p service/avapi/tests; do
    if cmake --build build-tsan/"$dir" -j"$BUILD_JOBS"; then
      run_ctest "tsan $dir" build-tsan/"$dir" "${TSAN_ENV[@]}"
    else
      FAILED+=("tsan $dir: build failed")
    fi
  done
  # The first-generation RUX work model runs a stream's kinds of work on several workers at once.
  RUX1_TSAN="rux1_test_work rux1_test_engine rux1_engine_cases rux1_test_multcard rux1_test_relay"
  if cmake --build build-tsan -j"$BUILD_JOBS" --target $RUX1_TSAN; then
    for t in $RUX1_TSAN; do
      env "${TSAN_ENV[@]}" build-tsan/ruxlink/tests/"$t" || FAILED+=("tsan: $t")
    done
  else
    FAILED+=("tsan ruxlink: build failed")
  fi
  # The connection SDK's client core and interface: host threads against the race, close and frame threads.
  ZENTOA_TSAN="zt_test_qv_p2p_threads zt_test_qv_p2p zt_test_client_race zt_test_client_close"
  if cmake --build build-tsan -j"$BUILD_JOBS" --target $ZENTOA_TSAN; then
    for t in $ZENTOA_TSAN; do
      env "${TSAN_ENV[@]}" build-tsan/protocols/tests/"$t" || FAILED+=("tsan: $t")
    done
  else
    FAILED+=("tsan zentoa: build failed")
  fi
else
  FAILED+=("tsan: cmake configure failed")
fi

minutes=$((($(date +%s) - started) / 60))
echo
if [ ${#FAILED[@]} -eq 0 ]; then
  echo "test.sh: every build and suite passed (${minutes} min)"
  exit 0
fi
echo "test.sh: ${#FAILED[@]} failure(s) (${minutes} min):"
printf '  %s\n' "${FAILED[@]}"
exit 1
