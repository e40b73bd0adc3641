// The vector units the scan can run on, and which of them this processor
// has: the choice is made when the program runs, so that one build runs on
// every x86-64 machine and uses the widest unit each one offers.
#ifndef TESSALOOM_PARTITION_LANES_HPP
#define TESSALOOM_PARTITION_LANES_HPP

#include <vector>

namespace internal {

// How the scan examines records: one at a time (the portable loop), or
// eight (AVX2) or sixteen (AVX-512) at once.  All three leave the same
// records in the same places.
enum class scan_lanes { portable, avx2, avx512 };

// Every unit, narrowest first: the order of the tunables given per unit.
constexpr scan_lanes all_scan_lanes[] = {scan_lanes::portable, scan_lanes::avx2, scan_lanes::avx512};

#if defined(__x86_64__) && defined(__GNUC__)
#define TESSALOOM_VECTOR_SCAN 1
// The vector batches' steps: a call would pass the windows through memory.
#define TESSALOOM_BATCH_STEP __attribute__((always_inline)) inline
#endif

// Whether this processor can run the scan on the given unit.  The vector
// forms also need BMI2 and POPCNT, which every processor with AVX2 has but
// a virtual machine may hide.
inline bool processor_has(scan_lanes lanes) {
#if defined(TESSALOOM_VECTOR_SCAN)
    __builtin_cpu_init();
    const bool avx2 =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    switch (lanes) {
    case scan_lanes::portable:
        return true;
    case scan_lanes::avx2:
        return avx2;
    case scan_lanes::avx512:
        return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return lanes == scan_lanes::portable;
#endif
}

// The units this processor can run the scan on, narrowest first.
inline std::vector<scan_lanes> supported_scan_lanes() {
    std::vector<scan_lanes> supported;
    for (const scan_lanes lanes : all_scan_lanes) {
        if (processor_has(lanes)) supported.push_back(lanes);
    }
    return supported;
}

inline scan_lanes widest_scan_lanes() { return supported_scan_lanes().back(); }

inline const char* lanes_name(scan_lanes lanes) {
    switch (lanes) {
    case scan_lanes::portable:
        return "portable";
    case scan_lanes::avx2:
        return "avx2";
    case scan_lanes::avx512:
        return "avx512";
    }
    return "?";
}

}  // namespace internal

#endif  // TESSALOOM_PARTITION_LANES_HPP
