// Phase 6 of the parallel step: the tape of the records equivalent to the
// pivot, resolved into the queue the scan leaves in [lt, gt].
#ifndef TESSALOOM_PARTITION_PARALLEL_STEP_EQUIVALENT_TAPE_HPP
#define TESSALOOM_PARTITION_PARALLEL_STEP_EQUIVALENT_TAPE_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/task_group.h>

#include "task_seam.hpp"

#include "partition/all_equivalent.hpp"
#include "partition/memory.hpp"
#include "partition/parallel_step/job.hpp"
#include "partition/scan/lanes.hpp"
#include "partition/scan/vector_scan.hpp"
#include "partition/select.hpp"
#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "partition/workers.hpp"

namespace internal::detail {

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
// to a task as soon as the places it reads outside itself are written, and
// the ring has room for its places, so that more tiles run side by side the
// longer the queue grows, and no thread waits for a tile.  Places are kept
// in a ring of the final queue length and a spare, which holds every place
// that can still be read and those that tiles running ahead write.
//
// Its memory: a bit per tape place, where the walk marks the pushes, and
// the ring, 4 bytes per equivalent record and a spare of a quarter of
// that, 5 bytes per equivalent record; the pushed records and the room to
// rotate a stretch in are the step's own, in the two places of the range
// where the queue goes, the one it is placed in and the one left behind.
template <typename Record>
class equivalent_tape {
public:
    // queue_length: the final queue's, 1 + the number of equivalent records;
    // tape_end: the number of places, 1 + the records that are not greater;
    // pushed: the queue's length of records, pushed[k] the k-th pushed one,
    // pushed[0] the pivot; scratch: room for as many records, which nothing
    // else uses until the queue is out; tile_places: the places a tile
    // holds at least, unless it is the last.  All the memory the tape
    // itself needs is taken here, and the push bits faulted in where they
    // are a fresh block.
    equivalent_tape(std::uint64_t queue_length, std::uint64_t tape_end, const Record* pushed, Record* scratch,
                    std::uint64_t tile_places = tape_tile_places)
        : length_(queue_length), ring_size_(ring_size_for(queue_length, tile_places)), end_(tape_end),
          tile_places_(tile_places), max_tiles_(tiles_at_most(queue_length, tape_end, tile_places)),
          pushed_(pushed), rotated_(scratch), push_bits_(new push_word[push_words_for(tape_end)]),
          ring_(take_ring()), cells_(new cell_pushes[cells_for(tape_end, tile_places)]),
          first_stretch_(new std::uint64_t[max_tiles_ + 1]), first_place_(new std::uint64_t[max_tiles_ + 1]),
          finished_(new std::atomic<bool>[max_tiles_]) {
        if (is_fresh(push_bits_bytes())) fault_in_huge_pages(push_bits_.get(), push_bits_bytes());
        if (is_fresh(ring_bytes()) && !ring_resident_) advise_huge_pages(ring_.get(), ring_bytes());
    }

    // A ring of a large block, all of it resident, is kept for the next
    // tape (tape_ring_kept).
    ~equivalent_tape() {
        if (!is_fresh(ring_bytes()) || !ring_resident_) return;
        tape_ring_kept().keep(kept_block{ring_.release(), ring_capacity_, ring_capacity_, sizeof(Record),
                                         &record_type_tag<Record>, free_ring});
    }
    equivalent_tape(const equivalent_tape&) = delete;
    equivalent_tape& operator=(const equivalent_tape&) = delete;

    // The memory a tape of these arguments takes.
    static std::uint64_t bytes(std::uint64_t queue_length, std::uint64_t tape_end,
                               std::uint64_t tile_places = tape_tile_places) {
        const std::uint64_t tiles = tiles_at_most(queue_length, tape_end, tile_places);
        return push_words_for(tape_end) * sizeof(push_word) +
               ring_size_for(queue_length, tile_places) * sizeof(Record) +
               cells_for(tape_end, tile_places) * sizeof(cell_pushes) + (tiles + 1) * 2 * sizeof(std::uint64_t) +
               tiles * sizeof(std::atomic<bool>);
    }

    // To be filled before copy_queue_to: bit t % 64 of word t / 64 set where
    // tape place t is a push, for every place below tape_end, place 0 the
    // pivot's; the bits of later places clear.
    push_word* push_bits() { return push_bits_.get(); }

