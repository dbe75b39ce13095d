/*
 * Picks the package-center server by sending each line of the source list a GET through libcurl
 * and keeping the first that answers, else the default. PingQorSource first rejects addresses
 * without a usable scheme, then builds an easy handle with the common options, a 3-second limit
 * and a header callback. The callback stops the transfer once the final headers are in, and the
 * body is discarded. Because libcurl reports that stop as a failure, the shared HeaderWatch's
 * answered flag is what tells it apart from a real one.
 */
#include "internal/pkg/qorvix/condition.h"

#include <string_view>

#include "internal/pkg/file/file.h"
#include "internal/pkg/http/curl_common.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/settings/settings.h"

namespace qor::qorvix {
namespace {

constexpr long kPingTimeoutMs = 3000;

// Watches the response headers and stops the transfer once the final ones are in: the body is
// never needed. Redirects that will be followed are let through.
struct HeaderWatch {
    // Status of the latest status line; it is reset at each "HTTP/" line, so a redirect's status
    // is replaced by the next response's.
    long status = 0;
    bool location = false;
    bool answered = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* w = static_cast<HeaderWatch*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        w->status = 0;
        w->location = false;
        size_t sp = line.find(' ');
        // Digits after the first space: "HTTP/1.1 302 Found" gives 302, while a line without a
        // space parses nothing and leaves 0.
        for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            w->status = w->status * 10 + (line[i] - '0');
        }
    } else if (line.size() >= 9) {
        // Only the first nine bytes are compared, lowercased, so "Location:" and "LOCATION: /x"
        // both match.
        std::string head(line.substr(0, 9));
        for (char& c : head) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (head == "location:")
            w->location = true;
    }
    // A blank line ends one header block. A 1xx block such as 100 Continue stays below 200, and a
    // redirect with Location is followed, so in both cases a later block decides.
    if (line == "\r\n" || line == "\n") {
        bool followed = w->location && (w->status == 301 || w->status == 302 || w->status == 303 ||
                                        w->status == 307 || w->status == 308);
        if (w->status >= 200 && !followed) {
            w->answered = true;
            // Returning fewer bytes than given makes libcurl abort the transfer with an error,
            // which answered later overrides.
            return 0;  // stop here
        }
    }
    return size * count;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

std::string GetQorSource() {
    auto lines = file::ReadLine(paths::Get().sourceList);
    if (!lines || lines->empty() || lines->front().empty())
        return settings::kDefaultSource;
    return CheckQorSource(*lines);
}

std::string CheckQorSource(const std::vector<std::string>& lines) {
    for (std::string line : lines) {
        if (!line.empty() && line.back() == '/')
            line.pop_back();
        if (PingQorSource(line))
            return line;
    }
    return settings::kDefaultSource;
}

bool PingQorSource(const std::string& addr) {
    auto fail = [&](const std::string& why) {
        logs::Printf("Error ping qor source! error:%v\n", "Get " + logs::Quote(addr) + ": " + why);
        return false;
    };
    auto scheme = http::SchemeOf(addr);
    if (!scheme)
        return false;  // no request can be made of it
    // Without a scheme, a ":" before the first "/" (127.0.0.1:9000) makes no address either.
    if (scheme->empty() && addr.substr(0, addr.find_first_of("/?#")).find(':') != std::string::npos)
        return false;
    if (*scheme != "http" && *scheme != "https")
        return fail("unsupported protocol scheme " + logs::Quote(*scheme));

    auto api = http::Curl();
    if (!api)
        return fail(api.error().text);
    // The URL and the header list outlive the handle that points at them.
    auto url = http::Url::Parse(addr);
    if (!url)
        return false;  // no request can be made of it
    http::SList headers(**api);
    HeaderWatch watch;
    auto easy = http::Easy::New();
    if (!easy)
        return fail(easy.error().text);
    auto setUp = [&]() -> Status {
        QOR_TRY(http::ApplyCommon(*easy, addr));
        QOR_TRY(easy->Set(CURLOPT_CURLU, url->get()));
        QOR_TRY(easy->Set(CURLOPT_HTTPGET, 1L));
        QOR_TRY(headers.Append("Content-Type: application/json"));
        QOR_TRY(easy->Set(CURLOPT_HTTPHEADER, headers.get()));
        QOR_TRY(easy->Set(CURLOPT_FOLLOWLOCATION, 1L));
        QOR_TRY(easy->Set(CURLOPT_MAXREDIRS, 10L));
        // The limit covers the whole transfer, redirects included.
        QOR_TRY(easy->Set(CURLOPT_TIMEOUT_MS, kPingTimeoutMs));
        QOR_TRY(easy->Set(CURLOPT_HEADERFUNCTION, &OnHeader));
        QOR_TRY(easy->Set(CURLOPT_HEADERDATA, static_cast<void*>(&watch)));
        QOR_TRY(easy->Set(CURLOPT_WRITEFUNCTION, &DiscardBody));
        return {};
    };
    if (auto st = setUp(); !st)
        return fail(st.error().text);

    CURLcode rc = easy->Perform();
    // answered covers the deliberate stop; CURLE_OK covers a transfer that ran to its end without
    // meeting the stop condition.
    if (watch.answered || rc == CURLE_OK)
        return true;
    return fail(easy->ErrorText(rc));
}

}  // namespace qor::qorvix
