// The parallel algorithms of oneDPL under the name dpstd.
//
// With oneDPL installed, dpstd is oneDPL itself.  oneDPL is not packaged for
// every platform; without it, dpstd::execution is the standard library's
// execution policies and dpstd::remove_if runs a parallel policy's work on
// oneTBB, so that dpstd::remove_if(dpstd::execution::par_unseq, ...) reads
// the same either way.
#ifndef TESSALOOM_PLATFORM_DPSTD_HPP
#define TESSALOOM_PLATFORM_DPSTD_HPP

#if defined(TESSALOOM_HAVE_ONEDPL)
#include <oneapi/dpl/algorithm>
#include <oneapi/dpl/execution>
namespace dpstd = oneapi::dpl;
#else
#include <algorithm>
#include <cstddef>
#include <execution>
#include <iterator>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace dpstd {
namespace execution = std::execution;

namespace detail {

// Elements per block of the parallel remove_if: enough that a block's work
// outweighs its task, few enough that every thread gets many blocks.
constexpr std::size_t remove_if_block_size = std::size_t{1} << 16;

// remove_if on oneTBB in three passes: each block of [first, last) counts
// the elements it keeps; each block that keeps any moves them, in order, to
// its place in a buffer of the kept elements only; the buffer is moved to
// the front.  Where few elements are kept, nearly all the work is the first
// pass, one read of the range.  The standard library's parallel remove_if
// instead writes a flag per element and takes a buffer of the whole range,
// memory it must first fault in, which costs more than the reads.
// The predicate is applied again to the elements of the blocks that keep
// any, so it must be pure, as a parallel policy's predicate is.  Throws std::bad_alloc, leaving the range
// as it was, when the buffer cannot be had.
template <typename RandomIt, typename Predicate>
RandomIt parallel_remove_if(RandomIt first, RandomIt last, Predicate pred) {
    using value_type = typename std::iterator_traits<RandomIt>::value_type;
    const std::size_t size = static_cast<std::size_t>(last - first);
    const std::size_t blocks = (size + remove_if_block_size - 1) / remove_if_block_size;
    auto block_begin = [first](std::size_t block) { return first + block * remove_if_block_size; };
    auto block_end = [first, size](std::size_t block) {
        return first + std::min(size, (block + 1) * remove_if_block_size);
    };
    auto for_each_block = [blocks](auto&& body) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1),
                          [&body](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t block = range.begin(); block != range.end(); ++block) body(block);
                          });
    };

    // kept_before[b]: the elements that the blocks before block b keep.
    std::vector<std::size_t> kept_before(blocks + 1, 0);
    for_each_block([&](std::size_t block) {
        std::size_t kept = 0;  // a sum rather than a count of branches, which the compiler vectorises
        for (auto element = block_begin(block); element != block_end(block); ++element) kept += !pred(*element);
        kept_before[block + 1] = kept;
    });
    std::partial_sum(kept_before.begin(), kept_before.end(), kept_before.begin());
    const std::size_t kept = kept_before[blocks];
    if (kept == size) return last;

    std::vector<value_type> kept_elements(kept);
    for_each_block([&](std::size_t block) {
        if (kept_before[block + 1] == kept_before[block]) return;
        std::remove_copy_if(std::make_move_iterator(block_begin(block)), std::make_move_iterator(block_end(block)),
                            kept_elements.begin() + static_cast<std::ptrdiff_t>(kept_before[block]),
                            [&pred](const value_type& element) { return pred(element); });
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kept, remove_if_block_size),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          std::move(kept_elements.begin() + static_cast<std::ptrdiff_t>(range.begin()),
                                    kept_elements.begin() + static_cast<std::ptrdiff_t>(range.end()),
                                    first + static_cast<std::ptrdiff_t>(range.begin()));
                      });
    return first + static_cast<std::ptrdiff_t>(kept);
}

}  // namespace detail

// remove_if under an execution policy: a parallel one on a random-access
// range runs on oneTBB, anything else as the sequential remove_if.
template <typename ExecutionPolicy, typename ForwardIt, typename Predicate,
          typename = std::enable_if_t<std::is_execution_policy_v<std::decay_t<ExecutionPolicy>>>>
ForwardIt remove_if(ExecutionPolicy&&, ForwardIt first, ForwardIt last, Predicate pred) {
    constexpr bool random_access =
        std::is_base_of_v<std::random_access_iterator_tag, typename std::iterator_traits<ForwardIt>::iterator_category>;
    if constexpr (random_access && !std::is_same_v<std::decay_t<ExecutionPolicy>, execution::sequenced_policy>) {
        return detail::parallel_remove_if(first, last, pred);
    } else {
        return std::remove_if(first, last, pred);
    }
}

}  // namespace dpstd
#endif

#endif  // TESSALOOM_PLATFORM_DPSTD_HPP
