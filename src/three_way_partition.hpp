// The three-way partitioning step of the quicksort: the classifier, the
// sequential scan with its two loops, the parallel step that computes the
// scan's result on many cores, and the rule that chooses between them.
#ifndef TESSALOOM_THREE_WAY_PARTITION_HPP
#define TESSALOOM_THREE_WAY_PARTITION_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "available_memory.hpp"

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

namespace internal {

// Where a record stands relative to the pivot; the values index counters.
enum class scan_class : std::uint8_t { less = 0, equivalent = 1, greater = 2 };

// The one classifier of both partitioning paths.  Both comparisons are made:
// for a strict weak ordering at most one of them holds, and with both at
// hand the class is computed without a branch, which on random data the
// processor would mispredict every other time.
template <typename Record, typename Compare>
scan_class classify(const Record& item, const Record& pivot, Compare& comp) {
    const bool less = comp(item, pivot);
    const bool greater = comp(pivot, item);
    return static_cast<scan_class>(1 - static_cast<int>(less) + static_cast<int>(greater));
}

// Where the records of a range are: in the array, or in a copy that a
// parallel step wrote, at the same offsets.  Steps that alternate between
// the two save the pass that would copy the range before each of them.
enum class records_at : std::uint8_t { array, copy };

// Outcome of one partitioning step of [low, high]: [low, lt) holds the
// records less than the pivot, [lt, gt] those equivalent to it, (gt, high]
// the greater ones; the lesser and the greater ones where parts says, the
// equivalent ones always in the array.
struct partition_bounds {
    std::uint64_t lt;
    std::uint64_t gt;
    bool less_found;
    bool greater_found;
    records_at parts = records_at::array;

    // Whether the step of [low, high] left lesser records in [low, lt), and
    // greater ones in (gt, high], to sort further.
    bool lesser_part(std::uint64_t low) const { return lt != low && less_found; }
    bool greater_part(std::uint64_t high) const { return gt != high && greater_found; }
};

namespace detail {

// Number of records of each class.
struct class_counts {
    std::uint64_t less = 0;
    std::uint64_t equivalent = 0;
    std::uint64_t greater = 0;

