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

}  // namespace detail

// remove_if of [first, last) in three passes on oneTBB: each block counts
// the elements it keeps; each block that keeps any copies them, in order,
// to its slice of a buffer of the kept elements only; the buffer is copied
// to the front.  Where few elements are kept, nearly all the work is the
// first pass, one read of the range.  The standard library's parallel
// remove_if instead writes a flag per element and takes a buffer of the
// whole range, memory it must first fault in, which costs more than the
// reads.
//
// All or nothing: it returns the exact compaction, or throws with the range
// as it was.  The range is only read until the buffer holds every kept
// element, and the last pass, a copy that cannot fail, is finished on the
// calling thread where the task runtime gives out.  Its loops run in a
// context of their own, so that cancelling the caller's task group, as a
// sibling task that throws does, cannot cut a pass short.  The second pass
// applies the predicate again to the blocks that keep any: where it answers
// otherwise than the first time, no slice is overrun, and the sequential
// remove_if takes over.
template <typename RandomIt, typename Predicate>
RandomIt parallel_remove_if(RandomIt first, RandomIt last, Predicate pred) {
    using value_type = typename std::iterator_traits<RandomIt>::value_type;
    static_assert(takes<value_type>, "the parallel compaction copies its elements as bytes");
    const auto size = static_cast<std::size_t>(last - first);
    const std::size_t blocks = (size + block_size - 1) / block_size;
    auto block_begin = [first](std::size_t block) { return first + static_cast<std::ptrdiff_t>(block * block_size); };
    auto block_end = [first, size](std::size_t block) {
        return first + static_cast<std::ptrdiff_t>(std::min(size, (block + 1) * block_size));
    };
    tbb::task_group_context own(tbb::task_group_context::isolated);
    auto for_each = [&own](std::size_t count, std::size_t grain, auto&& body) {
        task_seam::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, grain),
            [&body](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); },
            tbb::auto_partitioner(), own);
    };

    // Pass 1.  kept_before[b]: the elements that the blocks before block b keep.
    std::vector<std::size_t> kept_before(blocks + 1, 0);
    for_each(blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block != end; ++block) {
            std::size_t kept = 0;  // a sum rather than a count of branches, which the compiler vectorises
            for (auto element = block_begin(block); element != block_end(block); ++element) kept += !pred(*element);
            kept_before[block + 1] = kept;
        }
    });
    std::partial_sum(kept_before.begin(), kept_before.end(), kept_before.begin());
    const std::size_t kept = kept_before[blocks];
    if (kept == size) return last;

    // Pass 2: each block's kept elements to its slice of the buffer.
    detail::uninitialised_storage<value_type> buffer(kept);
    std::atomic<bool> answered_otherwise{false};
    for_each(blocks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block != end; ++block) {
            value_type* out = buffer.data() + kept_before[block];
            value_type* const slice_end = buffer.data() + kept_before[block + 1];
            bool overrun = false;
            for (auto element = block_begin(block); element != block_end(block) && !overrun; ++element) {
                if (pred(*element)) continue;
                overrun = out == slice_end;
                if (!overrun) ::new (static_cast<void*>(out++)) value_type(*element);
            }
            if (overrun || out != slice_end) answered_otherwise.store(true, std::memory_order_relaxed);
        }
    });
    if (answered_otherwise.load()) return std::remove_if(first, last, pred);

    // Pass 3: the buffer to the front.
    try {
        for_each(kept, block_size, [&](std::size_t begin, std::size_t end) {
            std::copy(buffer.data() + begin, buffer.data() + end, first + static_cast<std::ptrdiff_t>(begin));
        });
    } catch (...) {
        std::copy(buffer.data(), buffer.data() + kept, first);
    }
    return first + static_cast<std::ptrdiff_t>(kept);
}

}  // namespace tbb_remove_if

#endif  // TESSALOOM_PLATFORM_PARALLEL_REMOVE_IF_HPP
