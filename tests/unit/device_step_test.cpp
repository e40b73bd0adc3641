// The device step: marks of run starts in the boundary-index vector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <CL/sycl.hpp>

#include "host_kernel_code.hpp"
#include "parallel_stable_sort.hpp"
#include "records.hpp"

namespace {

using test_records::records;

struct marking_case {
    const char* name;
    records sorted_by_key;
    std::vector<std::size_t> pv;
};

void PrintTo(const marking_case& c, std::ostream* out) { *out << c.name; }

class MarkKeyBoundaries : public ::testing::TestWithParam<marking_case> {};

TEST_P(MarkKeyBoundaries, MarksExactlyWhereTheKeyChanges) {
    // One submission, and the kernel submitted in pieces of one, two and
    // three work-items, as for arrays beyond the largest int.
    // Each in every code the host device runs kernels in here.
    const marking_case& c = GetParam();
    for (const bool avx2 : test_kernels::kernel_codes_here()) {
        const test_kernels::kernels_in code(avx2);
        for (const std::size_t piece :
             {internal::max_work_items_per_kernel, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            records array = c.sorted_by_key;
            std::vector<std::size_t> pv(array.size(), 0);
            cl::sycl::queue device_queue{cl::sycl::default_selector{}};
            internal::mark_key_boundaries(array, pv, device_queue, test_records::by_key, piece);
            EXPECT_EQ(pv, c.pv) << "pieces of " << piece << ", " << test_kernels::kernel_code_name(avx2);
            ASSERT_EQ(array.size(), c.sorted_by_key.size());
            EXPECT_EQ(std::memcmp(array.data(), c.sorted_by_key.data(), array.size() * sizeof(gen::ITEM)), 0)
                << "the records must be only read";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkKeyBoundaries,
    ::testing::Values(
        marking_case{"all_keys_equal", {{4, 9}, {4, 1}, {4, 5}, {4, 5}}, {0, 0, 0, 0}},
        marking_case{"all_keys_distinct", {{1, 7}, {2, 7}, {3, 7}, {8, 7}}, {0, 1, 2, 3}},
        marking_case{"only_the_last_differs", {{2, 3}, {2, 1}, {2, 2}, {5, 0}}, {0, 0, 0, 3}},
        marking_case{"two_equal_keys", {{3, 2}, {3, 1}}, {0, 0}},
        marking_case{"two_keys", {{3, 2}, {4, 1}}, {0, 1}},
        marking_case{"runs_of_three_lengths",
                     {{3, 1}, {3, 2}, {5, 0}, {5, 0}, {5, 9}, {9, 4}}, {0, 0, 2, 0, 0, 5}},
        marking_case{"values_are_never_looked_at", {{7, 65535}, {7, 0}, {7, 1}}, {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkKeyBoundaries, LargeArrayOnTheWorkerPool) {
    // Runs of 1000 records each: the marks must land at every 1000th slot
    // however the work-items are spread over threads, in every code.
    records array(1000000);
    for (std::size_t i = 0; i < array.size(); ++i) {
        array[i] = gen::ITEM{static_cast<std::uint16_t>(i / 1000), static_cast<std::uint16_t>(i)};
    }
    for (const bool avx2 : test_kernels::kernel_codes_here()) {
        const test_kernels::kernels_in code(avx2);
        std::vector<std::size_t> pv(array.size(), 0);
        cl::sycl::queue device_queue{cl::sycl::default_selector{}};
        internal::mark_key_boundaries(array, pv, device_queue, test_records::by_key);
        for (std::size_t i = 0; i < pv.size(); ++i) {
            ASSERT_EQ(pv[i], (i % 1000 == 0) ? i : 0) << "at " << i << ", " << test_kernels::kernel_code_name(avx2);
        }
    }
}

// The bundled host-device runtime's own name; a real SYCL runtime names its
// devices as it likes.
#ifndef TESSALOOM_REAL_SYCL
TEST(HostDevice, NamesItselfAndTheProcessor) {
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    const std::string name = device_queue.get_device().get_info<cl::sycl::info::device::name>();
    EXPECT_EQ(name.rfind("SYCL host device", 0), 0u) << name;
}
#endif

}  // namespace