    void add(scan_class c) {
        // Branch-free: one of the three gains 1.
        const auto k = static_cast<std::uint64_t>(c);
        less += k == 0;
        equivalent += k == 1;
        greater += k == 2;
    }
    std::uint64_t not_greater() const { return less + equivalent; }
    std::uint64_t all() const { return less + equivalent + greater; }
    class_counts& operator+=(const class_counts& other) {
        less += other.less;
        equivalent += other.equivalent;
        greater += other.greater;
        return *this;
    }
};

// The class counts of the blocks of a range.
using block_counts = std::vector<class_counts>;

// Classes of about `samples` records spread evenly over records[1..count),
// the positions a step around the pivot records[0] examines.
template <typename Record, typename Compare>
class_counts sample_classes(const Record* records, std::uint64_t count, Compare& comp, std::uint64_t samples) {
    const std::uint64_t stride = std::max<std::uint64_t>(1, (count - 1) / samples);
    class_counts counts;
    for (std::uint64_t p = 1; p < count; p += stride) counts.add(classify(records[p], records[0], comp));
    return counts;
}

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
// on it, which on records of mixed classes is mispredicted about every other
// time.  On x86-64 a conditional move in an asm statement, one instruction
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

// The scan of sequential_partition without a branch on the records: the same
// exchanges in the same order, as long as at least four unexamined positions
// remain.  Where the scan branches three ways on every record, and on random
// data mispredicts about every other one, this loop makes all three moves
// with selections that do not branch (pick): exchanging with lt, with gt or
// with the record itself.  The next record to examine is either the one after i or
// the one at gt; both, and the one after each, are loaded ahead, so the loop
// waits on no load.  A step writes only at lt, i and its partner, none of
// them a record loaded ahead while i and gt are two or more apart.
// Measured on one thread, random keys and a pivot in the middle: 2.5-3.8 ns
// a record against the branching loop's 5.4-7; with the partner, too,
// picked by conditional moves rather than masks, 2.55 ns (g++ 12) and
// 2.2-2.35 (clang 16) against 2.85 and 2.5 (best of five, 20M records).
template <typename Record, typename Compare>
void scan_without_branches(Record* data, const Record& pivot, Compare& comp, std::uint64_t& lt_io,
                           std::uint64_t& i_io, std::uint64_t& gt_io) {
    using bits = record_bits<Record>;
    auto load = [data](std::uint64_t place) {
        bits value;
        std::memcpy(&value, data + place, sizeof value);
        return value;
    };
    auto store = [data](std::uint64_t place, bits value) { std::memcpy(data + place, &value, sizeof value); };
    auto as_record = [](bits value) {
        Record item;
        std::memcpy(&item, &value, sizeof item);
        return item;
    };

    // Three apart at the start of a step, i and gt are at least two apart
    // after it, so the records loaded ahead, the step's last loads included,
    // lie within [i, gt].
    constexpr std::uint64_t reserve = 3;
    std::uint64_t lt = lt_io;
    std::uint64_t i = i_io;
    std::uint64_t gt = gt_io;
    if (gt < i + reserve) return;
    bits item = load(i);
    bits front_next = load(i + 1);
    bits front_after = load(i + 2);
    bits back_next = load(gt);
    bits back_after = load(gt - 1);
    // Invariant: data[i] holds item, front_next and front_after the records
    // at i + 1 and i + 2, back_next and back_after those at gt and gt - 1.
    while (gt - i >= reserve) {
        const Record record = as_record(item);
        const bool less = comp(record, pivot);
        const bool greater = comp(pivot, record);
        // less: exchange with lt; greater: with gt; equivalent: with itself.
        const std::uint64_t partner = pick(less, lt, pick(greater, gt, i));
        store(i, pick(less, load(lt), pick(greater, back_next, item)));
        store(partner, item);
        lt += less;
        i += !greater;
        gt -= greater;
        item = pick(greater, back_next, front_next);
        front_next = pick(greater, front_next, front_after);
        back_next = pick(greater, back_after, back_next);
        front_after = load(i + 2);
        back_after = load(gt - 1);
    }
    lt_io = lt;
    i_io = i;
    gt_io = gt;
}

// Ranges of at least this many records are sampled before the scan, at a
// cost of about 1%, to choose between its two loops.
constexpr std::uint64_t scan_sampling_min_records = 4096;
constexpr std::uint64_t scan_samples = 64;

// Whether one class holds at least 85% of the sampled records of a range of
// at least scan_sampling_min_records.  The branching loop then mispredicts
// seldom and beats the branch-free one, which costs the same for any mix.
// Measured on one thread, 20M records, 100 keys: 3.1-3.5 ns a record for the
// branch-free loop; the branching one took 3.6 ns with 69-70% of the records
// in one class, 3.0 with 74-75%, 2.6 with 79-80%, 1.5-1.7 with 89-90% and
// 1.0 with 96%.  Between 75% and 85% the gain is within the noise of these
// shared machines, and 78% made the clang build's scan-only key sort
// slower than the g++ build's, so the threshold stays at 85%.
template <typename Container, typename Compare>
bool one_class_dominates(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp) {
    if (high - low + 1 < scan_sampling_min_records) return false;
    const class_counts counts = sample_classes(&array[low], high - low + 1, comp, scan_samples);
    const std::uint64_t largest = std::max({counts.less, counts.equivalent, counts.greater});
    return largest * 100 >= counts.all() * 85;
}

}  // namespace detail

using detail::block_counts;

// The three-way scan of the closed range [low, high], low < high, around the
// pivot array[low].  Lesser records are swapped to the front, greater ones to
// the back; the record brought in from the back is examined next.  Records
// that move as plain bits go through the branch-free form of the loop until
// the last few positions, unless one class is found to dominate the range.
template <typename Container, typename Compare>
partition_bounds sequential_partition(Container& array, std::uint64_t low, std::uint64_t high,
                                      Compare comp) {
    using record = typename Container::value_type;
    const record pivot = array[low];
    record* const data = &array[0];
    std::uint64_t lt = low;
    std::uint64_t i = low + 1;
    std::uint64_t gt = high;
    if constexpr (detail::moves_as_bits<record>) {
        if (!detail::one_class_dominates(array, low, high, comp)) {
            detail::scan_without_branches(data, pivot, comp, lt, i, gt);
        }
    }
    // Invariant: [low, lt) < pivot, [lt, i) ~ pivot, (gt, high] > pivot.
    // One branch per comparison, taken in the scan's own order: where this
    // loop runs, one class dominates and the branches are well predicted.
    // The record is compared from a local copy and exchanged with swap: so
    // written, g++ 12 and clang 16 both make it 1.0-1.6 ns a record at 90%
    // or more of one class.  (With a switch on classify's class clang was a
    // quarter slower; with the exchange written out as two stores g++ was.)
    while (i <= gt) {
        const record item = data[i];
        if (comp(item, pivot)) {
            std::swap(data[lt], data[i]);
            ++lt;
            ++i;
        } else if (comp(pivot, item)) {
            // The record brought in from gt is unexamined: i stays.
            std::swap(data[i], data[gt]);
            --gt;
        } else {
            ++i;
        }
    }
    return partition_bounds{lt, gt, lt > low, gt < high};
}

// Ranges of at least this many records (8Mi) are partitioned by
// parallel_partition.  Below it the scan's single pass costs about as much as
// the parallel version's extra passes, and the quicksort's own tasks already
// keep the cores busy.  Measured on the key sort of 100M generated records,
// 15 cores: thresholds from 2Mi to 16Mi records were within noise of each
// other, 1Mi was slower; ranges of 256Ki records partition 4x slower in
// parallel than by the scan.
constexpr std::uint64_t parallel_partition_min_records = std::uint64_t{1} << 23;

// A range is partitioned in parallel only when it also holds at least this
// share (1/8) of the whole array, or 1/w with w workers where there are more
// than 8 (see parallel_step_pays).  Smaller ranges are sorted side by side
// with enough others to keep the cores busy, where the scan's single pass is
// the cheaper way: on 1G generated records, 15 cores, the stable sort took
// 10.5-10.9 s with 1/8, 11.5-11.8 s with 1/16 or 1/32, 13.4 s with 1/4 and
// 12.5-15.0 s with no such limit (the run sorts, about 10M records each,
// then all partitioned in parallel at once).  Rechecked once the scan had
// lost its branches, key sort of 1G records: 5.0-5.9 s with 1/8, 6.2-7.8 s
// with 1/4, 7.2 s with 1/2.  Rechecked with the step that copies while it
// counts and walks straight into the array, key sort of 200M records, best
// of 3 in four alternating rounds: 753-830 ms with 1/8, 764-878 with 1/16,
// 717-890 with 1/32, all within noise; and with 8 threads on 100M, 1/8,
// 1/4 and 1/2 were within noise of each other and of the scan alone.
// Rechecked once the step's waits were isolated and its plan cheap, key
// sort, three alternating rounds: 1G records 3977-4896 ms with 1/8,
// 3785-4716 with 1/16; 200M, four rounds, 731-839 against 780-873.  Once
// the steps alternated between array and copy and counted with narrow
// counters, the scans of ranges just below 1/8 made the key sort's last
// tenth a chain of scans on one thread.  Key sort, alternating rounds, 15
// threads: 200M 545-671 ms with 1/8, 502-571 with 1/16, 507-564 with 1/32;
// 1G 2709-3038 with 1/8, 2601-2821 with 1/16, 2740-3034 with 1/32.  With 4
// and 8 threads, 100M, 1/16 was slower: 633-750 and 384-424 ms with 1/8,
// 700-754 and 395-451 with 1/16.  Hence 1/8 with up to 8 workers, 1/w above.
constexpr std::uint64_t parallel_partition_min_share = 8;

// Records per block whose classes the parallel partition counts as it
// copies: few enough that finding where a chunk's segments start in the
// back, which counts within one block, stays cheap; many enough that the
// counts are a small fraction of the range.  With blocks of 64Ki records,
// which were also the walk's chunks, that search read half of the back
// again: 20-58 ms of a step of 1G records against 1-12 for the rest of the
// plan.
constexpr std::uint64_t parallel_partition_block = std::uint64_t{1} << 12;

// The walk's chunks of the front hold at most this many blocks: enough
// records that a chunk's bookkeeping is negligible, few enough to balance
// the work.
constexpr std::uint64_t walk_chunk_blocks = 16;

// The threshold in force: parallel_partition_min_records, or another value
// for tests and for the benchmark's sequential-scan comparison (the largest
// value switches the parallel partition off).
inline std::atomic<std::uint64_t> parallel_partition_threshold{parallel_partition_min_records};

// The parallel step runs only where the task arena has at least this many
// threads.  It reads every record twice where the scan reads it once, which
// only otherwise idle cores repay, and with few threads the quicksort keeps
// them all busy after its first step or two.  While the step still copied
// its range first, it gained nothing below 8 threads: key sort of 100M
// generated records, alternating rounds, 1341-1506 ms with the step against
// 1403-1437 without with 4 threads, 2148-2422 against 1664-1710 with 2.
// Since the steps alternate between the array and the copy: with 4 threads
// 758-838 against 852-870, and on 200M 1530-1784 against 1897-2009; with 3
// threads 979-991 against 893-926, with 2 1387-1500 against 1008-1009.
constexpr unsigned parallel_partition_min_workers = 4;

// The worker count in force: parallel_partition_min_workers, or another
// value for tests, which run on machines of any size.
inline std::atomic<unsigned> parallel_partition_workers_needed{parallel_partition_min_workers};

// Threads the parallel step can count on: the arena's, within the limit a
// tbb::global_control sets.
inline unsigned partition_workers() {
    const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<unsigned>(std::min(arena, allowed));
}

// Whether a range of count records of an array of array_size is large
// enough for the parallel step: at least parallel_partition_threshold
// records and 1/parallel_partition_min_share of the array, or 1/w with w
// workers where that is less, with enough workers to run it.
inline bool large_enough_to_step(std::uint64_t count, std::uint64_t array_size) {
    const unsigned workers = partition_workers();
    const std::uint64_t share = std::max<std::uint64_t>(parallel_partition_min_share, workers);
    return count >= parallel_partition_threshold.load(std::memory_order_relaxed) && count * share >= array_size &&
           workers >= parallel_partition_workers_needed.load(std::memory_order_relaxed);
}

// Says how much memory the process can still use.  Tests put a small
// figure here to see the steps that need memory stand back.
inline std::atomic<std::uint64_t (*)()> memory_available_to_buffers{&available_memory};

namespace detail {

// Bytes held by the buffer grants alive now.  Their pages may not be
// touched yet, so the available memory does not show them all.
inline std::atomic<std::uint64_t> granted_buffer_bytes{0};

// The right to allocate a buffer of some bytes, given only while what the
// process can still use holds it beside the other grants alive, and given
// back when the grant ends.  Steps that run at once thus never together
// take more than there is, and none drives the process into the kernel's
// out-of-memory killer.
class buffer_grant {
public:
    explicit buffer_grant(std::uint64_t bytes) : bytes_(bytes) {
        const std::uint64_t available = memory_available_to_buffers.load()();
        std::uint64_t held = granted_buffer_bytes.load();
        do {
            if (held > available || bytes > available - held) {
                bytes_ = 0;
                return;
            }
        } while (!granted_buffer_bytes.compare_exchange_weak(held, held + bytes));
        granted_ = true;
    }
    ~buffer_grant() {
        if (granted_) granted_buffer_bytes.fetch_sub(bytes_);
    }
    buffer_grant(const buffer_grant&) = delete;
    buffer_grant& operator=(const buffer_grant&) = delete;

