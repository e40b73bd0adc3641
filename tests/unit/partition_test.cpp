// The three-way partitioning step, bit for bit: the scan's branch-free loop
// against the textbook scan, and the parallel partition against the scan;
// the same records at every position and the same bounds and flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "failing_task_request.hpp"
#include "parallel_stable_sort.hpp"
#include "records.hpp"
#include "reference_quicksort.hpp"
#include "resident_pages.hpp"

namespace {

using test_records::records;

enum class layout { random, sorted, reversed, organ_pipe, almost_sorted, almost_reversed };

struct partition_case {
    const char* name;
    std::size_t size;
    int classes;  // distinct keys; 0: every key distinct
    layout order;
};

void PrintTo(const partition_case& c, std::ostream* out) { *out << c.name; }

records make_records(const partition_case& c, unsigned seed) {
    std::mt19937 engine(seed);
    records array(c.size);
    for (std::size_t i = 0; i < array.size(); ++i) {
        const auto key = c.classes == 0 ? static_cast<std::uint16_t>(i % 65536)
                                        : static_cast<std::uint16_t>(engine() % static_cast<unsigned>(c.classes));
        array[i] = gen::ITEM{key, static_cast<std::uint16_t>(engine())};
    }
    if (c.classes == 0) std::shuffle(array.begin(), array.end(), engine);
    auto by_key = test_records::by_key;
    switch (c.order) {
    case layout::random:
        break;
    case layout::sorted:
        std::sort(array.begin(), array.end(), by_key);
        break;
    case layout::reversed:
        std::sort(array.begin(), array.end(), [&](const auto& a, const auto& b) { return by_key(b, a); });
        break;
    case layout::organ_pipe:
        std::sort(array.begin(), array.end(), by_key);
        std::reverse(array.begin() + static_cast<std::ptrdiff_t>(array.size() / 2), array.end());
        break;
    // In order or in reverse, then one record in a thousand exchanged with
    // another: runs of one class that stop short.
    case layout::almost_sorted:
    case layout::almost_reversed:
        std::sort(array.begin(), array.end(), by_key);
        if (c.order == layout::almost_reversed) std::reverse(array.begin(), array.end());
        for (std::size_t i = 0; i < array.size() / 1000; ++i) {
            std::swap(array[engine() % array.size()], array[engine() % array.size()]);
        }
        break;
    }
    return array;
}

// A random closed range [low, high], low < high, of an array of size records.
std::pair<std::uint64_t, std::uint64_t> random_sub_range(std::mt19937& engine, std::size_t size) {
    const std::uint64_t low = engine() % (size - 1);
    const std::uint64_t high = low + 1 + engine() % (size - 1 - low);
    return {low, high};
}

using test_records::textbook_scan;

void expect_same_bounds(const internal::partition_bounds& got, const internal::partition_bounds& expected) {
    EXPECT_EQ(got.lt, expected.lt);
    EXPECT_EQ(got.gt, expected.gt);
    EXPECT_EQ(got.less_found, expected.less_found);
    EXPECT_EQ(got.greater_found, expected.greater_found);
}

// Scans [low, high] of array with sequential_partition and the textbook scan
// and compares everything.
void expect_textbook_scan(const records& array, std::uint64_t low, std::uint64_t high) {
    records expected_records = array;
    records got_records = array;
    const internal::partition_bounds expected = textbook_scan(expected_records, low, high);
    const internal::partition_bounds got =
        internal::sequential_partition(got_records, low, high, test_records::by_key);
    SCOPED_TRACE("low " + std::to_string(low) + " high " + std::to_string(high));
    expect_same_bounds(got, expected);
    EXPECT_EQ(std::memcmp(expected_records.data(), got_records.data(), array.size() * sizeof(gen::ITEM)), 0);
}

using internal::records_at;

// The parallel step of [low, high] of array with its records taken from
// `from` and its lesser and greater ones left where `to` says, and what was
// left to do done; then every record gathered into the array.  A record
// that the step should have overwritten, but did not, shows as the key
// 0xffff, which no test array holds.
internal::partition_bounds partition_between(records& array, std::uint64_t low, std::uint64_t high,
                                             std::uint64_t block, records_at from, records_at to) {
    records copy(high - low + 1, gen::ITEM{0xffff, 0xffff});
    const auto in_array = array.begin() + static_cast<std::ptrdiff_t>(low);
    if (from == records_at::copy) {
        std::copy(in_array, in_array + static_cast<std::ptrdiff_t>(copy.size()), copy.begin());
        std::fill(in_array, in_array + static_cast<std::ptrdiff_t>(copy.size()), gen::ITEM{0xffff, 0xffff});
    }
    internal::step_io io{from, to};
    const auto bounds = internal::parallel_partition(array, low, high, test_records::by_key, copy.data(), io, block);
    EXPECT_TRUE(bounds.has_value());
    if (!bounds) return {};
    io.rest.run();
    EXPECT_EQ(bounds->parts, to);
    if (to == records_at::copy) {
        std::copy(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(bounds->lt - low), in_array);
        std::copy(copy.begin() + static_cast<std::ptrdiff_t>(bounds->gt + 1 - low), copy.end(),
                  array.begin() + static_cast<std::ptrdiff_t>(bounds->gt + 1));
    }
    return *bounds;
}

// Partitions [low, high] of array by the scan and by the parallel step,
// between the array and a copy every way the quicksort takes, and compares
// everything.
void expect_same_partition(const records& array, std::uint64_t low, std::uint64_t high, std::uint64_t block) {
    records by_scan = array;
    const internal::partition_bounds expected =
        internal::sequential_partition(by_scan, low, high, test_records::by_key);
    const std::pair<records_at, records_at> ways[] = {{records_at::array, records_at::array},
                                                      {records_at::array, records_at::copy},
                                                      {records_at::copy, records_at::array}};
    for (const auto& [from, to] : ways) {
        records in_parallel = array;
        const internal::partition_bounds got = partition_between(in_parallel, low, high, block, from, to);
        SCOPED_TRACE("low " + std::to_string(low) + " high " + std::to_string(high) + " block " +
                     std::to_string(block) + (from == records_at::copy ? " from the copy" : "") +
                     (to == records_at::copy ? " to the copy" : ""));
        expect_same_bounds(got, expected);
        EXPECT_EQ(std::memcmp(by_scan.data(), in_parallel.data(), array.size() * sizeof(gen::ITEM)), 0);
    }
}

const partition_case partition_cases[] = {
    {"two_records", 2, 2, layout::random},
    {"three_records", 3, 3, layout::random},
    {"one_class", 5000, 1, layout::random},
    {"two_classes", 5000, 2, layout::random},
    {"three_classes", 5000, 3, layout::random},
    {"hundred_classes", 20000, 100, layout::random},
    {"255_classes", 20000, 255, layout::random},
    {"all_distinct", 20000, 0, layout::random},
    {"sorted", 20000, 100, layout::sorted},
    {"reversed", 20000, 100, layout::reversed},
    {"organ_pipe", 20000, 100, layout::organ_pipe},
    {"sorted_distinct", 20000, 0, layout::sorted},
    {"reversed_two_classes", 20000, 2, layout::reversed},
    {"almost_sorted", 50000, 20, layout::almost_sorted},
    {"almost_reversed", 50000, 20, layout::almost_reversed},
    {"well_above_a_block", 300000, 100, layout::random},
};

// Every vector unit this processor has, the portable loop included: each
// must leave the same records as the textbook scan.
const std::vector<internal::scan_lanes> lanes_here = internal::supported_scan_lanes();

class Scan : public ::testing::TestWithParam<std::tuple<partition_case, internal::scan_lanes>> {};

TEST_P(Scan, MatchesTheTextbookScanOnWholeRangesAndSubRanges) {
    const auto& [c, lanes] = GetParam();
    const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
    std::mt19937 engine(static_cast<unsigned>(c.size * 17 + static_cast<std::size_t>(c.classes)));
    for (unsigned round = 0; round < 4; ++round) {
        const records array = make_records(c, round);
        expect_textbook_scan(array, 0, array.size() - 1);
        const auto [low, high] = random_sub_range(engine, array.size());
        expect_textbook_scan(array, low, high);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Scan,
                         ::testing::Combine(::testing::ValuesIn(partition_cases), ::testing::ValuesIn(lanes_here)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    internal::lanes_name(std::get<1>(info.param));
                         });

// Every pivot of every range of 2 to `longest` records from base, on each
// unit: every mix of the three classes, from every state a range's last
// steps start in.
void expect_textbook_scan_for_every_pivot(const records& base, std::uint64_t shortest, std::uint64_t longest) {
    for (const internal::scan_lanes lanes : lanes_here) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        SCOPED_TRACE(internal::lanes_name(lanes));
        for (std::uint64_t length = shortest; length <= longest; ++length) {
            for (std::uint64_t first = 0; first < length; ++first) {
                records array(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(length));
                std::swap(array[0], array[first]);
                expect_textbook_scan(array, 0, length - 1);
            }
        }
    }
}

TEST(Scan, EveryPivotOfShortRanges) {
    // Ranges of 2 to 12 records: the branch-free loop stops three positions
    // before the end, so these lengths cover it running for no step, for one
    // and for several.
    expect_textbook_scan_for_every_pivot(make_records(partition_case{"", 12, 4, layout::random}, 21), 2, 12);
}

TEST(Scan, EveryPivotOfRangesAroundTheBatches) {
    // The vector units take batches while two windows of 8 or 16 records
    // fit: lengths from just below two windows of 8 to past three of 16,
    // with each record as the pivot, so that the batches stop at every
    // distance from the meeting point, and meet every mix of classes: a
    // lone greater record against a back of greater ones, a queue shorter
    // than a batch's lesser records, a front with no greater record.
    expect_textbook_scan_for_every_pivot(make_records(partition_case{"", 52, 6, layout::random}, 23), 14, 52);
}

TEST(Scan, EveryPivotOfALongerRange) {
    // 600 records of 12 keys: many batches and several tiles of classes at
    // both ends, with every pivot, the most lopsided ones included (below
    // the size that is sampled, no class is found to dominate).
    const records base = make_records(partition_case{"", 600, 12, layout::random}, 25);
    expect_textbook_scan_for_every_pivot(base, base.size(), base.size());
}

// A range that opens as ordered input does: `queue` records equivalent to
// the pivot, the pivot first, each of its own value so that the queue's
// order shows; then a greater record facing a run of `run` greater records
// at the top, or a run of `run` lesser records.  The run stops at a record
// of another class, with mixed records beyond it.
records opening_on_a_run(std::uint64_t queue, std::uint64_t run, bool greater_run, std::mt19937& engine) {
    constexpr std::uint16_t pivot_key = 500;
    auto key_in = [&](std::uint16_t low, std::uint16_t high) {
        return gen::ITEM{static_cast<std::uint16_t>(low + engine() % (high - low + 1)),
                         static_cast<std::uint16_t>(engine())};
    };
    records array;
    for (std::uint64_t k = 0; k < queue; ++k) array.push_back(gen::ITEM{pivot_key, static_cast<std::uint16_t>(k)});
    if (greater_run) {
        array.push_back(key_in(pivot_key + 1, 999));
        for (int k = 0; k < 200; ++k) array.push_back(key_in(1, 999));
        array.push_back(key_in(1, pivot_key));
        for (std::uint64_t k = 0; k < run; ++k) array.push_back(key_in(pivot_key + 1, 999));
    } else {
        for (std::uint64_t k = 0; k < run; ++k) array.push_back(key_in(1, pivot_key - 1));
        array.push_back(key_in(pivot_key, 999));
        for (int k = 0; k < 200; ++k) array.push_back(key_in(1, 999));
    }
    return array;
}

TEST(Scan, OpensOnRunsOfEveryLengthAroundItsStretches) {
    // Runs just short of the bulk move and of every length over two
    // stretches beyond it, so that each place of a stretch ends one.
    std::mt19937 engine(31);
    for (const bool greater_run : {true, false}) {
        for (std::uint64_t run = internal::bulk_run_min_records - 2;
             run <= internal::bulk_run_min_records + 2 * internal::run_stretch_records + 2; ++run) {
            SCOPED_TRACE(std::string(greater_run ? "greater" : "lesser") + " run of " + std::to_string(run));
            const records array = opening_on_a_run(4, run, greater_run, engine);
            expect_textbook_scan(array, 0, array.size() - 1);
        }
    }
}

TEST(Scan, MovesALesserRunPastAQueueTooLongToSetAside) {
    // Queues just longer than the buffer holds and several times as long,
    // as input in reverse order opens with; runs that end at and beside
    // every edge of the blocks they move in, and of the queue's length.
    constexpr std::uint64_t buffer = internal::bulk_queue_buffer_bytes / sizeof(gen::ITEM);
    std::mt19937 engine(37);
    for (const std::uint64_t queue : {buffer + 1, 3 * buffer + 5}) {
        for (const std::uint64_t run : {std::uint64_t{1}, buffer - 1, buffer, buffer + 1, queue - 1, queue, queue + 1,
                                        2 * queue + 7, 4 * buffer + internal::run_stretch_records}) {
            SCOPED_TRACE("queue of " + std::to_string(queue) + ", lesser run of " + std::to_string(run));
            const records array = opening_on_a_run(queue, run, false, engine);
            expect_textbook_scan(array, 0, array.size() - 1);
        }
    }
}

TEST(Scan, MovesEveryRunOfGreaterRecordsAtTheBackWhole) {
    // A sampled range of greater records, but for the pivot's equivalents
    // at its front and one record before each run of the back, as input
    // nearly in order leaves it: one class dominates on every unit.  The
    // runs, from one record to two stretches past the exchanges after
    // which the rest of a run is moved whole, are each stopped by a lesser
    // or an equivalent record.
    std::mt19937 engine(33);
    constexpr std::uint16_t pivot_key = 10;
    auto greater_record = [&] { return gen::ITEM{static_cast<std::uint16_t>(pivot_key + 1 + engine() % 900), 2}; };
    records array(8, gen::ITEM{pivot_key, 1});
    while (array.size() < 6000) array.push_back(greater_record());
    for (std::uint64_t run = 1; run <= internal::bulk_run_after_exchanges + 2 * internal::run_stretch_records + 3;
         ++run) {
        array.push_back(run % 2 == 1 ? gen::ITEM{static_cast<std::uint16_t>(engine() % pivot_key), 3}
                                     : gen::ITEM{pivot_key, 4});
        for (std::uint64_t k = 0; k < run; ++k) array.push_back(greater_record());
    }
    for (const internal::scan_lanes lanes : lanes_here) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        SCOPED_TRACE(internal::lanes_name(lanes));
        expect_textbook_scan(array, 0, array.size() - 1);
    }
}

