/*
 * Runs the built program as a child process with its three standard streams on pipes. One function
 * forks, redirects, executes the program and writes the whole input; its callers then poll and
 * read. One of them closes the input, gathers both output streams until they end and reports the
 * exit status. The other watches standard output alone until a predicate, the end of the stream or
 * a deadline stops it, then kills the program.
 */
#include "console_process.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

struct child {
    pid_t pid;
    int in;   // the program's standard input
    int out;  // its standard output
    int err;  // its standard error
};

// Without close-on-exec the program would inherit the write end of its own input and never see it
// end. dup2 clears the flag on the three copies the program needs.
void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Moves the calling process into the control group whose cgroup.procs is
// given.  Called between fork and exec: plain system calls only.
void join_group(const std::string& group_procs) {
    const int procs = open(group_procs.c_str(), O_WRONLY);
    if (procs < 0) _exit(126);
    char pid[32];
    const int length = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    if (write(procs, pid, static_cast<std::size_t>(length)) != length) _exit(126);
    close(procs);
}

child start(const std::string& input, const std::string& group_procs = "") {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!group_procs.empty()) join_group(group_procs);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execl(TESSALOOM_BINARY, TESSALOOM_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    // If the parent kept these write ends open, reading out or err would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The inputs are a few bytes, far below a pipe's capacity.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return child{pid, in[1], out[0], err[0]};
}

int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads whatever is available on fd into text; false at end of file.
bool read_some(int fd, std::string& text) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    return n > 0;
}

}  // namespace

finished_run run_to_end(const std::string& input, const std::string& group_procs) {
    child program = start(input, group_procs);
    close(program.in);
    finished_run run{};
    // Both are polled together, since a program blocked on one full pipe would never finish the
    // other.
    pollfd fds[2] = {{program.out, POLLIN, 0}, {program.err, POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed writer may raise POLLHUP alone; the read then returns 0 and the stream is
            // retired, as poll skips negative descriptors.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0 &&
                !read_some(fds[i].fd, *texts[i])) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    run.exit_status = wait_for(program.pid);
    return run;
}

std::string run_until(const std::string& input, const std::function<bool(const std::string&)>& done,
                      std::chrono::seconds limit) {
    child program = start(input);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{program.out, POLLIN, 0};
        // Waking at least once a second lets the loop check the deadline while the program is
        // silent.
        if (poll(&fd, 1, 1000) > 0 && !read_some(program.out, out)) break;
    }
    kill(program.pid, SIGKILL);
    wait_for(program.pid);
    close(program.in);
    close(program.out);
    close(program.err);
    return out;
}

}  // namespace e2e
