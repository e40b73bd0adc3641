// The test-data generator: size line, drawn sizes, ranges of the records and
// the number format it leaves on standard output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>

#include "capture_stdout.hpp"
#include "generators.hpp"
#include "records.hpp"

namespace {

using test_records::records;

// Checks the random test data by its properties, since the records themselves cannot be predicted.
// The size passed to generate_array is both input and output: with an empty array, zero asks for a
// drawn size, which is written back and printed, while a non-empty array is refilled to the given
// size without a message. This helper checks the key and value bounds, both inclusive, for the
// tests that fill arrays.
void expect_generated_ranges(const records& array) {
    for (const gen::ITEM& item : array) {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_GE(item.key, gen::min_key);
        ASSERT_LE(item.key, gen::max_key);
        ASSERT_GE(item.value, gen::min_value);
        ASSERT_LE(item.value, gen::max_value);
    }
}

TEST(GenerateArray, DrawsTheSizeWhenGivenZero) {
    records array;
    std::uint64_t size = 0;
    capture_stdout out;
    // Equal bounds leave 7 as the only size that can be drawn.
    gen::generate_array(array, 7, 7, size);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(array.size(), 7u);
    EXPECT_EQ(out.text(), " (array size = 7)...\n");
}

TEST(GenerateArray, DrawnSizeLiesInTheBoundsAndIsTheOnePrinted) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        records array;
        std::uint64_t size = 0;
        // A fresh capture for each attempt, so the text holds that attempt's line alone.
        capture_stdout out;
        gen::generate_array(array, 10, 14, size);
        EXPECT_GE(size, 10u);
        EXPECT_LE(size, 14u);
        EXPECT_EQ(array.size(), size);
        EXPECT_EQ(out.text(), " (array size = " + std::to_string(size) + ")...\n");
    }
}

TEST(GenerateArray, KeepsAGivenSize) {
    records array;
    std::uint64_t size = 5;
    capture_stdout out;
    // The bounds lie far above 5, so a given size that was clamped or redrawn would show.
    gen::generate_array(array, 100000000, 1000000000, size);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(out.text(), " (array size = 5)...\n");
    EXPECT_EQ(array.size(), 5u);
    expect_generated_ranges(array);
}

TEST(GenerateArray, NonEmptyArrayIsRefilledSilently) {
    records array{{0, 0}, {0, 0}, {0, 0}};
    std::uint64_t size = 10;
    capture_stdout out;
    gen::generate_array(array, 7, 7, size);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(size, 10u);
    ASSERT_EQ(array.size(), 10u);
    expect_generated_ranges(array);  // no 0 survives: every record is fresh
}

// Zero is taken literally here: with records already present no size is drawn, so 7 must not
// appear.
TEST(GenerateArray, NonEmptyArrayWithSizeZeroEndsEmpty) {
    records array{{1, 1}, {2, 2}};
    std::uint64_t size = 0;
    capture_stdout out;
    gen::generate_array(array, 7, 7, size);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(array.empty());
}

TEST(GenerateArray, LeavesFixedNotationWithFourDecimals) {
    records array;
    std::uint64_t size = 1;
    capture_stdout out;
    gen::generate_array(array, 7, 7, size);
    // 2.5 comes out as 2.5000 only if the generator left its format on the stream; the capture
    // restores the earlier format afterwards.
    std::cout << 2.5;
    EXPECT_EQ(out.text(), " (array size = 1)...\n2.5000");
}

TEST(GenerateObjects, CoversEveryKeyAndValueAndNothingOutside) {
    records array;
    // Enough records that, drawn evenly, each of the 100 keys would come up about 2000 times, so a
    // missing one points to the generator and not to chance.
    gen::generate_objects(array, 200000);
    ASSERT_EQ(array.size(), 200000u);
    expect_generated_ranges(array);
    std::set<int> keys;
    std::set<int> values;
    for (const gen::ITEM& item : array) {
        keys.insert(item.key);
        values.insert(item.value);
    }
    EXPECT_EQ(keys.size(), 100u);
    EXPECT_EQ(values.size(), 255u);
}

// A generator that restarted from a fixed seed on each call would fail here.
TEST(GenerateObjects, EveryRunProducesNewData) {
    records first;
    records second;
    gen::generate_objects(first, 1000);
    gen::generate_objects(second, 1000);
    EXPECT_NE(first, second);
}

}  // namespace