TEST(Scan, EveryKeyAsThePivotOfASampledRange) {
    // Ranges long enough to be sampled, with the pivot a record of each of
    // 40 keys in turn: the share of greater records runs from none to all,
    // through the shares where the vector batches follow the back's runs of
    // greater records and those where one class dominates.
    records array = make_records(partition_case{"", 6000, 40, layout::random}, 27);
    for (const internal::scan_lanes lanes : lanes_here) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        SCOPED_TRACE(internal::lanes_name(lanes));
        for (std::uint16_t key = 0; key < 40; ++key) {
            const auto first = std::find_if(array.begin(), array.end(), [&](const auto& r) { return r.key == key; });
            ASSERT_NE(first, array.end());
            std::iter_swap(array.begin(), first);
            SCOPED_TRACE("pivot key " + std::to_string(key));
            expect_textbook_scan(array, 0, array.size() - 1);
        }
    }
}

TEST(Scan, TakesTheBranchingLoopWhenOneClassDominates) {
    struct dominance_case {
        const char* name;
        std::size_t size;
        int classes;
        layout order;
        bool expected;
    };
    const dominance_case cases[] = {
        {"one class", 5000, 1, layout::random, true},
        {"two classes", 5000, 2, layout::random, false},
        {"pivot the smallest of 100 keys", 20000, 100, layout::sorted, true},
        {"pivot the largest of 100 keys", 20000, 100, layout::reversed, true},
        {"too short to sample", 4000, 1, layout::random, false},
    };
    for (const dominance_case& c : cases) {
        const records array = make_records(partition_case{c.name, c.size, c.classes, c.order}, 3);
        auto by_key = test_records::by_key;
        EXPECT_EQ(internal::detail::sample_scan(array, 0, array.size() - 1, by_key).one_class_dominates, c.expected)
            << c.name;
    }
}

// Records around a pivot of key 50 in a given mix: lesser keys below it,
// greater ones above, by percentages; the first `queued` records after the
// pivot equivalent to it, so that the queue is long before lesser records
// come.
struct batch_mix {
    const char* name;
    unsigned less_percent;
    unsigned equivalent_percent;  // greater: the rest
    std::size_t queued;
};

void fill_mix(records::iterator first, std::size_t length, const batch_mix& mix, std::mt19937& engine) {
    first[0] = gen::ITEM{50, 0};
    for (std::size_t p = 1; p < length; ++p) {
        const unsigned roll = engine() % 100;
        const bool queued = p <= mix.queued;
        const auto key = static_cast<std::uint16_t>(queued || roll >= mix.less_percent ? 50 : engine() % 50);
        const bool greater = !queued && roll >= mix.less_percent + mix.equivalent_percent;
        first[static_cast<std::ptrdiff_t>(p)] =
            gen::ITEM{greater ? static_cast<std::uint16_t>(51 + engine() % 49) : key, static_cast<std::uint16_t>(p)};
    }
}

unsigned lane_count(internal::scan_lanes lanes) { return lanes == internal::scan_lanes::avx512 ? 16 : 8; }

// The records no store of a batch may touch, around the range.
const gen::ITEM guard_record{0xffff, 0xffff};

// The batches of the unit in force on [low, high] of array, which has
// guard records around the range, then the textbook scan's last steps:
// the records and bounds must be the textbook scan's, with fewer than two
// windows left to it.  Returns the number left: the tail.
std::uint64_t expect_batches_then_textbook(records array, std::uint64_t low, std::uint64_t high,
                                           bool follow_back_runs, unsigned width) {
    records expected = array;
    const internal::partition_bounds bounds = textbook_scan(expected, low, high);
    const gen::ITEM pivot = array[low];
    std::uint64_t lt = low;
    std::uint64_t i = low + 1;
    std::uint64_t gt = high;
    auto by_key = test_records::by_key;
    internal::detail::scan_in_vectors(array.data(), pivot, by_key, follow_back_runs, lt, i, gt);
    const std::uint64_t tail = gt + 1 - i;
    EXPECT_LT(tail, 2 * width) << "the batches stopped early";
    test_records::textbook_steps(array, pivot, lt, i, gt);
    EXPECT_EQ(lt, bounds.lt);
    EXPECT_EQ(gt, bounds.gt);
    EXPECT_EQ(std::memcmp(array.data(), expected.data(), array.size() * sizeof(gen::ITEM)), 0);
    return tail;
}

