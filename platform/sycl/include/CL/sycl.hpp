// A compact SYCL 1.2.1 host-device runtime.
//
// This is the subset of the SYCL 1.2.1 API that Tessaloom uses, implemented
// for the SYCL host device only: device selection, queues, one-dimensional
// buffers over host memory, device and host accessors, command groups,
// handler::parallel_for over range<1>, and events.  It exists because no SYCL
// compiler or runtime is packaged for the build platform; with a real SYCL
// compiler this header is not used at all (docs/building.md).
//
// Execution model of the host device:
//  * a buffer uses the host storage it was constructed with directly, so the
//    host storage holds the results as soon as a kernel has finished and, in
//    particular, when the buffer is destroyed;
//  * queue::submit runs the command group on the calling thread; the kernel
//    of handler::parallel_for runs its work-items data-parallel on the oneTBB
//    worker pool (the calling thread joins in) and has finished when submit
//    returns, so every event it hands out is already complete.
#ifndef TESSALOOM_PLATFORM_CL_SYCL_HPP
#define TESSALOOM_PLATFORM_CL_SYCL_HPP

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "processor_avx2.hpp"

namespace cl {
namespace sycl {

// Errors of the runtime.  As in SYCL 1.2.1, every SYCL exception is also a
// std::exception.
class exception : public std::exception {
public:
    explicit exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// --- ranges and ids ---------------------------------------------------------

template <int Dimensions = 1>
class range;

// A one-dimensional extent: the number of work-items or buffer elements.
template <>
class range<1> {
public:
    explicit range(std::size_t dim0) : extent_(dim0) {}
    std::size_t get(int) const { return extent_; }
    std::size_t operator[](int) const { return extent_; }
    std::size_t size() const { return extent_; }

private:
    std::size_t extent_;
};

template <int Dimensions = 1>
class id;

// A one-dimensional position, convertible to its index.
template <>
class id<1> {
public:
    id() = default;
    explicit id(std::size_t dim0) : index_(dim0) {}
    std::size_t get(int) const { return index_; }
    std::size_t operator[](int) const { return index_; }
    operator std::size_t() const { return index_; }

private:
    std::size_t index_ = 0;
};

// --- device information and selection ---------------------------------------

namespace info {

enum class device { name };

template <typename Param, Param param>
struct param_traits;

template <>
struct param_traits<device, device::name> {
    using return_type = std::string;
};

}  // namespace info

namespace detail {
// Name of the host device together with the processor it runs on, read from
// the operating system once.
const std::string& host_device_name();
}  // namespace detail

// The only device of this runtime: the SYCL host device.
class device {
public:
    device() = default;

    bool is_host() const { return true; }

    template <info::device param>
    typename info::param_traits<info::device, param>::return_type get_info() const {
        static_assert(param == info::device::name, "only the device name is available");
        return detail::host_device_name();
    }

    static std::vector<device> get_devices() { return {device{}}; }
};

// Scores devices; the device with the highest non-negative score is chosen.
class device_selector {
public:
    virtual ~device_selector() = default;
    virtual int operator()(const device& dev) const = 0;

    device select_device() const {
        for (const device& candidate : device::get_devices()) {
            if ((*this)(candidate) >= 0) return candidate;
        }
        throw exception("no device matches the device selector");
    }
};

class default_selector : public device_selector {
public:
    int operator()(const device& dev) const override { return dev.is_host() ? 1 : 0; }
};

class property_list {
public:
    property_list() = default;
};

// --- access modes and accessors ---------------------------------------------

namespace access {

enum class mode { read, write, read_write, discard_write, discard_read_write, atomic };
enum class target { global_buffer, constant_buffer, local, host_buffer };

}  // namespace access

// A view of a buffer's elements for a kernel (target global_buffer) or for
// the host (target host_buffer).  Read accessors return elements by value,
// the other modes by reference.
template <typename T, int Dimensions, access::mode Mode,
          access::target Target = access::target::global_buffer>
class accessor {
    static_assert(Dimensions == 1, "only one-dimensional accessors are supported");

public:
    accessor(T* data, range<1> extent) : data_(data), extent_(extent) {}

    range<1> get_range() const { return extent_; }
    std::size_t get_count() const { return extent_.size(); }
    id<1> get_offset() const { return id<1>(0); }

    decltype(auto) operator[](id<1> index) const { return element(index); }
    decltype(auto) operator[](std::size_t index) const { return element(index); }

private:
    decltype(auto) element(std::size_t index) const {
        if constexpr (Mode == access::mode::read) {
            return T(data_[index]);
        } else {
            return static_cast<T&>(data_[index]);
        }
    }

