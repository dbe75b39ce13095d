#include "internal/pkg/http/http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/pkg/http/curl_common.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/util/uuid.h"

namespace qor::http {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr curl_off_t kTlsHandshakeTimeoutUs = 10'000'000;

// One client for the whole process: DNS answers, TLS sessions and connections are shared by every
// request, from whichever thread (the interrupt watcher may send while the main flow is in a request).
class SharedClient {
  public:
    explicit SharedClient(const CurlApi& api) : share_(api.share_init()) {
        api.share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
        api.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
        api.share_setopt(share_, CURLSHOPT_USERDATA, this);
        api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        api.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    CURLSH* share() const { return share_; }

  private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedClient*>(self)->locks_[Index(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedClient*>(self)->locks_[Index(data)].unlock();
    }
    static size_t Index(curl_lock_data data) {
        return std::min(static_cast<size_t>(data), static_cast<size_t>(CURL_LOCK_DATA_LAST));
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
};

CURLSH* Share(const CurlApi& api) {
    // Never destroyed: a request may still run on another thread while the process ends.
    static SharedClient* client = new SharedClient(api);
    return client->share();
}

std::string MethodWord(std::string_view method) {
    std::string word(method);
    for (size_t i = 1; i < word.size(); ++i)
        word[i] = static_cast<char>(std::tolower(word[i]));
    return word;
}

// The TLS handshake gets its own limit, shorter than the connection's: a peer that accepts the
// connection but stalls the handshake is given up after 10 s.
struct Watch {
    const CurlApi* api;
    CURL* easy;
    bool tls;
};
int HandshakeWatch(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* w = static_cast<Watch*>(clientp);
    if (!w->tls)
        return 0;
    curl_off_t connected = 0, appConnected = 0, total = 0;
    w->api->easy_getinfo(w->easy, CURLINFO_CONNECT_TIME_T, &connected);
    w->api->easy_getinfo(w->easy, CURLINFO_APPCONNECT_TIME_T, &appConnected);
    w->api->easy_getinfo(w->easy, CURLINFO_TOTAL_TIME_T, &total);
    return connected > 0 && appConnected == 0 && total - connected > kTlsHandshakeTimeoutUs ? 1 : 0;
}

// A configured request on the shared client.
Result<Easy> NewTransfer(const std::string& url, Watch& watch) {
    auto easy = Easy::New();
    if (!easy)
        return easy;
    Easy& e = *easy;
    QOR_TRY(ApplyCommon(e, url));
    QOR_TRY(e.Set(CURLOPT_URL, url));
    watch =
        Watch{&e.api(), e.get(),
              url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0)};
    QOR_TRY(e.Set(CURLOPT_SHARE, Share(e.api())));
    QOR_TRY(e.Set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs));
    QOR_TRY(e.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    QOR_TRY(e.Set(CURLOPT_FOLLOWLOCATION, 1L));
    QOR_TRY(e.Set(CURLOPT_MAXREDIRS, 10L));
    QOR_TRY(e.Set(CURLOPT_NOPROGRESS, 0L));
    QOR_TRY(e.Set(CURLOPT_XFERINFOFUNCTION, &HandshakeWatch));
    QOR_TRY(e.Set(CURLOPT_XFERINFODATA, static_cast<void*>(&watch)));
    return easy;
}

TransferFailure Describe(Easy& e, CURLcode rc, std::string_view method, const std::string& url) {
    TransferFailure f;
    f.method = std::string(method);
    f.url = url;
    f.cause = rc == CURLE_ABORTED_BY_CALLBACK ? std::string("TLS handshake timeout") : e.ErrorText(rc);
    long verify = 0;
    e.api().easy_getinfo(e.get(), CURLINFO_SSL_VERIFYRESULT, &verify);
    f.verifyResult = verify;
    f.verifyFailed = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                     rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    return f;
}

size_t AppendBody(char* data, size_t size, size_t n, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * n);
    return size * n;
}

}  // namespace

std::string FailureText(const TransferFailure& f) {
    return MethodWord(f.method) + " " + logs::Quote(f.url) + ": " + f.cause;
}

Error checkTLSError(const TransferFailure& f) {
    const long v = f.verifyResult;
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
    return Error{"Network error: " + FailureText(f)};
}

Result<model::QorResponse> SendRequest(std::string_view method, const std::string& url,
                                       std::string_view contentType, std::string_view body) {
    Watch watch{};
    auto transfer = NewTransfer(url, watch);
    if (!transfer)
        return std::unexpected(transfer.error());
    Easy& e = *transfer;
    std::string methodText(method);
    if (method == "POST") {
        QOR_TRY(e.Set(CURLOPT_POST, 1L));
    } else {
        QOR_TRY(e.Set(CURLOPT_CUSTOMREQUEST, methodText));
    }
    QOR_TRY(e.Set(CURLOPT_POSTFIELDS, body.data()));
    QOR_TRY(e.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    SList headers(e.api());
    QOR_TRY(headers.Append("Content-Type: " + std::string(contentType)));
    QOR_TRY(headers.Append("X-Request-Id: " + util::NewUuid()));
    QOR_TRY(headers.Append("Expect:"));  // the body goes at once: no 100-continue round trip
    QOR_TRY(e.Set(CURLOPT_HTTPHEADER, headers.get()));
    std::string answer;
    QOR_TRY(e.Set(CURLOPT_WRITEFUNCTION, &AppendBody));
    QOR_TRY(e.Set(CURLOPT_WRITEDATA, static_cast<void*>(&answer)));

    CURLcode rc = e.Perform();
    // An address the request cannot go to (another scheme, no host) fails as any sending does.
    if (rc != CURLE_OK)
        return std::unexpected(checkTLSError(Describe(e, rc, method, url)));

    model::QorResponse response;
    QOR_TRY(model::Decode(answer, response));
    return response;
}

namespace {
Result<model::QorResponse> CheckCode(Result<model::QorResponse> r) {
    if (r->Code == 200)
        return r;
    logs::Printf("Error code is %d, and error message is \"%s\"\n", r->Code, r->Message);
    return Fail(r->Message);
}
}  // namespace

Result<model::QorResponse> SendPostReqeust(std::string_view jsonBody, const std::string& url) {
    auto r = SendRequest("POST", url, "application/json", jsonBody);
    if (!r) {
        logs::Printf("Sending request failed, error details: \n[%s]\n ", r.error().text);
        return Fail(
            "The possible reason may be qor source is not available, please try to run qor-pkg update. \n");
    }
    return CheckCode(std::move(r));
}

Result<model::QorResponse> SendPutReqeust(std::string_view jsonBody, const std::string& url) {
    auto r = SendRequest("PUT", url, "application/json", jsonBody);
    if (!r) {
        logs::Printf("Error sending request. err: %s\n ", r.error().text);
        return r;
    }
    return CheckCode(std::move(r));
}

namespace {

struct GetState {
    Download* handlers;
    Easy* easy;
    bool responded = false;
    bool stopped = false;
    Status failure;
};

bool Respond(GetState& s) {
    s.responded = true;
    long status = 0;
    s.easy->api().easy_getinfo(s.easy->get(), CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    s.easy->api().easy_getinfo(s.easy->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (s.handlers->onResponse && !s.handlers->onResponse(status, static_cast<int64_t>(length))) {
        s.stopped = true;
        return false;
    }
    return true;
}

size_t StreamBody(char* data, size_t size, size_t n, void* p) {
    auto& s = *static_cast<GetState*>(p);
    if (!s.responded && !Respond(s))
        return CURL_WRITEFUNC_ERROR;
    if (s.handlers->onData) {
        s.failure = s.handlers->onData(std::string_view(data, size * n));
        if (!s.failure)
            return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
}

}  // namespace

Status Get(const std::string& url, Download& handlers) {
    Watch watch{};
    auto transfer = NewTransfer(url, watch);
    if (!transfer)
        return std::unexpected(transfer.error());
    Easy& e = *transfer;
    GetState state{&handlers, &e, false, false, {}};
    QOR_TRY(e.Set(CURLOPT_HTTPGET, 1L));
    QOR_TRY(e.Set(CURLOPT_BUFFERSIZE, 512L * 1024));
    QOR_TRY(e.Set(CURLOPT_WRITEFUNCTION, &StreamBody));
    QOR_TRY(e.Set(CURLOPT_WRITEDATA, static_cast<void*>(&state)));
    CURLcode rc = e.Perform();
    if (!state.failure)
        return state.failure;
    if (state.stopped)
        return {};
    if (rc != CURLE_OK)
        return Fail(FailureText(Describe(e, rc, "GET", url)));
    if (!state.responded)
        Respond(state);  // an empty body: the answer still counts
    return {};
}

}  // namespace qor::http
