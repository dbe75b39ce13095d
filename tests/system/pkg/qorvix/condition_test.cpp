/*
 * Tests how the qor source is chosen and how it is pinged. GetQorSource reads the source list and
 * returns the first entry whose ping gets any HTTP answer; it falls back to the default when the
 * list is missing, or its first line is blank, or no entry answers. CheckQorSource does the same
 * over a list it is given, and PingQorSource prints each failure as an "Error ping qor source!"
 * line on stdout. The servers are RawServers on loopback that give canned replies and record
 * request heads, plus an httplib TLS server that checks certificates.
 */
#include "internal/pkg/qorvix/condition.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/paths/paths.h"
#include "internal/pkg/settings/settings.h"
#include "tests/support/capture.h"
#include "tests/support/raw_server.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/certs.h"

namespace qor::qorvix {
namespace {

using test::RawServer;
using test::Reply;

// An address where nothing listens.
std::string DeadUrl() {
    // The server exists only to reserve a port. Its URL then points where nothing listens.
    RawServer s;
    return s.url();  // closed again when s goes
}

// The fixed start of a ping failure line, up to the cause. The cause varies, so tests match it
// with starts_with.
std::string PingMessage(const std::string& addr) {
    return "Error ping qor source! error:Get \"" + addr + "\": ";
}

// Every line of the captured output that is a ping failure.
std::vector<std::string> Lines(const std::string& out) {
    // Splits the text on '\n'. A trailing newline adds no empty last line: "a\nb\n" gives "a" and
    // "b", text with no newline gives one line, and empty text gives none.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// When the first line is blank or white, a good URL on the second line is never tried. The default
// comes back silently, and the server receives no request.
TEST(Source, DefaultWithoutAUsableList) {
    RawServer server([](const std::string&) { return Reply("200 OK"); });
    struct Case {
        const char* name;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"blank first line", "\n" + server.url() + "\n"},
        {"white first line", " \t\r\n" + server.url() + "\n"},
    };
    for (const Case& c : cases) {
        // Removed before every case, so no case sees the file left by the one before.
        std::filesystem::remove(paths::Get().sourceList);
        if (c.content)
            test::WriteFile(paths::Get().sourceList, *c.content);
        test::StdoutCapture cap;
        EXPECT_EQ(GetQorSource(), settings::kDefaultSource) << c.name;
        EXPECT_EQ(cap.Take(), "") << c.name;
    }
    EXPECT_TRUE(server.heads().empty());  // nothing was asked
}

TEST(Source, FirstAnsweringLineWins) {
    RawServer ok([](const std::string&) { return Reply("200 OK"); });
    std::string dead = DeadUrl();
    // The first entry is padded and names a dead port, so it prints one failure that mentions
    // connecting. The second entry answers and is returned without its trailing slash. Its ping is
    // a GET of "/" carrying an application/json Content-Type.
    test::WriteFile(paths::Get().sourceList, "  " + dead + "/ \n" + ok.url() + "/\n");
    test::StdoutCapture cap;
    EXPECT_EQ(GetQorSource(), ok.url());
    auto lines = Lines(cap.Take());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(PingMessage(dead))) << lines[0];
    EXPECT_NE(lines[0].find("onnect"), std::string::npos) << lines[0];

