// Ranges whose records are all equivalent to their pivot, found in
// parallel: a range of one key for the key sort, of one value for a run
// sort.  The scan settles such a range without moving a record, but in a
// pass on one core; the parallel step does not take it, as its tape would
// hold every record.  And records that are all alike, bit for bit, which
// the tape need not order.
#ifndef TESSALOOM_PARTITION_ALL_EQUIVALENT_HPP
#define TESSALOOM_PARTITION_ALL_EQUIVALENT_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <tbb/blocked_range.h>

#include "partition/classes.hpp"
#include "partition/select.hpp"
#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal::detail {

// Whether differs(record, records[0]) is 0 for every record of
// records[1..count), read in parallel pieces that stop as soon as any
// piece has found one for which it is not.  The first piece is read on
// this thread before any task is asked for: where a record differs early,
// as it mostly does, none is.  differs gives a 32-bit number, summed over
// a piece, which both compilers vectorise: a 64-bit sum, or one of the
// class, took up to twice as long.  Its exceptions come through, as do the
// task runtime's.
template <typename Record, typename Differs>
bool none_differ_from_first(const Record* records, std::uint64_t count, Differs differs) {
    const Record first = records[0];
    const auto differences = [&](std::uint64_t from, std::uint64_t to) {
        std::uint32_t found = 0;
        for (std::uint64_t i = from; i < to; ++i) found += differs(record_for_vectors(records, i), first);
        return found;
    };
    const std::uint64_t read_here = std::min(count, equivalence_check_records);
    if (differences(1, read_here) != 0) return false;
    if (read_here == count) return true;
    std::atomic<bool> other_found{false};
    run_whole([&] {
        task_seam::parallel_for(
            tbb::blocked_range<std::uint64_t>(read_here, count, equivalence_check_records),
            [&](const tbb::blocked_range<std::uint64_t>& range) {
                for (std::uint64_t from = range.begin(); from < range.end(); from += equivalence_check_records) {
                    if (other_found.load(std::memory_order_relaxed)) return;
                    const std::uint64_t to = std::min(range.end(), from + equivalence_check_records);
                    if (differences(from, to) != 0) other_found.store(true, std::memory_order_relaxed);
                }
            });
    });
    return !other_found.load();
}

// Whether every record of [low, high] is equivalent to the pivot
// array[low], read as none_differ_from_first reads them.
template <typename Container, typename Compare>
bool every_record_equivalent(const Container& array, std::uint64_t low, std::uint64_t high, Compare comp) {
    using record = typename Container::value_type;
    return none_differ_from_first(&array[low], high - low + 1, [&comp](const record& item, const record& pivot) {
        return static_cast<std::uint32_t>(comp(item, pivot)) | static_cast<std::uint32_t>(comp(pivot, item));
    });
}

// Whether every record of records[0..count) holds the bits of the first:
// records that stand for each other in any order, as the records of one
// key and one value do.  Records that do not move as bits are never found
// so.
template <typename Record>
bool every_record_alike(const Record* records, std::uint64_t count) {
    if constexpr (moves_as_bits<Record>) {
        using bits = record_bits<Record>;
        return none_differ_from_first(records, count, [](const Record& item, const Record& first) {
            return static_cast<std::uint32_t>(__builtin_bit_cast(bits, item) != __builtin_bit_cast(bits, first));
        });
    } else {
        return false;
    }
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_ALL_EQUIVALENT_HPP
