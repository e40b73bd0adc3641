// The orders the benchmark gives the field's sorts: one comparison of 32-bit
// words must order records exactly as key then value does.
#include <gtest/gtest.h>

#include <vector>

#include "record_order.hpp"
#include "records.hpp"

namespace {

TEST(RecordOrder, OneComparisonOfWordsOrdersAsKeyThenValue) {
    // The ends of each field, their neighbours, and equal keys with
    // different values: every pair, both ways round.
    const std::vector<gen::ITEM> edges{{0, 0},     {0, 1},         {0, 65535}, {1, 0},     {1, 65535},
                                       {7, 3},     {7, 4},         {65534, 65535}, {65535, 0}, {65535, 65534},
                                       {65535, 65535}};
    for (const gen::ITEM& a : edges) {
        EXPECT_EQ(record_order::from_word(record_order::as_word(a)), a);
        for (const gen::ITEM& b : edges) {
            EXPECT_EQ(record_order::by_word(a, b), record_order::by_key_then_value(a, b))
                << "(" << a.key << ", " << a.value << ") against (" << b.key << ", " << b.value << ")";
        }
    }
}

}  // namespace
