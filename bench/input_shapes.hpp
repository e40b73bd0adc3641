// The inputs the benchmark sorts: the generator's records and the shapes
// that published comparisons of parallel sorts use, where sorts differ.
#ifndef TESSALOOM_BENCH_INPUT_SHAPES_HPP
#define TESSALOOM_BENCH_INPUT_SHAPES_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "generators.hpp"

namespace bench {

using records = std::vector<gen::ITEM>;

struct input_shape {
    const char* name;
    const char* description;
    // Fills array with n records of this shape, a function of (n, seed) alone.
    void (*make)(records& array, std::uint64_t n, std::uint64_t seed);
};

// generated, sorted, reversed, almost_sorted, few_keys, all_equal, wide,
// root_dup, in this order.
const std::vector<input_shape>& input_shapes();

// The shape of that name; nullptr when there is none.
const input_shape* find_input_shape(const std::string& name);

}  // namespace bench

#endif  // TESSALOOM_BENCH_INPUT_SHAPES_HPP
