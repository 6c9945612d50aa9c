#!/usr/bin/env bash
# Builds the tree twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs the whole test suite in both builds. The sanitizer build compiles, at
# a lower priority, while the plain suite runs (its tests mostly wait on peers).
# With --tsan it then builds the peer-to-peer library, the AV layer, the
# first-generation RUX work model and the connection SDK's client under
# ThreadSanitizer and runs their tests.
# A failing build or suite does not stop the later ones: every failure is listed at
# the end, and the status is non-zero when there was any.
set -uo pipefail
cd "$(dirname "$0")/.."
TSAN=0
case "${1:-}" in
--tsan) TSAN=1 ;;
"") ;;
*) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
esac
JOBS=$(nproc)
BUILD_JOBS=${BUILD_JOBS:-$JOBS}  # a shared machine may build with fewer
# Many tests spend their time waiting on the network, timers or child
# processes: where no build runs beside them, more of them than cores keep the
# cores busy. Beside the sanitizer build the plain suite keeps to one a core,
# leaving the build the cores the tests leave idle.
CTEST_JOBS=${CTEST_JOBS:-$((JOBS * 3 / 2))}
./scripts/check-format.sh || exit 1

FAILED=()
started=$(date +%s)
# Where the run's time went, for a run that comes close to CI's limit.
stage() { echo "test.sh: $1 at $(($(date +%s) - started)) s"; }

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
  local label=$1 dir=$2 jobs=$3
  shift 3
  rm -f "$dir"/Testing/Temporary/LastTestsFailed.log
  if ! (cd "$dir" && env "$@" ctest --output-on-failure -j"$jobs" --timeout 300); then
    note_failed_tests "$label" "$dir"
  fi
}

configure() {
  local dir=$1 label=$2 gen=()
  shift 2
  # Ninja starts a target's compiles before the libraries it links are built,
  # and has no per-target dependency scan: the two builds finish minutes
  # sooner. A tree configured before keeps its generator.
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
  cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null || {
    FAILED+=("$label: cmake configure failed")
    return 1
  }
}

# Both trees are configured first. The sanitizer build starts at once at a
# lower priority: it takes the cores the plain build leaves idle (its links and
# test discovery), then those the plain suite leaves while it waits on peers.
plain_conf=0 asan_conf=0 plain_built=0 asan_built=0 asan_pid=
# The benchmarks build in their own Release tree (scripts/bench.sh).
configure build plain -DCMS_BENCH=OFF && plain_conf=1
configure build-asan asan -DCMS_SANITIZE=ON -DCMS_BENCH=OFF && asan_conf=1
if [ "$asan_conf" -eq 1 ]; then
  nice -n "${ASAN_BUILD_NICE:-10}" cmake --build build-asan -j"$BUILD_JOBS" >build-asan/build.log 2>&1 &
  asan_pid=$!
fi
if [ "$plain_conf" -eq 1 ]; then
  if cmake --build build -j"$BUILD_JOBS"; then plain_built=1; else FAILED+=("plain: build failed"); fi
fi
stage "plain build done"
[ "$plain_built" -eq 1 ] && run_ctest plain build "$JOBS"
stage "plain suite done"
if [ -n "$asan_pid" ]; then
  if wait "$asan_pid"; then
    asan_built=1
  else
    tail -50 build-asan/build.log
    FAILED+=("asan: build failed (build-asan/build.log)")
  fi
fi

if [ "$asan_built" -eq 1 ]; then
  # The sanitizer build's first run starts its longest tests first too, by
  # the plain run's times.
  mkdir -p build-asan/Testing/Temporary
  [ -s build-asan/Testing/Temporary/CTestCostData.txt ] ||
    cp build/Testing/Temporary/CTestCostData.txt build-asan/Testing/Temporary/ 2>/dev/null
  stage "sanitizer build done"
  run_ctest asan build-asan "$CTEST_JOBS" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  stage "sanitizer suite done"
fi

TSAN_ENV=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)
if [ "$TSAN" -eq 0 ]; then
  :
elif cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMS_TSAN=ON >/dev/null; then
  for dir in p2p service/avapi/tests; do
    if cmake --build build-tsan/"$dir" -j"$BUILD_JOBS"; then
      run_ctest "tsan $dir" build-tsan/"$dir" "$CTEST_JOBS" "${TSAN_ENV[@]}"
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
