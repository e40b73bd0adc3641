// The quicksort's reference: the textbook three-way scan, one branch per
// record, and a sequential quicksort built on it with the same steps on the
// same ranges as the engine's, kept on an explicit list of pending ranges so
// that it survives any nesting.
#ifndef TESSALOOM_TESTS_REFERENCE_QUICKSORT_HPP
#define TESSALOOM_TESTS_REFERENCE_QUICKSORT_HPP

#include <cstdint>
#include <utility>
#include <vector>

#include "parallel_stable_sort.hpp"
#include "records.hpp"

namespace test_records {

// The textbook scan's steps around pivot from the state lt, i, gt on:
// [lt, i) the queue of records equivalent to pivot, [i, gt] the records not
// yet examined.
inline void textbook_steps(records& array, const gen::ITEM& pivot, std::uint64_t& lt, std::uint64_t& i,
                           std::uint64_t& gt) {
    while (i <= gt) {
        if (by_key(array[i], pivot)) {
            std::swap(array[lt++], array[i++]);
        } else if (by_key(pivot, array[i])) {
            std::swap(array[i], array[gt--]);
        } else {
            ++i;
        }
    }
}

// Partitions the closed range [low, high], low < high, around array[low] by key.
inline internal::partition_bounds textbook_scan(records& array, std::uint64_t low, std::uint64_t high) {
    const gen::ITEM pivot = array[low];
    std::uint64_t lt = low;
    std::uint64_t i = low + 1;
    std::uint64_t gt = high;
    textbook_steps(array, pivot, lt, i, gt);
    return {lt, gt, lt > low, gt < high};
}

// Sorts the half-open range [start, end), start < end, by key with the
// textbook scan; returns the number of partitioning steps, which the
// engine's depth must equal.
inline std::uint64_t reference_quicksort(records& array, std::uint64_t start, std::uint64_t end) {
    std::uint64_t steps = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pending{{start, end - 1}};
    while (!pending.empty()) {
        const auto [low, high] = pending.back();
        pending.pop_back();
        if (low >= high) continue;
        ++steps;
        const internal::partition_bounds bounds = textbook_scan(array, low, high);
        if (bounds.lt != low) pending.emplace_back(low, bounds.lt - 1);
        if (bounds.gt != high) pending.emplace_back(bounds.gt + 1, high);
    }
    return steps;
}

}  // namespace test_records

#endif  // TESSALOOM_TESTS_REFERENCE_QUICKSORT_HPP
