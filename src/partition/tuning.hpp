// Every tunable of the partitioning step and of the quicksort around it, one
// constant each, with what it is and why it has its value.  The measurements
// behind the values are in docs/tuning.md.  Below them, the settings in
// force, which tests and the benchmark change through scoped_setting.
#ifndef TESSALOOM_PARTITION_TUNING_HPP
#define TESSALOOM_PARTITION_TUNING_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "available_memory.hpp"
#include "partition/scan/lanes.hpp"

namespace internal {

// --- the sequential scan ---------------------------------------------------------

// Ranges of at least this many records are sampled, scan_samples records,
// at about 1% of the scan's cost, to choose between the scan's loops.
constexpr std::uint64_t scan_sampling_min_records = 4096;
constexpr std::uint64_t scan_samples = 64;

// Where one class holds at least this percentage of the samples, the
// branching loop runs: its branches are then well predicted, and it beats
// the branch-free loops, which cost about the same for any mix.  The
// vector units' loops are faster, so the branching loop must be more
// nearly free of mispredictions to beat them: portable, AVX2, AVX-512.
constexpr std::uint64_t one_class_dominates_percent[] = {85, 93, 97};

// Where greater records hold at least this percentage of the samples, the
// vector batches follow the back's runs of greater records to the end of
// the back's window, where they would otherwise stop after a few front
// records.  On mixed records following costs more than it gains.
constexpr std::uint64_t mostly_greater_percent = 80;

// The scan's opening moves a run of at least this many records at once,
// where the range, after the records equivalent to the pivot, goes on as
// input in order or in reverse order does (open_in_bulk): one record's
// exchanges at a time, such a run costs several times a copy of it.
constexpr std::uint64_t bulk_run_min_records = 1024;

// After this many greater records in a row, the scan's branching loop
// takes the rest of the run of greater records at the back in one move,
// as the opening does: input nearly in order leaves such runs throughout
// a range.  Shorter runs, as mixed records give, are exchanged one at a
// time, as measuring them would cost more than it saves.
constexpr std::uint64_t bulk_run_after_exchanges = 32;

// Records compared at once where the opening measures a run: a stretch is
// compared whole, in a loop without an early exit, which the compiler
// vectorises; only the stretch where the run ends is looked at record by
// record.
constexpr std::uint64_t run_stretch_records = 64;

// The queue of equivalent records that a run of lesser ones passes is set
// aside in a buffer of this many bytes on the stack, where it fits, while
// the run moves down in one copy; a longer queue is left to the loops.
// 16 KiB holds the queue of a run sort of a million records with 255
// values.
constexpr std::size_t bulk_queue_buffer_bytes = 16384;

// The vector units classify records this many at a time, a tile whose
// classes, one byte a record, stay in the first level of cache while the
// batches read them.  One more than a whole number of vectors: where the
// comparison reads a field that does not begin the record, as the value
// comparator does, g++ 12 leaves a loop's last record out of its vectors,
// whose loads would reach past it, and of a tile of 256 records then ran
// the last 31 one at a time; the run sorts of generated records took a
// tenth longer (docs/tuning.md).
constexpr std::uint64_t scan_tile_records = 257;

// --- the rule that chooses the parallel step ---------------------------------------

// The smallest range that takes the parallel step: below it the scan's
// single pass costs about what the step's extra passes and its fixed costs
// do; with AVX-512, whose scan is the fastest, below a larger one: 256Ki
// records portable and with AVX2, 1Mi with AVX-512.  Larger
// arrays are held back by the share below: the rule lets a range this
// small step only in an array of up to 8 or w times its size, whose first
// steps leave the cores idle, or among as few records in play.
constexpr std::uint64_t parallel_partition_min_records[] = {std::uint64_t{1} << 18, std::uint64_t{1} << 18,
                                                            std::uint64_t{1} << 20};

// A range takes the parallel step only when it also holds at least 1/8 of
// the whole array, or 1/w with w workers where there are more than 8, or
// of the records its sort has left in play where there are
// chain_step_min_workers workers: smaller ranges are sorted beside enough
// others to keep the cores busy.
constexpr std::uint64_t parallel_partition_min_share = 8;

// With a vector unit the scan is so much faster that the step pays only
// where fewer ranges share the workers: a range must hold this many times
// the share above (portable, AVX2, AVX-512).
constexpr std::uint64_t parallel_partition_share_factor[] = {1, 1, 2};

// With fewer than chain_step_min_workers workers w, a range that shares
// them with other ranges of its sort, or with other sorts, takes the step
// only where it also holds this many w-ths of its array (portable, AVX2,
// AVX-512; 0: the share above alone).  A range alone still has the share
// above: no other range would use the cores its step's extra passes take.
// With AVX2 on 4 threads, the three run sorts of few keys, 33M records
// each, stepped at once on the 4 threads and took half as long again as
// their scans; at 2/w they are scanned.  With AVX-512 the share above is
// already 2/w wherever the step runs with fewer.
constexpr std::uint64_t parallel_partition_crowded_share[] = {0, 2, 0};

// The step runs only with at least this many threads: it reads every
// record twice where the scan reads it once, which only idle cores repay,
// and the faster the unit the scan runs on, the more of them it takes:
// portable, AVX2, AVX-512.
constexpr unsigned parallel_partition_min_workers[] = {4, 4, 8};

// A range alone in its sort, as down a chain of steps that each leave one
// part, is not held to the share rule where there are at least this many
// workers, and the share is of the records in play rather than of the
// array.  With fewer, the step over input in order took longer than the
// scan, whose bulk moves run at about a copy's speed on one core, and
// weighed against the records in play the key sort of generated records
// with AVX2 on 4 threads took half as long again.
constexpr unsigned chain_step_min_workers = 12;

// A range whose records are more than 1/8 equivalent to the pivot is left
// to the scan, and with chain_step_min_workers workers or more, one more
// than 9/16: at 5 bytes per equivalent record and a bit per record that is
// not greater, a larger share would take the step's tape past 3 bytes per
// record of its range.  With many workers the step beat the scan by far up
// to half, as records of two or three keys give; with 4 it took longer,
// the tape's traffic outweighing the scan's one core (docs/tuning.md).
constexpr std::uint64_t parallel_partition_max_equivalent_sixteenths = 2;
constexpr std::uint64_t parallel_partition_max_equivalent_sixteenths_many_workers = 9;

// Records sampled to estimate that share.
constexpr std::uint64_t equivalent_share_samples = 1024;

// A range that falls short of the share, in a sort of the whole array or
// of a run, still takes the step, with chain_step_min_workers workers or
// more, where the cores are idle: fewer than 1/idle_cores_busy_share of
// the workers scan a range of idle_cores_scan_min_records or more, and at
// most idle_cores_steps_beside parallel steps are under way.  The records
// in play, handed down, leave out what the ranges beside have settled: the
// last ranges of generated records, just short of the share, were scanned
// on a few cores, chains of steps of 10M records, while the others waited,
// and so were the last ranges of the run sorts of few keys (docs/tuning.md).
// A scan of fewer records is over too soon to count.
constexpr unsigned idle_cores_busy_share = 2;
constexpr std::uint64_t idle_cores_scan_min_records = std::uint64_t{1} << 15;
constexpr unsigned idle_cores_steps_beside = 1;

// --- the parallel step's layout ----------------------------------------------------

// Records per block whose classes the step counts: few enough that finding
// where a chunk's segments start in the back, which counts within a block,
// stays cheap; many enough that the counts are a small part of the range.
constexpr std::uint64_t parallel_partition_block = std::uint64_t{1} << 12;

// The walk's chunks of the front hold at most this many blocks: enough that
// a chunk's bookkeeping is negligible, few enough to balance the work.
constexpr std::uint64_t walk_chunk_blocks = 16;

// A short front (a pivot near the smallest record) is cut into at least
// this many chunks per worker, as each greater front item pulls a segment
// from the back and the work of a chunk varies with them.
constexpr std::uint64_t walk_chunks_per_worker = 8;

// Records counted at once where the plan looks for a segment's end within
// a block, before it goes on one record at a time; and the stretch that a
// long back is sorted out by, counted first and shifted whole where all
// its records are greater.
constexpr std::uint64_t back_count_step = 256;

// How many stretches ahead a long back's records are fetched before they
// are read.  The stretches run down the memory and each is read upwards,
// a pattern the processor's own prefetch does not follow: fetched ahead,
// the key sort of input nearly in order took a tenth less time
// (docs/tuning.md).
constexpr std::uint64_t back_prefetch_stretches = 4;

// Records examined at most in looking for either part's pivot.
constexpr std::uint64_t pivot_search_records = 4096;

// Lesser records, and equivalent ones, that the walk gathers before it
// stores them at once.
constexpr std::uint64_t walk_batch_records = 1024;

// Tape places per tile of the equivalent records' queue: enough that a
// tile's bookkeeping is negligible, few enough that tiles run side by side
// early in the tape.
constexpr std::uint64_t tape_tile_places = std::uint64_t{1} << 14;

// Cells of tile_places places a task counts the pushes of, as the tape is
// cut into tiles: 256Ki places, 32 KiB of push bits, a few
// microseconds.  On one thread the cut of a tape of 100M places took 2-3 ms,
// the whole step waiting where the queue is long.
constexpr std::uint64_t tape_cells_per_task = 16;

// The tape's blocks of at least this many bytes are asked for huge pages,
// and faulted in in parallel before their first writes (equivalent_tape).
// The C library allocates blocks this large (its largest threshold) as
// fresh mappings, which every step faults in again: with huge pages the
// key sort of 100M records of three keys, whose tapes take 170 MB each,
// took 89-115 ms against 144-167.  Smaller blocks come from its heap, often
// resident already, and advised too, the key sort of 100M generated
// records, whose tapes take 8 MB, took a tenth longer.
constexpr std::size_t tape_huge_pages_min_bytes = std::size_t{32} << 20;

// The most bytes per record of a sort of a whole array that the tape's
// ring kept from the sort before may hold beside it: a ring the sort never
// uses sits beside all its buffers.  Three keys in 100M records keep 1.67
// bytes per record, and the sorts after them that take no such tape peak
// at 7.2-7.3 bytes per record with it, against 5.5-5.8 without.
constexpr std::uint64_t kept_ring_max_bytes_per_record = 2;

// A tile of the tape whose stretches hold fewer places than this on
// average (portable, AVX2, AVX-512), as where many records are equivalent
// to the pivot, and none of which rotates, is resolved place by place
// rather than stretch by stretch, where each stretch's bookkeeping and copy
// would cost more than its places.  The vector units merge whole vectors of
// places at once: on one thread with AVX-512, a tape of 20M places with
// one push in 20 took 10.6-11.2 ms merged, against 26.2-28.0 stretch by
// stretch (docs/tuning.md).
constexpr std::uint64_t tape_short_stretch_places[] = {8, 64, 64};

// The ring that the tape of equivalent records is resolved in holds the
// final queue and a spare for the places that tiles running ahead write: a
// quarter of the queue, and at least 64 tiles' places (1Mi), as long as
// the queue is, or 16 (256Ki) with chain_step_min_workers workers or more.
// A spare of the whole queue gave every tile that could read its places
// room to run; a quarter of a long queue still gives hundreds of tiles
// room, at 5 bytes per equivalent record rather than 8.  With many
// workers, many tapes run at once, and smaller rings stay in the cache
// beside each other: with 64 tiles on 15 threads, the rings of 200M
// generated records held 3M records each, five to seven of them at once,
// and the key sort took a tenth longer.  On 4 threads with AVX2, 16 tiles
// made it a twentieth slower (docs/tuning.md).
constexpr std::uint64_t tape_ring_spare_share = 4;
constexpr std::uint64_t tape_ring_spare_tiles = 64;
constexpr std::uint64_t tape_ring_spare_tiles_many_workers = 16;

// Records a piece of the parallel check for a range of equivalent records
// reads before it looks whether another piece has found one that is not:
// a mixed range is given up after a few pieces.
constexpr std::uint64_t equivalence_check_records = std::uint64_t{1} << 14;

// Pages of 4 KiB that one task faults in where a fresh buffer is touched
// in parallel: 2 MiB, enough that faulting them costs far more than
// starting the task.
constexpr std::size_t touch_pages_per_task = 512;

// Pages of 4 KiB that one task decides on where the step's copies give
// some back, or the boundary-index vector's pages to be marked are
// counted: 2 MiB, of which it reads about two records a page.
constexpr std::size_t copies_pages_per_task = 512;

// The share, in eighths, of the stable sort's extra memory that the
// boundary-index vector's marked pages and the step's copies may take
// together before the copies give back their pages beside run starts.
// The rest is for the other buffers, and for what the allocator holds on
// to after the key sort: 0.1 to 0.6 bytes a record in the benchmark.
constexpr std::uint64_t marks_beside_copies_eighths = 7;

// Pages of 4 KiB that one task reads where the boundary-index vector's
// written pages are given back: 2 MiB, most of them the zero page, which
// stays in the cache.
constexpr std::size_t boundary_pages_per_task = 512;

// --- the quicksort -----------------------------------------------------------------

// The parts of a step of fewer than this many records (32Ki) are sorted on
// the thread that made the step, one after the other, rather than as two
// tasks: starting the tasks costs about what scanning so few records does.
constexpr std::uint64_t parallel_parts_min_records = std::uint64_t{1} << 15;

// Steps nest at most this deep in qsort3w before the rest of a range is
// sorted without nesting: each level holds frames of the task runtime on a
// worker's stack, and 2000 levels overflowed one under AddressSanitizer.
// The generator's random records rarely nest beyond 20.
constexpr unsigned max_nesting = 64;

// --- the settings in force ---------------------------------------------------------

// The smallest range that takes the parallel step: 0 for the scan unit's
// own parallel_partition_min_records, or another value for tests and for
// the benchmark's scan-only sort (the largest value switches the parallel
// step off).
inline std::atomic<std::uint64_t> parallel_partition_threshold{0};

// The threads the parallel step needs: 0 for the scan unit's own
// parallel_partition_min_workers, or another value for tests, which run on
// machines of any size.
inline std::atomic<unsigned> parallel_partition_workers_needed{0};

// Whether a range beside others with few workers is held to
// parallel_partition_crowded_share: true, or false for tests that take the
// step at every level on machines of any size and unit.
inline std::atomic<bool> parallel_partition_crowded_share_in_force{true};

// Whether idle cores take a range short of the share to the step: true,
// or false for tests that fail the k-th allocation, task request or
// comparison of a sort, so that every run of it takes the same steps.
// What the cores are doing depends on how the threads ran; the steps'
// result does not.
inline std::atomic<bool> idle_cores_step_in_force{true};

// The vector unit the scan runs on: the widest this processor has, or a
// narrower one for tests, which run every unit the machine supports, and
// for the benchmark.  Never one the processor lacks.
inline std::atomic<scan_lanes> scan_lanes_in_force{widest_scan_lanes()};

// The value, of a tunable given per unit, for the unit in force.
template <typename T>
T for_unit_in_force(const T (&per_unit)[std::size(all_scan_lanes)]) {
    return per_unit[static_cast<std::size_t>(scan_lanes_in_force.load(std::memory_order_relaxed))];
}

// A setting of a tunable given per unit: its value, or, where it is 0, the
// unit in force's own.
template <typename T>
T setting_or_unit_own(const std::atomic<T>& setting, const T (&per_unit)[std::size(all_scan_lanes)]) {
    const T set = setting.load(std::memory_order_relaxed);
    return set != 0 ? set : for_unit_in_force(per_unit);
}

// Says how much memory the process can still use.  Tests put a small
// figure here to see the steps that need memory stand back.
inline std::atomic<std::uint64_t (*)()> memory_available_to_buffers{&available_memory};

// Sets one of the settings above for as long as it lives, and puts the
// value before it back when it goes, also when an exception leaves its
// scope.
template <typename T>
class scoped_setting {
public:
    scoped_setting(std::atomic<T>& setting, T value) : setting_(setting), saved_(setting.exchange(value)) {}
    ~scoped_setting() { setting_.store(saved_); }
    scoped_setting(const scoped_setting&) = delete;
    scoped_setting& operator=(const scoped_setting&) = delete;

private:
    std::atomic<T>& setting_;
    T saved_;
};

template <typename T, typename Value>
scoped_setting(std::atomic<T>&, Value) -> scoped_setting<T>;

}  // namespace internal

#endif  // TESSALOOM_PARTITION_TUNING_HPP
