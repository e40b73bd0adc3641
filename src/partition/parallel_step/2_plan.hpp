// Phases 2 and 3 of the parallel step: where the front ends, and the plan
// of the walk: the front's chunks and where in the back their segments
// start.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_PLAN_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_PLAN_HPP

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "partition/parallel_step/1_count.hpp"
#include "partition/parallel_step/job.hpp"
#include "task_seam.hpp"

namespace internal::detail {

// Phase 2.  The last position taken from the front: x0 = high - (greater
// records), where the front and the back meet, or x0 + 1 when the record
// there is greater (the back's last segment is then cut short).
template <typename Job>
std::uint64_t front_end(const Job& job, const class_counts& total) {
    const std::uint64_t x0 = job.high - total.greater;
    return x0 < job.high && job.class_at(x0 + 1) == scan_class::greater ? x0 + 1 : x0;
}

// The records of a front chunk: at most walk_chunk_blocks blocks, fewer
// where that leaves a short front less than walk_chunks_per_worker chunks
// per worker.  Whole blocks wherever a share holds one, so that a chunk's
// counts are summed from its blocks' rather than counted again record by
// record.
template <typename Job>
std::uint64_t front_chunk_records(const Job& job, std::uint64_t front_size) {
    const auto workers = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
    const std::uint64_t share = front_size / (walk_chunks_per_worker * workers);
    const std::uint64_t chunk = share >= job.block ? share / job.block * job.block : std::max<std::uint64_t>(share, 1);
    return std::min(chunk, job.chunk_records());
}

// Phase 3a.  Front chunks and the counts of the front items before each.
template <typename Job>
walk_plan plan_front(const Job& job, const block_counts& per_block, std::uint64_t front_last) {
    const std::uint64_t front_size = front_last - job.low;
    walk_plan plan{front_last, front_chunk_records(job, front_size), {}};
    const std::uint64_t chunks = (front_size + plan.chunk - 1) / plan.chunk;
    std::vector<class_counts> chunk_counts(chunks);
    task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) {
            const std::uint64_t first = job.low + 1 + c * plan.chunk;
            chunk_counts[c] = count_span(job, per_block, first, std::min(front_last + 1, first + plan.chunk));
        }
    });
    plan.starts.resize(chunks + 1);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        plan.starts[c + 1].front_before = plan.starts[c].front_before;
        plan.starts[c + 1].front_before += chunk_counts[c];
    }
    return plan;
}

// Counts of the back's blocks, read from the top down: entry t + 1 those of
// the back blocks before back block t and of t itself, which covers the
// positions [max(begin, front_last + 1), end) of block blocks - 1 - t.
template <typename Job>
std::vector<class_counts> back_counts_from_top(const Job& job, const block_counts& per_block,
                                               std::uint64_t front_last) {
    const std::uint64_t split_block = (front_last - job.low - 1) / job.block;
    const std::uint64_t back_blocks = job.blocks() - split_block;
    std::vector<class_counts> back_before(back_blocks + 1);
    for (std::uint64_t t = 0; t < back_blocks; ++t) {
        const std::uint64_t b = job.blocks() - 1 - t;
        back_before[t + 1] = back_before[t];
        back_before[t + 1] += b == split_block ? job.count(front_last + 1, job.block_end(b)) : per_block[b];
    }
    return back_before;
}

// Where the back stands after segment number `segments` ends: the back
// block holding that end, found in back_before, then a count within it,
// whole steps counted as the blocks are and then one record at a time.
template <typename Job>
void find_segment_end(const Job& job, const std::vector<class_counts>& back_before, std::uint64_t front_last,
                      std::uint64_t segments, chunk_start& start) {
    const auto t = static_cast<std::uint64_t>(
        std::lower_bound(back_before.begin() + 1, back_before.end(), segments,
                         [](const class_counts& counts, std::uint64_t s) { return counts.not_greater() < s; }) -
        back_before.begin() - 1);
    class_counts counts = back_before[t];
    std::uint64_t taken = job.high + 1 - job.block_end(job.blocks() - 1 - t);
    for (;;) {
        const std::uint64_t step = std::min(back_count_step, job.high - front_last - taken);
        const class_counts more = job.count(job.high - taken - step + 1, job.high - taken + 1);
        if (counts.not_greater() + more.not_greater() >= segments) break;
        counts += more;
        taken += step;
    }
    while (counts.not_greater() < segments) {
        counts.add(job.class_at(job.high - taken));
        ++taken;
    }
    start.back_taken = taken;
    start.back_before = counts;
}

// Phase 3b.  Where each chunk's segments start in the back: chunk c starts
// after the first s segments, s the greater front items before it, so after
// the back item that ends segment s.  The end of the front needs no search:
// the back is taken whole by then, and its last segment may be cut short,
// with no end to find.
template <typename Job>
void plan_back(const Job& job, const block_counts& per_block, walk_plan& plan) {
    const std::vector<class_counts> back_before = back_counts_from_top(job, per_block, plan.front_last);
    std::vector<chunk_start>& starts = plan.starts;
    task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(1, plan.chunks()), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) {
            const std::uint64_t segments = starts[c].front_before.greater;
            if (segments != 0) find_segment_end(job, back_before, plan.front_last, segments, starts[c]);
        }
    });
    starts[plan.chunks()].back_taken = job.high - plan.front_last;
    starts[plan.chunks()].back_before = back_before.back();
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_PLAN_HPP