    explicit operator bool() const { return granted_; }

private:
    std::uint64_t bytes_;
    bool granted_ = false;
};

// Asks for transparent huge pages on the whole 2 MiB-aligned part of a block,
// so that first touches of a large buffer fault 2 MiB at a time.  A hint
// only: if it fails, nothing changes.
inline void advise_huge_pages(void* storage, std::size_t bytes) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Runs work, which starts parallel work of its own, so that cancelling the
// task group around it cannot cut that work short.  A part of the quicksort
// that throws cancels its siblings' groups, and a parallel loop cancelled
// there would return, as if done, with some of a step's records moved and
// others not.  work's own exceptions come through.  Isolated, too: a thread
// that waits inside work takes only work's tasks, not another part of the
// sort, a scan of millions of records or a whole subtree, which would hold
// work up until that was done.
template <typename Work>
void run_whole(const Work& work) {
    tbb::task_group_context own(tbb::task_group_context::isolated);
    tbb::task_group whole(own);
    whole.run_and_wait([&work] { tbb::this_task_arena::isolate(work); });
}

// The records equivalent to the pivot, as the scan keeps them: a queue in
// [lt, i) that an equivalent record joins at its back, and from which a
// lesser record moves the front record to the back.  Read as a tape, with
// the array's place low + t as tape place t: tape place 0 holds the pivot,
// and each record that is not greater, in examined order, writes the next
// place, an equivalent record itself, a lesser one a copy of the record one
// queue length earlier.  The queue is the last places written.  Cut the
// tape at the equivalent records: in stretch k, which begins with the k-th
// of them (the pivot is the 0th) and runs up to the next, the queue holds
// k + 1 records, and every other place copies the one k + 1 earlier.  Only
// the last k + 1 places of a stretch are ever read again, and they are the
// k + 1 places before it, rotated.  The stretches are resolved in tiles of
// consecutive stretches, each on one thread, in a pipeline: a tile is handed
// to a task as soon as the places it reads outside itself are written, so
// that more tiles run side by side the longer the queue grows, and no thread
// waits for a tile.  Places are kept in a ring of twice the final queue
// length, which holds every place that can still be read.
template <typename Record>
class equivalent_tape {
public:
    // queue_length: the final queue's, 1 + the number of equivalent records;
    // tape_end: the number of places, 1 + the records that are not greater;
    // tile_places: the places a tile holds at least, unless it is the last.
    // All the memory the tape needs is taken here.
    equivalent_tape(std::uint64_t queue_length, std::uint64_t tape_end,
                    std::uint64_t tile_places = default_tile_places)
        : length_(queue_length), ring_size_(2 * queue_length), end_(tape_end), tile_places_(tile_places),
          max_tiles_(tiles_at_most(queue_length, tape_end, tile_places)),
          push_at_(new std::uint64_t[queue_length]), pushed_(new Record[queue_length]),
          ring_(new Record[2 * queue_length]), rotated_(new Record[queue_length]),
          first_stretch_(new std::uint64_t[max_tiles_ + 1]), finished_(new std::atomic<bool>[max_tiles_]) {}

    // The memory a tape of these arguments takes.
    static std::uint64_t bytes(std::uint64_t queue_length, std::uint64_t tape_end,
                               std::uint64_t tile_places = default_tile_places) {
        const std::uint64_t tiles = tiles_at_most(queue_length, tape_end, tile_places);
        return queue_length * (sizeof(std::uint64_t) + 4 * sizeof(Record)) + (tiles + 1) * sizeof(std::uint64_t) +
               tiles * sizeof(std::atomic<bool>);
    }

    // To be filled before copy_queue_to: push_at()[k] and pushed()[k], k <
    // queue_length, the place and the record of the k-th equivalent record,
    // push_at()[0] = 0 for the pivot.
    std::uint64_t* push_at() { return push_at_.get(); }
    Record* pushed() { return pushed_.get(); }

    // Resolves every stretch and writes the final queue, front first, to out.
    // Run whole: the tape's memory stays taken until the queue is out.  It
    // cannot fail, as the queue's records are nowhere else: where the task
    // runtime has no memory for the pipeline, this thread resolves the tape
    // alone, from its start, which writes every place again.
    void copy_queue_to(Record* out) noexcept {
        const std::size_t tiles = cut_tiles();
        try {
            run_whole([this, tiles] { resolve_tiles(tiles); });
        } catch (...) {
            resolve_stretches(0, length_);
        }
        copy_out(end_ - length_, length_, out);
    }

private:
    // Places per tile: enough that a tile's bookkeeping is negligible, few
    // enough that tiles run side by side early in the tape.
    static constexpr std::uint64_t default_tile_places = 1 << 14;

    static std::uint64_t tiles_at_most(std::uint64_t queue_length, std::uint64_t tape_end,
                                       std::uint64_t tile_places) {
        return std::min(queue_length, tape_end / tile_places + 1);
    }

    std::uint64_t stretch_end(std::uint64_t k) const { return k + 1 < length_ ? push_at_[k + 1] : end_; }
    // Stretch k copies from no place at or after this one, unless it
    // rotates: has more places after its push than its queue holds.
    std::uint64_t reads_before(std::uint64_t k) const { return stretch_end(k) - (k + 1); }
    bool rotates(std::uint64_t k) const { return stretch_end(k) - push_at_[k] - 1 > k + 1; }

    // Writes the first stretch of every tile to first_stretch_, then
    // length_, and returns the number of tiles: each tile holds the fewest
    // stretches that make tile_places places, so there are at most
    // max_tiles_.
    std::size_t cut_tiles() {
        const std::uint64_t* const push_at = push_at_.get();
        std::size_t tiles = 0;
        first_stretch_[0] = 0;
        while (first_stretch_[tiles] < length_) {
            const std::uint64_t k = first_stretch_[tiles];
            const std::uint64_t* after =
                std::lower_bound(push_at + k + 1, push_at + length_, push_at[k] + tile_places_);
            first_stretch_[++tiles] = static_cast<std::uint64_t>(after - push_at);
        }
        return tiles;
    }

    // The places before this one must be written before tile j is
    // resolved: all that it reads outside itself.  Its stretches read no
    // place at or after reads_before of its last, which grows with k; where
    // they read among themselves, in their own order, they wait for every
    // place before them.
    std::uint64_t tile_needs(std::size_t j) const {
        return std::min(push_at_[first_stretch_[j]], reads_before(first_stretch_[j + 1] - 1));
    }

    // The places before this one are written: those of the finished prefix
    // of the tiles.
    std::uint64_t written_places() const {
        const std::size_t prefix = finished_prefix_.load();
        return prefix < tiles_ ? push_at_[first_stretch_[prefix]] : end_;
    }

    // The pipeline: tile 0 on this thread, every other tile in a task of its
    // own or on the thread that made it ready, once the places it reads are
    // written.  Nothing is written to a ring slot whose place a tile not yet
    // finished still reads: the places written run at most one queue length
    // ahead of the finished ones, and tiles read at most one queue length
    // back.  Only tiles that read among themselves use rotated_, and those
    // start only once every tile before them is finished.
    void resolve_tiles(std::size_t tiles) {
        tiles_ = tiles;
        for (std::size_t j = 0; j < tiles; ++j) finished_[j].store(false, std::memory_order_relaxed);
        finished_prefix_.store(0);
        started_.store(1);
        tbb::task_group pipeline;
        run_tiles(0, 1, pipeline);
        pipeline.wait();
    }

    // Resolves the tiles [first, last), which can start, on this thread, and
    // then those that finishing them made ready and that were left to it.
    void run_tiles(std::size_t first, std::size_t last, tbb::task_group& pipeline) {
        while (first < last) {
            resolve_stretches(first_stretch_[first], first_stretch_[first + 1]);
            finish(first);
            if (++first == last) std::tie(first, last) = start_ready_tiles(pipeline);
        }
    }

    // Takes the tiles not yet started that can start now, hands all but the
    // last to tasks of pipeline, and returns those left to this thread: the
    // last, and the ones after a task that could not be had.
    std::pair<std::size_t, std::size_t> start_ready_tiles(tbb::task_group& pipeline) {
        const std::uint64_t written = written_places();
        std::size_t begin = started_.load();
        std::size_t end;
        do {
            end = begin;
            while (end < tiles_ && tile_needs(end) <= written) ++end;
        } while (end > begin && !started_.compare_exchange_weak(begin, end));
        std::size_t kept = begin;
        try {
            for (; kept + 1 < end; ++kept) {
                pipeline.run([this, &pipeline, kept] { run_tiles(kept, kept + 1, pipeline); });
            }
        } catch (const std::bad_alloc&) {
            // No task to be had: this thread resolves the rest itself.
        }
        return {kept, end};
    }

