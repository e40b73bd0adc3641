// tessaloom-bench: the stable sort against the field's parallel sorts, on the
// same records, stage by stage, with a verified result for every sort.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "contenders.hpp"
#include "input_shapes.hpp"
#include "peak_memory.hpp"
#include "report.hpp"

namespace bench {
namespace {

// The upper bound that parse_options puts on each --sizes entry. The usage text spells out the
// same number, so a change here needs one there too.
constexpr std::uint64_t largest_size = 1000000000;

// %INPUTS% is a placeholder, not text for the reader: usage_text replaces it with one line per
// input shape before anything is printed.
const char* const usage =
    "usage: tessaloom-bench [--sizes 1000000,10000000,100000000] [--reps 3] [--threads N]\n"
    "                       [--lanes UNIT] [--sorts NAME,...] [--input SHAPE,...] [--seed S]\n"
    "                       [--csv FILE] [--plot FILE.svg]\n"
    "       tessaloom-bench --plot-csv FILE.csv --plot FILE.svg\n"
    "\n"
    "Times every sort on identical copies of the same records, checks each result\n"
    "against the sequential two-stage sort and prints per size and input the median\n"
    "time, the first repetition's, the median in copies (units of parallel_copy's\n"
    "median: reads and writes of the whole array), records per second and the time\n"
    "relative to stable_sort. Each round runs every sort once, starting one sort\n"
    "further down the list than the round before. Exit status 1 when any result\n"
    "differs from the reference.\n"
    "\n"
    "  --sizes    record counts, 2 to 1000000000 each\n"
    "  --reps     repetitions per sort and size; the table shows their median\n"
    "  --threads  thread limit for every sort (default: all hardware threads)\n"
    "  --lanes    the vector unit of the stable sort's scan: portable, avx2 or avx512\n"
    "             (default: the widest this processor has)\n"
    "  --sorts    a subset of (default all):\n"
    "               stable_sort: this program's, with the stress test's key and value\n"
    "                 comparators; _sequential_scan and _portable_scan: the same with\n"
    "                 every step by the scan, and with the scan one record at a time\n"
    "               std_two_stage: std::sort by key, then each run by value, on one\n"
    "                 thread (the stress test's baseline)\n"
    "               std_sort_par (par_unseq), std_stable_sort_par (par),\n"
    "                 tbb_parallel_sort, ips4o (its own thread pool, kept for the run),\n"
    "                 boost_parallel_stable_sort, boost_block_indirect_sort: each with\n"
    "                 key then value as one comparison of 32-bit words, key high\n"
    "               ips4o_two_compare: ips4o comparing key, then value, field by field\n"
    "               vqsort (Highway's hwy::Sorter), boost_spreadsort (integer_sort): on\n"
    "                 one thread, on the records as 32-bit words, key high, in a buffer\n"
    "                 kept for the run; converting in and back is part of their time\n"
    "               parallel_copy: one parallel copy of the array, the memory-speed floor\n"
    "  --input    input shapes (default generated):\n"
    "%INPUTS%"
    "  --seed     fixed seed, for the same records in every run\n"
    "  --csv      write one row per sort, stage, input and size to FILE\n"
    "  --plot     draw time per record to FILE.svg: against size, or as bars for one size\n"
    "  --plot-csv measure nothing: draw --plot from a CSV that --csv wrote\n";

// The settings of one run. The sorts and inputs start empty, which parse_options takes as "not
// given" and fills in at its end. Their pointers refer to the entries of contenders() and
// input_shapes(), so those lists have to stay in place for as long as the options are used.
struct options {
    std::vector<std::uint64_t> sizes{1000000, 10000000, 100000000};
    unsigned reps = 3;
    // hardware_concurrency may answer 0 where the count is unknown; the floor of 1 keeps that from
    // becoming the thread limit.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    internal::scan_lanes lanes = internal::widest_scan_lanes();
    std::vector<const contender*> sorts;
    std::vector<const input_shape*> inputs;
    std::optional<std::uint64_t> seed;
    std::string csv_path;
    std::string plot_path;
    std::string plot_csv_path;
};

// A mistake on the command line. It does not derive from std::exception, so main can tell it from
// a failure during the run and answers it with the usage text and exit status 2.
struct usage_error {
    std::string message;
};

// Two different refusals: a name that matches a unit this processor lacks says so, while a name
// that matches none is reported as unknown, with the choices.
internal::scan_lanes find_lanes(const std::string& name) {
    for (const internal::scan_lanes lanes : internal::all_scan_lanes) {
        if (name != internal::lanes_name(lanes)) continue;
        if (!internal::processor_has(lanes)) throw usage_error{"this processor has no " + name};
        return lanes;
    }
    throw usage_error{"unknown vector unit: " + name + " (portable, avx2 or avx512)"};
}

// The text between commas, unchecked and untrimmed. "a,,b" gives three items, the middle one
// empty, which the callers' lookups then judge; "a," gives one item; an empty list gives none,
// which is why --sizes and --input test for an empty result.
std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> items;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    return items;
}

// Reads a whole number within min and max, both included, or throws a usage_error naming the
// option. The count of characters converted, used, decides whether the text was a number at all:
// it stays 0 for an empty text and for one that starts with a minus.
std::uint64_t parse_number(const std::string& text, const std::string& option, std::uint64_t min,
                           std::uint64_t max) {
    std::uint64_t number = 0;
    std::size_t used = 0;
    try {
        // A leading minus is kept from stoull, which would accept it and wrap the value round to a
        // large unsigned one.
        if (!text.empty() && text[0] != '-') number = std::stoull(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The conversion must have used the whole text: "10k" converts to 10 but uses 2 of its 3
    // characters, so it is refused. Text without digits and values too large for stoull arrive
    // here with used at 0 and get the same message as a number out of range.
    if (used == 0 || used != text.size() || number < min || number > max) {
        throw usage_error{option + " takes whole numbers from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not '" + text + "'"};
    }
    return number;
}

// Returns a reference into the list of contenders, not a copy, because parse_options keeps its
// address.
const contender& find_contender(const std::string& name) {
    for (const contender& c : contenders()) {
        if (name == c.name) return c;
    }
    throw usage_error{"unknown sort '" + name + "'"};
}

const input_shape& find_shape(const std::string& name) {
    if (const input_shape* shape = find_input_shape(name)) return *shape;
    throw usage_error{"unknown input shape '" + name + "'"};
}

// The usage text with every input shape described.
std::string usage_text() {
    std::string shapes;
    for (const input_shape& shape : input_shapes()) {
        shapes += "               " + std::string(shape.name) + ": " + shape.description + "\n";
    }
    std::string text = usage;
    // The 8 is the length of the placeholder %INPUTS%; renaming the placeholder means changing
    // both.
    text.replace(text.find("%INPUTS%"), 8, shapes);
    return text;
}

// Turns the arguments into options, or throws usage_error. Apart from --help, which prints and
// exits at once, each option takes the argument after it as its value. A repeated option replaces
// what the earlier one set, lists included.
options parse_options(int argc, char** argv) {
    options parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << usage_text();
            std::exit(0);
        }
        // This comes before the option's name is looked at, so a last argument without a value is
        // refused here whether its name is known or not; hence the message that covers both cases.
        if (i + 1 >= argc) throw usage_error{"unknown option or missing value: " + option};
        // Steps over the value, so that the loop's own increment lands on the next option.
        const std::string value = argv[++i];
        if (option == "--sizes") {
            // Drops the default sizes first; otherwise the given ones would be added to them.
            parsed.sizes.clear();
            for (const std::string& size : split_list(value)) {
                parsed.sizes.push_back(parse_number(size, option, 2, largest_size));
            }
            if (parsed.sizes.empty()) throw usage_error{"--sizes needs at least one size"};
        } else if (option == "--reps") {
            parsed.reps = static_cast<unsigned>(parse_number(value, option, 1, 1000));
        } else if (option == "--threads") {
            parsed.threads = static_cast<unsigned>(parse_number(value, option, 1, 4096));
        } else if (option == "--lanes") {
            parsed.lanes = find_lanes(value);
        } else if (option == "--sorts") {
            parsed.sorts.clear();
            for (const std::string& name : split_list(value)) parsed.sorts.push_back(&find_contender(name));
        } else if (option == "--input") {
            parsed.inputs.clear();
            for (const std::string& name : split_list(value)) parsed.inputs.push_back(&find_shape(name));
            if (parsed.inputs.empty()) throw usage_error{"--input needs at least one shape"};
        } else if (option == "--seed") {
            // The full 64-bit range is allowed. Zero is a seed like others, as the optional tells
            // it from no seed given.
            parsed.seed = parse_number(value, option, 0, UINT64_MAX);
        } else if (option == "--csv") {
            parsed.csv_path = value;
        } else if (option == "--plot") {
            parsed.plot_path = value;
        } else if (option == "--plot-csv") {
            parsed.plot_csv_path = value;
        } else {
            throw usage_error{"unknown option: " + option};
        }
    }
    // Checked after the loop, so that --plot may come before or after --plot-csv.
    if (!parsed.plot_csv_path.empty() && parsed.plot_path.empty()) throw usage_error{"--plot-csv needs --plot"};
    if (parsed.sorts.empty()) {
        for (const contender& c : contenders()) parsed.sorts.push_back(&c);
    }
    // The front of input_shapes() is the default shape, and test_input treats that same entry as
    // the generated one. Reordering the list would change both.
    if (parsed.inputs.empty()) parsed.inputs.push_back(&input_shapes().front());
    return parsed;
}

// The records every sort of one size and shape starts from.  Seeded records
// are regenerated for every repetition instead of kept: at a billion records
// that saves 4 GB beside the reference and the working copy.  Without a seed
// the generated shape is drawn by the program's own generator, and any shape
// is drawn once and kept.
class test_input {
public:
    // With a seed nothing is drawn here and kept_ stays empty; copy_to makes the records on
    // demand. Without one, kept_ is filled once, so that the reference and each repetition start
    // from the same random records. The shape is held by reference and must outlive this object.
    test_input(const input_shape& shape, std::uint64_t n, const std::optional<std::uint64_t>& seed)
        : shape_(shape), size_(n), seed_(seed) {
        if (seed_) return;
        // Compared by address, which works because the shapes passed in are entries of
        // input_shapes() itself and not copies.
        if (&shape_ == &input_shapes().front()) {
            gen::generate_objects(kept_, n);
        } else {
            shape_.make(kept_, n, std::random_device{}());
        }
    }

