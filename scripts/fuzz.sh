#!/usr/bin/env bash
# Builds the libFuzzer targets of the receive paths of both peer-to-peer
# libraries (kx_fuzz_receive, zt2_fuzz_receive) with clang in build-fuzz/,
# and with "run [seconds]" runs them side by side for that long (600 by
# default), each on its own corpus under build-fuzz/corpus/. Not part of the
# test run. The targets need root: each enters a network namespace of its own,
# so what a fuzzed message makes a library send reaches no other host.
#   scripts/fuzz.sh            build only
#   scripts/fuzz.sh run 600    build, then fuzz each target for 600 s
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang is not installed (apt-get install clang); nothing built"
  exit 0
fi
BUILD=${FUZZ_BUILD:-build-fuzz}
JOBS=${BUILD_JOBS:-$(nproc)}
TARGETS=(kx_fuzz_receive zt2_fuzz_receive)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
gen=()
if [ ! -f "$BUILD/CMakeCache.txt" ] && command -v ninja >/dev/null; then gen=(-G Ninja); fi
cmake -S . -B "$BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DCMS_FUZZ=ON -DCMS_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target "${TARGETS[@]}"
[ "${1:-}" = run ] || exit 0

seconds=${2:-600}
pids=()
for t in "${TARGETS[@]}"; do
  bin=$(find "$BUILD" -name "$t" -type f -perm -u+x | head -n 1)
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  # The target writes its seed messages into an empty corpus.
  CMS_FUZZ_SEEDS="$corpus" "$bin" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$BUILD/$t-" "$corpus" >"$BUILD/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz.sh: ${TARGETS[$i]} found a fault (see $BUILD/${TARGETS[$i]}.log)"
    status=1
  fi
  grep -E "^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)" "$BUILD/${TARGETS[$i]}.log" |
    sed "s/^/${TARGETS[$i]}: /" || true
done
exit $status