    // Marks tile j finished and moves the finished prefix past every
    // finished tile.  Sequentially consistent: a thread that marks its tile
    // finished and then reads an old prefix, while another moves the prefix
    // up to that tile and reads it unfinished, would leave the prefix stuck
    // below tiles that are done, and their successors never started.
    void finish(std::size_t j) {
        finished_[j].store(true);
        std::size_t prefix = finished_prefix_.load();
        while (prefix < tiles_ && finished_[prefix].load()) {
            if (finished_prefix_.compare_exchange_weak(prefix, prefix + 1)) ++prefix;
        }
    }

    // Every stretch's push and copies, in order.  The ring slot is followed
    // from place to place rather than computed by a division: on random
    // keys a stretch holds only a dozen places, and a division per stretch
    // cost more than its copies.
    void resolve_stretches(std::uint64_t first, std::uint64_t last) {
        std::uint64_t at = push_at_[first] % ring_size_;  // the slot of stretch k's push
        for (std::uint64_t k = first; k < last; ++k) {
            ring_[at] = pushed_[k];
            const std::uint64_t copies = stretch_end(k) - push_at_[k] - 1;
            if (rotates(k)) {
                rotate_in(k);
                at = stretch_end(k) % ring_size_;
            } else {
                copy_back(at, k + 1, copies);
                at = wrapped(at + copies + 1);
            }
        }
    }

    // The places after the push of a stretch that rotates: only its last
    // k + 1, the k + 1 before it rotated, through a buffer, since in the ring
    // the two may share slots.
    void rotate_in(std::uint64_t k) {
        const std::uint64_t queue = k + 1;
        const std::uint64_t begin = push_at_[k] + 1;
        const std::uint64_t end = stretch_end(k);
        const std::uint64_t turn = (end - begin) % queue;
        copy_out(begin - queue + turn, queue - turn, rotated_.get());
        copy_out(begin - queue, turn, rotated_.get() + (queue - turn));
        copy_in(rotated_.get(), end - queue, queue);
    }

    // A slot number plus less than the ring's size, brought back into it.
    std::uint64_t wrapped(std::uint64_t slot) const { return slot >= ring_size_ ? slot - ring_size_ : slot; }

    // The count places after the one in slot at, each a copy of the place
    // queue earlier, queue at most the final queue length and count at most
    // queue, so the places copied from are all written before: in at most
    // three pieces that do not wrap.  Copied place by place, a stretch of a
    // 100M-record step cost 107-112 ms on one thread, pivot key 95 of 100,
    // against 32-34 in pieces; the same with key 5, where stretches are short.
    void copy_back(std::uint64_t at, std::uint64_t queue, std::uint64_t count) {
        std::uint64_t to = wrapped(at + 1);
        std::uint64_t from = wrapped(to + ring_size_ - queue);
        while (count > 0) {
            const std::uint64_t piece = std::min({count, ring_size_ - to, ring_size_ - from});
            std::copy(&ring_[from], &ring_[from] + piece, &ring_[to]);
            count -= piece;
            to = wrapped(to + piece);
            from = wrapped(from + piece);
        }
    }

    // Calls piece(slot, done, length) for the ring slots of the places
    // [place, place + count), in pieces that do not wrap around the ring;
    // done counts the places before the piece.
    template <typename Piece>
    void in_pieces(std::uint64_t place, std::uint64_t count, Piece piece) const {
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t slot = (place + done) % ring_size_;
            const std::uint64_t length = std::min(count - done, ring_size_ - slot);
            piece(slot, done, length);
            done += length;
        }
    }
    void copy_out(std::uint64_t from, std::uint64_t count, Record* out) const {
        in_pieces(from, count, [&](std::uint64_t slot, std::uint64_t done, std::uint64_t length) {
            std::copy(&ring_[slot], &ring_[slot] + length, out + done);
        });
    }
    void copy_in(const Record* in, std::uint64_t to, std::uint64_t count) {
        in_pieces(to, count, [&](std::uint64_t slot, std::uint64_t done, std::uint64_t length) {
            std::copy(in + done, in + done + length, &ring_[slot]);
        });
    }

    std::uint64_t length_;
    std::uint64_t ring_size_;
    std::uint64_t end_;
    std::uint64_t tile_places_;
    std::uint64_t max_tiles_;
    std::unique_ptr<std::uint64_t[]> push_at_;
    std::unique_ptr<Record[]> pushed_;
    std::unique_ptr<Record[]> ring_;
    std::unique_ptr<Record[]> rotated_;
    std::unique_ptr<std::uint64_t[]> first_stretch_;
    std::unique_ptr<std::atomic<bool>[]> finished_;
    std::size_t tiles_ = 0;
    std::atomic<std::size_t> started_{0};          // tiles [0, started_) are taken
    std::atomic<std::size_t> finished_prefix_{0};  // tiles [0, finished_prefix_) are finished
};

// One parallel partitioning step of [low, high] around the pivot
// array[low], low < high, and the layout it works in: the examined
// positions low+1..high cut into blocks for counting and, up to the place
// where the front meets the back, into chunks for the walk.  data holds the
// range as it was, data[0] the record at low.
template <typename Record, typename Compare>
struct partition_job {
    const Record* data;
    std::uint64_t low;
    std::uint64_t high;
    Record pivot;
    Compare comp;
    std::uint64_t block;

    std::uint64_t examined() const { return high - low; }
    std::uint64_t blocks() const { return (examined() + block - 1) / block; }
    // The most records of a front chunk, and of a piece of the back that
    // one thread sorts out.
    std::uint64_t chunk_records() const { return walk_chunk_blocks * block; }
    std::uint64_t block_begin(std::uint64_t b) const { return low + 1 + b * block; }
    std::uint64_t block_end(std::uint64_t b) const { return std::min(high + 1, low + 1 + (b + 1) * block); }
    scan_class class_at(std::uint64_t place) const {
        Compare c = comp;
        return classify(data[place - low], pivot, c);
    }

    // Class counts of the positions [first, last).  Two counters and the
    // rest by difference: a loop the compiler can vectorise.  The counters
    // are 16 bits wide over spans that cannot overflow them, so that a
    // vector holds twice or four times as many of them as of 32 or 64 bits.
    // One thread, 20M generated records in blocks: 0.63 ns a record with
    // 64-bit counters, 0.41 with these (g++ 12); clang 16, 1.09 and 0.58.
    class_counts count(std::uint64_t first, std::uint64_t last) const {
        constexpr std::uint64_t counter_span = std::numeric_limits<std::uint16_t>::max();
        const Record* const records = data + (first - low);
        const Record p = pivot;
        Compare c = comp;
        const std::uint64_t n = last - first;
        std::uint64_t less = 0;
        std::uint64_t greater = 0;
        for (std::uint64_t begin = 0; begin < n; begin += counter_span) {
            const std::uint64_t end = std::min(n, begin + counter_span);
            std::uint16_t span_less = 0;
            std::uint16_t span_greater = 0;
            for (std::uint64_t i = begin; i < end; ++i) {
                const scan_class k = classify(records[i], p, c);
                span_less += k == scan_class::less;
                span_greater += k == scan_class::greater;
            }
            less += span_less;
            greater += span_greater;
        }
        return class_counts{less, n - less - greater, greater};
    }
};

// Where the examined order stands as a chunk of the front begins: the counts
// of the front items before it, the number of back items taken before it and
// their counts.
struct chunk_start {
    class_counts front_before;
    std::uint64_t back_taken = 0;
    class_counts back_before;

    class_counts before() const {
        class_counts all = front_before;
        all += back_before;
        return all;
    }
};

// The plan of the walk: the front's last position, its chunks, and where
// each chunk starts; starts has one entry more, the end of the last chunk.
struct walk_plan {
    std::uint64_t front_last;
    std::uint64_t chunk;
    std::vector<chunk_start> starts;

