// A control group of the test's own, below the one it runs in, with a memory
// limit: the program started inside it meets that limit as it would in a
// container.
#ifndef TESSALOOM_TESTS_MEMORY_LIMITED_GROUP_HPP
#define TESSALOOM_TESTS_MEMORY_LIMITED_GROUP_HPP

#include <cstdint>
#include <string>

namespace e2e {

class memory_limited_group {
public:
    // Creates the group, in the cgroup v2 or v1 memory hierarchy, whichever
    // lets it set the limit.  When neither does (not root, no memory
    // controller delegated), procs() is empty and why_not() says why.
    explicit memory_limited_group(std::uint64_t limit_bytes);
    ~memory_limited_group();
    memory_limited_group(const memory_limited_group&) = delete;
    memory_limited_group& operator=(const memory_limited_group&) = delete;

    // The group's cgroup.procs: the file a process joins it through.
    const std::string& procs() const { return procs_; }
    const std::string& why_not() const { return why_not_; }

private:
    std::string dir_;
    std::string procs_;
    std::string why_not_;
};

}  // namespace e2e

#endif  // TESSALOOM_TESTS_MEMORY_LIMITED_GROUP_HPP
