// The scan in batches of vector lanes: the body shared by every vector
// unit.  A unit's header includes it once, inside that unit's target
// region and namespace, after its `lanes`, with TESSALOOM_SCAN_UNIT
// defined; included anywhere else it refuses to compile.  Nothing may be
// included from here: the target region would claim it.
//
// What a unit's `lanes` provides, a mask holding one bit per lane, lane 0
// lowest, and every lane a 32-bit record or number:
//
//   vec, width                      the vector type, and its lanes
//   load(at), store_all(at, v)      width lanes from and to memory
//   store(at, v, mask)              the mask's lanes only
//   iota(), splat(value)            0, 1, ..., width - 1; value in every lane
//   add(a, b)                       lane by lane
//   either(a, b), any_bit(v)        bitwise or; whether any bit is set
//   reverse(v)                      lane j takes lane width - 1 - j
//   shift_up(v)                     lane j takes lane j - 1, lane 0 the last
//   compress(v, mask)               the mask's lanes, in order, to the front
//   expand_into(base, mask, packed) the mask's lanes take packed's in order,
//                                   the others keep base's
//   ranks(mask)                     each of the mask's lanes: the number of
//                                   the mask's lanes before it
//   select(mask, if_set, if_clear)  lane by lane, by the mask
//   below(a, b)                     the lanes where a < b, numbers below 2^31
//   permute(table, index)           lane j takes table's lane index[j]
//   permute2(low, high, index)      the same from two tables: index mod
//                                   2 * width, below width from low
//   classes_equal(at, value),       which of width class bytes at at equal
//   classes_equal_reversed(...)     value, the second with lane 0 the last
//                                   byte; both read 16 bytes
#if !defined(TESSALOOM_SCAN_UNIT)
#error "the vector body is part of a unit: include it from a unit's header with TESSALOOM_SCAN_UNIT defined"
#endif
//
// The scan's state between two steps is lt, i and gt: [low, lt) holds the
// lesser records, [lt, i) the queue of equivalent ones (its head at lt),
// data[i] the record examined next, (i, gt] the records not yet examined,
// and (gt, high] the greater ones.  The scan takes its records from two
// ends: after a greater record the next comes from gt, after any other from
// i + 1.  Seen over many steps, the i-side run up to each greater record is
// followed by a gt-side run up to the next record that is not greater: the
// k-th greater record of the front (read from i upwards) pairs with the
// k-th other record of the back (read from gt downwards).  A batch reads a
// window of `width` records at each end, pairs them all at once, and leaves
// the state exactly where the scan would stand after the same steps:
//
// - the front's slots, in order, take the front's records, each greater one
//   replaced by its partner from the back; among these, lesser records join
//   the lesser part and equivalent ones the queue, as the scan's exchanges
//   with lt would place them;
// - the back's slots, from gt down, take the first greater front record and
//   then the back's records, each other record replaced by the next greater
//   one of the front: the order in which the scan's exchanges with gt put
//   them there.

using vec = lanes::vec;
using lane_mask = std::uint32_t;
constexpr unsigned width = lanes::width;
constexpr lane_mask all_lanes = (lane_mask{1} << width) - 1;

inline lane_mask first_lanes(unsigned count) { return (lane_mask{1} << count) - 1; }

// The place of the (k + 1)-th set bit of mask, or 32 where it has no more
// than k.
inline unsigned place_of_set_bit(lane_mask mask, unsigned k) { return _tzcnt_u32(_pdep_u32(lane_mask{1} << k, mask)); }

inline unsigned count_of(lane_mask mask) { return static_cast<unsigned>(__builtin_popcount(mask)); }

// The classes of a stretch of records, computed a tile at a time in a loop
// the compiler vectorises with the comparator inlined.  A record's class
// holds until the scan moves it, and the tiles are read only for records
// that no batch has settled yet.
struct class_tile {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    // The reads take 16 bytes whatever the width: slack for the last window.
    std::uint8_t classes[scan_tile_records + 16];

    bool holds(std::uint64_t from, std::uint64_t to) const { return from >= first && to <= end; }
    const std::uint8_t* at(std::uint64_t place) const { return classes + (place - first); }

    template <typename Record, typename Compare>
    void fill(const Record* data, std::uint64_t from, std::uint64_t to, const Record& pivot, Compare& comp) {
        first = from;
        end = to;
        for (std::uint64_t k = 0; k < to - from; ++k) {
            classes[k] = static_cast<std::uint8_t>(classify(record_for_vectors(data, from + k), pivot, comp));
        }
    }
};

