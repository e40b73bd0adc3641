// The parallel algorithms of oneDPL under the name dpstd.
//
// With oneDPL installed, dpstd is oneDPL itself.  oneDPL is not packaged for
// every platform; without it, dpstd forwards to the standard library's
// parallel algorithms, which GCC runs on the oneTBB back end, so that
// dpstd::remove_if(dpstd::execution::par_unseq, ...) reads the same either way.
#ifndef TESSALOOM_PLATFORM_DPSTD_HPP
#define TESSALOOM_PLATFORM_DPSTD_HPP

#if defined(TESSALOOM_HAVE_ONEDPL)
#include <oneapi/dpl/algorithm>
#include <oneapi/dpl/execution>
namespace dpstd = oneapi::dpl;
#else
#include <algorithm>
#include <execution>
namespace dpstd {
namespace execution = std::execution;
using std::remove_if;
}  // namespace dpstd
#endif

#endif  // TESSALOOM_PLATFORM_DPSTD_HPP
