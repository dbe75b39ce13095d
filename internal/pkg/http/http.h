// The tool's only way of talking to the package center: JSON requests on one shared client, with
// network and certificate failures turned into messages a user can act on, and plain streamed GETs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::http {

// Sends one request on the shared client and decodes the answer envelope; the HTTP status is not
// looked at. Failures of the transfer itself are mapped by checkTLSError.
Result<model::QorResponse> SendRequest(std::string_view method, const std::string& url,
                                       std::string_view contentType, std::string_view body);

// POST / PUT of a record as JSON; success only with code 200.
Result<model::QorResponse> SendPostReqeust(std::string_view jsonBody, const std::string& url);
Result<model::QorResponse> SendPutReqeust(std::string_view jsonBody, const std::string& url);

template <class Record>
Result<model::QorResponse> SendPostReqeust(const Record& record, const std::string& url) {
    return SendPostReqeust(std::string_view(model::Encode(record)), url);
}
template <class Record>
Result<model::QorResponse> SendPutReqeust(const Record& record, const std::string& url) {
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

// A plain GET whose body is streamed. `onResponse` runs once the final status and headers have
// arrived and before any of the body is handed to `onData`; it returns false to stop the transfer
// there (no error then). `contentLength` is -1 when the server did not say.
struct Download {
    std::function<bool(long status, int64_t contentLength)> onResponse;
    std::function<Status(std::string_view chunk)> onData;
};
// Transport failures come back as they are (not mapped): `Get "url": cause`.
Status Get(const std::string& url, Download& handlers);

}  // namespace qor::http
