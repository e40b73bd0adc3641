// AVX2 for the platform stand-ins' loops: the build's baseline, SSE2, has
// no masked store and no compare of 64-bit elements, so the compiler
// leaves loops that need either one element at a time.  A stand-in
// compiles such a loop a second time for AVX2 and runs that copy where the
// processor has it.
#ifndef TESSALOOM_PLATFORM_PROCESSOR_AVX2_HPP
#define TESSALOOM_PLATFORM_PROCESSOR_AVX2_HPP

#if defined(__x86_64__) && defined(__GNUC__)
#define TESSALOOM_PLATFORM_AVX2 1
// A function compiled for AVX2; what it inlines is compiled for AVX2 too.
#define TESSALOOM_PLATFORM_AVX2_FUNCTION __attribute__((target("avx2")))

namespace tessaloom_platform {

// Whether this processor has AVX2.
inline bool processor_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

}  // namespace tessaloom_platform
#endif

#endif  // TESSALOOM_PLATFORM_PROCESSOR_AVX2_HPP