// Every vector unit this processor has, and both of its modes.
template <typename Check>
void for_each_vector_mode(Check check) {
    for (const internal::scan_lanes lanes : lanes_here) {
        if (lanes == internal::scan_lanes::portable) continue;
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        for (const bool follow_back_runs : {false, true}) {
            SCOPED_TRACE(std::string(internal::lanes_name(lanes)) + (follow_back_runs ? " following" : ""));
            check(lane_count(lanes), follow_back_runs);
        }
    }
}

TEST(VectorBatches, TakeTheTextbookStepsOnEveryMixInBothModes) {
    // The batches called directly, following the back's runs and not, on
    // ranges from just over two windows to past six, between guard records.
    const batch_mix mixes[] = {
        {"mixed", 33, 33, 0},
        {"mostly_greater", 10, 5, 0},
        {"all_greater", 0, 0, 0},
        {"all_lesser", 100, 0, 0},
        {"all_equivalent", 0, 100, 0},
        // Queues of 48: lesser records then meet a queue of whole windows.
        {"lesser_behind_a_long_queue", 60, 20, 48},
        {"greater_behind_a_long_queue", 10, 10, 48},
    };
    for_each_vector_mode([&](unsigned width, bool follow_back_runs) {
        std::mt19937 engine(width);
        const std::size_t guard = 2 * width;
        for (const batch_mix& mix : mixes) {
            for (std::size_t length = 2 * width + 1; length <= 6 * width + 3; ++length) {
                SCOPED_TRACE(std::string(mix.name) + ", " + std::to_string(length) + " records");
                records array(guard + length + guard, guard_record);
                fill_mix(array.begin() + static_cast<std::ptrdiff_t>(guard), length, mix, engine);
                expect_batches_then_textbook(array, guard, guard + length - 1, follow_back_runs, width);
            }
        }
    });
}

TEST(VectorBatches, StopAtEveryTailBuiltByConstruction) {
    // One batch, then the tail: for a tail t of at least one window, t +
    // width records to examine, the front window's all lesser, so that
    // the batch takes that window alone; for a shorter one, two windows,
    // the front's first width - t records greater and the back's first
    // width - t lesser, so that the batch takes all but t.
    for_each_vector_mode([](unsigned width, bool follow_back_runs) {
        const std::size_t guard = 2 * width;
        const gen::ITEM pivot{50, 0};
        const gen::ITEM lesser{10, 1};
        const gen::ITEM greater{90, 2};
        for (std::uint64_t tail = 0; tail < 2 * width; ++tail) {
            const std::uint64_t examined = tail >= width ? tail + width : 2 * width;
            const std::uint64_t paired = tail >= width ? 0 : width - tail;
            records array(guard + 1 + examined + guard, guard_record);
            const std::uint64_t low = guard;
            const std::uint64_t high = low + examined;
            array[low] = pivot;
            for (std::uint64_t p = low + 1; p <= high; ++p) array[p] = greater;
            for (std::uint64_t lane = 0; lane < width; ++lane) array[low + 1 + lane] = lane < paired ? greater : lesser;
            for (std::uint64_t lane = 0; lane < paired; ++lane) array[high - lane] = lesser;
            EXPECT_EQ(expect_batches_then_textbook(array, low, high, follow_back_runs, width), tail);
        }
    });
}

TEST(VectorBatches, TakeNoStepOnThePortableUnit) {
    records array(64, gen::ITEM{60, 0});
    array[0] = gen::ITEM{50, 0};
    const internal::scoped_setting unit(internal::scan_lanes_in_force, internal::scan_lanes::portable);
    std::uint64_t lt = 0;
    std::uint64_t i = 1;
    std::uint64_t gt = 63;
    auto by_key = test_records::by_key;
    internal::detail::scan_in_vectors(array.data(), array[0], by_key, false, lt, i, gt);
    EXPECT_EQ(lt, 0u);
    EXPECT_EQ(i, 1u);
    EXPECT_EQ(gt, 63u);
}

class ParallelPartition : public ::testing::TestWithParam<partition_case> {};

