// The sorts the benchmark compares, each called as its best user would call
// it: the field's sorts with the (key, value) order as one comparison of
// 32-bit words, the key sorts on the records as such words, the stable
// sort with the stress test's pair of comparators.
#ifndef TESSALOOM_BENCH_CONTENDERS_HPP
#define TESSALOOM_BENCH_CONTENDERS_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <execution>
#include <optional>
#include <string>
#include <vector>

#include <boost/sort/block_indirect_sort/block_indirect_sort.hpp>
#include <boost/sort/parallel_stable_sort/parallel_stable_sort.hpp>
#include <boost/sort/spreadsort/integer_sort.hpp>
#include <hwy/contrib/sort/vqsort.h>
#include <ips4o.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <CL/sycl.hpp>

#include "generators.hpp"
#include "parallel_stable_sort.hpp"
#include "record_order.hpp"
#include "tessaloom_oneapi.hpp"

namespace bench {

using records = std::vector<gen::ITEM>;
using clock = std::chrono::steady_clock;

using record_order::as_word;
using record_order::by_key;
using record_order::by_key_then_value;
using record_order::by_value;
using record_order::by_word;
using record_order::from_word;

// Names of the stable sort's stages, in the order they run.
constexpr std::array<const char*, 5> stage_names = {"alloc", "key_sort", "mark", "compact", "runs"};

// Milliseconds of one sort, and of each of its stages where it has them.
struct timing {
    double total_ms = 0;
    std::vector<double> stage_ms;
    std::optional<bool> checked;  // the verdict of a run that sorts nothing and checks itself
};

inline double ms_between(clock::time_point start, clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Times sort() as a whole.
template <typename Sort>
timing time_whole(Sort&& sort) {
    const auto start = clock::now();
    sort();
    return timing{ms_between(start, clock::now()), {}, std::nullopt};
}

inline timing time_stable_sort(records& array, cl::sycl::queue& device_queue) {
    timing result;
    const auto start = clock::now();
    auto stage_start = start;
    internal::parallel_stable_sort(array, device_queue, by_key, by_value,
                                   [&](internal::stable_sort_stage) {
                                       const auto now = clock::now();
                                       result.stage_ms.push_back(ms_between(stage_start, now));
                                       stage_start = now;
                                   });
    result.total_ms = ms_between(start, clock::now());
    return result;
}

// Records per task of the parallel copy: large enough that a task's
// overhead vanishes beside its 256 KiB of records.
constexpr std::uint64_t copy_block = std::uint64_t{1} << 16;

// One parallel read and write of the array, into a buffer whose pages are
// touched beforehand: the floor that memory speed sets under any sort that
// moves every record.  The copy is checked against the array, untimed.
inline timing time_parallel_copy(records& array) {
    records copy(array.size());
    const auto start = clock::now();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, array.size(), copy_block), [&](const auto& range) {
        std::memcpy(copy.data() + range.begin(), array.data() + range.begin(), range.size() * sizeof(gen::ITEM));
    });
    timing result{ms_between(start, clock::now()), {}, std::nullopt};
    result.checked = std::memcmp(copy.data(), array.data(), array.size() * sizeof(gen::ITEM)) == 0;
    return result;
}

// Times sort_words on the records as 32-bit words, key in the high half,
// converting them in and back within the time: a key sort takes words, not
// records.  The words live in a buffer kept for the whole run, as a user of
// such a sort would keep one; the first call faults it in.
template <typename SortWords>
timing time_on_words(records& array, SortWords sort_words) {
    static std::vector<std::uint32_t> words;
    return time_whole([&] {
        words.resize(array.size());
        std::transform(array.begin(), array.end(), words.begin(), as_word);
        sort_words(words);
        std::transform(words.begin(), words.end(), array.begin(), from_word);
    });
}

struct contender {
    const char* name;
    // Sorts the records with at most threads threads (oneTBB's limit is set
    // by the caller and holds for the oneTBB-based sorts).
    timing (*run)(records& array, cl::sycl::queue& device_queue, unsigned threads);
    // Runs on one thread, whatever the run's thread count.
    bool single_threaded = false;
};