    const char* shape() const { return shape_.name; }
    std::uint64_t size() const { return size_; }

    // Overwrites work with the starting records. The seeded branch relies on make giving the same
    // records for the same seed: the reference and the working copies come from separate calls,
    // and a difference between them would show up as a failed sort.
    void copy_to(records& work) const {
        if (seed_) {
            shape_.make(work, size_, *seed_);
        } else {
            work = kept_;
        }
    }

private:
    const input_shape& shape_;
    std::uint64_t size_;
    std::optional<std::uint64_t> seed_;
    records kept_;
};

bool same_records(const records& a, const records& b) {
    // The sizes are compared first, so that memcmp does not read past the end of the shorter
    // array.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(gen::ITEM)) == 0;
}

struct summary {
    double median;
    double min;
    double max;
};

// Takes the samples by value, so that sorting them leaves the caller's in repetition order;
// add_rows still reads the first repetition from the front. An even count takes the mean of the
// middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. At least one sample is needed, which
// the lower limit of 1 on --reps provides.
summary summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    const double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    return summary{median, samples.front(), samples.back()};
}

// What the repetitions of one sort at one size measured so far.
struct sort_samples {
    std::vector<double> totals;
    // One list per entry of stage_names. Lists stay empty for a sort that reports no stages, and
    // add_rows then writes no rows for them.
    std::vector<std::vector<double>> stages = std::vector<std::vector<double>>(stage_names.size());
    std::optional<std::uint64_t> peak_bytes;
    // Starts true and is only ever combined with "and", so one wrong repetition marks the sort for
    // good.
    bool verified = true;
};

