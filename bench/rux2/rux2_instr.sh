#!/usr/bin/env bash
# Instructions per MiB and per 64-byte round trip of a RUX2 stream, both ends
# counted under callgrind over loopback. Instruction counts do not depend on
# the host's load, unlike CPU time. Each figure is the difference of two runs
# (8 and 40 MiB; 200 and 1000 round trips), which cancels start-up and connect.
#
#   bench/rux2/rux2_instr.sh [RUXPEER] [OUTDIR]
#
# RUXPEER defaults to build-rel/tools/ruxpeer/ruxpeer (a Release build with -g
# shows function names to callgrind_annotate). The callgrind files stay in
# OUTDIR (default a new temporary folder). What the engine does per second
# (its timer) counts as well, and callgrind runs the ends some fifty times
# slower than the hardware: time-driven work weighs more here than natively.
set -euo pipefail
cd "$(dirname "$0")/../.."
PEER=${1:-build-rel/tools/ruxpeer/ruxpeer}
OUT=${2:-$(mktemp -d)}
VG=(valgrind --tool=callgrind --dump-instr=no)

total() { awk '/^(summary|totals):/ {print $2; exit}' "$1"; }

# run TAG LISTEN-ARGS -- CONNECT-ARGS: answers the instructions of both ends.
run() {
  local tag=$1 largs=$2 cargs=$3 d="$OUT/$1"
  mkdir -p "$d"
  # shellcheck disable=SC2086
  "${VG[@]}" --callgrind-out-file="$d/l.cg" "$PEER" listen --bind 127.0.0.1:0 $largs --timeout-s 300 \
    >"$d/l.out" 2>"$d/l.err" &
  local lp=$! port=""
  for _ in $(seq 1 300); do
    port=$(awk '/^READY/ {print $2; exit}' "$d/l.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.2
  done
  [ -n "$port" ] || { kill "$lp"; echo "listener of $tag did not start" >&2; exit 1; }
  # shellcheck disable=SC2086
  "${VG[@]}" --callgrind-out-file="$d/c.cg" "$PEER" connect --to "127.0.0.1:$port" $cargs --timeout-s 300 \
    >"$d/c.out" 2>"$d/c.err"
  wait "$lp"
  grep -h -o 'resends=[0-9]*' "$d/c.out" | sed "s/^/$tag /" >&2 || true
  echo $(($(total "$d/l.cg") + $(total "$d/c.cg")))
}

b8=$(run b8 "--no-hash" "--bytes 8388608 --no-hash")
b40=$(run b40 "--no-hash" "--bytes 41943040 --no-hash")
p200=$(run p200 "--echo" "--pingpong 200")
p1000=$(run p1000 "--echo" "--pingpong 1000")
echo "instructions, both ends: 8 MiB $b8, 40 MiB $b40, 200 round trips $p200, 1000 round trips $p1000"
echo "per MiB: $(((b40 - b8) / 32))  per round trip: $(((p1000 - p200) / 800))  (files in $OUT)"
