// Part of phase 5 of the parallel step: the back items a chunk of the walk
// takes, its greater records placed and the ends of its segments listed.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_WALK_BACK_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_WALK_BACK_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "partition/parallel_step/4_part_counts.hpp"
#include "partition/parallel_step/job.hpp"
#include "partition/scan/vector_scan.hpp"
#include "partition/select.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal::detail {

// Back items [first, last), first < last, each one place below where it
// stands, as one copy: where they are all greater, their sort_out_back.  A
// long segment, as input in order gives, is mostly such stretches.
template <typename Job, typename Record>
void shift_back_down(const Job& job, std::uint64_t first, std::uint64_t last, Record* placed) {
    const std::uint64_t top = job.high - job.low;
    std::copy(job.data + (top - (last - 1)), job.data + (top - first) + 1, placed + (top - 1 - (last - 1)));
}

// The back items taken as numbers [first, last): every greater one ends
// one place below where it stands (the front record that opens its segment
// takes the top place); the last of each segment, the one that is not
// greater, goes to ends, which has room for segment_end_spare entries more
// than there are such items.  Returns their number.  The items but the last
// move down a place as one copy, the segment ends among them too: the place
// below a segment end is the top of the segment after it, which lies in the
// same chunk's back, and that chunk's walk writes it afterwards.  The last
// item's place below may be the top of the next chunk's first segment,
// which another thread writes, so that item is stored only where it is
// greater.  Then every item is written to ends, where only one that is not
// greater stays: no branch on the class; on a vector unit a vector of items
// at a time, those not greater compressed to the front.  Stored in the
// same loop, items and ends took three stores a record, and the loop a
// seventh of the key sort's time on generated records; one record at a
// time, the ends' loop still took a sixth of the key sort's processor time
// (docs/tuning.md).
template <typename Job, typename Record>
std::size_t sort_out_back(const Job& job, std::uint64_t first, std::uint64_t last, Record* placed,
                          segment_end<Record>* ends) {
    if (first == last) return 0;
    // Locals: stores through placed could otherwise alias job's members and
    // force a reload per record.
    const Record* const in = job.data;
    const Record pivot = job.pivot;
    auto comp = job.comp;
    const std::uint64_t top = job.high - job.low;  // back item `taken` is in[top - taken]
    if (last - first > 1) shift_back_down(job, first, last - 1, placed);
    std::size_t found = 0;
    std::uint64_t taken = first;
    // On a vector unit, whole vectors of the items but the last, whose
    // class the loop below keeps.
    if constexpr (sizeof(Record) == 4 && moves_as_bits<Record>) {
        while (last - taken > 1) {
            const std::uint64_t listed =
                list_ends_in_vectors(in, top, taken, last - 1 - taken, pivot, comp, ends, found);
            if (listed == 0) break;
            taken += listed;
        }
    }
    bool greater = false;
    for (; taken < last; ++taken) {
        const Record item = record_for_vectors(in, top - taken);
        greater = comp(pivot, item);
        ends[found] = segment_end<Record>{taken, item};
        found += !greater;
    }
    Record sink;
    *pick(greater, placed + (top - 1 - (last - 1)), &sink) = in[top - (last - 1)];
    return found;
}

// The number of greater records among the back items taken as numbers
// [first, last).
template <typename Job>
std::uint64_t greater_back_items(const Job& job, std::uint64_t first, std::uint64_t last) {
    return job.count(job.high - last + 1, job.high - first + 1).greater;
}

// Asks the cache for the stretch of back items [first, first +
// back_count_step) when the piece that ends at last holds all of it.
template <typename Job>
void prefetch_back_stretch([[maybe_unused]] const Job& job, [[maybe_unused]] std::uint64_t first,
                           [[maybe_unused]] std::uint64_t last) {
#if defined(__GNUC__)
    if (first + back_count_step > last) return;
    const std::uint64_t top = job.high - job.low;
    const auto* lowest = reinterpret_cast<const char*>(job.data + (top - (first + back_count_step - 1)));
    constexpr std::size_t line = 64;
    for (std::size_t byte = 0; byte < back_count_step * sizeof(*job.data); byte += line) {
        __builtin_prefetch(lowest + byte);
    }
#endif
}

// The classes around other_pivot of the greater records among positions
// [first, last), at most a block of them.  No branch: each record adds
// its comparisons masked by its own class, a loop the compiler can
// vectorise.
template <typename Job, typename Record>
class_counts greater_classes_around(const Job& job, const Record& other_pivot, std::uint64_t first,
                                    std::uint64_t last) {
    const Record* const records = job.data + (first - job.low);
    const Record pivot = job.pivot;
    const Record other = other_pivot;
    auto comp = job.comp;
    std::uint32_t greater = 0;
    std::uint32_t less_than_other = 0;
    std::uint32_t greater_than_other = 0;
    for (std::uint64_t i = 0; i < last - first; ++i) {
        const Record item = record_for_vectors(records, i);
        const bool is_greater = comp(pivot, item);
        greater += is_greater;
        less_than_other += is_greater & comp(item, other);
        greater_than_other += is_greater & comp(other, item);
    }
    return class_counts{less_than_other, greater - less_than_other - greater_than_other, greater_than_other};
}