TEST_P(ParallelPartition, MatchesTheScanOnWholeRangesAndSubRanges) {
    // On every unit this processor has: the walk takes whole vectors of
    // front items on a vector unit, and one item at a time on the portable
    // one and for the rest of a batch.
    const partition_case& c = GetParam();
    for (const internal::scan_lanes lanes : lanes_here) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        SCOPED_TRACE(internal::lanes_name(lanes));
        std::mt19937 engine(static_cast<unsigned>(c.size * 31 + static_cast<std::size_t>(c.classes)));
        for (unsigned round = 0; round < 4; ++round) {
            const records array = make_records(c, round);
            // Blocks from one record up to larger than the range: block
            // edges fall everywhere, also on the meeting point of front and
            // back.
            for (const std::uint64_t block : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{64},
                                              std::uint64_t{1000}, internal::parallel_partition_block}) {
                expect_same_partition(array, 0, array.size() - 1, block);
                const auto [low, high] = random_sub_range(engine, array.size());
                expect_same_partition(array, low, high, block);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelPartition, ::testing::ValuesIn(partition_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelPartition, EveryPivotOfASmallRange) {
    // Every record of a small range as the pivot, with every block size:
    // all three classes large, small or empty in turn.
    const records base = make_records(partition_case{"", 40, 6, layout::random}, 9);
    for (std::size_t first = 0; first < base.size(); ++first) {
        records array = base;
        std::swap(array[0], array[first]);
        for (std::uint64_t block = 1; block <= 41; block += 4) expect_same_partition(array, 0, 39, block);
    }
}

TEST(ParallelPartition, PartitionedDataAgain) {
    // A partitioned range partitioned again: its greater records form one
    // long segment at the back, the case that needs the back split up.
    records array = make_records(partition_case{"", 400000, 100, layout::random}, 12);
    for (int step = 0; step < 4; ++step) {
        expect_same_partition(array, 0, array.size() - 1, 4096);
        internal::sequential_partition(array, 0, array.size() - 1, test_records::by_key);
    }
}

TEST(ParallelPartition, IsLeftToTheScanWhenManyRecordsAreEquivalent) {
    // Per thousand records, those equivalent to the pivot: all of them, more
    // than 9/16 (which the step's tape would take past 3 bytes a record),
    // half, as two keys give, a third, and fewer than 1/8; judged against
    // the share allowed with many workers, 9/16, and with fewer, 1/8.
    struct share_case {
        unsigned per_thousand;
        bool with_many_workers;
        bool with_fewer;
    };
    const share_case cases[] = {{1000, false, false}, {700, false, false}, {600, false, false},
                                {500, true, false},   {333, true, false},  {100, true, true}};
    for (const share_case& c : cases) {
        std::mt19937 engine(5);
        records array(100000);
        for (gen::ITEM& record : array) {
            const bool equivalent = engine() % 1000 < c.per_thousand;
            record = gen::ITEM{static_cast<std::uint16_t>(equivalent ? 7 : 8 + engine() % 50), 0};
        }
        array[0].key = 7;
        auto by_key = test_records::by_key;
        EXPECT_EQ(internal::few_equivalents(array.data(), array.size(), by_key,
                                            internal::parallel_partition_max_equivalent_sixteenths_many_workers),
                  c.with_many_workers)
            << c.per_thousand << " per thousand";
        EXPECT_EQ(internal::few_equivalents(array.data(), array.size(), by_key,
                                            internal::parallel_partition_max_equivalent_sixteenths),
                  c.with_fewer)
            << c.per_thousand << " per thousand";
    }
}

// Sorts c's records with the scan alone and with the parallel step taken
// on small ranges: the same order, and the same number of steps.
void expect_quicksort_as_by_scan(const char* name, const records& input) {
    SCOPED_TRACE(name);
    records by_scan = input;
    records in_parallel = input;
    std::uint64_t scan_depth = 0;
    {
        const internal::scoped_setting scan_only(internal::parallel_partition_threshold, UINT64_MAX);
        internal::parallel_sort(by_scan, 0, by_scan.size(), test_records::by_key);
        scan_depth = internal::depth.load();
    }
    const internal::scoped_setting small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    internal::parallel_sort(in_parallel, 0, in_parallel.size(), test_records::by_key);
    const std::uint64_t parallel_depth = internal::depth.load();
    EXPECT_EQ(parallel_depth, scan_depth);
    EXPECT_EQ(std::memcmp(by_scan.data(), in_parallel.data(), input.size() * sizeof(gen::ITEM)), 0);
}

void expect_quicksort_as_by_scan(const partition_case& c) { expect_quicksort_as_by_scan(c.name, make_records(c, 13)); }

// 40000 records whose first max_nesting steps each settle the largest key
// left, one record of it, and leave the rest in one part, in order: keys
// falling from 2000, then a step whose pivot's key lies midway among the
// rest, which leaves parts of about 10000 and 30000 records.  That step
// is the first without nesting, and takes its records from the array.
// Each record has a value of its own place, so that the order of
// equivalent records shows.
records two_parts_past_max_nesting() {
    constexpr std::uint16_t top = 2000;
    constexpr std::uint16_t midway = 500;
    records array;
    for (std::uint16_t k = 0; k < internal::max_nesting; ++k) array.push_back(gen::ITEM{std::uint16_t(top - k), 0});
    array.push_back(gen::ITEM{midway, 0});
    const std::uint16_t rest_top = top - internal::max_nesting;
    for (std::size_t place = array.size(); place < 40000; ++place) {
        const auto key = static_cast<std::uint16_t>(rest_top - place * rest_top / 40000);
        array.push_back(gen::ITEM{key == midway ? std::uint16_t(midway - 1) : key, 0});
    }
    for (std::size_t i = 0; i < array.size(); ++i) array[i].value = static_cast<std::uint16_t>(i);
    return array;
}

TEST(ParallelPartition, QuicksortGivesTheSameOrderAndDepthWithEitherScan) {
    // Chains of parallel steps, each counting its lesser part for the
    // next: on input in order and in reverse, every chunk of a step is of
    // one class.
    const partition_case cases[] = {{"random", 200000, 300, layout::random},
                                    {"sorted", 200000, 300, layout::sorted},
                                    {"reversed", 200000, 300, layout::reversed},
                                    {"almost_reversed", 200000, 300, layout::almost_reversed},
                                    // Runs of one key longer than the search for a lesser part's pivot.
                                    {"reversed_long_runs", 200000, 12, layout::reversed}};
    for (const partition_case& c : cases) expect_quicksort_as_by_scan(c);
    expect_quicksort_as_by_scan("two_parts_past_max_nesting", two_parts_past_max_nesting());
}

TEST(ParallelPartition, QuicksortOfThreeKeysWithManyWorkersGivesTheScansOrder) {
    // With many workers, steps whose queue takes a third or half of their
    // records are parallel too, their tapes resolved place by place.  As
    // many threads on any machine: the arena has the slots, the limit
    // allows the threads.
    const unsigned many = internal::chain_step_min_workers;
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, many);
    tbb::task_arena(static_cast<int>(many)).execute([] {
        ASSERT_GE(internal::partition_workers(), internal::chain_step_min_workers);
        expect_quicksort_as_by_scan(partition_case{"three_keys", 400000, 3, layout::random});
    });
}

TEST(ParallelPartition, CountsTheLesserPartPastALongRunOfThePivotsKey) {
    // Input in reverse order opens with a run of the pivot's key, here
    // longer than the search for the lesser part's pivot reads: the step
    // still counts the part's blocks for the part's own step, and the counts
    // are those of the part as it lies.
    const internal::scoped_setting small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    records array = make_records(partition_case{"", 100000, 10, layout::reversed}, 3);
    ASSERT_EQ(array[internal::pivot_search_records + 1].key, array[0].key);
    records copy(array.size());
    // The first step of its sort, so that its one part is alone too and
    // steps on any machine, however few its workers.
    internal::step_io io{records_at::array, records_at::copy, {}, true};
    const auto bounds =
        internal::parallel_partition(array, 0, array.size() - 1, test_records::by_key, copy.data(), io);
    ASSERT_TRUE(bounds.has_value());
    io.rest.run();
    ASSERT_GT(bounds->lt, 1u);
    const internal::detail::partition_job<gen::ITEM, test_records::by_key_type> part{
        copy.data(), 0, bounds->lt - 1, copy[0], test_records::by_key, internal::parallel_partition_block};
    const internal::block_counts expected =
        internal::detail::count_blocks(part, copy.data(), static_cast<gen::ITEM*>(nullptr));
    ASSERT_EQ(io.counts.size(), expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
        EXPECT_EQ(io.counts[b].less, expected[b].less) << "block " << b;
        EXPECT_EQ(io.counts[b].equivalent, expected[b].equivalent) << "block " << b;
        EXPECT_EQ(io.counts[b].greater, expected[b].greater) << "block " << b;
    }
}

// The class counts of the blocks of the part [low, high] as its records lie
// in parts, around its first record, counted afresh.
internal::block_counts fresh_part_counts(const records& parts, std::uint64_t low, std::uint64_t high,
                                         std::uint64_t block) {
    const internal::detail::partition_job<gen::ITEM, test_records::by_key_type> part{
        parts.data() + low, low, high, parts[low], test_records::by_key, block};
    return internal::detail::count_blocks(part, part.data, static_cast<gen::ITEM*>(nullptr));
}

void expect_same_counts(const internal::block_counts& got, const internal::block_counts& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
        EXPECT_EQ(got[b].less, expected[b].less) << "block " << b;
        EXPECT_EQ(got[b].equivalent, expected[b].equivalent) << "block " << b;
        EXPECT_EQ(got[b].greater, expected[b].greater) << "block " << b;
    }
}

// n records around a pivot of key 50, the lesser ones of random keys below
// it and the greater ones above it.  Greater records stand at 2, at the
// middle and from two places after it on: the front ends on the record at
// the middle, which the walk places last of the greater ones, as the greater
// part's pivot.  The back's first segment spans most of it.
records front_ending_on_a_greater_record(std::size_t n) {
    std::mt19937 engine(31);
    records array(n);
    const std::size_t front_last = n / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const bool greater = i == 2 || i == front_last || i > front_last + 2;
        const auto key = static_cast<std::uint16_t>(greater ? 51 + engine() % 50 : engine() % 50);
        array[i] = gen::ITEM{key, static_cast<std::uint16_t>(engine())};
    }
    array[0].key = 50;
    return array;
}

TEST(ParallelPartition, CountsBothPartsAsTheyLieForTheirOwnSteps) {
    // The walk counts each part's classes as it writes the part's records:
    // lesser ones in batches, greater ones as the batches complete their
    // places, or, where a chunk's back is long, in the back's pieces and at
    // the chunk's segment tops.  Small blocks make the chunks short, so that
    // input nearly in order sorts out its backs in pieces.  The counts the
    // step hands over must be those of each part as it lies, around the
    // part's first record, whichever way the records go.
    const internal::scoped_setting small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    // Cases with two records exchanged.  In order with the pivot from the
    // middle, the long backs hold the ends of several segments of one chunk.
    // In order with the largest record where the back ends, that record is
    // examined last and so the greater part's pivot: the other greater
    // records are less than it.
    constexpr std::size_t n = 100000;
    const std::tuple<partition_case, std::size_t, std::size_t> exchanged_cases[] = {
        {{"random", n, 100, layout::random}, 0, 0},
        {{"sorted", n, 100, layout::sorted}, 0, 0},
        {{"sorted_distinct", n, 0, layout::sorted}, 0, 0},
        // Keys 0 to 65535, then from 0 again: the pivot's key twice, the
        // front ending at 2 on a greater record and the back at 3.
        {{"sorted_largest_where_the_back_ends", n, 0, layout::sorted}, 3, n - 1},
        {{"almost_sorted", n, 20, layout::almost_sorted}, 0, 0},
        {{"almost_sorted_pivot_from_the_middle", n, 20, layout::almost_sorted}, 0, n / 2},
        {{"organ_pipe", n, 100, layout::organ_pipe}, 0, 0},
        {{"almost_reversed", n, 20, layout::almost_reversed}, 0, 0}};
    std::vector<std::pair<std::string, records>> cases;
    for (const auto& [c, exchanged, with] : exchanged_cases) {
        records input = make_records(c, 29);
        std::swap(input[exchanged], input[with]);
        cases.emplace_back(c.name, std::move(input));
    }
    cases.emplace_back("front_ending_on_a_greater_record", front_ending_on_a_greater_record(n));
    const std::pair<records_at, records_at> ways[] = {{records_at::array, records_at::copy},
                                                      {records_at::copy, records_at::array}};
    for (const auto& [name, input] : cases) {
        for (const std::uint64_t block : {std::uint64_t{16}, std::uint64_t{100}, internal::parallel_partition_block}) {
            for (const auto& [from, to] : ways) {
                SCOPED_TRACE(name + " block " + std::to_string(block) +
                             (from == records_at::copy ? " from the copy" : " from the array"));
                records array = input;
                records copy(array.size());
                if (from == records_at::copy) copy = array;
                internal::step_io io{from, to};
                const auto bounds = internal::parallel_partition(array, 0, array.size() - 1, test_records::by_key,
                                                                 copy.data(), io, block);
                ASSERT_TRUE(bounds.has_value());
                io.rest.run();
                const records& parts = to == records_at::copy ? copy : array;
                const std::uint64_t high = array.size() - 1;
                // Counted wherever the part is large enough for a step.
                const std::uint64_t lesser_records = bounds->lt;
                const std::uint64_t greater_records = high - bounds->gt;
                EXPECT_EQ(io.counts.empty(), !internal::large_enough_to_step(lesser_records, array.size()));
                EXPECT_EQ(io.greater_counts.empty(), !internal::large_enough_to_step(greater_records, array.size()));
                if (!io.counts.empty()) expect_same_counts(io.counts, fresh_part_counts(parts, 0, bounds->lt - 1, block));
                if (!io.greater_counts.empty()) {
                    expect_same_counts(io.greater_counts, fresh_part_counts(parts, bounds->gt + 1, high, block));
                }
            }
        }
    }
}

