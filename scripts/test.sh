#!/usr/bin/env bash
# Builds and runs every test: the suite in a release build, its connection
# bounds' tests again in a build with hidden symbols and link-time
# optimization, the suite under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, then each fuzzer for
# a bounded time. Any failure or sanitizer report fails.
#   scripts/test.sh              everything
#   scripts/test.sh --quick      the release build only
#   scripts/test.sh --verbose    the compilers', ctest's and fuzzers' output too
#   scripts/test.sh --only RE    only the release tests whose names match RE
# It prints a line per suite and per fuzzer, then the count. Each step's
# output goes to a log under build/, shown (its failing part) when it fails.
# The builds run side by side; the release tests, which time and weigh the
# service, run alone; then the AddressSanitizer suite beside the fuzzers, and
# the ThreadSanitizer suite alone. Nothing is written outside build/ but the tests' temporary
# directories, which they remove.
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
[ -n "$only" ] && quick=true

if $quick; then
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

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/sanitizers/tsan.supp"

declare -A suite_flags=(
    [release]="-DCMAKE_BUILD_TYPE=Release -DMERGER_BUILD_TESTS=ON -DMERGER_BUILD_BENCH=ON"
    [asan]="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=ON -DMERGER_SANITIZE=address,undefined"
    [tsan]="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=ON -DMERGER_SANITIZE=thread"
    [fuzz]="-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERGER_BUILD_TESTS=OFF -DMERGER_BUILD_FUZZ=ON"
    # Built with its symbols hidden and link-time optimization, where the
    # connection bounds must hold all the same: only their tests run there.
    [hidden]="-DCMAKE_BUILD_TYPE=Release -DMERGER_BUILD_TESTS=ON -DCMAKE_CXX_VISIBILITY_PRESET=hidden -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON"
)
declare -A suite_tests=([hidden]='ConnectionGate|Capacity')
fuzzers=(directive:64 lines:4096 range:64)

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

