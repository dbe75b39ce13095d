// Plain GETs of files, taken up again with range requests when they break off part-way.
#include <charconv>

#include "internal/pkg/http/http.h"
#include "internal/pkg/http/transfer.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/text.h"

namespace qor::http {
namespace {

// The headers of the answer at hand that a resumed transfer needs.
struct Headers {
    std::string contentRange, etag, lastModified;
};

std::string_view TrimLine(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

bool NameIs(std::string_view name, std::string_view want) {
    if (name.size() != want.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto& h = *static_cast<Headers*>(p);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        h = Headers{};  // a new answer (after a redirect or an interim one) starts afresh
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon), value = TrimLine(line.substr(colon + 1));
        if (NameIs(name, "content-range"))
            h.contentRange = value;
        else if (NameIs(name, "etag"))
            h.etag = value;
        else if (NameIs(name, "last-modified"))
            h.lastModified = value;
    }
    return size * n;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"): FIRST, and TOTAL or -1.
bool ParseContentRange(std::string_view v, int64_t& first, int64_t& total) {
    if (!v.starts_with("bytes "))
        return false;
    v.remove_prefix(6);
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return false;
    auto number = [](std::string_view s, int64_t& out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size() && out >= 0;
    };
    int64_t last = 0;
    if (!number(v.substr(0, dash), first) || !number(v.substr(dash + 1, slash - dash - 1), last))
        return false;
    std::string_view t = v.substr(slash + 1);
    total = -1;
    return t == "*" || number(t, total);
}

// Failures of the connection or of the answer's framing: the server may well give the rest.
bool BrokenOff(CURLcode rc) {
    switch (rc) {
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

// One GET of the file, from the first answer through every resumption.
class Fetch {
  public:
    Fetch(const std::string& url, Download& handlers) : url_(url), h_(handlers) {}

    [[nodiscard]] Status Run() {
        // Resumptions in a row that have not got the transfer any further.
        int resumes = 0;
        while (true) {
            QOR_TRY_ASSIGN(auto transfer,
                           Transfer::New("GET", url_, TransferOptions{h_.httpsOnly, {}, &pace_}));
            t_ = transfer.get();
            QOR_TRY(Attempt());
            CURLcode rc = t_->Perform();
            if (!failure_)
                return failure_;
            if (stopped_)
                return {};
            if (rc == CURLE_OK) {
                if (!responded_)
                    QOR_TRY(Respond());  // an empty body: the answer still counts
                return failure_;
            }
            // Only a transfer whose file was being delivered is taken up again; a stall has had its
            // wait already, and an interrupted command goes no further. A link that breaks now and
            // then is taken up every time; one that gives next to nothing more is given up after
            // kResumes.
            if (moved_ >= kResumeGain)
                resumes = 0;
            if (delivering_ && BrokenOff(rc) && resumes < kResumes && !interrupt::SignalCame()) {
                ++resumes;
                continue;
            }
            TransferFailure f = t_->Describe(rc);
            if (t_->TimedOut(rc))
                return std::unexpected(checkTLSError(f));
            return Fail(FailureText(f));
        }
    }

  private:
    // Sets up the next request: the first one plain, later ones from the first byte not handed over.
    [[nodiscard]] Status Attempt() {
        Easy& e = t_->easy();
        first_ = !delivering_;
        responded_ = false;
        moved_ = 0;
        failure_ = {};
        headers_ = Headers{};
        headerLines_ = std::make_unique<SList>(e.api());
        QOR_TRY(e.Set(CURLOPT_HTTPGET, 1L));
        QOR_TRY(e.Set(CURLOPT_BUFFERSIZE, 512L * 1024));
        QOR_TRY(e.Set(CURLOPT_WRITEFUNCTION, &OnBody));
        QOR_TRY(e.Set(CURLOPT_WRITEDATA, static_cast<void*>(this)));
        QOR_TRY(e.Set(CURLOPT_HEADERFUNCTION, &OnHeader));
        QOR_TRY(e.Set(CURLOPT_HEADERDATA, static_cast<void*>(&headers_)));
        if (!first_ && handed_ > 0) {
            QOR_TRY(e.Set(CURLOPT_RANGE, std::to_string(handed_) + "-"));
            // Only the same file may be continued; a changed one comes whole.
            if (!validator_.empty()) {
                QOR_TRY(headerLines_->Append("If-Range: " + validator_));
                QOR_TRY(e.Set(CURLOPT_HTTPHEADER, headerLines_->get()));
            }
        }
        return {};
    }

    [[nodiscard]] Status Respond() {
        responded_ = true;
        Easy& e = t_->easy();
        long status = 0;
        e.api().easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        e.api().easy_getinfo(e.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (first_) {
            if (h_.onResponse && !h_.onResponse(status, static_cast<int64_t>(length))) {
                stopped_ = true;
                return {};
            }
            delivering_ = status == 200;
            total_ = length;
            // A weak tag does not promise the same bytes; a date does, to the second.
            validator_ = headers_.etag.starts_with("W/") ? headers_.lastModified
                         : headers_.etag.empty()         ? headers_.lastModified
                                                         : headers_.etag;
            return {};
        }
        if (status == 206 && handed_ > 0) {
            int64_t at = 0, total = -1;
            if (!ParseContentRange(headers_.contentRange, at, total) || at != handed_ ||
                (total_ >= 0 && total >= 0 && total != total_)) {
                return Refuse("the server took the transfer up at another byte (Content-Range " +
                              logs::Quote(headers_.contentRange) + ")");
            }
            return {};
        }
        if (status == 200 && handed_ == 0)
            return {};  // nothing was handed over yet: this is simply the file
        if (status == 200) {
            // The server sends the whole file again: it is taken once, from its start.
            if (restarted_ || !h_.onRestart)
                return Refuse("the server does not take up a broken transfer");
            restarted_ = true;
            QOR_TRY(h_.onRestart());
            handed_ = 0;
            total_ = length;
            return {};
        }
        return Refuse("taking the transfer up at byte " + std::to_string(handed_) + ", the server answered " +
                      std::to_string(status));
    }

    std::unexpected<Error> Refuse(const std::string& cause) {
        return Fail(FailureText(TransferFailure{"GET", url_, cause}));
    }

    static size_t OnBody(char* data, size_t size, size_t n, void* p) {
        auto& f = *static_cast<Fetch*>(p);
        if (!f.responded_) {
            f.failure_ = f.Respond();
            if (!f.failure_ || f.stopped_)
                return CURL_WRITEFUNC_ERROR;
        }
        if (f.h_.onData) {
            f.failure_ = f.h_.onData(std::string_view(data, size * n));
            if (!f.failure_)
                return CURL_WRITEFUNC_ERROR;
        }
        f.handed_ += static_cast<int64_t>(size * n);
        f.moved_ += static_cast<int64_t>(size * n);
        return size * n;
    }

    const std::string& url_;
    Download& h_;
    Transfer* t_ = nullptr;
    Headers headers_;
    std::unique_ptr<SList> headerLines_;
    bool first_ = true, responded_ = false, stopped_ = false;
    bool delivering_ = false, restarted_ = false;
    int64_t handed_ = 0, total_ = -1;
    int64_t moved_ = 0;  // by the attempt at hand
    std::string validator_;
    Status failure_;
    Pace pace_;  // the stall watch's, over every request
};

}  // namespace

bool HttpsOrigin(const std::string& origin) {
    return SchemeOf(origin) == "https";
}

Status Get(const std::string& url, Download& handlers) {
    return Fetch(url, handlers).Run();
}

}  // namespace qor::http