// One repetition of one sort, added to its samples.
void measure_once(const contender& sort, const test_input& input, const records& reference,
                  cl::sycl::queue& device_queue, const options& opts, unsigned rep, records& work,
                  sort_samples& samples) {
    std::cerr << "  " << sort.name << " on " << input.size() << " " << input.shape() << " records, repetition " << rep + 1
              << " of " << opts.reps << "\n";
    // The sort before left its output in work, so it is refilled here, outside the measured call:
    // neither the copying nor the regenerating counts towards the sort's extra memory.
    input.copy_to(work);
    timing measured;
    const std::optional<std::uint64_t> peak =
        peak_extra_resident([&] { measured = sort.run(work, device_queue, opts.threads); });
    // Keeps the highest peak of the repetitions. Where no reading was had in any of them,
    // peak_bytes stays empty and the row carries no bytes per record.
    if (peak) samples.peak_bytes = std::max(samples.peak_bytes.value_or(0), *peak);
    // A run that sorts nothing checks its own result.
    samples.verified = samples.verified && (measured.checked ? *measured.checked : same_records(work, reference));
    samples.totals.push_back(measured.total_ms);
    // Bounded on both sides: a sort may report fewer stages than there are names, or none.
    for (std::size_t s = 0; s < measured.stage_ms.size() && s < samples.stages.size(); ++s) {
        samples.stages[s].push_back(measured.stage_ms[s]);
    }
}

