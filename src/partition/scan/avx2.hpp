// The scan in batches on AVX2: eight records at once.  AVX2 has no
// compress or expand, so both permute by an index looked up for the mask.
#ifndef TESSALOOM_PARTITION_SCAN_AVX2_HPP
#define TESSALOOM_PARTITION_SCAN_AVX2_HPP

#include "partition/scan/lanes.hpp"

#if defined(TESSALOOM_VECTOR_SCAN)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "partition/classes.hpp"
#include "partition/select.hpp"
#include "partition/tuning.hpp"

namespace internal::detail::avx2_tables {

// For each 8-bit mask, eight lane numbers packed one per byte: where
// compress takes each lane from (the mask's lanes in order, then zeros),
// and where expand does (lane l of the mask takes the packed lane numbered
// by the mask's lanes before l; lanes outside the mask take 0).
constexpr std::array<std::uint64_t, 256> compress_sources() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned taken = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) table[mask] |= std::uint64_t{lane} << (8 * taken++);
        }
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> expand_sources() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned taken = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) table[mask] |= std::uint64_t{taken++} << (8 * lane);
        }
    }
    return table;
}

inline constexpr std::array<std::uint64_t, 256> compress_table = compress_sources();
inline constexpr std::array<std::uint64_t, 256> expand_table = expand_sources();

}  // namespace internal::detail::avx2_tables

TESSALOOM_TARGET_PUSH(TESSALOOM_AVX2_TARGET)

namespace internal::detail::avx2 {

// Eight 32-bit lanes; masks are the low eight bits of a lane_mask.
struct lanes {
    using vec = __m256i;
    static constexpr unsigned width = 8;

    static vec load(const void* at) { return _mm256_loadu_si256(static_cast<const __m256i*>(at)); }
    static vec lanes_of(std::uint32_t mask) {
        const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(mask)), bits), bits);
    }
    static void store(void* at, vec v, std::uint32_t mask) {
        _mm256_maskstore_epi32(static_cast<int*>(at), lanes_of(mask), v);
    }
    static void store_all(void* at, vec v) { _mm256_storeu_si256(static_cast<__m256i*>(at), v); }
    static vec iota() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
    static vec splat(std::uint32_t value) { return _mm256_set1_epi32(static_cast<int>(value)); }
    static vec add(vec a, vec b) { return _mm256_add_epi32(a, b); }
    static vec either(vec a, vec b) { return _mm256_or_si256(a, b); }
    static bool any_bit(vec v) { return _mm256_testz_si256(v, v) == 0; }
    static vec reverse(vec v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
    // Lane j takes lane j - 1; lane 0 takes the last.
    static vec shift_up(vec v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)); }
    static vec lane_numbers(std::uint64_t packed) {
        return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(packed)));
    }
    // The mask's lanes, in order, to the front; the other lanes repeat lane 0.
    static vec compress(vec v, std::uint32_t mask) {
        return _mm256_permutevar8x32_epi32(v, lane_numbers(avx2_tables::compress_table[mask]));
    }
    // The mask's lanes take packed's lanes in order; the others keep base's.
    static vec expand_into(vec base, std::uint32_t mask, vec packed) {
        const vec spread = _mm256_permutevar8x32_epi32(packed, lane_numbers(avx2_tables::expand_table[mask]));
        return _mm256_blendv_epi8(base, spread, lanes_of(mask));
    }
    // Each of the mask's lanes holds the number of the mask's lanes before it.
    static vec ranks(std::uint32_t mask) { return lane_numbers(avx2_tables::expand_table[mask]); }
    static vec select(std::uint32_t mask, vec if_set, vec if_clear) {
        return _mm256_blendv_epi8(if_clear, if_set, lanes_of(mask));
    }
    // Lanes where a < b; both hold small numbers, below 2^31.
    static std::uint32_t below(vec a, vec b) {
        return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a))));
    }
    // Lane j takes table's lane (index lane j mod 8).
    static vec permute(vec table, vec index) { return _mm256_permutevar8x32_epi32(table, index); }
    // Lane j takes low's lane (index mod 16) below 8, high's lane from 8.
    static vec permute2(vec low, vec high, vec index) {
        const vec from_high = _mm256_cmpgt_epi32(_mm256_and_si256(index, splat(15)), splat(7));
        return _mm256_blendv_epi8(permute(low, index), permute(high, index), from_high);
    }
    // Which of the eight class bytes at at equal value; reversed: byte 7 is
    // lane 0.  Reads sixteen bytes, of which the tile keeps slack.
    static std::uint32_t classes_equal(const std::uint8_t* at, std::uint8_t value) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value))));
        return static_cast<std::uint32_t>(equal) & 0xFF;
    }
    static std::uint32_t classes_equal_reversed(const std::uint8_t* at, std::uint8_t value) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i reversed =
            _mm_shuffle_epi8(bytes, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15));
        const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(reversed, _mm_set1_epi8(static_cast<char>(value))));
        return static_cast<std::uint32_t>(equal) & 0xFF;
    }
};

#define TESSALOOM_SCAN_UNIT avx2
#include "partition/scan/vector_batches.hpp"
#include "partition/scan/vector_walk.hpp"
#include "partition/scan/vector_tape.hpp"
#include "partition/scan/vector_words.hpp"
#undef TESSALOOM_SCAN_UNIT

}  // namespace internal::detail::avx2

TESSALOOM_TARGET_POP

#endif  // TESSALOOM_VECTOR_SCAN
#endif  // TESSALOOM_PARTITION_SCAN_AVX2_HPP