    // Resolves every stretch and writes the final queue, front first, to out,
    // which may be pushed or scratch; where the pushed records are all
    // alike, writes them without the tape.  Run whole: the tape's memory stays
    // taken until the queue is out.  It cannot fail, as the queue's records
    // are nowhere else: where the task runtime has no memory for the
    // pipeline, this thread resolves the tape alone, from its start, which
    // writes every place again.
    void copy_queue_to(Record* out) noexcept {
        if (queue_of_alike_records_to(out)) return;
        touch_fresh_ring();
        const std::size_t tiles = cut_tiles();
        try {
            run_whole([this, tiles] { resolve_tiles(tiles); });
        } catch (...) {
            for (std::size_t j = 0; j < tiles; ++j) resolve_tile(j);
        }
        in_pieces(end_ - length_, length_, [&](std::uint64_t slot, std::uint64_t done, std::uint64_t length) {
            copy_surely(&ring_[slot], length, out + done, parallel_partition_block * walk_chunk_blocks);
        });
    }

private:
    // Where every pushed record holds the pivot's bits, as in a run of one
    // key sorted by value, every order of them is the same queue: the
    // pushed records already are it, and are written to out, where out is
    // elsewhere, without resolving the tape.  Where the task runtime has no
    // memory to read them in parallel, the tape is resolved.
    bool queue_of_alike_records_to(Record* out) noexcept {
        try {
            if (!every_record_alike(pushed_, length_)) return false;
        } catch (...) {
            return false;
        }
        if (out != pushed_) fill_surely(out, length_, pushed_[0], parallel_partition_block * walk_chunk_blocks);
        return true;
    }

    // A block of tape_huge_pages_min_bytes or more is a fresh mapping: it is
    // asked to be faulted in 2 MiB at a time where the kernel can, not 4
    // KiB, and faulted in in parallel before its first writes, which would
    // fault it in one thread at a time.  The walk's start of the queue
    // clears a push word for every chunk, on one thread: the push bits of
    // the first step of a billion records, 125 MB, so held its walk up by
    // 300 ms.  The ring is first written by the pipeline's first tiles,
    // which run alone; it is faulted in as the tape is resolved, beside the
    // parts' steps, not on the step's own path.
    static bool is_fresh(std::size_t bytes) { return bytes >= tape_huge_pages_min_bytes; }
    std::size_t push_bits_bytes() const { return push_words_for(end_) * sizeof(push_word); }
    std::size_t ring_bytes() const { return ring_size_ * sizeof(Record); }

    // Faults the ring in in parallel where it is a fresh block; a hint
    // only: where the task runtime has no memory, the tiles fault it in.
    void touch_fresh_ring() noexcept {
        if (!is_fresh(ring_bytes()) || ring_resident_) return;
        try {
            touch_pages(ring_.get(), ring_bytes());
            ring_resident_ = true;
        } catch (...) {
        }
    }

    // The ring: for a large block, the one kept, where it holds as many
    // records, already resident; else a fresh one.
    Record* take_ring() {
        if (is_fresh(ring_bytes())) {
            const kept_block kept = tape_ring_kept().take<Record>();
            if (kept.capacity >= ring_size_) {
                ring_capacity_ = kept.capacity;
                ring_resident_ = true;
                return static_cast<Record*>(kept.records);
            }
            kept_copies::free_block(kept);
        }
        ring_capacity_ = ring_size_;
        return new Record[ring_size_];
    }
    static void free_ring(void* ring) { delete[] static_cast<Record*>(ring); }

    // A tile begins at the first push of a cell, so there are no more tiles
    // than cells or pushes.
    static std::uint64_t tiles_at_most(std::uint64_t queue_length, std::uint64_t tape_end,
                                       std::uint64_t tile_places) {
        return std::min(queue_length, cells_for(tape_end, tile_places));
    }

    // The cells of tile_places places each that the tape is cut in, the
    // last one maybe shorter.
    static std::uint64_t cells_for(std::uint64_t tape_end, std::uint64_t tile_places) {
        return (tape_end + tile_places - 1) / tile_places;
    }

    // The ring: the queue, and a spare for the places that tiles ahead of
    // the first unfinished one write, a share of the queue, but room for
    // no fewer tiles than the workers' floor where the queue is as long.
    static std::uint64_t ring_size_for(std::uint64_t queue_length, std::uint64_t tile_places) {
        const std::uint64_t floor_tiles =
            many_workers(partition_workers()) ? tape_ring_spare_tiles_many_workers : tape_ring_spare_tiles;
        const std::uint64_t spare = std::max(queue_length / tape_ring_spare_share, floor_tiles * tile_places);
        return queue_length + std::min(queue_length, spare);
    }

