#!/usr/bin/env bash
# Builds and runs every test: the suite in a release build, again under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then each fuzzer for a bounded time. Any failure or sanitizer report fails.
#   scripts/test.sh              everything
#   scripts/test.sh --quick      the release build only
#   scripts/test.sh --verbose    the compilers', ctest's and fuzzers' output too
#   scripts/test.sh --only RE    only the tests whose names match RE (ctest -R)
# It prints a line per suite and per fuzzer, then the count. Each step's
# output goes to a log under build/, shown (its failing part) when it fails.
# Nothing is written outside build/ but the tests' temporary directories,
# which they remove.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
quick=false
verbose=false
only=
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=true ;;
        --verbose) verbose=true ;;
        --only)
            only=${2:?--only takes a regular expression}
            shift
            ;;
        *)
            echo "usage: $0 [--quick] [--verbose] [--only REGEX]" >&2
            exit 2
            ;;
    esac
    shift
done

if $quick || [ -n "$only" ]; then
    "$repo/scripts/install-deps.sh" quick || exit 1
else
    "$repo/scripts/install-deps.sh" test || exit 1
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
failed=0
skipped=0
failures=()
logs=()
skips_file=$(mktemp)
trap 'rm -f "$skips_file"' EXIT

# Runs a command with its output in a log, or on the terminal too with
# --verbose.
logged() {
    local log=$1
    shift
    if $verbose; then
        "$@" 2>&1 | tee "$log"
    else
        "$@" >"$log" 2>&1
    fi
}

# The part of a log that says what went wrong: its error lines, or its end.
show_failure() {
    local log=$1
    if grep -q -E 'error|Error|ERROR' "$log"; then
        grep -E -m 30 'error|Error|ERROR' "$log"
    else
        tail -n 30 "$log"
    fi
}

report() {
    cat "$skips_file"
    if [ ${#failures[@]} -gt 0 ]; then
        echo "failed:"
        printf '  %s\n' "${failures[@]}"
        echo "logs to read:"
        printf '  %s\n' "${logs[@]}"
    fi
    echo "tests: $passed passed, $failed failed, $skipped skipped"
}

finish() {
    report
    [ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
    exit $?
}

run_suite() {
    local name=$1
    shift
    local dir="$repo/build/$name"
    mkdir -p "$dir"
    local start=$SECONDS
    echo "$name: building and testing (logs: build/$name/build.log, build/$name/ctest.log)"
    if ! logged "$dir/build.log" bash -c 'cmake -S "$1" -B "$2" "${@:4}" && cmake --build "$2" -j "$3"' \
        build "$repo" "$dir" "$jobs" "$@"; then
        show_failure "$dir/build.log"
        failures+=("the $name build")
        logs+=("$dir/build.log")
        finish
    fi
    local filter=()
    [ -n "$only" ] && filter=(-R "$only")
    # Tests that measure latency or memory run on their own (RUN_SERIAL).
    (cd "$dir" && logged "$dir/ctest.log" ctest --output-on-failure --no-tests=error -j "$jobs" "${filter[@]}")
    local ran ran_failed skips
    ran=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' "$dir/ctest.log" | tail -n 1)
    ran_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log" | tail -n 1)
    skips=$(grep -c '(Skipped)$' "$dir/ctest.log" || true)
    ran=${ran:-0}
    ran_failed=${ran_failed:-0}
    passed=$((passed + ran - ran_failed - skips))
    failed=$((failed + ran_failed))
    skipped=$((skipped + skips))
    # ctest shows a skipped test as "(Skipped)" alone; the reason the test
    # gave is in its output, which ctest keeps in its log.
    if [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
        awk -v suite="$name" '
            / Skipped$/ { getline reason; next }
            /^\[  SKIPPED \] / { if (reason != "") print "skipped (" suite "): " $4 ": " reason; reason = "" }
        ' "$dir/Testing/Temporary/LastTest.log" >>"$skips_file"
    fi
    echo "$name: $((ran - ran_failed - skips)) passed, $ran_failed failed, $skips skipped in $((SECONDS - start)) s"
    if [ "$ran_failed" -gt 0 ] || [ "$ran" -eq 0 ]; then
        while read -r test; do
            failures+=("$name: $test")
        done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Child aborted\|Exception\|Not Run\).*/\1/p' "$dir/ctest.log")
        [ "$ran" -eq 0 ] && failures+=("$name: no test ran")
        [ "$ran" -eq 0 ] && failed=$((failed + 1))
        # What the failed tests said, not all of their output.
        grep -E -A 4 ': Failure$|^==[0-9]+==ERROR|WARNING: ThreadSanitizer' "$dir/ctest.log" | head -n 40
        logs+=("$dir/ctest.log" "$dir/Testing/Temporary/LastTest.log")
        finish
    fi
}

run_suite release -DCMAKE_BUILD_TYPE=Release -DMERGER_BUILD_TESTS=ON -DMERGER_BUILD_BENCH=ON
if $quick || [ -n "$only" ]; then
    finish
fi

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/sanitizers/tsan.supp"
run_suite asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=ON -DMERGER_SANITIZE=address,undefined
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=ON -DMERGER_SANITIZE=thread

fuzz_dir="$repo/build/fuzz"
mkdir -p "$fuzz_dir"
echo "fuzzers: building (log: build/fuzz/build.log)"
if ! logged "$fuzz_dir/build.log" bash -c 'cmake -S "$1" -B "$2" -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=OFF -DMERGER_BUILD_FUZZ=ON &&
        cmake --build "$2" -j "$3" --target fuzz_directive fuzz_lines fuzz_range' build "$repo" "$fuzz_dir" "$jobs"; then
    show_failure "$fuzz_dir/build.log"
    failures+=("the fuzzers' build")
    logs+=("$fuzz_dir/build.log")
    finish
fi
# The directive fuzzer compares against std::regex, which recurses per byte:
# its inputs stay short. The fuzzers run in the build directory, where they
# keep their corpora and any crash they find.
for target in directive:64 lines:4096 range:64; do
    name=${target%%:*}
    corpus="$fuzz_dir/corpus-$name"
    mkdir -p "$corpus"
    log="$fuzz_dir/fuzz-$name.log"
    if (cd "$fuzz_dir" && logged "$log" "$fuzz_dir/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" \
        -max_len="${target##*:}" "$corpus" "$repo/fuzz/seeds/$name"); then
        passed=$((passed + 1))
        echo "fuzzer $name: ${fuzz_seconds} s, nothing found (log: build/fuzz/fuzz-$name.log)"
    else
        failed=$((failed + 1))
        tail -n 30 "$log"
        failures+=("fuzzer $name")
        logs+=("$log")
        finish
    fi
done
finish
