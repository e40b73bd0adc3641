// The stable sort's device step: one SYCL kernel, partition_kernel, that
// marks where the keys of the key-sorted array change.
#ifndef TESSALOOM_ENGINE_DEVICE_STEP_HPP
#define TESSALOOM_ENGINE_DEVICE_STEP_HPP

#include <algorithm>
#include <cstddef>
#include <limits>

#include <CL/sycl.hpp>

namespace internal {

// The most work-items the device step submits one kernel with: some SYCL
// implementations refuse ranges beyond the largest int, so a larger array is
// marked by several submissions of the kernel, one after another.
constexpr std::size_t max_work_items_per_kernel = std::numeric_limits<int>::max();

// Device step of the stable sort: for an array already sorted by comp_key,
// with pv holding array.size() zeros, sets pv[i] = i for every i in
// [1, array.size()) where array[i - 1] and array[i] differ in comp_key, on the
// queue's device.  The array is only read.  Needs array.size() >= 2.
template <typename Container, typename BoundaryVector, typename CompareKey>
void mark_key_boundaries(Container& array, BoundaryVector& pv, cl::sycl::queue& device_queue,
                         CompareKey comp_key, std::size_t max_work_items = max_work_items_per_kernel) {
    using record = typename Container::value_type;
    namespace sycl = cl::sycl;
    const std::size_t pairs = array.size() - 1;
    {
        sycl::buffer<std::size_t, 1> pv_buf(pv.data(), sycl::range<1>(array.size()));
        sycl::buffer<record, 1> array_buf(array.data(), sycl::range<1>(array.size()));
        for (std::size_t piece_first = 0; piece_first < pairs; piece_first += max_work_items) {
            const std::size_t piece = std::min(max_work_items, pairs - piece_first);
            sycl::event marked = device_queue.submit([&](sycl::handler& cgh) {
                // mode write, not discard_write: the slots the kernel leaves
                // alone must keep the host's zeros.
                auto pv_acc = pv_buf.template get_access<sycl::access::mode::write>(cgh);
                auto array_acc = array_buf.template get_access<sycl::access::mode::read>(cgh);
                cgh.parallel_for<class partition_kernel>(
                    sycl::range<1>(piece), [comp_key, array_acc, pv_acc, piece_first](sycl::id<1> idx) {
                        const std::size_t left = piece_first + idx[0];
                        const record first = array_acc[left];
                        const record second = array_acc[left + 1];
                        if (comp_key(first, second) || comp_key(second, first)) {
                            pv_acc[left + 1] = left + 1;
                        }
                    });
            });
            marked.wait();
        }
        // Creating a host accessor blocks until the kernel's writes are
        // visible on the host; nothing is read through it.
        pv_buf.template get_access<sycl::access::mode::read>();
    }  // array_buf, then pv_buf: their contents are in the host storage now.
}

}  // namespace internal

#endif  // TESSALOOM_ENGINE_DEVICE_STEP_HPP