    // The first push after place, which must come before the tape's end.
    std::uint64_t next_push(std::uint64_t place) const {
        std::uint64_t index = (place + 1) / places_per_push_word;
        std::uint64_t bits = push_bits_[index].load(std::memory_order_relaxed) >>
                             ((place + 1) % places_per_push_word) << ((place + 1) % places_per_push_word);
        while (bits == 0) bits = push_bits_[++index].load(std::memory_order_relaxed);
        return index * places_per_push_word + static_cast<std::uint64_t>(__builtin_ctzll(bits));
    }
    // The bits set in a word, counted without the processor's own
    // instruction, which a build for any x86-64 cannot assume: the
    // compiler's builtin then calls a library function, which took 3.5 ns
    // a word, 5.5 ms to cut a tape of 100M places into tiles.
    static std::uint64_t ones_in(std::uint64_t bits) {
        bits -= (bits >> 1) & 0x5555555555555555u;
        bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
        bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return (bits * 0x0101010101010101u) >> 56;
    }

    // The pushes among the places [first, last), first < last.
    std::uint64_t pushes_in(std::uint64_t first, std::uint64_t last) const {
        const auto word = [this](std::uint64_t index) { return push_bits_[index].load(std::memory_order_relaxed); };
        const std::uint64_t first_word = first / places_per_push_word;
        const std::uint64_t last_word = (last - 1) / places_per_push_word;
        const std::uint64_t from_first = ~std::uint64_t{0} << (first % places_per_push_word);
        const std::uint64_t to_last = ~std::uint64_t{0}
                                      >> (places_per_push_word - 1 - (last - 1) % places_per_push_word);
        if (first_word == last_word) return ones_in(word(first_word) & from_first & to_last);
        std::uint64_t pushes = ones_in(word(first_word) & from_first) + ones_in(word(last_word) & to_last);
        for (std::uint64_t index = first_word + 1; index < last_word; ++index) pushes += ones_in(word(index));
        return pushes;
    }

    // A cell's pushes, and the place of its first one where it has any.
    struct cell_pushes {
        std::uint64_t count;
        std::uint64_t first;
    };

    // The pushes of cells [first, last).
    void count_cells(std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t c = first; c < last; ++c) {
            const std::uint64_t begin = c * tile_places_;
            const std::uint64_t count = pushes_in(begin, std::min(end_, begin + tile_places_));
            cells_[c] = cell_pushes{count, count == 0 ? end_ : (c == 0 ? 0 : next_push(begin - 1))};
        }
    }

    // Writes where every tile begins, its first stretch to first_stretch_
    // and that stretch's push to first_place_, then length_ and end_, and
    // returns the number of tiles: the tape is cut into cells of
    // tile_places places, and every cell that holds a push begins a tile
    // at its first one, so that the cells are counted in parallel.  Where
    // the task runtime has no memory for that, this thread counts them
    // all, again where some were counted.
    std::size_t cut_tiles() {
        const std::uint64_t cells = cells_for(end_, tile_places_);
        try {
            run_whole([this, cells] {
                task_seam::parallel_for(tbb::blocked_range<std::uint64_t>(0, cells, tape_cells_per_task),
                                        [this](const tbb::blocked_range<std::uint64_t>& range) {
                                            count_cells(range.begin(), range.end());
                                        });
            });
        } catch (...) {
            count_cells(0, cells);
        }
        std::size_t tiles = 0;
        std::uint64_t pushes_before = 0;
        for (std::uint64_t c = 0; c < cells; ++c) {
            if (cells_[c].count == 0) continue;
            first_stretch_[tiles] = pushes_before;
            first_place_[tiles] = cells_[c].first;
            ++tiles;
            pushes_before += cells_[c].count;
        }
        first_stretch_[tiles] = length_;
        first_place_[tiles] = end_;
        return tiles;
    }

    // The places before this one must be written before tile j is
    // resolved: all that it reads outside itself, and all but the ring's
    // spare below its end, so that the places it writes are read by no
    // tile still to finish.  Its stretches read no place at or after
    // reads_before of its last, which grows with k; where they read among
    // themselves, in their own order, they wait for every place before
    // them.
    std::uint64_t tile_needs(std::size_t j) const {
        const std::uint64_t end = first_place_[j + 1];
        const std::uint64_t reads_before = end - first_stretch_[j + 1];
        const std::uint64_t spare = ring_size_ - length_;
        const std::uint64_t room_needed = end > spare ? end - spare : 0;
        return std::min(first_place_[j], std::max(reads_before, room_needed));
    }