// IPS4o's pool for the whole run, as an application would keep it:
// starting threads is not part of sorting.
inline ips4o::StdThreadPool& ips4o_pool(unsigned threads) {
    static ips4o::StdThreadPool pool(static_cast<int>(threads));
    return pool;
}

inline const std::vector<contender>& contenders() {
    static const std::vector<contender> all = {
        {"stable_sort",
         [](records& array, cl::sycl::queue& device_queue, unsigned) {
             return time_stable_sort(array, device_queue);
         }},
        {"stable_sort_sequential_scan",
         [](records& array, cl::sycl::queue& device_queue, unsigned) {
             // The same pipeline with every partitioning step done by the
             // sequential scan, to show what the parallel partition gains.
             const internal::scoped_setting scan_only(internal::parallel_partition_threshold, UINT64_MAX);
             return time_stable_sort(array, device_queue);
         }},
        {"stable_sort_portable_scan",
         [](records& array, cl::sycl::queue& device_queue, unsigned) {
             // The same pipeline with the scan one record at a time, to
             // show what the vector unit gains.
             const internal::scoped_setting portable(internal::scan_lanes_in_force, internal::scan_lanes::portable);
             return time_stable_sort(array, device_queue);
         }},
        {"std_two_stage",
         [](records& array, cl::sycl::queue&, unsigned) {
             return time_whole([&] {
                 parallel_sort_impl::sequential_two_stage_sort(array, by_key, by_value);
             });
         }},
        {"std_sort_par",
         [](records& array, cl::sycl::queue&, unsigned) {
             return time_whole(
                 [&] { std::sort(std::execution::par_unseq, array.begin(), array.end(), by_word); });
         }},
        {"std_stable_sort_par",
         [](records& array, cl::sycl::queue&, unsigned) {
             return time_whole(
                 [&] { std::stable_sort(std::execution::par, array.begin(), array.end(), by_word); });
         }},
        {"tbb_parallel_sort",
         [](records& array, cl::sycl::queue&, unsigned) {
             return time_whole([&] { tbb::parallel_sort(array.begin(), array.end(), by_word); });
         }},
        {"ips4o",
         [](records& array, cl::sycl::queue&, unsigned threads) {
             return time_whole(
                 [&] { ips4o::parallel::sort(array.begin(), array.end(), by_word, ips4o_pool(threads)); });
         }},
        {"ips4o_two_compare",
         [](records& array, cl::sycl::queue&, unsigned threads) {
             // The comparison field by field, to show what it costs.
             return time_whole([&] {
                 ips4o::parallel::sort(array.begin(), array.end(), by_key_then_value, ips4o_pool(threads));
             });
         }},
        {"boost_parallel_stable_sort",
         [](records& array, cl::sycl::queue&, unsigned threads) {
             return time_whole(
                 [&] { boost::sort::parallel_stable_sort(array.begin(), array.end(), by_word, threads); });
         }},
        {"boost_block_indirect_sort",
         [](records& array, cl::sycl::queue&, unsigned threads) {
             return time_whole(
                 [&] { boost::sort::block_indirect_sort(array.begin(), array.end(), by_word, threads); });
         }},
        {"vqsort",
         [](records& array, cl::sycl::queue&, unsigned) {
             // Its sorter keeps its buffers across calls.
             static const hwy::Sorter sorter;
             return time_on_words(array, [](std::vector<std::uint32_t>& words) {
                 sorter(words.data(), words.size(), hwy::SortAscending());
             });
         },
         true},
        {"boost_spreadsort",
         [](records& array, cl::sycl::queue&, unsigned) {
             return time_on_words(array, [](std::vector<std::uint32_t>& words) {
                 boost::sort::spreadsort::integer_sort(words.begin(), words.end());
             });
         },
         true},
        {"parallel_copy",
         [](records& array, cl::sycl::queue&, unsigned) { return time_parallel_copy(array); }},
    };
    return all;
}

}  // namespace bench

#endif  // TESSALOOM_BENCH_CONTENDERS_HPP