finish() {
    cat "$skips_file"
    if [ ${#failures[@]} -gt 0 ]; then
        echo "failed:"
        printf '  %s\n' "${failures[@]}"
        echo "logs to read:"
        printf '  %s\n' "${logs[@]}"
    fi
    echo "tests: $passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ] && [ ${#failures[@]} -eq 0 ]
    exit $?
}

build() {
    local name=$1
    local dir="$repo/build/$name"
    local targets=() target
    if [ "$name" = fuzz ]; then
        targets=(--target)
        for target in "${fuzzers[@]}"; do
            targets+=("fuzz_${target%%:*}")
        done
    elif [ "$name" = hidden ]; then
        targets=(--target merger connections_tests capacity_tests)
    fi
    mkdir -p "$dir"
    # $4, the targets, and the flags are split into words on purpose.
    # shellcheck disable=SC2086
    logged "$dir/build.log" bash -c 'cmake -S "$1" -B "$2" "${@:5}" && cmake --build "$2" -j "$3" $4' \
        build "$repo" "$dir" "$jobs" "${targets[*]}" ${suite_flags[$name]}
}

# Builds the suites named, side by side; stops at the first that fails.
build_all() {
    local name pids=() names=()
    for name in "$@"; do
        echo "$name: building (log: build/$name/build.log)"
        build "$name" &
        pids+=($!)
        names+=("$name")
    done
    local i broken=false
    for i in "${!pids[@]}"; do
        if ! wait "${pids[$i]}"; then
            name=${names[$i]}
            show_failure "$repo/build/$name/build.log"
            failures+=("the $name build")
            logs+=("$repo/build/$name/build.log")
            broken=true
        fi
    done
    $broken && finish
}

# Runs a suite's tests and writes what came of them to build/NAME/result:
# passed, failed and skipped counts, then a failed test's name a line.
test_suite() {
    local name=$1
    local dir="$repo/build/$name"
    local filter=()
    [ -n "$only" ] && filter=(-R "$only")
    [ -n "${suite_tests[$name]:-}" ] && filter=(-R "${suite_tests[$name]}")
    local start=$SECONDS
    (cd "$dir" && logged "$dir/ctest.log" ctest --output-on-failure --no-tests=error -j "$jobs" "${filter[@]}")
    local summary ran ran_failed skips
    summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$dir/ctest.log" | tail -n 1)
    ran=$(sed -n 's/.* out of \([0-9]*\).*/\1/p' <<<"$summary")
    ran_failed=$(sed -n 's/.*passed, \([0-9]*\) tests\{0,1\} failed.*/\1/p' <<<"$summary")
    skips=$(grep -c '(Skipped)$' "$dir/ctest.log" || true)
    ran=${ran:-0}
    ran_failed=${ran_failed:-0}
    {
        echo "$((ran - ran_failed - skips)) $ran_failed $skips $((SECONDS - start))"
        sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Child aborted\|Exception\|Not Run\).*/\1/p' "$dir/ctest.log"
        [ "$ran" -eq 0 ] && echo "no test ran"
    } >"$dir/result"
}

fuzz() {
    local target=$1
    local name=${target%%:*}
    local dir="$repo/build/fuzz"
    local corpus="$dir/corpus-$name"
    mkdir -p "$corpus"
    # The fuzzers run in the build directory, where they keep their corpora
    # and any crash they find.
    (cd "$dir" && logged "$dir/fuzz-$name.log" "$dir/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" \
        -max_len="${target##*:}" "$corpus" "$repo/fuzz/seeds/$name")
    echo $? >"$dir/result-$name"
}

# Adds up a suite's result and says it in one line.
report_suite() {
    local name=$1
    local dir="$repo/build/$name"
    local counts
    counts=$(head -n 1 "$dir/result")
    read -r suite_passed suite_failed suite_skipped seconds <<<"$counts"
    passed=$((passed + suite_passed))
    failed=$((failed + suite_failed))
    skipped=$((skipped + suite_skipped))
    echo "$name: $suite_passed passed, $suite_failed failed, $suite_skipped skipped in $seconds s (log: build/$name/ctest.log)"
    # ctest shows a skipped test as "(Skipped)" alone; the reason the test
    # gave is in its output, which ctest keeps in its log.
    if [ -f "$dir/Testing/Temporary/LastTest.log" ]; then
        awk -v suite="$name" '
            / Skipped$/ { getline reason; next }
            /^\[  SKIPPED \] / { if (reason != "") print "skipped (" suite "): " $4 ": " reason; reason = "" }
        ' "$dir/Testing/Temporary/LastTest.log" >>"$skips_file"
    fi
    local test bad=false
    while read -r test; do
        failures+=("$name: $test")
        bad=true
        [ "$test" = "no test ran" ] && failed=$((failed + 1))
    done < <(tail -n +2 "$dir/result")
    if $bad; then
        # What the failed tests said, not all of their output.
        grep -E -A 4 ': Failure$|^==[0-9]+==ERROR|WARNING: ThreadSanitizer' "$dir/ctest.log" | head -n 40
        logs+=("$dir/ctest.log" "$dir/Testing/Temporary/LastTest.log")
    fi
}

report_fuzzer() {
    local name=${1%%:*}
    local log="$repo/build/fuzz/fuzz-$name.log"
    if [ "$(cat "$repo/build/fuzz/result-$name")" = 0 ]; then
        passed=$((passed + 1))
        echo "fuzzer $name: ${fuzz_seconds} s, nothing found (log: build/fuzz/fuzz-$name.log)"
    else
        failed=$((failed + 1))
        tail -n 30 "$log"
        failures+=("fuzzer $name")
        logs+=("$log")
    fi
}

if $quick; then
    build_all release
    echo "release: testing"
    test_suite release
    report_suite release
    finish
fi

build_all release asan tsan fuzz hidden
echo "release: testing, alone"
test_suite release
report_suite release
[ ${#failures[@]} -eq 0 ] || finish
echo "hidden: testing the connection bounds, alone"
test_suite hidden
report_suite hidden

# The fuzzers take a core each; ThreadSanitizer's suite, the slowest and the
# one most bent by load, gets the machine to itself.
echo "asan and fuzzers: testing side by side"
pids=()
test_suite asan &
pids+=($!)
for target in "${fuzzers[@]}"; do
    fuzz "$target" &
    pids+=($!)
done
wait "${pids[@]}"
report_suite asan
for target in "${fuzzers[@]}"; do
    report_fuzzer "$target"
done
echo "tsan: testing"
test_suite tsan
report_suite tsan
finish
