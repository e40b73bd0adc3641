// Makes one request for a task through the project's seam fail, as the
// task runtime does when it has no memory for the task.
#ifndef TESSALOOM_TESTS_FAILING_TASK_REQUEST_HPP
#define TESSALOOM_TESTS_FAILING_TASK_REQUEST_HPP

#include <atomic>
#include <cstdint>

#include "task_seam.hpp"

namespace test_tasks {

inline std::atomic<std::uint64_t> requests{0};
inline std::atomic<std::uint64_t> fail_at{0};

inline bool this_request_fails() { return requests.fetch_add(1, std::memory_order_relaxed) + 1 == fail_at.load(); }

// For its lifetime, counts the requests and fails number k of them (from
// 1; 0: none fails).
class failing_task_request {
public:
    explicit failing_task_request(std::uint64_t k) {
        fail_at.store(k);
        requests.store(0);
        task_seam::request_fails.store(&this_request_fails);
    }
    ~failing_task_request() { task_seam::request_fails.store(nullptr); }
    failing_task_request(const failing_task_request&) = delete;
    failing_task_request& operator=(const failing_task_request&) = delete;

    // The requests made so far.
    static std::uint64_t made() { return requests.load(); }
};

}  // namespace test_tasks

#endif  // TESSALOOM_TESTS_FAILING_TASK_REQUEST_HPP
