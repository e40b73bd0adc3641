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
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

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

// Outcome of one partitioning step of [low, high]: [low, lt) holds the
// records less than the pivot, [lt, gt] those equivalent to it, (gt, high]
// the greater ones.
struct partition_bounds {
    std::uint64_t lt;
    std::uint64_t gt;
    bool less_found;
    bool greater_found;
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
    class_counts operator-(const class_counts& other) const {
        return {less - other.less, equivalent - other.equivalent, greater - other.greater};
    }
};

// Classes of about `samples` records spread evenly over low+1..high, the
// positions a step around the pivot array[low] examines.
template <typename Container, typename Compare>
class_counts sample_classes(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp,
                            std::uint64_t samples) {
    const std::uint64_t stride = std::max<std::uint64_t>(1, (high - low) / samples);
    class_counts counts;
    for (std::uint64_t p = low + 1; p <= high; p += stride) counts.add(classify(array[p], array[low], comp));
    return counts;
}

// Records that the scan's main loop moves as one integer: the loop chooses
// between records with bit masks, so it must see them as plain bits.
template <typename Record>
constexpr bool moves_as_bits =
    std::is_trivially_copyable_v<Record> && (sizeof(Record) == 4 || sizeof(Record) == 8);

template <typename Record>
using record_bits = std::conditional_t<sizeof(Record) == 4, std::uint32_t, std::uint64_t>;

