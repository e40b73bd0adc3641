// The one choice between the sequential scan and the parallel step, and
// the memory the step takes: made for a range before the step starts, and
// for the equivalent records' tape once the step has counted them.  The
// values it weighs are the tunables of partition/tuning.hpp.
#ifndef TESSALOOM_PARTITION_STEP_RULE_HPP
#define TESSALOOM_PARTITION_STEP_RULE_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "partition/classes.hpp"
#include "partition/parallel_step/6_equivalent_tape.hpp"
#include "partition/memory.hpp"
#include "partition/step_io.hpp"
#include "partition/tuning.hpp"
#include "partition/workers.hpp"

namespace internal {

// The threads the parallel step needs: the setting, or the scan unit's own
// minimum.
inline unsigned workers_needed() {
    return setting_or_unit_own(parallel_partition_workers_needed, parallel_partition_min_workers);
}

// The smallest range the parallel step takes: the setting, or the scan
// unit's own minimum.
inline std::uint64_t records_needed() {
    return setting_or_unit_own(parallel_partition_threshold, parallel_partition_min_records);
}

// Whether a range of count records of an array of array_size is large
// enough for parallel work: at least records_needed() and
// 1/parallel_partition_min_share of the array, or 1/w with w workers where
// that is less, with at least min_workers workers; for the parallel step,
// with enough workers to run it.  Where there are chain_step_min_workers
// workers, a range alone in its sort (step_io says so) is not held to the
// share, as nothing else keeps the cores busy, and the share is of the
// records in play where they are counted (in_play, as step_io says), not
// of the array: the rest of the array is settled and leaves the cores to
// the ranges still in play.  With fewer workers, a range that is not alone
// also needs parallel_partition_crowded_share.  The size is looked at
// first: it rules out most ranges, and asking the task runtime for its
// threads costs more than a small range's scan.
inline bool large_enough_for_workers(std::uint64_t count, std::uint64_t array_size, unsigned min_workers,
                                     bool alone, std::uint64_t in_play) {
    if (count < records_needed()) return false;
    const unsigned workers = partition_workers();
    if (workers < min_workers) return false;
    const bool many = many_workers(workers);
    if (alone && many) return true;
    const std::uint64_t weighed = many && in_play != 0 ? in_play : array_size;
    const std::uint64_t share = std::max<std::uint64_t>(parallel_partition_min_share, workers);
    if (count * share < weighed * for_unit_in_force(parallel_partition_share_factor)) return false;
    if (alone || many || !parallel_partition_crowded_share_in_force.load(std::memory_order_relaxed)) return true;
    return count * workers >= array_size * for_unit_in_force(parallel_partition_crowded_share);
}

inline bool large_enough_to_step(std::uint64_t count, std::uint64_t array_size, bool alone = false,
                                 std::uint64_t in_play = 0) {
    return large_enough_for_workers(count, array_size, workers_needed(), alone, in_play);
}

namespace detail {

// The threads of every sort in the process that are scanning a range of
// idle_cores_scan_min_records or more, and the parallel steps under way:
// what the rule sees of the cores' work.  Relaxed: a glance, not a count
// anything else relies on.
inline std::atomic<unsigned> long_scans_running{0};
inline std::atomic<unsigned> parallel_steps_running{0};

// Holds one of those counts up for as long as it lives; none where counter
// is nullptr.
class running {
public:
    explicit running(std::atomic<unsigned>* counter) : counter_(counter) {
        if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
    }
    ~running() {
        if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_relaxed);
    }
    running(const running&) = delete;
    running& operator=(const running&) = delete;

private:
    std::atomic<unsigned>* counter_;
};

}  // namespace detail

