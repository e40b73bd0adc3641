// The parallel step's walk of a chunk's front items on a vector unit: the
// body shared by every unit, included by a unit's header after
// vector_batches.hpp, whose lanes and helpers it uses, inside the same
// target region and namespace; included anywhere else it refuses to
// compile.  Nothing may be included from here.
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