// The scan of sequential_partition without a branch on the records: the same
// exchanges in the same order, as long as at least four unexamined positions
// remain.  Where the scan branches three ways on every record, and on random
// data mispredicts about every other one, this loop makes all three moves
// with masks and index arithmetic: exchanging with lt, with gt or with the
// record itself.  The next record to examine is either the one after i or
// the one at gt; both, and the one after each, are loaded ahead, so the loop
// waits on no load.  A step writes only at lt, i and its partner, none of
// them a record loaded ahead while i and gt are two or more apart.
// Measured on one thread, random keys and a pivot in the middle: 2.5-3.8 ns
// a record against the branching loop's 5.4-7.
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
    auto pick = [](bits mask, bits if_set, bits if_clear) { return (if_set & mask) | (if_clear & ~mask); };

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
        std::uint64_t less_mask = std::uint64_t{0} - less;
        std::uint64_t greater_mask = std::uint64_t{0} - greater;
        // Hidden from the optimiser: knowing the masks come from two
        // comparisons, clang 16 and later turn the selections below back
        // into a branch on them, mispredicted about every other record.
        TESSALOOM_OPAQUE(less_mask);
        TESSALOOM_OPAQUE(greater_mask);
        const bits greater_bits = static_cast<bits>(greater_mask);
        // less: exchange with lt; greater: with gt; equivalent: with itself.
        const std::uint64_t partner = i - ((i - lt) & less_mask) + ((gt - i) & greater_mask);
        store(i, pick(static_cast<bits>(less_mask), load(lt), pick(greater_bits, back_next, item)));
        store(partner, item);
        lt += less;
        i += !greater;
        gt -= greater;
        item = pick(greater_bits, back_next, front_next);
        front_next = pick(greater_bits, front_next, front_after);
        back_next = pick(greater_bits, back_after, back_next);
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
// Measured on one thread, 10M records, 100 keys: 2.5 ns a record for the
// branch-free loop; the branching one took 5.4 ns with half the records
// lesser, 2.8 ns with 79%, 2.4 ns with 84%, 2.0 with 89% and 1.2 with 98%.
template <typename Container, typename Compare>
bool one_class_dominates(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp) {
    if (high - low + 1 < scan_sampling_min_records) return false;
    const class_counts counts = sample_classes(array, low, high, comp, scan_samples);
    const std::uint64_t largest = std::max({counts.less, counts.equivalent, counts.greater});
    return largest * 100 >= counts.all() * 85;
}

}  // namespace detail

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
    // (A switch on classify's class made clang 16 slower by a quarter on
    // ranges of 90% lesser records.)
    while (i <= gt) {
        if (comp(data[i], pivot)) {
            std::swap(data[lt], data[i]);
            ++lt;
            ++i;
        } else if (comp(pivot, data[i])) {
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
// share (1/8) of the whole array.  Smaller ranges are sorted side by side
// with enough others to keep the cores busy, where the scan's single pass is
// the cheaper way: on 1G generated records, 15 cores, the stable sort took
// 10.5-10.9 s with 1/8, 11.5-11.8 s with 1/16 or 1/32, 13.4 s with 1/4 and
// 12.5-15.0 s with no such limit (the run sorts, about 10M records each,
// then all partitioned in parallel at once).  Rechecked once the scan had
// lost its branches, key sort of 1G records: 5.0-5.9 s with 1/8, 6.2-7.8 s
// with 1/4, 7.2 s with 1/2.
constexpr std::uint64_t parallel_partition_min_share = 8;

// Records per block of the parallel partition: large enough that per-block
// bookkeeping is negligible, small enough to balance the work.
constexpr std::uint64_t parallel_partition_block = std::uint64_t{1} << 16;

// The threshold in force: parallel_partition_min_records, or another value
// for tests and for the benchmark's sequential-scan comparison (the largest
// value switches the parallel partition off).
inline std::atomic<std::uint64_t> parallel_partition_threshold{parallel_partition_min_records};

namespace detail {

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

// The queue of records equivalent to the pivot, as the scan keeps it in
// [lt, i): an equivalent record joins its back, a lesser record moves its
// front record to its back.  Kept in a ring of its final size, so a run of
// lesser records rotates it by their number modulo its size.
template <typename Record>
class equivalent_queue {
public:
    equivalent_queue(Record* slots, std::uint64_t capacity, const Record& pivot)
        : slots_(slots), capacity_(capacity) {
        slots_[0] = pivot;
    }

    void lesser_records(std::uint64_t count) { pending_rotation_ += count; }

    void push(const Record& record) {
        rotate();
        slots_[tail()] = record;
        ++size_;
    }

    // Writes the queue from front to back to out.
    void copy_out(Record* out) {
        rotate();
        std::copy(slots_ + head_, slots_ + capacity_, out);
        std::copy(slots_, slots_ + head_, out + (capacity_ - head_));
    }

private:
    // Moves the front record to the back, pending_rotation_ times.
    void rotate() {
        std::uint64_t count = pending_rotation_ < size_ ? pending_rotation_ : pending_rotation_ % size_;
        pending_rotation_ = 0;
        while (count > 0) {
            const std::uint64_t to = tail();
            const std::uint64_t length = std::min({count, capacity_ - head_, capacity_ - to});
            // Overlapping source and target only share slots already read.
            std::memmove(static_cast<void*>(slots_ + to), slots_ + head_, length * sizeof(Record));
            head_ += length;
            if (head_ == capacity_) head_ = 0;
            count -= length;
        }
    }

    std::uint64_t tail() const {
        const std::uint64_t end = head_ + size_;
        return end < capacity_ ? end : end - capacity_;
    }

    Record* slots_;
    std::uint64_t capacity_;
    std::uint64_t head_ = 0;
    std::uint64_t size_ = 1;
    std::uint64_t pending_rotation_ = 0;
};

}  // namespace detail

// The same step as sequential_partition, with the same result record for
// record, computed in parallel; for large ranges.  Extra memory: one record
// per record of the range (4 bytes for gen::ITEM), released on return.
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
// high, high-1, ...; equivalent records in the order of equivalent_queue.
// It follows that every greater record of the back ends one place below
// where it was, and the greater front record that starts segment s at that
// segment's top place; each segment's last record, the only one that is not
// greater, continues the examined order as if it stood in the place of the
// greater front record.
//
// So: count the classes per block; derive for every chunk of the front the
// counts before it in examined order and where in the back its segments
// start; then, in parallel over the chunks, move the chunk's greater back
// records one place down and walk its front records, each greater one
// followed by the last record of its segment, writing the lesser and greater
// records to their places in a buffer.  The equivalent records and the
// numbers of lesser records between them feed the queue in examined order.
// Finally copy the buffer back.
template <typename Container, typename Compare>
partition_bounds parallel_partition(Container& array, std::uint64_t low, std::uint64_t high, Compare comp,
                                    std::uint64_t block = parallel_partition_block) {
    using record = typename Container::value_type;
    using detail::class_counts;
    const record pivot = array[low];
    // Through a local pointer: stores into the buffers below could otherwise
    // alias the container's own pointer and force a reload per record.
    const record* const data = &array[0];
    const std::uint64_t examined = high - low;  // positions low+1..high
    const std::uint64_t blocks = (examined + block - 1) / block;
    auto block_begin = [&](std::uint64_t b) { return low + 1 + b * block; };
    auto block_end = [&](std::uint64_t b) { return std::min(high + 1, low + 1 + (b + 1) * block); };
    auto count_positions = [data, pivot, comp](std::uint64_t first, std::uint64_t last) mutable {  // [first, last)
        // Two counters and the rest by difference: a loop the compiler can
        // vectorise.
        std::uint64_t less = 0;
        std::uint64_t greater = 0;
        for (std::uint64_t p = first; p < last; ++p) {
            const scan_class c = classify(data[p], pivot, comp);
            less += c == scan_class::less;
            greater += c == scan_class::greater;
        }
        return class_counts{less, last - first - less - greater, greater};
    };

    std::vector<class_counts> per_block(blocks);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks), [&](const auto& range) {
        for (std::uint64_t b = range.begin(); b != range.end(); ++b) {
            per_block[b] = count_positions(block_begin(b), block_end(b));
        }
    });
    class_counts total;
    for (const class_counts& counts : per_block) total += counts;

    // The last position taken from the front.
    const std::uint64_t x0 = high - total.greater;
    const std::uint64_t front_last =
        (x0 < high && classify(data[x0 + 1], pivot, comp) == scan_class::greater) ? x0 + 1 : x0;

    // The block holding front_last is split between the front and the back.
    // Back blocks: the blocks after it and its rest, in back order (from high
    // downwards).
    const std::uint64_t split_block = (front_last - low - 1) / block;
    const class_counts split_front = count_positions(block_begin(split_block), front_last + 1);

    // Front chunks, the units of the parallel walk.  Each greater front item
    // pulls a segment from the back, so a short front (a pivot near the
    // smallest record) must be cut finer to spread that work.
    const std::uint64_t front_size = front_last - low;
    const auto workers = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
    const std::uint64_t front_chunk = std::clamp<std::uint64_t>(front_size / (8 * workers), 1, block);
    const std::uint64_t front_chunks = (front_size + front_chunk - 1) / front_chunk;
    auto chunk_begin = [&](std::uint64_t c) { return low + 1 + c * front_chunk; };
    auto chunk_end = [&](std::uint64_t c) { return std::min(front_last + 1, low + 1 + (c + 1) * front_chunk); };
    std::vector<class_counts> chunk_counts(front_chunks);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, front_chunks), [&](const auto& range) {
        for (std::uint64_t c = range.begin(); c != range.end(); ++c) {
            // Chunks of a whole block were counted already.
            chunk_counts[c] = front_chunk != block    ? count_positions(chunk_begin(c), chunk_end(c))
                              : c == split_block ? split_front
                                                 : per_block[c];
        }
    });
    // back_before[t]: counts of the back blocks before back block t, which
    // covers positions [max(begin, front_last + 1), end) of block
    // blocks - 1 - t, read from the top down.
    const std::uint64_t back_blocks = blocks - split_block;
    std::vector<class_counts> back_before(back_blocks + 1);
    for (std::uint64_t t = 0; t < back_blocks; ++t) {
        const std::uint64_t b = blocks - 1 - t;
        back_before[t + 1] = back_before[t];
        back_before[t + 1] += b == split_block ? per_block[b] - split_front : per_block[b];
    }
    const std::uint64_t back_size = high - front_last;

    // Back items taken before the first segment of front chunk c, and the
    // counts of those items: the first s segments, s = greater records in the
    // front chunks before c.
    struct chunk_start {
        class_counts front_before;  // front items before the chunk
        std::uint64_t back_taken;
        class_counts back_before;
    };
    std::vector<chunk_start> starts(front_chunks + 1);
    for (std::uint64_t c = 0; c < front_chunks; ++c) {
        starts[c + 1].front_before = starts[c].front_before;
        starts[c + 1].front_before += chunk_counts[c];
    }
    auto back_position = [&](std::uint64_t taken) { return high - taken; };  // of back item taken + 1
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(1, front_chunks + 1), [&](const auto& range) {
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
            std::uint64_t taken = high + 1 - block_end(blocks - 1 - t);  // items of back blocks before t
            while (counts.not_greater() < segments) {
                counts.add(classify(data[back_position(taken)], pivot, comp));
                ++taken;
            }
            starts[c].back_taken = taken;
            starts[c].back_before = counts;
        }
    });
    starts[front_chunks].back_taken = back_size;

    std::unique_ptr<record[]> placed(new record[examined + 1]);  // the range as it ends
    detail::advise_huge_pages(placed.get(), (examined + 1) * sizeof(record));
    const std::uint64_t less_total = total.less;
    detail::equivalent_queue<record> equivalents(placed.get() + less_total, total.equivalent + 1, pivot);

    // What one chunk's walk hands to the queue: its equivalent records with
    // the number of lesser records examined before each, and the number of
    // lesser records after its last one.
    struct chunk_events {
        std::vector<std::pair<std::uint64_t, record>> equivalents;
        std::uint64_t trailing_less = 0;
    };
    std::uint64_t next_chunk = 0;
    tbb::parallel_pipeline(
        4 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
        tbb::make_filter<void, std::uint64_t>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& control) {
                                                  if (next_chunk == front_chunks) control.stop();
                                                  return next_chunk++;
                                              }) &
            tbb::make_filter<std::uint64_t, chunk_events>(
                tbb::filter_mode::parallel,
                [&](std::uint64_t c) {
                    chunk_events events;
                    const chunk_start& start = starts[c];
                    // This chunk's segments, back items start.back_taken up to
                    // the next chunk's: every greater one ends one place
                    // below where it is (the front record that starts its
                    // segment takes the top place), and the last of each
                    // segment is listed for the walk.  A segment may span
                    // most of the range, so long ones are split up.
                    // Local copies: the loops below call functions and store
                    // records, after which anything reached by reference
                    // would be loaded again for every record.
                    record* const out = placed.get();
                    const record* const in = data;
                    const record pivot_copy = pivot;
                    Compare comp_copy = comp;
                    const std::uint64_t first_place = low;
                    const std::uint64_t top = high;  // back item `taken` stands at top - taken
                    std::vector<std::pair<std::uint64_t, record>> segment_ends;
                    auto sort_out_back = [out, in, pivot_copy, comp_copy, first_place, top](
                                             std::uint64_t first, std::uint64_t last, auto& ends) mutable {
                        for (std::uint64_t taken = first; taken < last; ++taken) {
                            const record item = in[top - taken];
                            if (classify(item, pivot_copy, comp_copy) == scan_class::greater) {
                                out[top - taken - 1 - first_place] = item;
                            } else {
                                ends.emplace_back(taken, item);
                            }
                        }
                    };
                    const std::uint64_t back_first = start.back_taken;
                    const std::uint64_t back_last = starts[c + 1].back_taken;
                    if (back_last - back_first <= 2 * block) {
                        sort_out_back(back_first, back_last, segment_ends);
                    } else {
                        const std::uint64_t pieces = (back_last - back_first + block - 1) / block;
                        std::vector<std::vector<std::pair<std::uint64_t, record>>> piece_ends(pieces);
                        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces), [&](const auto& range) {
                            for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                                sort_out_back(back_first + i * block,
                                              std::min(back_last, back_first + (i + 1) * block), piece_ends[i]);
                            }
                        });
                        for (const auto& ends : piece_ends) segment_ends.insert(segment_ends.end(), ends.begin(), ends.end());
                    }

                    // The walk in examined order: the front items, each greater
                    // one followed by the last item of its segment.  Its state
                    // is kept in locals, which the compiler can hold in
                    // registers, and lesser records are gathered in a small
                    // batch that is stored to their places as one copy.
                    constexpr std::size_t batch = 1024;
                    record lesser[batch];
                    std::size_t lesser_count = 0;
                    std::uint64_t lesser_place = start.front_before.less + start.back_before.less;
                    std::uint64_t less_since = 0;
                    auto take_not_greater = [&](const record& item, bool less) {
                        lesser[lesser_count] = item;
                        lesser_count += less;
                        less_since += less;
                        if (lesser_count == batch) {
                            std::copy(lesser, lesser + batch, out + lesser_place);
                            lesser_place += batch;
                            lesser_count = 0;
                        }
                        if (!less) {
                            events.equivalents.emplace_back(less_since, item);
                            less_since = 0;
                        }
                    };
                    std::uint64_t segment_top = top - back_first;
                    auto next_end = segment_ends.cbegin();
                    const auto ends_end = segment_ends.cend();
                    for (std::uint64_t p = chunk_begin(c), last = chunk_end(c); p < last; ++p) {
                        const record item = in[p];
                        const scan_class front_class = classify(item, pivot_copy, comp_copy);
                        if (front_class != scan_class::greater) {
                            take_not_greater(item, front_class == scan_class::less);
                            continue;
                        }
                        out[segment_top - first_place] = item;
                        // Only the last segment of all can be left open.
                        if (next_end == ends_end) continue;
                        take_not_greater(next_end->second,
                                         classify(next_end->second, pivot_copy, comp_copy) == scan_class::less);
                        segment_top = top - next_end->first - 1;
                        ++next_end;
                    }
                    std::copy(lesser, lesser + lesser_count, out + lesser_place);
                    events.trailing_less = less_since;
                    return events;
                }) &
            tbb::make_filter<chunk_events, void>(tbb::filter_mode::serial_in_order,
                                                 [&](const chunk_events& events) {
                                                     for (const auto& [less_before, item] : events.equivalents) {
                                                         equivalents.lesser_records(less_before);
                                                         equivalents.push(item);
                                                     }
                                                     equivalents.lesser_records(events.trailing_less);
                                                 }));

    equivalents.copy_out(&array[low + less_total]);
    const std::uint64_t greater_first = examined + 1 - total.greater;
    auto copy_back = [&](std::uint64_t first, std::uint64_t last) {  // [first, last) of placed
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(first, last, block), [&](const auto& range) {
            std::copy(placed.get() + range.begin(), placed.get() + range.end(), &array[low + range.begin()]);
        });
    };
    copy_back(0, less_total);
    copy_back(greater_first, examined + 1);
    return partition_bounds{low + less_total, high - total.greater, total.less > 0, total.greater > 0};
}