// Whether a range of count records whose records in play are counted
// (in_play not 0), short of the share, is taken to the step by idle cores,
// as idle_cores_busy_share says.
inline bool idle_cores_take(std::uint64_t count, std::uint64_t in_play) {
    if (in_play == 0 || count < records_needed() || !idle_cores_step_in_force.load(std::memory_order_relaxed)) {
        return false;
    }
    const unsigned workers = partition_workers();
    return many_workers(workers) &&
           detail::parallel_steps_running.load(std::memory_order_relaxed) <= idle_cores_steps_beside &&
           detail::long_scans_running.load(std::memory_order_relaxed) * idle_cores_busy_share < workers;
}

// Whether a range of count records is large enough to be read in parallel
// for whether all its records are equivalent to the pivot: as for the
// step, but with any two threads, as the read takes the place of a pass of
// the scan on one core rather than adding one.
inline bool large_enough_to_check(std::uint64_t count, std::uint64_t array_size, bool alone,
                                  std::uint64_t in_play) {
    return large_enough_for_workers(count, array_size, 2, alone, in_play);
}

// Whether at most max_sixteenths / 16 of counted records are equivalent to
// the pivot.
inline bool equivalents_within(const detail::class_counts& counts, std::uint64_t max_sixteenths) {
    return counts.equivalent * 16 <= counts.all() * max_sixteenths;
}

// The share of a range's records, in sixteenths, that may be equivalent to
// its pivot where the step is taken: a larger one with many workers.
inline std::uint64_t max_equivalent_sixteenths() {
    return many_workers(partition_workers()) ? parallel_partition_max_equivalent_sixteenths_many_workers
                                             : parallel_partition_max_equivalent_sixteenths;
}

// Whether at most max_sixteenths / 16 of the records of a range look
// equivalent to its pivot records[0], judged from equivalent_share_samples
// records spread evenly over records[1..count).
template <typename Record, typename Compare>
bool few_equivalents(const Record* records, std::uint64_t count, Compare& comp, std::uint64_t max_sixteenths) {
    return equivalents_within(detail::sample_classes(records, count, comp, equivalent_share_samples), max_sixteenths);
}

// Whether [low, high] is worth the parallel step, memory aside:
// large_enough_to_step, or idle cores to take it, with few records
// equivalent to the pivot.  records:
// the range's records, in the array or in a copy; alone and in_play: as
// step_io says.
template <typename Container, typename Compare>
bool parallel_step_pays(const Container& array, std::uint64_t low, std::uint64_t high, Compare& comp,
                        const typename Container::value_type* records, bool alone = false,
                        std::uint64_t in_play = 0) {
    const std::uint64_t count = high - low + 1;
    return (large_enough_to_step(count, array.size(), alone, in_play) || idle_cores_take(count, in_play)) &&
           few_equivalents(records, count, comp, max_equivalent_sixteenths());
}

// The choice for [low, high] of array, whose records are where io.from
// says: the parallel step where it pays and the memory for the copies of
// the range's records can be had.  Returns the room for those copies, or
// nullptr for the scan.  The step's other memory, for the equivalent
// records, is known only once it has counted them: tape_grant.
template <typename Container, typename Compare>
typename Container::value_type* choose_parallel_step(const Container& array, std::uint64_t low,
                                                     std::uint64_t high, Compare& comp,
                                                     step_copies<typename Container::value_type>& copies,
                                                     const step_io& io) {
    const auto* const records = io.from == records_at::array ? &array[low] : copies.at(low);
    return parallel_step_pays(array, low, high, comp, records, io.alone, io.in_play) ? copies.at(low) : nullptr;
}

namespace detail {

// The grant for the tape of a step whose range counts total, held until the
// tape is resolved; nullptr when the memory cannot be had, and the step
// then stands back for the scan.  available: the reading for the grant.
template <typename Record>
std::shared_ptr<const buffer_grant> tape_grant(const class_counts& total, std::uint64_t available) {
    auto grant = std::make_shared<const buffer_grant>(
        equivalent_tape<Record>::bytes(total.equivalent + 1, 1 + total.not_greater()), available);
    return *grant ? grant : nullptr;
}

}  // namespace detail
}  // namespace internal

#endif  // TESSALOOM_PARTITION_STEP_RULE_HPP
