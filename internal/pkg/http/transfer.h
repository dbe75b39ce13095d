// One request on the shared client, as every request and download of the tool makes it: the
// address checked, the common settings applied, and every wait bounded (the connection, the TLS
// handshake, a transfer that stops moving) while the whole transfer has no time limit.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/http/curl_common.h"
#include "internal/pkg/http/http.h"

namespace qor::http {

// How far a transfer has moved, and since when too little: the stall watch's account. A transfer
// taken up again keeps one for all its requests, so that the window in which a byte a second must
// move is the transfer's, not each connection's.
struct Pace {
    using Clock = std::chrono::steady_clock;
    bool marked = false;
    Clock::time_point markAt;
    curl_off_t markBytes = 0;
    curl_off_t moved = 0;   // by every request so far
    curl_off_t before = 0;  // by the requests before the one at hand
};

struct TransferOptions {
    // The address and every redirect must be https: the center the request belongs to is on https.
    bool httpsOnly = false;
    // A limit on the whole transfer; zero for none.
    std::chrono::milliseconds total{0};
    // The account of the transfer this request takes up, kept by the caller; none: the request's own.
    Pace* pace = nullptr;
};

class Transfer {
  public:
    // A configured request of method to url. Fails, with the text of a failed request, when the
    // address cannot be used (AddressProblem).
    [[nodiscard]] static Result<std::unique_ptr<Transfer>> New(std::string_view method,
                                                               const std::string& url,
                                                               const TransferOptions& options = {});

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Easy& easy() { return easy_; }
    CURLcode Perform() { return easy_.Perform(); }

    // The failure rc described for the user: method, address and cause.
    TransferFailure Describe(CURLcode rc) const;
    // True when the transfer was given up because it waited too long: a stalled transfer or TLS
    // handshake, the connection or the whole-transfer limit.
    bool TimedOut(CURLcode rc) const;

    enum class Abort { None, Handshake, Stall };
    struct Watch {
        using Clock = std::chrono::steady_clock;
        const CurlApi* api = nullptr;
        CURL* easy = nullptr;
        bool tls = false;
        std::chrono::milliseconds handshakeLimit{0}, stallLimit{0};
        bool handshakeStarted = false;
        Clock::time_point handshakeSince;
        Pace own;
        Pace* pace = &own;
        Abort abort = Abort::None;
    };

  private:
    Transfer(Easy easy, std::string method, std::string url);

    Easy easy_;
    std::string method_, url_;
    Watch watch_;
};

// Why no request may be made of url (see CheckAddress), or nothing when it may.
std::optional<std::string> AddressProblem(const std::string& url, bool httpsOnly);

}  // namespace qor::http