// Counts, for the greater part's step, the greater records among back
// items [first, last), which sort_out_back_by_stretches has just placed:
// back item t lands at placed[top - 1 - t], from the first level of cache.
// Never inlined.  Inlined into the back's pieces, g++ 12 kept the part's
// pivot on the stack, stored by its key alone and read back whole, or,
// with the count called, read the count's result as one vector where it
// had been stored field by field.  Either read waited for every store
// before it, the shifted back's among them, still on their way to memory:
// the key sort of input in order took a tenth to two fifths longer
// (docs/tuning.md).
template <typename Job>
[[gnu::noinline]] void count_greater_back_items(const Job& job, std::uint64_t first, std::uint64_t last,
                                                part_tally<Job>& greater) {
    const std::uint64_t top = job.high - job.low;
    greater.add_pieces(top - last, top - first, [&](std::uint64_t from, std::uint64_t to) {
        return greater_classes_around(job, greater.pivot(), job.low + from + 1, job.low + to + 1);
    });
}

// sort_out_back of back items [first, last), stretch by stretch of
// back_count_step items: each stretch is counted first, from the first
// level of cache as sort_out_back then reads it, and one that is all
// greater, as most are in input nearly in order, is shifted whole.  Its
// greater records are then counted for the greater part's step where
// greater is active.
template <typename Job, typename Record>
std::size_t sort_out_back_by_stretches(const Job& job, std::uint64_t first, std::uint64_t last, Record* placed,
                                       segment_end<Record>* ends, part_tally<Job>& greater) {
    std::size_t found = 0;
    for (std::uint64_t a = first; a < last; a += back_count_step) {
        const std::uint64_t b = std::min(last, a + back_count_step);
        prefetch_back_stretch(job, a + back_prefetch_stretches * back_count_step, last);
        if (greater_back_items(job, a, b) == b - a) {
            shift_back_down(job, a, b, placed);
        } else {
            found += sort_out_back(job, a, b, placed, ends + found);
        }
        if (greater.active()) count_greater_back_items(job, a, b, greater);
    }
    return found;
}

// The walk reads entries past a chunk's last segment end, and discards
// them: the one after it where the chunk's last front item is not greater,
// the rest of a vector in the vector form.  Written once here, as
// sort_out_back leaves them unwritten when the back ends at a segment end.
template <typename Record>
segment_end_list<Record> with_spare_written(segment_end_list<Record> ends) {
    std::fill(ends.end() - segment_end_spare, ends.end(), segment_end<Record>{});
    return ends;
}

// Whether segment_ends sorts out back items [first, last) in pieces.
template <typename Job>
bool back_in_pieces(const Job& job, std::uint64_t first, std::uint64_t last) {
    return last - first > 2 * job.chunk_records();
}

// The segment ends among the back items taken as numbers [first, last),
// `expected` of them or one fewer, with segment_end_spare entries behind
// them.  A segment may span most of the range, so a long back is sorted
// out in pieces, in parallel, stretch by stretch: each piece is read once,
// its ends listed apart, and the lists then joined in order; the pieces
// count their greater records for the greater part's step where
// greater_part asks.  The pieces run whole: the walk's chunks are tasks of one loop,
// which a chunk that throws cancels, and a loop of pieces cancelled with it
// would return as if done, leaving ends unwritten for the chunk to walk by.
template <typename Job, typename Record>
segment_end_list<Record> segment_ends(const Job& job, std::uint64_t first, std::uint64_t last,
                                      std::uint64_t expected, Record* placed, part_counting<Job>* greater_part) {
    segment_end_list<Record> ends(expected + segment_end_spare);
    const std::uint64_t piece = job.chunk_records();
    if (!back_in_pieces(job, first, last)) {
        ends.resize(sort_out_back(job, first, last, placed, ends.data()) + segment_end_spare);
        return with_spare_written(std::move(ends));
    }
    const std::uint64_t pieces = (last - first + piece - 1) / piece;
    auto piece_first = [&](std::uint64_t i) { return first + std::min(last - first, i * piece); };
    std::vector<segment_end_list<Record>> piece_ends(pieces);
    run_whole([&] {
        task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces), [&](const auto& range) {
            // Room for a piece's ends and the vector of ends written past
            // them, reused by the pieces of this range.
            segment_end_list<Record> own(piece + segment_end_spare);
            part_tally<Job> greater(greater_part);
            for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                const std::size_t found =
                    sort_out_back_by_stretches(job, piece_first(i), piece_first(i + 1), placed, own.data(), greater);
                piece_ends[i].assign(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(found));
            }
        });
        std::vector<std::uint64_t> offset(pieces + 1);
        for (std::uint64_t i = 0; i < pieces; ++i) offset[i + 1] = offset[i] + piece_ends[i].size();
        ends.resize(offset[pieces] + segment_end_spare);
        task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces), [&](const auto& range) {
            for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                std::copy(piece_ends[i].begin(), piece_ends[i].end(),
                          ends.begin() + static_cast<std::ptrdiff_t>(offset[i]));
            }
        });
    });
    return with_spare_written(std::move(ends));
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_WALK_BACK_HPP
