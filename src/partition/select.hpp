// Choosing between two values without a branch: the tool of the scan's and
// the walk's inner loops, where records of mixed classes would make the
// processor mispredict about every other branch.
#ifndef TESSALOOM_PARTITION_SELECT_HPP
#define TESSALOOM_PARTITION_SELECT_HPP

#include <cstdint>
#include <cstring>
#include <type_traits>

// Makes the optimiser forget where a register value came from, so that bit
// masks derived from a comparison stay masks instead of being turned back
// into a branch on the comparison.  An empty GNU asm statement that claims
// to change the value does it at no cost (gcc and clang); elsewhere it is a
// no-op and the masks are left to the compiler.
#if defined(__GNUC__)
#define TESSALOOM_OPAQUE(value) __asm__("" : "+r"(value))
#else
#define TESSALOOM_OPAQUE(value) static_cast<void>(value)
#endif

namespace internal::detail {

// Records that the scan's main loop moves as one integer: the loop chooses
// between records without a branch (see pick), so it must see them as
// plain bits.
template <typename Record>
constexpr bool moves_as_bits =
    std::is_trivially_copyable_v<Record> && (sizeof(Record) == 4 || sizeof(Record) == 8);

template <typename Record>
using record_bits = std::conditional_t<sizeof(Record) == 4, std::uint32_t, std::uint64_t>;

// if_set when condition holds, else if_clear, without a branch, for
// unsigned integers.  Hidden from the optimiser: knowing the condition comes
// from a comparison, g++ and clang turn a plain selection back into a branch
// on it.  On x86-64 a conditional move in an asm statement, one instruction
// where bit masks take four; elsewhere bit masks that the optimiser cannot
// trace back to the condition.
template <typename Bits>
Bits pick_bits(bool condition, Bits if_set, Bits if_clear) {
    static_assert(std::is_unsigned_v<Bits> && sizeof(Bits) >= 4);
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("test %b1, %b1\n\tcmovne %2, %0" : "+r"(if_clear) : "r"(condition), "r"(if_set) : "cc");
    return if_clear;
#else
    auto mask = static_cast<Bits>(Bits{0} - static_cast<Bits>(condition));
    TESSALOOM_OPAQUE(mask);
    return (if_set & mask) | (if_clear & ~mask);
#endif
}

// The same for indices, pointers and records that move as bits.
template <typename T>
T pick(bool condition, const T& if_set, const T& if_clear) {
    if constexpr (std::is_integral_v<T>) {
        using bits = std::conditional_t<sizeof(T) <= 4, std::uint32_t, std::uint64_t>;
        return static_cast<T>(pick_bits<bits>(condition, static_cast<bits>(if_set), static_cast<bits>(if_clear)));
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(pick_bits<std::uintptr_t>(condition, reinterpret_cast<std::uintptr_t>(if_set),
                                                             reinterpret_cast<std::uintptr_t>(if_clear)));
    } else if constexpr (moves_as_bits<T>) {
        record_bits<T> set_bits;
        record_bits<T> clear_bits;
        std::memcpy(&set_bits, &if_set, sizeof(T));
        std::memcpy(&clear_bits, &if_clear, sizeof(T));
        const auto chosen = pick_bits(condition, set_bits, clear_bits);
        T result;
        std::memcpy(&result, &chosen, sizeof(T));
        return result;
    } else {
        return condition ? if_set : if_clear;
    }
}

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_SELECT_HPP
