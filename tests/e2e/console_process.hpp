// Runs the tessaloom program as a user would: standard input fed from a
// string, standard output and standard error read through pipes.
#ifndef TESSALOOM_TESTS_CONSOLE_PROCESS_HPP
#define TESSALOOM_TESTS_CONSOLE_PROCESS_HPP

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

namespace e2e {

struct finished_run {
    std::string out;
    std::string err;
    int exit_status;  // the exit code, or 128 + signal number
};

// Runs the program to its end with input on its standard input (closed
// afterwards).  With group_procs, the cgroup.procs file of a control group,
// the program runs inside that group.
finished_run run_to_end(const std::string& input, const std::string& group_procs = "");

// Runs the program with input on its standard input (left open) and reads
// its standard output as it comes, until done(output so far) says so or the
// time limit passes; then kills the program.  Returns the output read.
std::string run_until(const std::string& input, const std::function<bool(const std::string&)>& done,
                      std::chrono::seconds limit);

}  // namespace e2e

#endif  // TESSALOOM_TESTS_CONSOLE_PROCESS_HPP
