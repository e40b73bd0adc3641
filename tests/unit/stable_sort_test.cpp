// The stable sort pipeline against the reference order (key, then value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <CL/sycl.hpp>
#include <tbb/task_group.h>

#include "failing_task_request.hpp"
#include "host_kernel_code.hpp"
#include "parallel_stable_sort.hpp"
#include "records.hpp"
#include "resident_pages.hpp"

namespace {

using test_records::records;

void expect_sorted_like_reference(const records& input) {
    records array = input;
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value);
    ASSERT_EQ(array.size(), input.size());
    EXPECT_TRUE(array == test_records::sorted_by_key_then_value(input));
}

constexpr std::size_t page_bytes = 4096;
constexpr std::size_t entries_per_page = page_bytes / sizeof(std::size_t);

// Storage from a keeper of its own, in whole pages, seen as entries.
std::size_t* take_pages(internal::detail::kept_boundary_storage& keeper, std::size_t pages) {
    return static_cast<std::size_t*>(keeper.take(pages * page_bytes));
}

// The first entry of every page of [0, pages) that holds a byte other than zero.
std::vector<std::size_t> written_pages(const std::size_t* entries, std::size_t pages) {
    std::vector<std::size_t> written;
    for (std::size_t p = 0; p < pages; ++p) {
        const std::size_t* page = entries + p * entries_per_page;
        if (std::any_of(page, page + entries_per_page, [](std::size_t entry) { return entry != 0; })) {
            written.push_back(p);
        }
    }
    return written;
}

// Writes run starts as the marking does: on pages 1 and 2 side by side,
// on page 9 and on the last page.
void write_run_starts(std::size_t* entries, std::size_t pages) {
    for (std::size_t entry : {entries_per_page + 3, 2 * entries_per_page, 9 * entries_per_page + 100,
                              pages * entries_per_page - 1}) {
        entries[entry] = entry;
    }
}

TEST(BoundaryStorage, ComesBackZeroWithTheWrittenPagesGivenBack) {
    constexpr std::size_t pages = 16;
    internal::detail::kept_boundary_storage keeper;
    std::size_t* const first = take_pages(keeper, pages);
    write_run_starts(first, pages);
    keeper.give_back(first, pages * page_bytes);

    std::size_t* const again = take_pages(keeper, pages);
    ASSERT_EQ(again, first) << "the storage was not kept";
    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(again, pages * page_bytes, resident.data()), 0);
    for (std::size_t p : {1, 2, 9, 15}) EXPECT_EQ(resident[p] & 1, 0) << "written page " << p << " still resident";
    EXPECT_TRUE(written_pages(again, pages).empty());
    keeper.give_back(again, pages * page_bytes);
}

// Every unit finds a word that is not zero wherever it lies, in its whole
// vectors and in the words they leave, down to a word's top bit, and
// reads no word past the count.
TEST(BoundaryStorage, FindsAWordNotZeroWhereverItLiesOnEveryUnit) {
    for (const internal::scan_lanes lanes : internal::supported_scan_lanes()) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        for (const std::size_t count : std::vector<std::size_t>{0, 1, 7, 31, 33, 100, entries_per_page}) {
            std::vector<std::uint64_t> words(count + 1, 0);
            words[count] = 1;
            EXPECT_FALSE(internal::detail::any_word_set(words.data(), count))
                << internal::unit_of(lanes).name << ", " << count << " words";
            for (std::size_t w = 0; w < count; ++w) {
                words[w] = std::uint64_t{1} << (w % 64);
                EXPECT_TRUE(internal::detail::any_word_set(words.data(), count))
                    << internal::unit_of(lanes).name << ", word " << w << " of " << count;
                words[w] = 0;
            }
        }
    }
}

TEST(BoundaryStorage, FreshStorageReadInHugePagesComesBackZeroMappedAndWrittenByTheSmallPage) {
    // 8 MiB: at least three whole huge pages wherever the mapping starts.
    constexpr std::size_t pages = 2048;
    constexpr std::size_t pages_per_huge_page = 512;
    internal::detail::kept_boundary_storage keeper;
    std::size_t* const first = take_pages(keeper, pages);
    write_run_starts(first, pages);
    keeper.read_in_huge_pages_if_fresh(first);
    // Read whole, as the compaction reads it.
    EXPECT_EQ(written_pages(first, pages), (std::vector<std::size_t>{1, 2, 9, pages - 1}));
    keeper.give_back(first, pages * page_bytes);

    std::size_t* const again = take_pages(keeper, pages);
    ASSERT_EQ(again, first) << "the storage was not kept";
    EXPECT_TRUE(written_pages(again, pages).empty());
    // Still mapped, the next read faulting in only the pages written and one
    // page of each huge page.
    const test_pages::page_census census =
        test_pages::pages_of(reinterpret_cast<const gen::ITEM*>(again), pages * page_bytes / sizeof(gen::ITEM));
    EXPECT_GE(census.resident, pages - 4 - (pages / pages_per_huge_page + 1)) << "pages no longer mapped";
    // A run start in every huge page's middle costs a small page each.
    const long before = test_pages::resident_kib_of_mapping(again);
    ASSERT_GE(before, 0);
    for (std::size_t p = pages_per_huge_page / 2; p < pages; p += pages_per_huge_page) {
        again[p * entries_per_page] = p;
    }
    EXPECT_LT(test_pages::resident_kib_of_mapping(again) - before, 1024) << "written through a huge page";
    keeper.give_back(again, pages * page_bytes);
}

