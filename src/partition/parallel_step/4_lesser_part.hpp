// Phase 4 of the parallel step: the lesser part's pivot, and the counting
// of the part's classes around it as the walk writes its records, so that
// the part's own step need not count them again.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_LESSER_PART_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_LESSER_PART_HPP

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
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

// The counts of a piece of a block, which another chunk may share.
struct block_piece {
    std::uint64_t block = 0;
    class_counts counts;
};

// The lesser part's classes, counted as the walk writes its records, while
// the cache still holds them.  part describes the part as its records lie
// in placed; blocks has one entry per block of it, added to by the one
// chunk that writes the whole block; edges two per chunk, for the blocks at
// either end of what the chunk writes, which other chunks may share, added
// to blocks once the walk is done.
template <typename Job>
struct part_counting {
    Job part;
    block_counts blocks;
    std::vector<block_piece> edges;

    part_counting(const Job& lesser_part, std::uint64_t chunks)
        : part(lesser_part), blocks(lesser_part.blocks()), edges(2 * chunks) {}

    // Counts placed[first, last), lesser records that chunk c, which writes
    // placed[chunk_first, chunk_last), has just written: block b holds
    // placed[1 + b * block, 1 + (b + 1) * block), placed[0] being the
    // part's pivot.
    void count(std::uint64_t c, std::uint64_t chunk_first, std::uint64_t chunk_last, std::uint64_t first,
               std::uint64_t last) {
        for (first = std::max<std::uint64_t>(first, 1); first < last;) {
            const std::uint64_t b = (first - 1) / part.block;
            const std::uint64_t block_first = part.block_begin(b) - part.low;
            const std::uint64_t block_last = part.block_end(b) - part.low;
            const std::uint64_t end = std::min(last, block_last);
            const class_counts counts = part.count(part.low + first, part.low + end);
            if (block_first < chunk_first || block_last > chunk_last) {
                block_piece& edge = edges[2 * c + (block_first < chunk_first ? 0 : 1)];
                edge.block = b;
                edge.counts += counts;
            } else {
                blocks[b] += counts;
            }
            first = end;
        }
    }

    // The blocks' counts, every edge added.
    block_counts finish() {
        for (const block_piece& piece : edges) blocks[piece.block] += piece.counts;
        return std::move(blocks);
    }
};

// Phase 4.  The counting of the lesser part's classes for its own step,
// where the part is large enough to take the parallel step and its pivot
// was found; placed is where the walk writes.  alone: as step_io says of
// this step; the lesser part is alone too where it is the only part.
template <typename Record, typename Compare>
std::optional<part_counting<partition_job<Record, Compare>>> lesser_part_counting(
    const partition_job<Record, Compare>& job, const block_counts& per_block, const walk_plan& plan,
    const class_counts& total, Record* placed, std::uint64_t array_size, bool alone) {
    if (!large_enough_to_step(total.less, array_size, alone && total.greater == 0)) return std::nullopt;
    const std::optional<Record> pivot = lesser_pivot(job, per_block, plan.front_last);
    if (!pivot) return std::nullopt;
    const partition_job<Record, Compare> part{placed, job.low, job.low + total.less - 1, *pivot, job.comp, job.block};
    return part_counting<partition_job<Record, Compare>>(part, plan.chunks());
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_LESSER_PART_HPP
