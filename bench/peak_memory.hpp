// Peak of the extra memory a piece of code makes resident, read from the
// kernel's own accounting of the process (Linux /proc), so that every way of
// allocating counts: operator new, malloc, mmap, and the pages actually
// touched rather than the bytes asked for.
#ifndef TESSALOOM_BENCH_PEAK_MEMORY_HPP
#define TESSALOOM_BENCH_PEAK_MEMORY_HPP

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <malloc.h>

#include "partition/memory.hpp"

namespace bench {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), if present.
inline std::optional<std::uint64_t> status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    while (status >> name) {
        if (name == field + ":") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

// Starts a measurement: returns freed heap memory to the system and resets
// the peak resident size to the current one.  False where the kernel cannot.
inline bool reset_peak_resident() {
    malloc_trim(0);
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";  // "5" resets the peak resident set size
    clear_refs.close();
    return static_cast<bool>(clear_refs);
}

// Runs work and returns how many bytes its peak resident memory stood above
// the resident memory before it; nullopt where this cannot be measured.
// The copies and the tape's ring that the stable sort keeps between sorts
// count for the work that takes either, as if they were made for it:
// resident before, they would not show in its peak.
template <typename Work>
std::optional<std::uint64_t> peak_extra_resident(Work&& work) {
    const bool measurable = reset_peak_resident();
    const std::optional<std::uint64_t> before = status_bytes("VmRSS");
    const std::uint64_t kept = internal::kept_blocks_bytes();
    const std::uint64_t kept_taken_before = internal::kept_blocks_taken();
    work();
    const std::optional<std::uint64_t> peak = status_bytes("VmHWM");
    if (!measurable || !before || !peak) return std::nullopt;
    const std::uint64_t taken = internal::kept_blocks_taken() != kept_taken_before ? kept : 0;
    const std::uint64_t own_before = *before > taken ? *before - taken : 0;
    return *peak > own_before ? *peak - own_before : 0;
}

}  // namespace bench

#endif  // TESSALOOM_BENCH_PEAK_MEMORY_HPP
