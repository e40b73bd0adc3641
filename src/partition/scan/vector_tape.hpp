// The parallel step's equivalent tape on a vector unit: the body shared by
// every unit, included by a unit's header after vector_batches.hpp, whose
// lanes and helpers it uses, inside the same target region and namespace;
// included anywhere else it refuses to compile.  Nothing may be included
// from here.
//
// In a tile of the tape none of whose stretches rotates, each place that
// is not a push copies the place one queue length before it, and the queue
// grows by one at each push (parallel_step/6_equivalent_tape.hpp).  So
// the places that are not pushes copy one run of earlier places in order,
// and the pushes take the pushed records in order: the tile is a merge of
// the two runs by its push bits, two expands a vector.
#if !defined(TESSALOOM_SCAN_UNIT)
#error "the vector tape is part of a unit: include it from a unit's header with TESSALOOM_SCAN_UNIT defined"
#endif

// Places [0, count) of out, in whole vectors as far as they go: place k
// takes the next record of pushed where bit k of the push bits is set, and
// the next of earlier otherwise.  push_bits_at(k) gives the bits of places
// k on, place k the lowest.  Stops before a vector that could read past
// earlier_room records of earlier or pushed_room of pushed; returns the
// places merged, and earlier and pushed then stand past the records taken.
template <typename Record, typename PushBits>
std::uint64_t merge_pushes_in_vectors(Record* out, std::uint64_t count, const Record*& earlier,
                                      std::uint64_t earlier_room, const Record*& pushed, std::uint64_t pushed_room,
                                      PushBits push_bits_at) {
    static_assert(sizeof(Record) == sizeof(std::uint32_t), "lanes hold 32-bit records");
    const Record* const earlier_end = earlier + earlier_room;
    const Record* const pushed_end = pushed + pushed_room;
    std::uint64_t k = 0;
    for (; k + width <= count && earlier + width <= earlier_end && pushed + width <= pushed_end; k += width) {
        const auto pushes = static_cast<lane_mask>(push_bits_at(k)) & all_lanes;
        const lane_mask copies = all_lanes & ~pushes;
        const vec copied = lanes::expand_into(lanes::splat(0), copies, lanes::load(earlier));
        lanes::store_all(out + k, lanes::expand_into(copied, pushes, lanes::load(pushed)));
        earlier += count_of(copies);
        pushed += count_of(pushes);
    }
    return k;
}
