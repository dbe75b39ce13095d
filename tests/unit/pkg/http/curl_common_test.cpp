/*
 * Checks how ProxyFor chooses a proxy from the environment for a given URL, and that the curl
 * wrappers Easy and SList own their handles and report options libcurl refuses. ProxyEnv clears
 * all six proxy variables before setting a case's own, so settings never carry from one case to
 * the next.
 */
#include "internal/pkg/http/curl_common.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace qor::http {
namespace {

// Sets the proxy variables of one case and clears the rest; restores a clean slate afterwards.
class ProxyEnv {
  public:
    explicit ProxyEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        // Clearing first matters because every case in the loop shares the one process
        // environment.
        Clear();
        for (auto [k, v] : vars)
            ::setenv(k, v, 1);
    }
    ~ProxyEnv() { Clear(); }

  private:
    static void Clear() {
        for (const char* k :
             {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(k);
    }
};

TEST(CurlCommon, ProxyChoice) {
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> env;
        const char* url;
        const char* proxy;
    };
    // P is the single proxy address each case expects whenever a proxy is used; an empty
    // expectation means a direct connection.
    const char* P = "http://proxy.test:3128";
    // The uppercase variable wins over the lowercase one unless it is empty. http URLs read only
    // the HTTP variables and https URLs only the HTTPS ones. Loopback hosts, by name or address,
    // always go direct.
    const Case cases[] = {
        {{}, "http://center.test/", ""},
        {{{"HTTP_PROXY", P}}, "http://center.test/", P},
        {{{"http_proxy", P}}, "http://center.test/", P},
        {{{"HTTP_PROXY", P}, {"http_proxy", "http://lower:1"}}, "http://center.test/", P},
        {{{"HTTP_PROXY", ""}, {"http_proxy", P}}, "http://center.test/", P},
        {{{"HTTP_PROXY", P}}, "https://center.test/", ""},
        {{{"HTTPS_PROXY", P}}, "https://center.test/", P},
        {{{"https_proxy", P}}, "https://center.test/", P},
        {{{"HTTPS_PROXY", P}}, "http://center.test/", ""},
        // loopback is never proxied
        {{{"HTTP_PROXY", P}}, "http://127.0.0.1:8000/", ""},
        {{{"HTTP_PROXY", P}}, "http://127.1.2.3/", ""},
        {{{"HTTP_PROXY", P}}, "http://localhost:80/", ""},
        {{{"HTTP_PROXY", P}}, "http://[::1]:8000/", ""},
        // NO_PROXY forms
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "*"}}, "http://center.test/", ""},
        {{{"HTTP_PROXY", P}, {"no_proxy", "center.test"}}, "http://center.test/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "center.test"}}, "http://a.center.test/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "center.test"}}, "http://xcenter.test/", P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", ".center.test"}}, "http://a.center.test/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", ".center.test"}}, "http://center.test/", P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.center.test"}}, "http://b.a.center.test/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "a.test, Center.Test "}}, "http://CENTER.test/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "center.test:8080"}}, "http://center.test:8080/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "center.test:8080"}}, "http://center.test/", P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "center.test:80"}}, "http://center.test/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.20.30.40/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/", P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.7"}}, "http://192.168.1.7:81/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "[2001:db8::1]:80"}}, "http://[2001:db8::1]/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db8::5]/", ""},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", "2001:db8::/32"}}, "http://[2001:db9::5]/", P},
        {{{"HTTP_PROXY", P}, {"NO_PROXY", ",,other.test"}}, "http://center.test/", P},
    };
    // NO_PROXY entries are comma separated, trimmed and compared without case, and empty entries
    // are skipped. A bare name covers the host and its subdomains but not xcenter.test, while a
    // leading dot or *. covers subdomains only. A port must match, with 80 implied for http. CIDR
    // ranges work for both address families.
    for (const Case& c : cases) {
        ProxyEnv env(c.env);
        std::string names;
        for (auto [k, v] : c.env)
            names += std::string(k) + "=" + v + " ";
        // The case's variables are printed with any failure, so it shows which case went wrong.
        EXPECT_EQ(ProxyFor(c.url), c.proxy) << names << c.url;
    }
}

TEST(CurlCommon, HandlesAndLists) {
    auto easy = Easy::New();
    ASSERT_TRUE(easy) << easy.error().text;
    // ApplyCommon sets the shared options on the handle for the given URL and returns a status.
    ASSERT_TRUE(ApplyCommon(*easy, "https://center.test/"));
    // SList is built from the handle's api(), and get() hands its list to CURLOPT_HTTPHEADER.
    SList headers(easy->api());
    ASSERT_TRUE(headers.Append("Content-Type: application/json"));
    ASSERT_TRUE(easy->Set(CURLOPT_HTTPHEADER, headers.get()));
    // A moved handle is owned once.
    Easy moved = std::move(*easy);
    EXPECT_NE(moved.get(), nullptr);
    // The moved-from Easy holds nullptr afterwards.
    EXPECT_EQ(easy->get(), nullptr);
    // An option libcurl refuses comes back as an error.
    auto refused = moved.Set(CURLOPT_PROTOCOLS_STR, "no-such-protocol");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("libcurl: ")) << refused.error().text;
}

}  // namespace
}  // namespace qor::http
