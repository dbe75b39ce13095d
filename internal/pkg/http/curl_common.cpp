/*
 * Gives the HTTP code a libcurl loaded at run time, with owning wrappers for its easy handles,
 * header lists and parsed URLs, and the options every request shares. Curl() resolves the
 * library's functions once into a CurlApi that Easy::New and Url::Parse both take. ApplyCommon
 * then sets each handle up, asking ProxyFor which proxy, if any, the URL's scheme and host call
 * for. ProxyFor reads the proxy variables from the environment and matches NO_PROXY through
 * Exempt, ParseIp and InCidr rather than through libcurl.
 */
#include "internal/pkg/http/curl_common.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/pkg/dl/dl.h"

namespace qor::http {
namespace {

// The OpenSSL build of libcurl 4, the one the tool is built against.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Every symbol listed must resolve or the load fails; curl_global_init is kept in a local, since
// only this set-up calls it, and its failure is worded by the just-resolved easy_strerror.
[[nodiscard]] Status LoadCurl(CurlApi& api) {
    decltype(&::curl_global_init) globalInit = nullptr;
    QOR_TRY(dl::Open(
        kCurlLibrary,
        {QOR_DL_SYM(globalInit, curl_global_init), QOR_DL_SYM(api.easy_init, curl_easy_init),
         QOR_DL_SYM(api.easy_cleanup, curl_easy_cleanup), QOR_DL_SYM(api.easy_setopt, curl_easy_setopt),
         QOR_DL_SYM(api.easy_perform, curl_easy_perform), QOR_DL_SYM(api.easy_getinfo, curl_easy_getinfo),
         QOR_DL_SYM(api.easy_strerror, curl_easy_strerror), QOR_DL_SYM(api.slist_append, curl_slist_append),
         QOR_DL_SYM(api.slist_free_all, curl_slist_free_all), QOR_DL_SYM(api.url, curl_url),
         QOR_DL_SYM(api.url_cleanup, curl_url_cleanup), QOR_DL_SYM(api.url_set, curl_url_set),
         QOR_DL_SYM(api.url_get, curl_url_get), QOR_DL_SYM(api.url_strerror, curl_url_strerror),
         QOR_DL_SYM(api.free, curl_free), QOR_DL_SYM(api.share_init, curl_share_init),
         QOR_DL_SYM(api.share_setopt, curl_share_setopt),
         QOR_DL_SYM(api.share_cleanup, curl_share_cleanup)}));
    if (CURLcode rc = globalInit(CURL_GLOBAL_ALL); rc != CURLE_OK)
        return Fail(std::string("libcurl set-up failed: ") + api.easy_strerror(rc));
    return {};
}

// ASCII only: bytes outside A–Z pass unchanged, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Upper case first, then lower case; an empty value counts as unset.
std::string Env(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return v;
    }
    return "";
}

// An IP address as bytes (4 or 16); empty when the text is none.
std::vector<unsigned char> ParseIp(const std::string& text) {
    unsigned char buf[16];
    if (::inet_pton(AF_INET, text.c_str(), buf) == 1)
        return {buf, buf + 4};
    if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        // An IPv4-mapped IPv6 address is the IPv4 address.
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(buf, kMapped, 12) == 0)
            return {buf + 12, buf + 16};
        return {buf, buf + 16};
    }
    return {};
}

// Mapped addresses were already reduced to four bytes, so IPv6 loopback is only ::1; an empty
// vector (a name) is never loopback.
bool IsLoopback(const std::vector<unsigned char>& ip) {
    if (ip.size() == 4)
        return ip[0] == 127;
    static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.size() == 16 && std::memcmp(ip.data(), kOne, 16) == 0;
}

bool InCidr(const std::vector<unsigned char>& ip, std::string_view cidr) {
    size_t slash = cidr.find('/');
    if (slash == std::string_view::npos)
        return false;
    auto net = ParseIp(std::string(cidr.substr(0, slash)));
    std::string_view bitsText = cidr.substr(slash + 1);
    if (net.empty() || net.size() != ip.size() || bitsText.empty() || bitsText.size() > 3)
        return false;
    size_t bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9')
            return false;
        bits = bits * 10 + static_cast<size_t>(c - '0');
    }
    if (bits > net.size() * 8)
        return false;
    for (size_t i = 0; i < net.size() && bits > 0; ++i, bits -= std::min<size_t>(bits, 8)) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((net[i] & mask) != (ip[i] & mask))
            return false;
    }
    return true;
}