// Asks for the records of [from, to) to be brought into the cache: those
// the next tile classifies.  The scan's runs outpace the processor's own
// prefetching, the downward run at the back most.
template <typename Record>
void prefetch(const Record* data, std::uint64_t from, std::uint64_t to) {
    constexpr std::uint64_t line_records = 64 / sizeof(Record);
    for (std::uint64_t place = from; place < to; place += line_records) __builtin_prefetch(data + place);
}

// The tiles of both ends: the front's filled upwards, the back's downwards,
// each asking for the tile after it to be fetched.
template <typename Record, typename Compare>
class class_tiles {
public:
    class_tiles(const Record* data, const Record& pivot, Compare& comp) : data_(data), pivot_(pivot), comp_(comp) {}

    // The classes of [from, from + width), records below limit.
    TESSALOOM_BATCH_STEP const std::uint8_t* front(std::uint64_t from, std::uint64_t limit) {
        if (!front_.holds(from, from + width)) {
            front_.fill(data_, from, std::min(from + scan_tile_records, limit), pivot_, comp_);
            prefetch(data_, front_.end, std::min(front_.end + scan_tile_records, limit));
        }
        return front_.at(from);
    }

    // The classes of [from, from + width), records from floor on.
    TESSALOOM_BATCH_STEP const std::uint8_t* back(std::uint64_t from, std::uint64_t floor) {
        if (!back_.holds(from, from + width)) {
            const std::uint64_t end = from + width;
            back_.fill(data_, end - std::min(end - floor, scan_tile_records), end, pivot_, comp_);
            prefetch(data_, back_.first - std::min(back_.first - floor, scan_tile_records), back_.first);
        }
        return back_.at(from);
    }

private:
    const Record* data_;
    const Record& pivot_;
    Compare& comp_;
    class_tile front_;
    class_tile back_;
};

// How far a batch takes the scan: the records it settles from each window,
// the front's greater lanes among them, each exchanged for a partner, and
// whether the scan examines the back window's last record next, at i.
struct batch_plan {
    unsigned front_taken;
    unsigned back_taken;
    lane_mask exchanged;
    bool back_last_next;
};

// The two windows of a batch and their classes, lane j of the back being
// the record at gt - j.
struct windows {
    vec front;
    vec back;
    lane_mask front_less;
    lane_mask front_greater;
    lane_mask back_less;
    lane_mask back_not_greater;
};

// Which lanes of a window are lesser and which greater, from its classes;
// the back's read downwards.
struct window_classes {
    lane_mask less;
    lane_mask greater;
};

TESSALOOM_BATCH_STEP window_classes front_classes(const std::uint8_t* classes) {
    return {lanes::classes_equal(classes, static_cast<std::uint8_t>(scan_class::less)),
            lanes::classes_equal(classes, static_cast<std::uint8_t>(scan_class::greater))};
}

TESSALOOM_BATCH_STEP window_classes back_classes(const std::uint8_t* classes) {
    return {lanes::classes_equal_reversed(classes, static_cast<std::uint8_t>(scan_class::less)),
            lanes::classes_equal_reversed(classes, static_cast<std::uint8_t>(scan_class::greater))};
}

// The windows of records front and back, at i and gt, with their classes
// read from the tiles.  The tiles keep the classes of the records not yet
// examined, which no batch moves, and no batch stores into them: the loads
// wait on no store.
template <typename Record, typename Compare>
TESSALOOM_BATCH_STEP windows windows_of(vec front, vec back, std::uint64_t i, std::uint64_t gt,
                                        class_tiles<Record, Compare>& tiles) {
    const window_classes front_lanes = front_classes(tiles.front(i, gt + 1));
    const window_classes back_lanes = back_classes(tiles.back(gt + 1 - width, i));
    return windows{front, back, front_lanes.less, front_lanes.greater, back_lanes.less,
                   back_lanes.greater ^ all_lanes};
}

template <typename Record, typename Compare>
windows windows_at(const Record* data, std::uint64_t i, std::uint64_t gt, class_tiles<Record, Compare>& tiles) {
    return windows_of(lanes::load(data + i), lanes::reverse(lanes::load(data + gt + 1 - width)), i, gt, tiles);
}

