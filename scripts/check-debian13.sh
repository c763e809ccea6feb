#!/usr/bin/env bash
# Proves the README's two commands on Debian 13 from a Debian 12 (or 13)
# machine: builds a fresh Debian 13 root with debootstrap, clones this
# repository's committed state into it, and there
#   1. starts the service with the README's run command on a tiny tree and
#      checks its answer with curl;
#   2. runs the quick form of the README's test command.
# The two run side by side, each in a network namespace of its own, so that
# neither meets the other or anything on the machine's port 8080. The
# packages they need are installed first, by the same script they call,
# while the root still has the network.
#   scripts/check-debian13.sh [WORK_DIR]      (needs root, or sudo)
#   scripts/check-debian13.sh --prepare [WORK_DIR]
# --prepare only builds the root and installs the packages (the part that
# needs the network and little processor), so that it can run beside other
# work; the check that follows then starts from there.
# The mirror is the machine's own Debian mirror, read from its apt sources.
# CHECK_RELEASE=bookworm checks a fresh Debian 12 root the same way.
# Each command must say what it did in fewer than 40 lines.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi
prepare_only=false
if [ "${1:-}" = --prepare ]; then
    prepare_only=true
    shift
fi
release=${CHECK_RELEASE:-trixie}
work=${1:-$repo/build/debian-$release}
root="$work/root"

# The URI that the machine's apt sources give for its own release's main
# suite: one-line sources.list entries, then deb822 .sources files.
debian_mirror() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk -v suite="$codename" '
            $1 == "deb" {
                i = 2
                if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) == suite) { print $i; exit }
            }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk -v suite="$codename" '
            /^[ \t]*$/ { if (found && uri != "") { print uri; exit } uri = ""; found = 0; next }
            tolower($1) == "uris:" { uri = $2 }
            tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
            END { if (found && uri != "") print uri }' "$file"
    done
}

mirror=$(debian_mirror | head -n 1)
if [ -z "$mirror" ]; then
    echo "no Debian mirror found in the machine's apt sources" >&2
    exit 1
fi
"$repo/scripts/install-deps.sh" run >/dev/null
for tool in debootstrap:debootstrap ip:iproute2; do
    if ! command -v "${tool%%:*}" >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${tool#*:}"
    fi
done

mounted=()
cleanup() {
    local point
    for point in "${mounted[@]}"; do
        umount -l "$point" 2>/dev/null || true
    done
}
trap cleanup EXIT

start=$(date +%s)
if [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "=== Debian $release root from $mirror"
    rm -rf "$root"
    mkdir -p "$work"
    debootstrap --variant=minbase --include=git,ca-certificates "$release" "$root" "$mirror" \
        >"$work/debootstrap.log" || { tail -n 20 "$work/debootstrap.log"; exit 1; }
fi
for point in proc sys dev; do
    mkdir -p "$root/$point"
    mount --rbind "/$point" "$root/$point"
    mount --make-rslave "$root/$point"
    mounted=("$root/$point" "${mounted[@]}")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

echo "=== clone and packages"
rm -rf "$root/root/merger"
git clone -q "$repo" "$root/root/merger"
# Installed once per root and commit; a prepared root has them already.
packages_ready="$work/packages-ready"
if [ "$(cat "$packages_ready" 2>/dev/null)" != "$(git -C "$repo" rev-parse HEAD)" ]; then
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -c '
        set -e
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends curl >/dev/null
        cd /root/merger
        scripts/install-deps.sh quick >/dev/null'
    git -C "$repo" rev-parse HEAD >"$packages_ready"
fi
chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' libcpp-httplib-dev g++ cmake
if $prepare_only; then
    echo "Debian $release root prepared in $(($(date +%s) - start)) s"
    exit 0
fi

# Everything from here on runs without the network, in a namespace of its own.
in_root() {
    unshare --net bash -c 'ip link set lo up 2>/dev/null || true; exec "$@"' in_root \
        chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin CI=true \
        MERGER_SOAK_SECONDS=10 bash -c "$1"
}

# The two commands run side by side, each in a namespace of its own: the
# run command's build and check end well before the test command's build
# does, so its tests run alone. Their reports follow in order.
run_log="$work/run-command.log"
test_log="$work/test-command.log"
in_root '
    set -e
    mkdir -p /tmp/tiny && cd /tmp/tiny
    printf "#include \"part.h\"\nint main() { return part(); }\n" > main.c
    printf "int part() { return 0; }\n" > part.h
    /root/merger/scripts/run.sh main.c > run.log 2>&1 &
    service=$!
    for i in $(seq 1 1200); do
        curl -s -o answer.txt http://127.0.0.1:8080/code && break
        sleep 0.5
    done
    expected=$(printf "/** vantrel -> main.c **/\n\n/** vantrel -> part.h **/\n\nint part() { return 0; }\nint main() { return part(); }\nx")
    if [ "$(cat answer.txt; echo x)" != "$expected" ]; then
        echo "unexpected answer:"; cat answer.txt; cat run.log; exit 1
    fi
    cmp -s answer.txt merge.cpp
    kill "$service"
    wait "$service" 2>/dev/null || true
    lines=$(wc -l < run.log)
    echo "curl got the merged text; merge.cpp holds it; the run command printed $lines lines:"
    cat run.log
    [ "$lines" -lt 40 ]' >"$run_log" 2>&1 &
run_check=$!
in_root '
    cd /root/merger
    scripts/test.sh --quick > /tmp/test.log 2>&1
    status=$?
    tail -n 5 /tmp/test.log
    lines=$(wc -l < /tmp/test.log)
    echo "the quick test command printed $lines lines"
    [ "$status" -eq 0 ] && [ "$lines" -lt 40 ]' >"$test_log" 2>&1 &
test_check=$!
run_status=0
test_status=0
wait "$run_check" || run_status=$?
wait "$test_check" || test_status=$?
echo "=== run command on a tiny tree"
cat "$run_log"
echo "=== quick test command"
cat "$test_log"
if [ "$run_status" -ne 0 ] || [ "$test_status" -ne 0 ]; then
    exit 1
fi
echo "Debian $release check passed in $(($(date +%s) - start)) s"
