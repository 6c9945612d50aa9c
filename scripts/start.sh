#!/usr/bin/env bash
# Builds everything and starts the local service in the foreground. Once its
# servers are up, the service prints where it listens (HTTP control, live and
# playback WebSocket addresses) and the log file it writes; Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [ -x build/service/mirelo ]; then
  echo "Starting build/service/mirelo ..."
  exec build/service/mirelo
fi
echo "Built every library under build/. The service program does not exist yet; nothing to start."
