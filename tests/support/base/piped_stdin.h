#pragma once
// Standard input replaced by a pipe for as long as the object lives (where no pipe can be made, standard
// input stays and write() fails), for tests of code that reads the process's standard input; the test
// writes what a person would type. Both ends of its life drop what stdio holds of standard input
// (read-ahead bytes, the end-of-input mark), so that readers through stdin see only this pipe, and nothing
// of it is left for the next test.
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>

#include <string>

namespace zentrix::test {

class PipedStdin {
public:
    PipedStdin() {
        forgetStdio();
        saved_ = ::dup(STDIN_FILENO);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        writer_ = fds[1];
    }
    ~PipedStdin() {
        closeWriter();
        forgetStdio();
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    PipedStdin(const PipedStdin&) = delete;
    PipedStdin& operator=(const PipedStdin&) = delete;

    bool write(const std::string& text) const {
        return ::write(writer_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The end of input.
    void closeWriter() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

private:
    static void forgetStdio() {
        ::__fpurge(stdin);
        std::clearerr(stdin);
    }

    int saved_ = -1;
    int writer_ = -1;
};

} // namespace zentrix::test