    // The places before this one are written: those of the finished prefix
    // of the tiles.
    std::uint64_t written_places() const {
        const std::size_t prefix = finished_prefix_.load();
        return prefix < tiles_ ? first_place_[prefix] : end_;
    }

    // The pipeline: tile 0 on this thread, every other tile in a task of its
    // own or on the thread that made it ready, once the places it reads are
    // written.  Nothing is written to a ring slot whose place a tile not yet
    // finished still reads: the places written run at most the ring's
    // spare ahead of the finished ones, and tiles read at most one queue
    // length back.  Only tiles that read among themselves use rotated_, and
    // those start only once every tile before them is finished.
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
            resolve_tile(first);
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
                task_seam::run(pipeline, [this, &pipeline, kept] { run_tiles(kept, kept + 1, pipeline); });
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

    // Records that whole vectors of places can be merged from.
    static constexpr bool merged_in_vectors = sizeof(Record) == sizeof(std::uint32_t) && moves_as_bits<Record>;

    // Fewer places a stretch than this, and a tile is resolved place by
    // place: the unit's own threshold where its vectors merge the places,
    // the portable loop's otherwise.
    static std::uint64_t short_stretch_places() {
        if constexpr (merged_in_vectors) {
            return for_unit_in_force(tape_short_stretch_places);
        } else {
            return tape_short_stretch_places[static_cast<std::size_t>(scan_lanes::portable)];
        }
    }

    // Tile j's places: place by place where its stretches are short, as
    // where many records are equivalent, stretch by stretch otherwise.
    void resolve_tile(std::size_t j) {
        const std::uint64_t places = first_place_[j + 1] - first_place_[j];
        const std::uint64_t stretches = first_stretch_[j + 1] - first_stretch_[j];
        // Where the tile is no longer than its first queue, none of its
        // stretches rotates.
        const bool none_rotates = places <= first_stretch_[j] + 1;
        if (none_rotates && places < stretches * short_stretch_places()) {
            resolve_places(j);
        } else {
            resolve_stretches(j);
        }
    }

    // Every place of tile j, none of whose stretches rotates, in order: a
    // push takes the next pushed record, and every other place the record
    // one queue length earlier.  On a vector unit, whole vectors of places
    // at a time, merged from the two runs they copy, and place by place
    // where a vector would wrap around the ring or read past the pushed
    // records.
    void resolve_places(std::size_t j) {
        const std::uint64_t end = first_place_[j + 1];
        std::uint64_t place = first_place_[j];
        std::uint64_t queue = first_stretch_[j];  // pushed before place
        std::uint64_t slot = place % ring_size_;
        while (place < end) {
            if constexpr (merged_in_vectors) {
                const std::uint64_t merged = merge_places(place, end, queue, slot);
                place += merged;
                slot = wrapped(slot + merged);
            }
            resolve_place_by_place(place, std::min(end, place + most_lanes), queue, slot);
        }
    }

    // Places [place, to) of a tile that resolve_places resolves, one at a
    // time: no branch on the pushes, which mix at random with the other
    // places.  On stretches of a few places each, the stretch by stretch
    // loop spent more on finding the next push and on its copies' calls
    // than on the records.  place, queue and slot then stand at to.
    void resolve_place_by_place(std::uint64_t& place, std::uint64_t to, std::uint64_t& queue, std::uint64_t& slot) {
        while (place < to) {
            const std::uint64_t bits =
                push_bits_[place / places_per_push_word].load(std::memory_order_relaxed);
            const std::uint64_t word_end = std::min(to, (place / places_per_push_word + 1) * places_per_push_word);
            for (; place < word_end; ++place) {
                const bool push = (bits >> (place % places_per_push_word)) & 1;
                ring_[slot] = *pick<const Record*>(push, pushed_ + queue, &ring_[slot_before(slot, queue)]);
                queue += push;
                slot = wrapped(slot + 1);
            }
        }
    }

