// The console dialogue, end to end: the built program with its standard
// input piped and its output compared line by line, exactly where the text
// is fixed and by pattern only for times, depth, drawn sizes and records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <CL/sycl.hpp>

#include "console_process.hpp"
#include "memory_limited_group.hpp"

namespace {

// One expected line: a regular expression that must match the whole line.
using line_pattern = std::string;

// Puts a backslash before each character that is special in a pattern: $& in the replacement
// stands for the character matched. "[Y/N]?" becomes "\[Y/N\]\?", so it matches as plain text.
line_pattern exact(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Gives one piece more than the text has line breaks: "a\nb\n" gives "a", "b" and "", while "a\nb"
// gives "a" and "b". The expected lists rely on this: a final "" says that the output ends in a
// line break, and its absence that it does not.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        lines.push_back(text.substr(begin, end - begin));
    }
    lines.push_back(text.substr(begin));  // after the last line break; empty if it ends the text
    return lines;
}

void expect_lines(const std::string& text, const std::vector<line_pattern>& expected) {
    const std::vector<std::string> lines = split_lines(text);
    // The counts are compared first because the loop indexes both lists by one number. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(lines.size(), expected.size()) << "output:\n" << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])))
            << "line " << i << ": \"" << lines[i] << "\" does not match " << expected[i];
    }
}

// The device the program names: the one its SYCL runtime's default
// selection picks, asked of the same runtime.
std::string default_device_name() {
    const cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    return device_queue.get_device().get_info<cl::sycl::info::device::name>();
}

// Four lines, at indices 0 to 3. The list is built on the first call and then shared, so the SYCL
// runtime is asked for the device name once per test process.
const std::vector<line_pattern>& start_up_lines() {
    static const std::vector<line_pattern> lines = {
        exact("Tessaloom v.2.00 (CPU+GPU+FPGA) by Quendrel"),
        "",
        exact("Device : " + default_device_name()),
        "",
    };
    return lines;
}
const line_pattern question = exact("Do you want to run stress test first [Y/N]?");

// Takes the left list by value, so appending to the shared start-up lines changes a copy and
// leaves the static list as it was.
std::vector<line_pattern> operator+(std::vector<line_pattern> lines,
                                    const std::vector<line_pattern>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Eight lines: the four of the start-up, the question at index 4, the size line at 5, the sorting
// line at 6 and the time line at 7. The output question comes next, at index 8, and callers add it
// themselves because what follows it differs. Typed input is not part of piped output, so "N = "
// runs straight on into "generating".
std::vector<line_pattern> demo_up_to_output_question(std::uint64_t records) {
    return start_up_lines() + std::vector<line_pattern>{
        question,
        exact("Enter the number of data items N = generating an array of objects (array size = " +
              std::to_string(records) + ")..."),
        exact("sorting the array of objects in parallel..."),
        R"(Execution Time: \d+ ms depth = \d+ \(verification: passed\.\.\.\))",
    };
}

struct record {
    unsigned key;
    unsigned value;
};

// The records of a printed list, "(key value) " each; fails the test on any
// other text.  Parsed by hand: a regular expression over hundreds of
// thousands of records would recurse too deeply.
std::vector<record> parse_records(const std::string& text) {
    std::vector<record> records;
    const char* cursor = text.c_str();
    const char* const end = cursor + text.size();
    while (cursor != end) {
        record item{};
        int consumed = 0;
        // %n does not count towards sscanf's result, so a missing bracket still returns 2 but
        // leaves consumed at 0. The shortest record, "(1 1) ", has 6 characters, and testing that
        // first keeps the two look-backs inside the text. They also insist on exactly one space
        // after the bracket, since a space in the format would take several.
        if (std::sscanf(cursor, "(%u %u) %n", &item.key, &item.value, &consumed) != 2 || consumed < 6 ||
            cursor[consumed - 1] != ' ' || cursor[consumed - 2] != ')') {
            // Shows at most 40 characters of the rest. ADD_FAILURE does not leave the function, so
            // the break is what ends the loop, and the records read so far are returned.
            ADD_FAILURE() << "not a record list at: " << std::string(cursor, std::min<std::size_t>(40, end - cursor));
            break;
        }
        records.push_back(item);
        cursor += consumed;
    }
    return records;
}

// The records printed after the output question on line index of text.
std::vector<record> printed_records(const std::string& text, std::size_t index) {
    // The text must have a line at this index; it is not checked here.
    const std::string line = split_lines(text)[index];
    const std::string question_text = "Do you want to output the array [Y/N]?";
    // Searching backwards from position 0 can match only there, so this tests for a prefix.
    EXPECT_EQ(line.rfind(question_text, 0), 0u);
    return parse_records(line.substr(question_text.size()));
}

// Checks the generator's ranges, key 1 to 100 and value 1 to 255, and the order by key then value.
// Equal neighbours pass: (3 7) may follow (3 7), but (3 6) may not. An empty list passes
// unchecked, so callers assert the number of records first.
void expect_generated_and_sorted(const std::vector<record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_TRUE(records[i].key >= 1 && records[i].key <= 100) << i;
        ASSERT_TRUE(records[i].value >= 1 && records[i].value <= 255) << i;
        if (i == 0) continue;
        const record& a = records[i - 1];
        const record& b = records[i];
        ASSERT_TRUE(a.key < b.key || (a.key == b.key && a.value <= b.value)) << "at " << i;
    }
}