// A window's lanes after the first `taken` ones move down, and the next
// records' lanes fill in after them.
TESSALOOM_BATCH_STEP vec slide(vec kept, vec incoming, unsigned taken) {
    return lanes::permute2(kept, incoming, lanes::add(lanes::iota(), lanes::splat(taken)));
}

// The windows after a batch, from the lanes it left and the records beyond
// them: the front's window after it (from front_after), the back's one below
// it (from back_below).  Neither load reads what the batch stored: the next
// batch waits for no store.
template <typename Record, typename Compare>
TESSALOOM_BATCH_STEP windows next_windows(const windows& w, const batch_plan& plan, const Record* data,
                                          std::uint64_t front_after, std::uint64_t back_below, std::uint64_t i,
                                          std::uint64_t gt, class_tiles<Record, Compare>& tiles) {
    windows next = windows_of(slide(w.front, lanes::load(data + front_after), plan.front_taken),
                              slide(w.back, lanes::reverse(lanes::load(data + back_below)), plan.back_taken), i,
                              gt, tiles);
    // The back's last record, examined next, is greater.
    const lane_mask next_from_back = plan.back_last_next;
    next.front = lanes::select(next_from_back, lanes::permute(w.back, lanes::splat(width - 1)), next.front);
    next.front_less &= ~next_from_back;
    next.front_greater |= next_from_back;
    return next;
}

// Pairs the windows' records.  Where the front's greater records are no
// more than the back's others, the whole front window is settled, and the
// back up to the last partner.  Otherwise the back's others are all
// partnered, and the front is settled up to its first greater record
// without a partner.  Without a branch on the counts: on mixed records
// either case is as likely as the other.  The batch then stops at that
// record, which the scan examines next; or, following the back's runs,
// goes on as the scan does: puts that record down at gt and the back's
// records after the last partner, all greater, after it, taking the whole
// back window, and unless the last partner is its last record, examines the
// last one next, at i.  Following gains where most records are greater and
// costs a little on mixed ones: docs/tuning.md.
//
// Where neither window gives up a record, the batch follows the back's run
// in either case: the record at i is greater and the back window holds only
// greater records.
template <bool follow_back_runs>
TESSALOOM_BATCH_STEP batch_plan plan_batch(const windows& w) {
    const unsigned greater_in_front = count_of(w.front_greater);
    const unsigned others_in_back = count_of(w.back_not_greater);
    const unsigned pairs = std::min(greater_in_front, others_in_back);
    const unsigned front_taken = std::min(place_of_set_bit(w.front_greater, pairs), width);
    // The back up to the last partner: the place after the pairs-th other
    // record, or none; with every other record's bit moved up one and bit 0
    // set, the place of set bit number `pairs`.
    const unsigned back_taken = place_of_set_bit((w.back_not_greater << 1) | 1, pairs);
    const lane_mask exchanged = w.front_greater & first_lanes(front_taken);
    if constexpr (follow_back_runs) {
        const bool follows = greater_in_front > others_in_back;
        const bool last_greater = ((w.back_not_greater >> (width - 1)) & 1) == 0;
        return batch_plan{front_taken, pick(follows, width, back_taken), exchanged, follows && last_greater};
    } else {
        if (front_taken + back_taken == 0) return batch_plan{0, width, 0, true};
        return batch_plan{front_taken, back_taken, exchanged, false};
    }
}

// The back's slots from gt down: the front's first greater record, then the
// back's records with each other one replaced by the next greater front one.
// The lanes past them keep the back's unsettled records, so that the whole
// window is stored as it stands: a masked store costs more on some units.
TESSALOOM_BATCH_STEP void settle_back(void* data_at_back, const windows& w, const batch_plan& plan) {
    const lane_mask settled = first_lanes(plan.back_taken);
    const lane_mask fronts_lanes = ((w.back_not_greater << 1) | 1) & settled;
    const vec slots =
        lanes::expand_into(lanes::shift_up(w.back), fronts_lanes, lanes::compress(w.front, w.front_greater));
    lanes::store_all(data_at_back, lanes::reverse(lanes::select(settled, slots, w.back)));
}

