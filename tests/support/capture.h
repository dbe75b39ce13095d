// Collects what the code under test writes to standard output (where the logger and the bar write).
#pragma once

#include <string>

namespace qor::test {

class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written since the capture began; the capture goes on.
    std::string Text() const;
    // Ends the capture (so a failing assertion afterwards is shown as usual) and gives the text.
    std::string Take();

  private:
    void Restore();

    int saved_ = -1;
    int file_ = -1;
};

}  // namespace qor::test