// A range whose records are more than one in this many (1/8) equivalent to
// the pivot is partitioned by the scan: the equivalent records pass through
// the parallel partition's queue one by one, in order, and that serial part
// then outweighs the rest.  Measured on 28M records, 15 cores: 2 or 3
// classes took the parallel partition 80-260 ms against the scan's 100 ms,
// 14 classes (7% equivalent) 50-60 ms.
constexpr std::uint64_t parallel_partition_max_equivalent_share = 8;

// Records looked at to estimate the share of equivalent records.
constexpr std::uint64_t equivalent_share_samples = 1024;

// Whether at most 1/parallel_partition_max_equivalent_share of the records
// of [low, high] look equivalent to the pivot array[low], judged from
// equivalent_share_samples records spread evenly over the range.
template <typename Container, typename Compare>
bool few_equivalents(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp) {
    const detail::class_counts counts = detail::sample_classes(array, low, high, comp, equivalent_share_samples);
    return counts.equivalent * parallel_partition_max_equivalent_share <= counts.all();
}

// The parallel step runs only where the task arena has at least this many
// threads.  Its passes cost several times the scan's work per record, which
// only enough cores repay: on 100M generated records the stable sort with
// it took 1.29-1.66x the time of the scan alone with 2 threads, 1.23-1.38x
// with 4, 0.96x with 8 and 0.6-0.7x with 15.
constexpr unsigned parallel_partition_min_workers = 8;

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

