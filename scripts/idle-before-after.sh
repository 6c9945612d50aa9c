#!/usr/bin/env bash
# An idle peer-to-peer library of each generation (16 sessions held, no data),
# an earlier commit's libraries and this tree's in turn, in one run:
#
#   scripts/idle-before-after.sh <earlier commit> [bench_p2p_idle options]
#   e.g. scripts/idle-before-after.sh b3b8193 --rounds 3 --seconds 20
#
# The earlier commit is checked out in a worktree of its own (IDLE_BEFORE_TREE,
# default ../<this folder>-before) and only its libraries and kx_client are
# built there (Release, build-before/); this tree's benchmark is built in
# build-bench/ as scripts/bench.sh does. Builds run on BUILD_CPUS (0-5) with
# BUILD_JOBS (6) jobs, the measurement on BENCH_CPUS (6,7). As root.
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: $0 <earlier commit> [bench_p2p_idle options]}
shift
here=$(pwd)
tree=${IDLE_BEFORE_TREE:-$here/../$(basename "$here")-before}
build_cpus=${BUILD_CPUS:-0-5}
jobs=${BUILD_JOBS:-6}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

if [ -d "$tree" ]; then
  git -C "$tree" checkout -q --detach "$before"
else
  git worktree add -q --detach "$tree" "$before"
fi
echo "earlier: $(git -C "$tree" log -1 --format='%h %s' | cut -c1-100)"
echo "now:     $(git log -1 --format='%h %s' | cut -c1-100)"
cmake -S "$tree" -B "$tree/build-before" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMS_BENCH=OFF "${launcher[@]}" >/dev/null
taskset -c "$build_cpus" cmake --build "$tree/build-before" --target kestrix zentoa kx_client -j"$jobs" >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
taskset -c "$build_cpus" cmake --build build-bench --target bench_p2p_idle -j"$jobs" >/dev/null

# Anything busy on the measuring CPUs skews the figures: say so.
cpus=${BENCH_CPUS:-6,7}
busy=$(ps -eo pid,psr,pcpu,comm --sort=-pcpu --no-headers |
  awk -v cpus=",$cpus," 'index(cpus, "," $2 ",") && $3 > 5')
[ -n "$busy" ] && printf 'busy on CPUs %s:\n%s\n' "$cpus" "$busy"
exec taskset -c "$cpus" build-bench/bench/p2p/bench_p2p_idle --before "$tree/build-before" "$@"