// Compares by key, and throws at about the comparison that brings the
// count of all threads' comparisons to throw_at: a fault at some point of a
// sort.  Each thread adds its comparisons to the count in batches, as a
// count shared by every comparison would slow the sort down many times.
std::atomic<std::uint64_t> comparisons{0};
std::uint64_t throw_at = 0;
struct by_key_until_fault {
    static constexpr std::uint64_t batch = 64;
    bool operator()(const gen::ITEM& a, const gen::ITEM& b) const {
        thread_local std::uint64_t uncounted = 0;
        if (++uncounted == batch) {
            uncounted = 0;
            const std::uint64_t before = comparisons.fetch_add(batch, std::memory_order_relaxed);
            if (before < throw_at && throw_at <= before + batch) throw std::runtime_error("comparison failed");
        }
        return a.key < b.key;
    }
};

TEST(ParallelPartition, QuicksortThatThrowsKeepsEveryRecordInTheArray) {
    // Parallel steps leave their parts in a copy and the next steps bring
    // them back; a throw in one part cancels the tasks of the others.  A
    // comparison that throws anywhere in the sort, in a step's sampling,
    // counting or walk, in a part's step or scan, while another part is
    // being brought back or has its queue placed, must leave every record
    // in the array all the same.  The faults are spread over the whole
    // sort; with threads the moment each one meets varies from run to run.
    // Records of 160 keys in order make a chain of steps that goes on past
    // max_nesting, its part in the copy at every other step; past it, the
    // last input's first step leaves two parts.  Idle cores take no step,
    // so that every run makes as many comparisons as the first, which
    // counts them.
    const internal::scoped_setting small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    const internal::scoped_setting same_steps(internal::idle_cores_step_in_force, false);
    const std::pair<const char*, records> inputs[] = {
        {"random", make_records(partition_case{"", 40000, 300, layout::random}, 17)},
        {"sorted", make_records(partition_case{"", 40000, 160, layout::sorted}, 17)},
        {"two_parts_past_max_nesting", two_parts_past_max_nesting()}};
    for (const auto& [name, input] : inputs) {
        records array = input;
        comparisons = 0;
        throw_at = 0;
        internal::parallel_sort(array, 0, array.size(), by_key_until_fault{});
        const std::uint64_t all = comparisons.load();
        constexpr std::uint64_t faults = 40;
        for (std::uint64_t k = 1; k < faults; ++k) {
            array = input;
            comparisons = 0;
            throw_at = all * k / faults;
            EXPECT_THROW(internal::parallel_sort(array, 0, array.size(), by_key_until_fault{}), std::runtime_error)
                << name << ": fault at comparison " << throw_at;
            EXPECT_EQ(test_records::sorted_by_key_then_value(array), test_records::sorted_by_key_then_value(input))
                << name << ": fault at comparison " << throw_at;
        }
    }
}

// --- what the parallel step needs: threads and memory ---------------------------

// The rule's threshold lowered for one test, so that a 100000-record range
// qualifies on any machine.
class ParallelStepRule : public ::testing::Test {
protected:
    const internal::scoped_setting<std::uint64_t> small_ranges_step_{internal::parallel_partition_threshold, 1000};
    const records array_ = make_records(partition_case{"", 100000, 100, layout::random}, 21);
    test_records::by_key_type by_key_ = test_records::by_key;

    // One step of all of input, its copies in copies, against the scan: the
    // same bounds, and the same records once what the step left to do is
    // done.  Returns whether it left anything to do.
    bool step_matches_scan(const records& input, internal::step_copies<gen::ITEM>& copies) {
        records stepped = input;
        records scanned = input;
        internal::step_io io{records_at::array, records_at::array};
        expect_same_bounds(internal::partition(stepped, 0, stepped.size() - 1, by_key_, copies, io),
                           internal::sequential_partition(scanned, 0, scanned.size() - 1, by_key_));
        const bool left = static_cast<bool>(io.rest);
        io.rest.run();
        EXPECT_EQ(std::memcmp(stepped.data(), scanned.data(), input.size() * sizeof(gen::ITEM)), 0);
        return left;
    }
};

TEST_F(ParallelStepRule, NeedsTheNamedNumberOfThreads) {
    const internal::scoped_setting three_threads(internal::parallel_partition_workers_needed, 3u);
    {
        tbb::global_control two(tbb::global_control::max_allowed_parallelism, 2);
        EXPECT_EQ(internal::partition_workers(), 2u);
        EXPECT_FALSE(internal::parallel_step_pays(array_, 0, array_.size() - 1, by_key_, array_.data()));
    }
    if (internal::partition_workers() >= 3) {
        EXPECT_TRUE(internal::parallel_step_pays(array_, 0, array_.size() - 1, by_key_, array_.data()));
    }
}

TEST_F(ParallelStepRule, GivesARangeAloneInItsSortEveryThreadWhereThereAreMany) {
    // A twentieth of the array shares the threads with the rest of it, but
    // has them all where nothing else of its sort runs beside it and there
    // are enough of them.
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    const std::uint64_t high = array_.size() / 20 - 1;
    EXPECT_FALSE(internal::parallel_step_pays(array_, 0, high, by_key_, array_.data(), false));
    {
        tbb::global_control few(tbb::global_control::max_allowed_parallelism, internal::chain_step_min_workers - 1);
        EXPECT_FALSE(internal::parallel_step_pays(array_, 0, high, by_key_, array_.data(), true));
    }
    if (internal::partition_workers() >= internal::chain_step_min_workers) {
        EXPECT_TRUE(internal::parallel_step_pays(array_, 0, high, by_key_, array_.data(), true));
    }
}

TEST_F(ParallelStepRule, HoldsARangeBesideOthersWithFewWorkersToItsUnitsCrowdedShare) {
    // With 4 workers and AVX2, a third of the array, as each run sort of
    // three keys is, steps alone but is scanned beside other ranges, which
    // would share the workers with it; half of the array steps either way.
    // The other units keep their share.
    struct share_case {
        internal::scan_lanes lanes;
        std::uint64_t denominator;  // the range holds 1/denominator of the array
        bool alone;
        bool steps;
    };
    const share_case cases[] = {{internal::scan_lanes::avx2, 3, false, false},
                                {internal::scan_lanes::avx2, 3, true, true},
                                {internal::scan_lanes::avx2, 2, false, true},
                                {internal::scan_lanes::portable, 3, false, true},
                                {internal::scan_lanes::avx512, 3, false, true}};
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    constexpr int few = 4;
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, few);
    tbb::task_arena(few).execute([&] {
        ASSERT_EQ(internal::partition_workers(), static_cast<unsigned>(few));
        for (const share_case& c : cases) {
            if (std::find(lanes_here.begin(), lanes_here.end(), c.lanes) == lanes_here.end()) continue;
            const internal::scoped_setting unit(internal::scan_lanes_in_force, c.lanes);
            SCOPED_TRACE(std::string(internal::lanes_name(c.lanes)) + ", 1/" + std::to_string(c.denominator) +
                         (c.alone ? ", alone" : ", beside others"));
            const std::uint64_t high = array_.size() / c.denominator - 1;
            EXPECT_EQ(internal::parallel_step_pays(array_, 0, high, by_key_, array_.data(), c.alone), c.steps);
        }
    });
}

TEST(StepThresholds, AreEachUnitsOwnUnlessASettingNamesOthers) {
    for (const internal::scan_lanes lanes : lanes_here) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        const auto index = static_cast<std::size_t>(lanes);
        SCOPED_TRACE(internal::lanes_name(lanes));
        {
            const internal::scoped_setting own_records(internal::parallel_partition_threshold, std::uint64_t{0});
            const internal::scoped_setting own_workers(internal::parallel_partition_workers_needed, 0u);
            EXPECT_EQ(internal::records_needed(), internal::parallel_partition_min_records[index]);
            EXPECT_EQ(internal::workers_needed(), internal::parallel_partition_min_workers[index]);
            // A range one record short of the minimum never steps.
            const std::uint64_t short_range = internal::records_needed() - 1;
            EXPECT_FALSE(internal::large_enough_to_step(short_range, short_range));
        }
        const internal::scoped_setting named_records(internal::parallel_partition_threshold, std::uint64_t{1000});
        const internal::scoped_setting named_workers(internal::parallel_partition_workers_needed, 3u);
        EXPECT_EQ(internal::records_needed(), 1000u);
        EXPECT_EQ(internal::workers_needed(), 3u);
    }
}

TEST_F(ParallelStepRule, BufferGrantsTogetherStayWithinTheAvailableMemory) {
    const internal::scoped_setting<std::uint64_t (*)()> small(internal::memory_available_to_buffers,
                                                              [] { return std::uint64_t{1000}; });
    {
        const internal::detail::buffer_grant first(600);
        EXPECT_TRUE(first);
        EXPECT_FALSE(internal::detail::buffer_grant(401));
        EXPECT_TRUE(internal::detail::buffer_grant(400));
    }
    EXPECT_TRUE(internal::detail::buffer_grant(1000));  // the first one gave its bytes back
    EXPECT_FALSE(internal::detail::buffer_grant(1001));
}

