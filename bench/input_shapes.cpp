/*
 * Builds the benchmark's input arrays and finds a shape by its name. The random shapes start from
 * draw_records, which fills the array in parallel from the seed; the ordered ones then sort,
 * reverse or swap its records, and root_dup overwrites the keys. One table ties each name and
 * description to the function that builds the shape, so a caller picks an entry and calls its
 * make. Whatever the array held before is resized away or overwritten.
 */
#include "input_shapes.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

namespace bench {
namespace {

// Closed ranges of the key and the value drawn for each record.
struct draw_ranges {
    int min_key;
    int max_key;
    int min_value;
    int max_value;
};

constexpr draw_ranges generator_ranges{gen::min_key, gen::max_key, gen::min_value, gen::max_value};

// n uniform records, reproducible: every block of records has an engine
// seeded from (seed, block number), so the result does not depend on how
// the blocks are spread over threads.
void draw_records(records& array, std::uint64_t n, std::uint64_t seed, const draw_ranges& ranges) {
    constexpr std::uint64_t block = 1 << 16;
    array.resize(n);
    // The block count is rounded up: 65537 records make 2 blocks, and n = 0 makes none.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, (n + block - 1) / block),
                      [&](const tbb::blocked_range<std::uint64_t>& blocks) {
                          std::uniform_int_distribution<int> keys(ranges.min_key, ranges.max_key);
                          std::uniform_int_distribution<int> values(ranges.min_value, ranges.max_value);
                          for (std::uint64_t b = blocks.begin(); b != blocks.end(); ++b) {
                              // seed_seq takes 32-bit words, so the seed and the block number each
                              // go in as two halves.
                              std::seed_seq seeds{static_cast<std::uint32_t>(seed),
                                                  static_cast<std::uint32_t>(seed >> 32),
                                                  static_cast<std::uint32_t>(b),
                                                  static_cast<std::uint32_t>(b >> 32)};
                              std::mt19937 engine(seeds);
                              // The last block may be partial, so its end is cut at n: with n =
                              // 65537, block 1 fills index 65536 alone.
                              for (std::uint64_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
                                  // The key is drawn in a statement of its own before the value;
                                  // swapping the two draws would change every generated input.
                                  const auto key = static_cast<std::uint16_t>(keys(engine));
                                  array[i] = gen::ITEM{key, static_cast<std::uint16_t>(values(engine))};
                              }
                          }
                      });
}

void sort_by_key_then_value(records& array) {
    // tbb::parallel_sort is not stable, but records that tie on both key and value are identical,
    // so the result is still a function of the input alone.
    tbb::parallel_sort(array.begin(), array.end(), [](const gen::ITEM& a, const gen::ITEM& b) {
        return std::tie(a.key, a.value) < std::tie(b.key, b.value);
    });
}

void generated(records& array, std::uint64_t n, std::uint64_t seed) {
    draw_records(array, n, seed, generator_ranges);
}

void sorted(records& array, std::uint64_t n, std::uint64_t seed) {
    generated(array, n, seed);
    sort_by_key_then_value(array);
}

void reversed(records& array, std::uint64_t n, std::uint64_t seed) {
    sorted(array, n, seed);
    std::reverse(array.begin(), array.end());
}

// Sorted, then one record in a hundred exchanged with a random other.
void almost_sorted(records& array, std::uint64_t n, std::uint64_t seed) {
    sorted(array, n, seed);
    // The xor gives the swaps a different seed from the one the records were drawn with, and still
    // a reproducible one.
    std::mt19937_64 engine(seed ^ 0x5eedu);
    // For n = 0 the upper bound wraps to the largest 64-bit value, but then n / 100 is 0 and no
    // position is drawn.
    std::uniform_int_distribution<std::uint64_t> position(0, n - 1);
    // The two positions may coincide, which leaves the array as it was. With n = 1000 there are 10
    // swaps, so at most 20 records move.
    for (std::uint64_t swaps = n / 100; swaps > 0; --swaps) std::swap(array[position(engine)], array[position(engine)]);
}

void few_keys(records& array, std::uint64_t n, std::uint64_t seed) {
    draw_records(array, n, seed, {1, 3, gen::min_value, gen::max_value});
}

void all_equal(records& array, std::uint64_t n, std::uint64_t) { array.assign(n, gen::ITEM{1, 1}); }

void wide(records& array, std::uint64_t n, std::uint64_t seed) { draw_records(array, n, seed, {0, 65535, 0, 65535}); }

// Key i mod floor(sqrt(n)): about sqrt(n) records for each of about sqrt(n)
// keys, which cannot exceed the 16-bit range.
void root_dup(records& array, std::uint64_t n, std::uint64_t seed) {
    generated(array, n, seed);
    // The cap of 65536 keeps i % keys at 65535 or less, so the cast to 16 bits loses nothing; the
    // lower bound of 1 rules out a zero divisor. For n = 1000000 there are 1000 keys, and record
    // 1000 gets key 0 again.
    const auto keys = std::max<std::uint64_t>(1, std::min<std::uint64_t>(
                                                     65536, static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)))));
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n), [&](const tbb::blocked_range<std::uint64_t>& range) {
        for (std::uint64_t i = range.begin(); i != range.end(); ++i) array[i].key = static_cast<std::uint16_t>(i % keys);
    });
}

}  // namespace

const std::vector<input_shape>& input_shapes() {
    static const std::vector<input_shape> all = {
        {"generated", "keys 1 to 100, values 1 to 255, uniform (the program's records)", generated},
        {"sorted", "the generated records in (key, value) order", sorted},
        {"reversed", "the generated records in reverse (key, value) order", reversed},
        {"almost_sorted", "sorted, then one record in a hundred exchanged with a random other", almost_sorted},
        {"few_keys", "keys 1 to 3, values 1 to 255", few_keys},
        {"all_equal", "one key and one value for every record", all_equal},
        {"wide", "keys and values uniform over 0 to 65535", wide},
        {"root_dup", "key i mod floor(sqrt(N)), values as generated", root_dup},
    };
    return all;
}

const input_shape* find_input_shape(const std::string& name) {
    for (const input_shape& shape : input_shapes()) {
        // Compares the text, not the pointers. The returned address points into the static table
        // and stays valid while the program runs.
        if (name == shape.name) return &shape;
    }
    return nullptr;
}

}  // namespace bench