    T* data_;
    range<1> extent_;
};

class handler;

// A one-dimensional buffer over host memory.  It works on the host storage in
// place, so there is nothing to copy back when it is destroyed.
template <typename T, int Dimensions = 1>
class buffer {
    static_assert(Dimensions == 1, "only one-dimensional buffers are supported");

public:
    buffer(T* host_data, const range<1>& extent, const property_list& = {})
        : data_(host_data), extent_(extent) {}

    range<1> get_range() const { return extent_; }
    std::size_t get_count() const { return extent_.size(); }

    // Device accessor, for use inside a command group.
    template <access::mode Mode, access::target Target = access::target::global_buffer>
    accessor<T, 1, Mode, Target> get_access(handler&) {
        return accessor<T, 1, Mode, Target>(data_, extent_);
    }

    // Host accessor.  Kernels on the host device have finished when submit
    // returns, so the host view is available at once.
    template <access::mode Mode>
    accessor<T, 1, Mode, access::target::host_buffer> get_access() {
        return accessor<T, 1, Mode, access::target::host_buffer>(data_, extent_);
    }

private:
    T* data_;
    range<1> extent_;
};

// --- command groups ---------------------------------------------------------

// Completion of a command group.  Command groups of the host device complete
// inside submit, so waiting returns at once.
class event {
public:
    void wait() {}
};

namespace detail {

// Work-items [first, end) of kernel, one at a time.
template <typename Kernel>
void run_work_items(const Kernel& kernel, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i != end; ++i) kernel(id<1>(i));
}

#if defined(TESSALOOM_PLATFORM_AVX2)
// Work-items [first, end) of a copy of kernel, compiled for AVX2.  On the
// copy, the kernel's stores through its accessors cannot reach what it
// captured, so the compiler keeps the captures in registers, and g++
// vectorises the loop: AVX2's masked stores let it vectorise a kernel
// that writes only some of its slots, and it skips a store where no lane
// is set.  The marks of run starts at 100M records took 3.8-4.6 ms on 15
// threads against 6.1-6.5 one work-item at a time (docs/tuning.md).
// clang 16 stores every vector, and a masked store into the zero page,
// which is read-only, costs as much with no lane set as a write: its
// vectorised marking took 300 ms against 4.  Its loop stays one work-item
// at a time, which on the copy took 3.0-3.4 ms, level with g++'s vectors.
template <typename Kernel>
TESSALOOM_PLATFORM_AVX2_FUNCTION void run_work_items_avx2(const Kernel& kernel, std::size_t first, std::size_t end) {
    const Kernel own = kernel;
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
    for (std::size_t i = first; i != end; ++i) own(id<1>(i));
}
#endif

}  // namespace detail

#if defined(TESSALOOM_PLATFORM_AVX2)
// Whether the host device runs kernels compiled for AVX2: where the
// processor has it, unless a test asks for the baseline's code.
inline std::atomic<bool> host_kernels_in_avx2{tessaloom_platform::processor_has_avx2()};
#endif

class handler {
public:
    // Runs kernel(id<1>) for every index of work_items, data-parallel on the
    // oneTBB worker pool; the order of the work-items is unspecified.
    template <typename KernelName, typename Kernel>
    void parallel_for(range<1> work_items, Kernel kernel) {
        const bool in_avx2 = kernels_in_avx2();
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, work_items.size()),
                          [&kernel, in_avx2](const tbb::blocked_range<std::size_t>& chunk) {
                              run_chunk(kernel, chunk.begin(), chunk.end(), in_avx2);
                          });
    }

private:
    // Whether a submission's chunks run the kernels' AVX2 copy.
    static bool kernels_in_avx2() {
#if defined(TESSALOOM_PLATFORM_AVX2)
        return host_kernels_in_avx2.load(std::memory_order_relaxed);
#else
        return false;
#endif
    }

    template <typename Kernel>
    static void run_chunk(const Kernel& kernel, std::size_t first, std::size_t end, bool in_avx2) {
#if defined(TESSALOOM_PLATFORM_AVX2)
        if (in_avx2) {
            detail::run_work_items_avx2(kernel, first, end);
            return;
        }
#else
        static_cast<void>(in_avx2);
#endif
        detail::run_work_items(kernel, first, end);
    }
};

// A queue on one device.  Copies share the device, as queue copies do in SYCL.
class queue {
public:
    explicit queue(const device_selector& selector, const property_list& = {})
        : device_(std::make_shared<const device>(selector.select_device())) {}

    device get_device() const { return *device_; }

    template <typename CommandGroup>
    event submit(CommandGroup command_group) {
        handler cgh;
        command_group(cgh);
        return event{};
    }

private:
    std::shared_ptr<const device> device_;
};

}  // namespace sycl
}  // namespace cl

#endif  // TESSALOOM_PLATFORM_CL_SYCL_HPP
