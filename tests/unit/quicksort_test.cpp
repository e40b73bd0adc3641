// The three-way parallel quicksort: resulting order and partition count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "parallel_stable_sort.hpp"
#include "records.hpp"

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

TEST(ParallelSort, SortsByValueWithTheValueComparator) {
    records array{{1, 30}, {9, 10}, {5, 20}};
    internal::parallel_sort(array, 0, array.size(), test_records::by_value);
    EXPECT_EQ(array, (records{{9, 10}, {5, 20}, {1, 30}}));
}

}  // namespace