    std::uint64_t chunks() const { return starts.size() - 1; }
};

// Copies count records from `from` to `to`, in parallel pieces of grain,
// and cannot fail: it puts records back where an exception, or memory
// running out, has left them elsewhere.  The task runtime may find no
// memory for the parallel copy, or have run part of it when it throws; the
// calling thread then copies all of it, which writes the same bytes again.
template <typename Record>
void copy_surely(const Record* from, std::uint64_t count, Record* to, std::uint64_t grain) noexcept {
    try {
        run_whole([&] {
            tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count, grain), [&](const auto& part) {
                std::copy(from + part.begin(), from + part.end(), to + part.begin());
            });
        });
    } catch (...) {
        std::copy(from, from + count, to);
    }
}

// Phase 1.  The class counts of every block of the range that job.data
// holds, in parallel.  Where the walk is to write over the range's records,
// copy is job.data, and they are first copied there from original, block by
// block, each block counted while the cache still holds it; otherwise copy
// is null and job.data the records themselves.
template <typename Job, typename Record>
std::vector<class_counts> count_blocks(const Job& job, const Record* original, Record* copy) {
    if (copy != nullptr) copy[0] = original[0];
    std::vector<class_counts> per_block(job.blocks());
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, job.blocks()), [&](const auto& range) {
        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
            const std::uint64_t first = job.block_begin(b) - job.low;
            if (copy != nullptr) std::copy(original + first, original + (job.block_end(b) - job.low), copy + first);
            per_block[b] = job.count(job.block_begin(b), job.block_end(b));
        }
    });
    return per_block;
}

// Phase 2.  The last position taken from the front: x0 = high - (greater
// records), or x0 + 1 when the record there is greater (the back's last
// segment is then cut short).
template <typename Job>
std::uint64_t front_end(const Job& job, const class_counts& total) {
    const std::uint64_t x0 = job.high - total.greater;
    return x0 < job.high && job.class_at(x0 + 1) == scan_class::greater ? x0 + 1 : x0;
}

// Class counts of the positions [first, last): summed from the per-block
// counts where they are whole blocks, else counted.
template <typename Job>
class_counts count_span(const Job& job, const std::vector<class_counts>& per_block, std::uint64_t first,
                        std::uint64_t last) {
    const std::uint64_t offset = first - job.low - 1;
    if (offset % job.block != 0 || (last - first) % job.block != 0) return job.count(first, last);
    class_counts counts;
    for (std::uint64_t b = offset / job.block; b < (last - job.low - 1) / job.block; ++b) counts += per_block[b];
    return counts;
}

// Phase 3a.  Front chunks and the counts of the front items before each.
// Each greater front item pulls a segment from the back, so a short front (a
// pivot near the smallest record) is cut finer to spread that work.
template <typename Job>
walk_plan plan_front(const Job& job, const std::vector<class_counts>& per_block, std::uint64_t front_last) {
    const std::uint64_t front_size = front_last - job.low;
    const auto workers = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
    walk_plan plan{front_last, std::clamp<std::uint64_t>(front_size / (8 * workers), 1, job.chunk_records()), {}};
    const std::uint64_t chunks = (front_size + plan.chunk - 1) / plan.chunk;
    std::vector<class_counts> chunk_counts(chunks);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) {
            const std::uint64_t first = job.low + 1 + c * plan.chunk;
            chunk_counts[c] = count_span(job, per_block, first, std::min(front_last + 1, first + plan.chunk));
        }
    });
    plan.starts.resize(chunks + 1);
    for (std::uint64_t c = 0; c < chunks; ++c) {
        plan.starts[c + 1].front_before = plan.starts[c].front_before;
        plan.starts[c + 1].front_before += chunk_counts[c];
    }
    return plan;
}

// Records counted at once where plan_back looks for a segment's end within
// a block, before it goes on one record at a time.
constexpr std::uint64_t back_count_step = 256;

// Phase 3b.  Where each chunk's segments start in the back: chunk c starts
// after the first s segments, s the greater front items before it, so after
// the back item that ends segment s, found from the per-block counts read
// from the top down and a count within one block.  The end of the front
// needs no search: the back is taken whole by then, and its last segment may
// be cut short, with no end to find.
template <typename Job>
void plan_back(const Job& job, const std::vector<class_counts>& per_block, walk_plan& plan) {
    const std::uint64_t front_last = plan.front_last;
    const std::uint64_t split_block = (front_last - job.low - 1) / job.block;
    // back_before[t]: counts of the back blocks before back block t, which
    // covers positions [max(begin, front_last + 1), end) of block
    // blocks - 1 - t.
    const std::uint64_t back_blocks = job.blocks() - split_block;
    std::vector<class_counts> back_before(back_blocks + 1);
    for (std::uint64_t t = 0; t < back_blocks; ++t) {
        const std::uint64_t b = job.blocks() - 1 - t;
        back_before[t + 1] = back_before[t];
        back_before[t + 1] += b == split_block ? job.count(front_last + 1, job.block_end(b)) : per_block[b];
    }
    std::vector<chunk_start>& starts = plan.starts;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(1, plan.chunks()), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) {
            const std::uint64_t segments = starts[c].front_before.greater;
            if (segments == 0) continue;
            // The back block holding the end of segment number `segments`.
            const auto t = static_cast<std::uint64_t>(
                std::lower_bound(back_before.begin() + 1, back_before.end(), segments,
                                 [](const class_counts& counts, std::uint64_t s) {
                                     return counts.not_greater() < s;
                                 }) -
                back_before.begin() - 1);
            class_counts counts = back_before[t];
            std::uint64_t taken = job.high + 1 - job.block_end(job.blocks() - 1 - t);
            // Within the block: whole steps counted as the blocks are, then
            // one record at a time.
            for (;;) {
                const std::uint64_t step = std::min(back_count_step, job.high - front_last - taken);
                const class_counts more = job.count(job.high - taken - step + 1, job.high - taken + 1);
                if (counts.not_greater() + more.not_greater() >= segments) break;
                counts += more;
                taken += step;
            }
            while (counts.not_greater() < segments) {
                counts.add(job.class_at(job.high - taken));
                ++taken;
            }
            starts[c].back_taken = taken;
            starts[c].back_before = counts;
        }
    });
    starts[plan.chunks()].back_taken = job.high - front_last;
    starts[plan.chunks()].back_before = back_before.back();
}

// Records examined at most in looking for the lesser part's pivot.
constexpr std::uint64_t pivot_search_records = 4096;

// Phase 3c.  The lesser part's pivot: the first lesser record in examined
// order, which the walk writes first.  Looked for among the first
// pivot_search_records records examined, following the front and, after
// each greater front item, its segment of the back; none if not there.
template <typename Record, typename Compare>
std::optional<Record> lesser_pivot(const partition_job<Record, Compare>& job, std::uint64_t front_last) {
    const std::uint64_t top = job.high - job.low;  // place of back item 0
    const std::uint64_t back_items = job.high - front_last;
    std::uint64_t taken = 0;  // back items taken
    std::uint64_t examined = 0;
    for (std::uint64_t p = 1; p <= front_last - job.low && examined < pivot_search_records; ++p) {
        std::uint64_t place = p;
        scan_class k = job.class_at(job.low + place);
        ++examined;
        while (k == scan_class::greater) {
            // The last segment, cut short, or the search's bound reached.
            if (taken == back_items || examined == pivot_search_records) return std::nullopt;
            place = top - taken++;
            k = job.class_at(job.low + place);
            ++examined;
        }
        if (k == scan_class::less) return job.data[place];
    }
    return std::nullopt;
}

// Where the walk writes: placed, the range as it ends, lesser records from
// its start and greater ones from its end; and the equivalent records with
// their tape places, numbered in examined order from 1 (0 is the pivot).
template <typename Record>
struct walk_output {
    Record* placed;
    std::uint64_t* push_at;
    Record* pushed;
};

// The last back item of a segment, the one that is not greater, and the
// number it was taken as.
template <typename Record>
struct segment_end {
    std::uint64_t taken;
    Record record;
};

