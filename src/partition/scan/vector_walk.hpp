// The parallel step's walk of a chunk's front items on a vector unit, and
// the listing of its back's segment ends: the body shared by every unit,
// included by a unit's header after vector_batches.hpp, whose lanes and
// helpers it uses, inside the same target region and namespace; included
// anywhere else it refuses to compile.  Nothing may be included from here.
//
// The walk's loop (parallel_step/5_walk.hpp) takes one front item at a
// time: a greater one goes to its segment's top place and the segment's
// end, the next record not greater from the back, is taken in its stead;
// the record taken is lesser or equivalent.  Here a stretch of whole
// vectors takes the same steps in passes over tiles that stay in the first
// level of cache: the front's classes; its greater items paired with the
// segment ends in order, by one expand a vector; the greater items placed;
// the taken records' classes; and the taken records split between the
// lesser and the equivalent ones, by two compresses a vector.  The scalar
// loop took about three times as long a record as the scan's batches.
//
// The back's loop (sort_out_back, parallel_step/5_walk_back.hpp) writes
// every back item's end and keeps those of the items not greater; here a
// vector of items at a time, those not greater compressed to the front.
#if !defined(TESSALOOM_SCAN_UNIT)
#error "the vector walk is part of a unit: include it from a unit's header with TESSALOOM_SCAN_UNIT defined"
#endif

// The most front items walk_front_in_vectors takes at a call.
constexpr std::uint64_t vector_walk_records = walk_batch_records;

// The records of `width` segment ends from `ends` on, in lanes 0, 1, ...:
// an end is four 32-bit words, its record the third.  Reads `width` ends,
// whatever the lanes used.
template <typename End>
TESSALOOM_BATCH_STEP vec end_records(const End* ends) {
    static_assert(sizeof(End) == 4 * sizeof(std::uint32_t), "a segment end is four words, its record the third");
    const vec twice = lanes::add(lanes::iota(), lanes::iota());
    // Lanes below width / 2 take the third word of ends 0, 1, ... of a pair
    // of vectors; the upper lanes take the same from the second pair.
    const vec third_words = lanes::add(lanes::add(twice, twice), lanes::splat(2));
    const lane_mask upper_half = all_lanes & ~first_lanes(width / 2);
    const vec halves = lanes::add(lanes::iota(), lanes::select(upper_half, lanes::splat(width / 2), lanes::splat(0)));
    const auto* words = reinterpret_cast<const std::uint32_t*>(ends);
    const vec low = lanes::permute2(lanes::load(words), lanes::load(words + width), third_words);
    const vec high = lanes::permute2(lanes::load(words + 2 * width), lanes::load(words + 3 * width), third_words);
    return lanes::permute2(low, high, halves);
}

// Front items [0, count) of a walk, at most vector_walk_records, in whole
// vectors as far as they go: greater ones to their segments' tops in
// placed, from segment_top down as the walk's loop places them, taking
// ends in order; the records taken, lesser ones to lesser and the others
// to equivalent, which each hold `width` slots of slack past their batch,
// and which tape places they take to pushes.  Returns the items walked, a
// multiple of width; end and segment_top then stand as after the loop's
// same steps.  ends holds `width` entries past the last one taken.
template <typename Record, typename Compare, typename End, typename Batch, typename Pushes>
std::uint64_t walk_front_in_vectors(const Record* items, std::uint64_t count, const Record& pivot, Compare& comp,
                                    const End*& end, Record* placed, std::uint64_t top, std::uint64_t& segment_top,
                                    Batch& lesser, Batch& equivalent, Pushes& pushes) {
    static_assert(sizeof(Record) == sizeof(std::uint32_t), "lanes hold 32-bit records");
    const std::uint64_t walked = std::min(count, vector_walk_records) / width * width;
    // Tiles of the stretch; the class reads take 16 bytes, the stores whole
    // vectors.
    std::uint8_t classes[vector_walk_records + 16];
    Record taken[vector_walk_records];
    Record greater_items[vector_walk_records + width];

    for (std::uint64_t i = 0; i < walked; ++i) classes[i] = comp(pivot, record_for_vectors(items, i));
    std::uint64_t greater = 0;
    for (std::uint64_t i = 0; i < walked; i += width) {
        const lane_mask greater_lanes = lanes::classes_equal(classes + i, 1);
        const vec front = lanes::load(items + i);
        lanes::store_all(taken + i, lanes::expand_into(front, greater_lanes, end_records(end + greater)));
        lanes::store_all(greater_items + greater, lanes::compress(front, greater_lanes));
        greater += count_of(greater_lanes);
    }
    for (std::uint64_t g = 0; g < greater; ++g) {
        placed[segment_top] = greater_items[g];
        segment_top = top - end[g].taken - 1;
    }
    end += greater;

    for (std::uint64_t i = 0; i < walked; ++i) classes[i] = comp(record_for_vectors(taken, i), pivot);
    Record* to_lesser = lesser.next();
    Record* to_equivalent = equivalent.next();
    for (std::uint64_t i = 0; i < walked; i += width) {
        const lane_mask less_lanes = lanes::classes_equal(classes + i, 1);
        const lane_mask other_lanes = all_lanes & ~less_lanes;
        const vec records = lanes::load(taken + i);
        lanes::store_all(to_lesser, lanes::compress(records, less_lanes));
        lanes::store_all(to_equivalent, lanes::compress(records, other_lanes));
        to_lesser += count_of(less_lanes);
        to_equivalent += count_of(other_lanes);
        pushes.add_bits(other_lanes, width);
    }
    lesser.grow(static_cast<std::size_t>(to_lesser - lesser.next()));
    equivalent.grow(static_cast<std::size_t>(to_equivalent - equivalent.next()));
    return walked;
}

