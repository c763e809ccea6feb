#!/usr/bin/env bash
# Installs the Debian packages that a task needs and the machine lacks, with
# sudo when not run as root. Works on Debian 12 and Debian 13.
#   scripts/install-deps.sh run     build and run the service
#   scripts/install-deps.sh quick   also build and run the release tests
#   scripts/install-deps.sh test    also the sanitizer builds and the fuzzers
set -euo pipefail

packages=(g++ make cmake pkg-config libcpp-httplib-dev libssl-dev libxxhash-dev)
case "${1:-}" in
    run) ;;
    # strace injects the faults of the fault tests (accept, thread start).
    quick) packages+=(libgtest-dev libbenchmark-dev strace) ;;
    # clang's sanitizer runtimes are packaged per clang version;
    # libclang-rt-dev follows the release's default clang.
    test) packages+=(libgtest-dev libbenchmark-dev strace clang libclang-rt-dev) ;;
    *)
        echo "usage: $0 run|quick|test" >&2
        exit 1
        ;;
esac

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
# apt's and dpkg's own output goes to a log, shown only when the install
# fails. sudo resets the environment, so the front end is passed through env.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "$repo/build"
log="$repo/build/install.log"
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0)
echo "Installing Debian packages: ${missing[*]}"
if ! { "${apt[@]}" update && "${apt[@]}" install --no-install-recommends "${missing[@]}"; } \
    </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    echo "Installing ${missing[*]} failed; the output above is also in $log" >&2
    exit 1
fi
echo "Installed (apt's output: $log)"