// The front's slots take records that are not greater: lesser ones go to
// the lesser part at lt, and, as in the scan, each lesser record sends the
// queue's head to the queue's tail at i.  The batch's slots in order are
// the queue's new tail places; the k-th lesser record of the batch sends
// the queue's place k there.  Places before the queue's old end are read
// from memory; later ones are slots of this batch, so their records are
// found by following the places back, doubling the steps each round.
template <typename Record>
TESSALOOM_BATCH_STEP void settle_front(Record* data, std::uint64_t& lt, std::uint64_t& i, const windows& w,
                                       const batch_plan& plan) {
    const vec slots = lanes::expand_into(w.front, plan.exchanged, lanes::compress(w.back, w.back_not_greater));
    const lane_mask less = (w.front_less & first_lanes(plan.front_taken)) |
                           _pdep_u32(_pext_u32(w.back_less, w.back_not_greater), plan.exchanged);
    const std::uint64_t queue = i - lt;
    const unsigned lesser = count_of(less);
    const vec ranks = lanes::ranks(less);
    // Sources: queue place q as q, slot k of this batch as width + k.
    vec sources = lanes::select(less, ranks, lanes::add(lanes::iota(), lanes::splat(width)));
    if (queue < lesser) {
        // Unresolved places p of this batch stand as 2 * width + (p - queue),
        // whose low bits index the slot whose source they take.
        const auto old_queue = static_cast<std::uint32_t>(queue);
        lane_mask unresolved = less & ~lanes::below(ranks, lanes::splat(old_queue));
        sources = lanes::select(unresolved, lanes::add(ranks, lanes::splat(2 * width - old_queue)), sources);
        while (unresolved != 0) {
            sources = lanes::select(unresolved, lanes::permute(sources, sources), sources);
            unresolved &= ~lanes::below(sources, lanes::splat(2 * width));
        }
    }
    const vec head = lanes::load(data + lt);
    const vec tail = lanes::permute2(head, slots, sources);
    const vec lessers = lanes::compress(slots, less);
    if (queue >= width) {
        // Whole windows: the lanes past the lesser records keep the queue's
        // places, those past the tail the front's unsettled records.
        lanes::store_all(data + lt, lanes::select(first_lanes(lesser), lessers, head));
        lanes::store_all(data + i, lanes::select(first_lanes(plan.front_taken), tail, w.front));
    } else {
        // The lesser records may overwrite the head of the new tail, so
        // they are stored after it.
        lanes::store(data + i, tail, first_lanes(plan.front_taken));
        lanes::store(data + lt, lessers, first_lanes(lesser));
    }
    lt += lesser;
    i += plan.front_taken;
}

// Runs the scan's steps in batches while both windows fit between i and gt;
// on return lt, i and gt are where the scan stands, and the few records left
// are for the scan's own loops.
template <bool follow_back_runs, typename Record, typename Compare>
void run_batches(Record* data, const Record& pivot, Compare& comp, std::uint64_t& lt_io, std::uint64_t& i_io,
                 std::uint64_t& gt_io) {
    static_assert(sizeof(Record) == sizeof(std::uint32_t), "the lanes hold 32-bit records");
    std::uint64_t lt = lt_io;
    std::uint64_t i = i_io;
    std::uint64_t gt = gt_io;
    if (gt + 1 - i < 2 * width) return;
    class_tiles<Record, Compare> tiles(data, pivot, comp);
    windows w = windows_at(data, i, gt, tiles);
    for (;;) {
        const std::uint64_t front_after = i + width;
        const std::uint64_t back_below = gt + 1 - 2 * width;
        const batch_plan plan = plan_batch<follow_back_runs>(w);
        const Record back_last = data[back_below + width];
        settle_back(data + (back_below + width), w, plan);
        gt -= plan.back_taken;
        settle_front(data, lt, i, w, plan);
        if (plan.back_last_next) data[i] = back_last;
        if (gt + 1 - i < 2 * width) break;
        w = next_windows(w, plan, data, front_after, back_below, i, gt, tiles);
    }
    lt_io = lt;
    i_io = i;
    gt_io = gt;
}

// The batches, following the back's runs of greater records or not: one
// loop each, so that neither waits on the other's choice.
template <typename Record, typename Compare>
void scan_in_batches(Record* data, const Record& pivot, Compare& comp, bool follow_back_runs, std::uint64_t& lt,
                     std::uint64_t& i, std::uint64_t& gt) {
    if (follow_back_runs) {
        run_batches<true>(data, pivot, comp, lt, i, gt);
    } else {
        run_batches<false>(data, pivot, comp, lt, i, gt);
    }
}
