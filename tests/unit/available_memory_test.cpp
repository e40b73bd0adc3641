// The memory this process can still use, read from fixture copies of
// /proc/meminfo, /proc/self/cgroup, /proc/self/mountinfo and the control
// groups' files, for cgroup v1 and v2.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "available_memory.hpp"

namespace {

namespace fs = std::filesystem;

// The three figures differ, so that taking MemTotal or MemFree for MemAvailable gives a wrong
// result and not a lucky match.
constexpr const char* meminfo_8gib =
    "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n";
// 8388608 kB times 1024 is 8589934592 bytes, or 8 << 30: the expected result wherever no tighter
// bound applies.
constexpr std::uint64_t gib8 = std::uint64_t{8} << 30;

// The fourth field is the part of the hierarchy that is mounted, the fifth the place it is mounted
// at. With root /, group /job lies at /sys/fs/cgroup/job; the cases that mount root /a instead
// expect group /a/c at /sys/fs/cgroup/c. The optional shared:4 comes before the lone dash, so the
// file system type has to be found from the dash and not by counting fields from the start.
constexpr const char* v2_mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// Both lines have type cgroup, and only the last field tells them apart. The cpu hierarchy comes
// first, so a reader that takes the first cgroup mount looks in the wrong directory and misses the
// limits, which the v1 cases put below sys/fs/cgroup/memory.
constexpr const char* v1_mount =
    "22 21 0:20 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

struct memory_case {
    // Also the suffix of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores, as googletest demands.
    const char* name;
    // The paths must stay relative: joining an absolute one to the root with operator/ would drop
    // the root and write to the real file system.
    std::map<std::string, std::string> files;  // path below the fixture's root: contents
    std::uint64_t expected;
    // Passed to the code directly, as no fixture file holds it. The one case that sets it has a
    // limit of 1073741824 bytes and a VmSize of 200000 kB, or 204800000 bytes, which leaves
    // 868941824. VmPeak stands beside VmSize there with a larger figure, and must not be the one
    // subtracted.
    std::uint64_t address_space_limit = internal::unbounded_memory;  // ulimit -v, in bytes
};

// googletest finds this overload by argument-dependent lookup and shows the case's name in its
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const memory_case& c, std::ostream* out) { *out << c.name; }

// Gives each case a temporary directory of its own that stands in for the file system's root, so
// that neither the machine's real limits nor another case's files can affect the result.
class AvailableMemory : public ::testing::TestWithParam<memory_case> {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char dir_template[] = "/tmp/tessaloom-memory-XXXXXX";
        // A failure returns from SetUp and googletest skips the test body. With root_ still empty,
        // the body would write its fixture below the current directory.
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        root_ = dir_template;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes just the files the case names, yet returns the paths of all the sources. A file the
    // case leaves out is therefore a path to nothing, which is how missing files are tested;
    // nothing_readable leaves out every one.
    internal::memory_sources write_fixture(const memory_case& c) const {
        for (const auto& [path, contents] : c.files) {
            const fs::path file = root_ / path;
            // Files of a case often share a directory; one that already exists is no error here.
            fs::create_directories(file.parent_path());
            // The temporary stream is closed at the end of this statement, so the contents are
            // written out before the code under test opens the file.
            std::ofstream(file) << contents;
        }
        // The values are matched by position, and most are strings, so two in the wrong order
        // would still compile. The /proc paths already include the root. Mount points do not, as
        // mountinfo names them from /, so root_ is also passed by itself: /sys/fs/cgroup is then
        // looked for below the fixture.
        return internal::memory_sources{(root_ / "proc/meminfo").string(),
                                        (root_ / "proc/self/cgroup").string(),
                                        (root_ / "proc/self/mountinfo").string(),
                                        root_.string(),
                                        (root_ / "proc/self/status").string(),
                                        c.address_space_limit};
    }

    fs::path root_;
};

// The result is the least of MemAvailable, the limit less the usage at each level of the group's
// path, and the address space left. In v2_parent_limit_binds the group itself has no limit, but
// its parent leaves 1000000 - 400000 = 600000, which wins over 8 GiB.
TEST_P(AvailableMemory, IsTheSmallestBound) {
    const memory_case& c = GetParam();
    EXPECT_EQ(internal::available_memory(write_fixture(c)), c.expected);
}

