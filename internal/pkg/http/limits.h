// How long the tool waits on the network before it gives a transfer up. There is no limit on a
// whole transfer (large packages on slow links are normal); what is bounded is each wait in which
// nothing happens.
#pragma once

#include <chrono>
#include <string_view>

namespace qor::http {

struct Limits {
    // Setting up the connection (TCP and, for https, the TLS handshake).
    std::chrono::milliseconds connect{30'000};
    // The TLS handshake alone, counted from the moment the TCP connection stands.
    std::chrono::milliseconds tlsHandshake{10'000};
    // A transfer that moves less than one byte a second over this long has stalled.
    std::chrono::milliseconds stall{60'000};
    // A whole callback to the platform's application service.
    std::chrono::milliseconds callback{5'000};
};

// The limits of this process: the values above, except that the tests may shorten them (never
// lengthen) through QOR_TEST_NET_LIMITS, which is honoured only inside the test sandbox (with
// QOR_SANDBOX=1 and the sandbox's mark, a file of root's at kSandboxMark).
const Limits& NetLimits();
inline constexpr const char* kSandboxMark = "/etc/qor-pkg-test-sandbox";

// `base` with the values that `setting` shortens: "connect=MS,tls=MS,stall=MS,callback=MS" in any
// order and any subset; unknown or malformed items are ignored.
Limits Shortened(Limits base, std::string_view setting);

}  // namespace qor::http
