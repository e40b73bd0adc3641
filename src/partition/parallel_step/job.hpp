// The parallel step's types: the job, a range and the layout it is cut
// into; the plan of the walk; and where the walk writes.
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_JOB_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_JOB_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "partition/classes.hpp"
#include "partition/scan/lanes.hpp"
#include "partition/tuning.hpp"

namespace internal::detail {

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
    // vector holds twice or four times as many of them as of 32 or 64 bits,
    // and each adds its comparison itself: counted from the class, the
    // loop took twice as long with g++ and 1.5 times with clang.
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
                const Record item = record_for_vectors(records, i);
                span_less += c(item, p);
                span_greater += c(p, item);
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

// The tape's pushes, one bit per tape place, set where an equivalent
// record (or, at place 0, the pivot) is pushed: 64 places a word.  Atomic
// words, as the walk's chunks share the words at their edges.
using push_word = std::atomic<std::uint64_t>;

constexpr std::uint64_t places_per_push_word = 64;

// Words for the pushes of tape places [0, tape_end), and one past them, so
// that the word holding tape_end exists too.
inline std::uint64_t push_words_for(std::uint64_t tape_end) { return tape_end / places_per_push_word + 1; }

// Where the walk writes: placed, the range as it ends, lesser records from
// its start and greater ones from its end; the equivalent records,
// numbered in examined order from 1 (0 is the pivot), to pushed, the
// places of placed where the queue goes, which the walk does not fill
// otherwise; and which tape places they take, to push_bits.
template <typename Record>
struct walk_output {
    Record* placed;
    push_word* push_bits;
    Record* pushed;
};

// The last back item of a segment, the one that is not greater, and the
// number it was taken as.
template <typename Record>
struct segment_end {
    std::uint64_t taken;
    Record record;
};

// Entries written past the last of a chunk's segment ends: the walk's loop
// reads the one after it, its vector form the ends of a whole vector.
constexpr std::size_t segment_end_spare = most_lanes;

// Allocator whose vectors leave the elements they add uninitialised:
// segment ends are written before they are read, and zeroing them first
// cost a pass over up to a megabyte for every chunk of the walk.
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

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_JOB_HPP
