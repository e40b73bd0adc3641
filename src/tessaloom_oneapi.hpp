// Console application: what the two drivers share (order check, record
// printer, elapsed time, the stress test's baseline and report) and the
// drivers themselves.
#ifndef TESSALOOM_ONEAPI_HPP
#define TESSALOOM_ONEAPI_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CL/sycl.hpp>

#include "available_memory.hpp"
#include "generators.hpp"
#include "parallel_stable_sort.hpp"

// Whether array is in ascending order of key and, within equal keys, of
// value.  On false, pos is the index of the first record of the first pair
// out of order; on true it is 0.  Works on a private copy of the records.
// An empty array is in order.
inline bool verify_array(std::vector<gen::ITEM> array, std::size_t& pos) {
    pos = 0;
    for (std::size_t i = 0; i + 1 < array.size(); ++i) {
        const gen::ITEM& left = array[i];
        const gen::ITEM& right = array[i + 1];
        if (left.key > right.key || (left.key == right.key && left.value > right.value)) {
            pos = i;
            return false;
        }
    }
    return true;
}

// Writes the records of [first, last) as "(key value) " each, then two line
// breaks.
inline void print_array(std::vector<gen::ITEM>::const_iterator first,
                        std::vector<gen::ITEM>::const_iterator last) {
    for (; first != last; ++first) {
        std::cout << '(' << first->key << ' ' << first->value << ") ";
    }
    std::cout << "\n\n";
}

namespace parallel_sort_impl {

// Sizes drawn when none is given: one hundred million to one billion records.
constexpr std::int64_t min_array_size = 100000000;
constexpr std::int64_t max_array_size = 1000000000;

using wall_clock = std::chrono::system_clock;

// Whole milliseconds from start to end, the fraction dropped.
inline std::int64_t elapsed_ms(wall_clock::time_point start, wall_clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// The stress test's baseline: the same two stages as the parallel pipeline,
// on the calling thread with std::sort.  Sorts array by comp_key, then every
// run of equal keys by comp_value.
template <typename Container, typename CompareKey, typename CompareValue>
void sequential_two_stage_sort(Container& array, CompareKey comp_key, CompareValue comp_value) {
    std::sort(array.begin(), array.end(), comp_key);
    auto run_begin = array.begin();
    while (run_begin != array.end()) {
        const auto key = run_begin->key;
        const auto run_end = std::find_if(run_begin, array.end(),
                                          [key](const auto& item) { return item.key != key; });
        std::sort(run_begin, run_end, comp_value);
        run_begin = run_end;
    }
}

// Writes the rest of the stress test's verification line for a passed check:
// the time difference, the relative change, the speed-up and the partition
// counter, from whole-millisecond times.  Leaves the output in fixed notation
// with two decimals.
inline void write_passed_report(std::int64_t baseline_ms, std::int64_t parallel_ms,
                                std::uint64_t partition_steps) {
    const double time_diff = static_cast<double>(std::abs(baseline_ms - parallel_ms));
    const double ratio = static_cast<double>(parallel_ms) / static_cast<double>(baseline_ms);
    std::cout.setf(std::ios::fixed, std::ios::floatfield);
    std::cout.precision(2);
    std::cout << "passed... [ time_diff: " << time_diff << " ms ("
              << "ratio: " << (ratio - 1.0) * 100.0 << "% (" << 1.0 / ratio
              << "x faster)) depth = " << partition_steps << " ]" << '\n';
}

// Bytes that a run over `records` records holds at its peak: its `arrays`
// record arrays throughout, plus either the stable sort's extra memory or
// the order check's private copy of the sorted array.  Never both at once:
// the sort has released what it took when the check begins.  In long double
// because a typed size can be close to 2^64.
inline long double run_peak_bytes(std::uint64_t records, unsigned arrays) {
    constexpr auto record_bytes = static_cast<long double>(sizeof(gen::ITEM));
    const long double extra = std::max<long double>(internal::stable_sort_extra_bytes_per_record, record_bytes);
    return static_cast<long double>(records) * (arrays * record_bytes + extra);
}

// Bytes in decimal gigabytes with one decimal, as "3.6 GB".
inline std::string gigabytes(long double bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << bytes / 1e9L << " GB";
    return text.str();
}

// Whether a run's peak memory fits in what the process can use.
inline bool run_fits(std::uint64_t records, unsigned arrays, std::uint64_t available) {
    return available == internal::unbounded_memory ||
           run_peak_bytes(records, arrays) <= static_cast<long double>(available);
}

// Refuses a run whose peak memory exceeds what the process can use, before
// any of its arrays is allocated: the error names the size asked for, what
// the run needs and what there is.
inline void check_run_fits(std::uint64_t records, unsigned arrays, std::uint64_t available) {
    if (run_fits(records, arrays, available)) return;
    throw std::runtime_error(std::to_string(records) + " records do not fit in memory (the run needs " +
                             gigabytes(run_peak_bytes(records, arrays)) + ", " + gigabytes(available) +
                             " is available)");
}

// The same against the memory the process can use now.  The copies that
// the stable sort keeps from one run for the next stay only where the run
// fits beside them; else they are given back before it is checked.
inline void check_run_fits_now(std::uint64_t records, unsigned arrays) {
    if (!run_fits(records, arrays, internal::available_memory())) internal::release_kept_copies();
    check_run_fits(records, arrays, internal::available_memory());
}

// Runs steps, which allocate arrays of that many records; when memory
// runs out there, the error names the number of records asked for.
template <typename Steps>
void naming_size_on_exhaustion(const std::uint64_t& records, Steps steps) {
    try {
        steps();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(std::to_string(records) + " records do not fit in memory");
    } catch (const std::length_error&) {
        throw std::runtime_error(std::to_string(records) + " records do not fit in memory");
    }
}

// The endless benchmark: every iteration draws a size, times the sequential
// baseline against the stable sort on copies of the same records, verifies
// and reports.  Never returns.
void stress_test(cl::sycl::queue device_queue);

// One run of the stable sort on as many random records as the user asks for,
// with the time, the partition counter, the order check and, on request, the
// sorted records.
void parallel_sort_demo(cl::sycl::queue device_queue);

}  // namespace parallel_sort_impl

#endif  // TESSALOOM_ONEAPI_HPP