// --- start-up ---------------------------------------------------------------

struct ending_answer {
    const char* name;
    const char* input;
};

// GoogleTest finds this by argument type and prints the case's name in messages instead of the
// bytes of the struct.
void PrintTo(const ending_answer& c, std::ostream* out) { *out << c.name; }

class StartUpAnswer : public ::testing::TestWithParam<ending_answer> {};

TEST_P(StartUpAnswer, EndsTheProgramAfterOneLineBreak) {
    const e2e::finished_run run = e2e::run_to_end(GetParam().input);
    // The last "" stands for the one line break after the question; a second break would add a
    // line and fail the count.
    expect_lines(run.out, start_up_lines() + std::vector<line_pattern>{question, ""});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// which is why each case carries a name apart from its input.
INSTANTIATE_TEST_SUITE_P(Cases, StartUpAnswer,
                         ::testing::Values(ending_answer{"letter_x", "x\n"},
                                           ending_answer{"digit_1", "1\n"},
                                           ending_answer{"closed_input", ""},
                                           ending_answer{"only_blanks", "  \n\t\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

class StressAnswer : public ::testing::TestWithParam<const char*> {};

TEST_P(StressAnswer, StartsTheStressTest) {
    // The size line comes out before the array is filled; stop there.
    const std::regex size_line(R"(generating an array of objects \(array size = (\d+)\)\.\.\.\n)");
    std::smatch size;
    // The stress test is not left to finish: the run is stopped once the size line has been seen,
    // or after 60 seconds.
    const std::string out = e2e::run_until(
        GetParam(), [&](const std::string& text) { return std::regex_search(text, size, size_line); },
        std::chrono::seconds(60));
    // Searches again because a match result points into the string it was made from, and the
    // predicate saw the reader's own string. Only after this search does size refer to out. It
    // also fails the test if the time ran out first.
    ASSERT_TRUE(std::regex_search(out, size, size_line)) << out;
    const std::uint64_t drawn = std::stoull(size[1]);
    EXPECT_GE(drawn, 100000000u);
    EXPECT_LE(drawn, 1000000000u);
    // The question must be followed directly by the size line, so blank lines typed before the
    // answer must not make it appear twice.
    EXPECT_NE(out.find("Do you want to run stress test first [Y/N]?\ngenerating"), std::string::npos)
        << out;
}

// The last case puts blank lines and leading spaces before the answer, which the program is
// expected to skip.
INSTANTIATE_TEST_SUITE_P(Cases, StressAnswer, ::testing::Values("y\n", "Y\n", "\n  \n   y\n"));

class DemoAnswer : public ::testing::TestWithParam<const char*> {};

TEST_P(DemoAnswer, StartsTheDemo) {
    const e2e::finished_run run = e2e::run_to_end(GetParam());
    // No "" follows the output question, so the output must stop right after it, without a line
    // break.
    expect_lines(run.out, demo_up_to_output_question(3) +
                              std::vector<line_pattern>{exact("Do you want to output the array [Y/N]?")});
    EXPECT_EQ(run.exit_status, 0);
}

// The last case gives all three answers on one line, with blanks between them and no final line
// break.
INSTANTIATE_TEST_SUITE_P(Cases, DemoAnswer, ::testing::Values("n\n3\nn\n", "N\n3\nn\n", "\n\n  \t n 3 n"));

// --- the demo -----------------------------------------------------------------

TEST(Demo, PrintsFiveSortedRecordsOnRequest) {
    const e2e::finished_run run = e2e::run_to_end("n\n5\ny\n");
    expect_lines(run.out, demo_up_to_output_question(5) +
                              std::vector<line_pattern>{
                                  exact("Do you want to output the array [Y/N]?") + R"((\(\d+ \d+\) ){5})",
                                  "", ""});
    // Index 8 is the line after the eight that demo_up_to_output_question lists.
    const std::vector<record> records = printed_records(run.out, 8);
    ASSERT_EQ(records.size(), 5u);
    expect_generated_and_sorted(records);
    EXPECT_EQ(run.exit_status, 0);
}

// The size ends at the first letter, giving 12. Only the letters are left to follow it in the
// input, and they must not count as a yes.
TEST(Demo, DigitsFollowedByLettersGiveThatManyRecordsAndNoPrint) {
    const e2e::finished_run run = e2e::run_to_end("n\n12abc\n");
    expect_lines(run.out, demo_up_to_output_question(12) +
                              std::vector<line_pattern>{exact("Do you want to output the array [Y/N]?")});
    EXPECT_EQ(run.exit_status, 0);
}

// A single record has no neighbour to compare with, yet the time line must still report that the
// check passed.
TEST(Demo, OneRecordPassesTheCheck) {
    const e2e::finished_run run = e2e::run_to_end("n\n1\ny\n");
    expect_lines(run.out, demo_up_to_output_question(1) +
                              std::vector<line_pattern>{
                                  exact("Do you want to output the array [Y/N]?") + R"(\(\d+ \d+\) )", "",
                                  ""});
    EXPECT_EQ(run.exit_status, 0);
}

class OutputAnswer : public ::testing::TestWithParam<const char*> {};

TEST_P(OutputAnswer, OtherThanYesPrintsNothingMore) {
    const e2e::finished_run run = e2e::run_to_end(std::string("n\n4\n") + GetParam());
    expect_lines(run.out, demo_up_to_output_question(4) +
                              std::vector<line_pattern>{exact("Do you want to output the array [Y/N]?")});
    EXPECT_EQ(run.exit_status, 0);
}

// The empty case ends the input before any answer, which must act as a no.
INSTANTIATE_TEST_SUITE_P(Cases, OutputAnswer, ::testing::Values("n\n", "N\n", "q\n", ""));

TEST(Demo, PrintsAFewHundredThousandRecordsInOrder) {
    const e2e::finished_run run = e2e::run_to_end("n\n300000\nY\n");
    const std::vector<std::string> lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 11u);
    // Cuts the output just after the output question, so that no regular expression runs over the
    // long record list. The first question is followed by a line break, so "[Y/N]?(" is found only
    // where records begin; adding 6 keeps "[Y/N]?" and drops the bracket. The two empty lines
    // after the list are cut off too and checked below.
    expect_lines(run.out.substr(0, run.out.find("[Y/N]?(") + 6),
                 demo_up_to_output_question(300000) +
                     std::vector<line_pattern>{exact("Do you want to output the array [Y/N]?")});
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "");
    const std::vector<record> records = printed_records(run.out, 8);
    ASSERT_EQ(records.size(), 300000u);
    expect_generated_and_sorted(records);
}

// --- sizes that cannot be had -------------------------------------------------

struct impossible_size {
    const char* name;
    const char* typed;
    const char* records;  // as formatted extraction reads the typed number
};

void PrintTo(const impossible_size& c, std::ostream* out) { *out << c.name; }

class ImpossibleSize : public ::testing::TestWithParam<impossible_size> {};

TEST_P(ImpossibleSize, EndsWithOneClearErrorLineAndStatusOne) {
    const impossible_size& c = GetParam();
    const e2e::finished_run run = e2e::run_to_end(std::string("n\n") + c.typed + "\n");
    // The size line comes out before the failure and no sorting line follows it; the reason goes
    // to standard error alone.
    expect_lines(run.out,
                 start_up_lines() + std::vector<line_pattern>{
                                question,
                                exact(std::string("Enter the number of data items N = generating an "
                                                  "array of objects (array size = ") +
                                      c.records + ")..."),
                                ""});
    EXPECT_TRUE(std::regex_match(run.err, std::regex(exact(std::string("tessaloom: ") + c.records +
                                                           " records do not fit in memory (the run needs ") +
                                                     R"(\d+\.\d GB, \d+\.\d GB is available\)\n)")))
        << run.err;
    EXPECT_EQ(run.exit_status, 1);
}

// Reading "-5" into an unsigned 64-bit number wraps round to 2^64 - 5, which is
// 18446744073709551611.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImpossibleSize,
    ::testing::Values(impossible_size{"larger_than_memory", "99999999999999", "99999999999999"},
                      impossible_size{"negative", "-5", "18446744073709551611"}),
    [](const auto& info) { return std::string(info.param.name); });


// --- sizes the memory cannot hold ---------------------------------------------

// The demo inside a control group limited to 2 GiB, as in a container: the
// address space takes 300000000 records, the memory cannot (12 bytes a
// record at the peak), and without a check first the kernel's out-of-memory
// killer would end the program with no word.
class MemoryLimit : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty procs path means there is no group to run in. Skipping in SetUp keeps the test
        // body from running, where an empty path would start the program without a limit.
        if (group_.procs().empty()) {
            GTEST_SKIP() << "cannot run the program in a memory-limited control group here: " << group_.why_not();
        }
    }

    // The 64-bit type is needed: 2 << 30 is 2147483648, one more than a 32-bit int holds.
    e2e::memory_limited_group group_{std::uint64_t{2} << 30};
};