// Allocator whose vectors leave the elements they add uninitialised:
// segment ends are always written before they are read, and zeroing them
// first cost a pass over up to a megabyte for every chunk of the walk.
template <typename T>
struct uninitialised_allocator : std::allocator<T> {
    static_assert(std::is_trivially_default_constructible_v<T>);
    template <typename U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <typename U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

template <typename Record>
using segment_end_list = std::vector<segment_end<Record>, uninitialised_allocator<segment_end<Record>>>;

// Phase 4a.  The back items taken as numbers [first, last): every greater
// one ends one place below where it stands (the front record that opens
// its segment takes the top place); the last of each segment, the one that
// is not greater, goes to ends, which has room for one entry more than
// there are such items.  Returns their number.  Without a branch on the
// class: every item is stored, a greater one at its place and any other
// into a sink, and every item is written to ends, where only one that is
// not greater stays.
template <typename Job, typename Record>
std::size_t sort_out_back(const Job& job, std::uint64_t first, std::uint64_t last, Record* placed,
                          segment_end<Record>* ends) {
    // Locals: stores through placed could otherwise alias job's members and
    // force a reload per record.
    const Record* const in = job.data;
    const Record pivot = job.pivot;
    auto comp = job.comp;
    const std::uint64_t top = job.high - job.low;  // back item `taken` is in[top - taken]
    Record* const shifted = placed + (top - 1);
    Record sink;
    std::size_t found = 0;
    for (std::uint64_t taken = first; taken < last; ++taken) {
        const Record item = in[top - taken];
        const bool greater = comp(pivot, item);
        *pick(greater, shifted - taken, &sink) = item;
        ends[found] = segment_end<Record>{taken, item};
        found += !greater;
    }
    return found;
}

// The walk reads the entry after a chunk's last segment end, and discards
// it, where the chunk's last front item is not greater: written once here,
// as sort_out_back leaves it unwritten when the back ends at a segment end.
template <typename Record>
segment_end_list<Record> with_spare_written(segment_end_list<Record> ends) {
    ends.back() = segment_end<Record>{};
    return ends;
}

// The segment ends among the back items taken as numbers [first, last),
// `expected` of them or one fewer, with one spare entry behind them.  A
// segment may span most of the range, so a long back is sorted out in
// pieces, in parallel, each counted first to know where its ends go.
template <typename Job, typename Record>
segment_end_list<Record> segment_ends(const Job& job, std::uint64_t first, std::uint64_t last,
                                      std::uint64_t expected, Record* placed) {
    segment_end_list<Record> ends(expected + 1);
    const std::uint64_t piece = job.chunk_records();
    if (last - first <= 2 * piece) {
        ends.resize(sort_out_back(job, first, last, placed, ends.data()) + 1);
        return with_spare_written(std::move(ends));
    }
    const std::uint64_t pieces = (last - first + piece - 1) / piece;
    auto piece_first = [&](std::uint64_t i) { return first + std::min(last - first, i * piece); };
    std::vector<std::uint64_t> offset(pieces + 1);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces), [&](const auto& range) {
        for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
            const std::uint64_t a = piece_first(i);
            const std::uint64_t b = piece_first(i + 1);
            offset[i + 1] = (b - a) - job.count(job.high - b + 1, job.high - a + 1).greater;
        }
    });
    for (std::uint64_t i = 0; i < pieces; ++i) offset[i + 1] += offset[i];
    ends.resize(offset[pieces] + 1);
    // Each piece's spare write lands on the next piece's first entry, so
    // every piece writes into a buffer of its own and copies its ends.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces), [&](const auto& range) {
        segment_end_list<Record> own;
        for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
            own.resize(offset[i + 1] - offset[i] + 1);
            sort_out_back(job, piece_first(i), piece_first(i + 1), placed, own.data());
            std::copy(own.begin(), own.end() - 1, ends.begin() + static_cast<std::ptrdiff_t>(offset[i]));
        }
    });
    return with_spare_written(std::move(ends));
}

// Records gathered for one contiguous store: the lesser records of a walk,
// which go to consecutive places, in batches of at most `size`, offered
// between two flushes.
template <typename Record>
class lesser_batch {
public:
    static constexpr std::size_t size = 1024;

    explicit lesser_batch(Record* out) : out_(out) {}
    // Adds item to the batch when less; always writes it, the slot is
    // reused otherwise.
    void offer(const Record& item, bool less) {
        records_[count_] = item;
        count_ += less;
    }
    void flush() {
        std::copy(records_, records_ + count_, out_);
        out_ += count_;
        count_ = 0;
    }
    // Where the next flushed record goes.
    Record* end() const { return out_; }

private:
    Record records_[size];
    std::size_t count_ = 0;
    Record* out_;
};

// The counts of a piece of a block, which another chunk may share.
struct block_piece {
    std::uint64_t block = 0;
    class_counts counts;
};

// The lesser part's classes around its own pivot, counted as the walk
// writes its records, while the cache still holds them, so that the part's
// own step need not count them again.  part describes the part as its
// records lie in placed; blocks has one entry per block of it, added to by
// the one chunk that writes the whole block; edges two per chunk, for the
// blocks at either end of what the chunk writes, which other chunks may
// share, added to blocks once the walk is done.
template <typename Job>
struct part_counting {
    Job part;
    block_counts blocks;
    std::vector<block_piece> edges;

    part_counting(const Job& lesser_part, std::uint64_t chunks)
        : part(lesser_part), blocks(lesser_part.blocks()), edges(2 * chunks) {}

    // Counts placed[first, last), lesser records that chunk c, which writes
    // placed[chunk_first, chunk_last), has just written: block b holds
    // placed[1 + b * block, 1 + (b + 1) * block), placed[0] being the
    // part's pivot.
    void count(std::uint64_t c, std::uint64_t chunk_first, std::uint64_t chunk_last, std::uint64_t first,
               std::uint64_t last) {
        for (first = std::max<std::uint64_t>(first, 1); first < last;) {
            const std::uint64_t b = (first - 1) / part.block;
            const std::uint64_t block_first = part.block_begin(b) - part.low;
            const std::uint64_t block_last = part.block_end(b) - part.low;
            const std::uint64_t end = std::min(last, block_last);
            const class_counts counts = part.count(part.low + first, part.low + end);
            if (block_first < chunk_first || block_last > chunk_last) {
                block_piece& edge = edges[2 * c + (block_first < chunk_first ? 0 : 1)];
                edge.block = b;
                edge.counts += counts;
            } else {
                blocks[b] += counts;
            }
            first = end;
        }
    }

    // The blocks' counts, every edge added.
    block_counts finish() {
        for (const block_piece& piece : edges) blocks[piece.block] += piece.counts;
        return std::move(blocks);
    }
};

// Phase 3d.  The counting of the lesser part's classes for its own step,
// where the part is large enough to take the parallel step and its pivot
// was found; placed is where the walk writes.
template <typename Record, typename Compare>
std::optional<part_counting<partition_job<Record, Compare>>> lesser_part_counting(
    const partition_job<Record, Compare>& job, const walk_plan& plan, const class_counts& total, Record* placed,
    std::uint64_t array_size) {
    if (!large_enough_to_step(total.less, array_size)) return std::nullopt;
    const std::optional<Record> pivot = lesser_pivot(job, plan.front_last);
    if (!pivot) return std::nullopt;
    const partition_job<Record, Compare> part{placed, job.low, job.low + total.less - 1, *pivot, job.comp, job.block};
    return part_counting<partition_job<Record, Compare>>(part, plan.chunks());
}

