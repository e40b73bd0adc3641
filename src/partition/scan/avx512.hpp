// The scan in batches on AVX-512: sixteen records at once, with the
// unit's own compress, expand and two-table permute.
#ifndef TESSALOOM_PARTITION_SCAN_AVX512_HPP
#define TESSALOOM_PARTITION_SCAN_AVX512_HPP

#include "partition/scan/lanes.hpp"

#if defined(TESSALOOM_VECTOR_SCAN)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "partition/classes.hpp"
#include "partition/select.hpp"
#include "partition/tuning.hpp"

TESSALOOM_TARGET_PUSH(TESSALOOM_AVX512_TARGET)
#if !defined(__clang__)
// g++ 12's permute and align intrinsics start from a deliberately undefined
// vector, which its flow analysis then reports as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace internal::detail::avx512 {

// Sixteen 32-bit lanes; masks are the low sixteen bits of a lane_mask.
struct lanes {
    using vec = __m512i;
    static constexpr unsigned width = 16;

    static vec load(const void* at) { return _mm512_loadu_si512(at); }
    static void store(void* at, vec v, std::uint32_t mask) {
        _mm512_mask_storeu_epi32(at, static_cast<__mmask16>(mask), v);
    }
    static void store_all(void* at, vec v) { _mm512_storeu_si512(at, v); }
    static vec iota() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
    static vec splat(std::uint32_t value) { return _mm512_set1_epi32(static_cast<int>(value)); }
    static vec add(vec a, vec b) { return _mm512_add_epi32(a, b); }
    static vec either(vec a, vec b) { return _mm512_or_si512(a, b); }
    static bool any_bit(vec v) { return _mm512_test_epi64_mask(v, v) != 0; }
    static vec reverse(vec v) {
        return _mm512_permutexvar_epi32(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
    }
    // Lane j takes lane j - 1; lane 0 takes the last.
    static vec shift_up(vec v) { return _mm512_alignr_epi32(v, v, 15); }
    // The mask's lanes, in order, to the front; the other lanes are zero.
    static vec compress(vec v, std::uint32_t mask) {
        return _mm512_maskz_compress_epi32(static_cast<__mmask16>(mask), v);
    }
    // The mask's lanes take packed's lanes in order; the others keep base's.
    static vec expand_into(vec base, std::uint32_t mask, vec packed) {
        return _mm512_mask_expand_epi32(base, static_cast<__mmask16>(mask), packed);
    }
    // Each of the mask's lanes holds the number of the mask's lanes before it.
    static vec ranks(std::uint32_t mask) { return _mm512_maskz_expand_epi32(static_cast<__mmask16>(mask), iota()); }
    static vec select(std::uint32_t mask, vec if_set, vec if_clear) {
        return _mm512_mask_blend_epi32(static_cast<__mmask16>(mask), if_clear, if_set);
    }
    static std::uint32_t below(vec a, vec b) { return _mm512_cmplt_epu32_mask(a, b); }
    // Lane j takes table's lane (index lane j mod 16).
    static vec permute(vec table, vec index) { return _mm512_permutexvar_epi32(index, table); }
    // Lane j takes low's lane (index mod 32) below 16, high's lane from 16.
    static vec permute2(vec low, vec high, vec index) { return _mm512_permutex2var_epi32(low, index, high); }
    // Which of the sixteen class bytes at at equal value; reversed: byte 15
    // is lane 0.
    static std::uint32_t classes_equal(const std::uint8_t* at, std::uint8_t value) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)))));
    }
    static std::uint32_t classes_equal_reversed(const std::uint8_t* at, std::uint8_t value) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i reversed =
            _mm_shuffle_epi8(bytes, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
        return static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(reversed, _mm_set1_epi8(static_cast<char>(value)))));
    }
};

#define TESSALOOM_SCAN_UNIT avx512
#include "partition/scan/vector_batches.hpp"
#include "partition/scan/vector_walk.hpp"
#include "partition/scan/vector_tape.hpp"
#include "partition/scan/vector_words.hpp"
#undef TESSALOOM_SCAN_UNIT

}  // namespace internal::detail::avx512

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
TESSALOOM_TARGET_POP

#endif  // TESSALOOM_VECTOR_SCAN
#endif  // TESSALOOM_PARTITION_SCAN_AVX512_HPP