    // Places from place on, below end, whose slot is slot, in whole vectors
    // as far as they go without wrapping around the ring: the places that
    // are not pushes copy the run of places from the one a queue length
    // before place on.  Returns the places merged; queue then stands after
    // them.
    std::uint64_t merge_places(std::uint64_t place, std::uint64_t end, std::uint64_t& queue, std::uint64_t slot) {
        const std::uint64_t earlier = slot_before(slot, queue);
        const Record* copied = &ring_[earlier];
        const Record* pushed = pushed_ + queue;
        const std::uint64_t merged =
            merge_in_vectors(&ring_[slot], std::min(end - place, ring_size_ - slot), copied, ring_size_ - earlier,
                             pushed, length_ - queue, [this, place](std::uint64_t k) { return pushes_from(place + k); });
        queue = static_cast<std::uint64_t>(pushed - pushed_);
        return merged;
    }

    // The push bits of the places from place on, place the lowest: at
    // least 64 places, or those up to the tape's end.
    std::uint64_t pushes_from(std::uint64_t place) const {
        const std::uint64_t index = place / places_per_push_word;
        const unsigned shift = place % places_per_push_word;
        std::uint64_t bits = push_bits_[index].load(std::memory_order_relaxed) >> shift;
        if (shift != 0 && (index + 1) * places_per_push_word < end_) {
            bits |= push_bits_[index + 1].load(std::memory_order_relaxed) << (places_per_push_word - shift);
        }
        return bits;
    }

    // Every stretch of tile j, its push and copies, in order, each stretch
    // ending at the next push.  The ring slot is followed from place to
    // place rather than computed by a division: on random keys a stretch
    // holds only a dozen places, and a division per stretch cost more than
    // its copies.
    void resolve_stretches(std::size_t j) {
        const std::uint64_t last = first_stretch_[j + 1];
        std::uint64_t push = first_place_[j];
        std::uint64_t at = push % ring_size_;  // the slot of stretch k's push
        for (std::uint64_t k = first_stretch_[j]; k < last; ++k) {
            const std::uint64_t end = k + 1 < last ? next_push(push) : first_place_[j + 1];
            ring_[at] = pushed_[k];
            const std::uint64_t copies = end - push - 1;
            if (copies > k + 1) {
                rotate_in(k, push + 1, end);
                at = end % ring_size_;
            } else {
                copy_back(at, k + 1, copies);
                at = wrapped(at + copies + 1);
            }
            push = end;
        }
    }

    // The places [begin, end) after the push of stretch k, which rotates:
    // has more of them than its queue holds.  Only its last k + 1 are
    // written, the k + 1 before it rotated, through rotated_, since in the
    // ring the two may share slots.
    void rotate_in(std::uint64_t k, std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t queue = k + 1;
        const std::uint64_t turn = (end - begin) % queue;
        copy_out(begin - queue + turn, queue - turn, rotated_);
        copy_out(begin - queue, turn, rotated_ + (queue - turn));
        copy_in(rotated_, end - queue, queue);
    }

    // The slot of the place queue places before the one in slot, queue at
    // most the ring's size.
    std::uint64_t slot_before(std::uint64_t slot, std::uint64_t queue) const {
        return slot >= queue ? slot - queue : slot + ring_size_ - queue;
    }

    // A slot number plus less than the ring's size, brought back into it.
    std::uint64_t wrapped(std::uint64_t slot) const { return slot >= ring_size_ ? slot - ring_size_ : slot; }

    // The count places after the one in slot at, each a copy of the place
    // queue earlier, queue at most the final queue length and count at most
    // queue, so the places copied from are all written before: in at most
    // three pieces that do not wrap, which is three times faster than place
    // by place on long stretches (docs/tuning.md).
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
    const Record* pushed_;
    Record* rotated_;
    std::unique_ptr<push_word[]> push_bits_;
    // Set as ring_ is taken, so declared before it: the records the ring
    // holds, and whether all of its pages are resident.
    std::uint64_t ring_capacity_ = 0;
    bool ring_resident_ = false;
    std::unique_ptr<Record[]> ring_;
    std::unique_ptr<cell_pushes[]> cells_;
    std::unique_ptr<std::uint64_t[]> first_stretch_;
    std::unique_ptr<std::uint64_t[]> first_place_;
    std::unique_ptr<std::atomic<bool>[]> finished_;
    std::size_t tiles_ = 0;
    std::atomic<std::size_t> started_{0};          // tiles [0, started_) are taken
    std::atomic<std::size_t> finished_prefix_{0};  // tiles [0, finished_prefix_) are finished
};

}  // namespace internal::detail

#endif  // TESSALOOM_PARTITION_PARALLEL_STEP_EQUIVALENT_TAPE_HPP
