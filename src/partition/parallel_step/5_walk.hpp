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
#include "partition/parallel_step/4_part_counts.hpp"
#include "partition/parallel_step/job.hpp"
#include "partition/scan/lanes.hpp"
#include "partition/scan/vector_scan.hpp"
#include "partition/select.hpp"

namespace internal::detail {

// Records of one class gathered for one contiguous store: the lesser or
// the equivalent records of a walk, which go to consecutive places, in
// batches of at most `size`, offered between two flushes, or written in
// vectors to next() and then added by grow().
template <typename Record>
class class_batch {
public:
    static constexpr std::size_t size = walk_batch_records;

    explicit class_batch(Record* out) : out_(out) {}
    // Adds item to the batch when of the class; always writes it, the slot
    // is reused otherwise.
    void offer(const Record& item, bool of_the_class) {
        records_[count_] = item;
        count_ += of_the_class;
    }
    // The next free slot, with room for a whole vector's store past the
    // batch's last.
    Record* next() { return records_ + count_; }
    void grow(std::size_t added) { count_ += added; }
    void flush() {
        std::copy(records_, records_ + count_, out_);
        out_ += count_;
        count_ = 0;
    }
    // Where the next flushed record goes.
    Record* end() const { return out_; }

private:
    Record records_[size + most_lanes];
    std::size_t count_ = 0;
    Record* out_;
};

// Writes the push bits of consecutive tape places, from first on, as one of
// the walk's chunks meets them.  The words that lie wholly among its places
// are stored whole; a word at either edge, which a neighbouring chunk
// shares, is or-ed into, and must be cleared before the walk
// (start_queue).
class push_bits_writer {
public:
    push_bits_writer(push_word* words, std::uint64_t first) : words_(words), first_(first), place_(first) {}

    void add(bool push) {
        word_ |= std::uint64_t{push} << (place_ % places_per_push_word);
        if (++place_ % places_per_push_word == 0) store();
    }
    // Adds count places, 1 to 64, the pushes among them the bits set in
    // bits, place by place from the lowest; bits above count are clear.
    void add_bits(std::uint64_t bits, unsigned count) {
        const unsigned at = place_ % places_per_push_word;
        const unsigned room = places_per_push_word - at;
        word_ |= bits << at;
        if (count < room) {
            place_ += count;
            return;
        }
        place_ += room;
        store();
        if (count > room) {
            word_ = bits >> room;
            place_ += count - room;
        }
    }
    // Adds count places that are not pushes.
    void add_none(std::uint64_t count) {
        for (; count > 0 && place_ % places_per_push_word != 0; --count) add(false);
        for (; count >= places_per_push_word; count -= places_per_push_word) {
            place_ += places_per_push_word;
            store();
        }
        for (; count > 0; --count) add(false);
    }
    // Stores the last word, where it is not whole.
    void finish() {
        if (place_ % places_per_push_word != 0) store();
    }

private:
    void store() {
        const std::uint64_t index = (place_ - 1) / places_per_push_word;
        const bool whole = index * places_per_push_word >= first_ && place_ % places_per_push_word == 0;
        if (whole) {
            words_[index].store(word_, std::memory_order_relaxed);
        } else {
            words_[index].fetch_or(word_, std::memory_order_relaxed);
        }
        word_ = 0;
    }

