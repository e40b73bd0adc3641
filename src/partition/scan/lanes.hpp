// The vector units the scan can run on, and which of them this processor
// has: the choice is made when the program runs, so that one build runs on
// every x86-64 machine and uses the widest unit each one offers.
//
// A unit is its header (avx2.hpp: its lanes, then the shared bodies), its
// value in scan_lanes with its row in scan_units, its case in each of
// vector_scan.hpp's calls, and its value in each tunable that tuning.hpp
// gives per unit; an instruction set that no unit named before also takes
// its line in processor_features.
#ifndef TESSALOOM_PARTITION_SCAN_LANES_HPP
#define TESSALOOM_PARTITION_SCAN_LANES_HPP

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace internal {

// How the scan examines records: one at a time (the portable loop), or
// eight (AVX2) or sixteen (AVX-512) at once.  All three leave the same
// records in the same places.
enum class scan_lanes { portable, avx2, avx512 };

// Every unit, narrowest first: the order of the tunables given per unit.
constexpr scan_lanes all_scan_lanes[] = {scan_lanes::portable, scan_lanes::avx2, scan_lanes::avx512};

// The most 32-bit lanes of any unit: the slack past a buffer that a whole
// vector's store or read there needs.
constexpr unsigned most_lanes = 16;

#if defined(__x86_64__) && defined(__GNUC__)
#define TESSALOOM_VECTOR_SCAN 1
// The vector batches' steps: a call would pass the windows through memory.
#define TESSALOOM_BATCH_STEP __attribute__((always_inline)) inline

// The instruction sets each vector unit's code is compiled for: its target
// region enables exactly these, and the unit runs only on a processor that
// has every one.  A processor without BMI1 would run tzcnt as bsf, whose
// result for 0 is undefined.
#define TESSALOOM_AVX2_TARGET "avx2,bmi,bmi2,popcnt"
#define TESSALOOM_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,popcnt"

// A unit's target region: every function between the two is compiled for
// the instruction sets named.
#define TESSALOOM_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define TESSALOOM_TARGET_PUSH(features) \
    TESSALOOM_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TESSALOOM_TARGET_POP TESSALOOM_PRAGMA(clang attribute pop)
#else
#define TESSALOOM_TARGET_PUSH(features) TESSALOOM_PRAGMA(GCC push_options) TESSALOOM_PRAGMA(GCC target(features))
#define TESSALOOM_TARGET_POP TESSALOOM_PRAGMA(GCC pop_options)
#endif
#endif

// Each unit's name, and the instruction sets its code is compiled for,
// comma-separated as its target region names them: none for the portable
// loop, nor for a vector unit where the build has none.  One row per
// unit, in the order of scan_lanes.
struct scan_unit {
    const char* name;
    std::string_view target;
};

#if defined(TESSALOOM_VECTOR_SCAN)
#define TESSALOOM_UNIT_TARGET(features) features
#else
#define TESSALOOM_UNIT_TARGET(features) ""
#endif
constexpr scan_unit scan_units[] = {{"portable", ""},
                                    {"avx2", TESSALOOM_UNIT_TARGET(TESSALOOM_AVX2_TARGET)},
                                    {"avx512", TESSALOOM_UNIT_TARGET(TESSALOOM_AVX512_TARGET)}};
#undef TESSALOOM_UNIT_TARGET
static_assert(std::size(scan_units) == std::size(all_scan_lanes), "one row per unit");

inline const scan_unit& unit_of(scan_lanes lanes) { return scan_units[static_cast<std::size_t>(lanes)]; }

inline std::string_view target_features(scan_lanes lanes) { return unit_of(lanes).target; }

// Whether has(name) holds for every name of a comma-separated list.
template <typename Has>
bool has_every_feature(std::string_view features, Has has) {
    while (!features.empty()) {
        const std::size_t comma = std::min(features.find(','), features.size());
        if (!has(features.substr(0, comma))) return false;
        features.remove_prefix(std::min(comma + 1, features.size()));
    }
    return true;
}

// An instruction set a unit's target may name, and whether this processor
// has it.
struct processor_feature {
    std::string_view name;
    bool present;
};

// Every instruction set the units' targets name, as this processor reports
// them: a virtual machine may hide any of them, whatever else it offers.
inline std::vector<processor_feature> processor_features() {
#if defined(TESSALOOM_VECTOR_SCAN)
    __builtin_cpu_init();
    return {{"avx2", __builtin_cpu_supports("avx2") != 0},
            {"bmi", __builtin_cpu_supports("bmi") != 0},
            {"bmi2", __builtin_cpu_supports("bmi2") != 0},
            {"popcnt", __builtin_cpu_supports("popcnt") != 0},
            {"avx512f", __builtin_cpu_supports("avx512f") != 0},
            {"avx512bw", __builtin_cpu_supports("avx512bw") != 0},
            {"avx512vl", __builtin_cpu_supports("avx512vl") != 0}};
#else
    return {};
#endif
}

// Whether a processor with the given features can run the scan on the
// unit: the vector units need every instruction set their code is
// compiled for, and are not built where they have none; a name not among
// the features counts as missing.
inline bool unit_runs_on(scan_lanes lanes, const std::vector<processor_feature>& features) {
    if (lanes != scan_lanes::portable && target_features(lanes).empty()) return false;
    return has_every_feature(target_features(lanes), [&features](std::string_view name) {
        return std::any_of(features.begin(), features.end(),
                           [name](const processor_feature& f) { return f.name == name && f.present; });
    });
}

// Whether this processor can run the scan on the given unit.
inline bool processor_has(scan_lanes lanes) { return unit_runs_on(lanes, processor_features()); }

// The units this processor can run the scan on, narrowest first.
inline std::vector<scan_lanes> supported_scan_lanes() {
    std::vector<scan_lanes> supported;
    for (const scan_lanes lanes : all_scan_lanes) {
        if (processor_has(lanes)) supported.push_back(lanes);
    }
    return supported;
}

inline scan_lanes widest_scan_lanes() { return supported_scan_lanes().back(); }

inline const char* lanes_name(scan_lanes lanes) { return unit_of(lanes).name; }

}  // namespace internal

#endif  // TESSALOOM_PARTITION_SCAN_LANES_HPP