// One sort's row and its stage rows, from all its repetitions.
void add_rows(const contender& sort, const test_input& input, const options& opts, const sort_samples& samples,
              std::vector<result_row>& rows) {
    const summary total = summarise(samples.totals);
    std::optional<double> bytes_per_record;
    if (samples.peak_bytes) {
        // For example, a peak of 400000000 bytes over 100000000 records is 4 bytes per record.
        bytes_per_record = static_cast<double>(*samples.peak_bytes) / static_cast<double>(input.size());
    }
    // A sort that runs on one thread is recorded with 1, whatever the run's limit.
    const unsigned threads = sort.single_threaded ? 1 : opts.threads;
    // The values follow the order of result_row's fields, so a field added or moved there must be
    // matched here and in the stage rows below. totals.front() is the first repetition only
    // because the samples are never sorted in place.
    rows.push_back(result_row{sort.name, input.shape(), input.size(), threads, total.median, samples.totals.front(),
                              total.min, total.max, bytes_per_record, samples.verified});
    for (std::size_t s = 0; s < samples.stages.size(); ++s) {
        if (samples.stages[s].empty()) continue;
        const summary stage = summarise(samples.stages[s]);
        // A stage has no check of its own; it takes over the verdict on the whole sort.
        rows.push_back(result_row{std::string(sort.name) + "." + stage_names[s], input.shape(), input.size(),
                                  threads, stage.median, samples.stages[s].front(), stage.min, stage.max,
                                  std::nullopt, samples.verified});
    }
}

template <typename Writer>
void write_file(const std::string& path, Writer writer) {
    // An empty path means that the option was not given.
    if (path.empty()) return;
    std::ofstream file(path);
    writer(file);
    // Writes to a stream that failed to open do nothing, so this one check after the writer also
    // reports a path that could not be opened.
    if (!file) throw std::runtime_error("cannot write " + path);
}

// What built this program: the compiler and its version, and which SYCL
// runtime it runs on, so that results of two builds can be told apart.
std::string build_description() {
#if defined(__clang__)
    // Tested before __GNUC__, which clang defines as well. The version macros are string literals
    // and join the text before them.
    const std::string compiler = "clang++ " __clang_version__;
#elif defined(__GNUC__)
    const std::string compiler = "g++ " __VERSION__;
#else
    const std::string compiler = "an unknown compiler";
#endif
#ifdef TESSALOOM_REAL_SYCL
    const std::string runtime = "the compiler's SYCL runtime";
#else
    const std::string runtime = "the bundled SYCL host-device runtime";
#endif
    return "built by " + compiler + ", on " + runtime;
}

