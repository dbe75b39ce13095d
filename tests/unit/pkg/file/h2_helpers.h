// Helpers shared by the file, lock, process, archive and operation-log tests.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/support/capture.h"

namespace qor::test {

// Catches standard output (the logger's and printed texts) until Take(), which ends the catch,
// so that a failing assertion after it is reported as usual.
class CapturedOutput {
  public:
    CapturedOutput() : capture_(std::make_unique<StdoutCapture>()) {}
    std::string Take() {
        std::string text = capture_ ? capture_->Text() : std::string();
        capture_.reset();
        return text;
    }

  private:
    std::unique_ptr<StdoutCapture> capture_;
};

// Sets the creation mask for a test and puts the old one back afterwards.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t old_;
};

}  // namespace qor::test
