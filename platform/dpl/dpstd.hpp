// The parallel algorithms of oneDPL under the name dpstd.
//
// With oneDPL installed, dpstd is oneDPL itself.  oneDPL is not packaged for
// every platform; without it, dpstd::execution is the standard library's
// execution policies and dpstd::remove_if runs a parallel policy's work on
// oneTBB (parallel_remove_if.hpp), so that
// dpstd::remove_if(dpstd::execution::par_unseq, ...) reads the same either
// way.
#ifndef TESSALOOM_PLATFORM_DPSTD_HPP
#define TESSALOOM_PLATFORM_DPSTD_HPP

#if defined(TESSALOOM_HAVE_ONEDPL)
#include <oneapi/dpl/algorithm>
#include <oneapi/dpl/execution>
namespace dpstd = oneapi::dpl;
#else
#include <algorithm>
#include <execution>
#include <iterator>
#include <type_traits>

#include "parallel_remove_if.hpp"

namespace dpstd {
namespace execution = std::execution;

// Whether remove_if runs a policy's work on many threads: the two parallel
// policies do; seq and unseq, which allow no other thread, do not.
template <typename ExecutionPolicy>
constexpr bool runs_in_parallel = std::is_same_v<ExecutionPolicy, execution::parallel_policy> ||
                                  std::is_same_v<ExecutionPolicy, execution::parallel_unsequenced_policy>;

// remove_if under an execution policy: a parallel one on a random-access
// range of elements that copy as bytes runs on oneTBB, anything else as the
// sequential remove_if.
template <typename ExecutionPolicy, typename ForwardIt, typename Predicate,
          typename = std::enable_if_t<std::is_execution_policy_v<std::decay_t<ExecutionPolicy>>>>
ForwardIt remove_if(ExecutionPolicy&&, ForwardIt first, ForwardIt last, Predicate pred) {
    using traits = std::iterator_traits<ForwardIt>;
    constexpr bool random_access = std::is_base_of_v<std::random_access_iterator_tag, typename traits::iterator_category>;
    if constexpr (random_access && runs_in_parallel<std::decay_t<ExecutionPolicy>> &&
                  tbb_remove_if::takes<typename traits::value_type>) {
        return tbb_remove_if::parallel_remove_if(first, last, pred);
    } else {
        return std::remove_if(first, last, pred);
    }
}

}  // namespace dpstd
#endif

#endif  // TESSALOOM_PLATFORM_DPSTD_HPP
