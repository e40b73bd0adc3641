// Phase 4 of the parallel step: the pivots of the lesser and the greater
// part, and the counting of each part's classes around its pivot as the
// walk writes its records, so that the part's own step need not count them
// again.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_PART_COUNTS_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_PART_COUNTS_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "partition/parallel_step/job.hpp"
#include "partition/step_rule.hpp"

namespace internal::detail {

// The front's leading blocks whose records are all equivalent to the
// pivot, as per_block counts them: a run of one key, as input in reverse
// order opens with, which the examined order passes without taking a back
// item.  Returns the first position after them.
template <typename Job>
std::uint64_t after_equivalent_blocks(const Job& job, const block_counts& per_block, std::uint64_t front_last) {
    std::uint64_t b = 0;
    while (b < per_block.size() && job.block_end(b) <= front_last + 1 && per_block[b].less == 0 &&
           per_block[b].greater == 0) {
        ++b;
    }
    return job.block_begin(b);
}

// The lesser part's pivot: the first lesser record in examined order, which
// the walk writes first.  Looked for among the first pivot_search_records
// records examined after the front's leading equivalent blocks, following
// the front and, after each greater front item, its segment of the back;
// none if not there.
template <typename Record, typename Compare>
std::optional<Record> lesser_pivot(const partition_job<Record, Compare>& job, const block_counts& per_block,
                                   std::uint64_t front_last) {
    const std::uint64_t top = job.high - job.low;  // place of back item 0
    const std::uint64_t back_items = job.high - front_last;
    std::uint64_t taken = 0;  // back items taken
    std::uint64_t examined = 0;
    for (std::uint64_t p = after_equivalent_blocks(job, per_block, front_last) - job.low;
         p <= front_last - job.low && examined < pivot_search_records; ++p) {
        std::uint64_t place = p;
        scan_class k = job.class_at(job.low + place);
        ++examined;
        while (k == scan_class::greater) {
            // The last segment, cut short, or the search's bound reached.
            if (taken == back_items || examined == pivot_search_records) return std::nullopt;
            place = top - taken++;
            k = job.class_at(job.low + place);
            ++examined;
        }
        if (k == scan_class::less) return job.data[place];
    }
    return std::nullopt;
}

// The greater part's pivot: the last greater record in examined order,
// which the walk places lowest, at gt + 1 (gt = high - greater records).
// That place takes the back item just above it, one place down, where that
// item is greater; else it is the top of the last segment, which the last
// greater front item takes, looked for among the front's last
// pivot_search_records items; none if not there.
template <typename Record, typename Compare>
std::optional<Record> greater_pivot(const partition_job<Record, Compare>& job, std::uint64_t front_last,
                                    const class_counts& total) {
    const std::uint64_t lowest = job.high - total.greater + 1;
    if (lowest < job.high && job.class_at(lowest + 1) == scan_class::greater) return job.data[lowest + 1 - job.low];
    for (std::uint64_t p = front_last; p > job.low && front_last - p < pivot_search_records; --p) {
        if (job.class_at(p) == scan_class::greater) return job.data[p - job.low];
    }
    return std::nullopt;
}

// The classes of a part, block by block, as the walk writes its records.
// part describes the part as its records lie in placed, where it starts at
// offset; placed[offset] holds the part's pivot, and block b of the part
// holds placed[offset + 1 + b * block, offset + 1 + (b + 1) * block).
// Chunks and pieces of the walk write records of one block from either side
// of its edges, so the blocks' counts are shared, and each writer adds to
// them through a part_tally of its own.
template <typename Job>
class part_counting {
public:
    part_counting(const Job& part_job, std::uint64_t at_offset)
        : part(part_job), offset(at_offset), less_(part_job.blocks()), greater_(part_job.blocks()) {}

    const Job part;
    const std::uint64_t offset;

    // Calls piece(b, from, to) for each piece placed[from, to) of
    // placed[first, last) within one block b of the part, the pivot's place
    // left out.
    template <typename Piece>
    void for_each_block_piece(std::uint64_t first, std::uint64_t last, const Piece& piece) const {
        for (first = std::max(first, offset + 1); first < last;) {
            const std::uint64_t b = block_of(first);
            const std::uint64_t end = std::min(last, part.block_end(b) - part.low + offset);
            piece(b, first, end);
            first = end;
        }
    }
    // The part's block that holds placed[place].
    std::uint64_t block_of(std::uint64_t place) const { return (place - offset - 1) / part.block; }

    void add(std::uint64_t b, const class_counts& counts) {
        less_[b].fetch_add(counts.less, std::memory_order_relaxed);
        greater_[b].fetch_add(counts.greater, std::memory_order_relaxed);
    }

