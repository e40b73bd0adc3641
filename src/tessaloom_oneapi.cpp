// Console application: the entry point and the two drivers.
#include "tessaloom_oneapi.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CL/sycl.hpp>

#include "generators.hpp"
#include "parallel_stable_sort.hpp"

namespace parallel_sort_impl {

namespace {

// Records from pos on, at most ten: the neighbourhood of a failed check.
void print_failure_window(const std::vector<gen::ITEM>& array, std::size_t pos) {
    const std::size_t window_end = std::min<std::size_t>(pos + 10, array.size());
    print_array(array.begin() + static_cast<std::ptrdiff_t>(pos),
                array.begin() + static_cast<std::ptrdiff_t>(window_end));
}

// One stress-test iteration: generation, both timed sorts, the check and the
// report.  Every line is flushed as it ends, and before each long step, so a
// run whose output goes to a file or a pipe shows its progress and loses
// nothing when it is stopped.
void stress_iteration(cl::sycl::queue& device_queue) {
    auto comp_key = [](const gen::ITEM& item1, const gen::ITEM& item2) {
        return item1.key < item2.key;
    };
    auto comp_value = [](const gen::ITEM& item1, const gen::ITEM& item2) {
        return item1.value < item2.value;
    };

    std::uint64_t N = 0;
    std::vector<gen::ITEM> baseline;
    std::vector<gen::ITEM> test;
    std::cout << "generating an array of objects";
    naming_size_on_exhaustion(N, [&] {
        gen::generate_array(baseline, min_array_size, max_array_size, N, [](std::uint64_t records) {
            check_run_fits_now(records, 2);
        });
        test = baseline;
    });
    std::cout << "sorting an array... (sort type: array of objects)\n" << std::flush;

    const auto baseline_start = wall_clock::now();
    sequential_two_stage_sort(baseline, comp_key, comp_value);
    const auto baseline_end = wall_clock::now();
    baseline.clear();  // keeps its storage until the iteration ends
    const std::int64_t baseline_ms = elapsed_ms(baseline_start, baseline_end);
    std::cout << "execution time (std::sort): " << baseline_ms << " ms " << std::flush;

    std::size_t pos = 0;
    bool passed = false;
    std::int64_t parallel_ms = 0;
    naming_size_on_exhaustion(N, [&] {
        const auto parallel_start = wall_clock::now();
        internal::parallel_stable_sort(test, device_queue, comp_key, comp_value);
        const auto parallel_end = wall_clock::now();
        parallel_ms = elapsed_ms(parallel_start, parallel_end);
        passed = verify_array(test, pos);
    });
    std::cout << "<--> (internal::parallel_sort): " << parallel_ms << " ms " << '\n' << std::flush;

    std::cout << "verification: ";
    if (passed) {
        write_passed_report(baseline_ms, parallel_ms, internal::depth.load());
        std::cout << std::flush;
    } else {
        std::cout << "failed at pos: " << pos << '\n' << std::flush;
        std::cin.get();
        print_failure_window(test, pos);
    }
    std::cout << '\n' << std::flush;
}

}  // namespace

void stress_test(cl::sycl::queue device_queue) {
    for (;;) stress_iteration(device_queue);
}

void parallel_sort_demo(cl::sycl::queue device_queue) {
    auto comp_key = [](const gen::ITEM& item1, const gen::ITEM& item2) {
        return item1.key < item2.key;
    };
    auto comp_value = [](const gen::ITEM& item1, const gen::ITEM& item2) {
        return item1.value < item2.value;
    };

    std::cout << "Enter the number of data items N = ";
    std::uint64_t N = 0;
    std::cin >> N;

    // Flushed before each long step, so that a piped run shows where it is.
    std::cout << "generating an array of objects" << std::flush;
    std::vector<gen::ITEM> array;
    std::size_t pos = 0;
    bool passed = false;
    std::int64_t sort_ms = 0;
    naming_size_on_exhaustion(N, [&] {
        gen::generate_array(array, min_array_size, max_array_size, N, [](std::uint64_t records) {
            check_run_fits_now(records, 1);
        });
        const auto start = wall_clock::now();
        std::cout << "sorting the array of objects in parallel...\n" << std::flush;
        internal::parallel_stable_sort(array, device_queue, comp_key, comp_value);
        const auto end = wall_clock::now();
        sort_ms = elapsed_ms(start, end);
        std::cout << "Execution Time: " << sort_ms << " ms " << "depth = " << internal::depth.load()
                  << " ";
        passed = verify_array(array, pos);
    });

    std::cout << "(verification: ";
    if (passed) {
        std::cout << "passed...)" << '\n';
    } else {
        std::cout << "failed at pos: " << pos << '\n';
        std::cin.get();
        print_failure_window(array, pos);
    }

    char answer = '\0';
    std::cout << "Do you want to output the array [Y/N]?";
    std::cin >> answer;
    if (answer == 'Y' || answer == 'y') print_array(array.begin(), array.end());
}

}  // namespace parallel_sort_impl

namespace {

// Start-up: banner, device, the one question and the chosen driver.
void run_console() {
    const std::string banner = "Tessaloom v.2.00 (CPU+GPU+FPGA) by Quendrel";
    std::cout << banner << "\n\n";

    cl::sycl::queue device_queue(cl::sycl::default_selector{}, cl::sycl::property_list{});
    std::cout << "Device : "
              << device_queue.get_device().get_info<cl::sycl::info::device::name>() << std::endl;

    std::cout << "\nDo you want to run stress test first [Y/N]?";
    char answer = '\0';
    std::cin >> answer;
    std::cout << '\n';

    if (answer == 'Y' || answer == 'y') parallel_sort_impl::stress_test(device_queue);
    if (answer == 'N' || answer == 'n') parallel_sort_impl::parallel_sort_demo(device_queue);
}

// Ends a run that failed: what was written so far goes out first, then one
// line on standard error.
int report_failure(const std::string& what) {
    std::cout << std::flush;
    std::cerr << "tessaloom: " << what << '\n';
    return 1;
}

}  // namespace

int main() {
    try {
        run_console();
        return 0;
    } catch (const cl::sycl::exception& error) {
        return report_failure(std::string("SYCL runtime error: ") + error.what());
    } catch (const std::bad_alloc&) {
        return report_failure("out of memory");
    } catch (const std::length_error& error) {
        return report_failure(std::string("out of memory: ") + error.what());
    } catch (const std::exception& error) {
        return report_failure(error.what());
    } catch (...) {
        return report_failure("unknown error");
    }
}
