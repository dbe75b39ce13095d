// operationLog: the lines an install command collects about its work, written at its end to
// /var/lib/qor-pkg/last_operate.log by writeInstallLog.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/logs/text.h"

namespace qor::service {

// A process-wide ordered list of texts; any thread may append.
class OperationLog {
  public:
    // Adds one entry as it is (entries normally end with a line end).
    void Append(std::string entry);

    // Adds one entry formatted printf-style (as the logger's formatted way, no line end added).
    template <class... Args>
    void Appendf(std::string_view format, const Args&... args) {
        Append(logs::Sprintf(format, args...));
    }

    std::vector<std::string> Entries() const;
    // All entries in order, with nothing between them.
    std::string Joined() const;
    void Clear();

  private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// The one operation log of the process.
OperationLog& operationLog();

// Writes the joined operation log and one line end over last_operate.log. On failure logs
// "Create /var/lib/qor-pkg/last_operate.log failed！" and returns the error.
[[nodiscard]] Status writeInstallLog();

}  // namespace qor::service
