#!/usr/bin/env bash
# The test command's ending, with one test made to fail on purpose (the
# test reads MERGER_TEST_MUST_FAIL) and without: it always ends with the
# count line, names what failed and the logs to read, and its status says
# whether all passed.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
test_name='^Merge\.BuildsTheWorkedExample$'
problems=0

expect_line() {
    local output=$1 line=$2
    if ! grep -q -F -x -- "$line" <<<"$output"; then
        echo "test command ending: no line '$line' in:" >&2
        echo "$output" >&2
        problems=$((problems + 1))
    fi
}

output=$(MERGER_TEST_MUST_FAIL=1 "$repo/scripts/test.sh" --quick --only "$test_name" 2>&1)
status=$?
if [ "$status" -eq 0 ]; then
    echo "test command ending: a failing test ended with status 0" >&2
    problems=$((problems + 1))
fi
expect_line "$output" "tests: 0 passed, 1 failed, 0 skipped"
expect_line "$output" "  release: Merge.BuildsTheWorkedExample"
expect_line "$output" "  $repo/build/release/ctest.log"
[ "$(tail -n 1 <<<"$output")" = "tests: 0 passed, 1 failed, 0 skipped" ] ||
    { echo "test command ending: the count is not the last line" >&2; problems=$((problems + 1)); }

output=$("$repo/scripts/test.sh" --quick --only "$test_name" 2>&1)
status=$?
[ "$status" -eq 0 ] || { echo "test command ending: a passing test ended with status $status" >&2; problems=$((problems + 1)); }
expect_line "$output" "tests: 1 passed, 0 failed, 0 skipped"

[ "$problems" -eq 0 ] && echo "test command ending: counted and reported as it should"
exit $((problems > 0))
