// Memory exhaustion in the middle of a sort: the k-th allocation fails, for
// every k of a table, and the array must still hold exactly the records it
// was given, sorted when the sort returned.  This program replaces the
// global operator new to make one allocation fail; it is its own test
// program so that the other tests keep the usual one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <link.h>
#include <tbb/task_arena.h>

#include <CL/sycl.hpp>

#include "parallel_stable_sort.hpp"
#include "records.hpp"

namespace {

// While armed, counts allocations and throws std::bad_alloc at number
// fail_at (from 1).  Unarmed, new costs one relaxed load more than usual.
std::atomic<bool> armed{false};
std::atomic<std::uint64_t> allocations{0};
std::uint64_t fail_at = 0;

// The addresses a library is loaded at.
struct loaded_library {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;

    bool holds(const void* address) const {
        const auto at = reinterpret_cast<std::uintptr_t>(address);
        return at >= begin && at < end;
    }
};

// The first loaded library whose path holds name.
loaded_library library_named(const char* name) {
    struct search {
        const char* name;
        loaded_library found;
    } wanted{name, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* library, std::size_t, void* out) {
            auto& wanted = *static_cast<search*>(out);
            if (std::strstr(library->dlpi_name, wanted.name) == nullptr) return 0;
            wanted.found.begin = UINTPTR_MAX;
            for (int i = 0; i < library->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = library->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                const std::uintptr_t first = library->dlpi_addr + segment.p_vaddr;
                wanted.found.begin = std::min(wanted.found.begin, first);
                wanted.found.end = std::max(wanted.found.end, first + segment.p_memsz);
            }
            return 1;
        },
        &wanted);
    return wanted.found;
}

// Only the sorts' own allocations are counted and failed: those of the
// thread that runs the tests, and of the task runtime's threads while they
// run tasks, but not those the task runtime makes for itself.  Its worker
// threads start one another on first use, each start allocating, and a
// start that fails ends the program from a worker thread; those starts can
// run on into a later armed sort.  Threads of other runtimes, such as a
// SYCL runtime's, end the program the same way, and run no sort.
const loaded_library task_runtime = library_named("/libtbb.so");
const std::thread::id test_thread = std::this_thread::get_id();

bool made_by_a_sort(const void* caller) {
    if (task_runtime.holds(caller)) return false;
    return std::this_thread::get_id() == test_thread ||
           tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

bool this_allocation_fails(const void* caller) {
    if (!armed.load(std::memory_order_relaxed) || !made_by_a_sort(caller)) return false;
    return allocations.fetch_add(1, std::memory_order_relaxed) + 1 == fail_at;
}

void* allocate(std::size_t bytes, const void* caller) {
    if (this_allocation_fails(caller)) throw std::bad_alloc();
    if (void* storage = std::malloc(bytes == 0 ? 1 : bytes)) return storage;
    throw std::bad_alloc();
}

}  // namespace

