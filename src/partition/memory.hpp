// The memory the parallel step takes: grants that keep all steps together
// within what the process can still use, and the copies of the sorted
// range that the steps share.
#ifndef TESSALOOM_PARTITION_MEMORY_HPP
#define TESSALOOM_PARTITION_MEMORY_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include <tbb/blocked_range.h>

#include "partition/tuning.hpp"
#include "partition/whole_tasks.hpp"
#include "task_seam.hpp"

namespace internal {
namespace detail {

// The copies of the last sort of a whole array, kept for the next one in
// the process: a block of `capacity` records of which the pages of the
// first `resident` are in memory.  A page the process gives back and later
// touches again costs the kernel's zeroing and, on a virtual machine whose
// host has taken the page back meanwhile, the host's fault too: a sort of
// 500M records that followed a pause of 20 s spent 0.6-0.9 s of its 1.5 s
// key sort faulting its copies in (docs/tuning.md).  One block at a time,
// behind a lock that only the first and last moments of such a sort take.
// Type-erased, so that memory pressure can give it back from anywhere.  A
// second keeper holds the parallel step's tape ring (tape_ring_kept).
struct kept_block {
    void* records = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t resident = 0;
    std::size_t record_bytes = 0;
    const void* record_type = nullptr;  // the address of the block's record_type_tag
    void (*free)(void*) = nullptr;

    explicit operator bool() const { return records != nullptr; }
};

template <typename Record>
inline constexpr char record_type_tag = 0;

class kept_copies {
public:
    kept_copies() = default;
    kept_copies(const kept_copies&) = delete;
    kept_copies& operator=(const kept_copies&) = delete;
    ~kept_copies() { free_block(block_); }

    // The block kept, if it holds records of this type; else none, and a
    // block of another type is given back to the kernel.
    template <typename Record>
    kept_block take() {
        kept_block block = exchange({});
        if (block && block.record_type == &record_type_tag<Record>) {
            handed_out_.fetch_add(1, std::memory_order_relaxed);
            return block;
        }
        free_block(block);
        return {};
    }

    // Keeps block, giving back the block kept before, if any.
    void keep(kept_block block) { free_block(exchange(block)); }

    // Gives the block kept back to the kernel; whether there was one.
    bool release() {
        const kept_block block = exchange({});
        free_block(block);
        return static_cast<bool>(block);
    }

    // The bytes of the block's resident pages; 0 without a block.
    std::uint64_t resident_bytes() {
        const std::lock_guard<std::mutex> held(mutex_);
        return block_.resident * block_.record_bytes;
    }

    // Blocks handed out so far: whether a piece of code took the block.
    std::uint64_t handed_out() const { return handed_out_.load(std::memory_order_relaxed); }

    static void free_block(const kept_block& block) {
        if (block) block.free(block.records);
    }

private:
    kept_block exchange(kept_block replacement) {
        const std::lock_guard<std::mutex> held(mutex_);
        std::swap(block_, replacement);
        return replacement;
    }

    std::mutex mutex_;
    kept_block block_;
    std::atomic<std::uint64_t> handed_out_{0};
};

// The process's one keeper.
inline kept_copies& copies_kept() {
    static kept_copies keeper;
    return keeper;
}

// The ring of the last parallel step's tape of a large block, kept the same
// way for the next such tape: in the same sort, as a key sort of few keys
// takes one step after another, each with tens of millions of records
// equivalent to its pivot, or in the next sort.  Fresh, each ring of 167 MB
// (33M equivalent records) cost its step 10-60 ms of faults.
inline kept_copies& tape_ring_kept() {
    static kept_copies keeper;
    return keeper;
}

// Gives back the copies and the ring kept; whether either was.
inline bool release_kept_blocks() {
    const bool copies = copies_kept().release();
    const bool ring = tape_ring_kept().release();
    return copies || ring;
}

// Bytes held by the buffer grants alive now.  Their pages may not be
// touched yet, so the available memory does not show them all.
inline std::atomic<std::uint64_t> granted_buffer_bytes{0};

// The right to allocate a buffer of some bytes, given only while what the
// process can still use holds it beside the other grants alive, and given
// back when the grant ends.  Steps that run at once thus never together
// take more than there is, and none drives the process into the kernel's
// out-of-memory killer.  available: a reading of memory_available_to_buffers
// taken for this grant, where it was taken beforehand.
class buffer_grant {
public:
    explicit buffer_grant(std::uint64_t bytes) : buffer_grant(bytes, memory_available_to_buffers.load()()) {}
    // Where the memory is short, the copies and the ring kept for the
    // next sort are given back first, and the grant asked for again.
    buffer_grant(std::uint64_t bytes, std::uint64_t available) : bytes_(bytes) {
        if (!grant_within(available) && release_kept_blocks()) grant_within(memory_available_to_buffers.load()());
    }
    ~buffer_grant() {
        if (granted_) granted_buffer_bytes.fetch_sub(bytes_);
    }
    buffer_grant(const buffer_grant&) = delete;
    buffer_grant& operator=(const buffer_grant&) = delete;

