/*
 * Creates a child control group named after the process id in the first memory hierarchy that
 * accepts both the directory and the limit, and removes it on destruction. Each refusal adds its
 * reason to why_not_, which may thus hold text even after a later hierarchy succeeds; an empty
 * procs_ is the sign of failure.
 */
#include "memory_limited_group.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "available_memory.hpp"

namespace e2e {
namespace {

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Flushing here makes a write the kernel refuses show in the stream's state, which is read
    // next.
    file.flush();
    return static_cast<bool>(file);
}

}  // namespace

memory_limited_group::memory_limited_group(std::uint64_t limit_bytes) {
    const std::string name = "/tessaloom-e2e-" + std::to_string(getpid());
    for (const auto& hierarchy : internal::detail::memory_hierarchies(internal::memory_sources{})) {
        const std::string dir = hierarchy.mount_point + (hierarchy.group == "/" ? "" : hierarchy.group) + name;
        if (mkdir(dir.c_str(), 0755) != 0) {
            why_not_ += "cannot create " + dir + ": " + std::strerror(errno) + "; ";
            continue;
        }
        const std::string limit = dir + (hierarchy.v2 ? "/memory.max" : "/memory.limit_in_bytes");
        if (write_file(limit, std::to_string(limit_bytes))) {
            dir_ = dir;
            procs_ = dir + "/cgroup.procs";
            return;
        }
        why_not_ += "cannot set " + limit + "; ";
        rmdir(dir.c_str());
    }
    if (why_not_.empty()) why_not_ = "no memory-controlled cgroup hierarchy is mounted";
}

memory_limited_group::~memory_limited_group() {
    // rmdir removes a control group only once no process is left in it.
    if (!dir_.empty()) rmdir(dir_.c_str());
}

}  // namespace e2e