    push_word* words_;
    std::uint64_t first_;
    std::uint64_t place_;
    std::uint64_t word_ = 0;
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
// one copy, counted for the lesser part's step where parts asks.
template <typename Job, typename Record>
void walk_lesser_chunk(const Job& job, const walk_plan& plan, std::uint64_t c, const walk_output<Record>& out,
                       const parts_counting<Job>& parts) {
    const auto [first, last] = chunk_front(job, plan, c);
    const class_counts before = plan.starts[c].before();
    std::copy(job.data + first, job.data + last, out.placed + before.less);
    part_tally<Job>(parts.lesser).count(before.less, before.less + (last - first));
    push_bits_writer pushes(out.push_bits, 1 + before.not_greater());
    pushes.add_none(last - first);
    pushes.finish();
}

// Counts, for the greater part's step, the greater front records of chunk
// c, which the walk has placed at the tops of the chunk's segments: the
// first segment's top at placed[top - back_taken], each later one's below
// the end of the segment before.  For a chunk whose back was sorted out in
// pieces, which counted its greater back records.
template <typename Job, typename Record>
void count_segment_tops(const Job& job, const chunk_start& start, std::uint64_t segments,
                        const segment_end_list<Record>& ends, part_tally<Job>& greater) {
    if (!greater.active() || segments == 0) return;
    const std::uint64_t top = job.high - job.low;
    std::uint64_t segment_top = top - start.back_taken;
    greater.count(segment_top, segment_top + 1);
    for (std::uint64_t s = 0; s + 1 < segments; ++s) {
        segment_top = top - 1 - ends[s].taken;
        greater.count(segment_top, segment_top + 1);
    }
}

// Chunk c in examined order: its front items, each greater one followed by
// the last item of its segment.  Lesser records go to their places in
// placed, greater front records to their segment's top place, equivalent
// ones to the queue's places, and which tape places they take to the push
// bits.  No branch on the classes, which mix at random: a greater front
// record is stored at its segment's top or into a sink, the record taken
// next in examined order is chosen between the front item and the
// segment's end, and it is offered to the batches of both the lesser and
// the equivalent records, one of which keeps it.  Equivalent records are
// about one in a hundred on the generated keys, but up to half on few
// keys, where a branch on them was missed on every other record.  The
// walk's state is kept in locals, which the compiler can hold in
// registers.  On a vector unit each batch takes its whole vectors of
// 32-bit records in walk_in_vectors, and this loop only the rest.  Where
// parts asks, each batch of records is counted for the
// parts' steps as soon as it is stored: its lesser records, and the greater
// places that it completes, from the segment tops it took down to the next
// one, unless the chunk's back was sorted out in pieces, which counted
// their own.  Never inlined: clang 16 inlined it into the loop over the
// chunks, and the key sort of generated records took a fifth longer than
// with the call, as g++ leaves it (docs/tuning.md).
template <typename Job, typename Record>
[[gnu::noinline]] void walk_chunk(const Job& job, const walk_plan& plan, std::uint64_t c,
                                  const walk_output<Record>& out, const parts_counting<Job>& parts) {
    const chunk_start& start = plan.starts[c];
    const chunk_start& next = plan.starts[c + 1];
    const std::uint64_t segments = next.front_before.greater - start.front_before.greater;
    if (segments == 0 && next.front_before.equivalent == start.front_before.equivalent) {
        walk_lesser_chunk(job, plan, c, out, parts);
        return;
    }
    const auto ends = segment_ends(job, start.back_taken, next.back_taken, segments, out.placed, parts.greater);
    part_tally<Job> lesser_part(parts.lesser);
    // The greater part is counted by the places each batch completes, or,
    // where the back's pieces counted the records they placed, by the
    // chunk's segment tops.
    const bool back_counted = back_in_pieces(job, start.back_taken, next.back_taken);
    part_tally<Job> greater_places(back_counted ? nullptr : parts.greater);
    part_tally<Job> greater_tops(back_counted ? parts.greater : nullptr);

    const Record* const in = job.data;
    const Record pivot = job.pivot;
    auto comp = job.comp;
    Record* const placed = out.placed;
    const class_counts before = start.before();
    class_batch<Record> lesser(placed + before.less);
    class_batch<Record> equivalent(out.pushed + 1 + before.equivalent);
    // Every front item takes the next tape place, itself or its segment's end.
    push_bits_writer pushes(out.push_bits, 1 + before.not_greater());
    const std::uint64_t top = job.high - job.low;  // place of back item 0
    std::uint64_t segment_top = top - start.back_taken;
    const segment_end<Record>* end = ends.data();
    Record sink;
    const auto [first, last] = chunk_front(job, plan, c);
    // Only the last segment of all can be left open; the front item that
    // opens it is the front's last, and is placed after the loop.
    const std::uint64_t walked = last - (ends.size() - segment_end_spare < segments);
    for (std::uint64_t batch = first; batch < walked; batch += lesser.size) {
        const std::uint64_t batch_end = std::min(walked, batch + lesser.size);
        const std::uint64_t batch_top = segment_top;
        std::uint64_t p = batch;
        if constexpr (sizeof(Record) == 4 && moves_as_bits<Record>) {
            p += walk_in_vectors(in + batch, batch_end - batch, pivot, comp, end, placed, top, segment_top, lesser,
                                 equivalent, pushes);
        }
        for (; p < batch_end; ++p) {
            const Record item = in[p];
            const bool greater = comp(pivot, item);
            *pick(greater, placed + segment_top, &sink) = item;
            const Record taken = pick(greater, end->record, item);
            segment_top = pick(greater, top - end->taken - 1, segment_top);
            end += greater;
            const bool less = comp(taken, pivot);
            lesser.offer(taken, less);
            equivalent.offer(taken, !less);
            pushes.add(!less);
        }
        const std::uint64_t flushed = lesser.end() - placed;
        lesser.flush();
        equivalent.flush();
        lesser_part.count(flushed, lesser.end() - placed);
        greater_places.count(segment_top + 1, batch_top + 1);
    }
    pushes.finish();
    if (walked < last) {
        // The open segment's records lie below its top, down to the part's
        // lowest place.
        placed[segment_top] = in[last - 1];
        greater_places.count(0, segment_top + 1);
    }
    count_segment_tops(job, start, segments, ends, greater_tops);
}

// Clears the push words that two chunks share, those holding the tape
// place where each chunk begins, which both or into, and puts the pivot,
// tape place 0, at the front of the queue.
template <typename Job, typename Record>
void start_queue(const Job& job, const walk_plan& plan, const walk_output<Record>& out) {
    for (const chunk_start& start : plan.starts) {
        out.push_bits[(1 + start.before().not_greater()) / places_per_push_word].store(0, std::memory_order_relaxed);
    }
    out.push_bits[0].fetch_or(1, std::memory_order_relaxed);
    out.pushed[0] = job.pivot;
}

// Every front chunk walked, in parallel, and the parts' classes counted
// where parts asks for them.
template <typename Job, typename Record>
void walk(const Job& job, const walk_plan& plan, const walk_output<Record>& out, const parts_counting<Job>& parts) {
    start_queue(job, plan, out);
    task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, plan.chunks(), 1), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) walk_chunk(job, plan, c, out, parts);
    });
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_WALK_HPP