// Phase 4b.  Chunk c in examined order: its front items, each greater one
// followed by the last item of its segment.  Lesser records go to their
// places in placed, greater front records to their segment's top place,
// equivalent ones, with their tape places, to the output's lists.  No
// branch on lesser and greater records, which mix at random: a greater
// front record is stored at its segment's top or into a sink, and the
// record taken next in examined order is chosen between the front item and
// the segment's end.  Equivalent records are one in eight at most (see
// parallel_step_pays), about one in a hundred on the generated keys: a
// branch on them costs less than storing every record as one.  The walk's
// state is kept in locals, which the compiler can hold in registers.  Where
// lesser_part asks, each batch of lesser records is counted for the lesser
// part's step as soon as it is stored.
template <typename Job, typename Record>
void walk_chunk(const Job& job, const walk_plan& plan, std::uint64_t c, const walk_output<Record>& out,
                part_counting<Job>* lesser_part) {
    const chunk_start& start = plan.starts[c];
    const chunk_start& next = plan.starts[c + 1];
    const std::uint64_t segments = next.front_before.greater - start.front_before.greater;
    const auto ends = segment_ends(job, start.back_taken, next.back_taken, segments, out.placed);

    const Record* const in = job.data;
    const Record pivot = job.pivot;
    auto comp = job.comp;
    Record* const placed = out.placed;
    const class_counts before = start.before();
    lesser_batch<Record> lesser(placed + before.less);
    std::uint64_t* push_at = out.push_at + 1 + before.equivalent;
    Record* pushed = out.pushed + 1 + before.equivalent;
    const std::uint64_t top = job.high - job.low;  // place of back item 0
    std::uint64_t segment_top = top - start.back_taken;
    const segment_end<Record>* end = ends.data();
    Record sink;
    const std::uint64_t first = 1 + c * plan.chunk;  // as places of in and placed
    const std::uint64_t last = std::min(plan.front_last - job.low + 1, first + plan.chunk);
    // Every front item takes the next tape place, itself or its segment's end.
    const std::uint64_t tape_place_of_first = 1 + before.not_greater();
    // Only the last segment of all can be left open; the front item that
    // opens it is the front's last, and is placed after the loop.
    const std::uint64_t walked = last - (ends.size() - 1 < segments);
    for (std::uint64_t batch = first; batch < walked; batch += lesser.size) {
        const std::uint64_t batch_end = std::min(walked, batch + lesser.size);
        for (std::uint64_t p = batch; p < batch_end; ++p) {
            const Record item = in[p];
            const bool greater = comp(pivot, item);
            *pick(greater, placed + segment_top, &sink) = item;
            const Record taken = pick(greater, end->record, item);
            segment_top = pick(greater, top - end->taken - 1, segment_top);
            end += greater;
            const bool less = comp(taken, pivot);
            lesser.offer(taken, less);
            if (!less) {
                *push_at++ = tape_place_of_first + (p - first);
                *pushed++ = taken;
            }
        }
        const std::uint64_t flushed = lesser.end() - placed;
        lesser.flush();
        if (lesser_part != nullptr) {
            lesser_part->count(c, before.less, next.before().less, flushed, lesser.end() - placed);
        }
    }
    if (walked < last) placed[segment_top] = in[last - 1];
}

// Phase 5.  Every front chunk walked, in parallel, and the lesser part's
// classes counted where lesser_part asks for them.
template <typename Job, typename Record>
void walk(const Job& job, const walk_plan& plan, const walk_output<Record>& out, part_counting<Job>* lesser_part) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, plan.chunks(), 1), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) walk_chunk(job, plan, c, out, lesser_part);
    });
}

}  // namespace detail

// What a partitioning step may leave to do once its lesser and greater
// records are in place: placing the records equivalent to the pivot, which
// the quicksort's next steps do not touch, so that it can run beside them.
// The task runs once, at the first call of run; holding keeps memory, such
// as a grant, until the task has run.  Both are let go as soon as it has:
// a step's rest lives as long as the quicksort below the step, and what the
// tasks of all the steps above held would otherwise pile up.
//
// Leaving the task cannot fail: a step makes its task before it moves any
// record, and leaves it only once every record is where the task expects.
// The task itself must not throw, as the records it places would be lost.
class step_rest {
public:
    void leave(std::function<void()> task, std::shared_ptr<const void> kept) noexcept {
        task_ = std::move(task);
        kept_ = std::move(kept);
    }
    explicit operator bool() const { return static_cast<bool>(task_); }
    void run() {
        if (!started_.exchange(true) && task_) {
            task_();
            task_ = nullptr;
            kept_.reset();
        }
    }

private:
    std::function<void()> task_;
    std::shared_ptr<const void> kept_;
    std::atomic<bool> started_{false};
};

namespace detail {

// parallel_partition's phases, as it describes them.
template <typename Container, typename Compare>
std::optional<partition_bounds> partition_in_phases(Container& array, std::uint64_t low, std::uint64_t high,
                                                    Compare comp, typename Container::value_type* copy,
                                                    step_rest& rest, records_at from, records_at to,
                                                    block_counts& counts, std::uint64_t block) {
    using record = typename Container::value_type;
    using job_type = partition_job<record, Compare>;
    record* const in_array = &array[low];
    const record* const original = from == records_at::array ? in_array : copy;
    // The walk reads the range where it does not write, so where it writes
    // over the records themselves it reads a copy of them made as they are
    // counted.
    const bool over_original = from == to;
    const job_type job{over_original ? copy : original, low, high, original[0], comp, block};
    // Counted by the step before where it handed counts for every block.
    const bool counted = !over_original && counts.size() == job.blocks();
    const block_counts per_block =
        counted ? std::move(counts) : count_blocks(job, original, over_original ? copy : nullptr);
    counts.clear();
    class_counts total;
    for (const class_counts& piece : per_block) total += piece;
    // Granted for what the tape takes, known only now.
    const std::uint64_t queue_length = total.equivalent + 1;
    const std::uint64_t tape_end = 1 + total.not_greater();
    auto grant = std::make_shared<const buffer_grant>(equivalent_tape<record>::bytes(queue_length, tape_end));
    if (!*grant) return std::nullopt;
    walk_plan plan = plan_front(job, per_block, front_end(job, total));
    plan_back(job, per_block, plan);

    // Everything that can fail before the walk, so that nothing has moved
    // when it does.
    auto tape = std::make_shared<equivalent_tape<record>>(queue_length, tape_end);
    tape->push_at()[0] = 0;
    tape->pushed()[0] = job.pivot;
    record* const placed = to == records_at::array ? in_array : copy;
    record* const queue_place = in_array + total.less;
    std::function<void()> place_queue = [tape, queue_place] { tape->copy_queue_to(queue_place); };
    // A step writes over its own records only where its parts stay in the
    // array too, and their steps, doing the same, count for themselves.
    std::optional<part_counting<job_type>> lesser_part =
        over_original ? std::nullopt : lesser_part_counting(job, plan, total, placed, array.size());
    try {
        walk(job, plan, walk_output<record>{placed, tape->push_at(), tape->pushed()},
             lesser_part ? &*lesser_part : nullptr);
    } catch (...) {
        // The walk has written part of the range when an allocation in it
        // fails, or the comparison throws.  Where that was the records
        // themselves, they are put back as they were.
        if (over_original) copy_surely(copy, high - low + 1, placed, block);
        throw;
    }
    if (lesser_part) counts = lesser_part->finish();
    rest.leave(std::move(place_queue), std::move(grant));
    return partition_bounds{low + total.less, high - total.greater, total.less > 0, total.greater > 0, to};
}

}  // namespace detail