// The ends of `width` back items, 32-bit item numbers and records in lanes
// 0, 1, ... of numbers and records, stored as segment ends from at on: an
// end is four 32-bit words, the number, its high word 0, the record and a
// word of padding, 0.  Writes `width` ends, whatever the lanes used.
template <typename End>
TESSALOOM_BATCH_STEP void store_ends(End* at, vec numbers, vec records) {
    static_assert(sizeof(End) == 4 * sizeof(std::uint32_t), "a segment end is four words, its record the third");
    constexpr unsigned ends_per_vector = width / 4;
    const lane_mask number_words = 0x1111 & all_lanes;
    const lane_mask record_words = 0x4444 & all_lanes;
    // Word 4k takes number k, word 4k + 2 record k, of the vector's ends.
    const vec zero = lanes::splat(0);
    const vec record_lanes = lanes::add(lanes::iota(), lanes::splat(width));
    const vec first_words = lanes::select(record_words, lanes::expand_into(zero, record_words, record_lanes),
                                          lanes::expand_into(zero, number_words, lanes::iota()));
    auto* words = reinterpret_cast<std::uint32_t*>(at);
    for (unsigned v = 0; v < 4; ++v) {
        const vec index = lanes::add(first_words, lanes::splat(v * ends_per_vector));
        lanes::store_all(words + v * width,
                         lanes::select(number_words | record_words, lanes::permute2(numbers, records, index), zero));
    }
}

// Back items [first, first + count) of a walk, the item numbered `taken`
// at in[top - taken], in whole vectors as far as they go and at most
// vector_walk_records of them: each item's end is written to ends from
// `found` on, and found grows by those that are not greater, which keep
// theirs, in order, as sort_out_back's loop leaves them.  Returns the items
// taken, a multiple of width; none where their numbers do not fit in 32
// bits.  ends holds `width` entries of room past the last one kept.
template <typename Record, typename Compare, typename End>
std::uint64_t list_back_ends_in_vectors(const Record* in, std::uint64_t top, std::uint64_t first, std::uint64_t count,
                                        const Record& pivot, Compare& comp, End* ends, std::size_t& found) {
    static_assert(sizeof(Record) == sizeof(std::uint32_t), "lanes hold 32-bit records");
    const std::uint64_t listed = std::min(count, vector_walk_records) / width * width;
    if (listed == 0 || first + listed > std::uint64_t{0xFFFFFFFF}) return 0;
    // The items' classes, in the order they lie in memory: from the last
    // item up to the first.
    const Record* const lowest = in + (top - (first + listed - 1));
    std::uint8_t greater[vector_walk_records + 16];
    for (std::uint64_t i = 0; i < listed; ++i) greater[i] = comp(pivot, record_for_vectors(lowest, i));
    for (std::uint64_t t = 0; t < listed; t += width) {
        // Items first + t on, lane j the item first + t + j.
        const std::uint64_t below = listed - t - width;
        const lane_mask kept = lanes::classes_equal_reversed(greater + below, 0);
        const vec records = lanes::reverse(lanes::load(lowest + below));
        const vec numbers = lanes::add(lanes::iota(), lanes::splat(static_cast<std::uint32_t>(first + t)));
        store_ends(ends + found, lanes::compress(numbers, kept), lanes::compress(records, kept));
        found += count_of(kept);
    }
    return listed;
}
