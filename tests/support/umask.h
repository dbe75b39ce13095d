// The creation mask for the length of a test.
#pragma once

#include <sys/stat.h>

namespace qor::test {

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
