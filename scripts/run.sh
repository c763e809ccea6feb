#!/usr/bin/env bash
# Builds the merger (release) and starts it on the given entry file, in the
# current directory: that is where "merge.cpp" is written. Its arguments are
# the merger's own, include folders among them.
#   scripts/run.sh path/to/main.cpp
#   scripts/run.sh -I lib main.cpp
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 [-I DIR]... ENTRY_FILE" >&2
    exit 1
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/install-deps.sh" run
# One line while it builds; the compiler's whole output only if it fails.
# build/ is made here too: with every package present, nothing made it yet.
mkdir -p "$repo/build"
log="$repo/build/service-build.log"
echo "Building merger in build/service"
if ! { cmake -S "$repo" -B "$repo/build/service" -DCMAKE_BUILD_TYPE=Release -DMERGER_BUILD_TESTS=OFF &&
    cmake --build "$repo/build/service" --target merger -j "$(nproc)"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "The build failed; its output above is also in $log" >&2
    exit 1
fi
exec "$repo/build/service/merger" "$@"
