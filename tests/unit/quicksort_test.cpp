// The three-way parallel quicksort: resulting order and partition count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "parallel_stable_sort.hpp"
#include "records.hpp"
#include "reference_quicksort.hpp"

namespace {

using test_records::records;

struct sort_case {
    const char* name;
    records input;
    std::uint64_t start;
    std::uint64_t end;
    records expected;  // exact order, equivalent records included
    std::uint64_t depth;
};

void PrintTo(const sort_case& c, std::ostream* out) { *out << c.name; }

class ParallelSort : public ::testing::TestWithParam<sort_case> {};

TEST_P(ParallelSort, GivesTheExactOrderAndDepth) {
    const sort_case& c = GetParam();
    records array = c.input;
    internal::depth = 999;
    internal::parallel_sort(array, c.start, c.end, test_records::by_key);
    EXPECT_EQ(array, c.expected);
    EXPECT_EQ(internal::depth.load(), c.depth);
}

// Keys n, n-1, ..., 1 with value 0.
records descending(std::uint16_t n) {
    records array;
    for (std::uint16_t key = n; key >= 1; --key) array.push_back({key, 0});
    return array;
}

records ascending(std::uint16_t n) {
    records array;
    for (std::uint16_t key = 1; key <= n; ++key) array.push_back({key, 0});
    return array;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParallelSort,
    ::testing::Values(
        sort_case{"empty_array", {}, 0, 0, {}, 1},
        sort_case{"one_record", {{4, 4}}, 0, 1, {{4, 4}}, 0},
        sort_case{"empty_range_inside", {{3, 0}, {1, 0}, {2, 0}}, 2, 2, {{3, 0}, {1, 0}, {2, 0}}, 0},
        sort_case{"two_in_order", {{1, 5}, {2, 3}}, 0, 2, {{1, 5}, {2, 3}}, 1},
        sort_case{"two_reversed", {{2, 3}, {1, 5}}, 0, 2, {{1, 5}, {2, 3}}, 1},
        sort_case{"all_equivalent",
                  {{6, 5}, {6, 1}, {6, 4}, {6, 2}, {6, 3}}, 0, 5,
                  {{6, 5}, {6, 1}, {6, 4}, {6, 2}, {6, 3}}, 1},
        sort_case{"descending_distinct", descending(9), 0, 9, ascending(9), 8},
        sort_case{"five_ascending", ascending(5), 0, 5, ascending(5), 3},
        sort_case{"equal_keys_reversed",
                  {{2, 10}, {1, 20}, {2, 30}, {1, 40}}, 0, 4,
                  {{1, 20}, {1, 40}, {2, 30}, {2, 10}}, 2},
        sort_case{"sub_range_only",
                  {{9, 0}, {3, 0}, {1, 0}, {2, 0}, {0, 0}}, 1, 4,
                  {{9, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 0}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelSort, TenAscendingDistinctTakeSevenSteps) {
    records array = ascending(10);
    internal::parallel_sort(array, 0, array.size(), test_records::by_key);
    EXPECT_EQ(array, ascending(10));
    EXPECT_EQ(internal::depth.load(), 7u);
}

// Sorts running at once, as the run sorts of a stable sort do, without a
// reset between them: depth gains every step of every one of them.
TEST(Qsort3w, SortsRunningAtOnceAddEveryStepToDepth) {
    constexpr std::size_t sorts = 64;
    std::vector<records> arrays(sorts, descending(200));
    records expected = descending(200);
    const std::uint64_t steps_each = test_records::reference_quicksort(expected, 0, expected.size());
    internal::depth = 5;
    tbb::parallel_for(std::size_t{0}, sorts, [&arrays](std::size_t i) {
        internal::qsort3w(arrays[i], 0, arrays[i].size() - 1, test_records::by_key);
    });
    EXPECT_EQ(internal::depth.load(), 5 + sorts * steps_each);
    for (const records& array : arrays) EXPECT_TRUE(array == expected);
}

TEST(ParallelSort, SortsInsideATaskGroupThatWasCancelled) {
    // A sibling task that throws cancels the group: a sort bound to it
    // would start no task and return as if done.
    const records input = test_records::random_records(300000, 1, 100, 17);
    records array = input;
    tbb::task_group group;
    group.run([&] {
        group.cancel();
        internal::parallel_sort(array, 0, array.size(), test_records::by_key);
    });
    group.wait();
    EXPECT_TRUE(std::is_sorted(array.begin(), array.end(), test_records::by_key));
}

TEST(ParallelSort, SortsByValueWithTheValueComparator) {
    records array{{1, 30}, {9, 10}, {5, 20}};
    internal::parallel_sort(array, 0, array.size(), test_records::by_value);
    EXPECT_EQ(array, (records{{9, 10}, {5, 20}, {1, 30}}));
}

// --- the records a sort weighs its ranges against --------------------------

// A first step that settles all but a twentieth of the records, one key,
// and leaves the rest in two parts of random keys: each part is a
// fortieth of the array but half of what the sort has left.  Past the
// array's end, room_after records the sort does not touch.
records mostly_one_key(std::size_t part, std::size_t room_after) {
    const records lesser = test_records::random_records(part, 1, 49, 3);
    const records greater = test_records::random_records(part, 51, 100, 4);
    records array(40 * part + room_after, gen::ITEM{50, 7});
    std::mt19937 engine(5);
    std::uniform_int_distribution<std::size_t> place(1, 40 * part - 1);
    for (const records* source : {&lesser, &greater}) {
        for (const gen::ITEM& item : *source) {
            std::size_t at = place(engine);
            while (array[at].key != 50) at = place(engine);
            array[at] = item;
        }
    }
    if (room_after != 0) array.back() = gen::ITEM{101, 0};
    return array;
}

// The parallel steps a sort takes: each reads the memory it may use.
std::atomic<unsigned> memory_readings{0};
std::uint64_t counted_reading() {
    ++memory_readings;
    return std::uint64_t{1} << 40;
}

// The parallel step taken from ranges of a thousand records on any
// machine, each step counted by its reading of the memory.
class CountedSteps : public ::testing::Test {
protected:
    const internal::scoped_setting<std::uint64_t> small_ranges_step_{internal::parallel_partition_threshold, 1000};
    const internal::scoped_setting<unsigned> on_any_machine_{internal::parallel_partition_workers_needed, 1u};
    const internal::scoped_setting<std::uint64_t (*)()> reading_{internal::memory_available_to_buffers,
                                                                &counted_reading};
};

// With many workers the parts are weighed against the records the sort
// of the whole array has left, and so take the parallel step; sorted as
// part of an array as large again, as a run sort is, against those and
// the rest of the array, which other sorts may be sorting on the same
// threads, and so are scanned.  With fewer workers, against the whole
// array in both.  Idle cores, which would take the parts whatever their
// share, are left out.
TEST_F(CountedSteps, WeighsARangeAgainstTheRecordsItsSortHasLeft) {
    const internal::scoped_setting by_the_share_alone(internal::idle_cores_step_in_force, false);
    constexpr std::size_t part = 20000;
    const unsigned many = internal::chain_step_min_workers;
    for (const unsigned threads : {std::min(internal::partition_workers(), many - 1), many}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        if (internal::partition_workers() != threads) continue;
        if (internal::large_enough_to_step(part, 40 * part)) GTEST_SKIP() << "so many threads that any part steps";
        for (const std::size_t room_after : {std::size_t{0}, 40 * part}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " +
                         (room_after == 0 ? "the whole array" : "part of a larger array"));
            records array = mostly_one_key(part, room_after);
            records expected = array;
            const std::uint64_t steps = test_records::reference_quicksort(expected, 0, 40 * part);
            memory_readings = 0;
            internal::parallel_sort(array, 0, 40 * part, test_records::by_key);
            EXPECT_EQ(memory_readings.load() > 0, room_after == 0 && threads >= many);
            EXPECT_EQ(internal::depth.load(), steps);
            EXPECT_TRUE(array == expected);
        }
    }
}

// A pivot of its own key, then a part of random keys below it, a fortieth
// of the array, beside a greater part all of one key, which is settled by
// a parallel read, not scanned: the lesser part is short of the share of
// the records in play, and nothing else keeps the cores busy.
records a_part_beside_one_key(std::size_t part) {
    records array = test_records::random_records(40 * part, 1, 49, 6);
    array[0] = gen::ITEM{50, 0};
    std::fill(array.begin() + static_cast<std::ptrdiff_t>(part) + 1, array.end(), gen::ITEM{60, 0});
    std::shuffle(array.begin() + 1, array.end(), std::mt19937(7));
    return array;
}

// Idle cores take the lesser part to the parallel step, its parts too,
// where the cores are idle; not where most of them are counted scanning,
// nor where the rule is switched off.  So in a sort of the whole array and
// in a sort of part of an array as large again, as a run sort is.  Every
// way, the same order and steps.
TEST_F(CountedSteps, IdleCoresTakeARangeShortOfTheShare) {
    constexpr std::size_t part = 20000;
    const unsigned many = internal::chain_step_min_workers;
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, many);
    tbb::task_arena(static_cast<int>(many)).execute([] {
        ASSERT_FALSE(internal::large_enough_to_step(part, 40 * part, false, 40 * part - 1));
        for (const std::size_t room_after : {std::size_t{0}, 40 * part}) {
            SCOPED_TRACE(room_after == 0 ? "the whole array" : "part of a larger array");
            records input = a_part_beside_one_key(part);
            const std::size_t sorted = input.size();
            input.resize(sorted + room_after, gen::ITEM{99, 0});
            records expected = input;
            const std::uint64_t steps = test_records::reference_quicksort(expected, 0, sorted);
            auto readings_of_a_sort = [&] {
                records array = input;
                memory_readings = 0;
                internal::parallel_sort(array, 0, sorted, test_records::by_key);
                EXPECT_EQ(internal::depth.load(), steps);
                EXPECT_TRUE(array == expected);
                return memory_readings.load();
            };
            const unsigned cores_idle = readings_of_a_sort();
            unsigned cores_busy = 0;
            {
                std::vector<std::unique_ptr<internal::detail::running>> scans;
                while (scans.size() * internal::idle_cores_busy_share < many) {
                    scans.push_back(
                        std::make_unique<internal::detail::running>(&internal::detail::long_scans_running));
                }
                cores_busy = readings_of_a_sort();
            }
            const internal::scoped_setting same_steps(internal::idle_cores_step_in_force, false);
            const unsigned rule_off = readings_of_a_sort();
            EXPECT_GT(cores_idle, rule_off);
            EXPECT_EQ(cores_busy, rule_off);
        }
    });
}

// The most the buffer grants alive held as a step read its memory.
std::atomic<std::uint64_t> most_granted_at_a_reading{0};
std::uint64_t reading_that_notes_the_grants() {
    const std::uint64_t granted = internal::detail::granted_buffer_bytes.load();
    if (granted > most_granted_at_a_reading) most_granted_at_a_reading = granted;
    return std::uint64_t{1} << 40;
}

// Four keys in runs, the largest first: each step settles the largest key
// left, a quarter, a third, then half of its range, a queue longer than
// an eighth.  Each places its queue before the next step starts, so no
// step finds a tape's grant alive: three tapes of such steps held at once
// would take the sort past 8 bytes per record.
TEST(ParallelSort, PlacesALongQueueBeforeThePartsStepsTakeTheirMemory) {
    const internal::scoped_setting<std::uint64_t> small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    const internal::scoped_setting<std::uint64_t (*)()> reading(internal::memory_available_to_buffers,
                                                               &reading_that_notes_the_grants);
    const unsigned many = internal::chain_step_min_workers;
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, many);
    tbb::task_arena(static_cast<int>(many)).execute([] {
        records array = test_records::random_records(400000, 0, 3, 255);
        std::sort(array.begin(), array.end(), [](const gen::ITEM& a, const gen::ITEM& b) { return a.key > b.key; });
        records expected = array;
        const std::uint64_t steps = test_records::reference_quicksort(expected, 0, array.size());
        most_granted_at_a_reading = 0;
        internal::parallel_sort(array, 0, array.size(), test_records::by_key);
        EXPECT_EQ(most_granted_at_a_reading.load(), 0u);
        EXPECT_EQ(internal::depth.load(), steps);
        EXPECT_TRUE(array == expected);
    });
}

// --- inputs that nest the quicksort deeply ------------------------------------

// n records whose keys fall from 65535 to 0 over the whole 16-bit range,
// each with a value of its own place, so that the order of equivalent
// records shows in the comparison.  Every step settles only the largest
// remaining key and leaves the rest descending: one nesting level per key.
records descending_over_the_key_range(std::size_t n) {
    records array(n);
    for (std::size_t i = 0; i < n; ++i) {
        array[i] = gen::ITEM{static_cast<std::uint16_t>(65535 - i * 65536 / n), static_cast<std::uint16_t>(i)};
    }
    return array;
}

struct deep_case {
    const char* name;
    std::size_t records;
};

void PrintTo(const deep_case& c, std::ostream* out) { *out << c.name; }

class DeepNesting : public ::testing::TestWithParam<deep_case> {};

// These inputs are quadratic by design and take seconds, but they are the
// ones that overflowed a worker's stack.
TEST_P(DeepNesting, GivesTheReferenceOrderAndDepth) {
    const records input = descending_over_the_key_range(GetParam().records);
    records expected = input;
    const std::uint64_t expected_depth = test_records::reference_quicksort(expected, 0, expected.size());
    ASSERT_GT(expected_depth, internal::max_nesting);
    records array = input;
    internal::parallel_sort(array, 0, array.size(), test_records::by_key);
    EXPECT_EQ(internal::depth.load(), expected_depth);
    EXPECT_TRUE(array == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeepNesting,
                         ::testing::Values(deep_case{"every_key_once", 65536},
                                           deep_case{"about_three_records_a_key", 200000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeepNesting, SubRangeOfADeepInputLeavesTheRestUntouched) {
    const records input = descending_over_the_key_range(20000);
    records array = input;
    records expected = input;
    const std::uint64_t expected_depth = test_records::reference_quicksort(expected, 100, 19900);
    internal::parallel_sort(array, 100, 19900, test_records::by_key);
    EXPECT_EQ(internal::depth.load(), expected_depth);
    EXPECT_TRUE(array == expected);
}

}  // namespace