    explicit operator bool() const { return granted_; }

private:
    bool grant_within(std::uint64_t available) {
        std::uint64_t held = granted_buffer_bytes.load();
        do {
            if (held > available || bytes_ > available - held) return false;
        } while (!granted_buffer_bytes.compare_exchange_weak(held, held + bytes_));
        granted_ = true;
        return true;
    }

    std::uint64_t bytes_;
    bool granted_ = false;
};

// Grants whose buffers have become resident and that were then given back:
// the available memory shows such a buffer as taken only from then on, so a
// reading taken before one no longer tells what a new grant can have.
inline std::atomic<std::uint64_t> grants_made_resident{0};

// A reading of memory_available_to_buffers, with the number of grants made
// resident when it was taken.
struct memory_reading {
    std::uint64_t available = 0;
    std::uint64_t resident_grants = 0;
};

inline memory_reading read_available_memory() {
    const std::uint64_t resident = grants_made_resident.load();
    return memory_reading{memory_available_to_buffers.load()(), resident};
}

// The reading's figure while no grant has been made resident since it was
// taken; a new reading's otherwise.  A step reads while it counts, and a
// sibling sort may meanwhile take its copies and give back their grant.
inline std::uint64_t still_available(const memory_reading& reading) {
    return reading.resident_grants == grants_made_resident.load() ? reading.available
                                                                   : read_available_memory().available;
}

// The addresses [first, last) of the pages of `page` bytes, a power of two,
// that lie wholly inside a block; first >= last where there are none.
struct whole_pages {
    std::uintptr_t first;
    std::uintptr_t last;
};

inline whole_pages whole_pages_in(const void* storage, std::size_t bytes, std::uintptr_t page) {
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    return {(begin + page - 1) & ~(page - 1), (begin + bytes) & ~(page - 1)};
}

// Gives the kernel advice on the pages of `page` bytes that lie wholly
// inside a block.
inline void advise_whole_pages(void* storage, std::size_t bytes, std::uintptr_t page, int advice) {
    const whole_pages pages = whole_pages_in(storage, bytes, page);
    if (pages.last > pages.first) madvise(reinterpret_cast<void*>(pages.first), pages.last - pages.first, advice);
}

// Asks for transparent huge pages on the whole 2 MiB-aligned part of a block,
// so that first touches of a large buffer fault 2 MiB at a time.  A hint
// only: if it fails, nothing changes.
inline void advise_huge_pages(void* storage, std::size_t bytes) {
    advise_whole_pages(storage, bytes, std::uintptr_t{1} << 21, MADV_HUGEPAGE);
}

// Faults in every page of a fresh buffer, in parallel.  Its first writes
// would fault the pages in one at a time anyway; once they are resident,
// the available memory shows them, and a grant that still counted them
// would count them twice and hold back later steps for nothing.
// Every page the block spans is written once, at its first byte inside the
// block: the block need not start on a page.
inline void touch_pages(void* storage, std::size_t bytes) {
    constexpr std::uintptr_t page = 4096;
    if (bytes == 0) return;
    auto* const first_byte = static_cast<unsigned char*>(storage);
    const auto begin = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t first_page = begin / page;
    const std::uintptr_t pages = (begin + bytes - 1) / page - first_page + 1;
    run_whole([&] {
        task_seam::parallel_for(tbb::blocked_range<std::size_t>(0, pages, touch_pages_per_task),
                                [&](const tbb::blocked_range<std::size_t>& range) {
                                    for (std::size_t p = range.begin(); p != range.end(); ++p) {
                                        const std::uintptr_t at = std::max(begin, (first_page + p) * page);
                                        first_byte[at - begin] = 0;
                                    }
                                });
    });
}

// Asks for huge pages on a fresh buffer and faults in all its pages, in
// parallel.
inline void fault_in_huge_pages(void* storage, std::size_t bytes) {
    advise_huge_pages(storage, bytes);
    touch_pages(storage, bytes);
}

}  // namespace detail

// Gives the copies and the tape's ring kept between sorts back to the
// kernel, as a caller that needs the memory does; whether there were any.
inline bool release_kept_copies() { return detail::release_kept_blocks(); }

// The bytes the copies kept between sorts hold in memory.
inline std::uint64_t kept_copies_bytes() { return detail::copies_kept().resident_bytes(); }

// How often a sort has taken the kept copies: whether a piece of code did.
inline std::uint64_t kept_copies_taken() { return detail::copies_kept().handed_out(); }

// The same for all that is kept between sorts, the copies and the ring.
inline std::uint64_t kept_blocks_bytes() {
    return kept_copies_bytes() + detail::tape_ring_kept().resident_bytes();
}
inline std::uint64_t kept_blocks_taken() { return kept_copies_taken() + detail::tape_ring_kept().handed_out(); }

// The copies that the parallel steps of one sort make of their ranges: one
// record for each position of the sorted range, the step of [low, high]
// using those of low..high, so that steps running at once, always on
// disjoint ranges, never share any.  Taken by the first step that asks,
// where the memory the process can still use holds it, and kept for the
// steps after it, whose ranges lie inside the first one's: the kernel
// faults its pages in once for the sort, all of them when they are taken,
// rather than once for every step.  Released with the sort, or, for a sort
// of a whole array (keep), kept for the next such sort, which takes them
// again with as many pages resident as it needs.
template <typename Record>
class step_copies {
public:
    step_copies(std::uint64_t first, std::uint64_t count, bool keep = false)
        : first_(first), count_(count), keep_(keep) {}
    step_copies(const step_copies&) = delete;
    step_copies& operator=(const step_copies&) = delete;
    ~step_copies() {
        if (keep_ && records_) {
            detail::copies_kept().keep(detail::kept_block{records_.release(), capacity_, count_, sizeof(Record),
                                                          &detail::record_type_tag<Record>, free_records});
        }
    }

