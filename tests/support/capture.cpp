/*
 * Sends standard output into an unnamed file under /tmp until it is restored, keeping a duplicate
 * of the old descriptor to put back. Text reads that file from its start with pread, so the offset
 * where further writes land is left untouched.
 */
#include "tests/support/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qor::test {

StdoutCapture::StdoutCapture() {
    // Flushed first so text buffered before the capture still goes to the old output.
    std::fflush(stdout);
    file_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, STDOUT_FILENO) < 0)
        throw std::runtime_error("capture failed");
}

StdoutCapture::~StdoutCapture() {
    Restore();
    ::close(file_);
}

void StdoutCapture::Restore() {
    if (saved_ < 0)
        return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Marks the capture ended, so Take followed by the destructor restores only once.
    saved_ = -1;
}

std::string StdoutCapture::Take() {
    Restore();
    return Text();
}

std::string StdoutCapture::Text() const {
    std::fflush(stdout);
    std::string out;
    char buf[8192];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(file_, buf, sizeof buf, at);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace qor::test
