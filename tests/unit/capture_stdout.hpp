// Captures what is written to std::cout for the lifetime of the object and
// restores the stream, number format included, afterwards.
#ifndef TESSALOOM_TESTS_CAPTURE_STDOUT_HPP
#define TESSALOOM_TESTS_CAPTURE_STDOUT_HPP

#include <iostream>
#include <sstream>
#include <string>

class capture_stdout {
public:
    capture_stdout() : saved_buffer_(std::cout.rdbuf(captured_.rdbuf())) {
        saved_format_.copyfmt(std::cout);
    }
    ~capture_stdout() {
        std::cout.rdbuf(saved_buffer_);
        std::cout.copyfmt(saved_format_);
    }
    capture_stdout(const capture_stdout&) = delete;
    capture_stdout& operator=(const capture_stdout&) = delete;

    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* saved_buffer_;
    std::ios saved_format_{nullptr};
};

#endif  // TESSALOOM_TESTS_CAPTURE_STDOUT_HPP
