// Record helpers shared by the unit tests: comparison and printing for
// GoogleTest, the drivers' comparators, and seeded random arrays.
#ifndef TESSALOOM_TESTS_RECORDS_HPP
#define TESSALOOM_TESTS_RECORDS_HPP

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include "generators.hpp"

namespace gen {
inline bool operator==(const ITEM& a, const ITEM& b) { return a.key == b.key && a.value == b.value; }
inline void PrintTo(const ITEM& item, std::ostream* out) {
    *out << '(' << item.key << ", " << item.value << ')';
}
}  // namespace gen

namespace test_records {

using records = std::vector<gen::ITEM>;

// Stateless function objects, as the drivers pass them.
constexpr auto by_key = [](const gen::ITEM& item1, const gen::ITEM& item2) {
    return item1.key < item2.key;
};
constexpr auto by_value = [](const gen::ITEM& item1, const gen::ITEM& item2) {
    return item1.value < item2.value;
};
using by_key_type = std::remove_const_t<decltype(by_key)>;

// The reference order: key, then value.
inline records sorted_by_key_then_value(records array) {
    std::sort(array.begin(), array.end(), [](const gen::ITEM& a, const gen::ITEM& b) {
        return std::tie(a.key, a.value) < std::tie(b.key, b.value);
    });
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