    // Room for the records from position low on, or nullptr when the
    // memory cannot be had.
    Record* at(std::uint64_t low) {
        std::call_once(taken_, [this] { take(); });
        return records_ ? records_.get() + (low - first_) : nullptr;
    }

    // The bytes of the copies' pages, all resident once taken and until
    // some are given back; 0 before they are taken, or where they could
    // not be had.  Between steps only.
    std::uint64_t taken_bytes() const { return records_ ? count_ * sizeof(Record) : 0; }

    // Gives the kernel back every page wholly inside the copies whose
    // records, positions low..end-1, chosen(low, end) names: pages that
    // later steps are not expected to copy into.  One that does all the
    // same finds the page zero, faulted in again.  Their pages no longer all
    // resident, the copies are given back, not kept, when the sort ends.
    // Between steps only; in parallel, one call for each stretch of pages
    // that go back together, as each call stops every thread of the process
    // to flush its mappings.
    template <typename Chosen>
    void give_back_pages_of(const Chosen& chosen) {
        if (!records_) return;
        keep_ = false;
        constexpr std::uintptr_t page = 4096;
        const auto begin = reinterpret_cast<std::uintptr_t>(records_.get());
        const detail::whole_pages whole = detail::whole_pages_in(records_.get(), count_ * sizeof(Record), page);
        const std::uintptr_t first_page = whole.first / page;
        const std::uintptr_t end_page = whole.last / page;
        if (end_page <= first_page) return;
        // The records that have a byte on page p.
        const auto chosen_page = [&](std::uintptr_t p) {
            return chosen(first_ + (p * page - begin) / sizeof(Record),
                            first_ + ((p + 1) * page - begin + sizeof(Record) - 1) / sizeof(Record));
        };
        // A page that stays resident only costs memory: a failed call is let be.
        const auto give_back = [](std::uintptr_t from, std::uintptr_t to) {
            if (to > from) madvise(reinterpret_cast<void*>(from * page), (to - from) * page, MADV_DONTNEED);
        };
        detail::run_whole([&] {
            task_seam::parallel_for(tbb::blocked_range<std::uintptr_t>(first_page, end_page, copies_pages_per_task),
                                    [&](const tbb::blocked_range<std::uintptr_t>& pages) {
                                        std::uintptr_t stretch = pages.begin();
                                        for (std::uintptr_t p = pages.begin(); p != pages.end(); ++p) {
                                            if (chosen_page(p)) continue;
                                            give_back(stretch, p);
                                            stretch = p + 1;
                                        }
                                        give_back(stretch, pages.end());
                                    });
        });
    }

private:
    static void free_records(void* records) { delete[] static_cast<Record*>(records); }

