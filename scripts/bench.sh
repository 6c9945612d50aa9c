#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (bench_*) it
# contains, or only those named as arguments (e.g. `scripts/bench.sh
# bench_ws_push "bench_rux2 --gen1"`). Each benchmark with goals ends with its
# goal table and exits non-zero when one is missed; this script ends with the
# list of missed goals of the whole run and of the benchmarks that did not run
# to their end, and exits non-zero when either list is not empty.
# BUILD_JOBS=N builds with N jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
need=()
# The HTTP benchmark compares the service with nginx under wrk.
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
# The RUX benchmarks compare with UDT.
[ -e /usr/include/udt/udt.h ] || need+=(libudt-dev)
# kmod loads tcp_bbr, the RUX benchmarks' TCP reference, where the kernel has it as a module.
command -v modprobe >/dev/null || need+=(kmod)
if [ ${#need[@]} -gt 0 ]; then
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" || exit 1
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build build-bench --target benchmarks -j"${BUILD_JOBS:-$(nproc)}" || exit 1

runs=()
if [ $# -gt 0 ]; then
  runs=("$@")
else
  while IFS= read -r b; do runs+=("$(basename "$b")"); done \
    < <(find build-bench/bench -type f -name 'bench_*' -perm -u+x | sort)
  # The first-generation RUX back end of the RUX2 benchmark.
  [ -x build-bench/bench/rux2/bench_rux2 ] && runs+=("bench_rux2 --gen1")
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
missed=()
failed=()
for run in "${runs[@]}"; do
  read -r -a argv <<<"$run"
  prog=$(find build-bench/bench -type f -name "${argv[0]}" -perm -u+x | head -1)
  if [ -z "$prog" ]; then
    failed+=("$run: not built")
    continue
  fi
  echo "== $run"
  log="$logs/out"
  "$prog" "${argv[@]:1}" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  while IFS= read -r line; do missed+=("${line#GOAL MISSED }"); done < <(grep '^GOAL MISSED ' "$log")
  # Exit 3 is a missed goal, already listed; anything else did not run to its end.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 3 ]; then failed+=("$run: exit status $rc"); fi
done

echo "== goals missed in this run (${#missed[@]})"
for m in "${missed[@]}"; do echo "  $m"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== benchmarks that did not run to their end (${#failed[@]})"
  for f in "${failed[@]}"; do echo "  $f"; done
fi
[ ${#missed[@]} -eq 0 ] && [ ${#failed[@]} -eq 0 ]
