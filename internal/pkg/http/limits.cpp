#include "internal/pkg/http/limits.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qor::http {
namespace {

// The test sandbox marks itself twice: QOR_SANDBOX=1 in the environment, and a file in /etc that
// only root can have made. Anywhere else a shortened limit would only make the tool give up sooner
// than it should.
bool InTestSandbox() {
    const char* flag = std::getenv("QOR_SANDBOX");
    if (!flag || std::strcmp(flag, "1") != 0)
        return false;
    struct stat st {};
    return ::lstat(kSandboxMark, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 022) == 0;
}

}  // namespace

Limits Shortened(Limits base, std::string_view setting) {
    while (!setting.empty()) {
        size_t comma = setting.find(',');
        std::string_view item = setting.substr(0, comma);
        setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
        long long ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (ec != std::errc() || end != value.data() + value.size() || ms <= 0)
            continue;
        std::chrono::milliseconds* target = key == "connect"    ? &base.connect
                                            : key == "tls"      ? &base.tlsHandshake
                                            : key == "stall"    ? &base.stall
                                            : key == "callback" ? &base.callback
                                                                : nullptr;
        if (target && std::chrono::milliseconds(ms) < *target)
            *target = std::chrono::milliseconds(ms);
    }
    return base;
}

const Limits& NetLimits() {
    static const Limits limits = [] {
        const char* setting = std::getenv("QOR_TEST_NET_LIMITS");
        if (!setting || !*setting || !InTestSandbox())
            return Limits{};
        return Shortened(Limits{}, setting);
    }();
    return limits;
}

}  // namespace qor::http
