#include "internal/pkg/http/transfer.h"

#include <array>
#include <mutex>

#include "internal/pkg/http/limits.h"
#include "internal/pkg/logs/text.h"

namespace qor::http {
namespace {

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

long Seconds(std::chrono::milliseconds d) {
    return static_cast<long>((d.count() + 999) / 1000);
}

// Runs about once a second while a transfer lasts, and on every byte moved. libcurl bounds the
// connection; this bounds the TLS handshake (which libcurl counts into the connection) and the
// transfer itself once the request can go out.
int OnProgress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& w = *static_cast<Transfer::Watch*>(p);
    const auto now = Transfer::Watch::Clock::now();
    curl_off_t ready = 0;
    long localPort = 0;
    w.api->easy_getinfo(w.easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
    w.api->easy_getinfo(w.easy, CURLINFO_LOCAL_PORT, &localPort);
    Pace& pace = *w.pace;
    if (ready == 0) {
        // A local port means the TCP connection stands, so what is still missing is the handshake.
        if (w.tls && localPort != 0) {
            if (!w.handshakeStarted) {
                w.handshakeStarted = true;
                w.handshakeSince = now;
            } else if (now - w.handshakeSince >= w.handshakeLimit) {
                w.abort = Transfer::Abort::Handshake;
                return 1;
            }
        }
        // A transfer taken up again is still the one transfer: its clock runs on while it connects.
        if (pace.marked && now - pace.markAt >= w.stallLimit) {
            w.abort = Transfer::Abort::Stall;
            return 1;
        }
        return 0;
    }
    // Moving on means at least one byte a second on average since the last mark: a peer that
    // trickles a byte every few seconds holds the command as surely as one that sends nothing, and
    // one that hangs up after each byte and is asked again as surely as one that keeps the line.
    const curl_off_t moved = pace.before + dlnow + ulnow;
    pace.moved = moved;
    const curl_off_t enough = std::max<curl_off_t>(1, Seconds(w.stallLimit));
    if (!pace.marked || moved < pace.markBytes || moved - pace.markBytes >= enough) {
        pace.marked = true;
        pace.markAt = now;
        pace.markBytes = moved;
        return 0;
    }
    if (now - pace.markAt >= w.stallLimit) {
        w.abort = Transfer::Abort::Stall;
        return 1;
    }
    return 0;
}

// Where a redirect that was not followed led: libcurl has taken the new address as the transfer's
// own by the time it finds the scheme refused.
std::string RedirectTarget(const Easy& e, const std::string& asked) {
    for (CURLINFO info : {CURLINFO_EFFECTIVE_URL, CURLINFO_REDIRECT_URL}) {
        char* target = nullptr;
        e.api().easy_getinfo(e.get(), info, &target);
        if (target && *target && asked != target)
            return target;
    }
    return "";
}

}  // namespace

std::optional<std::string> AddressProblem(const std::string& url, bool httpsOnly) {
    auto scheme = SchemeOf(url);
    // libcurl would guess a scheme (plain http, mostly) for an address without one.
    if (!scheme || (*scheme != "http" && *scheme != "https"))
        return "unsupported protocol scheme " + logs::Quote(scheme.value_or(""));
    if (httpsOnly && *scheme != "https")
        return std::string("refused: the package center is on https, and this address is not");
    return std::nullopt;
}

Status CheckAddress(std::string_view method, const std::string& url, bool httpsOnly) {
    if (auto problem = AddressProblem(url, httpsOnly))
        return Fail(FailureText(TransferFailure{std::string(method), url, *problem}));
    return {};
}

Transfer::Transfer(Easy easy, std::string method, std::string url)
    : easy_(std::move(easy)), method_(std::move(method)), url_(std::move(url)) {}

Result<std::unique_ptr<Transfer>> Transfer::New(std::string_view method, const std::string& url,
                                                const TransferOptions& options) {
    QOR_TRY(CheckAddress(method, url, options.httpsOnly));
    QOR_TRY_ASSIGN(auto easy, Easy::New());
    std::unique_ptr<Transfer> t(new Transfer(std::move(easy), std::string(method), url));
    Easy& e = t->easy_;
    const Limits& limits = NetLimits();
    t->watch_.api = &e.api();
    t->watch_.easy = e.get();
    t->watch_.tls = SchemeOf(url) == "https";
    t->watch_.handshakeLimit = limits.tlsHandshake;
    t->watch_.stallLimit = limits.stall;
    if (options.pace) {
        t->watch_.pace = options.pace;
        options.pace->before = options.pace->moved;
    }
    QOR_TRY(ApplyCommon(e, url));
    QOR_TRY(e.Set(CURLOPT_URL, url));
    QOR_TRY(e.Set(CURLOPT_SHARE, Share(e.api())));
    QOR_TRY(e.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
    if (options.total.count() > 0)
        QOR_TRY(e.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total.count())));
    QOR_TRY(e.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
    QOR_TRY(e.Set(CURLOPT_FOLLOWLOCATION, 1L));
    QOR_TRY(e.Set(CURLOPT_MAXREDIRS, 10L));
    if (options.httpsOnly)
        QOR_TRY(e.Set(CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    QOR_TRY(e.Set(CURLOPT_NOPROGRESS, 0L));
    QOR_TRY(e.Set(CURLOPT_XFERINFOFUNCTION, &OnProgress));
    QOR_TRY(e.Set(CURLOPT_XFERINFODATA, static_cast<void*>(&t->watch_)));
    return t;
}

TransferFailure Transfer::Describe(CURLcode rc) const {
    TransferFailure f;
    f.method = method_;
    f.url = url_;
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch_.abort == Abort::Handshake) {
        f.cause = "TLS handshake timeout";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && watch_.abort == Abort::Stall) {
        f.cause = "the transfer stalled: less than one byte a second for " +
                  std::to_string(Seconds(watch_.stallLimit)) + " seconds";
    } else if (std::string target = RedirectTarget(easy_, url_);
               rc == CURLE_UNSUPPORTED_PROTOCOL && !target.empty()) {
        f.cause = "refused to follow the redirect to " + logs::Quote(target) +
                  ": an https address is never left for another scheme";
    } else {
        f.cause = easy_.ErrorText(rc);
    }
    long verify = 0;
    easy_.api().easy_getinfo(easy_.get(), CURLINFO_SSL_VERIFYRESULT, &verify);
    f.verifyResult = verify;
    f.verifyFailed = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                     rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    return f;
}

bool Transfer::TimedOut(CURLcode rc) const {
    return rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && watch_.abort != Abort::None);
}

}  // namespace qor::http
