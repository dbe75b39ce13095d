// The tool's only way of talking to the package center: JSON requests on one shared client, with
// network and certificate failures turned into messages a user can act on, and plain streamed GETs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::http {

// The longest answer read from the package center: far above any it gives (the catalogue comes as
// a file), far below what would strain a device's memory.
inline constexpr size_t kMaxAnswer = size_t{8} << 20;
// The application service only acknowledges a callback.
inline constexpr size_t kMaxCallbackAnswer = size_t{64} << 10;

// Sends one request on the shared client and decodes the answer envelope; the HTTP status is not
// looked at. Failures of the transfer itself are mapped by checkTLSError. `total` bounds the whole
// request (zero: only the waits are bounded, as for every transfer); an answer longer than
// `maxAnswer` is not read on and fails as a network error that says so.
[[nodiscard]] Result<model::QorResponse> SendRequest(
    std::string_view method, const std::string& url, std::string_view contentType, std::string_view body,
    std::chrono::milliseconds total = std::chrono::milliseconds(0), size_t maxAnswer = kMaxAnswer);

// POST / PUT of a record as JSON; success only with code 200.
[[nodiscard]] Result<model::QorResponse> SendPostReqeust(std::string_view jsonBody, const std::string& url);
[[nodiscard]] Result<model::QorResponse> SendPutReqeust(std::string_view jsonBody, const std::string& url);

template <class Record>
[[nodiscard]] Result<model::QorResponse> SendPostReqeust(const Record& record, const std::string& url) {
    return SendPostReqeust(std::string_view(model::Encode(record)), url);
}
template <class Record>
[[nodiscard]] Result<model::QorResponse> SendPutReqeust(const Record& record, const std::string& url) {
    return SendPutReqeust(std::string_view(model::Encode(record)), url);
}

// How a failed transfer reads to the user. `cause` is the transport's own description.
struct TransferFailure {
    std::string method;  // "POST", "PUT", "GET"
    std::string url;
    std::string cause;
    bool verifyFailed = false;  // the peer's certificate or name was not accepted
    long verifyResult = 0;      // the X.509 verification code, 0 when none
};
// The plain text of a failure: `Post "url": cause`.
std::string FailureText(const TransferFailure& f);
// The TLS and network messages; always yields an error for a failed transfer.
Error checkTLSError(const TransferFailure& f);

// A plain GET whose body is streamed. `onResponse` runs once the final status and headers of the
// first answer have arrived and before any of the body is handed to `onData`; it returns false to
// stop the transfer there (no error then). `contentLength` is -1 when the server did not say.
//
// A 200 answer whose body breaks off part-way (a reset, an early end) is taken up again with a
// range request from the first byte not yet handed over; `onData` simply goes on. Each break is
// taken up to kResumes times in a row: a request that gets the transfer at least kResumeGain bytes
// further starts the count afresh, so a link that breaks every so often still delivers a file of any
// size, while a server that hands each request a few bytes and hangs up does not hold the command. A
// server that answers such a request with the whole body again is started over once: `onRestart`
// runs first and must drop what was handed over so far. The stall watch is the whole transfer's: the
// requests that take it up, and the reconnecting between them, are held to the same byte a second
// as one long request. A stalled transfer is not taken up again: it ends with its network error.
struct Download {
    std::function<bool(long status, int64_t contentLength)> onResponse;
    std::function<Status(std::string_view chunk)> onData;
    std::function<Status()> onRestart;
    // The center the address comes from is on https: the address and its redirects must be too.
    bool httpsOnly = false;
};
inline constexpr int kResumes = 3;
inline constexpr int64_t kResumeGain = 4096;
// Transport failures come back as they are (`Get "url": cause`), except those of a transfer given up
// for waiting too long, which read as network errors.
[[nodiscard]] Status Get(const std::string& url, Download& handlers);

// Whether an address of a center at `origin` keeps to https.
bool HttpsOrigin(const std::string& origin);

// Whether a request may be made of url at all: an address with an explicit http or https scheme
// (none is ever guessed), and https when httpsOnly. The error reads as a failed request of method.
[[nodiscard]] Status CheckAddress(std::string_view method, const std::string& url, bool httpsOnly);

}  // namespace qor::http
