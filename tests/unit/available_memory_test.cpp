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

constexpr const char* meminfo_8gib =
    "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n";
constexpr std::uint64_t gib8 = std::uint64_t{8} << 30;

constexpr const char* v2_mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
constexpr const char* v1_mount =
    "22 21 0:20 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

struct memory_case {
    const char* name;
    std::map<std::string, std::string> files;  // path below the fixture's root: contents
    std::uint64_t expected;
};

void PrintTo(const memory_case& c, std::ostream* out) { *out << c.name; }

class AvailableMemory : public ::testing::TestWithParam<memory_case> {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/tessaloom-memory-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        root_ = dir_template;
    }
    void TearDown() override { fs::remove_all(root_); }

    internal::memory_sources write_fixture(const std::map<std::string, std::string>& files) const {
        for (const auto& [path, contents] : files) {
            const fs::path file = root_ / path;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << contents;
        }
        return internal::memory_sources{(root_ / "proc/meminfo").string(), (root_ / "proc/self/cgroup").string(),
                                        (root_ / "proc/self/mountinfo").string(), root_.string()};
    }

    fs::path root_;
};

TEST_P(AvailableMemory, IsTheSmallestBound) {
    const memory_case& c = GetParam();
    EXPECT_EQ(internal::available_memory(write_fixture(c.files)), c.expected);
}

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
        memory_case{"limit_above_meminfo",
                    {{"proc/meminfo", meminfo_8gib},
                     {"proc/self/cgroup", "0::/job\n"},
                     {"proc/self/mountinfo", v2_mount},
                     {"sys/fs/cgroup/job/memory.max", "68719476736\n"},
                     {"sys/fs/cgroup/job/memory.current", "0\n"}},
                    gib8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AvailableMemory, OfThisProcessIsKnownOnLinux) {
    const std::uint64_t available = internal::available_memory();
    EXPECT_GT(available, 0u);
    EXPECT_NE(available, internal::unbounded_memory);
}

}  // namespace