// Whether [low, high] is worth the parallel step: a range of at least
// parallel_partition_threshold records that holds at least
// 1/parallel_partition_min_share of the array, with enough threads to run
// it and few records equivalent to the pivot.
template <typename Container, typename Compare>
bool parallel_step_pays(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp) {
    const std::uint64_t records = high - low + 1;
    return records >= parallel_partition_threshold.load(std::memory_order_relaxed) &&
           records * parallel_partition_min_share >= array.size() &&
           partition_workers() >= parallel_partition_workers_needed.load(std::memory_order_relaxed) &&
           few_equivalents(array, low, high, comp);
}

// Memory the parallel step takes for a range of that many records: its
// buffer of one record per record; the per-block counts beside it are a
// thousandth of that.
template <typename Record>
constexpr std::uint64_t parallel_partition_bytes(std::uint64_t records) {
    return records * sizeof(Record) + records / 1024 * 64;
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

}  // namespace detail

// One partitioning step of [low, high], low < high: in parallel where
// parallel_step_pays and the memory for it can be had, else by the scan.
// Both give the same result.  The parallel step writes the array only once
// all else has succeeded, so when an allocation fails all the same the
// scan, which needs no memory, does the step instead.
template <typename Container, typename Compare>
partition_bounds partition(Container& array, std::uint64_t low, std::uint64_t high, Compare comp) {
    using record = typename Container::value_type;
    if (parallel_step_pays(array, low, high, comp)) {
        const detail::buffer_grant grant(parallel_partition_bytes<record>(high - low + 1));
        if (grant) {
            try {
                return parallel_partition(array, low, high, comp);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    return sequential_partition(array, low, high, comp);
}

}  // namespace internal

#endif  // TESSALOOM_THREE_WAY_PARTITION_HPP
