// The sequential scan: the three-way partitioning step as one pass on one
// thread, the step every other path must match record for record.
#ifndef TESSALOOM_PARTITION_SCAN_SCAN_HPP
#define TESSALOOM_PARTITION_SCAN_SCAN_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "partition/classes.hpp"
#include "partition/select.hpp"
#include "partition/tuning.hpp"
#include "partition/scan/vector_scan.hpp"

namespace internal {
namespace detail {

// The scan of sequential_partition without a branch on the records, for
// records that move as bits: the same exchanges in the same order, as long
// as at least four unexamined positions remain; on return lt_io, i_io and
// gt_io are where the scan stands.  Where the scan branches three ways on
// every record, and on random data mispredicts about every other one, this
// loop makes all three moves with selections that do not branch (pick):
// exchanging with lt, with gt or with the record itself.  The next record
// to examine is either the one after i or the one at gt; both, and the one
// after each, are loaded ahead, so the loop waits on no load.  A step
// writes only at lt, i and its partner, none of them a record loaded ahead
// while i and gt are two or more apart.
template <typename Record, typename Compare>
void scan_without_branches(Record* data, const Record& pivot, Compare& comp, std::uint64_t& lt_io,
                           std::uint64_t& i_io, std::uint64_t& gt_io) {
    using bits = record_bits<Record>;
    auto load = [data](std::uint64_t place) {
        bits value;
        std::memcpy(&value, data + place, sizeof value);
        return value;
    };
    auto store = [data](std::uint64_t place, bits value) { std::memcpy(data + place, &value, sizeof value); };
    auto as_record = [](bits value) {
        Record item;
        std::memcpy(&item, &value, sizeof item);
        return item;
    };

    // Three apart at the start of a step, i and gt are at least two apart
    // after it, so the records loaded ahead, the step's last loads included,
    // lie within [i, gt].
    constexpr std::uint64_t reserve = 3;
    std::uint64_t lt = lt_io;
    std::uint64_t i = i_io;
    std::uint64_t gt = gt_io;
    if (gt < i + reserve) return;
    bits item = load(i);
    bits front_next = load(i + 1);
    bits front_after = load(i + 2);
    bits back_next = load(gt);
    bits back_after = load(gt - 1);
    // Invariant: data[i] holds item, front_next and front_after the records
    // at i + 1 and i + 2, back_next and back_after those at gt and gt - 1.
    while (gt - i >= reserve) {
        const Record record = as_record(item);
        const bool less = comp(record, pivot);
        const bool greater = comp(pivot, record);
        // less: exchange with lt; greater: with gt; equivalent: with itself.
        const std::uint64_t partner = pick(less, lt, pick(greater, gt, i));
        store(i, pick(less, load(lt), pick(greater, back_next, item)));
        store(partner, item);
        lt += less;
        i += !greater;
        gt -= greater;
        item = pick(greater, back_next, front_next);
        front_next = pick(greater, front_next, front_after);
        back_next = pick(greater, back_after, back_next);
        front_after = load(i + 2);
        back_after = load(gt - 1);
    }
    lt_io = lt;
    i_io = i;
    gt_io = gt;
}

// What a sample of [low, high] tells of the scan to come: whether one class
// holds at least the unit's one_class_dominates_percent of the records, so
// that the branching loop mispredicts seldom and beats the others, and
// whether the greater records hold at least mostly_greater_percent, so that
// the vector batches follow the back's runs of them.  Ranges shorter than
// scan_sampling_min_records are not sampled: neither holds.
struct scan_outlook {
    bool one_class_dominates = false;
    bool mostly_greater = false;
};

template <typename Container, typename Compare>
scan_outlook sample_scan(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp) {
    if (high - low + 1 < scan_sampling_min_records) return {};
    const class_counts counts = sample_classes(&array[low], high - low + 1, comp, scan_samples);
    const std::uint64_t largest = std::max({counts.less, counts.equivalent, counts.greater});
    return {largest * 100 >= counts.all() * for_unit_in_force(one_class_dominates_percent),
            counts.greater * 100 >= counts.all() * mostly_greater_percent};
}

// The number of records, at most `available`, that in_run holds for, read
// from `from` on, upwards where step is 1 and downwards where it is -1: a
// stretch of run_stretch_records at a time, then record by record.  A
// stretch's count is 32-bit: counted in 64-bit lanes, two records to a
// vector, the compilers' loops took 1.3 (g++) and 1.7 (clang) times as long.
template <typename Record, typename InRun>
std::uint64_t run_length(const Record* from, std::ptrdiff_t step, std::uint64_t available, InRun in_run) {
    std::uint64_t run = 0;
    while (available - run > run_stretch_records) {
        const auto taken = static_cast<std::ptrdiff_t>(run);
        const Record* const stretch =
            step > 0 ? from + taken : from - taken - static_cast<std::ptrdiff_t>(run_stretch_records - 1);
        std::uint32_t held = 0;
        for (std::uint64_t k = 0; k < run_stretch_records; ++k) held += in_run(record_for_vectors(stretch, k));
        if (held != run_stretch_records) break;
        run += run_stretch_records;
    }
    while (run < available && in_run(from[step * static_cast<std::ptrdiff_t>(run)])) ++run;
    return run;
}

// The scan's steps for a greater record at i and the run of `run` greater
// records from gt down: the record at i goes to gt and the run one place
// down; the first record below the run, unless the run reaches i, comes to
// i, to be examined next.
template <typename Record>
void move_greater_run(Record* data, std::uint64_t i, std::uint64_t& gt, std::uint64_t run) {
    const std::uint64_t below = gt - run;  // the first record that is not greater, or i itself
    Record opening = std::move(data[i]);
    Record next = std::move(data[below]);
    std::move(data + below + 1, data + gt + 1, data + below);
    data[gt] = std::move(opening);
    if (below == i) {
        gt = i - 1;
        return;
    }
    data[i] = std::move(next);
    gt = below - 1;
}

// Whether a queue of `queue` records can be set aside while a run of
// lesser records moves past it: records that move as bits, in
// bulk_queue_buffer_bytes.
template <typename Record>
constexpr bool queue_fits_aside(std::uint64_t queue) {
    return moves_as_bits<Record> && queue * sizeof(Record) <= bulk_queue_buffer_bytes;
}

// The scan's steps for the run of `run` lesser records from i up, each
// exchanged with the head of the queue [lt, i), which fits aside: the run
// moves down with one copy to where the queue began, and the queue, set
// aside meanwhile, follows it, turned by the run's length.
template <typename Record>
void move_lesser_run(Record* data, std::uint64_t& lt, std::uint64_t& i, std::uint64_t run) {
    const std::uint64_t queue = i - lt;
    const std::uint64_t turn = run % queue;  // the queue's place that comes to its head
    Record* const queue_after = data + lt + run;
    alignas(Record) unsigned char set_aside[bulk_queue_buffer_bytes];
    std::memcpy(set_aside, data + lt, queue * sizeof(Record));
    std::memmove(data + lt, data + i, run * sizeof(Record));
    std::memcpy(queue_after, set_aside + turn * sizeof(Record), (queue - turn) * sizeof(Record));
    std::memcpy(queue_after + (queue - turn), set_aside, turn * sizeof(Record));
    lt += run;
    i += run;
}

// The same steps past a queue too long to set aside, for as long as the
// run of lesser records from i up goes, below gt + 1, a block at a time:
// k lesser records exchanged one by one with the queue's head, k at most
// the queue's length, end where its first k records were, and those
// records, in order, behind the rest of the queue; one exchange of the two
// blocks does the same.  The blocks are of the buffer's size, which the
// queue, too long to fit, exceeds.  Each block of the run is measured and
// then moved from the cache, and the queue, moving up block by block,
// stays there.  A queue of a percent of a range of millions of records,
// as input in reverse order opens with, was left to the loops, which took
// one and a half to twice as long (docs/tuning.md).
template <typename Record, typename Less>
void move_lesser_run_in_blocks(Record* data, std::uint64_t& lt, std::uint64_t& i, std::uint64_t gt, Less less) {
    constexpr std::uint64_t buffer_records = bulk_queue_buffer_bytes / sizeof(Record);
    alignas(Record) unsigned char buffer[bulk_queue_buffer_bytes];
    while (i <= gt) {
        const std::uint64_t block = std::min(gt + 1 - i, buffer_records);
        const std::uint64_t run = run_length(data + i, 1, block, less);
        std::memcpy(buffer, data + lt, run * sizeof(Record));
        std::memcpy(data + lt, data + i, run * sizeof(Record));
        std::memcpy(data + i, buffer, run * sizeof(Record));
        lt += run;
        i += run;
        if (run < block) return;
    }
}

// The scan's first steps from lt, i and gt, taken in bulk where the range
// opens as input in order or in reverse order leaves it: records
// equivalent to the pivot, then a long run of one class.  The equivalent
// ones are passed over, as the scan passes them, but measured as a run: a
// range whose records are all equivalent, as every key's last step is, is
// that pass alone.  Then, where the record
// at i is greater and at least bulk_run_min_records from gt down are
// greater too, the scan would put it at gt and every record of that run
// one place lower, and examine the first record below the run next: so
// much is one move (move_greater_run).  Where the records from i on are a
// run of at least as many lesser ones, and move as bits, the scan would
// exchange each with the queue's head: the run moves down before the
// queue, which ends turned by the run's length (move_lesser_run).  Past a
// queue too long to set aside, the run is moved block by block, however
// long it is (move_lesser_run_in_blocks).  Anything else is left to the
// loops.  On input in order, each step leaves at the top of its greater
// part one more record that is not greater than the next step's pivot:
// where the record at gt is not greater, the scan's exchange for it is
// made first, one at a time, for up to bulk_run_min_records of them.
template <typename Record, typename Compare>
void open_in_bulk(Record* data, const Record& pivot, Compare& comp, std::uint64_t& lt, std::uint64_t& i,
                  std::uint64_t& gt) {
    auto less = [&](const Record& record) { return comp(record, pivot); };
    auto greater = [&](const Record& record) { return comp(pivot, record); };
    // Both comparisons made, without a branch between them, so that a
    // stretch's loop vectorises; as bools, clang warns of the bitwise or.
    auto equivalent = [&](const Record& record) {
        return (static_cast<int>(less(record)) | static_cast<int>(greater(record))) == 0;
    };
    for (std::uint64_t exchanges = 0;;) {
        if (i <= gt && equivalent(data[i])) i += run_length(data + i, 1, gt + 1 - i, equivalent);
        if (gt < i + bulk_run_min_records) return;
        if (greater(data[i])) {
            // Greater records from gt down, above i.
            const std::uint64_t run = run_length(data + gt, -1, gt - i, greater);
            if (run == 0 && exchanges < bulk_run_min_records) {
                std::swap(data[i], data[gt--]);
                ++exchanges;
                continue;
            }
            if (run >= bulk_run_min_records) move_greater_run(data, i, gt, run);
        } else if (moves_as_bits<Record> && less(data[i])) {
            if (!queue_fits_aside<Record>(i - lt)) {
                move_lesser_run_in_blocks(data, lt, i, gt, less);
                return;
            }
            const std::uint64_t run = run_length(data + i, 1, gt + 1 - i, less);
            if (run >= bulk_run_min_records) move_lesser_run(data, lt, i, run);
        }
        return;
    }
}

}  // namespace detail

// The three-way scan of the closed range [low, high], low < high, around the
// pivot array[low].  Lesser records are swapped to the front, greater ones to
// the back; the record brought in from the back is examined next.  Records
// that move as plain bits go through the branch-free form of the loop until
// the last few positions, unless one class is found to dominate the range;
// 32-bit ones first through the vector unit's batches, while two windows
// of records fit.
template <typename Container, typename Compare>
partition_bounds sequential_partition(Container& array, std::uint64_t low, std::uint64_t high,
                                      Compare comp) {
    using record = typename Container::value_type;
    const record pivot = array[low];
    record* const data = &array[0];
    std::uint64_t lt = low;
    std::uint64_t i = low + 1;
    std::uint64_t gt = high;
    detail::open_in_bulk(data, pivot, comp, lt, i, gt);
    if constexpr (detail::moves_as_bits<record>) {
        const detail::scan_outlook outlook = detail::sample_scan(array, low, high, comp);
        if (!outlook.one_class_dominates) {
            if constexpr (sizeof(record) == 4) {
                detail::scan_in_vectors(data, pivot, comp, outlook.mostly_greater, lt, i, gt);
            }
            detail::scan_without_branches(data, pivot, comp, lt, i, gt);
        }
    }
    // Invariant: [low, lt) < pivot, [lt, i) ~ pivot, (gt, high] > pivot.
    // One branch per comparison, taken in the scan's own order: where this
    // loop runs, one class dominates and the branches are well predicted.
    // The record is compared from a local copy and exchanged with swap: so
    // written, g++ 12 and clang 16 both make it fastest (docs/tuning.md).
    auto greater = [&](const record& candidate) { return comp(pivot, candidate); };
    std::uint64_t greater_in_a_row = 0;
    while (i <= gt) {
        const record item = data[i];
        if (comp(item, pivot)) {
            std::swap(data[lt], data[i]);
            ++lt;
            ++i;
            greater_in_a_row = 0;
        } else if (comp(pivot, item)) {
            // After bulk_run_after_exchanges greater records in a row, as
            // input nearly in order gives, the rest of the run of greater
            // records at gt is taken in one move; else the record brought
            // in from gt is unexamined: i stays.
            if (++greater_in_a_row >= bulk_run_after_exchanges && gt > i && greater(data[gt])) {
                detail::move_greater_run(data, i, gt, detail::run_length(data + gt, -1, gt - i, greater));
                continue;
            }
            std::swap(data[i], data[gt]);
            --gt;
        } else {
            ++i;
            greater_in_a_row = 0;
        }
    }
    return partition_bounds{lt, gt, lt > low, gt < high};
}

}  // namespace internal

#endif  // TESSALOOM_PARTITION_SCAN_SCAN_HPP
