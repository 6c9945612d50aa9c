#!/usr/bin/env bash
# Builds everything and starts the local service in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/service/mirelo ]; then
  exec build/service/mirelo
fi
echo "Built every library under build/. The service program does not exist yet; nothing to start."
