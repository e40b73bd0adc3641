#!/usr/bin/env bash
# Sets up a Debian 12 machine for Tessaloom, builds it and runs it, its tests
# or its benchmark.
#   scripts/dev.sh run              install what is missing, build, start tessaloom
#   scripts/dev.sh test             the same set-up, then every test (sanitizer build included)
#   scripts/dev.sh bench [ARGS...]  the same set-up, then tessaloom-bench ARGS
#   scripts/dev.sh tsan             the unit tests under ThreadSanitizer, against a oneTBB
#                                   built with it from Debian's source package
#   scripts/dev.sh results [DIR]    the same set-up, a g++ and a clang build, then every run
#                                   behind docs/results.md, into DIR (default docs/results)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ make cmake libtbb-dev libgtest-dev libips4o-dev libboost-dev libhwy-dev clang-16 libomp-16-dev valgrind)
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
    # The unit tests built by clang 16, the compiler the SYCL toolchains
    # build on, with its warnings as errors: code that only one compiler
    # accepts, or a warning that only one gives, fails here.  The gcc run
    # above has covered the programs end to end.
    build "$build_dir-clang" -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
        -DTESSALOOM_BUILD_BENCH=OFF
    ctest --test-dir "$build_dir-clang" -L unit -j "$jobs" --output-on-failure
    # The unit tests again under AddressSanitizer.
    build "$build_dir-asan" -DTESSALOOM_SANITIZE=address -DTESSALOOM_BUILD_BENCH=OFF
    ctest --test-dir "$build_dir-asan" -L "unit|large" -j "$jobs" --output-on-failure
    # And under valgrind, which also sees reads of memory never written.
    valgrind --quiet --error-exitcode=1 "$build_dir/tessaloom_unit_tests" --gtest_filter='-*DeepNesting*' \
        --gtest_brief=1
    real_sycl_tests
}

# A SYCL compiler for the real-SYCL build: $TESSALOOM_SYCL_COMPILER, acpp on
# the PATH, or AdaptiveCpp built once per machine from a shared/sycl folder
# beside the checkout.  Prints its path; prints nothing when there is none.
find_sycl_compiler() {
    local shared_build=../shared/sycl/build-adaptivecpp.sh
    if [ -n "${TESSALOOM_SYCL_COMPILER:-}" ]; then
        echo "$TESSALOOM_SYCL_COMPILER"
    elif command -v acpp >/dev/null; then
        command -v acpp
    elif [ -f "$shared_build" ]; then
        bash "$shared_build" | tail -n 1
    fi
}

# Every test but the heavy one again, built with a real SYCL compiler, where
# one is found.  AdaptiveCpp compiles for its OpenMP host device.
real_sycl_tests() {
    local compiler flags=()
    compiler=$(find_sycl_compiler)
    if [ -z "$compiler" ]; then
        echo "real-SYCL tests skipped: no SYCL compiler found (no \$TESSALOOM_SYCL_COMPILER, no acpp on the PATH, no ../shared/sycl)"
        return
    fi
    case "$(basename "$compiler")" in acpp*) flags=(-DCMAKE_CXX_FLAGS=--acpp-targets=omp) ;; esac
    build "$build_dir-sycl" -DCMAKE_CXX_COMPILER="$compiler" -DTESSALOOM_REAL_SYCL=ON "${flags[@]}" \
        -DTESSALOOM_BUILD_BENCH=OFF
    ctest --test-dir "$build_dir-sycl" -LE heavy -j "$jobs" --output-on-failure
    echo "real-SYCL tests passed with $compiler"
}

