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
#include <optional>
#include <string>
#include <thread>

#include <link.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <CL/sycl.hpp>

#include "failing_task_request.hpp"
#include "parallel_stable_sort.hpp"
#include "records.hpp"

namespace {

// While armed, counts allocations and throws std::bad_alloc at number
// fail_at (from 1).  Unarmed, new costs one relaxed load more than usual.
std::atomic<bool> armed{false};
std::atomic<bool> failing_allocations{false};  // while a failing_allocation lives
std::atomic<std::uint64_t> allocations{0};
std::uint64_t fail_at = 0;
std::size_t smallest_counted = 0;  // bytes: smaller allocations are neither counted nor failed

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

bool this_allocation_fails(std::size_t bytes, const void* caller) {
    if (!armed.load(std::memory_order_relaxed) || bytes < smallest_counted || !made_by_a_sort(caller)) return false;
    return allocations.fetch_add(1, std::memory_order_relaxed) + 1 == fail_at;
}

void* allocate(std::size_t bytes, const void* caller) {
    if (this_allocation_fails(bytes, caller)) throw std::bad_alloc();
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
        failing_allocations.store(true);
        armed.store(true);
    }
    ~failing_allocation() {
        armed.store(false);
        failing_allocations.store(false);
    }
    failing_allocation(const failing_allocation&) = delete;
    failing_allocation& operator=(const failing_allocation&) = delete;
};

// What fails: an allocation, or a request for a task through the seam, as
// the task runtime has no memory for it.
enum class failing { allocation, task_request };

const char* name_of(failing kind) { return kind == failing::allocation ? "allocation" : "task request"; }

// Arms the failure of point number k (0: none) of the kind for its lifetime.
class failure_point {
public:
    failure_point(failing kind, std::uint64_t k) {
        if (kind == failing::allocation) {
            allocation_.emplace(k);
        } else {
            task_request_.emplace(k);
        }
    }
    // The points of the kind met so far.
    std::uint64_t met() const {
        return allocation_ ? allocations.load() : test_tasks::failing_task_request::made();
    }

private:
    std::optional<failing_allocation> allocation_;
    std::optional<test_tasks::failing_task_request> task_request_;
};

// The points of the kind that a run of sort on a copy of input meets when
// none fails.
template <typename Sort>
std::uint64_t points_of(failing kind, const records& input, Sort sort) {
    records array = input;
    const failure_point none(kind, 0);
    sort(array);
    return none.met();
}

// The multiset of records, as one figure per side: two sums of mixed bits.
struct record_fingerprint {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    std::uint64_t mixed_sum = 0;

    bool operator==(const record_fingerprint& other) const {
        return count == other.count && sum == other.sum && mixed_sum == other.mixed_sum;
    }
};

std::uint64_t mixed(std::uint64_t bits) {
    bits += 0x9e3779b97f4a7c15;
    bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9;
    bits = (bits ^ (bits >> 27)) * 0x94d049bb133111eb;
    return bits ^ (bits >> 31);
}

record_fingerprint fingerprint_of(const records& array) {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, array.size()), record_fingerprint{},
        [&array](const tbb::blocked_range<std::size_t>& range, record_fingerprint print) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                const std::uint64_t bits = std::uint64_t{array[i].key} << 16 | array[i].value;
                ++print.count;
                print.sum += mixed(bits);
                print.mixed_sum += mixed(bits ^ 0x5bd1e995);
            }
            return print;
        },
        [](record_fingerprint a, const record_fingerprint& b) {
            a.count += b.count;
            a.sum += b.sum;
            a.mixed_sum += b.mixed_sum;
            return a;
        });
}

