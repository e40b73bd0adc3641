#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>

namespace bench {

bool is_stage_row(const result_row& row) { return row.sort.find('.') != std::string::npos; }

namespace {

std::optional<double> stable_sort_median(const std::vector<result_row>& rows, const result_row& of) {
    for (const result_row& row : rows) {
        if (row.sort == "stable_sort" && row.records == of.records && row.input == of.input) return row.median_ms;
    }
    return std::nullopt;
}

std::string fixed(double number, int decimals) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(decimals) << number;
    return text.str();
}

}  // namespace

void write_table(std::ostream& out, const std::vector<result_row>& rows) {
    const result_row* heading = nullptr;
    for (const result_row& row : rows) {
        if (heading == nullptr || row.records != heading->records || row.input != heading->input) {
            heading = &row;
            out << "\n" << row.records << " records, input " << row.input << ", " << row.threads << " threads\n"
                << std::left << std::setw(38) << "sort" << std::right << std::setw(12) << "median ms"
                << std::setw(14) << "Mrecords/s" << std::setw(16) << "x stable_sort" << std::setw(12)
                << "bytes/rec" << "  verified\n";
        }
        const std::optional<double> reference = stable_sort_median(rows, row);
        const std::string name = is_stage_row(row) ? "  " + row.sort : row.sort;
        out << std::left << std::setw(38) << name << std::right << std::setw(12) << fixed(row.median_ms, 1)
            << std::setw(14)
            << (is_stage_row(row) ? std::string("")
                                  : fixed(static_cast<double>(row.records) / row.median_ms / 1000.0, 1))
            << std::setw(16)
            << (reference && *reference > 0 ? fixed(row.median_ms / *reference, 2) : std::string("-"))
            << std::setw(12) << (row.bytes_per_record ? fixed(*row.bytes_per_record, 2) : std::string(""))
            << "  " << (row.verified ? "yes" : "NO") << "\n";
    }
}

void write_csv(std::ostream& out, const std::vector<result_row>& rows) {
    out << "sort,input,records,threads,median_ms,min_ms,max_ms,bytes_per_record,verified\n";
    for (const result_row& row : rows) {
        out << row.sort << ',' << row.input << ',' << row.records << ',' << row.threads << ',' << fixed(row.median_ms, 3) << ','
            << fixed(row.min_ms, 3) << ',' << fixed(row.max_ms, 3) << ','
            << (row.bytes_per_record ? fixed(*row.bytes_per_record, 3) : std::string("")) << ','
            << (row.verified ? "true" : "false") << '\n';
    }
}

namespace {

constexpr double plot_width = 900, panel_height = 560;

// One panel of the plot, its top at y_offset: the rows of one input.
void write_svg_panel(std::ostream& out, const std::vector<result_row>& rows, const std::string& input,
                     double y_offset) {
    // ns per record of every sort, by size.
    std::map<std::string, std::map<std::uint64_t, double>> series;
    for (const result_row& row : rows) {
        if (!is_stage_row(row) && row.records > 0 && row.input == input) {
            series[row.sort][row.records] = row.median_ms * 1e6 / static_cast<double>(row.records);
        }
    }
    double min_x = 1e300, max_x = 0, min_y = 1e300, max_y = 0;
    for (const auto& [sort, points] : series) {
        for (const auto& [records, ns] : points) {
            min_x = std::min(min_x, std::log10(static_cast<double>(records)));
            max_x = std::max(max_x, std::log10(static_cast<double>(records)));
            min_y = std::min(min_y, std::log10(std::max(ns, 1e-3)));
            max_y = std::max(max_y, std::log10(std::max(ns, 1e-3)));
        }
    }
    // Whole decades on both axes, so the grid lines fall on 10^k.
    min_x = std::floor(min_x);
    max_x = std::max(std::ceil(max_x), min_x + 1);
    min_y = std::floor(min_y);
    max_y = std::max(std::ceil(max_y), min_y + 1);

    const double left = 80, right = 260, top = y_offset + 40, bottom = 60;
    const double plot_w = plot_width - left - right, plot_h = panel_height - 40 - bottom;
    auto x_of = [&](double log_x) { return left + (log_x - min_x) / (max_x - min_x) * plot_w; };
    auto y_of = [&](double log_y) { return top + (max_y - log_y) / (max_y - min_y) * plot_h; };
    static const char* const colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                          "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

    out << "<text x=\"" << left << "\" y=\"" << y_offset + 24
        << "\" font-size=\"15\">Input " << input
        << ": time per record (ns, log scale) against records (log scale)</text>\n";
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
        const char* colour = colours[index % std::size(colours)];
        out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
        for (const auto& [records, ns] : points) {
            out << x_of(std::log10(static_cast<double>(records))) << ',' << y_of(std::log10(std::max(ns, 1e-3)))
                << ' ';
        }
        out << "\"/>\n";
        for (const auto& [records, ns] : points) {
            out << "<circle cx=\"" << x_of(std::log10(static_cast<double>(records))) << "\" cy=\""
                << y_of(std::log10(std::max(ns, 1e-3))) << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
        }
        const double legend_y = top + 10 + 20 * static_cast<double>(index);
        out << "<line x1=\"" << left + plot_w + 20 << "\" y1=\"" << legend_y << "\" x2=\"" << left + plot_w + 44
            << "\" y2=\"" << legend_y << "\" stroke=\"" << colour << "\" stroke-width=\"3\"/>\n"
            << "<text x=\"" << left + plot_w + 50 << "\" y=\"" << legend_y + 4 << "\">" << sort << "</text>\n";
        ++index;
    }
}

}  // namespace

void write_svg_plot(std::ostream& out, const std::vector<result_row>& rows) {
    std::vector<std::string> inputs;  // in the order they were measured
    for (const result_row& row : rows) {
        if (std::find(inputs.begin(), inputs.end(), row.input) == inputs.end()) inputs.push_back(row.input);
    }
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << plot_width << "\" height=\""
        << panel_height * static_cast<double>(std::max<std::size_t>(1, inputs.size()))
        << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t panel = 0; panel < inputs.size(); ++panel) {
        write_svg_panel(out, rows, inputs[panel], panel_height * static_cast<double>(panel));
    }
    out << "</svg>\n";
}

}  // namespace bench
