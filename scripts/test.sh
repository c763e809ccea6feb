#!/usr/bin/env bash
# Builds and runs every test: the suite in a release build, again under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then each fuzzer for a bounded time. Any failure or sanitizer report fails.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the release build only
# Nothing is written outside build/ but the tests' temporary directories,
# which they remove.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
quick=false
[ "${1:-}" = "--quick" ] && quick=true

if $quick; then
    "$repo/scripts/install-deps.sh" quick
else
    "$repo/scripts/install-deps.sh" test
fi

# The end-to-end tests start servers on port 8080, each test in a network
# namespace of its own. Without one, a service already on the port would
# answer in their place.
if ! unshare --net true 2>/dev/null && ! unshare --user --net true 2>/dev/null &&
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; then
    echo "port 8080 is taken, and this machine gives the tests no network namespace of their own: stop the service on port 8080, or run the tests as root" >&2
    exit 1
fi

passed=0
skipped=0
summary=$(mktemp)
skips_file=$(mktemp)
trap 'rm -f "$summary" "$skips_file"' EXIT

run_suite() {
    local name=$1
    shift
    local dir="$repo/build/$name"
    echo "=== $name build"
    cmake -S "$repo" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== $name tests"
    # Tests that measure latency or memory run on their own (RUN_SERIAL).
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs") | tee "$summary"
    # set -o pipefail has already stopped the script if any test failed.
    local ran
    ran=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary")
    local skips
    skips=$(grep -c '(Skipped)$' "$summary" || true)
    passed=$((passed + ${ran:-0} - skips))
    skipped=$((skipped + skips))
    # ctest shows a skipped test as "(Skipped)" alone; the reason the test
    # gave is in its output, which ctest keeps in its log.
    awk -v suite="$name" '
        / Skipped$/ { getline reason; next }
        /^\[  SKIPPED \] / { if (reason != "") print "skipped (" suite "): " $4 ": " reason; reason = "" }
    ' "$dir/Testing/Temporary/LastTest.log" >>"$skips_file"
}

run_suite release -DCMAKE_BUILD_TYPE=Release -DMERGER_BUILD_TESTS=ON -DMERGER_BUILD_BENCH=ON
if $quick; then
    cat "$skips_file"
    echo "tests: $passed passed, 0 failed, $skipped skipped"
    exit 0
fi

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/sanitizers/tsan.supp"
run_suite asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=ON -DMERGER_SANITIZE=address,undefined
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=ON -DMERGER_SANITIZE=thread

echo "=== fuzzers (${fuzz_seconds}s each)"
fuzz_dir="$repo/build/fuzz"
cmake -S "$repo" -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMERGER_BUILD_TESTS=OFF -DMERGER_BUILD_FUZZ=ON >/dev/null
cmake --build "$fuzz_dir" -j "$jobs" --target fuzz_directive fuzz_lines
# The directive fuzzer compares against std::regex, which recurses per byte:
# its inputs stay short. The fuzzers run in the build directory, where they
# keep their corpora and any crash they find.
for target in directive:64 lines:4096; do
    name=${target%%:*}
    corpus="$fuzz_dir/corpus-$name"
    mkdir -p "$corpus"
    (cd "$fuzz_dir" && "$fuzz_dir/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" \
        -max_len="${target##*:}" "$corpus" "$repo/fuzz/seeds/$name")
    passed=$((passed + 1))
done
cat "$skips_file"
echo "tests: $passed passed, 0 failed, $skipped skipped"