// The same step as sequential_partition, with the same result record for
// record, computed in parallel; for large ranges.  copy: room for the
// range's records, copy[0] for the one at low.  The range's records are
// taken from where `from` says and its lesser and greater records are left
// where `to` says, not both in the copy; the equivalent ones always go to
// the array, placed by rest, which this leaves to do.  counts: on entry
// the class counts of the range's blocks if the step before counted them,
// else empty; on return those of the lesser part's blocks where this step
// counted them for the part's own step, else empty.  Extra memory beside
// the copy: for the records equivalent to the pivot 24 bytes each (their
// tape places and copies, the tape's ring and its rotation buffer), until
// rest has run, under a grant that rest holds.  Where the grant cannot be
// had, returns nothing once the classes are counted, with the records
// unchanged where they were.  If the step throws, so are they; where it
// reads the copy, the array's range may be overwritten.
//
// Why the result can be computed without running the scan: the scan examines
// each of the positions low+1..high exactly once, in an order fixed by their
// classes alone.  It takes positions from the front; after a greater record
// it takes the next position from the back, and goes on taking from the back
// while those are greater too.  Cut the back, read from high downwards, into
// segments that each end at their first record that is not greater: the s-th
// greater record met at the front is followed by segment s.  The front and
// the back meet at x0 = high - (number of greater records), or one further
// when the record at x0 + 1 is greater (then the last segment is cut short).
// Lesser records end at low, low+1, ... in examined order, greater ones at
// high, high-1, ...; equivalent records as equivalent_tape describes.  It
// follows that every greater record of the back ends one place below where
// it was, and the greater front record that starts segment s at that
// segment's top place; each segment's last record, the only one that is not
// greater, continues the examined order as if it stood in the place of the
// greater front record.
//
// The phases: count the classes per block, copying the range as it goes
// where the walk is to write over it, unless the step before counted them;
// find where the front ends; plan the front's chunks and where in the back
// their segments start; walk the chunks in parallel, writing lesser and
// greater records to their places, counting the lesser ones for the lesser
// part's step, and listing the equivalent ones with their tape places;
// resolve the tape into the final queue.
template <typename Container, typename Compare>
std::optional<partition_bounds> parallel_partition(Container& array, std::uint64_t low, std::uint64_t high,
                                                   Compare comp, typename Container::value_type* copy,
                                                   step_rest& rest, records_at from, records_at to,
                                                   block_counts& counts,
                                                   std::uint64_t block = parallel_partition_block) {
    // Run whole, so isolated too: a thread that waited for the last pieces of
    // a phase and took another part of the sort held up the step, and every
    // step below it.  On the key sort of 200M records, 15 threads, one step
    // of 54M records took 360 ms where its neighbours took 40-70, and the
    // sort 890-950 ms against 700-850 isolated.
    std::optional<partition_bounds> bounds;
    detail::run_whole(
        [&] { bounds = detail::partition_in_phases(array, low, high, comp, copy, rest, from, to, counts, block); });
    return bounds;
}

// The same, with a copy of its own, and the records equivalent to the pivot
// in their places too on return; by the scan where the memory for the
// queue cannot be had.
template <typename Container, typename Compare>
partition_bounds parallel_partition(Container& array, std::uint64_t low, std::uint64_t high, Compare comp,
                                    std::uint64_t block = parallel_partition_block) {
    using record = typename Container::value_type;
    const std::unique_ptr<record[]> copy(new record[high - low + 1]);
    step_rest rest;
    block_counts counts;
    const std::optional<partition_bounds> bounds = parallel_partition(
        array, low, high, comp, copy.get(), rest, records_at::array, records_at::array, counts, block);
    if (!bounds) return sequential_partition(array, low, high, comp);
    rest.run();
    return *bounds;
}

// A range whose records are more than one in this many (1/8) equivalent to
// the pivot is partitioned by the scan.  The parallel step resolves their
// queue through a tape as long as the records that are not greater, in a
// ring twice the queue's length, which costs more the longer the queue; and
// at 24 bytes per equivalent record a longer queue would take the step past
// 7 bytes per record of its range.  Measured on 100M records, 15 threads, one
// step: 3 classes (33% equivalent) 346 ms against the scan's 352, 8 classes
// (12.5%) 251 against 364, 14 classes (7%) 150 against 385.
constexpr std::uint64_t parallel_partition_max_equivalent_share = 8;

// Records looked at to estimate the share of equivalent records.
constexpr std::uint64_t equivalent_share_samples = 1024;

// Whether at most 1/parallel_partition_max_equivalent_share of the records
// of a range look equivalent to its pivot records[0], judged from
// equivalent_share_samples records spread evenly over records[1..count).
template <typename Record, typename Compare>
bool few_equivalents(const Record* records, std::uint64_t count, Compare& comp) {
    const detail::class_counts counts = detail::sample_classes(records, count, comp, equivalent_share_samples);
    return counts.equivalent * parallel_partition_max_equivalent_share <= counts.all();
}

// Whether [low, high] is worth the parallel step: large_enough_to_step,
// with few records equivalent to the pivot.  records: the range's records,
// in the array or in a copy.
template <typename Container, typename Compare>
bool parallel_step_pays(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp,
                        const typename Container::value_type* records) {
    const std::uint64_t count = high - low + 1;
    return large_enough_to_step(count, array.size()) && few_equivalents(records, count, comp);
}

// The copies that the parallel steps of one sort make of their ranges: one
// record for each position of the sorted range, the step of [low, high]
// using those of low..high, so that steps running at once, always on
// disjoint ranges, never share any.  Taken by the first step that asks,
// where the memory the process can still use holds it, and kept for the
// steps after it, whose ranges lie inside the first one's: the kernel
// faults its pages in once for the sort rather than once for every step
// (on 200M records, 15 threads, a fresh 800 MB buffer took 36-42 ms to
// fill against 25-27 for one already touched).  Released with the sort.
template <typename Record>
class step_copies {
public:
    step_copies(std::uint64_t first, std::uint64_t count) : first_(first), count_(count) {}
    step_copies(const step_copies&) = delete;
    step_copies& operator=(const step_copies&) = delete;

    // Room for the records from position low on, or nullptr when the
    // memory cannot be had.
    Record* at(std::uint64_t low) {
        std::call_once(taken_, [this] { take(); });
        return records_ ? records_.get() + (low - first_) : nullptr;
    }

private:
    void take() {
        grant_.emplace(count_ * sizeof(Record));
        if (!*grant_) return;
        try {
            records_.reset(new Record[count_]);
            detail::advise_huge_pages(records_.get(), count_ * sizeof(Record));
        } catch (const std::bad_alloc&) {
        }
    }

    std::uint64_t first_;
    std::uint64_t count_;
    std::once_flag taken_;
    std::optional<detail::buffer_grant> grant_;
    std::unique_ptr<Record[]> records_;
};

// Puts the records of [low, high] into the array where at says they are in
// copies, and then says they are in the array; in parallel for a large
// range, run whole as the step is, and without fail, as it also runs on the
// way out of a part of the sort that threw.
template <typename Container>
void bring_to_array(Container& array, step_copies<typename Container::value_type>& copies, std::uint64_t low,
                    std::uint64_t high, records_at& at) noexcept {
    if (at == records_at::array) return;
    detail::copy_surely(copies.at(low), high - low + 1, &array[low], parallel_partition_block * walk_chunk_blocks);
    at = records_at::array;
}

// One partitioning step of [low, high], low < high, whose records are where
// `from` says: in parallel where parallel_step_pays and the memory for it
// can be had, else by the scan, which works in the array.  Both give the
// same result.  The parallel step may leave placing the records equivalent
// to the pivot to rest, and holds its memory grant there until then.  From
// the array it leaves the lesser and greater records in copies where
// parts_may_stay_in_copy, which saves the next steps' copying pass, and in
// the array otherwise; from copies, always in the array.  It leaves the
// range's records unchanged when the memory cannot be granted or an
// allocation fails all the same, and the scan, which needs no memory, does
// the step instead.  counts: as parallel_partition takes and leaves them;
// left empty by the scan.
template <typename Container, typename Compare>
partition_bounds partition(Container& array, std::uint64_t low, std::uint64_t high, Compare comp,
                           step_copies<typename Container::value_type>& copies, step_rest& rest, records_at from,
                           bool parts_may_stay_in_copy, block_counts& counts) {
    using record = typename Container::value_type;
    const record* const records = from == records_at::array ? &array[low] : copies.at(low);
    if (parallel_step_pays(array, low, high, comp, records)) {
        try {
            record* const copy = copies.at(low);
            const records_at to =
                from == records_at::array && parts_may_stay_in_copy ? records_at::copy : records_at::array;
            if (copy != nullptr) {
                if (const auto bounds = parallel_partition(array, low, high, comp, copy, rest, from, to, counts)) {
                    return *bounds;
                }
            }
        } catch (const std::bad_alloc&) {
        }
    }
    counts.clear();
    bring_to_array(array, copies, low, high, from);
    return sequential_partition(array, low, high, comp);
}

}  // namespace internal

#endif  // TESSALOOM_THREE_WAY_PARTITION_HPP