TEST_F(MemoryLimit, ASizeThatDoesNotFitEndsWithTheClearMessage) {
    const e2e::finished_run run = e2e::run_to_end("n\n300000000\nn\n", group_.procs());
    expect_lines(run.out, start_up_lines() + std::vector<line_pattern>{
                                         question,
                                         exact("Enter the number of data items N = generating an array of "
                                               "objects (array size = 300000000)..."),
                                         ""});
    // 300000000 records at 12 bytes are 3.6 GB, counted in units of 10^9 bytes. The limit of 2 GiB
    // is about 2.1 GB, so the available figure must start with 0, 1 or 2.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(R"(tessaloom: 300000000 records do not fit in memory )"
                                                     R"(\(the run needs 3\.6 GB, [0-2]\.[0-9] GB is available\)\n)")))
        << run.err;
    EXPECT_EQ(run.exit_status, 1);
}

// 50000000 records at 12 bytes need 0.6 GB, well under the limit, so the check must not turn away
// a size that fits.
TEST_F(MemoryLimit, ASizeThatFitsStillRunsAndPassesItsCheck) {
    const e2e::finished_run run = e2e::run_to_end("n\n50000000\nn\n", group_.procs());
    expect_lines(run.out, demo_up_to_output_question(50000000) +
                              std::vector<line_pattern>{exact("Do you want to output the array [Y/N]?")});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}

