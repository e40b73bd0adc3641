// Where the project's code asks oneTBB for tasks, through one seam.
//
// oneTBB allocates a task for every task_group::run and for every piece a
// parallel loop splits off, and throws std::bad_alloc when it cannot.  The
// code that starts parallel work must survive that at any of those points,
// which memory pressure alone reaches too rarely to test.  Through this
// seam a test makes any one request fail: run and parallel_for ask before
// the runtime would allocate, and a loop's pieces ask as they start, as a
// split that fails leaves a loop with some pieces done and others not.
#ifndef TESSALOOM_PLATFORM_TASK_SEAM_HPP
#define TESSALOOM_PLATFORM_TASK_SEAM_HPP

#include <atomic>
#include <new>
#include <utility>

#include <tbb/parallel_for.h>

namespace task_seam {

// A test's hook: true when the request it is called for is to fail.  Unset,
// a request costs one relaxed load.
inline std::atomic<bool (*)()> request_fails{nullptr};

// One request for a task: throws std::bad_alloc where the hook says so.
inline void request() {
    bool (*const fails)() = request_fails.load(std::memory_order_relaxed);
    if (fails != nullptr && fails()) throw std::bad_alloc();
}

// group.run(task), the task asked for first.
template <typename Group, typename Task>
void run(Group& group, Task&& task) {
    request();
    group.run(std::forward<Task>(task));
}

// tbb::parallel_for(range, body, options...), each piece asked for as it
// starts.
template <typename Range, typename Body, typename... Options>
void parallel_for(const Range& range, const Body& body, Options&&... options) {
    request();
    tbb::parallel_for(
        range,
        [&body](const Range& piece) {
            request();
            body(piece);
        },
        std::forward<Options>(options)...);
}

}  // namespace task_seam

#endif  // TESSALOOM_PLATFORM_TASK_SEAM_HPP
