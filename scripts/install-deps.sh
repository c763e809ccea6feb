#!/usr/bin/env bash
# Installs the Debian packages that a task needs and the machine lacks, with
# sudo when not run as root. Works on Debian 12 and Debian 13.
#   scripts/install-deps.sh run     build and run the service
#   scripts/install-deps.sh quick   also build and run the release tests
#   scripts/install-deps.sh test    also the sanitizer builds and the fuzzers
set -euo pipefail

packages=(g++ make cmake pkg-config libcpp-httplib-dev libssl-dev libxxhash-dev nlohmann-json3-dev)
case "${1:-}" in
    run) ;;
    # strace injects the faults of the fault tests (accept, thread start);
    # the browser tests drive Debian's chromium.
    # cereal and rapidjson are the real trees the compiler reading is
    # tested on.
    quick) packages+=(libgtest-dev libbenchmark-dev strace chromium libcereal-dev rapidjson-dev) ;;
    # clang's sanitizer runtimes are packaged per clang version;
    # libclang-rt-dev follows the release's default clang.
    test) packages+=(libgtest-dev libbenchmark-dev strace chromium libcereal-dev rapidjson-dev clang libclang-rt-dev) ;;
    *)
        echo "usage: $0 run|quick|test" >&2
        exit 1
        ;;
esac

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# build/ must be this user's to write: a run as root leaves it root's.
if [ -e "$repo/build" ]; then
    not_mine=$(find "$repo/build" -maxdepth 2 ! -writable -print -quit 2>/dev/null)
    if [ -n "$not_mine" ]; then
        echo "$not_mine is not yours to write (an earlier run as root made it); make build/ yours: sudo chown -R $(id -un):$(id -gn) $repo/build" >&2
        exit 1
    fi
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "missing Debian packages: ${missing[*]}; there is no sudo here, so install them as root: su -c 'apt-get install ${missing[*]}'" >&2
        exit 1
    fi
    if ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
        echo "missing Debian packages: ${missing[*]}; sudo needs a password and there is no terminal to ask for it: run sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    sudo=(sudo)
fi
# apt's and dpkg's own output goes to a log, shown only when the install
# fails. sudo resets the environment, so the front end is passed through env.
mkdir -p "$repo/build"
log="$repo/build/install-${1}.log"
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600)
echo "Installing Debian packages: ${missing[*]}"
if ! { "${apt[@]}" update && "${apt[@]}" install --no-install-recommends "${missing[@]}"; } \
    </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    echo "Installing ${missing[*]} failed; the output above is also in $log" >&2
    exit 1
fi
echo "Installed (apt's output: $log)"
