// remove_if on oneTBB: the compaction that dpstd::remove_if runs for a
// parallel policy where oneDPL is not installed.  Its own header, so that
// its tests build and test it in every configuration, oneDPL or not.
#ifndef TESSALOOM_PLATFORM_PARALLEL_REMOVE_IF_HPP
#define TESSALOOM_PLATFORM_PARALLEL_REMOVE_IF_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <numeric>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "processor_avx2.hpp"
#include "task_seam.hpp"

namespace tbb_remove_if {

// Elements per block: enough that a block's work outweighs its task, few
// enough that every thread gets many blocks.
constexpr std::size_t block_size = std::size_t{1} << 16;

// The elements it compacts in parallel: those that copy as bytes, which it
// copies, rather than moves, until it knows the compaction is whole.
template <typename T>
constexpr bool takes = std::is_trivially_copyable_v<T>;

namespace detail {

// Storage for count elements, none constructed: the elements are copied in
// as bytes, so they need no default constructor.
template <typename T>
struct uninitialised_storage {
    explicit uninitialised_storage(std::size_t count) : count_(count), data_(std::allocator<T>().allocate(count)) {}
    ~uninitialised_storage() { std::allocator<T>().deallocate(data_, count_); }
    uninitialised_storage(const uninitialised_storage&) = delete;
    uninitialised_storage& operator=(const uninitialised_storage&) = delete;
    T* data() const { return data_; }

private:
    std::size_t count_;
    T* data_;
};

// The range cut into blocks of block_size elements, and loops over them
// in a context of their own, so that cancelling the caller's task group,
// as a sibling task that throws does, cannot cut a pass short.
template <typename RandomIt>
class blocks_of {
public:
    blocks_of(RandomIt first, RandomIt last)
        : first_(first), size_(static_cast<std::size_t>(last - first)), count_((size_ + block_size - 1) / block_size) {}

    std::size_t size() const { return size_; }
    std::size_t count() const { return count_; }
    RandomIt at(std::size_t element) const { return first_ + static_cast<std::ptrdiff_t>(element); }
    RandomIt begin(std::size_t block) const { return at(block * block_size); }
    RandomIt end(std::size_t block) const { return at(std::min(size_, (block + 1) * block_size)); }

    // body(begin, end) on consecutive stretches of [0, count), in parallel.
    template <typename Body>
    void for_each(std::size_t count, std::size_t grain, Body&& body) {
        task_seam::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, grain),
            [&body](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); },
            tbb::auto_partitioner(), own_);
    }

private:
    RandomIt first_;
    std::size_t size_;
    std::size_t count_;
    tbb::task_group_context own_{tbb::task_group_context::isolated};
};

// The elements of [begin, end) that pred keeps: a sum rather than a count
// of branches, which the compiler vectorises.  Inlined into every caller,
// so that it is compiled for the caller's instruction sets.
template <typename RandomIt, typename Predicate>
[[gnu::always_inline]] inline std::size_t kept_in(RandomIt begin, RandomIt end, Predicate& pred) {
    std::size_t kept = 0;
    for (auto element = begin; element != end; ++element) kept += !pred(*element);
    return kept;
}

#if defined(TESSALOOM_PLATFORM_AVX2)
// kept_in compiled for AVX2: the count of the boundary-index vector's
// entries took 4 ms at 100M records on 15 threads with the baseline, one
// entry at a time, against 2 with AVX2.
template <typename RandomIt, typename Predicate>
TESSALOOM_PLATFORM_AVX2_FUNCTION std::size_t kept_in_avx2(RandomIt begin, RandomIt end, Predicate& pred) {
    return kept_in(begin, end, pred);
}
#endif

// kept_in on the widest instruction set the processor has.
template <typename RandomIt, typename Predicate>
std::size_t kept_in_widest(RandomIt begin, RandomIt end, Predicate& pred) {
#if defined(TESSALOOM_PLATFORM_AVX2)
    if (tessaloom_platform::processor_has_avx2()) return kept_in_avx2(begin, end, pred);
#endif
    return kept_in(begin, end, pred);
}

// Pass 1: kept_before[b], the elements that the blocks before block b keep.
template <typename RandomIt, typename Predicate>
std::vector<std::size_t> count_kept(blocks_of<RandomIt>& blocks, Predicate& pred) {
    std::vector<std::size_t> kept_before(blocks.count() + 1, 0);
    blocks.for_each(blocks.count(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block != end; ++block) {
            kept_before[block + 1] = kept_in_widest(blocks.begin(block), blocks.end(block), pred);
        }
    });
    std::partial_sum(kept_before.begin(), kept_before.end(), kept_before.begin());
    return kept_before;
}

