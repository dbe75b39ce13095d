// What a fake server was asked, in arrival order, readable from the test thread while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::test {

struct LoggedRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // decoded path, no query
    std::string target;  // the request target as sent, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::system_clock::time_point time;

    // The first value of a header, names compared without regard to case; empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

class RequestLog {
  public:
    void Add(LoggedRequest request);
    void Clear();

    std::vector<LoggedRequest> All() const;
    // Requests with this method and path; an empty method matches every method.
    std::vector<LoggedRequest> Matching(std::string_view method, std::string_view path) const;
    size_t Count(std::string_view method, std::string_view path) const;

    // Waits until the n-th (1-based) matching request has arrived and returns it; nothing on time-out.
    std::optional<LoggedRequest> WaitFor(std::string_view method, std::string_view path, size_t nth = 1,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<LoggedRequest> requests_;
};

}  // namespace qor::test
