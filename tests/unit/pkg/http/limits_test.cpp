/*
 * Pins the default HTTP time limits and the rule that a test string may shorten them but never
 * lengthen them. It also checks which addresses CheckAddress accepts, judged by scheme, and what
 * HttpsOrigin says about an origin.
 */
#include "internal/pkg/http/limits.h"

#include <gtest/gtest.h>

#include "internal/pkg/http/http.h"

namespace qor::http {
namespace {

using std::chrono::milliseconds;

TEST(Limits, TheProductValues) {
    const Limits l;
    EXPECT_EQ(l.connect, milliseconds(30'000));
    EXPECT_EQ(l.tlsHandshake, milliseconds(10'000));
    EXPECT_EQ(l.stall, milliseconds(60'000));
    EXPECT_EQ(l.callback, milliseconds(5'000));
}

TEST(Limits, TestsMayOnlyShortenThem) {
    // The string is a list of name=milliseconds pairs separated by commas, where tls names
    // tlsHandshake. connect=90000 exceeds the 30-second default and is ignored.
    Limits l = Shortened(Limits{}, "tls=1000,stall=2000,callback=500,connect=90000");
    EXPECT_EQ(l.tlsHandshake, milliseconds(1000));
    EXPECT_EQ(l.stall, milliseconds(2000));
    EXPECT_EQ(l.callback, milliseconds(500));
    EXPECT_EQ(l.connect, milliseconds(30'000)) << "never lengthened";
    // Anything malformed leaves the value as it was.
    l = Shortened(Limits{}, "stall=,tls=-5,callback=1x,connect=0,bogus=1,stall");
    EXPECT_EQ(l.stall, Limits{}.stall);
    EXPECT_EQ(l.tlsHandshake, Limits{}.tlsHandshake);
    EXPECT_EQ(l.callback, Limits{}.callback);
    EXPECT_EQ(l.connect, Limits{}.connect);
}

TEST(Addresses, OnlyExplicitHttpAndHttps) {
    struct Case {
        std::string url;
        bool httpsOnly;
        std::string error;  // empty: the address may be used
    };
    // The scheme is compared without case, and anything other than http or https is refused,
    // naming the scheme as parsed. That scheme is empty for a bare host or address, and localhost
    // when host:port reads as a scheme. With httpsOnly set, even http is refused.
    const Case cases[] = {
        {"https://pkgcenter.test/x", false, ""},
        {"HTTPS://pkgcenter.test/x", true, ""},
        {"http://pkgcenter.test/x", false, ""},
        {"http://pkgcenter.test/x", true,
         "Get \"http://pkgcenter.test/x\": refused: the package center is on https, and this address is not"},
        {"127.0.0.1:9000/x", false, "Get \"127.0.0.1:9000/x\": unsupported protocol scheme \"\""},
        {"localhost:9000/x", false, "Get \"localhost:9000/x\": unsupported protocol scheme \"localhost\""},
        {"pkgcenter.test/x", false, "Get \"pkgcenter.test/x\": unsupported protocol scheme \"\""},
        {"ftp://pkgcenter.test/x", false,
         "Get \"ftp://pkgcenter.test/x\": unsupported protocol scheme \"ftp\""},
        {"file:///etc/shadow", false, "Get \"file:///etc/shadow\": unsupported protocol scheme \"file\""},
    };
    for (const Case& c : cases) {
        auto st = CheckAddress("GET", c.url, c.httpsOnly);
        // An accepted address maps to the empty string, so both outcomes compare against the same
        // column.
        EXPECT_EQ(st ? "" : st.error().text, c.error) << c.url;
    }
    // Only the origin with an explicit https scheme counts as an https origin; plain http and a
    // bare host do not.
    EXPECT_TRUE(HttpsOrigin("https://pkgcenter.test"));
    EXPECT_FALSE(HttpsOrigin("http://pkgcenter.test"));
    EXPECT_FALSE(HttpsOrigin("pkgcenter.test"));
}

}  // namespace
}  // namespace qor::http