    auto heads = ok.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET / HTTP/1.1\r\n")) << heads[0];
    EXPECT_NE(heads[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << heads[0];
}

TEST(Source, AnyHttpStatusAnswers) {
    for (const char* status : {"200 OK", "404 Not Found", "500 Internal Server Error", "401 Unauthorized"}) {
        RawServer s([&](const std::string&) { return Reply(status); });
        test::StdoutCapture cap;
        // Every status counts as an answer. Only one trailing slash is dropped: url + "//" comes
        // back as url + "/".
        EXPECT_EQ(CheckQorSource({s.url() + "//"}), s.url() + "/") << status;  // only one "/" goes
        EXPECT_EQ(cap.Take(), "") << status;
    }
}

TEST(Source, NoAnswerGivesTheDefaultUntried) {
    std::string dead1 = DeadUrl(), dead2 = DeadUrl();
    test::StdoutCapture cap;
    // When no entry answers, each one prints a line, in list order. The empty entry fails as a
    // request with no scheme.
    EXPECT_EQ(CheckQorSource({dead1, "", dead2 + "/"}), settings::kDefaultSource);
    auto lines = Lines(cap.Take());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(PingMessage(dead1))) << lines[0];
    EXPECT_EQ(lines[1], "Error ping qor source! error:Get \"\": unsupported protocol scheme \"\"");
    EXPECT_TRUE(lines[2].starts_with(PingMessage(dead2))) << lines[2];
}

TEST(Ping, AddressesThatCannotWork) {
    struct Case {
        std::string addr;
        std::string out;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/x",
         "Error ping qor source! error:Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"\n"},
        {"center.test",
         "Error ping qor source! error:Get \"center.test\": unsupported protocol scheme \"\"\n"},
        // A name before the colon is a scheme, however odd: the request is formed and fails.
        {"localhost:9000",
         "Error ping qor source! error:Get \"localhost:9000\": unsupported protocol scheme \"localhost\"\n"},
        {"/a:b", "Error ping qor source! error:Get \"/a:b\": unsupported protocol scheme \"\"\n"},
        // Not an address at all: no request is made, and nothing is said.
        {":nothing", ""},
        {"127.0.0.1:1", ""},
        {"127.0.0.1:9000/x", ""},
        {"10.0.0.1:9000?q=/", ""},
        {"http://bad host/", ""},
    };
    // Every case must fail. Only addresses that parse with some scheme print a line.
    for (const Case& c : cases) {
        test::StdoutCapture cap;
        EXPECT_FALSE(PingQorSource(c.addr)) << c.addr;
        EXPECT_EQ(cap.Take(), c.out) << c.addr;
    }
}

TEST(Ping, SilentServerTimesOut) {
    // Constructed with no handler, the server accepts connections but never replies, so the ping
    // must give up after its timeout.
    RawServer silent;  // accepts into the backlog, never answers
    test::StdoutCapture cap;
    EXPECT_FALSE(PingQorSource(silent.url()));
    std::string out = cap.Take();
    EXPECT_TRUE(out.starts_with(PingMessage(silent.url()))) << out;
    EXPECT_NE(out.find("timed out after 3"), std::string::npos) << out;
}

TEST(Ping, HeadersAreEnoughTheBodyIsNotAwaited) {
    // The reply promises 100000 bytes but sends only "partial", and hold keeps the connection
    // open. The ping must return true once the headers arrive, without waiting for the rest of the
    // body.
    RawServer stalled(
        [](const std::string&) {
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
        },
        /*hold=*/true);
    test::StdoutCapture cap;
    EXPECT_TRUE(PingQorSource(stalled.url()));
    EXPECT_EQ(cap.Take(), "");
}

TEST(Ping, RedirectsAreFollowed) {
    RawServer target([](const std::string&) { return Reply("204 No Content"); });
    // The 302 is followed to the target's /x. When a 301 leads to a dead URL, the failure line
    // names the first URL, not the redirect target.
    RawServer hop(
        [&](const std::string&) { return Reply("302 Found", "Location: " + target.url() + "/x\r\n"); });
    EXPECT_TRUE(PingQorSource(hop.url()));
    ASSERT_EQ(target.heads().size(), 1u);
    EXPECT_TRUE(target.heads()[0].starts_with("GET /x HTTP/1.1")) << target.heads()[0];

    std::string dead = DeadUrl();
    RawServer toDead(
        [&](const std::string&) { return Reply("301 Moved Permanently", "Location: " + dead + "\r\n"); });
    test::StdoutCapture cap;
    EXPECT_FALSE(PingQorSource(toDead.url()));
    EXPECT_TRUE(cap.Take().starts_with(PingMessage(toDead.url())));
}

TEST(Ping, ProxyFromTheEnvironment) {
    RawServer proxy([](const std::string&) { return Reply("200 OK"); });
    RawServer direct([](const std::string&) { return Reply("200 OK"); });
    // center.test resolves to 127.0.0.1 here; loopback addresses themselves are never proxied.
    std::string viaName = "http://center.test:" + std::to_string(direct.port());
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    EXPECT_TRUE(PingQorSource(viaName));
    EXPECT_TRUE(PingQorSource(direct.url()));
    ::setenv("NO_PROXY", "other.test, .test", 1);
    EXPECT_TRUE(PingQorSource(viaName));
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("NO_PROXY");

    auto proxied = proxy.heads();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_TRUE(proxied[0].starts_with("GET " + viaName + "/ HTTP/1.1")) << proxied[0];
    EXPECT_EQ(direct.heads().size(), 2u);
}

// An HTTPS server with one of the test certificates.
class TlsServer {
  public:
    explicit TlsServer(test::CertKind kind) {
        auto pair = test::ServerCert(kind);
        if (!pair)
            return;
        BIO* cb = BIO_new_mem_buf(pair->certPem.data(), static_cast<int>(pair->certPem.size()));
        BIO* kb = BIO_new_mem_buf(pair->keyPem.data(), static_cast<int>(pair->keyPem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        BIO_free(cb);
        BIO_free(kb);
        server_ = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        server_->Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "text/plain");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~TlsServer() {
        if (server_)
            server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    // The name center.test rather than the address is used, so the server's certificate is checked
    // against that hostname.
    std::string url() const { return "https://center.test:" + std::to_string(port_); }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(Ping, CertificatesAreVerified) {
    ASSERT_TRUE(test::InstallTestCa());
    struct Case {
        test::CertKind kind;
        bool answers;
        const char* why;  // part of the message
    };
    // A good certificate answers silently. Every other kind fails, and its message names the
    // certificate or, for a wrong host, the name center.test.
    const Case cases[] = {
        {test::CertKind::Good, true, ""},
        {test::CertKind::UnknownCa, false, "certificate"},
        {test::CertKind::Expired, false, "certificate"},
        {test::CertKind::WrongHost, false, "center.test"},
    };
    for (const Case& c : cases) {
        TlsServer server(c.kind);
        test::StdoutCapture cap;
        EXPECT_EQ(PingQorSource(server.url()), c.answers) << test::CertKindName(c.kind);
        std::string out = cap.Take();
        if (c.answers) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(out.starts_with(PingMessage(server.url()))) << out;
            EXPECT_NE(out.find(c.why), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace qor::qorvix
