// The stable sort pipeline against the reference order (key, then value).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <CL/sycl.hpp>
#include <tbb/task_group.h>

#include "parallel_stable_sort.hpp"
#include "records.hpp"

namespace {

using test_records::records;

void expect_sorted_like_reference(const records& input) {
    records array = input;
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value);
    ASSERT_EQ(array.size(), input.size());
    EXPECT_TRUE(array == test_records::sorted_by_key_then_value(input));
}

TEST(BoundaryVector, GivesBackThePagesPastItsEntriesAndKeepsThem) {
    // Every page written, as the marking writes them where keys are dense,
    // then shrunk to the run starts, as the compaction leaves it.
    constexpr std::size_t page = 4096;
    constexpr std::size_t per_page = page / sizeof(std::size_t);
    internal::boundary_vector pv;
    pv.resize(64 * per_page);
    for (std::size_t i = 0; i < pv.size(); ++i) pv[i] = i;
    pv.resize(3 * per_page + 5);
    internal::detail::release_pages_past_entries(pv);
    for (std::size_t i = 0; i < pv.size(); ++i) ASSERT_EQ(pv[i], i) << "entry " << i << " lost";
    const std::size_t pages = pv.capacity() / per_page;
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(pv.data(), pages * page, resident.data()), 0);
    EXPECT_EQ(resident[3] & 1, 1) << "the page holding the last entries was given back";
    for (std::size_t p = 4; p < pages; ++p) EXPECT_EQ(resident[p] & 1, 0) << "page " << p << " still resident";
}

TEST(StableSort, RunSortsShareTheKeySortsCopies) {
    // Three keys of 200000 records, each run large enough for the parallel
    // step: a sort of such a range by itself takes copies of its own, but
    // the run sorts of a stable sort take none beside the copies the key
    // sort took, nor does a second stable sort, which takes those the
    // first one kept.
    const internal::scoped_setting<std::uint64_t> small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting<unsigned> on_any_machine(internal::parallel_partition_workers_needed, 1);
    const internal::scoped_setting<bool> beside_others(internal::parallel_partition_crowded_share_in_force, false);
    const internal::scoped_setting<bool> same_steps(internal::idle_cores_step_in_force, false);
    const records input = test_records::random_records(600000, 1, 3, 17);
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    internal::release_kept_copies();

    records one_run = test_records::sorted_by_key_then_value(input);
    const std::uint64_t before_own = internal::detail::grants_made_resident.load();
    internal::parallel_sort(one_run, 200000, 400000, test_records::by_value);
    ASSERT_EQ(internal::detail::grants_made_resident.load(), before_own + 1) << "a run's range took no copies";

    for (int sort = 0; sort < 2; ++sort) {
        records array = input;
        const std::uint64_t before = internal::detail::grants_made_resident.load();
        internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value);
        EXPECT_TRUE(array == test_records::sorted_by_key_then_value(input)) << "sort " << sort;
        EXPECT_EQ(internal::detail::grants_made_resident.load(), before + (sort == 0 ? 1 : 0)) << "sort " << sort;
    }
    internal::release_kept_copies();
}

TEST(StableSort, SortsInsideATaskGroupThatWasCancelled) {
    // A sibling task that throws cancels the group: the stages' loops,
    // bound to it, would return as if done.
    const records input = test_records::random_records(300000, 1, 100, 19);
    records array = input;
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    tbb::task_group group;
    group.run([&] {
        group.cancel();
        internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value);
    });
    group.wait();
    EXPECT_TRUE(array == test_records::sorted_by_key_then_value(input));
}

struct random_case {
    std::size_t size;
    int min_key;
    int max_key;
};

void PrintTo(const random_case& c, std::ostream* out) {
    *out << c.size << " records, keys " << c.min_key << " to " << c.max_key;
}

class StableSortRandom : public ::testing::TestWithParam<random_case> {};

TEST_P(StableSortRandom, MatchesTheReference) {
    const random_case& c = GetParam();
    expect_sorted_like_reference(
        test_records::random_records(c.size, c.min_key, c.max_key, static_cast<unsigned>(c.size)));
}

INSTANTIATE_TEST_SUITE_P(
    NarrowKeys, StableSortRandom,
    ::testing::Values(random_case{0, 1, 3}, random_case{1, 1, 3}, random_case{2, 1, 3},
                      random_case{3, 1, 3}, random_case{17, 1, 3}, random_case{1000, 1, 3},
                      random_case{100000, 1, 3}, random_case{1000000, 1, 3}),
    [](const auto& info) { return "n" + std::to_string(info.param.size); });

INSTANTIATE_TEST_SUITE_P(
    GeneratorKeys, StableSortRandom,
    ::testing::Values(random_case{5, 1, 100}, random_case{1000, 1, 100},
                      random_case{1000000, 1, 100}),
    [](const auto& info) { return "n" + std::to_string(info.param.size); });

INSTANTIATE_TEST_SUITE_P(
    WideKeys, StableSortRandom,
    ::testing::Values(random_case{2, 0, 65535}, random_case{1000, 0, 65535},
                      random_case{100000, 0, 65535}, random_case{1000000, 0, 65535}),
    [](const auto& info) { return "n" + std::to_string(info.param.size); });

// Generated records (100 keys, 255 values) in order and reversed.  The
// quicksort's nesting grows with the number of distinct values in reversed
// runs, so these use the generator's ranges, as every caller does.
records generated_in_order(std::size_t n) {
    records input;
    gen::generate_objects(input, n);
    return test_records::sorted_by_key_then_value(input);
}

TEST(StableSort, AlreadySortedInputIsUnchanged) { expect_sorted_like_reference(generated_in_order(300000)); }

TEST(StableSort, ReversedInput) {
    records input = generated_in_order(300000);
    std::reverse(input.begin(), input.end());
    expect_sorted_like_reference(input);
}

TEST(StableSort, ReversedDistinctKeys) {
    // The quicksort's worst case: every step settles only its pivot, and the
    // steps nest as deep as there are keys; 500 is twice the deepest nesting
    // generated data can cause, and fits worker stacks also under
    // AddressSanitizer, whose larger frames overflowed them at 2000.
    records input;
    for (int key = 500; key > 0; --key) input.push_back({static_cast<std::uint16_t>(key), 1});
    expect_sorted_like_reference(input);
}

TEST(StableSort, AllRecordsEqual) { expect_sorted_like_reference(records(200000, gen::ITEM{9, 9})); }

TEST(StableSort, OneKeyManyValues) {
    records input = test_records::random_records(200000, 42, 42, 5);
    expect_sorted_like_reference(input);
}

}  // namespace
