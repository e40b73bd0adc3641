// The orders of records that the tests and the benchmark sort by: by key, by
// value, and by key then value, the order a stable sort by key and value
// leaves.  Stateless function objects, as the drivers pass theirs.
#ifndef TESSALOOM_SUPPORT_RECORD_ORDER_HPP
#define TESSALOOM_SUPPORT_RECORD_ORDER_HPP

#include <cstdint>
#include <type_traits>

#include "generators.hpp"

namespace record_order {

constexpr auto by_key = [](const gen::ITEM& item1, const gen::ITEM& item2) { return item1.key < item2.key; };
constexpr auto by_value = [](const gen::ITEM& item1, const gen::ITEM& item2) { return item1.value < item2.value; };

// Key then value, field by field: two comparisons and a branch.
constexpr auto by_key_then_value = [](const gen::ITEM& a, const gen::ITEM& b) {
    return a.key < b.key || (a.key == b.key && a.value < b.value);
};

// The record as one 32-bit word, key in the high half: words order as their
// records do by key then value, and records that agree in both fields are
// the same word.
constexpr std::uint32_t as_word(const gen::ITEM& item) { return std::uint32_t{item.key} << 16 | item.value; }
constexpr gen::ITEM from_word(std::uint32_t word) {
    return gen::ITEM{static_cast<std::uint16_t>(word >> 16), static_cast<std::uint16_t>(word & 0xffff)};
}

// Key then value as one comparison of the two words, as a user who knows
// the record writes it.
constexpr auto by_word = [](const gen::ITEM& a, const gen::ITEM& b) { return as_word(a) < as_word(b); };

using by_key_type = std::remove_const_t<decltype(by_key)>;

}  // namespace record_order

#endif  // TESSALOOM_SUPPORT_RECORD_ORDER_HPP
