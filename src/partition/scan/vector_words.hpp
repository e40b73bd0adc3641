// Whether 64-bit words hold one that is not zero, on a vector unit: the
// body shared by every unit, included by a unit's header after its lanes,
// inside the same target region and namespace; included anywhere else it
// refuses to compile.  Nothing may be included from here.
//
// The boundary-index vector's storage is read page by page before it is
// kept for the next sort (engine/boundary_vector.hpp), nearly all of it
// the zero page: an or of the words four vectors at a time, rather than
// two words at a time as the build's baseline has it.  At 100M records on
// 15 threads the storage went back in 1.6-2.4 ms against 3.2-4.3
// (docs/tuning.md).
#if !defined(TESSALOOM_SCAN_UNIT)
#error "the vector words are part of a unit: include it from a unit's header with TESSALOOM_SCAN_UNIT defined"
#endif

// Examines words [0, count) in whole groups of four vectors as far as
// they go, and returns how many it examined; any is set where one of those
// is not zero, and left alone otherwise.  Reads no word past count.
inline std::size_t find_set_word_in_vectors(const std::uint64_t* words, std::size_t count, bool& any) {
    constexpr std::size_t words_per_vector = sizeof(vec) / sizeof(std::uint64_t);
    constexpr std::size_t group = 4 * words_per_vector;
    vec a = lanes::splat(0);
    vec b = a;
    vec c = a;
    vec d = a;
    std::size_t w = 0;
    for (; w + group <= count; w += group) {
        a = lanes::either(a, lanes::load(words + w));
        b = lanes::either(b, lanes::load(words + w + words_per_vector));
        c = lanes::either(c, lanes::load(words + w + 2 * words_per_vector));
        d = lanes::either(d, lanes::load(words + w + 3 * words_per_vector));
    }
    if (lanes::any_bit(lanes::either(lanes::either(a, b), lanes::either(c, d)))) any = true;
    return w;
}
