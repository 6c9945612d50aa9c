#!/usr/bin/env bash
# Runs the plain suite on a busy machine: a CPU hog on every core, and ctest with
# as many jobs as there are cores. Run it before every submission.
#
#   ./scripts/test-under-load.sh [--repeat N] [--whole] [-- ctest arguments]
#
#   --repeat N   run the suite N times, each under load (default 1); every round is
#                reported (date, load average, duration, failed tests)
#   --whole      run ./scripts/test.sh --tsan (every build and suite) under load instead
#   --hogs N     number of CPU hogs (default: the number of cores)
#   -- ARGS      passed on to ctest, e.g. -- -R LiveService -E Rux1
#   BUILD_JOBS=N in the environment builds with N jobs (default: the cores)
#
# The hogs are plain busy loops at normal priority; each ends by itself once this
# script is gone. The status is non-zero when any round failed.
set -uo pipefail
cd "$(dirname "$0")/.."
CORES=$(nproc)
REPEAT=1
WHOLE=0
HOGS=$CORES
CTEST_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
  --repeat) REPEAT=$2; shift 2 ;;
  --whole) WHOLE=1; shift ;;
  --hogs) HOGS=$2; shift 2 ;;
  --) shift; CTEST_ARGS=("$@"); break ;;
  *) echo "usage: $0 [--repeat N] [--whole] [--hogs N] [-- ctest arguments]" >&2; exit 2 ;;
  esac
done

HOG_PIDS=()
start_hogs() {
  local i
  for ((i = 0; i < HOGS; i++)); do
    # Spins while this script lives; a batch of empty rounds between looks.
    bash -c 'while kill -0 '$$' 2>/dev/null; do for ((j = 0; j < 200000; j++)); do :; done; done' &
    HOG_PIDS+=($!)
  done
}
stop_hogs() {
  local p
  for p in "${HOG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${HOG_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  HOG_PIDS=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }

if [ "$WHOLE" -eq 0 ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
  cmake --build build -j"${BUILD_JOBS:-$CORES}" || exit 1
fi

SUMMARY=()
status=0
for ((round = 1; round <= REPEAT; round++)); do
  start_hogs
  sleep 5  # the load average begins to show the hogs
  begin=$(date +%s)
  when=$(date '+%F %T')
  load_before=$(load)
  failed=""
  if [ "$WHOLE" -eq 1 ]; then
    # Beside the hogs a lowered sanitizer build would get almost no CPU time.
    ASAN_BUILD_NICE=0 ./scripts/test.sh --tsan 2>&1 | tee /tmp/test-under-load.$$.log
    rc=${PIPESTATUS[0]}
    [ "$rc" -ne 0 ] && failed=$(sed -n '/failure(s)/,$p' /tmp/test-under-load.$$.log | tail -n +2 | tr -s ' ' | paste -sd';' -)
    rm -f /tmp/test-under-load.$$.log
  else
    rm -f build/Testing/Temporary/LastTestsFailed.log
    (cd build && ctest --output-on-failure -j"$CORES" --timeout 600 "${CTEST_ARGS[@]}")
    rc=$?
    if [ "$rc" -ne 0 ]; then
      failed=$(cut -d: -f2- build/Testing/Temporary/LastTestsFailed.log 2>/dev/null | paste -sd' ' -)
      [ -n "$failed" ] || failed="(ctest status $rc)"
    fi
  fi
  load_after=$(load)
  stop_hogs
  secs=$(($(date +%s) - begin))
  line="round $round/$REPEAT: $when, $HOGS hogs, load $load_before -> $load_after, $((secs / 60)) min $((secs % 60)) s"
  if [ "$rc" -eq 0 ]; then
    line="$line, passed"
  else
    line="$line, FAILED: $failed"
    status=1
  fi
  SUMMARY+=("$line")
  echo "$line"
done

echo
printf '%s\n' "${SUMMARY[@]}"
exit $status
