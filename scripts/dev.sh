#!/usr/bin/env bash
# Sets up a Debian 12 machine for Tessaloom, builds it and runs it, its tests
# or its benchmark.
#   scripts/dev.sh run              install what is missing, build, start tessaloom
#   scripts/dev.sh test             the same set-up, then every test (sanitizer build included)
#   scripts/dev.sh bench [ARGS...]  the same set-up, then tessaloom-bench ARGS
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ make cmake libtbb-dev libgtest-dev libips4o-dev libboost-dev)
build_dir=build
jobs=$(nproc)

install_missing_packages() {
    local missing=() package
    for package in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "Tessaloom needs these Debian packages; install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

build() {  # build DIR [CMAKE_OPTION...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

run_tests() {
    build "$build_dir"
    # The stress-test run is marked RUN_SERIAL: ctest starts it alone.
    ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure
    # The unit tests again under AddressSanitizer.
    build "$build_dir-asan" -DTESSALOOM_SANITIZE=address -DTESSALOOM_BUILD_BENCH=OFF
    ctest --test-dir "$build_dir-asan" -L unit -j "$jobs" --output-on-failure
}

command=${1:-run}
[ $# -gt 0 ] && shift
install_missing_packages
case "$command" in
    run) build "$build_dir" && exec "$build_dir/tessaloom" ;;
    test) run_tests ;;
    bench) build "$build_dir" && exec "$build_dir/tessaloom-bench" "$@" ;;
    *) echo "usage: scripts/dev.sh run | test | bench [ARGS...]" >&2; exit 2 ;;
esac
