// What every libcurl handle of the tool shares: libcurl loaded on first use, handle and header
// list ownership, and the common settings (verification on, http/https only, the proxy chosen from
// the environment by our code).
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/pkg/error/error.h"

namespace qor::http {

// libcurl's entry points. The library is opened only when a request is first made: the commands
// that never talk to a server should not pay for loading it and its dozens of dependencies.
struct CurlApi {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
};

// Loads libcurl and runs its global set-up, once per process; safe from any thread.
[[nodiscard]] Result<const CurlApi*> Curl();

// An owned easy handle with its own error buffer.
class Easy {
  public:
    [[nodiscard]] static Result<Easy> New();

    Easy(Easy&& other) noexcept;
    Easy& operator=(Easy&& other) noexcept;
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;
    ~Easy();

    CURL* get() const { return h_; }
    const CurlApi& api() const { return *api_; }

    // Typed setters: whole numbers go as long (or curl_off_t for the *_LARGE options), texts as
    // C strings, everything else (pointers, callbacks) as it is.
    template <class T>
    [[nodiscard]] Status Set(CURLoption option, const T& value) {
        CURLcode rc;
        if constexpr (std::is_integral_v<T>) {
            rc = option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB
                     ? api_->easy_setopt(h_, option, static_cast<curl_off_t>(value))
                     : api_->easy_setopt(h_, option, static_cast<long>(value));
        } else if constexpr (std::is_same_v<T, std::string>) {
            rc = api_->easy_setopt(h_, option, value.c_str());
        } else {
            rc = api_->easy_setopt(h_, option, value);
        }
        return Check(rc);
    }

    CURLcode Perform() {
        errbuf_[0] = '\0';
        return api_->easy_perform(h_);
    }

    // curl's own description of a failed transfer: the detailed message when there is one.
    std::string ErrorText(CURLcode rc) const;

  private:
    Easy(const CurlApi* api, CURL* h);
    void Release();
    [[nodiscard]] Status Check(CURLcode rc) const;

    const CurlApi* api_ = nullptr;
    CURL* h_ = nullptr;
    char* errbuf_ = nullptr;  // CURL_ERROR_SIZE bytes, owned
};

// An owned list of header lines.
class SList {
  public:
    explicit SList(const CurlApi& api) : api_(&api) {}
    SList(const SList&) = delete;
    SList& operator=(const SList&) = delete;
    ~SList() { api_->slist_free_all(list_); }

    [[nodiscard]] Status Append(const std::string& line);
    curl_slist* get() const { return list_; }

  private:
    const CurlApi* api_;
    curl_slist* list_ = nullptr;
};

// An owned URL parsed by libcurl (the same parser the transfer uses).
class Url {
  public:
    // Fails when libcurl cannot make a URL of the text.
    [[nodiscard]] static Result<Url> Parse(const std::string& text);

    Url(Url&& other) noexcept : api_(other.api_), u_(std::exchange(other.u_, nullptr)) {}
    Url& operator=(Url&&) = delete;
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;
    ~Url() {
        if (u_)
            api_->url_cleanup(u_);
    }

    CURLU* get() const { return u_; }
    // One part (CURLUPART_HOST, ...); empty when the URL has none.
    std::string Part(CURLUPart part, unsigned flags = 0) const;

  private:
    Url(const CurlApi* api, CURLU* u) : api_(api), u_(u) {}
    const CurlApi* api_;
    CURLU* u_;
};

// The scheme of a URL as a URL parser sees it, in lower case: letters first, then letters, digits,
// "+", "-", "." up to the first ":". Empty when there is none; nullopt when the text starts with ":".
std::optional<std::string> SchemeOf(std::string_view url);

// The proxy for a request to url, from HTTPS_PROXY / HTTP_PROXY (upper case first, then lower
// case) by the URL's scheme; empty when none is set, for localhost and loopback addresses, and
// when NO_PROXY / no_proxy exempts the host ("*", host, .domain, *.domain, host:port, IP, CIDR).
std::string ProxyFor(std::string_view url);

// The settings every handle of the tool gets: peer and host verification on, http and https only
// (and https only for the redirects of an https address: TLS is the only proof that an answer is
// the center's, so it is never given up on the way), no signals (handles live on several threads), no
// cookies, and the proxy of ProxyFor(url) handed over explicitly, because libcurl ignores upper-case
// HTTP_PROXY.
[[nodiscard]] Status ApplyCommon(Easy& easy, std::string_view url);

}  // namespace qor::http