TEST_F(ParallelStepRule, FallsBackToTheScanWhenItsMemoryDoesNotFit) {
    // The memory the process can still use: room for neither the copies of
    // the range nor the queue of equivalent records; for the copies only;
    // for both, the queue's as the tape takes it for this range's classes.
    // Read as the kernel shows it, the figure drops by the copies once they
    // are taken, their pages then being resident.  The step is the scan's,
    // with nothing left to do, unless both fit.
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    ASSERT_EQ(array_.size(), 100000u);
    std::uint64_t equivalent = 0;
    std::uint64_t not_greater = 0;
    for (std::size_t i = 1; i < array_.size(); ++i) {
        equivalent += !by_key_(array_[i], array_[0]) && !by_key_(array_[0], array_[i]);
        not_greater += !by_key_(array_[0], array_[i]);
    }
    static constexpr std::uint64_t copies_bytes = 100000 * sizeof(gen::ITEM);
    const std::uint64_t both =
        copies_bytes + internal::detail::equivalent_tape<gen::ITEM>::bytes(equivalent + 1, 1 + not_greater);
    // A captureless reading reads them: the budget, for the copies' grant,
    // then what the resident copies leave of it.
    static std::uint64_t budget;
    static unsigned readings;
    const internal::scoped_setting<std::uint64_t (*)()> reading(internal::memory_available_to_buffers, [] {
        return readings++ == 0 ? budget : budget - std::min(budget, copies_bytes);
    });
    struct memory_case {
        std::uint64_t budget;
        bool copies_fit;
        bool in_parallel;
    };
    const memory_case cases[] = {
        {4096, false, false},
        {copies_bytes + 16, true, false},
        {both - 1, true, false},
        {both, true, true},
    };
    for (const memory_case& c : cases) {
        budget = c.budget;
        readings = 0;
        ASSERT_TRUE(internal::parallel_step_pays(array_, 0, array_.size() - 1, by_key_, array_.data()));
        internal::step_copies<gen::ITEM> copies(0, array_.size());
        EXPECT_EQ(step_matches_scan(array_, copies), c.in_parallel) << c.budget;
        EXPECT_EQ(copies.at(0) != nullptr, c.copies_fit) << c.budget;
    }
}

TEST_F(ParallelStepRule, StepsOfOneSortShareOneCopyTakenOnce) {
    // Positions 100..99999 of an array: every step's copy lies at its
    // position's offset in one block, taken once.  Its pages are made
    // resident when it is taken, and its grant is then given back: from
    // there the available memory counts them, and a grant would count them
    // twice.
    internal::step_copies<gen::ITEM> copies(100, 99900);
    gen::ITEM* const first = copies.at(100);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(copies.at(5000), first + 4900);
    EXPECT_EQ(internal::detail::granted_buffer_bytes.load(), 0u);
}

using test_pages::page_census;
using test_pages::pages_of;

TEST(KeptCopies, ASortOfAWholeArrayTakesTheBlockTheLastOneKept) {
    // Copies of 4 MiB kept, then taken for a quarter as many records, for
    // as many again and for twice as many: the same block as long as it
    // holds them, resident as far as the sort needs it, and a new one
    // beyond; copies that do not keep leave it alone.
    constexpr std::uint64_t count = std::uint64_t{1} << 20;
    internal::release_kept_copies();
    const gen::ITEM* block = nullptr;
    {
        internal::step_copies<gen::ITEM> copies(0, count, true);
        block = copies.at(0);
        ASSERT_NE(block, nullptr);
    }
    EXPECT_EQ(internal::kept_copies_bytes(), count * sizeof(gen::ITEM));
    struct kept_case {
        std::uint64_t count;
        bool same_block;
    };
    for (const kept_case c : {kept_case{count / 4, true}, kept_case{count, true}, kept_case{2 * count, false}}) {
        const std::uint64_t taken_before = internal::kept_copies_taken();
        {
            internal::step_copies<gen::ITEM> copies(0, c.count, true);
            gen::ITEM* const records = copies.at(0);
            ASSERT_NE(records, nullptr) << c.count;
            // A block too small is given back first, so a new one may
            // take its place.
            if (c.same_block) EXPECT_EQ(records, block) << c.count;
            EXPECT_EQ(internal::kept_copies_bytes(), 0u) << "held by the sort: " << c.count;
            EXPECT_EQ(internal::kept_copies_taken(), taken_before + 1) << c.count;
            if (c.same_block && c.count < count) EXPECT_EQ(pages_of(records + c.count, count - c.count).resident, 0u);
            const page_census needed = pages_of(records, c.count);
            EXPECT_EQ(needed.resident, needed.whole) << c.count;
            block = records;
            std::fill(records, records + c.count, gen::ITEM{1, 2});
        }
        EXPECT_EQ(internal::kept_copies_bytes(), c.count * sizeof(gen::ITEM)) << c.count;
        EXPECT_EQ(internal::detail::granted_buffer_bytes.load(), 0u) << c.count;
    }
    {
        internal::step_copies<gen::ITEM> own(0, count);
        ASSERT_NE(own.at(0), nullptr);
        EXPECT_NE(own.at(0), block);
    }
    EXPECT_EQ(internal::kept_copies_bytes(), 2 * count * sizeof(gen::ITEM));
    EXPECT_TRUE(internal::release_kept_copies());
    EXPECT_EQ(internal::kept_copies_bytes(), 0u);
    EXPECT_FALSE(internal::release_kept_copies());
}

TEST(KeptCopies, AreGivenBackWhereAGrantFallsShort) {
    // Memory too short for a grant beside the kept copies: they go, and
    // the grant is asked for again against a new reading.
    constexpr std::uint64_t count = std::uint64_t{1} << 18;
    internal::release_kept_copies();
    { ASSERT_NE(internal::step_copies<gen::ITEM>(0, count, true).at(0), nullptr); }
    ASSERT_GT(internal::kept_copies_bytes(), 0u);
    static int readings = 0;
    readings = 0;
    const internal::scoped_setting<std::uint64_t (*)()> short_memory(internal::memory_available_to_buffers, [] {
        ++readings;
        return std::uint64_t{1000};
    });
    const internal::detail::buffer_grant too_large(2000);
    EXPECT_FALSE(too_large);
    EXPECT_EQ(readings, 2);
    EXPECT_EQ(internal::kept_copies_bytes(), 0u);
    const internal::detail::buffer_grant fits(500);
    EXPECT_TRUE(fits);
    EXPECT_EQ(readings, 3);
}

TEST(KeptCopies, AWholeArraySortTakesThemAgainWithTheSameResult) {
    // Two stable sorts of the same records, the second with the first
    // one's copies: both sorted the same, with the parallel step.
    const internal::scoped_setting<std::uint64_t> small_ranges_step(internal::parallel_partition_threshold, 1000);
    const internal::scoped_setting<unsigned> on_any_machine(internal::parallel_partition_workers_needed, 1);
    internal::release_kept_copies();
    const records input = make_records(partition_case{"", 200000, 100, layout::random}, 5);
    const records expected = test_records::sorted_by_key_then_value(input);
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    for (int sort = 0; sort < 2; ++sort) {
        const std::uint64_t taken_before = internal::kept_copies_taken();
        records array = input;
        internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value);
        EXPECT_EQ(array, expected) << "sort " << sort;
        EXPECT_EQ(internal::kept_copies_taken(), taken_before + sort) << "sort " << sort;
        EXPECT_GT(internal::kept_copies_bytes(), 0u) << "sort " << sort;
    }
    internal::release_kept_copies();
}

// The bytes of the tape that the parallel step of all of records takes.
std::uint64_t tape_bytes_of(const records& array, test_records::by_key_type by_key) {
    std::uint64_t equivalent = 0;
    std::uint64_t not_greater = 0;
    for (std::size_t i = 1; i < array.size(); ++i) {
        equivalent += !by_key(array[i], array[0]) && !by_key(array[0], array[i]);
        not_greater += !by_key(array[0], array[i]);
    }
    return internal::detail::equivalent_tape<gen::ITEM>::bytes(equivalent + 1, 1 + not_greater);
}

TEST_F(ParallelStepRule, ReadsTheMemoryAgainWhereASiblingsCopiesBecameResidentMeanwhile) {
    // The step reads the available memory as it starts counting; meanwhile
    // a sibling sort takes its copies, makes them resident and gives back
    // their grant.  The step's reading, room for the tape, no longer holds:
    // with the sibling's copies resident there is none, and the step stands
    // back for the scan.
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    internal::step_copies<gen::ITEM> copies(0, array_.size());
    ASSERT_NE(copies.at(0), nullptr);
    static const std::uint64_t tape = tape_bytes_of(array_, by_key_);
    static internal::step_copies<gen::ITEM> sibling(0, 2 * tape / sizeof(gen::ITEM));
    static std::uint64_t resident = 0;
    static unsigned readings = 0;
    const internal::scoped_setting<std::uint64_t (*)()> reading(internal::memory_available_to_buffers, [] {
        const std::uint64_t budget = 2 * tape;
        if (readings++ == 0) {
            // The sibling's copies, taken with a reading of their own.
            EXPECT_NE(sibling.at(0), nullptr);
            resident = 2 * tape;
            return budget;  // as read before they were resident
        }
        return budget - resident;
    });
    EXPECT_FALSE(step_matches_scan(array_, copies)) << "the step took a tape that the memory no longer held";
    EXPECT_EQ(readings, 3u);
}

