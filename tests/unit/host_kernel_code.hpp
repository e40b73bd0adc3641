// The code the bundled host device runs kernels in: the baseline's, and
// the copy compiled for AVX2 where the build has one and the processor has
// AVX2, so that a test can run each one.  With a real SYCL runtime there is
// only its own.
#ifndef TESSALOOM_TESTS_HOST_KERNEL_CODE_HPP
#define TESSALOOM_TESTS_HOST_KERNEL_CODE_HPP

#include <string>
#include <vector>

#include <CL/sycl.hpp>

namespace test_kernels {

#if !defined(TESSALOOM_REAL_SYCL) && defined(TESSALOOM_PLATFORM_AVX2)
#define TESSALOOM_TEST_HOST_KERNEL_CODES 1
#endif

// Whether kernels run in the AVX2 copy: each value this machine can run.
inline std::vector<bool> kernel_codes_here() {
#if defined(TESSALOOM_TEST_HOST_KERNEL_CODES)
    if (tessaloom_platform::processor_has_avx2()) return {false, true};
#endif
    return {false};
}

inline std::string kernel_code_name(bool avx2) { return avx2 ? "AVX2 kernels" : "baseline kernels"; }

// Runs the host device's kernels in the given code while it lives.
class kernels_in {
public:
    explicit kernels_in(bool avx2) {
#if defined(TESSALOOM_TEST_HOST_KERNEL_CODES)
        before_ = cl::sycl::host_kernels_in_avx2.exchange(avx2);
#else
        static_cast<void>(avx2);
#endif
    }
    ~kernels_in() {
#if defined(TESSALOOM_TEST_HOST_KERNEL_CODES)
        cl::sycl::host_kernels_in_avx2 = before_;
#endif
    }
    kernels_in(const kernels_in&) = delete;
    kernels_in& operator=(const kernels_in&) = delete;

private:
    [[maybe_unused]] bool before_ = false;
};

}  // namespace test_kernels

#endif  // TESSALOOM_TESTS_HOST_KERNEL_CODE_HPP