# The Debian archive this machine installs from, as "URI SUITE KEYRING"
# (KEYRING "-" when none is named): its first deb entry for a release suite
# (not -security or -updates), in the deb822 form of
# /etc/apt/sources.list.d/*.sources or the one-line form of sources.list.
debian_archive() {
    local sources=(/etc/apt/sources.list.d/*.sources) lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    {
        for file in "${sources[@]}"; do
            [ -f "$file" ] || continue
            awk '
                function emit() { if (deb && uri != "" && suite != "") print uri, suite, (keyring == "" ? "-" : keyring) }
                /^[[:space:]]*$/ { emit(); deb = 0; uri = suite = keyring = ""; next }
                /^Types:/ { deb = (" " $0 " ") ~ /[[:space:]]deb[[:space:]]/ }
                /^URIs:/ { uri = $2 }
                /^Suites:/ { suite = $2 }
                /^Signed-By:/ { keyring = $2 }
                END { emit() }' "$file"
        done
        for file in "${lists[@]}"; do
            [ -f "$file" ] || continue
            sed -E -n 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+([^[:space:]]+).*/\2 \3 -/p' "$file"
        done
    } | awk '$2 !~ /-(security|updates|backports)$/ { print; exit }'
}

# ThreadSanitizer sees the hand-off of oneTBB's tasks only when oneTBB itself
# is instrumented, so this builds Debian's oneTBB source with it, once.
tsan_tests() {
    local deps="$build_dir-tsan-deps"
    local tbb_config="$deps/install/lib/cmake/TBB"
    if [ ! -f "$tbb_config/TBBConfig.cmake" ]; then
        if ! grep -rqs "deb-src\|Types:.*deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
            if [ "$(id -u)" -ne 0 ]; then
                echo "ThreadSanitizer tests need Debian source packages: add a deb-src line to /etc/apt/sources.list, run sudo apt-get update, then run this again" >&2
                exit 1
            fi
            local archive
            archive=$(debian_archive)
            if [ -z "$archive" ]; then
                echo "ThreadSanitizer tests need Debian source packages, but no deb entry was found in /etc/apt/sources.list or /etc/apt/sources.list.d to derive a deb-src entry from: add one yourself, run apt-get update, then run this again" >&2
                exit 1
            fi
            read -r uri suite keyring <<<"$archive"
            {
                printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$uri" "$suite"
                [ "$keyring" = - ] || printf 'Signed-By: %s\n' "$keyring"
            } > /etc/apt/sources.list.d/tessaloom-deb-src.sources
            apt-get update -qq
        fi
        mkdir -p "$deps"
        (cd "$deps" && rm -rf onetbb-* && apt-get source -qq onetbb)
        local source
        source=$(find "$deps" -maxdepth 1 -type d -name 'onetbb-*' | head -n 1)
        cmake -S "$source" -B "$deps/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread \
            -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF -DTBB_STRICT=OFF \
            -DCMAKE_INSTALL_PREFIX="$PWD/$deps/install" >/dev/null
        cmake --build "$deps/build" -j "$jobs" >/dev/null
        cmake --install "$deps/build" >/dev/null
    fi
    build "$build_dir-tsan" -DTESSALOOM_SANITIZE=thread -DTESSALOOM_BUILD_BENCH=OFF -DTBB_DIR="$PWD/$tbb_config"
    ctest --test-dir "$build_dir-tsan" -L unit -j "$jobs" --output-on-failure
}

command=${1:-run}
[ $# -gt 0 ] && shift
[ "$command" = tsan ] && packages+=(dpkg-dev)  # apt-get source unpacks with dpkg-source
install_missing_packages
case "$command" in
    run) build "$build_dir" && exec "$build_dir/tessaloom" ;;
    test) run_tests ;;
    bench) build "$build_dir" && exec "$build_dir/tessaloom-bench" "$@" ;;
    tsan) tsan_tests ;;
    results)
        build "$build_dir"
        build "$build_dir-clang-bench" -DCMAKE_CXX_COMPILER=clang++-16
        bash bench/results.sh "$build_dir" "$build_dir-clang-bench" "$@"
        ;;
    *) echo "usage: scripts/dev.sh run | test | bench [ARGS...] | tsan | results [DIR]" >&2; exit 2 ;;
esac