    // The blocks' counts, once every writer's tally is in: the equivalent
    // records are the rest of each block.
    block_counts finish() const {
        block_counts blocks(part.blocks());
        for (std::uint64_t b = 0; b < blocks.size(); ++b) {
            const std::uint64_t size = part.block_end(b) - part.block_begin(b);
            blocks[b].less = less_[b].load(std::memory_order_relaxed);
            blocks[b].greater = greater_[b].load(std::memory_order_relaxed);
            blocks[b].equivalent = size - blocks[b].less - blocks[b].greater;
        }
        return blocks;
    }

private:
    std::vector<std::atomic<std::uint64_t>> less_;
    std::vector<std::atomic<std::uint64_t>> greater_;
};

// One writer's counts for a part: those of the block it writes in, added to
// the part's shared counts once it moves to another block, and as the tally
// goes.  Inactive without a part to count.
template <typename Job>
class part_tally {
public:
    explicit part_tally(part_counting<Job>* counting) : counting_(counting) {}
    part_tally(const part_tally&) = delete;
    part_tally& operator=(const part_tally&) = delete;
    ~part_tally() { hand_in(); }

    bool active() const { return counting_ != nullptr; }

    // Counts the records that placed[first, last) holds.
    void count(std::uint64_t first, std::uint64_t last) {
        if (!active()) return;
        const Job& part = counting_->part;
        const std::uint64_t offset = counting_->offset;
        counting_->for_each_block_piece(first, last, [&](std::uint64_t b, std::uint64_t from, std::uint64_t to) {
            add(b, part.count(part.low + (from - offset), part.low + (to - offset)));
        });
    }
    // Adds, for each piece of placed[first, last) within one block,
    // counts_of(from, to): the counts of the records that the piece is to
    // hold.
    template <typename CountsOf>
    void add_pieces(std::uint64_t first, std::uint64_t last, const CountsOf& counts_of) {
        if (!active()) return;
        counting_->for_each_block_piece(first, last, [&](std::uint64_t b, std::uint64_t from, std::uint64_t to) {
            add(b, counts_of(from, to));
        });
    }
    // The part's pivot, for counts made outside it.
    const auto& pivot() const { return counting_->part.pivot; }

private:
    static constexpr std::uint64_t no_block = std::numeric_limits<std::uint64_t>::max();

    void add(std::uint64_t b, const class_counts& counts) {
        if (b != block_) {
            hand_in();
            block_ = b;
        }
        counts_ += counts;
    }
    void hand_in() {
        if (block_ != no_block) counting_->add(block_, counts_);
        block_ = no_block;
        counts_ = class_counts{};
    }

    part_counting<Job>* counting_;
    std::uint64_t block_ = no_block;
    class_counts counts_;
};

// What the walk counts for the parts' own steps: either part may be
// missing.
template <typename Job>
struct parts_counting {
    part_counting<Job>* lesser = nullptr;
    part_counting<Job>* greater = nullptr;
};

// Whether a part of count records is to be counted for its own step: where
// it is large enough to take the parallel step.  in_play: the records in
// play once this step is done, as step_io says; alone: as step_io says of
// this step; a part is alone too where it is the only one.
inline bool part_to_count(std::uint64_t count, std::uint64_t array_size, std::uint64_t in_play, bool alone,
                          bool only_part) {
    return large_enough_to_step(count, array_size, alone && only_part, in_play);
}

// Phase 4.  The counting of the lesser part's classes, where the part is
// to be counted and its pivot was found; placed is where the walk writes.
template <typename Record, typename Compare>
std::optional<part_counting<partition_job<Record, Compare>>> lesser_part_counting(
    const partition_job<Record, Compare>& job, const block_counts& per_block, const walk_plan& plan,
    const class_counts& total, Record* placed, std::uint64_t array_size, std::uint64_t in_play, bool alone) {
    if (!part_to_count(total.less, array_size, in_play, alone, total.greater == 0)) return std::nullopt;
    const std::optional<Record> pivot = lesser_pivot(job, per_block, plan.front_last);
    if (!pivot) return std::nullopt;
    const partition_job<Record, Compare> part{placed, job.low, job.low + total.less - 1, *pivot, job.comp, job.block};
    return part_counting<partition_job<Record, Compare>>(part, 0);
}

// Phase 4, the greater part's counting, as for the lesser part.
template <typename Record, typename Compare>
std::optional<part_counting<partition_job<Record, Compare>>> greater_part_counting(
    const partition_job<Record, Compare>& job, const walk_plan& plan, const class_counts& total, Record* placed,
    std::uint64_t array_size, std::uint64_t in_play, bool alone) {
    if (!part_to_count(total.greater, array_size, in_play, alone, total.less == 0)) return std::nullopt;
    const std::optional<Record> pivot = greater_pivot(job, plan.front_last, total);
    if (!pivot) return std::nullopt;
    const std::uint64_t offset = job.high - total.greater + 1 - job.low;
    const partition_job<Record, Compare> part{placed + offset, job.low + offset, job.high, *pivot, job.comp, job.block};
    return part_counting<partition_job<Record, Compare>>(part, offset);
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_PART_COUNTS_HPP