// Every sort on one size and shape; the table of them goes out at once.
void measure_input(const input_shape& shape, std::uint64_t size, cl::sycl::queue& device_queue,
                   const options& opts, std::vector<result_row>& rows) {
    std::cerr << "generating " << size << " " << shape.name << " records\n";
    const test_input input(shape, size, opts.seed);
    std::cerr << "  reference: sequential two-stage sort\n";
    records reference;
    input.copy_to(reference);
    // The answer that the sorts are compared with, made from the same starting records by a sort
    // that uses neither the contenders nor their threads.
    parallel_sort_impl::sequential_two_stage_sort(reference, by_key, by_value);
    // rows collects the results of the whole run; this marks where the present size and shape
    // begin, so that the table shows them alone.
    const std::size_t first_row = rows.size();
    // Repetitions go round the sorts, each sort once per round, so that a
    // slow spell of a shared machine falls on all of them alike and the
    // ratios between them hold.  Each round starts one sort further on:
    // the first sort of a round meets memory that the sorts after it find
    // already faulted in, and no sort is always that one.
    const std::size_t sorts = opts.sorts.size();
    std::vector<sort_samples> samples(sorts);
    records work;
    for (unsigned rep = 0; rep < opts.reps; ++rep) {
        for (std::size_t k = 0; k < sorts; ++k) {
            // With three sorts, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
            // 1. The samples are indexed by i, not k, so each sort's stay together, and the rows
            // below come out in the order of opts.sorts.
            const std::size_t i = (rep + k) % sorts;
            measure_once(*opts.sorts[i], input, reference, device_queue, opts, rep, work, samples[i]);
        }
    }
    for (std::size_t i = 0; i < opts.sorts.size(); ++i) add_rows(*opts.sorts[i], input, opts, samples[i], rows);
    // Reported as soon as it is done, so that a long run that is stopped
    // keeps what it measured.
    write_table(std::cout, std::vector<result_row>(rows.begin() + static_cast<std::ptrdiff_t>(first_row), rows.end()));
    std::cout << std::flush;
    // Opening the file empties it, so it is written anew with all rows so far, not just the latest
    // ones.
    write_file(opts.csv_path, [&](std::ostream& out) { write_csv(out, rows); });
    write_file(opts.plot_path, [&](std::ostream& out) { write_svg_plot(out, rows); });
}

// The plot of a run measured before, from its CSV.
int replot(const options& opts) {
    std::ifstream csv(opts.plot_csv_path);
    if (!csv) throw std::runtime_error("cannot read " + opts.plot_csv_path);
    const std::vector<result_row> rows = read_csv(csv);
    write_file(opts.plot_path, [&](std::ostream& out) { write_svg_plot(out, rows); });
    return 0;
}

int run(const options& opts) {
    if (!opts.plot_csv_path.empty()) return replot(opts);
    // The limit holds only while this object lives, so it is a named local that lasts until the
    // measurements are over; a temporary would end with its own statement.
    tbb::global_control thread_limit(tbb::global_control::max_allowed_parallelism, opts.threads);
    const internal::scoped_setting lanes(internal::scan_lanes_in_force, opts.lanes);
    cl::sycl::queue device_queue{cl::sycl::default_selector{}};
    std::cout << "tessaloom-bench " << build_description() << "; device: "
              << device_queue.get_device().get_info<cl::sycl::info::device::name>()
              << "; scan on " << internal::lanes_name(opts.lanes) << "\n"
              << opts.threads << " threads, " << opts.reps
              << " repetitions, median times; first = the first repetition; copies = median in units of "
                 "parallel_copy's; x stable_sort = time relative to stable_sort; bytes/rec = peak extra "
                 "resident memory per record\n";
    std::vector<result_row> rows;
    for (const std::uint64_t size : opts.sizes) {
        // Shapes vary fastest: all shapes of one size are measured before the next size, and the
        // rows keep that order in the CSV.
        for (const input_shape* shape : opts.inputs) measure_input(*shape, size, device_queue, opts, rows);
    }

    const bool all_verified =
        std::all_of(rows.begin(), rows.end(), [](const result_row& row) { return row.verified; });
    if (!all_verified) std::cerr << "tessaloom-bench: a sort's result differs from the reference\n";
    // A wrong result does not stop the run: the remaining sorts are still measured and reported,
    // and the exit status tells of it at the end.
    return all_verified ? 0 : 1;
}

}  // namespace
}  // namespace bench

// Exit status 0 means that the run completed with matching results, or that a plot was redrawn; 1
// that a result differed or the run failed; 2 that the command line was wrong. Parsing happens
// inside the try, so that its errors are reported here too.
int main(int argc, char** argv) {
    try {
        return bench::run(bench::parse_options(argc, argv));
    } catch (const bench::usage_error& error) {
        std::cerr << "tessaloom-bench: " << error.message << "\n\n" << bench::usage_text();
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "tessaloom-bench: " << error.what() << '\n';
        return 1;
    }
}
