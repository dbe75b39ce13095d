/*
 * A mutex-guarded list of requests in arrival order. Add appends and then wakes every waiter.
 * Clear, All, Matching, Count and WaitFor reset or read the same vector under that lock. WaitFor
 * rescans the whole log on each wakeup until the nth match is present or the timeout passes.
 */
#include "tools/qor-pkg-center/center/request_log.h"

#include <strings.h>

namespace qor::test {
namespace {

bool SameName(std::string_view a, std::string_view b) {
    // Sizes are checked first so strncasecmp reads exactly a.size() bytes of views that need not
    // end in a null: "Host" matches "host", not "Hostname".
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool Matches(const LoggedRequest& r, std::string_view method, std::string_view path) {
    return (method.empty() || r.method == method) && r.path == path;
}

}  // namespace

std::string LoggedRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (SameName(key, name))
            return value;
    }
    return {};
}

bool LoggedRequest::HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
        if (SameName(h.first, name))
            return true;
    }
    return false;
}

void RequestLog::Add(LoggedRequest request) {
    {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    cv_.notify_all();
}

void RequestLog::Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

std::vector<LoggedRequest> RequestLog::All() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<LoggedRequest> RequestLog::Matching(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<LoggedRequest> out;
    for (const auto& r : requests_) {
        if (Matches(r, method, path))
            out.push_back(r);
    }
    return out;
}

size_t RequestLog::Count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_)
        n += Matches(r, method, path) ? 1 : 0;
    return n;
}

std::optional<LoggedRequest> RequestLog::WaitFor(std::string_view method, std::string_view path, size_t nth,
                                                 std::chrono::milliseconds timeout) const {
    // An nth of 0 is treated as the first match.
    if (nth == 0)
        nth = 1;
    std::unique_lock lock(mu_);
    std::optional<LoggedRequest> found;
    auto seen = [&] {
        size_t n = 0;
        for (const auto& r : requests_) {
            // n counts matches only: for GET "/a" with nth 2 over GET /a, POST /a, GET /a, the
            // third entry is found.
            if (Matches(r, method, path) && ++n == nth) {
                found = r;
                return true;
            }
        }
        return false;
    };
    // The predicate runs under the lock before waiting and on each wakeup; on time-out found stays
    // empty.
    cv_.wait_for(lock, timeout, seen);
    return found;
}

}  // namespace qor::test
