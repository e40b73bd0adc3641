// The orders of records that the tests and the benchmark sort by: by key, by
// value, and by key then value, the order a stable sort by key and value
// leaves.  Stateless function objects, as the drivers pass theirs.
#ifndef TESSALOOM_SUPPORT_RECORD_ORDER_HPP
#define TESSALOOM_SUPPORT_RECORD_ORDER_HPP

#include <type_traits>

#include "generators.hpp"

namespace record_order {

constexpr auto by_key = [](const gen::ITEM& item1, const gen::ITEM& item2) { return item1.key < item2.key; };
constexpr auto by_value = [](const gen::ITEM& item1, const gen::ITEM& item2) { return item1.value < item2.value; };
constexpr auto by_key_then_value = [](const gen::ITEM& a, const gen::ITEM& b) {
    return a.key < b.key || (a.key == b.key && a.value < b.value);
};

using by_key_type = std::remove_const_t<decltype(by_key)>;

}  // namespace record_order

#endif  // TESSALOOM_SUPPORT_RECORD_ORDER_HPP
