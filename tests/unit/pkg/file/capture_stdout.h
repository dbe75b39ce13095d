// A capture of standard output that ends with Take(). Kept for the tests that already use it;
// new tests use tests/support/capture.h. The inline namespace keeps this class apart from that
// one at link time (both are called test::StdoutCapture); a file includes one or the other.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qor::test {
inline namespace take_capture {

class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        sink_ = ::memfd_create("stdout-capture", MFD_CLOEXEC);
        ::dup2(sink_, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        Restore();
        ::close(sink_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and gives everything written during it.
    std::string Take() {
        Restore();
        std::string out;
        char buf[8192];
        ssize_t n;
        off_t off = 0;
        while ((n = ::pread(sink_, buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return out;
    }

  private:
    void Restore() {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    int sink_ = -1;
};

}  // namespace take_capture
}  // namespace qor::test