// Whether NO_PROXY names the host (lower case, no brackets) at port. The tool reads NO_PROXY itself
// rather than leave it to libcurl, whose own reading knows only "*" and names (no "*.domain", no
// "host:port"), and address ranges only from 7.86.0, while the package runs with libcurl from
// 7.85.0. One reading here gives the same answer on every device, whatever libcurl it has.
bool Exempt(std::string_view noProxy, const std::string& host, const std::string& port) {
    // ip stays empty when host is a name, so address ranges can then never match it.
    auto ip = ParseIp(host);
    while (!noProxy.empty()) {
        size_t comma = noProxy.find(',');
        std::string entry = Lower(Trim(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        // An entry with a slash is only ever an address range; it is skipped for a host given by
        // name.
        if (entry.find('/') != std::string::npos) {
            if (!ip.empty() && InCidr(ip, entry))
                return true;
            continue;
        }
        // host:port, [v6]:port, or a bare host / IP (a bare IPv6 address has colons of its own)
        std::string phost = entry, pport;
        if (entry.front() == '[') {
            size_t close = entry.find(']');
            if (close == std::string::npos)
                continue;
            phost = entry.substr(1, close - 1);
            if (close + 1 < entry.size()) {
                if (entry[close + 1] != ':')
                    continue;
                pport = entry.substr(close + 2);
            }
        } else if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
            phost = entry.substr(0, colon);
            pport = entry.substr(colon + 1);
        }
        if (phost.empty())
            continue;
        // The port is compared as text; ProxyFor passes the scheme's default, so an entry ending
        // in ":443" matches an https URL that names no port.
        bool portOk = pport.empty() || pport == port;
        if (auto pip = ParseIp(phost); !pip.empty()) {
            if (pip == ip && portOk)
                return true;
            continue;
        }
        // "*.example.com" becomes ".example.com", which covers a.example.com but not example.com.
        // "example.com" gets the dot plus matchSelf, covering both. The leading dot keeps
        // badexample.com from matching.
        if (phost.starts_with("*."))
            phost.erase(0, 1);
        bool matchSelf = phost.front() != '.';  // "example.com" also covers example.com itself
        if (matchSelf)
            phost = std::string(".") + phost;
        if ((host.ends_with(phost) || (matchSelf && host == std::string_view(phost).substr(1))) && portOk)
            return true;
    }
    return false;
}

}  // namespace

// The function-local static builds the table on first use, and the language makes that
// construction happen once even across threads.
Result<const CurlApi*> Curl() {
    static dl::Table<CurlApi> table(&LoadCurl);
    return table.Get();
}

// The buffer is emptied before libcurl can write to it, so ErrorText can tell whether any detail
// was left.
Easy::Easy(const CurlApi* api, CURL* h) : api_(api), h_(h), errbuf_(new char[CURL_ERROR_SIZE]) {
    errbuf_[0] = '\0';
    api_->easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
}

Result<Easy> Easy::New() {
    QOR_TRY_ASSIGN(auto api, Curl());
    CURL* h = (api)->easy_init();
    if (!h)
        return Fail("libcurl: cannot make a handle");
    return Easy(api, h);
}

// The source keeps api_ but loses its handle and buffer, so its destructor frees nothing.
Easy::Easy(Easy&& other) noexcept : api_(other.api_), h_(other.h_), errbuf_(other.errbuf_) {
    other.h_ = nullptr;
    other.errbuf_ = nullptr;
}

// This object's own handle and buffer are freed before it takes the other's.
Easy& Easy::operator=(Easy&& other) noexcept {
    if (this != &other) {
        Release();
        api_ = other.api_;
        h_ = other.h_;
        errbuf_ = other.errbuf_;
        other.h_ = nullptr;
        other.errbuf_ = nullptr;
    }
    return *this;
}

Easy::~Easy() {
    Release();
}

// The handle, which holds a pointer to errbuf_, is cleaned up before that buffer is freed.
void Easy::Release() {
    if (h_)
        api_->easy_cleanup(h_);
    delete[] errbuf_;
    h_ = nullptr;
    errbuf_ = nullptr;
}