    void take() {
        if (keep_) {
            // A sort of a whole array also bounds the tape's ring kept
            // beside it, which it may never use.
            if (detail::tape_ring_kept().resident_bytes() > kept_ring_max_bytes_per_record * count_) {
                detail::tape_ring_kept().release();
            }
            const detail::kept_block kept = detail::copies_kept().take<Record>();
            if (kept.capacity >= count_) {
                take_kept(kept);
                return;
            }
            // Too small: its memory is given back before the new copies ask for theirs.
            detail::kept_copies::free_block(kept);
        }
        take_fresh();
    }

    // The grant is held only while the copies are taken: once their pages
    // are resident the available memory counts them, and where taking them
    // fails, in the allocation or in touching the pages, nothing is kept.
    void take_fresh() {
        const detail::buffer_grant grant(count_ * sizeof(Record));
        if (!grant) return;
        try {
            std::unique_ptr<Record[]> records(new Record[count_]);
            detail::fault_in_huge_pages(records.get(), count_ * sizeof(Record));
            records_ = std::move(records);
            capacity_ = count_;
            // Counted before the grant is given back, so that no reading
            // taken before the pages were resident passes for a fresh one.
            detail::grants_made_resident.fetch_add(1);
        } catch (const std::bad_alloc&) {
        }
    }

    // The kept block, of at least count_ records, with the pages past them
    // given back, or those short of them faulted in under a grant for
    // theirs alone.  Where those cannot be had, the block is given back and
    // nothing is taken.
    void take_kept(const detail::kept_block& kept) {
        std::unique_ptr<Record[]> records(static_cast<Record*>(kept.records));
        if (kept.resident > count_) {
            detail::advise_whole_pages(records.get() + count_, (kept.resident - count_) * sizeof(Record), 4096,
                                       MADV_DONTNEED);
        } else if (kept.resident < count_) {
            const std::uint64_t growth = (count_ - kept.resident) * sizeof(Record);
            const detail::buffer_grant grant(growth);
            if (!grant) return;
            try {
                detail::touch_pages(records.get() + kept.resident, growth);
            } catch (const std::bad_alloc&) {
                return;
            }
            detail::grants_made_resident.fetch_add(1);
        }
        records_ = std::move(records);
        capacity_ = kept.capacity;
    }

    std::uint64_t first_;
    std::uint64_t count_;
    bool keep_;
    std::uint64_t capacity_ = 0;
    std::once_flag taken_;
    std::unique_ptr<Record[]> records_;
};

}  // namespace internal

#endif  // TESSALOOM_PARTITION_MEMORY_HPP
