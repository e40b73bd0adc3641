// The scan on a vector unit: the same steps as the scan's loops, taken a
// batch of records at a time (vector_batches.hpp tells how), on the widest
// unit the processor has or the one the setting names; and the same for the
// parallel step's walk of a chunk's front (vector_walk.hpp) and for the
// tiles of its equivalent tape (vector_tape.hpp); and the search of words
// for one that is not zero (vector_words.hpp).
#ifndef TESSALOOM_PARTITION_SCAN_VECTOR_SCAN_HPP
#define TESSALOOM_PARTITION_SCAN_VECTOR_SCAN_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "partition/scan/lanes.hpp"
#include "partition/tuning.hpp"
#include "partition/scan/avx2.hpp"
#include "partition/scan/avx512.hpp"

namespace internal::detail {

// Takes the scan of 32-bit records from lt, i and gt as far as whole
// batches go, on the unit in force; on return lt, i and gt are where the
// scan stands.  On the portable unit it takes no step.  mostly_greater:
// most records are greater than the pivot (see mostly_greater_percent).
template <typename Record, typename Compare>
void scan_in_vectors(Record* data, const Record& pivot, Compare& comp, bool mostly_greater, std::uint64_t& lt,
                     std::uint64_t& i, std::uint64_t& gt) {
#if defined(TESSALOOM_VECTOR_SCAN)
    switch (scan_lanes_in_force.load(std::memory_order_relaxed)) {
    case scan_lanes::avx512:
        avx512::scan_in_batches(data, pivot, comp, mostly_greater, lt, i, gt);
        break;
    case scan_lanes::avx2:
        avx2::scan_in_batches(data, pivot, comp, mostly_greater, lt, i, gt);
        break;
    case scan_lanes::portable:
        break;
    }
#else
    static_cast<void>(data);
    static_cast<void>(pivot);
    static_cast<void>(comp);
    static_cast<void>(mostly_greater);
    static_cast<void>(lt);
    static_cast<void>(i);
    static_cast<void>(gt);
#endif
}

// Takes the walk of front items [0, count) of 32-bit records as far as
// whole vectors go, on the unit in force, as walk_front_in_vectors tells;
// returns the items walked, none on the portable unit.
template <typename Record, typename Compare, typename End, typename Batch, typename Pushes>
std::uint64_t walk_in_vectors(const Record* items, std::uint64_t count, const Record& pivot, Compare& comp,
                              const End*& end, Record* placed, std::uint64_t top, std::uint64_t& segment_top,
                              Batch& lesser, Batch& equivalent, Pushes& pushes) {
#if defined(TESSALOOM_VECTOR_SCAN)
    switch (scan_lanes_in_force.load(std::memory_order_relaxed)) {
    case scan_lanes::avx512:
        return avx512::walk_front_in_vectors(items, count, pivot, comp, end, placed, top, segment_top, lesser,
                                             equivalent, pushes);
    case scan_lanes::avx2:
        return avx2::walk_front_in_vectors(items, count, pivot, comp, end, placed, top, segment_top, lesser,
                                           equivalent, pushes);
    case scan_lanes::portable:
        break;
    }
#else
    static_cast<void>(items);
    static_cast<void>(count);
    static_cast<void>(pivot);
    static_cast<void>(comp);
    static_cast<void>(end);
    static_cast<void>(placed);
    static_cast<void>(top);
    static_cast<void>(segment_top);
    static_cast<void>(lesser);
    static_cast<void>(equivalent);
    static_cast<void>(pushes);
#endif
    return 0;
}

// Lists the ends of back items [first, first + count) of 32-bit records
// as far as whole vectors go, on the unit in force, as
// list_back_ends_in_vectors tells; returns the items listed, none on the
// portable unit.
template <typename Record, typename Compare, typename End>
std::uint64_t list_ends_in_vectors(const Record* in, std::uint64_t top, std::uint64_t first, std::uint64_t count,
                                   const Record& pivot, Compare& comp, End* ends, std::size_t& found) {
#if defined(TESSALOOM_VECTOR_SCAN)
    switch (scan_lanes_in_force.load(std::memory_order_relaxed)) {
    case scan_lanes::avx512:
        return avx512::list_back_ends_in_vectors(in, top, first, count, pivot, comp, ends, found);
    case scan_lanes::avx2:
        return avx2::list_back_ends_in_vectors(in, top, first, count, pivot, comp, ends, found);
    case scan_lanes::portable:
        break;
    }
#else
    static_cast<void>(in);
    static_cast<void>(top);
    static_cast<void>(first);
    static_cast<void>(count);
    static_cast<void>(pivot);
    static_cast<void>(comp);
    static_cast<void>(ends);
    static_cast<void>(found);
#endif
    return 0;
}

// Merges places [0, count) of a tape tile from earlier and pushed by their
// push bits, as far as whole vectors go, on the unit in force, as
// merge_pushes_in_vectors tells; returns the places merged, none on the
// portable unit.
template <typename Record, typename PushBits>
std::uint64_t merge_in_vectors(Record* out, std::uint64_t count, const Record*& earlier, std::uint64_t earlier_room,
                               const Record*& pushed, std::uint64_t pushed_room, PushBits push_bits_at) {
#if defined(TESSALOOM_VECTOR_SCAN)
    switch (scan_lanes_in_force.load(std::memory_order_relaxed)) {
    case scan_lanes::avx512:
        return avx512::merge_pushes_in_vectors(out, count, earlier, earlier_room, pushed, pushed_room, push_bits_at);
    case scan_lanes::avx2:
        return avx2::merge_pushes_in_vectors(out, count, earlier, earlier_room, pushed, pushed_room, push_bits_at);
    case scan_lanes::portable:
        break;
    }
#else
    static_cast<void>(out);
    static_cast<void>(count);
    static_cast<void>(earlier);
    static_cast<void>(earlier_room);
    static_cast<void>(pushed);
    static_cast<void>(pushed_room);
    static_cast<void>(push_bits_at);
#endif
    return 0;
}

// Examines 64-bit words [0, count) as far as whole groups of vectors go,
// on the unit in force, as find_set_word_in_vectors tells; returns the
// words examined, none on the portable unit, and sets any where one of
// them is not zero.
inline std::size_t set_word_in_vectors(const std::uint64_t* words, std::size_t count, bool& any) {
#if defined(TESSALOOM_VECTOR_SCAN)
    switch (scan_lanes_in_force.load(std::memory_order_relaxed)) {
    case scan_lanes::avx512:
        return avx512::find_set_word_in_vectors(words, count, any);
    case scan_lanes::avx2:
        return avx2::find_set_word_in_vectors(words, count, any);
    case scan_lanes::portable:
        break;
    }
#else
    static_cast<void>(words);
    static_cast<void>(count);
    static_cast<void>(any);
#endif
    return 0;
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_SCAN_VECTOR_SCAN_HPP
