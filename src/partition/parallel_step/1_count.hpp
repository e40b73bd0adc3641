// Phase 1 of the parallel step: the class counts of every block.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_COUNT_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_COUNT_HPP

#include <algorithm>
#include <cstdint>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "task_seam.hpp"

#include "partition/parallel_step/job.hpp"
#include "partition/step_io.hpp"

namespace internal::detail {

// The class counts of every block of the range that job.data holds, in
// parallel.  Where the walk is to write over the range's records, copy is
// job.data, and they are first copied there from original, block by block,
// each block counted while the cache still holds it; otherwise copy is null
// and job.data the records themselves.
template <typename Job, typename Record>
block_counts count_blocks(const Job& job, const Record* original, Record* copy) {
    if (copy != nullptr) copy[0] = original[0];
    block_counts per_block(job.blocks());
    task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, job.blocks()), [&](const auto& range) {
        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
            const std::uint64_t first = job.block_begin(b) - job.low;
            if (copy != nullptr) std::copy(original + first, original + (job.block_end(b) - job.low), copy + first);
            per_block[b] = job.count(job.block_begin(b), job.block_end(b));
        }
    });
    return per_block;
}

// Phase 1 as a step takes it: the counts that io.counts hands over where
// the step before counted every block of these records, which it did only
// where this step does not write over them (copy is null); else
// count_blocks.  io.counts is left empty.
template <typename Job, typename Record>
block_counts counts_of_blocks(const Job& job, const Record* original, Record* copy, step_io& io) {
    const bool counted = copy == nullptr && io.counts.size() == job.blocks();
    block_counts per_block = counted ? std::move(io.counts) : count_blocks(job, original, copy);
    io.counts.clear();
    return per_block;
}

// The counts of a whole range from those of its blocks.
inline class_counts sum_of(const block_counts& per_block) {
    class_counts total;
    for (const class_counts& piece : per_block) total += piece;
    return total;
}

// The class counts of the positions [first, last): summed from the
// per-block counts where they are whole blocks, else counted.
template <typename Job>
class_counts count_span(const Job& job, const block_counts& per_block, std::uint64_t first, std::uint64_t last) {
    const std::uint64_t offset = first - job.low - 1;
    if (offset % job.block != 0 || (last - first) % job.block != 0) return job.count(first, last);
    class_counts counts;
    for (std::uint64_t b = offset / job.block; b < (last - job.low - 1) / job.block; ++b) counts += per_block[b];
    return counts;
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_COUNT_HPP
