// How much memory this process can still use: the system's available memory,
// bounded by the memory limits of the control groups the process runs in.
// Large allocations on Linux are promised at once and taken only when their
// pages are touched, so a size that the address space accepts can still end
// in the kernel's out-of-memory killer; callers ask here first.
#ifndef TESSALOOM_AVAILABLE_MEMORY_HPP
#define TESSALOOM_AVAILABLE_MEMORY_HPP

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace internal {

// No bound known.
constexpr std::uint64_t unbounded_memory = std::numeric_limits<std::uint64_t>::max();

namespace detail {

// The process's address-space limit (ulimit -v) in bytes; unbounded_memory
// when none is set.
inline std::uint64_t address_space_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return unbounded_memory;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace detail

// Where the figures are read.  The defaults are the running system's; tests
// point them at fixture files, with mount points looked up under root, and
// set the address-space limit.
struct memory_sources {
    std::string meminfo = "/proc/meminfo";
    std::string own_groups = "/proc/self/cgroup";
    std::string mounts = "/proc/self/mountinfo";
    std::string root;  // prefix of every mount point read from mounts
    std::string status = "/proc/self/status";
    std::uint64_t address_space_limit = detail::address_space_limit();
};

namespace detail {

// The first whitespace-separated word of a file; empty when it cannot be read.
inline std::string first_word(const std::string& path) {
    std::ifstream file(path);
    std::string word;
    file >> word;
    return word;
}

// A byte count written as a decimal number; unbounded_memory for "max",
// for a missing file and for anything else that is not a number.
inline std::uint64_t byte_count(const std::string& path) {
    const std::string word = first_word(path);
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return unbounded_memory;
    try {
        return std::stoull(word);
    } catch (const std::exception&) {
        return unbounded_memory;
    }
}

// The "Name: number" lines of a file such as /proc/meminfo or
// /proc/self/status, or "name number" lines such as a memory.stat's: each
// number by its name, without the colon.
inline std::map<std::string, std::uint64_t> named_numbers(const std::string& path) {
    std::map<std::string, std::uint64_t> numbers;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t number = 0;
        if (!(fields >> name >> number)) continue;
        if (!name.empty() && name.back() == ':') name.pop_back();
        numbers.emplace(name, number);
    }
    return numbers;
}

// The number of a name, or 0 without one.
inline std::uint64_t number_or_zero(const std::map<std::string, std::uint64_t>& numbers, const std::string& name) {
    const auto found = numbers.find(name);
    return found == numbers.end() ? 0 : found->second;
}

// The available memory of a /proc/meminfo, in bytes: MemAvailable, or on
// kernels older than 3.14, which have no such line, the free memory and
// what the kernel can reclaim without writing anything back: inactive file
// pages and reclaimable slab.  unbounded_memory with neither.
inline std::uint64_t meminfo_available(const std::string& path) {
    const auto numbers = named_numbers(path);
    if (const auto available = numbers.find("MemAvailable"); available != numbers.end()) {
        return available->second * 1024;
    }
    if (numbers.count("MemFree") == 0) return unbounded_memory;
    return (numbers.at("MemFree") + number_or_zero(numbers, "Inactive(file)") +
            number_or_zero(numbers, "SReclaimable")) *
           1024;
}

// What the address-space limit leaves beside the address space the process
// has mapped (VmSize of its status), in bytes; unbounded_memory without a
// limit.
inline std::uint64_t address_space_room(const memory_sources& sources) {
    if (sources.address_space_limit == unbounded_memory) return unbounded_memory;
    const std::uint64_t mapped = number_or_zero(named_numbers(sources.status), "VmSize") * 1024;
    return sources.address_space_limit > mapped ? sources.address_space_limit - mapped : 0;
}

// Cgroup v1 writes "no limit" as the largest page-aligned signed value
// (9223372036854771712 with 4 KiB pages); anything this large is none.
constexpr std::uint64_t v1_no_limit = std::uint64_t{1} << 62;

// A memory-controller hierarchy the process belongs to.
struct memory_hierarchy {
    bool v2 = false;
    std::string mount_point;  // where it is mounted, root prefix included
    std::string group;        // the process's group, relative to the mount
};

// The process's group in one hierarchy of /proc/self/cgroup: "0::/path" for
// cgroup v2, "N:controllers:/path" with "memory" among them for v1.
inline bool own_group(const std::string& own_groups, bool v2, std::string& path) {
    std::ifstream file(own_groups);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (v2 ? line.compare(0, second + 1, "0::") == 0 : controllers.find(",memory,") != std::string::npos) {
            path = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

// The group's path below the mount: a mount of a sub-tree (its root is not
// "/") sees the groups under that sub-tree only.  The root matches whole
// names: root /a holds /a and /a/b, not /ab.
inline std::string relative_to_mount(const std::string& group, const std::string& mount_root) {
    if (mount_root == "/") return group;
    if (group == mount_root) return "/";
    if (group.compare(0, mount_root.size(), mount_root) == 0 && group[mount_root.size()] == '/') {
        return group.substr(mount_root.size());
    }
    return "/";  // a group outside the mount's view: the mount's own root is as near as it gets
}

// A path of /proc/self/mountinfo as it is: the kernel writes a blank, tab,
// line break and backslash in a path as an octal escape (\040 for a blank).
inline std::string unescaped(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string path;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// The memory hierarchies mounted for this process, with its group in each,
// from /proc/self/mountinfo: "... root mount_point options - type source
// super_options".
inline std::vector<memory_hierarchy> memory_hierarchies(const memory_sources& sources) {
    std::vector<memory_hierarchy> found;
    std::ifstream file(sources.mounts);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) continue;
        const std::string& type = separator[1];
        const std::string super_options = "," + separator[3] + ",";
        const bool v2 = type == "cgroup2";
        if (!v2 && !(type == "cgroup" && super_options.find(",memory,") != std::string::npos)) continue;
        std::string group;
        if (!own_group(sources.own_groups, v2, group)) continue;
        found.push_back(
            memory_hierarchy{v2, sources.root + unescaped(fields[4]), relative_to_mount(group, unescaped(fields[3]))});
    }
    return found;
}

// The group's usage less the page cache its memory.stat calls inactive,
// which the kernel reclaims before it would fail an allocation: a warm
// cache is no memory used.
inline std::uint64_t group_usage(const memory_hierarchy& hierarchy, const std::string& dir) {
    const std::uint64_t usage = byte_count(dir + (hierarchy.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    if (usage == unbounded_memory) return 0;
    const std::uint64_t inactive_file =
        number_or_zero(named_numbers(dir + "/memory.stat"), hierarchy.v2 ? "inactive_file" : "total_inactive_file");
    return usage > inactive_file ? usage - inactive_file : 0;
}

// The group above a group path: "/" above "/a", "/a" above "/a/b".  Always
// shorter, so that a walk up the tree ends at "/".
inline std::string parent_group(const std::string& group) {
    const std::size_t slash = group.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
}

// What the limits of the group and of every group above it leave: the
// smallest of limit less usage over them.
inline std::uint64_t hierarchy_room(const memory_hierarchy& hierarchy) {
    const char* const limit_file = hierarchy.v2 ? "/memory.max" : "/memory.limit_in_bytes";
    std::uint64_t room = unbounded_memory;
    for (std::string group = hierarchy.group;; group = parent_group(group)) {
        const std::string dir = hierarchy.mount_point + (group == "/" ? "" : group);
        const std::uint64_t limit = byte_count(dir + limit_file);
        if (limit != unbounded_memory && !(!hierarchy.v2 && limit >= v1_no_limit)) {
            const std::uint64_t used = group_usage(hierarchy, dir);
            room = std::min(room, limit > used ? limit - used : 0);
        }
        if (group.empty() || group == "/") return room;
    }
}

}  // namespace detail

// Bytes this process can still use: the smallest of the system's available
// memory, what its address-space limit leaves and, for every
// memory-controlled group it belongs to, cgroup v1 or v2, that group's limit
// less its usage, parent groups included.  A limit that is not set is no
// bound; unbounded_memory when nothing bounds it at all.
// hierarchies: those of the sources, where they were found beforehand.
inline std::uint64_t available_memory(const memory_sources& sources,
                                      const std::vector<detail::memory_hierarchy>& hierarchies) {
    std::uint64_t available = std::min(detail::meminfo_available(sources.meminfo), detail::address_space_room(sources));
    for (const detail::memory_hierarchy& hierarchy : hierarchies) {
        available = std::min(available, detail::hierarchy_room(hierarchy));
    }
    return available;
}

inline std::uint64_t available_memory(const memory_sources& sources) {
    return available_memory(sources, detail::memory_hierarchies(sources));
}

// The running process's: its hierarchies are found once, as the groups it
// was started in and where they are mounted stay as they are while it
// sorts.  Finding them reads /proc/self/mountinfo and took over half of a
// reading (230 us here), which every parallel partitioning step takes.
inline std::uint64_t available_memory() {
    const memory_sources own;
    static const std::vector<detail::memory_hierarchy> own_hierarchies = detail::memory_hierarchies(own);
    return available_memory(own, own_hierarchies);
}

}  // namespace internal

#endif  // TESSALOOM_AVAILABLE_MEMORY_HPP