// libcurl's detailed message is used when there is one, with trailing line ends cut; otherwise the
// code's generic text.
std::string Easy::ErrorText(CURLcode rc) const {
    if (errbuf_ && errbuf_[0]) {
        std::string text(errbuf_);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    return api_->easy_strerror(rc);
}

// Unlike ErrorText, only the generic text for rc is used, never the error buffer.
Status Easy::Check(CURLcode rc) const {
    if (rc == CURLE_OK)
        return {};
    return Fail(std::string("libcurl: ") + api_->easy_strerror(rc));
}

// On failure list_ is left as it was, so the headers added so far stay owned and freed with it.
Status SList::Append(const std::string& line) {
    curl_slist* next = api_->slist_append(list_, line.c_str());
    if (!next)
        return Fail("libcurl: cannot add header " + line);
    list_ = next;
    return {};
}

Result<Url> Url::Parse(const std::string& text) {
    QOR_TRY_ASSIGN(auto api, Curl());
    Url url(api, (api)->url());
    if (!url.u_)
        return Fail("libcurl: out of memory");
    if (CURLUcode rc = (api)->url_set(url.u_, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return Fail(std::string("parse ") + text + ": " + (api)->url_strerror(rc));
    return url;
}

// A missing part and a failed lookup both give "", and the string libcurl made is returned to it
// with its own free.
std::string Url::Part(CURLUPart part, unsigned flags) const {
    char* v = nullptr;
    if (api_->url_get(u_, part, &v, flags) != CURLUE_OK || !v)
        return "";
    std::string out(v);
    api_->free(v);
    return out;
}

std::optional<std::string> SchemeOf(std::string_view url) {
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                return "";
            continue;
        }
        if (c == ':') {
            if (i == 0)
                return std::nullopt;
            return Lower(url.substr(0, i));
        }
        return "";
    }
    return "";
}

// A URL libcurl cannot parse, or a scheme other than http or https, goes without a proxy.
std::string ProxyFor(std::string_view url) {
    auto u = Url::Parse(std::string(url));
    if (!u)
        return "";
    std::string scheme = Lower(u->Part(CURLUPART_SCHEME));
    std::string proxy;
    if (scheme == "https") {
        proxy = Env("HTTPS_PROXY", "https_proxy");
    } else if (scheme == "http") {
        proxy = Env("HTTP_PROXY", "http_proxy");
    }
    if (proxy.empty())
        return "";
    // "[fe80::1%eth0]" is reduced to "fe80::1", the form that ParseIp and NO_PROXY entries use.
    std::string host = Lower(u->Part(CURLUPART_HOST));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (size_t zone = host.find('%'); zone != std::string::npos)
        host.resize(zone);
    std::string port = u->Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Loopback traffic never goes through a proxy.
    if (host == "localhost" || IsLoopback(ParseIp(host)))
        return "";
    if (Exempt(Env("NO_PROXY", "no_proxy"), host, port))
        return "";
    return proxy;
}

// An empty CURLOPT_PROXY means a direct connection. The empty CURLOPT_NOPROXY keeps libcurl from
// applying its own reading of NO_PROXY over the decision made in ProxyFor.
Status ApplyCommon(Easy& easy, std::string_view url) {
    QOR_TRY(easy.Set(CURLOPT_PROXY, ProxyFor(url)));
    QOR_TRY(easy.Set(CURLOPT_NOPROXY, ""));  // our choice above is final
    QOR_TRY(easy.Set(CURLOPT_SSL_VERIFYPEER, 1L));
    QOR_TRY(easy.Set(CURLOPT_SSL_VERIFYHOST, 2L));
    QOR_TRY(easy.Set(CURLOPT_PROTOCOLS_STR, "http,https"));
    // A request begun over https may be redirected only to https; anything else, including a URL
    // whose scheme SchemeOf cannot read, may go to either.
    QOR_TRY(easy.Set(CURLOPT_REDIR_PROTOCOLS_STR, SchemeOf(url) == "https" ? "https" : "http,https"));
    QOR_TRY(easy.Set(CURLOPT_NOSIGNAL, 1L));
    // The cookie engine stays off: CURLOPT_COOKIEFILE is never set.
    return {};
}

}  // namespace qor::http
