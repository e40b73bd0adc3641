// Sorting engine: the stable sort of records by key, then value, and the
// three-way task-parallel quicksort it is built on, with its SYCL device
// step.  Its headers, in reading order:
//
//   engine/pipeline.hpp          parallel_stable_sort and its five stages
//   engine/device_step.hpp       mark_key_boundaries: the SYCL kernel
//   engine/boundary_vector.hpp   the run starts' vector and its allocator
//   engine/quicksort.hpp         qsort3w, parallel_sort and depth
//   three_way_partition.hpp      the quicksort's partitioning step, whose
//                                parts in partition/ it lists
#ifndef TESSALOOM_PARALLEL_STABLE_SORT_HPP
#define TESSALOOM_PARALLEL_STABLE_SORT_HPP

#include "engine/pipeline.hpp"

#endif  // TESSALOOM_PARALLEL_STABLE_SORT_HPP