// Both forms, so that the caller each one sees is the code that allocates.
void* operator new(std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
void* operator new[](std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
void operator delete(void* storage) noexcept { std::free(storage); }
void operator delete(void* storage, std::size_t) noexcept { std::free(storage); }
void operator delete[](void* storage) noexcept { std::free(storage); }
void operator delete[](void* storage, std::size_t) noexcept { std::free(storage); }

namespace {

using test_records::records;

// Arms the failure of allocation number k (0: none) for its lifetime.
class failing_allocation {
public:
    explicit failing_allocation(std::uint64_t k) {
        fail_at = k;
        allocations.store(0);
        armed.store(true);
    }
    ~failing_allocation() { armed.store(false); }
    failing_allocation(const failing_allocation&) = delete;
    failing_allocation& operator=(const failing_allocation&) = delete;
};

// The parallel step taken from ranges of a thousand records on one thread
// up, so that the sorts below take it at every level.
class AllocationFailure : public ::testing::Test {
protected:
    const internal::scoped_setting<std::uint64_t> small_ranges_step_{internal::parallel_partition_threshold, 1000};
    const internal::scoped_setting<unsigned> on_any_machine_{internal::parallel_partition_workers_needed, 1};

    void SetUp() override { ASSERT_LT(task_runtime.begin, task_runtime.end) << "the task runtime's library not found"; }

    // Runs sort on a copy of input with allocation k failing; either the
    // failure came through, or the copy is sorted; either way it holds
    // input's records, no record lost or doubled.
    template <typename Sort>
    void survives_failure_at(std::uint64_t k, const records& input, const records& sorted, Sort sort) {
        records array = input;
        bool threw = false;
        try {
            const failing_allocation failure(k);
            sort(array);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        if (threw) {
            EXPECT_TRUE(test_records::sorted_by_key_then_value(array) == sorted)
                << "records lost or doubled after allocation " << k << " failed";
        } else {
            EXPECT_TRUE(array == sorted) << "not sorted after allocation " << k << " failed";
        }
    }

    // The allocations a sort of input makes when none fails.
    template <typename Sort>
    static std::uint64_t allocations_of(const records& input, Sort sort) {
        records array = input;
        const failing_allocation none(0);
        sort(array);
        return allocations.load();
    }

    // Every one of the first `every` allocations, which cover the first
    // steps, from the array and from the copies, and `spread` more spread
    // evenly over the rest.
    template <typename Sort>
    void expect_every_failure_survived(const records& input, const records& sorted, Sort sort,
                                       std::uint64_t every, std::uint64_t spread) {
        const std::uint64_t all = allocations_of(input, sort);
        ASSERT_GT(all, every);
        std::vector<std::uint64_t> table;
        for (std::uint64_t k = 1; k <= every; ++k) table.push_back(k);
        for (std::uint64_t i = 1; i <= spread; ++i) table.push_back(every + (all - every) * i / spread);
        for (const std::uint64_t k : table) survives_failure_at(k, input, sorted, sort);
    }
};

TEST_F(AllocationFailure, OneParallelStepGivesTheScansResultOrLeavesTheRecords) {
    // One step of 300000 records, its lesser and greater records left in
    // the array or in the copies: the step's every allocation fails in
    // turn.  A step that gives up must leave the records as it found them,
    // for the scan that then does the step.
    const records input = test_records::random_records(300000, 1, 100, 7);
    records by_scan = input;
    const internal::partition_bounds expected =
        internal::sequential_partition(by_scan, 0, by_scan.size() - 1, test_records::by_key);
    for (const bool parts_may_stay_in_copy : {false, true}) {
        auto step = [&](records& array) {
            internal::step_copies<gen::ITEM> copies(0, array.size());
            internal::step_io io{internal::records_at::array,
                                 parts_may_stay_in_copy ? internal::records_at::copy : internal::records_at::array};
            const internal::partition_bounds bounds =
                internal::partition(array, 0, array.size() - 1, test_records::by_key, copies, io);
            io.rest.run();
            EXPECT_EQ(bounds.lt, expected.lt);
            EXPECT_EQ(bounds.gt, expected.gt);
            internal::records_at at = bounds.parts;
            internal::bring_to_array(array, copies, 0, bounds.lt - 1, at);
            at = bounds.parts;
            internal::bring_to_array(array, copies, bounds.gt + 1, array.size() - 1, at);
        };
        const std::uint64_t all = allocations_of(input, step);
        for (std::uint64_t k = 1; k <= all + 1; ++k) {
            records array = input;
            {
                const failing_allocation failure(k);
                step(array);
            }
            EXPECT_EQ(std::memcmp(array.data(), by_scan.data(), input.size() * sizeof(gen::ITEM)), 0)
                << "allocation " << k << " of " << all << " failed, parts in copies: " << parts_may_stay_in_copy;
        }
    }
}

TEST_F(AllocationFailure, StableSortKeepsEveryRecord) {
    const records input = test_records::random_records(100000, 1, 100, 13);
    const records sorted = test_records::sorted_by_key_then_value(input);
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    // The device step's allocations are the SYCL runtime's, which may end
    // the program when one fails in a thread of its own: none fails there.
    auto device_step_allocates_freely = [](internal::stable_sort_stage done) {
        if (done == internal::stable_sort_stage::key_sort) armed.store(false);
        if (done == internal::stable_sort_stage::mark) armed.store(true);
    };
    expect_every_failure_survived(
        input, sorted,
        [&](records& array) {
            internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value,
                                           device_step_allocates_freely);
        },
        1200, 100);
}

}  // namespace