// Passes 2 and 3 through a buffer of the kept elements: each block that
// keeps any copies them, in order, to its slice of the buffer, which is
// then copied to the front.  The range is only read until the buffer holds
// every kept element; the second pass applies the predicate again, and
// where it answers otherwise than the first time, no slice is overrun and
// the sequential remove_if takes over.
template <typename RandomIt, typename Predicate>
RandomIt compact_through_buffer(blocks_of<RandomIt>& blocks, Predicate& pred,
                                const std::vector<std::size_t>& kept_before) {
    using value_type = typename std::iterator_traits<RandomIt>::value_type;
    const std::size_t kept = kept_before.back();
    detail::uninitialised_storage<value_type> buffer(kept);
    std::atomic<bool> answered_otherwise{false};
    blocks.for_each(blocks.count(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block != end; ++block) {
            value_type* out = buffer.data() + kept_before[block];
            value_type* const slice_end = buffer.data() + kept_before[block + 1];
            bool overrun = false;
            for (auto element = blocks.begin(block); element != blocks.end(block) && !overrun; ++element) {
                if (pred(*element)) continue;
                overrun = out == slice_end;
                if (!overrun) ::new (static_cast<void*>(out++)) value_type(*element);
            }
            if (overrun || out != slice_end) answered_otherwise.store(true, std::memory_order_relaxed);
        }
    });
    if (answered_otherwise.load()) return std::remove_if(blocks.at(0), blocks.at(blocks.size()), pred);
    try {
        blocks.for_each(kept, block_size, [&](std::size_t begin, std::size_t end) {
            std::copy(buffer.data() + begin, buffer.data() + end, blocks.at(begin));
        });
    } catch (...) {
        std::copy(buffer.data(), buffer.data() + kept, blocks.at(0));
    }
    return blocks.at(kept);
}

// Passes 2 and 3 without a buffer, where few elements are kept: each block
// that keeps any compacts itself at its own front, in parallel, and the
// blocks' kept elements are then moved, block after block, to the front of
// the range, each to a place no later than its own.  The buffer would have
// cost more memory than the moves cost time.  Each block counts what it
// keeps as it compacts, and the moves follow those counts: a predicate
// that answers otherwise than the first time overruns nothing.  A block
// whose task cannot be had is compacted on the calling thread.
template <typename RandomIt, typename Predicate>
RandomIt compact_in_place(blocks_of<RandomIt>& blocks, Predicate& pred, const std::vector<std::size_t>& kept_before) {
    constexpr std::size_t not_compacted = static_cast<std::size_t>(-1);
    std::vector<std::size_t> kept_in(blocks.count(), 0);
    for (std::size_t block = 0; block < blocks.count(); ++block) {
        if (kept_before[block + 1] != kept_before[block]) kept_in[block] = not_compacted;
    }
    auto compact_block = [&](std::size_t block) {
        if (kept_in[block] != not_compacted) return;
        const RandomIt begin = blocks.begin(block);
        kept_in[block] = static_cast<std::size_t>(std::remove_if(begin, blocks.end(block), pred) - begin);
    };
    try {
        blocks.for_each(blocks.count(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t block = begin; block != end; ++block) compact_block(block);
        });
    } catch (...) {
        for (std::size_t block = 0; block < blocks.count(); ++block) compact_block(block);
    }
    RandomIt out = blocks.at(0);
    for (std::size_t block = 0; block < blocks.count(); ++block) {
        const RandomIt from = blocks.begin(block);
        if (out != from) std::copy(from, from + static_cast<std::ptrdiff_t>(kept_in[block]), out);
        out += static_cast<std::ptrdiff_t>(kept_in[block]);
    }
    return out;
}

// Whether the compaction may work in place: where it keeps at most a
// block's worth of elements, with a predicate that cannot throw, as a
// block compacted in place could not be put back.
template <typename T, typename Predicate>
constexpr bool compacts_in_place(std::size_t kept) {
    return std::is_nothrow_invocable_r_v<bool, Predicate&, const T&> && kept <= block_size;
}

}  // namespace detail

// remove_if of [first, last) in three passes on oneTBB: each block counts
// the elements it keeps; then, where many are kept, through a buffer of
// the kept elements only (compact_through_buffer), and where few are, in
// place (compact_in_place).  Where few elements are kept, nearly all the
// work is the first pass, one read of the range.  The standard library's
// parallel remove_if instead writes a flag per element and takes a buffer
// of the whole range, memory it must first fault in, which costs more than
// the reads.
//
// All or nothing: it returns the exact compaction, or throws with the range
// as it was.  Its passes run whole, finished on the calling thread where
// the task runtime gives out after the range has changed.
template <typename RandomIt, typename Predicate>
RandomIt parallel_remove_if(RandomIt first, RandomIt last, Predicate pred) {
    using value_type = typename std::iterator_traits<RandomIt>::value_type;
    static_assert(takes<value_type>, "the parallel compaction copies its elements as bytes");
    detail::blocks_of<RandomIt> blocks(first, last);
    const std::vector<std::size_t> kept_before = detail::count_kept(blocks, pred);
    const std::size_t kept = kept_before.back();
    if (kept == blocks.size()) return last;
    if (detail::compacts_in_place<value_type, Predicate>(kept)) return detail::compact_in_place(blocks, pred, kept_before);
    return detail::compact_through_buffer(blocks, pred, kept_before);
}

}  // namespace tbb_remove_if

#endif  // TESSALOOM_PLATFORM_PARALLEL_REMOVE_IF_HPP