TEST_F(ParallelStepRule, AComparisonThatThrowsWhileTheMemoryCannotBeReadIsNotHidden) {
    // The comparison throws once, at a record that only the count reaches,
    // while the reading of the memory beside the count finds none: the
    // comparison's exception comes through, with every record kept, rather
    // than the step doing itself again as the scan.
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    records array = array_;
    array[50000].value = 0xbeef;  // not among the records the rule samples
    const records input = array;
    internal::step_copies<gen::ITEM> copies(0, array.size());
    ASSERT_NE(copies.at(0), nullptr);
    const internal::scoped_setting<std::uint64_t (*)()> reading(internal::memory_available_to_buffers,
                                                                []() -> std::uint64_t { throw std::bad_alloc(); });
    static std::atomic<bool> thrown{false};
    thrown.store(false);
    auto throws_once = [](const gen::ITEM& a, const gen::ITEM& b) {
        if ((a.value == 0xbeef || b.value == 0xbeef) && !thrown.exchange(true)) throw std::runtime_error("comparison");
        return a.key < b.key;
    };
    internal::step_io io{records_at::array, records_at::array};
    EXPECT_THROW(internal::partition(array, 0, array.size() - 1, throws_once, copies, io), std::runtime_error);
    EXPECT_TRUE(test_records::sorted_by_key_then_value(array) == test_records::sorted_by_key_then_value(input));
}

TEST_F(ParallelStepRule, SettlesARangeOfEquivalentRecordsInParallelOrLeavesItToTheScan) {
    // A range of one key, which the parallel step does not take: found so
    // in parallel, with nothing moved and nothing left to do.  One record
    // of another key anywhere, the last included, and the scan does the
    // step; so it does where the task runtime has no task for the read.
    const internal::scoped_setting on_any_machine(internal::parallel_partition_workers_needed, 1u);
    auto step_against_scan = [&](const records& input) {
        internal::step_copies<gen::ITEM> copies(0, input.size());
        EXPECT_FALSE(step_matches_scan(input, copies));
    };
    records one_key(100000);
    for (std::size_t i = 0; i < one_key.size(); ++i) one_key[i] = gen::ITEM{7, static_cast<std::uint16_t>(i)};
    auto by_key = by_key_;
    EXPECT_TRUE(internal::detail::every_record_equivalent(one_key, 0, one_key.size() - 1, by_key));
    step_against_scan(one_key);
    for (const std::size_t other : {std::size_t{1}, std::size_t{50000}, one_key.size() - 1}) {
        records with_other = one_key;
        with_other[other].key = other % 2 == 0 ? 3 : 9;
        SCOPED_TRACE("another key at " + std::to_string(other));
        EXPECT_FALSE(internal::detail::every_record_equivalent(with_other, 0, with_other.size() - 1, by_key));
        step_against_scan(with_other);
    }
    for (std::uint64_t k = 1; k <= 3; ++k) {
        const test_tasks::failing_task_request failure(k);
        SCOPED_TRACE("task request " + std::to_string(k) + " failed");
        step_against_scan(one_key);
    }
}

TEST(StepCopies, TouchEveryPageTheyCoverWhereverTheyStart) {
    // Two pages' bytes from 100 bytes into a page span three pages.
    constexpr std::size_t page = 4096;
    void* const mapping = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    internal::detail::touch_pages(static_cast<unsigned char*>(mapping) + 100, 2 * page);
    unsigned char resident[4] = {};
    ASSERT_EQ(mincore(mapping, 4 * page, resident), 0);
    EXPECT_EQ(resident[0] & 1, 1);
    EXPECT_EQ(resident[1] & 1, 1);
    EXPECT_EQ(resident[2] & 1, 1) << "the last page the bytes reach was not touched";
    EXPECT_EQ(resident[3] & 1, 0);
    munmap(mapping, 4 * page);
}

TEST(StepCopies, GiveBackTheChosenPagesAndAreThenNotKept) {
    // Copies of 4 MiB, chosen in zones of 10,000 records every other one:
    // the pages wholly inside a chosen zone go back, those wholly inside
    // the others stay with their records, and the copies are not kept for
    // the next sort.  Pages that straddle two zones may go either way.
    constexpr std::uint64_t count = std::uint64_t{1} << 20;
    constexpr std::uint64_t zone = 10000;
    const auto chosen_zone = [](std::uint64_t record) { return record / zone % 2 == 0; };
    internal::release_kept_copies();
    {
        internal::step_copies<gen::ITEM> copies(0, count, true);
        gen::ITEM* const records = copies.at(0);
        ASSERT_NE(records, nullptr);
        EXPECT_EQ(copies.taken_bytes(), count * sizeof(gen::ITEM));
        std::fill(records, records + count, gen::ITEM{7, 9});
        copies.give_back_pages_of([&](std::uint64_t low, std::uint64_t end) {
            EXPECT_LT(low, end);
            EXPECT_LE(end, count);
            return chosen_zone(low) || chosen_zone(end - 1);
        });
        for (std::uint64_t z = 0; z * zone < count; ++z) {
            const std::uint64_t low = z * zone;
            const std::uint64_t end = std::min(count, low + zone);
            const page_census pages = pages_of(records + low, end - low);
            EXPECT_EQ(pages.resident, chosen_zone(low) ? 0u : pages.whole) << "zone " << z;
            // Its records on pages that straddle into the next zone may be gone.
            if (!chosen_zone(low) && end - low > 2048) {
                EXPECT_TRUE(std::all_of(records + low + 1024, records + end - 1024, [](const gen::ITEM& r) {
                    return r == gen::ITEM{7, 9};
                })) << "zone " << z;
            }
        }
    }
    EXPECT_EQ(internal::kept_copies_bytes(), 0u);
}

TEST(ScanLanes, RunOnlyWhereTheProcessorHasEveryInstructionSetTheirCodeUses) {
    using internal::scan_lanes;
    const std::vector<std::string_view> everything{"avx2", "bmi", "bmi2", "popcnt", "avx512f", "avx512bw", "avx512vl"};
    struct feature_case {
        const char* name;
        std::vector<std::string_view> missing;
        bool avx2;
        bool avx512;
    };
    const feature_case cases[] = {
        {"every one", {}, true, true},
        {"no AVX-512", {"avx512f", "avx512bw", "avx512vl"}, true, false},
        {"no BMI1", {"bmi"}, false, false},
        {"no BMI2", {"bmi2"}, false, false},
        {"no POPCNT", {"popcnt"}, false, false},
        {"no AVX2", {"avx2"}, false, false},
        {"AVX-512 without VL", {"avx512vl"}, true, false},
        {"AVX-512 without BW", {"avx512bw"}, true, false},
        {"none", everything, false, false},
    };
    for (const feature_case& c : cases) {
        std::vector<internal::processor_feature> features;
        for (const std::string_view name : everything) {
            const bool missing = std::find(c.missing.begin(), c.missing.end(), name) != c.missing.end();
            features.push_back({name, !missing});
        }
        EXPECT_TRUE(internal::unit_runs_on(scan_lanes::portable, features)) << c.name;
#if defined(TESSALOOM_VECTOR_SCAN)
        EXPECT_EQ(internal::unit_runs_on(scan_lanes::avx2, features), c.avx2) << c.name;
        EXPECT_EQ(internal::unit_runs_on(scan_lanes::avx512, features), c.avx512) << c.name;
#else
        EXPECT_FALSE(internal::unit_runs_on(scan_lanes::avx2, features)) << c.name;
        EXPECT_FALSE(internal::unit_runs_on(scan_lanes::avx512, features)) << c.name;
#endif
    }
}

TEST(ScanLanes, AskTheProcessorForEveryInstructionSetTheirTargetsName) {
    const std::vector<internal::processor_feature> asked = internal::processor_features();
    for (const internal::scan_lanes lanes : internal::all_scan_lanes) {
        internal::has_every_feature(internal::target_features(lanes), [&](std::string_view name) {
            EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [name](const auto& f) { return f.name == name; }))
                << internal::lanes_name(lanes) << " needs " << name << ", which the processor is not asked for";
            return true;
        });
    }
}

TEST(StepRest, RunsItsTaskOnceAndThenLetsGoOfWhatItHolds) {
    // A step's rest outlives its task by the whole quicksort below the
    // step: the task's captures and what it holds must go when it has run.
    auto tape = std::make_shared<int>(0);
    auto grant = std::make_shared<int>(0);
    internal::step_rest rest;
    rest.leave([tape] { ++*tape; }, grant);
    ASSERT_TRUE(rest);
    rest.run();
    rest.run();
    EXPECT_EQ(*tape, 1);
    EXPECT_FALSE(rest);
    EXPECT_EQ(tape.use_count(), 1);
    EXPECT_EQ(grant.use_count(), 1);
}

// --- the queue of equivalent records, resolved in parallel ------------------------

// The scan's queue kept as the scan keeps it: the reference for the tape.
records queue_the_scan_way(const std::vector<bool>& is_equivalent, const records& equivalents, gen::ITEM pivot) {
    std::deque<gen::ITEM> queue{pivot};
    std::size_t next = 0;
    for (const bool equivalent : is_equivalent) {
        if (equivalent) {
            queue.push_back(equivalents[next++]);
        } else {
            queue.push_back(queue.front());
            queue.pop_front();
        }
    }
    return records(queue.begin(), queue.end());
}

