// Phase 5 of the parallel step: the walk, every chunk of the front in
// examined order, in parallel, writing each lesser and greater record to
// its final place.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_WALK_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_WALK_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "task_seam.hpp"

#include "partition/parallel_step/5_walk_back.hpp"
#include "partition/parallel_step/job.hpp"
#include "partition/parallel_step/4_lesser_part.hpp"
#include "partition/select.hpp"

namespace internal::detail {

// Records gathered for one contiguous store: the lesser records of a walk,
// which go to consecutive places, in batches of at most `size`, offered
// between two flushes.
template <typename Record>
class lesser_batch {
public:
    static constexpr std::size_t size = lesser_batch_records;

    explicit lesser_batch(Record* out) : out_(out) {}
    // Adds item to the batch when less; always writes it, the slot is
    // reused otherwise.
    void offer(const Record& item, bool less) {
        records_[count_] = item;
        count_ += less;
    }
    void flush() {
        std::copy(records_, records_ + count_, out_);
        out_ += count_;
        count_ = 0;
    }
    // Where the next flushed record goes.
    Record* end() const { return out_; }

private:
    Record records_[size];
    std::size_t count_ = 0;
    Record* out_;
};

// The front items of chunk c, [first, last) as places of the job's
// records and of placed.
struct front_span {
    std::uint64_t first;
    std::uint64_t last;
};

template <typename Job>
front_span chunk_front(const Job& job, const walk_plan& plan, std::uint64_t c) {
    const std::uint64_t first = 1 + c * plan.chunk;
    return {first, std::min(plan.front_last - job.low + 1, first + plan.chunk)};
}

// Chunk c of front items that are all lesser, as input in reverse order
// gives: they take consecutive places in examined order, so the chunk is
// one copy, counted for the lesser part's step where lesser_part asks.
template <typename Job, typename Record>
void walk_lesser_chunk(const Job& job, const walk_plan& plan, std::uint64_t c, Record* placed,
                       part_counting<Job>* lesser_part) {
    const auto [first, last] = chunk_front(job, plan, c);
    const std::uint64_t to = plan.starts[c].before().less;
    std::copy(job.data + first, job.data + last, placed + to);
    if (lesser_part != nullptr) {
        lesser_part->count(c, to, plan.starts[c + 1].before().less, to, to + (last - first));
    }
}

// Chunk c in examined order: its front items, each greater one followed by
// the last item of its segment.  Lesser records go to their places in
// placed, greater front records to their segment's top place, equivalent
// ones, with their tape places, to the output's lists.  No branch on lesser
// and greater records, which mix at random: a greater front record is
// stored at its segment's top or into a sink, and the record taken next in
// examined order is chosen between the front item and the segment's end.
// Equivalent records are one in eight at most, about one in a hundred on
// the generated keys: a branch on them costs less than storing every record
// as one.  The walk's state is kept in locals, which the compiler can hold
// in registers.  Where lesser_part asks, each batch of lesser records is
// counted for the lesser part's step as soon as it is stored.
template <typename Job, typename Record>
void walk_chunk(const Job& job, const walk_plan& plan, std::uint64_t c, const walk_output<Record>& out,
                part_counting<Job>* lesser_part) {
    const chunk_start& start = plan.starts[c];
    const chunk_start& next = plan.starts[c + 1];
    const std::uint64_t segments = next.front_before.greater - start.front_before.greater;
    if (segments == 0 && next.front_before.equivalent == start.front_before.equivalent) {
        walk_lesser_chunk(job, plan, c, out.placed, lesser_part);
        return;
    }
    const auto ends = segment_ends(job, start.back_taken, next.back_taken, segments, out.placed);

    const Record* const in = job.data;
    const Record pivot = job.pivot;
    auto comp = job.comp;
    Record* const placed = out.placed;
    const class_counts before = start.before();
    lesser_batch<Record> lesser(placed + before.less);
    std::uint64_t* push_at = out.push_at + 1 + before.equivalent;
    Record* pushed = out.pushed + 1 + before.equivalent;
    const std::uint64_t top = job.high - job.low;  // place of back item 0
    std::uint64_t segment_top = top - start.back_taken;
    const segment_end<Record>* end = ends.data();
    Record sink;
    const auto [first, last] = chunk_front(job, plan, c);
    // Every front item takes the next tape place, itself or its segment's end.
    const std::uint64_t tape_place_of_first = 1 + before.not_greater();
    // Only the last segment of all can be left open; the front item that
    // opens it is the front's last, and is placed after the loop.
    const std::uint64_t walked = last - (ends.size() - 1 < segments);
    for (std::uint64_t batch = first; batch < walked; batch += lesser.size) {
        const std::uint64_t batch_end = std::min(walked, batch + lesser.size);
        for (std::uint64_t p = batch; p < batch_end; ++p) {
            const Record item = in[p];
            const bool greater = comp(pivot, item);
            *pick(greater, placed + segment_top, &sink) = item;
            const Record taken = pick(greater, end->record, item);
            segment_top = pick(greater, top - end->taken - 1, segment_top);
            end += greater;
            const bool less = comp(taken, pivot);
            lesser.offer(taken, less);
            if (!less) {
                *push_at++ = tape_place_of_first + (p - first);
                *pushed++ = taken;
            }
        }
        const std::uint64_t flushed = lesser.end() - placed;
        lesser.flush();
        if (lesser_part != nullptr) {
            lesser_part->count(c, before.less, next.before().less, flushed, lesser.end() - placed);
        }
    }
    if (walked < last) placed[segment_top] = in[last - 1];
}

// Every front chunk walked, in parallel, and the lesser part's classes
// counted where lesser_part asks for them.
template <typename Job, typename Record>
void walk(const Job& job, const walk_plan& plan, const walk_output<Record>& out, part_counting<Job>* lesser_part) {
    task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, plan.chunks(), 1), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) walk_chunk(job, plan, c, out, lesser_part);
    });
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_WALK_HPP
