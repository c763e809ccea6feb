#!/usr/bin/env bash
# Builds the merger (release) and starts it on the given entry file, in the
# current directory: that is where "merge.cpp" is written.
#   scripts/run.sh path/to/main.cpp
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 ENTRY_FILE" >&2
    exit 1
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/install-deps.sh" run
cmake -S "$repo" -B "$repo/build/service" -DCMAKE_BUILD_TYPE=Release -DMERGER_BUILD_TESTS=OFF >/dev/null
cmake --build "$repo/build/service" --target merger -j "$(nproc)"
exec "$repo/build/service/merger" "$1"
