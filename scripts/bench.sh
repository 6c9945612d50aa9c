#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (bench_*) it contains.
set -euo pipefail
cd "$(dirname "$0")/.."
# The HTTP benchmark compares the service with nginx under wrk.
if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq wrk nginx
fi
# The RUX2 benchmark compares with UDT.
if [ ! -e /usr/include/udt/udt.h ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libudt-dev
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)"
status=0
while IFS= read -r b; do
  echo "== $(basename "$b")"
  "$b" || status=1
done < <(find build-bench/bench -type f -name 'bench_*' -perm -u+x | sort)
# The first-generation RUX back end of the RUX2 benchmark.
if [ -x build-bench/bench/rux2/bench_rux2 ]; then
  echo "== bench_rux2 --gen1"
  build-bench/bench/rux2/bench_rux2 --gen1 || status=1
fi
exit $status
