// Where a record stands relative to the pivot, how many of each class a
// range holds, and what a partitioning step leaves: the terms that both
// ways of partitioning, the scan and the parallel step, share.
#ifndef TESSALOOM_PARTITION_CLASSES_HPP
#define TESSALOOM_PARTITION_CLASSES_HPP

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace internal {

// Where a record stands relative to the pivot; the values index counters.
enum class scan_class : std::uint8_t { less = 0, equivalent = 1, greater = 2 };

// The one classifier of both partitioning paths.  Both comparisons are made:
// for a strict weak ordering at most one of them holds, and with both at
// hand the class is computed without a branch, which on random data the
// processor would mispredict every other time.
template <typename Record, typename Compare>
scan_class classify(const Record& item, const Record& pivot, Compare& comp) {
    const bool less = comp(item, pivot);
    const bool greater = comp(pivot, item);
    return static_cast<scan_class>(1 - static_cast<int>(less) + static_cast<int>(greater));
}

// The record at place, read as each compiler's vectoriser reads records
// best: g++ reads their fields side by side, clang a record of 4 bytes
// only as one 32-bit word.  Read field by field, clang loaded each field
// on its own, a lane at a time: its scan took a third longer, and the
// parallel step's counts of input in order a fifth.
template <typename Record>
[[gnu::always_inline]] inline Record record_for_vectors(const Record* data, std::uint64_t place) {
#if defined(__clang__)
    if constexpr (sizeof(Record) == sizeof(std::uint32_t) && std::is_trivially_copyable_v<Record>) {
        using word = std::uint32_t __attribute__((may_alias));
        return __builtin_bit_cast(Record, reinterpret_cast<const word*>(data)[place]);
    }
#endif
    return data[place];
}

// Where the records of a range are: in the array, or in a copy that a
// parallel step wrote, at the same offsets.  Steps that alternate between
// the two save the pass that would copy the range before each of them.
enum class records_at : std::uint8_t { array, copy };

// Outcome of one partitioning step of [low, high]: [low, lt) holds the
// records less than the pivot, [lt, gt] those equivalent to it, (gt, high]
// the greater ones; the lesser and the greater ones where parts says, the
// equivalent ones always in the array.
struct partition_bounds {
    std::uint64_t lt;
    std::uint64_t gt;
    bool less_found;
    bool greater_found;
    records_at parts = records_at::array;

    // Whether the step of [low, high] left lesser records in [low, lt), and
    // greater ones in (gt, high], to sort further.
    bool lesser_part(std::uint64_t low) const { return lt != low && less_found; }
    bool greater_part(std::uint64_t high) const { return gt != high && greater_found; }
};

namespace detail {

// Number of records of each class.
struct class_counts {
    std::uint64_t less = 0;
    std::uint64_t equivalent = 0;
    std::uint64_t greater = 0;

    void add(scan_class c) {
        // Branch-free: one of the three gains 1.
        const auto k = static_cast<std::uint64_t>(c);
        less += k == 0;
        equivalent += k == 1;
        greater += k == 2;
    }
    std::uint64_t not_greater() const { return less + equivalent; }
    std::uint64_t all() const { return less + equivalent + greater; }
    class_counts& operator+=(const class_counts& other) {
        less += other.less;
        equivalent += other.equivalent;
        greater += other.greater;
        return *this;
    }
};

// Classes of about `samples` records spread evenly over records[1..count),
// the positions a step around the pivot records[0] examines.
template <typename Record, typename Compare>
class_counts sample_classes(const Record* records, std::uint64_t count, Compare& comp, std::uint64_t samples) {
    const std::uint64_t stride = std::max<std::uint64_t>(1, (count - 1) / samples);
    class_counts counts;
    for (std::uint64_t p = 1; p < count; p += stride) counts.add(classify(records[p], records[0], comp));
    return counts;
}

}  // namespace detail

// The class counts of the blocks of a range, which a parallel step hands to
// the steps of its parts.
using block_counts = std::vector<detail::class_counts>;

}  // namespace internal

#endif  // TESSALOOM_PARTITION_CLASSES_HPP
