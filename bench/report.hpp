// The benchmark's results and the three forms it writes them in: a table on
// standard output, a CSV file and an SVG plot.
#ifndef TESSALOOM_BENCH_REPORT_HPP
#define TESSALOOM_BENCH_REPORT_HPP

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// One sort, or one stage of the stable sort, at one size.
struct result_row {
    std::string sort;  // stage rows are named "stable_sort.<stage>"
    std::string input;  // the input shape
    std::uint64_t records = 0;
    unsigned threads = 0;
    double median_ms = 0;
    double first_ms = 0;  // the first repetition's: what one call in a fresh process costs
    double min_ms = 0;
    double max_ms = 0;
    std::optional<double> bytes_per_record;  // peak extra resident memory; none for stages
    bool verified = false;
};

bool is_stage_row(const result_row& row);

// The row's median in units of its size's and input's parallel_copy
// median: how many reads and writes of the whole array it costs.  None
// where parallel_copy was not measured.
std::optional<double> in_copies(const std::vector<result_row>& rows, const result_row& row);

// The table: per size and input, every sort's median time, its first
// repetition's, the median in copies, records per second and time relative
// to stable_sort, with the stable sort's stages indented; a sort that runs
// on one thread of a run with more says so.
void write_table(std::ostream& out, const std::vector<result_row>& rows);

// CSV with the columns sort,input,records,threads,median_ms,first_ms,
// min_ms,max_ms,copies,bytes_per_record,verified.
void write_csv(std::ostream& out, const std::vector<result_row>& rows);

// The rows of such a CSV, its columns found by name; a CSV without the
// input column, as older runs wrote, is of generated input.  Throws
// std::runtime_error on a row it cannot read.
std::vector<result_row> read_csv(std::istream& in);

// One panel per input, stages left out.  Over several sizes, median time
// per record against the number of records, both axes logarithmic, one
// line per sort; over one size, one labelled bar per sort, stable_sort
// picked out and parallel_copy drawn as the floor.
void write_svg_plot(std::ostream& out, const std::vector<result_row>& rows);

}  // namespace bench

#endif  // TESSALOOM_BENCH_REPORT_HPP