struct tape_case {
    const char* name;
    std::size_t records;  // not greater, in examined order
    double equivalent_share;
    std::size_t leading_lesser;  // lesser records before the first equivalent one
};

void PrintTo(const tape_case& c, std::ostream* out) { *out << c.name; }

class EquivalentTape : public ::testing::TestWithParam<tape_case> {};

// A tape's input as a step fills it, and the queue the scan leaves.
struct tape_input {
    std::uint64_t places;
    std::vector<bool> is_equivalent;
    std::vector<std::uint64_t> push_at;
    records pushed;
    records expected;

    explicit tape_input(const tape_case& c)
        : places(c.records + 1), is_equivalent(c.records), push_at{0}, pushed{{7, 0}} {
        std::mt19937 engine(99);
        std::bernoulli_distribution draw(c.equivalent_share);
        for (std::size_t i = c.leading_lesser; i < c.records; ++i) is_equivalent[i] = draw(engine);
        for (std::size_t i = 0; i < c.records; ++i) {
            if (!is_equivalent[i]) continue;
            push_at.push_back(i + 1);
            pushed.push_back({7, static_cast<std::uint16_t>(pushed.size())});
        }
        expect_the_scans_queue();
    }

    // The same places, every pushed record a copy of the pivot but the one
    // numbered unlike, where there is one.
    void make_alike_but(std::optional<std::size_t> unlike) {
        std::fill(pushed.begin() + 1, pushed.end(), pushed[0]);
        if (unlike) pushed[*unlike].value = 1;
        expect_the_scans_queue();
    }

    void expect_the_scans_queue() {
        expected = queue_the_scan_way(is_equivalent, records(pushed.begin() + 1, pushed.end()), pushed[0]);
    }

    // The queue a tape of tiles of tile_places resolves on `threads` threads,
    // into the records it reads, as where the step leaves them in the array,
    // or into the room it rotates stretches in, as where it leaves them in
    // the copy.  Each push is a bit of its place; the bits after the tape's
    // end are clear, and the room holds what it likes.
    records queue(std::uint64_t tile_places, int threads, bool into_room = false) const {
        records listed = pushed;
        records room(pushed.size(), gen::ITEM{9, 9});
        internal::detail::equivalent_tape<gen::ITEM> tape(pushed.size(), places, listed.data(), room.data(),
                                                          tile_places);
        internal::detail::push_word* const bits = tape.push_bits();
        for (std::uint64_t w = 0; w < internal::detail::push_words_for(places); ++w) bits[w].store(0);
        for (const std::uint64_t place : push_at) bits[place / 64].fetch_or(std::uint64_t{1} << (place % 64));
        records& out = into_room ? room : listed;
        tbb::task_arena(threads).execute([&] { tape.copy_queue_to(out.data()); });
        return out;
    }
};

TEST_P(EquivalentTape, GivesTheScansQueue) {
    const tape_input input(GetParam());
    // Tiles of one stretch each, of a few stretches, and as the step cuts
    // them: tiles wait for each other at every distance, and with the
    // smaller tiles, whose ring's spare is a quarter of a long queue, for
    // room in the ring.  On one thread, every tile handed to a task runs
    // only once this thread waits.  Each vector unit merges the places of
    // the tiles whose stretches do not rotate.
    for (const internal::scan_lanes lanes : lanes_here) {
        const internal::scoped_setting unit(internal::scan_lanes_in_force, lanes);
        for (const int threads : {1, tbb::task_arena::automatic}) {
            for (const std::uint64_t tile_places : {std::uint64_t{1}, std::uint64_t{97}, std::uint64_t{1} << 14}) {
                for (const bool into_room : {false, true}) {
                    EXPECT_TRUE(input.queue(tile_places, threads, into_room) == input.expected)
                        << "tiles of " << tile_places << " places, threads " << threads << ", into the room "
                        << into_room << ", on " << internal::lanes_name(lanes);
                }
            }
        }
    }
}

TEST(EquivalentTape, GivesTheScansQueueWhicheverTaskCannotBeHad) {
    // Every request for a task of the pipeline fails in turn: the tiles
    // left are resolved on the thread that asked, or the whole tape again.
    const tape_input input(tape_case{"", 20000, 0.3, 0});
    std::uint64_t requests = 0;
    {
        const test_tasks::failing_task_request none(0);
        input.queue(97, tbb::task_arena::automatic);
        requests = test_tasks::failing_task_request::made();
    }
    ASSERT_GT(requests, 10u);
    for (std::uint64_t k = 1; k <= requests; ++k) {
        const test_tasks::failing_task_request failure(k);
        EXPECT_TRUE(input.queue(97, tbb::task_arena::automatic) == input.expected) << "request " << k << " failed";
    }
}

TEST(EquivalentTape, GivesTheQueueOfAlikeRecordsAndSeesTheOneThatDiffers) {
    // A run of one key sorted by value pushes only copies of its pivot,
    // whose queue is written without the tape, also where every task asked
    // for in turn cannot be had.  One record that differs, read first, in
    // parallel or last, leaves the queue to the tape.
    tape_input input(tape_case{"", 200000, 0.5, 0});
    const std::size_t pushes = input.pushed.size();
    ASSERT_GT(pushes, 4 * internal::equivalence_check_records);
    for (const std::optional<std::size_t> unlike : {std::optional<std::size_t>{}, std::optional<std::size_t>{1},
                                                    std::optional<std::size_t>{pushes / 2},
                                                    std::optional<std::size_t>{pushes - 1}}) {
        input.make_alike_but(unlike);
        for (const int threads : {1, tbb::task_arena::automatic}) {
            for (const bool into_room : {false, true}) {
                EXPECT_TRUE(input.queue(std::uint64_t{1} << 14, threads, into_room) == input.expected)
                    << "unlike " << unlike.value_or(0) << ", threads " << threads << ", into the room " << into_room;
            }
        }
    }
    input.make_alike_but(std::nullopt);
    std::uint64_t requests = 0;
    {
        const test_tasks::failing_task_request none(0);
        input.queue(std::uint64_t{1} << 14, tbb::task_arena::automatic, true);
        requests = test_tasks::failing_task_request::made();
    }
    ASSERT_GE(requests, 2u);
    for (std::uint64_t k = 1; k <= requests; ++k) {
        const test_tasks::failing_task_request failure(k);
        EXPECT_TRUE(input.queue(std::uint64_t{1} << 14, tbb::task_arena::automatic, true) == input.expected)
            << "request " << k << " failed";
    }
}

TEST(EquivalentTape, GivesTheScansQueueWithItsRingAFreshBlockOrTheOneKept) {
    // A queue of more than 32 MiB: its ring is a block of its own, whose
    // pages the tape faults in before its first tile writes any, and which
    // it keeps for the next such tape.  That one takes it, as the last one
    // left it, and resolves its own queue there.
    const tape_input input(tape_case{"", 9000000, 0.95, 0});
    const std::uint64_t queue_bytes = input.pushed.size() * sizeof(gen::ITEM);
    ASSERT_GE(queue_bytes, internal::tape_huge_pages_min_bytes);
    internal::detail::kept_copies& rings = internal::detail::tape_ring_kept();
    internal::release_kept_copies();
    for (const int threads : {1, tbb::task_arena::automatic}) {
        const std::uint64_t taken_before = rings.handed_out();
        EXPECT_TRUE(input.queue(std::uint64_t{1} << 14, threads) == input.expected) << "threads " << threads;
        EXPECT_EQ(rings.handed_out(), taken_before + (threads == 1 ? 0 : 1)) << "threads " << threads;
        EXPECT_GE(rings.resident_bytes(), queue_bytes) << "the ring was not kept, threads " << threads;
    }
    EXPECT_EQ(internal::kept_blocks_bytes(), internal::kept_copies_bytes() + rings.resident_bytes());

    // A sort of a whole array keeps the ring beside it within 2 bytes per
    // record, and gives it back beyond that.
    const std::uint64_t ring_bytes = rings.resident_bytes();
    const std::uint64_t bound_records = ring_bytes / internal::kept_ring_max_bytes_per_record;
    { ASSERT_NE(internal::step_copies<gen::ITEM>(0, bound_records, true).at(0), nullptr); }
    EXPECT_EQ(rings.resident_bytes(), ring_bytes) << "a ring within the bound was given back";
    { ASSERT_NE(internal::step_copies<gen::ITEM>(0, bound_records - 1, true).at(0), nullptr); }
    EXPECT_EQ(rings.resident_bytes(), 0u) << "a ring beyond the bound was kept";
    EXPECT_TRUE(internal::release_kept_copies());
    EXPECT_EQ(internal::kept_blocks_bytes(), 0u);
}

// From a queue that stays the pivot alone to one that takes most of the
// records; long runs of lesser records make stretches rotate; large queues
// make many tiles run side by side and the ring wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, EquivalentTape,
    ::testing::Values(tape_case{"pivot_alone", 100000, 0.0, 0}, tape_case{"one_in_ten_thousand", 300000, 1e-4, 0},
                      tape_case{"one_in_a_hundred", 1000000, 0.01, 0}, tape_case{"one_in_eight", 1000000, 0.125, 0},
                      tape_case{"most", 400000, 0.9, 0}, tape_case{"all", 100000, 1.0, 0},
                      tape_case{"long_lesser_start", 500000, 0.05, 200000}, tape_case{"tiny", 5, 0.5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
