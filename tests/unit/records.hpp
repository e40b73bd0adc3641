// Record helpers shared by the unit tests: comparison and printing for
// GoogleTest, the drivers' comparators, and seeded random arrays.
#ifndef TESSALOOM_TESTS_RECORDS_HPP
#define TESSALOOM_TESTS_RECORDS_HPP

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "generators.hpp"
#include "record_order.hpp"

namespace gen {
inline bool operator==(const ITEM& a, const ITEM& b) { return a.key == b.key && a.value == b.value; }
inline void PrintTo(const ITEM& item, std::ostream* out) {
    *out << '(' << item.key << ", " << item.value << ')';
}
}  // namespace gen

namespace test_records {

using records = std::vector<gen::ITEM>;

using record_order::by_key;
using record_order::by_key_type;
using record_order::by_value;

// The reference order: key, then value.
inline records sorted_by_key_then_value(records array) {
    std::sort(array.begin(), array.end(), record_order::by_key_then_value);
    return array;
}

// n records with keys uniform in [min_key, max_key] and values over the whole
// 16-bit range, from a fixed seed.
inline records random_records(std::size_t n, int min_key, int max_key, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> keys(min_key, max_key);
    std::uniform_int_distribution<int> values(0, 65535);
    records array(n);
    for (auto& item : array) {
        item.key = static_cast<std::uint16_t>(keys(engine));
        item.value = static_cast<std::uint16_t>(values(engine));
    }
    return array;
}

}  // namespace test_records

#endif  // TESSALOOM_TESTS_RECORDS_HPP
