#!/usr/bin/env bash
# Measures every figure of docs/results.md and draws its pictures, writing
# the benchmark's tables, CSVs and SVGs to OUT_DIR (default docs/results):
#   bench/results.sh GCC_BUILD CLANG_BUILD [OUT_DIR [STEP...]]
# GCC_BUILD and CLANG_BUILD are build directories holding tessaloom-bench
# (and GCC_BUILD tessaloom); scripts/dev.sh results makes both and calls
# this.  The steps, all by default: sizes shapes threads compilers stress.
# It runs for about an hour, one benchmark at a time: the billion-record
# runs need about 21 GB, and two at once would measure each other.
# STRESS_MINUTES (default 8) sets how long the stress test runs.
set -euo pipefail

gcc_build=$1
clang_build=$2
out=${3:-docs/results}
steps=("${@:4}")
[ ${#steps[@]} -gt 0 ] || steps=(sizes shapes threads compilers stress)
stress_minutes=${STRESS_MINUTES:-8}
threads=$(nproc)
seed=42
shapes=generated,sorted,reversed,almost_sorted,few_keys,all_equal,wide
parallel_sorts=stable_sort,stable_sort_sequential_scan,std_sort_par,std_stable_sort_par,tbb_parallel_sort
parallel_sorts+=,ips4o,ips4o_two_compare,boost_parallel_stable_sort,boost_block_indirect_sort,parallel_copy
all_but_key_sorts=$parallel_sorts,stable_sort_portable_scan,std_two_stage
thread_sorts=stable_sort,stable_sort_sequential_scan,std_sort_par,tbb_parallel_sort,ips4o
thread_sorts+=,boost_block_indirect_sort,parallel_copy
mkdir -p "$out"

# bench NAME BUILD ARGS...: one run, its table in NAME.txt under the command
# that made it, its rows in NAME.csv.
bench() {
    local name=$1 build=$2
    shift 2
    echo "== $name" >&2
    {
        echo "\$ tessaloom-bench $*"
        "$build/tessaloom-bench" "$@" --csv "$out/$name.csv"
    } >"$out/$name.txt"
}

# The rows of several CSVs under the first one's header.
join_csv() {
    head -n 1 "$1"
    for file in "$@"; do tail -n +2 "$file"; done
}

describe_machine() {
    {
        echo "commit: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src platform bench || echo ' (with changes)')"
        echo "date: $(date -u +%Y-%m-%d)"
        echo "processor: $(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
        echo "hardware threads: $threads"
        echo "memory: $(free -g | awk '/^Mem:/ { print $2 }') GiB"
        echo "vector units: $(grep -m 1 -o -w 'avx512bw' /proc/cpuinfo || echo 'no avx512bw'), $(grep -m 1 -o -w avx2 /proc/cpuinfo || echo 'no avx2')"
        echo "kernel: $(uname -r)"
        echo "g++: $(g++ --version | head -n 1)"
        echo "clang: $(clang++-16 --version | head -n 1)"
    } >"$out/machine.txt"
}

# Every contender over the sizes, the billion apart with one repetition:
# in two runs, as the one-thread key sorts keep a buffer of the array's
# size for their whole run, and with them the billion would not fit in
# 24 GB.
size_sweep() {
    bench sizes "$gcc_build" --seed $seed --reps 3 --sizes 1000000,10000000,100000000,200000000
    bench sizes-1b "$gcc_build" --seed $seed --reps 1 --sizes 1000000000 --sorts $all_but_key_sorts
    bench sizes-1b-key-sorts "$gcc_build" --seed $seed --reps 1 --sizes 1000000000 \
        --sorts vqsort,boost_spreadsort
    join_csv "$out/sizes.csv" "$out/sizes-1b.csv" "$out/sizes-1b-key-sorts.csv" >"$out/sizes-all.csv"
    "$gcc_build/tessaloom-bench" --plot-csv "$out/sizes-all.csv" --plot "$out/sizes.svg"
}

# root_dup at 10M: the first-record pivot makes its key sort a chain of
# sqrt(N) passes, about two seconds at 10M and minutes at 100M.
shape_sweep() {
    bench shapes "$gcc_build" --seed $seed --reps 3 --sizes 100000000 --input $shapes --sorts $parallel_sorts \
        --plot "$out/shapes.svg"
    bench shapes-root-dup "$gcc_build" --seed $seed --reps 3 --sizes 10000000 --input root_dup --sorts $parallel_sorts
}

thread_sweep() {
    local t
    for t in 1 2 4 8 "$threads"; do
        bench "threads-$t" "$gcc_build" --seed $seed --reps 3 --threads "$t" --sizes 100000000 --sorts $thread_sorts
    done
}

# The two builds alternating, two rounds each, so that the host's drift
# falls on both.
compiler_sweep() {
    local round
    for round in 1 2; do
        bench "compilers-gcc-$round" "$gcc_build" --seed $seed --reps 3 --sizes 100000000 --input $shapes \
            --sorts stable_sort,ips4o
        bench "compilers-clang-$round" "$clang_build" --seed $seed --reps 3 --sizes 100000000 --input $shapes \
            --sorts stable_sort,ips4o
    done
}

# The program itself, answering Y, for stress_minutes; then the median
# speed-up over its baseline and whether every iteration passed.
stress_run() {
    echo "== stress" >&2
    printf 'Y\n' | timeout --signal=INT "${stress_minutes}m" "$gcc_build/tessaloom" >"$out/stress.txt" || true
    {
        echo "minutes: $stress_minutes"
        echo "iterations verified: $(grep -c 'verification: passed' "$out/stress.txt" || true)"
        echo "iterations failed: $(grep -c 'verification: failed' "$out/stress.txt" || true)"
        sed -n 's/.*(\([0-9.]*\)x faster).*/\1/p' "$out/stress.txt" | sort -n |
            awk '{ v[NR] = $1 } END { if (NR) print "median speed-up:", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) "x of", NR, "iterations, from", v[1], "to", v[NR] }'
    } >"$out/stress-summary.txt"
}

describe_machine
for step in "${steps[@]}"; do
    case $step in
        sizes) size_sweep ;;
        shapes) shape_sweep ;;
        threads) thread_sweep ;;
        compilers) compiler_sweep ;;
        stress) stress_run ;;
        *) echo "results.sh: no step $step (sizes shapes threads compilers stress)" >&2; exit 2 ;;
    esac
done
echo "results in $out" >&2
