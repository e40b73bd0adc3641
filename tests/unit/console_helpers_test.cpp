// The console application's shared routines: the order check, the record
// printer, the stress test's baseline and its report arithmetic, and the
// memory check made before a run's arrays are allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "capture_stdout.hpp"
#include "records.hpp"
#include "tessaloom_oneapi.hpp"

namespace {

using test_records::records;

// Runs the console application's shared routines against tables of expected results. A case struct
// holds the input and the expected outcome, a PrintTo overload labels it in GoogleTest's messages,
// and the TEST_P body runs once for each entry of its suite's list. Output routines are checked
// through capture_stdout, which holds what reaches std::cout until the test's scope ends. Sorting
// is compared with a reference order, and the memory check by the exact text of its refusal. In a
// verify_case, pos is the index of the earlier record of the first bad pair, or 0 if there is
// none.
struct verify_case {
    const char* name;
    records array;
    bool in_order;
    std::size_t pos;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type; otherwise failures would be described by a generic dump of the struct.
void PrintTo(const verify_case& c, std::ostream* out) { *out << c.name; }

class VerifyArray : public ::testing::TestWithParam<verify_case> {};

TEST_P(VerifyArray, FindsTheFirstPairOutOfOrder) {
    const verify_case& c = GetParam();
    // A start value that no case expects: verify_array has to write pos even for an empty or
    // ordered array, or the 0 expected there would not appear.
    std::size_t pos = 12345;
    EXPECT_EQ(verify_array(c.array, pos), c.in_order);
    EXPECT_EQ(pos, c.pos);
}

// Order is by key, then by value. In key_drops_in_the_middle, (1 1) (2 0) is in order but (2 0) (1
// 5) is not, so pos is 1. Case names become part of the test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyArray,
    ::testing::Values(
        verify_case{"empty", {}, true, 0},
        verify_case{"one_record", {{7, 3}}, true, 0},
        verify_case{"values_out_of_order", {{1, 2}, {1, 1}}, false, 0},
        verify_case{"key_drops_in_the_middle", {{1, 1}, {2, 0}, {1, 5}}, false, 1},
        verify_case{"equal_neighbours_are_in_order", {{5, 9}, {5, 9}, {6, 0}}, true, 0},
        verify_case{"smaller_value_under_greater_key", {{1, 9}, {2, 1}, {2, 2}}, true, 0},
        verify_case{"only_the_last_pair", {{1, 1}, {1, 2}, {1, 3}, {0, 9}}, false, 2},
        verify_case{"first_of_two_faults", {{2, 1}, {1, 1}, {0, 1}}, false, 0},
        verify_case{"full_16_bit_range", {{0, 65535}, {65535, 0}}, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct print_case {
    const char* name;
    records array;
    std::string text;
};

void PrintTo(const print_case& c, std::ostream* out) { *out << c.name; }

class PrintArray : public ::testing::TestWithParam<print_case> {};

TEST_P(PrintArray, WritesParenthesisedPairsThenTwoLineBreaks) {
    const print_case& c = GetParam();
    // Has to exist before print_array runs, since only output written during its lifetime is
    // captured.
    capture_stdout out;
    print_array(c.array.begin(), c.array.end());
    EXPECT_EQ(out.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintArray,
    ::testing::Values(print_case{"two_records", {{3, 7}, {3, 9}}, "(3 7) (3 9) \n\n"},
                      print_case{"empty", {}, "\n\n"},
                      print_case{"extreme_values", {{0, 65535}}, "(0 65535) \n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrintArray, PrintsOnlyTheGivenRange) {
    const records array{{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    capture_stdout out;
    // The end iterator is exclusive: begin + 1 to begin + 3 covers the records at indexes 1 and 2.
    print_array(array.begin() + 1, array.begin() + 3);
    EXPECT_EQ(out.text(), "(2 2) (3 3) \n\n");
}

// The line is derived from the two times. For 1000 and 250 the difference is 750, the change (250
// - 1000) / 1000 = -75% and the factor 1000 / 250 = 4.00. For 1000 and 2000 the difference is
// still printed as positive, while the change becomes +100% and the factor 0.50.
struct report_case {
    std::int64_t baseline_ms;
    std::int64_t parallel_ms;
    std::uint64_t depth;
    std::string line;
};

void PrintTo(const report_case& c, std::ostream* out) {
    *out << c.baseline_ms << " ms against " << c.parallel_ms << " ms";
}

class PassedReport : public ::testing::TestWithParam<report_case> {};

TEST_P(PassedReport, DerivesDifferenceChangeAndFactorFromWholeMilliseconds) {
    const report_case& c = GetParam();
    capture_stdout out;
    parallel_sort_impl::write_passed_report(c.baseline_ms, c.parallel_ms, c.depth);
    EXPECT_EQ(out.text(), c.line);
}

// No name generator is given, so GoogleTest numbers these cases. The last one uses the largest
// 64-bit depth, which would print as -1 if it were treated as signed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PassedReport,
    ::testing::Values(
        report_case{1000, 250, 42,
                    "passed... [ time_diff: 750.00 ms (ratio: -75.00% (4.00x faster)) depth = 42 ]\n"},
        report_case{640, 640, 0,
                    "passed... [ time_diff: 0.00 ms (ratio: 0.00% (1.00x faster)) depth = 0 ]\n"},
        report_case{1000, 2000, 7,
                    "passed... [ time_diff: 1000.00 ms (ratio: 100.00% (0.50x faster)) depth = 7 ]\n"},
        report_case{3, 1, 18446744073709551615ull,
                    "passed... [ time_diff: 2.00 ms (ratio: -66.67% (3.00x faster)) depth = "
                    "18446744073709551615 ]\n"}));

TEST(SequentialTwoStageSort, OrdersByKeyThenValue) {
    for (const records& input : {records{}, records{{4, 4}},
                                 records{{2, 9}, {1, 8}, {2, 1}, {1, 9}, {3, 0}, {2, 5}},
                                 test_records::random_records(20000, 1, 100, 11)}) {
        // The sort works in place, and the untouched input is still needed to build the expected
        // order.
        records array = input;
        parallel_sort_impl::sequential_two_stage_sort(array, test_records::by_key,
                                                      test_records::by_value);
        EXPECT_EQ(array, test_records::sorted_by_key_then_value(input));
    }
}

struct fit_case {
    const char* name;
    std::uint64_t records;
    unsigned arrays;
    std::uint64_t available;
    const char* refusal;  // nullptr: the run fits
};

void PrintTo(const fit_case& c, std::ostream* out) { *out << c.name; }

class RunFits : public ::testing::TestWithParam<fit_case> {};

// The limit itself is allowed: 100000000 records at 12 bytes need exactly 1200000000 bytes and
// pass, while one byte less is refused although both figures then round to 1.2 GB. With a count
// near two to the 64, the byte total no longer fits in 64 bits, yet the message must show it
// unwrapped.
TEST_P(RunFits, RefusesOnlyWhatExceedsTheAvailableMemory) {
    const fit_case& c = GetParam();
    if (c.refusal == nullptr) {
        EXPECT_NO_THROW(parallel_sort_impl::check_run_fits(c.records, c.arrays, c.available));
        return;
    }
    // Caught by hand rather than with EXPECT_THROW because the message is compared too. An
    // exception of another type leaves the test body and is reported by GoogleTest as a failure.
    try {
        parallel_sort_impl::check_run_fits(c.records, c.arrays, c.available);
        ADD_FAILURE() << "the run was let through";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.refusal);
    }
}

// The demo holds one array (4 bytes a record) and then the larger of the
// sort's 8 and the check's 4: 12 bytes a record; the stress test 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunFits,
    ::testing::Values(
        fit_case{"demo_too_large", 300000000, 1, 1900000000,
                 "300000000 records do not fit in memory (the run needs 3.6 GB, 1.9 GB is available)"},
        fit_case{"demo_exactly_fits", 100000000, 1, 1200000000, nullptr},
        fit_case{"demo_one_byte_short", 100000000, 1, 1199999999,
                 "100000000 records do not fit in memory (the run needs 1.2 GB, 1.2 GB is available)"},
        fit_case{"stress_test_two_arrays", 1000000000, 2, 15000000000,
                 "1000000000 records do not fit in memory (the run needs 16.0 GB, 15.0 GB is available)"},
        fit_case{"stress_test_fits", 1000000000, 2, 16000000000, nullptr},
        fit_case{"nothing_available", 1, 1, 0,
                 "1 records do not fit in memory (the run needs 0.0 GB, 0.0 GB is available)"},
        fit_case{"size_near_two_to_the_64", 18446744073709551611u, 1, 24000000000,
                 "18446744073709551611 records do not fit in memory (the run needs 221360928884.5 GB, "
                 "24.0 GB is available)"},
        fit_case{"no_bound_known", 18446744073709551611u, 2, internal::unbounded_memory, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