TEST(BoundaryStorage, KeepsTheLargerAndGrowsItZeroed) {
    internal::detail::kept_boundary_storage keeper;
    // Two vectors at once: the second gets fresh storage of its own.
    std::size_t* const small = take_pages(keeper, 16);
    std::size_t* const large = take_pages(keeper, 32);
    ASSERT_NE(small, large);
    write_run_starts(small, 16);
    write_run_starts(large, 32);
    keeper.give_back(large, 32 * page_bytes);
    keeper.give_back(small, 16 * page_bytes);

    std::size_t* const smaller = take_pages(keeper, 8);
    EXPECT_EQ(smaller, large) << "the larger storage was not the one kept";
    EXPECT_TRUE(written_pages(smaller, 32).empty());
    smaller[7] = 7;
    // Given back with only its first 8 pages used, grown on the next take.
    keeper.give_back(smaller, 8 * page_bytes);
    std::size_t* const grown = take_pages(keeper, 64);
    EXPECT_TRUE(written_pages(grown, 64).empty());
    keeper.give_back(grown, 64 * page_bytes);
}

TEST(BoundaryStorage, NotKeptWhereItsPagesCannotAllBeGivenBack) {
    // Enough pages for several tasks, so that the failing one leaves some
    // written pages behind.
    constexpr std::size_t pages = 8 * internal::boundary_pages_per_task;
    internal::detail::kept_boundary_storage keeper;
    std::size_t* const storage = take_pages(keeper, pages);
    for (std::size_t p = 0; p < pages; p += 7) storage[p * entries_per_page] = p + 1;
    {
        const test_tasks::failing_task_request fail(2);
        keeper.give_back(storage, pages * page_bytes);
        ASSERT_GE(test_tasks::failing_task_request::made(), 2u) << "no task request failed";
    }
    std::size_t* const next = take_pages(keeper, pages);
    EXPECT_TRUE(written_pages(next, pages).empty());
    keeper.give_back(next, pages * page_bytes);
}

// Records sorted by key, the key of record i being key_of(i).
template <typename KeyOf>
records sorted_keys(std::size_t n, KeyOf key_of) {
    records array(n);
    for (std::size_t i = 0; i < n; ++i) {
        array[i] = gen::ITEM{static_cast<std::uint16_t>(key_of(i)), static_cast<std::uint16_t>(i * 7919 % 65536)};
    }
    return array;
}

TEST(MarkingRoom, PagesToMarkAreThoseTheMarkingWrites) {
    constexpr std::size_t n = 4 * entries_per_page + 5;
    struct pages_case {
        const char* name;
        std::size_t (*key_of)(std::size_t);
        std::size_t marked;
    };
    const pages_case cases[] = {
        {"one key", [](std::size_t) -> std::size_t { return 3; }, 0},
        {"a run start every third record", [](std::size_t i) { return i / 3; }, 5},
        {"the first entry of page 1", [](std::size_t i) -> std::size_t { return i >= entries_per_page; }, 1},
        {"the last entry of page 0", [](std::size_t i) -> std::size_t { return i >= entries_per_page - 1; }, 1},
        {"the last record", [](std::size_t i) -> std::size_t { return i == n - 1; }, 1},
        {"two on page 1, one on page 3",
         [](std::size_t i) -> std::size_t { return (i >= 600) + (i >= 700) + (i >= 3 * entries_per_page + 2); }, 2},
    };
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    for (const pages_case& c : cases) {
        const records array = sorted_keys(n, c.key_of);
        EXPECT_EQ(internal::detail::boundary_pages_to_mark(array, test_records::by_key), c.marked) << c.name;
        records marked = array;
        internal::boundary_vector pv;
        pv.resize(n);
        internal::mark_key_boundaries(marked, pv, device_queue, test_records::by_key);
        EXPECT_EQ(written_pages(pv.data(), (n + entries_per_page - 1) / entries_per_page).size(), c.marked) << c.name;
    }
}

