/*
 * Sends the tool's JSON requests and turns their failures into messages for the user. SendRequest
 * sets the method, body and headers on one Transfer's handle, gathers the answer into a bounded
 * Answer through AppendBody, and decodes it. Each failure passes through checkTLSError, whose text
 * comes from FailureText and MethodWord. SendPostReqeust and SendPutReqeust wrap it and hand
 * successes to CheckCode.
 */
#include "internal/pkg/http/http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/pkg/http/curl_common.h"
#include "internal/pkg/http/transfer.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/util/uuid.h"

namespace qor::http {
namespace {

// Keeps the first letter and lowers the rest, so "POST" becomes "Post".
std::string MethodWord(std::string_view method) {
    std::string word(method);
    for (size_t i = 1; i < word.size(); ++i)
        word[i] = static_cast<char>(std::tolower(word[i]));
    return word;
}

// An answer read into memory up to its bound; past it the transfer stops.
struct Answer {
    std::string body;
    size_t max = 0;
    bool tooLong = false;
};

size_t AppendBody(char* data, size_t size, size_t n, void* sink) {
    auto& a = *static_cast<Answer*>(sink);
    // Comparing the chunk with the room left cannot overflow, because body never grows past max.
    // With 100 bytes of room, a 200-byte chunk sets tooLong, and the returned error makes libcurl
    // end the transfer.
    if (size * n > a.max - a.body.size()) {
        a.tooLong = true;
        return CURL_WRITEFUNC_ERROR;
    }
    a.body.append(data, size * n);
    return size * n;
}

// "8 MiB", "64 KiB": a bound as people say it.
std::string SizeText(size_t bytes) {
    // The largest unit that divides evenly wins: 8 << 20 reads "8 MiB", 65536 reads "64 KiB", 1000
    // reads "1000 bytes".
    if (bytes % (size_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (size_t{1} << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string FailureText(const TransferFailure& f) {
    return MethodWord(f.method) + " " + logs::Quote(f.url) + ": " + f.cause;
}

Error checkTLSError(const TransferFailure& f) {
    const long v = f.verifyResult;
    // The checks run in order and the first match wins. Only a failed verification gets a
    // certificate message, and a name mismatch is found by the transport's text rather than by a
    // code.
    if (f.verifyFailed && (v == 2 || v == 18 || v == 19 || v == 20 || v == 21)) {
        return Error{
            "TLS certificate error: unknown certificate authority. Please verify the CA chain or system "
            "time."};
    }
    if (f.verifyFailed && (f.cause.find("no alternative certificate subject name") != std::string::npos ||
                           f.cause.find("certificate subject name") != std::string::npos)) {
        return Error{
            "TLS certificate error: hostname mismatch. Please check the server certificate or the requested "
            "URL."};
    }
    if (f.verifyFailed && v == 10) {
        return Error{
            "TLS certificate error: certificate has expired. Please renew the certificate or adjust the "
            "system time."};
    }
    if (f.verifyFailed && v == 9) {
        return Error{
            "TLS certificate error: certificate is not yet valid. Please check and correct your system "
            "clock."};
    }
    if (f.verifyFailed) {
        return Error{
            "TLS certificate error: failed to verify certificate. Please check your system time or server "
            "certificate validity."};
    }
    // Anything else reads as a network error, including SendRequest's address problems and
    // over-long answers.
    return Error{"Network error: " + FailureText(f)};
}

Result<model::QorResponse> SendRequest(std::string_view method, const std::string& url,
                                       std::string_view contentType, std::string_view body,
                                       std::chrono::milliseconds total, size_t maxAnswer) {
    // An address the request cannot go to fails as any sending does.
    if (auto problem = AddressProblem(url, false))
        return std::unexpected(checkTLSError(TransferFailure{std::string(method), url, *problem}));
    TransferOptions options;
    options.total = total;
    QOR_TRY_ASSIGN(auto transfer, Transfer::New(method, url, options));
    Transfer& t = *transfer;
    Easy& e = t.easy();
    std::string methodText(method);
    // Any word but POST goes as a custom request, and the body below is still set as post fields.
    if (method == "POST") {
        QOR_TRY(e.Set(CURLOPT_POST, 1L));
    } else {
        QOR_TRY(e.Set(CURLOPT_CUSTOMREQUEST, methodText));
    }
    // libcurl keeps this pointer rather than a copy, so body must outlive Perform. The explicit
    // size means the body need not end in a zero byte.
    QOR_TRY(e.Set(CURLOPT_POSTFIELDS, body.data()));
    QOR_TRY(e.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    // Held to the end of the function because the handle refers to the list during Perform.
    SList headers(e.api());
    QOR_TRY(headers.Append("Content-Type: " + std::string(contentType)));
    QOR_TRY(headers.Append("X-Request-Id: " + util::NewUuid()));
    QOR_TRY(headers.Append("Expect:"));  // the body goes at once: no 100-continue round trip
    QOR_TRY(e.Set(CURLOPT_HTTPHEADER, headers.get()));
    Answer answer;
    answer.max = maxAnswer;
    QOR_TRY(e.Set(CURLOPT_WRITEFUNCTION, &AppendBody));
    QOR_TRY(e.Set(CURLOPT_WRITEDATA, static_cast<void*>(&answer)));

    CURLcode rc = t.Perform();
    // Checked before rc because a refused chunk also fails the transfer with a write error, and
    // the bound is the more telling cause.
    if (answer.tooLong) {
        return std::unexpected(checkTLSError(
            TransferFailure{methodText, url, "the answer is larger than " + SizeText(maxAnswer)}));
    }
    if (rc != CURLE_OK)
        return std::unexpected(checkTLSError(t.Describe(rc)));

    model::QorResponse response;
    QOR_TRY(model::Decode(answer.body, response));
    return response;
}

namespace {
// Called only with a successful result, so r may be dereferenced; any code but 200 is logged and
// becomes an error.
[[nodiscard]] Result<model::QorResponse> CheckCode(Result<model::QorResponse> r) {
    if (r->Code == 200)
        return r;
    // The center's words, shown as text: they cannot start a line of the tool's own.
    const std::string message = logs::Printable(r->Message);
    logs::Printf("Error code is %d, and error message is \"%s\"\n", r->Code, message);
    return Fail(message);
}
}  // namespace

Result<model::QorResponse> SendPostReqeust(std::string_view jsonBody, const std::string& url) {
    auto r = SendRequest("POST", url, "application/json", jsonBody);
    // The transport detail goes only to the log, and the caller gets an update hint instead.
    if (!r) {
        logs::Printf("Sending request failed, error details: \n[%s]\n ", r.error().text);
        return Fail(
            "The possible reason may be qor source is not available, please try to run qor-pkg update. \n");
    }
    return CheckCode(std::move(r));
}

Result<model::QorResponse> SendPutReqeust(std::string_view jsonBody, const std::string& url) {
    auto r = SendRequest("PUT", url, "application/json", jsonBody);
    // Unlike the POST path, the original failure is returned unchanged.
    if (!r) {
        logs::Printf("Error sending request. err: %s\n ", r.error().text);
        return r;
    }
    return CheckCode(std::move(r));
}

}  // namespace qor::http
