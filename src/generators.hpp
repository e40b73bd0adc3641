// Test data: the record type and a parallel generator of random records.
#ifndef TESSALOOM_GENERATORS_HPP
#define TESSALOOM_GENERATORS_HPP

#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace gen {

// The record being sorted: ordered by key, then by value.  Trivially copyable,
// so it goes into device buffers unchanged.
struct ITEM {
    std::uint16_t key;
    std::uint16_t value;
};

// Keys and values of generated records are drawn uniformly from these closed
// ranges.  Only 100 keys means long runs of equal keys, which is what the
// stable sort's second stage is for.
constexpr int min_key = 1;
constexpr int max_key = 100;
constexpr int min_value = 1;
constexpr int max_value = 255;

// Makes array hold exactly size records, every one of them freshly drawn, in
// parallel.  Each worker thread draws from an engine of its own, seeded from
// std::random_device: std::mt19937 must not be shared between threads, and
// serialising the draws would make the fill sequential.
template <typename Container>
void generate_objects(Container& array, std::uint64_t size) {
    const std::uniform_int_distribution<int> keys(min_key, max_key);
    const std::uniform_int_distribution<int> values(min_value, max_value);

    array.resize(size);
    if (size == 0) return;

    tbb::enumerable_thread_specific<std::mt19937> engines([] {
        std::random_device seed;
        return std::mt19937(seed());
    });

    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, size),
        [&](const tbb::blocked_range<std::uint64_t>& chunk) {
            std::mt19937& engine = engines.local();
            auto key_draw = keys;
            auto value_draw = values;
            for (std::uint64_t i = chunk.begin(); i != chunk.end(); ++i) {
                const auto key = static_cast<std::uint16_t>(key_draw(engine));
                const auto value = static_cast<std::uint16_t>(value_draw(engine));
                array[i] = ITEM{key, value};
            }
        },
        tbb::auto_partitioner());
}

// Fills array with size random records.  An empty array first has its size
// announced on standard output, completing the caller's "generating ..." line;
// a size of 0 is replaced by one drawn from the closed range
// [min_size, max_size], and the chosen size is left in size.  Then, before
// the array grows, check_size(size) may refuse the size by throwing: the
// announced size is then all that happened.  The bounds must fit in an int
// and min_size must not exceed max_size.
template <typename SizeCheck>
void generate_array(std::vector<ITEM>& array, std::int64_t min_size, std::int64_t max_size,
                    std::uint64_t& size, SizeCheck check_size) {
    std::random_device seeds;
    std::mt19937 size_engine(seeds());
    std::uniform_int_distribution<int> sizes(static_cast<int>(min_size),
                                             static_cast<int>(max_size));
    if (array.empty()) {
        if (size == 0) size = static_cast<std::uint64_t>(sizes(size_engine));
        std::cout.setf(std::ios::fixed, std::ios::floatfield);
        std::cout.precision(4);
        // Flushed: filling a large array takes a while, and the size should be
        // on screen (or in the log) meanwhile.
        std::cout << " (array size = " << size << ")...\n" << std::flush;
    }
    check_size(size);
    generate_objects(array, size);
}

inline void generate_array(std::vector<ITEM>& array, std::int64_t min_size, std::int64_t max_size,
                           std::uint64_t& size) {
    generate_array(array, min_size, max_size, size, [](std::uint64_t) {});
}

}  // namespace gen

#endif  // TESSALOOM_GENERATORS_HPP