// The bundled host device's marking writes nothing into the pages where no
// run starts, in every code it runs kernels in: a page it only looked at
// would cost its 4 KiB as a written one does.  A real SYCL runtime moves
// the buffer's contents as it likes.
#ifndef TESSALOOM_REAL_SYCL
TEST(MarkingRoom, MakesResidentOnlyThePagesWhereRunsStart) {
    constexpr std::size_t n = std::size_t{1} << 21;  // a vector of 16 MiB
    const records array = sorted_keys(n, [](std::size_t i) -> std::size_t { return i / (n / 4); });
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    for (const bool avx2 : test_kernels::kernel_codes_here()) {
        const test_kernels::kernels_in code(avx2);
        records marked = array;
        internal::boundary_vector pv;
        pv.resize(n);
        const long before = test_pages::resident_kib_of_mapping(pv.data());
        internal::mark_key_boundaries(marked, pv, device_queue, test_records::by_key);
        ASSERT_EQ(written_pages(pv.data(), n / entries_per_page).size(), 3u) << test_kernels::kernel_code_name(avx2);
        EXPECT_LE(test_pages::resident_kib_of_mapping(pv.data()) - before, 3 * static_cast<long>(page_bytes / 1024))
            << test_kernels::kernel_code_name(avx2);
    }
}
#endif

TEST(MarkingRoom, CopiesGiveBackThePagesBesideRunStartsOnlyWhereTheyWouldHoldTooMuch) {
    // A run start every 8 records in the first half, one run in the second:
    // the marking writes half of the vector's pages, 4 bytes a record, and
    // the copies hold 4.  Over a budget of 7 bytes a record, the copies give
    // back their pages in the first half and keep those inside the run;
    // within 9, they keep all, and are kept for the next sort.
    constexpr std::size_t n = std::size_t{1} << 20;
    const records array = sorted_keys(n, [](std::size_t i) { return std::min<std::size_t>(i / 8, 65535); });
    for (const std::uint64_t budget_per_record : {7, 9}) {
        const bool too_much = budget_per_record < 8;
        internal::release_kept_copies();
        {
            internal::step_copies<gen::ITEM> copies(0, n, true);
            gen::ITEM* const records = copies.at(0);
            ASSERT_NE(records, nullptr);
            internal::detail::make_room_for_the_marks(array, copies, test_records::by_key, budget_per_record * n);
            const test_pages::page_census beside_run_starts = test_pages::pages_of(records, n / 2 - 1024);
            const test_pages::page_census inside_the_run = test_pages::pages_of(records + n / 2 + 1024, n / 2 - 1024);
            EXPECT_EQ(beside_run_starts.resident, too_much ? 0 : beside_run_starts.whole) << budget_per_record;
            EXPECT_EQ(inside_the_run.resident, inside_the_run.whole) << budget_per_record;
        }
        EXPECT_EQ(internal::kept_copies_bytes(), too_much ? 0 : n * sizeof(gen::ITEM)) << budget_per_record;
    }
    internal::release_kept_copies();
}

TEST(StableSort, SortsWithTheCopiesGivenBackBesideDenseRunStarts) {
    // Half the records over 40,000 keys, half of one key: the copies give
    // back their pages beside the dense run starts, and the long run's
    // parallel steps copy into those at its ends again.  Twice, the second
    // sort taking fresh copies.
    const internal::scoped_setting<std::uint64_t> small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting<unsigned> on_any_machine(internal::parallel_partition_workers_needed, 1);
    records input = test_records::random_records(600000, 0, 39999, 23);
    const records one_key = test_records::random_records(300000, 50000, 50000, 29);
    std::copy(one_key.begin(), one_key.end(), input.begin() + 300000);
    std::shuffle(input.begin(), input.end(), std::mt19937(31));
    internal::release_kept_copies();
    for (int sort = 0; sort < 2; ++sort) {
        expect_sorted_like_reference(input);
        EXPECT_EQ(internal::kept_copies_bytes(), 0u) << "copies given back in part were kept, sort " << sort;
    }
}

TEST(StableSort, SortsAfterASortOfMoreRunsOnTheSameStorage) {
    // The first sort marks run starts everywhere in the storage that the
    // second, smaller one is given: any left there would cut its runs.
    records many_runs(200000);
    for (std::size_t i = 0; i < many_runs.size(); ++i) {
        many_runs[i] = gen::ITEM{static_cast<std::uint16_t>(i % 5000), static_cast<std::uint16_t>(i % 77)};
    }
    expect_sorted_like_reference(many_runs);
    records two_runs(150000);
    for (std::size_t i = 0; i < two_runs.size(); ++i) {
        two_runs[i] = gen::ITEM{static_cast<std::uint16_t>(i % 2), static_cast<std::uint16_t>((i * 7919) % 60000)};
    }
    expect_sorted_like_reference(two_runs);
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