// Runs sort on a copy of input with point k of the kind failing; either
// the failure came through as std::bad_alloc, or the copy is sorted; either
// way it holds input's records, no record lost or doubled.
template <typename Sort>
void survives_failure_at(failing kind, std::uint64_t k, const records& input, const record_fingerprint& expected,
                         Sort sort) {
    records array = input;
    bool threw = false;
    try {
        const failure_point failure(kind, k);
        sort(array);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    EXPECT_TRUE(fingerprint_of(array) == expected) << "records lost or doubled after " << name_of(kind) << ' ' << k
                                                   << " failed";
    if (!threw) {
        EXPECT_TRUE(std::is_sorted(array.begin(), array.end(), record_order::by_key_then_value))
            << "not sorted after " << name_of(kind) << ' ' << k << " failed";
    }
}

// Every one of the first `every` points of the kind, and `spread` more
// spread evenly over the rest.
template <typename Sort>
void expect_every_failure_survived(failing kind, const records& input, Sort sort, std::uint64_t every,
                                   std::uint64_t spread) {
    const std::uint64_t all = points_of(kind, input, sort);
    ASSERT_GT(all, every) << name_of(kind);
    const record_fingerprint expected = fingerprint_of(input);
    std::vector<std::uint64_t> table;
    for (std::uint64_t k = 1; k <= every; ++k) table.push_back(k);
    for (std::uint64_t i = 1; i <= spread; ++i) table.push_back(every + (all - every) * i / spread);
    for (const std::uint64_t k : table) survives_failure_at(kind, k, input, expected, sort);
}

// The device step's allocations are the SYCL runtime's, which may end the
// program when one fails in a thread of its own: none fails there.  Where
// no allocation is to fail, as while requests for tasks fail, the stages
// after it arm none: armed there, the count left by the last failing
// allocation went on, and could reach its failing number in a later sort
// or in an allocation of the test itself.
void device_step_allocates_freely(internal::stable_sort_stage done) {
    if (done == internal::stable_sort_stage::key_sort) armed.store(false);
    if (done == internal::stable_sort_stage::mark) armed.store(failing_allocations.load());
}

// The parallel step taken from ranges of a thousand records on one thread
// up, and beside other ranges with any unit, so that the sorts below take
// it at every level; never for idle cores, so that every run of a sort
// takes the same steps and its k-th allocation is the same one.
class AllocationFailure : public ::testing::Test {
protected:
    const internal::scoped_setting<std::uint64_t> small_ranges_step_{internal::parallel_partition_threshold, 1000};
    const internal::scoped_setting<unsigned> on_any_machine_{internal::parallel_partition_workers_needed, 1};
    const internal::scoped_setting<bool> beside_others_{internal::parallel_partition_crowded_share_in_force, false};
    const internal::scoped_setting<bool> same_steps_{internal::idle_cores_step_in_force, false};

    void SetUp() override { ASSERT_LT(task_runtime.begin, task_runtime.end) << "the task runtime's library not found"; }
};

TEST_F(AllocationFailure, OneParallelStepGivesTheScansResultOrLeavesTheRecords) {
    // One step of 300000 records, its lesser and greater records left in
    // the array or in the copies: the step's every allocation, and every
    // request for a task, fails in turn.  A step that gives up must leave
    // the records as it found them, for the scan that then does the step.
    const records input = test_records::random_records(300000, 1, 100, 7);
    records by_scan = input;
    const internal::partition_bounds expected =
        internal::sequential_partition(by_scan, 0, by_scan.size() - 1, test_records::by_key);
    for (const failing kind : {failing::allocation, failing::task_request}) {
        for (const bool parts_may_stay_in_copy : {false, true}) {
            auto step = [&](records& array) {
                internal::step_copies<gen::ITEM> copies(0, array.size());
                internal::step_io io{internal::records_at::array, parts_may_stay_in_copy ? internal::records_at::copy
                                                                                         : internal::records_at::array};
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
            const std::uint64_t all = points_of(kind, input, step);
            for (std::uint64_t k = 1; k <= all + 1; ++k) {
                records array = input;
                {
                    const failure_point failure(kind, k);
                    step(array);
                }
                EXPECT_EQ(std::memcmp(array.data(), by_scan.data(), input.size() * sizeof(gen::ITEM)), 0)
                    << name_of(kind) << ' ' << k << " of " << all
                    << " failed, parts in copies: " << parts_may_stay_in_copy;
            }
        }
    }
}

TEST_F(AllocationFailure, CopiesThatCannotBeTakenKeepNoGrant) {
    // The copies' allocation fails, or the first task of the touching of
    // their pages: no copies, and their grant given back.
    constexpr std::size_t count = 1 << 22;
    smallest_counted = count * sizeof(gen::ITEM);
    for (const failing kind : {failing::allocation, failing::task_request}) {
        internal::step_copies<gen::ITEM> copies(0, count);
        {
            const failure_point first(kind, 1);
            EXPECT_EQ(copies.at(0), nullptr) << name_of(kind);
        }
        EXPECT_EQ(internal::detail::granted_buffer_bytes.load(), 0u) << name_of(kind);
    }
    smallest_counted = 0;
}

TEST_F(AllocationFailure, KeptCopiesThatCannotGrowAreGivenBack) {
    // Copies kept with half their pages resident, taken for all of them:
    // the first task of touching the rest fails, so nothing is taken, the
    // grant for the rest is given back, and so is the block.
    constexpr std::size_t count = 1 << 22;
    internal::release_kept_copies();
    { ASSERT_NE(internal::step_copies<gen::ITEM>(0, count, true).at(0), nullptr); }
    { ASSERT_NE(internal::step_copies<gen::ITEM>(0, count / 2, true).at(0), nullptr); }
    ASSERT_EQ(internal::kept_copies_bytes(), count / 2 * sizeof(gen::ITEM));
    internal::step_copies<gen::ITEM> copies(0, count, true);
    {
        const failure_point first(failing::task_request, 1);
        EXPECT_EQ(copies.at(0), nullptr);
    }
    EXPECT_EQ(internal::detail::granted_buffer_bytes.load(), 0u);
    EXPECT_EQ(internal::kept_copies_bytes(), 0u);
}

TEST_F(AllocationFailure, StableSortKeepsEveryRecord) {
    const records input = test_records::random_records(100000, 1, 100, 13);
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    auto sort = [&](records& array) {
        internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value,
                                       device_step_allocates_freely);
    };
    expect_every_failure_survived(failing::allocation, input, sort, 1200, 100);
    expect_every_failure_survived(failing::task_request, input, sort, 400, 100);
    // Keys over 30,000 values, a run start every few records: the copies
    // give back their pages beside them before the marking, in parallel.
    const records dense = test_records::random_records(100000, 0, 29999, 37);
    expect_every_failure_survived(failing::task_request, dense, sort, 400, 100);
}

TEST(LargeAllocationFailure, StableSortOfMillionsKeepsEveryRecord) {
    // Forty million records, the step's rule as it is, but that idle cores
    // take no step, on at least eight threads, however few cores: the
    // parallel step runs at the top levels with many chunks on every
    // thread, and backs long enough to be sorted out in pieces.
    // Allocations of 4 KiB or more, and requests for tasks, fail at points
    // spread over the whole sort, the same in every run.
    ASSERT_LT(task_runtime.begin, task_runtime.end) << "the task runtime's library not found";
    const internal::scoped_setting same_steps(internal::idle_cores_step_in_force, false);
    const unsigned threads = std::max(8u, std::thread::hardware_concurrency());
    const tbb::global_control allowed(tbb::global_control::max_allowed_parallelism, threads);
    tbb::task_arena arena(static_cast<int>(threads));
    const records input = test_records::random_records(40'000'000, 1, 100, 21);
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    auto sort = [&](records& array) {
        arena.execute([&] {
            internal::parallel_stable_sort(array, device_queue, test_records::by_key, test_records::by_value,
                                           device_step_allocates_freely);
        });
    };
    smallest_counted = 4096;
    expect_every_failure_survived(failing::allocation, input, sort, 0, 32);
    smallest_counted = 0;
    expect_every_failure_survived(failing::task_request, input, sort, 0, 32);
}

}  // namespace