// Usage above the limit gives 0, not a wrapped unsigned difference. Inactive page cache does not
// count as usage: 2000000000 - (1500000000 - 1000000000) = 1500000000 for v2. For v1 the
// total_inactive_file line counts, not inactive_file with its 7: 2000000000 - (1900000000 -
// 1100000000) = 1200000000. Without MemAvailable the sum is MemFree, Inactive(file) and
// SReclaimable, 1000000 + 2000000 + 100000 = 3100000 kB, leaving out Buffers and Cached. In
// mountinfo a blank in a mount point is written \040, and has to be decoded before the path is
// used.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvailableMemory,
    ::testing::Values(
        memory_case{"nothing_readable", {}, internal::unbounded_memory},
        memory_case{"meminfo_only", {{"proc/meminfo", meminfo_8gib}}, gib8},
        memory_case{"v2_limit_less_usage",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/job/memory.max", "2147483648\n"},
                     {"sys/fs/cgroup/job/memory.current", "147483648\n"}},
                    2000000000},
        memory_case{"v2_max_is_no_bound",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/job/memory.max", "max\n"},
                     {"sys/fs/cgroup/job/memory.current", "147483648\n"}},
                    gib8},
        memory_case{"v2_parent_limit_binds",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/box/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/box/memory.max", "1000000\n"},
                     {"sys/fs/cgroup/box/memory.current", "400000\n"},
                     {"sys/fs/cgroup/box/job/memory.max", "max\n"},
                     {"sys/fs/cgroup/box/job/memory.current", "300000\n"}},
                    600000},
        memory_case{"v2_limit_files_missing",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount}},
                    gib8},
        memory_case{"v2_usage_above_limit",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/job/memory.max", "1000\n"},
                     {"sys/fs/cgroup/job/memory.current", "5000\n"}},
                    0},
        memory_case{"v1_limit_less_usage",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "5:cpu,cpuacct:/\n4:memory:/job\n0::/\n"},
                     {"proc/self/mountinfo", v1_mount},
                     {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "2147483648\n"},
                     {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1073741824\n"}},
                    1073741824},
        memory_case{"v1_no_limit_is_no_bound",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "4:memory:/job\n"},
                     {"proc/self/mountinfo", v1_mount},
                     {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"},
                     {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1073741824\n"}},
                    gib8},
        memory_case{"v1_parent_limit_binds",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "4:memory:/box/job\n"},
                     {"proc/self/mountinfo", v1_mount},
                     {"sys/fs/cgroup/memory/box/memory.limit_in_bytes", "3000000\n"},
                     {"sys/fs/cgroup/memory/box/memory.usage_in_bytes", "1000000\n"},
                     {"sys/fs/cgroup/memory/box/job/memory.limit_in_bytes", "9223372036854771712\n"},
                     {"sys/fs/cgroup/memory/box/job/memory.usage_in_bytes", "1000000\n"}},
                    2000000},
        memory_case{"v1_container_mount_of_its_own_group",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "4:memory:/docker/abc\n"},
                     {"proc/self/mountinfo",
                      "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
                     {"sys/fs/cgroup/memory/memory.limit_in_bytes", "4000000\n"},
                     {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1000000\n"}},
                    3000000},
        memory_case{"v2_mount_root_a_name_prefix_of_the_group",
                    // Root /a does not hold /ab/c: the group lies outside
                    // the mount's view, which shows the mount's root alone.
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/ab/c\n"},
                     {"proc/self/mountinfo", "30 25 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
                     {"sys/fs/cgroup/memory.max", "3000000\n"},
                     {"sys/fs/cgroup/memory.current", "1000000\n"},
                     {"sys/fs/cgroup/b/c/memory.max", "1000\n"},
                     {"sys/fs/cgroup/b/c/memory.current", "0\n"}},
                    2000000},
        memory_case{"v2_mount_of_a_sub_tree",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/a/c\n"},
                     {"proc/self/mountinfo", "30 25 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
                     {"sys/fs/cgroup/memory.max", "max\n"},
                     {"sys/fs/cgroup/c/memory.max", "5000000\n"},
                     {"sys/fs/cgroup/c/memory.current", "1000000\n"}},
                    4000000},
        memory_case{"v2_inactive_page_cache_is_available",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/job/memory.max", "2000000000\n"},
                     {"sys/fs/cgroup/job/memory.current", "1500000000\n"},
                     {"sys/fs/cgroup/job/memory.stat",
                      "anon 400000000\nfile 1100000000\nactive_file 100000000\ninactive_file 1000000000\n"}},
                    1500000000},
        memory_case{"v1_inactive_page_cache_is_available",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "4:memory:/job\n"},
                     {"proc/self/mountinfo", v1_mount},
                     {"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "2000000000\n"},
                     {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1900000000\n"},
                     {"sys/fs/cgroup/memory/job/memory.stat",
                      "cache 1200000000\ninactive_file 7\ntotal_inactive_file 1100000000\n"}},
                    1200000000},
        memory_case{"mount_point_with_an_escaped_blank",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", "30 25 0:26 / /sys/fs/my\\040groups rw - cgroup2 cgroup2 rw\n"},
                     {"sys/fs/my groups/job/memory.max", "3000000\n"},
                     {"sys/fs/my groups/job/memory.current", "1000000\n"}},
                    2000000},
        memory_case{"kernel_without_mem_available",
                    {{"proc/meminfo",
                      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nBuffers:           50000 kB\n"
                      "Cached:          3000000 kB\nInactive(file):  2000000 kB\nSReclaimable:     100000 kB\n"}},
                    std::uint64_t{3100000} * 1024},
        memory_case{"address_space_limit_less_what_is_mapped",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/status", "Name:\ttessaloom\nVmPeak:\t  300000 kB\nVmSize:\t  200000 kB\n"}},
                    (std::uint64_t{1} << 30) - std::uint64_t{200000} * 1024,
                    std::uint64_t{1} << 30},
        memory_case{"limit_above_meminfo",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/job/memory.max", "68719476736\n"},
                     {"sys/fs/cgroup/job/memory.current", "0\n"}},
                    gib8}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the running system through the default sources, with no fixture. The cases above are
// registered as Cases/AvailableMemory, so this plain test can share their name without sharing
// their class.
TEST(AvailableMemory, OfThisProcessIsKnownOnLinux) {
    const std::uint64_t available = internal::available_memory();
    EXPECT_GT(available, 0u);
    // unbounded_memory is what nothing_readable expects, so getting it here would mean that no
    // source gave a bound.
    EXPECT_NE(available, internal::unbounded_memory);
}

}  // namespace
