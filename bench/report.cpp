/*
 * Turns benchmark results into a text table, a CSV file and an SVG plot, and reads such a CSV back
 * into rows. The writers work on a flat vector of rows and derive relative figures by searching it
 * for a reference sort with the same size and input. For the plot, rows are regrouped per input
 * into series of nanoseconds per record, and each input becomes one panel: bars when the run has a
 * single size, lines when it has several. Panels are stacked by passing each one the summed height
 * of those before it.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

namespace bench {

// A dot in the sort's name marks a stage, so the name of a whole sort must not contain one.
bool is_stage_row(const result_row& row) { return row.sort.find('.') != std::string::npos; }

namespace {

// The median of the named sort on the same size and input as `of`.
std::optional<double> median_of(const std::vector<result_row>& rows, const char* sort, const result_row& of) {
    // The first match wins, and the thread count is not compared, so a row run on one thread is
    // still set against the reference of the multi-threaded run.
    for (const result_row& row : rows) {
        if (row.sort == sort && row.records == of.records && row.input == of.input) return row.median_ms;
    }
    return std::nullopt;
}

// The row's median as a multiple of reference, or none.
std::optional<double> ratio(const result_row& row, const std::optional<double>& reference) {
    // A missing or zero reference yields no ratio rather than a division by zero.
    if (!reference || *reference <= 0) return std::nullopt;
    return row.median_ms / *reference;
}

std::string fixed(double number, int decimals) {
    std::ostringstream text;
    // Without std::fixed the stream could switch to scientific notation and count significant
    // digits instead of decimals.
    text << std::fixed << std::setprecision(decimals) << number;
    return text.str();
}

std::string fixed_or(const std::optional<double>& number, int decimals, const char* none) {
    return number ? fixed(*number, decimals) : std::string(none);
}

}  // namespace

std::optional<double> in_copies(const std::vector<result_row>& rows, const result_row& row) {
    // The parallel_copy row itself comes out as 1; without such a row for this size and input
    // there is no value.
    return ratio(row, median_of(rows, "parallel_copy", row));
}

void write_table(std::ostream& out, const std::vector<result_row>& rows) {
    const result_row* heading = nullptr;
    for (const result_row& row : rows) {
        // A new heading starts whenever the size or input differs from that of the current group,
        // so rows must arrive grouped or headings repeat. The pointer refers into rows, which
        // stays unchanged here.
        if (heading == nullptr || row.records != heading->records || row.input != heading->input) {
            heading = &row;
            out << "\n" << row.records << " records, input " << row.input << ", " << row.threads << " threads\n"
                << std::left << std::setw(40) << "sort" << std::right << std::setw(12) << "median ms"
                << std::setw(12) << "first ms" << std::setw(10) << "copies" << std::setw(14) << "Mrecords/s"
                << std::setw(16) << "x stable_sort" << std::setw(12) << "bytes/rec" << "  verified\n";
        }
        std::string name = is_stage_row(row) ? "  " + row.sort : row.sort;
        // The heading shows the thread count of the group's first row; a row that ran on one
        // thread under a larger count says so in its name.
        if (row.threads == 1 && heading->threads > 1) name += " (1 thread)";
        // Records per millisecond divided by 1000 are millions per second: 1000000 records in 10
        // ms give 100.0. Stage rows leave that column blank.
        out << std::left << std::setw(40) << name << std::right << std::setw(12) << fixed(row.median_ms, 1)
            << std::setw(12) << fixed(row.first_ms, 1) << std::setw(10) << fixed_or(in_copies(rows, row), 1, "-")
            << std::setw(14)
            << (is_stage_row(row) ? std::string("")
                                  : fixed(static_cast<double>(row.records) / row.median_ms / 1000.0, 1))
            << std::setw(16) << fixed_or(ratio(row, median_of(rows, "stable_sort", row)), 2, "-") << std::setw(12)
            << fixed_or(row.bytes_per_record, 2, "") << "  " << (row.verified ? "yes" : "NO") << "\n";
    }
}

void write_csv(std::ostream& out, const std::vector<result_row>& rows) {
    out << "sort,input,records,threads,median_ms,first_ms,min_ms,max_ms,copies,bytes_per_record,verified\n";
    for (const result_row& row : rows) {
        // Nothing is quoted, so names must not contain a comma. Values that could not be
        // determined become empty fields, which keeps every row as wide as the header.
        out << row.sort << ',' << row.input << ',' << row.records << ',' << row.threads << ','
            << fixed(row.median_ms, 3) << ',' << fixed(row.first_ms, 3) << ',' << fixed(row.min_ms, 3) << ','
            << fixed(row.max_ms, 3) << ',' << fixed_or(in_copies(rows, row), 3, "") << ','
            << fixed_or(row.bytes_per_record, 3, "") << ',' << (row.verified ? "true" : "false") << '\n';
    }
}

namespace {

std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    // getline yields no field after a final comma, so the empty last one is added here: "a,b,"
    // gives three fields, not two.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

}  // namespace

std::vector<result_row> read_csv(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("an empty CSV");
    const std::vector<std::string> header = csv_fields(line);
    // Columns are found by their header name, so their order is free and unknown ones are ignored.
    // The copies column is not read, since in_copies derives it from the rows.
    auto column = [&](const std::string& name) -> std::optional<std::size_t> {
        const auto found = std::find(header.begin(), header.end(), name);
        if (found == header.end()) return std::nullopt;
        return static_cast<std::size_t>(found - header.begin());
    };
    const auto sort = column("sort"), input = column("input"), records = column("records"),
               threads = column("threads"), median = column("median_ms"), first = column("first_ms"),
               min = column("min_ms"),
               max = column("max_ms"), bytes = column("bytes_per_record"), verified = column("verified");
    // These three are the minimum; the other columns have defaults below.
    if (!sort || !records || !median) throw std::runtime_error("a CSV without sort, records and median_ms");
    std::vector<result_row> rows;
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = csv_fields(line);
        // This check makes the indexing by column below valid. A blank line has no fields and is
        // rejected too.
        if (fields.size() != header.size()) throw std::runtime_error("a CSV row of another width: " + line);
        // An absent column reads as 0, while an empty or non-numeric field in a present one makes
        // std::stod throw.
        auto number = [&](const std::optional<std::size_t>& at) { return at ? std::stod(fields[*at]) : 0.0; };
        result_row row;
        row.sort = fields[*sort];
        row.input = input ? fields[*input] : "generated";
        row.records = std::stoull(fields[*records]);
        row.threads = threads ? static_cast<unsigned>(std::stoul(fields[*threads])) : 0;
        row.median_ms = number(median);
        row.first_ms = number(first);
        row.min_ms = number(min);
        row.max_ms = number(max);
        // An empty field leaves the value unset, so it stays distinct from a measured 0.
        if (bytes && !fields[*bytes].empty()) row.bytes_per_record = std::stod(fields[*bytes]);
        // Anything but the exact text "true", or a missing column, counts as not verified.
        row.verified = verified && fields[*verified] == "true";
        rows.push_back(row);
    }
    return rows;
}

namespace {

constexpr double plot_width = 900;

const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                               "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// Median nanoseconds per record of every sort (stages left out) of one
// input, by size, sorts in the order they were measured.
using series_map = std::vector<std::pair<std::string, std::map<std::uint64_t, double>>>;

series_map series_of(const std::vector<result_row>& rows, const std::string& input) {
    series_map series;
    for (const result_row& row : rows) {
        // Rows of zero records are left out because the time is divided by the record count below.
        if (is_stage_row(row) || row.records == 0 || row.input != input) continue;
        // A linear search over a vector, not a map by name, keeps the sorts in measured order;
        // that order decides the colours, the legend and the order of the bars.
        auto found = std::find_if(series.begin(), series.end(), [&](const auto& s) { return s.first == row.sort; });
        if (found == series.end()) found = series.insert(series.end(), {row.sort, {}});
        // One millisecond is 1e6 ns: 50 ms for 1000000 records is 50 ns each. The inner map orders
        // points by size, so lines run left to right; a repeated size overwrites the earlier
        // value.
        found->second[row.records] = row.median_ms * 1e6 / static_cast<double>(row.records);
    }
    return series;
}

// The floor of 0.001 ns keeps a time of zero from becoming minus infinity, which would ruin the
// axis range.
double log_ns(double ns) { return std::log10(std::max(ns, 1e-3)); }

// Lines of time per record against size, both axes logarithmic, for a run
// over several sizes; the panel's top at y_offset.  Returns its height.
double write_line_panel(std::ostream& out, const series_map& series, const std::string& input, double y_offset) {
    constexpr double panel_height = 560;
    // The minima start huge so that the first point replaces them. The maxima start at 0, the
    // logarithm of 1, so the time axis reaches at least 1 ns even when every time is below it.
    double min_x = 1e300, max_x = 0, min_y = 1e300, max_y = 0;
    for (const auto& [sort, points] : series) {
        for (const auto& [records, ns] : points) {
            min_x = std::min(min_x, std::log10(static_cast<double>(records)));
            max_x = std::max(max_x, std::log10(static_cast<double>(records)));
            min_y = std::min(min_y, log_ns(ns));
            max_y = std::max(max_y, log_ns(ns));
        }
    }
    // Whole decades on both axes, so the grid lines fall on 10^k.
    min_x = std::floor(min_x);
    // At least one decade is kept, or x_of would divide by zero when all points share one power of
    // ten. Sizes 1e6 and 5e7 have logarithms 6 and 7.7 and give an axis from 6 to 8.
    max_x = std::max(std::ceil(max_x), min_x + 1);
    min_y = std::floor(min_y);
    max_y = std::max(std::ceil(max_y), min_y + 1);

    // The left margin holds the time labels, the wide right one the legend. The plot area is then
    // 900 - 80 - 260 = 560 wide and 560 - 40 - 60 = 460 high.
    const double left = 80, right = 260, top = y_offset + 40, bottom = 60;
    const double plot_w = plot_width - left - right, plot_h = panel_height - 40 - bottom;
    auto x_of = [&](double log_x) { return left + (log_x - min_x) / (max_x - min_x) * plot_w; };
    // SVG's y grows downwards, so the largest value maps to the top edge.
    auto y_of = [&](double log_y) { return top + (max_y - log_y) / (max_y - min_y) * plot_h; };

    out << "<text x=\"" << left << "\" y=\"" << y_offset + 24
        << "\" font-size=\"15\">Input " << input
        << ": time per record (ns, log scale) against records (log scale)</text>\n";
    // The limits are whole numbers, so stepping by 1 in double is exact and the last grid line is
    // not missed. SVG paints in document order, so the grid goes out before the curves that cover
    // it.
    for (double decade = min_x; decade <= max_x; ++decade) {
        out << "<line x1=\"" << x_of(decade) << "\" y1=\"" << top << "\" x2=\"" << x_of(decade) << "\" y2=\""
            << top + plot_h << "\" stroke=\"#ddd\"/>\n"
            << "<text x=\"" << x_of(decade) << "\" y=\"" << top + plot_h + 20
            << "\" text-anchor=\"middle\">1e" << decade << "</text>\n";
    }
    for (double decade = min_y; decade <= max_y; ++decade) {
        out << "<line x1=\"" << left << "\" y1=\"" << y_of(decade) << "\" x2=\"" << left + plot_w << "\" y2=\""
            << y_of(decade) << "\" stroke=\"#ddd\"/>\n"
            << "<text x=\"" << left - 8 << "\" y=\"" << y_of(decade) + 4 << "\" text-anchor=\"end\">"
            << std::pow(10.0, decade) << "</text>\n";
    }
    out << "<text x=\"" << left + plot_w / 2 << "\" y=\"" << y_offset + panel_height - 15
        << "\" text-anchor=\"middle\">records</text>\n";
    std::size_t index = 0;
    for (const auto& [sort, points] : series) {
        // The palette has ten colours and wraps round, so an eleventh sort shares the first one's.
        const char* colour = colours[index % std::size(colours)];
        out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
        for (const auto& [records, ns] : points) {
            out << x_of(std::log10(static_cast<double>(records))) << ',' << y_of(log_ns(ns)) << ' ';
        }
        out << "\"/>\n";
        // The dots mark the measured sizes and keep a sort with a single point visible, since a
        // polyline of one point shows no line.
        for (const auto& [records, ns] : points) {
            out << "<circle cx=\"" << x_of(std::log10(static_cast<double>(records))) << "\" cy=\""
                << y_of(log_ns(ns)) << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
        }
        const double legend_y = top + 10 + 20 * static_cast<double>(index);
        out << "<line x1=\"" << left + plot_w + 20 << "\" y1=\"" << legend_y << "\" x2=\"" << left + plot_w + 44
            << "\" y2=\"" << legend_y << "\" stroke=\"" << colour << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << left + plot_w + 50 << "\" y=\"" << legend_y + 4 << "\">" << sort << "</text>\n";
        ++index;
    }
    return panel_height;
}

// Where a time per record lies along a bar axis: linear from 0, or
// logarithmic over whole decades where the times spread over more than a
// factor of 20, which a linear axis would squash into its first pixels.
struct bar_axis {
    bool logarithmic;
    double low;   // ns at the axis' start (log10 of it on a log axis)
    double high;  // ns at its end (likewise)

    static bar_axis fitting(double min_ns, double max_ns) {
        // Times from 2 to 50 ns are a factor of 25 apart, so they get a log axis from 0 to 2, that
        // is 1 to 100 ns.
        if (max_ns > 20 * min_ns) return {true, std::floor(log_ns(min_ns)), std::ceil(log_ns(max_ns))};
        // A linear axis ends at a round number: 1, 2 or 5 times a power of ten.
        const double step = std::pow(10.0, std::floor(std::log10(max_ns)));
        double high = step;
        // Takes the first round number with 2 percent to spare. For a maximum of 30 the step is
        // 10, and 10 and 20 are too small, so the axis ends at 50. If even 10 steps lack the spare
        // 2 percent, as for 9.9, the end is still 10 steps and above the maximum.
        for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
            high = factor * step;
            if (high >= max_ns * 1.02) break;
        }
        return {false, 0, high};
    }
    double fraction(double ns) const {
        // Gives 0 at the axis' start and 1 at its end. low is left out of the linear case because
        // it is 0 there.
        return logarithmic ? (log_ns(ns) - low) / (high - low) : ns / high;
    }
    // The grid lines: decades, or five even steps.
    std::vector<double> ticks() const {
        // Ticks are in nanoseconds on both kinds of axis, so the caller places them through
        // fraction like any time. A log axis from 0 to 2 gives 1, 10 and 100; a linear one ending
        // at 50 gives 0, 10, 20, 30, 40 and 50.
        std::vector<double> at;
        if (logarithmic) {
            for (double decade = low; decade <= high; ++decade) at.push_back(std::pow(10.0, decade));
        } else {
            for (int i = 0; i <= 5; ++i) at.push_back(high * i / 5);
        }
        return at;
    }
};

// Small times get a second decimal: 3.456 reads 3.46 ns, 12.34 reads 12.3 ns.
std::string ns_label(double ns) { return fixed(ns, ns < 10 ? 2 : 1) + " ns"; }

// Bars of time per record, one per sort, for a run over one size: each
// labelled with its value, stable_sort picked out in red, parallel_copy in
// grey with a dashed line across the panel, the floor that memory speed
// sets.  The panel's top at y_offset; returns its height.
double write_bar_panel(std::ostream& out, const series_map& series, const std::string& input,
                       std::uint64_t records, double y_offset) {
    constexpr double left = 230, right = 90, bar_height = 18, row_height = 28;
    const double top = y_offset + 50;
    const double plot_w = plot_width - left - right;
    // 50 above the bars for title and floor label, 50 below for tick labels: 8 sorts need 50 + 224
    // + 50 = 324.
    const double panel_height = 50 + row_height * static_cast<double>(series.size()) + 50;
    double min_ns = 1e300, max_ns = 0;
    for (const auto& [sort, points] : series) {
        // The first point stands for the whole series: this panel is drawn only when all rows
        // share one size, so each series has exactly one.
        min_ns = std::min(min_ns, points.begin()->second);
        max_ns = std::max(max_ns, points.begin()->second);
    }
    const bar_axis axis = bar_axis::fitting(min_ns, max_ns);
    auto x_of = [&](double ns) { return left + axis.fraction(ns) * plot_w; };
    const double bottom = top + row_height * static_cast<double>(series.size());

    out << "<text x=\"20\" y=\"" << y_offset + 28 << "\" font-size=\"15\">Input " << input << ", " << records
        << " records: time per record (ns" << (axis.logarithmic ? ", log scale" : "") << "; shorter is faster)</text>\n";
    for (const double tick : axis.ticks()) {
        out << "<line x1=\"" << x_of(tick) << "\" y1=\"" << top - 6 << "\" x2=\"" << x_of(tick) << "\" y2=\""
            << bottom << "\" stroke=\"#ddd\"/>\n"
            << "<text x=\"" << x_of(tick) << "\" y=\"" << bottom + 18 << "\" text-anchor=\"middle\">" << tick
            << "</text>\n";
    }
    double y = top;
    for (const auto& [sort, points] : series) {
        const double ns = points.begin()->second;
        const bool picked = sort == "stable_sort";
        const bool floor = sort == "parallel_copy";
        const char* colour = picked ? "#d62728" : floor ? "#999999" : "#1f77b4";
        // A bar is at least 1 wide, because a time at the very start of a log axis would otherwise
        // have no length and vanish.
        out << "<text x=\"" << left - 10 << "\" y=\"" << y + bar_height - 4 << "\" text-anchor=\"end\""
            << (picked ? " font-weight=\"bold\"" : "") << ">" << sort << "</text>\n"
            << "<rect x=\"" << left << "\" y=\"" << y << "\" width=\"" << std::max(1.0, x_of(ns) - left)
            << "\" height=\"" << bar_height << "\" fill=\"" << colour << "\"/>\n"
            << "<text x=\"" << x_of(ns) + 6 << "\" y=\"" << y + bar_height - 4 << "\""
            << (picked ? " font-weight=\"bold\"" : "") << ">" << ns_label(ns) << "</text>\n";
        // The line spans all rows, not just this bar's. Bars written after it are painted over it.
        if (floor) {
            out << "<line x1=\"" << x_of(ns) << "\" y1=\"" << top - 6 << "\" x2=\"" << x_of(ns) << "\" y2=\""
                << bottom << "\" stroke=\"#555\" stroke-dasharray=\"5,4\"/>\n"
                << "<text x=\"" << x_of(ns) + 4 << "\" y=\"" << top - 10
                << "\" font-size=\"11\" fill=\"#555\">memory floor</text>\n";
        }
        y += row_height;
    }
    return panel_height;
}

}  // namespace

void write_svg_plot(std::ostream& out, const std::vector<result_row>& rows) {
    std::vector<std::string> inputs;  // in the order they were measured
    std::vector<std::uint64_t> sizes;
    for (const result_row& row : rows) {
        if (std::find(inputs.begin(), inputs.end(), row.input) == inputs.end()) inputs.push_back(row.input);
        // Sizes are collected over all inputs, so one run has either bar panels throughout or line
        // panels throughout.
        if (std::find(sizes.begin(), sizes.end(), row.records) == sizes.end()) sizes.push_back(row.records);
    }
    // The panels go into a body first: the picture's height is their sum.
    std::ostringstream body;
    double height = 0;
    for (const std::string& input : inputs) {
        const series_map series = series_of(rows, input);
        // An input with nothing but stage rows or empty arrays has no series, and the panel
        // writers need at least one point to set their axes.
        if (series.empty()) continue;
        // The height so far is the new panel's offset, and the panel's own height is added once it
        // is written.
        height += sizes.size() == 1 ? write_bar_panel(body, series, input, sizes.front(), height)
                                    : write_line_panel(body, series, input, height);
    }
    // The minimum height of 100 leaves a valid, blank picture when there are no panels. The white
    // background precedes the body so that it lies beneath it.
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << plot_width << "\" height=\""
        << std::max(height, 100.0) << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << body.str() << "</svg>\n";
}

}  // namespace bench
