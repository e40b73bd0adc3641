// What a partitioning step is handed and hands on beside its range: where
// its records are and go, the class counts the step before made for it,
// and what it leaves to do once its parts are in place.
#ifndef TESSALOOM_PARTITION_STEP_IO_HPP
#define TESSALOOM_PARTITION_STEP_IO_HPP

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "partition/classes.hpp"

namespace internal {

// What a partitioning step may leave to do once its lesser and greater
// records are in place: placing the records equivalent to the pivot, which
// the quicksort's next steps do not touch, so that it can run beside them.
// The task runs once, at the first call of run; kept holds memory, such as
// a grant, until the task has run.  Both are let go as soon as it has: a
// step's rest lives as long as the quicksort below the step, and what the
// tasks of all the steps above held would otherwise pile up.
//
// Leaving the task cannot fail: a step makes its task before it moves any
// record, and leaves it only once every record is where the task expects.
// The task itself must not throw, as the records it places would be lost.
// A task that holds much memory is to run before the parts' steps start
// (before_parts), so that what it holds is never held beside what theirs
// hold.
class step_rest {
public:
    void leave(std::function<void()> task, std::shared_ptr<const void> kept, bool before_parts = false) noexcept {
        task_ = std::move(task);
        kept_ = std::move(kept);
        before_parts_ = before_parts;
    }
    explicit operator bool() const { return static_cast<bool>(task_); }
    bool before_parts() const { return before_parts_; }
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
    bool before_parts_ = false;
    std::atomic<bool> started_{false};
};

// One step's hand-over.  from: where the range's records are.  to: where
// the step may leave its lesser and greater records; the copy only where
// they come from the array, so a step from the copy leaves them in the
// array.  counts: on entry the class counts of the range's blocks where the
// step before counted them, else empty; on return those of the lesser
// part's blocks where this step counted them for the part's own step, else
// empty.  greater_counts: on return the same for the greater part.
// alone: whether nothing else of the sort runs beside the step, as in a
// chain of steps that each leave one part, so that the threads are all the
// step's.  in_play: the records of the array that the steps above the
// range have not settled, as the quicksort hands them down, counting the
// rest of the array where the sort is of part of it; 0 where they are not
// counted.  rest: what the step left to do.
struct step_io {
    step_io(records_at records_from, records_at parts_to, block_counts counted = {}, bool by_itself = false,
            std::uint64_t sharing = 0)
        : from(records_from), to(parts_to), counts(std::move(counted)), alone(by_itself), in_play(sharing) {}

    records_at from;
    records_at to;
    block_counts counts;
    block_counts greater_counts;
    bool alone;
    std::uint64_t in_play;
    step_rest rest;
};

// The records in play below a step that settled `settled` records, the
// equivalence class of its pivot, from in_play above it.  Handed down the
// steps, not counted down by all of a sort's steps at once, the figure
// leaves out what the ranges beside have settled meanwhile, but it is the
// same in every run, and so is every step's choice between the scan and
// the parallel step.  Down two chains of steps at once, as input nearly in
// order gives where a step's pivot is an exchanged record, each chain's
// ranges soon hold less than the share of the array that the rule asks
// for, though most of the array is settled: weighed against the array,
// they ran as scans on one core each while the other cores waited.
inline std::uint64_t in_play_after(std::uint64_t in_play, std::uint64_t settled) {
    return in_play != 0 ? in_play - settled : 0;
}

}  // namespace internal

#endif  // TESSALOOM_PARTITION_STEP_IO_HPP