// --- the stress test ------------------------------------------------------------

std::string two_decimals(double number) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", number);
    return text;
}

// One full iteration: up to a billion records, minutes and about 16 GB.
TEST(HeavyStressTest, FirstIterationReportsAndChecksItsArithmetic) {
    // The groups are, in order, the size, the std::sort time, the parallel time, their difference,
    // the percentage and the speed-up factor.
    const std::regex report(
        R"(Do you want to run stress test first \[Y/N\]\?\n)"
        R"(generating an array of objects \(array size = (\d+)\)\.\.\.\n)"
        R"(sorting an array\.\.\. \(sort type: array of objects\)\n)"
        R"(execution time \(std::sort\): (\d+) ms <--> \(internal::parallel_sort\): (\d+) ms \n)"
        R"(verification: passed\.\.\. \[ time_diff: ([0-9.]+) ms \(ratio: (-?[0-9.]+)% \(([0-9.]+)x faster\)\) depth = \d+ \]\n)"
        R"(\n)");
    // A failed verification also ends the wait, so the test fails at once with the output shown
    // instead of waiting out the 3000 seconds.
    const std::string out = e2e::run_until(
        "y\n", [&](const std::string& text) { return std::regex_search(text, report) ||
                                                     text.find("failed at pos") != std::string::npos; },
        std::chrono::seconds(3000));
    std::smatch fields;
    ASSERT_TRUE(std::regex_search(out, fields, report)) << out;
    const std::uint64_t size = std::stoull(fields[1]);
    EXPECT_GE(size, 100000000u);
    EXPECT_LE(size, 1000000000u);
    const auto baseline_ms = std::stoll(fields[2]);
    const auto parallel_ms = std::stoll(fields[3]);
    // Recomputes the printed figures from the two printed times. With 1000 ms and 250 ms the ratio
    // is 0.25, so the line must show a difference of 750.00, a percentage of -75.00 and 4.00x.
    // They are compared as text, so the rounding to two decimals must agree as well.
    const double ratio = static_cast<double>(parallel_ms) / static_cast<double>(baseline_ms);
    EXPECT_EQ(fields[4].str(), two_decimals(static_cast<double>(std::llabs(baseline_ms - parallel_ms))));
    EXPECT_EQ(fields[5].str(), two_decimals((ratio - 1.0) * 100.0));
    EXPECT_EQ(fields[6].str(), two_decimals(1.0 / ratio));
}

}  // namespace
