// The fake package center and application service, asked with libcurl the way a client would:
// over TLS, trusting only the test authority.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/model/model.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

struct Fetched {
    CURLcode rc = CURLE_OK;
    std::string error;
    long status = 0;
    long verify = 0;
    curl_off_t contentLength = -1;
    std::string body;
};

struct FetchOptions {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    bool systemTrust = false;                 // the machine's bundle instead of the test authority alone
    std::atomic<size_t>* progress = nullptr;  // bytes of body received so far
};

// libcurl write callback; user points at a pair of the body string and an optional progress
// counter, which gets the running body size after each piece. Returning size * n tells libcurl the
// whole piece was taken, and any other count aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<std::pair<std::string*, std::atomic<size_t>*>*>(user);
    self->first->append(data, size * n);
    if (self->second)
        self->second->store(self->first->size());
    return size * n;
}

// One transfer on a fresh easy handle that unique_ptr cleans up on every return; nothing is
// thrown, and the code, error text, status and verify result are all left in the Fetched for the
// test to check.
Fetched Fetch(const std::string& url, const FetchOptions& o = {}) {
    Fetched f;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    char err[CURL_ERROR_SIZE] = "";
    std::pair<std::string*, std::atomic<size_t>*> sink{&f.body, o.progress};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
    // Keeps libcurl from using signals, since several tests run Fetch on their own threads.
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    // An empty proxy makes libcurl ignore any proxy set in the environment, so requests go
    // straight to the fake center.
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    // By default only the test authority is trusted: CAINFO names its file and CAPATH is cleared,
    // so no certificate directory is searched. A missing file is recorded as a test failure.
    if (!o.systemTrust) {
        auto ca = TestCaFile();
        EXPECT_TRUE(ca) << ca.error().text;
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca ? ca->c_str() : "");
        curl_easy_setopt(h.get(), CURLOPT_CAPATH, nullptr);
    }
    // POST and PUT carry the body; CUSTOMREQUEST turns the request into a PUT while keeping that
    // body.
    if (o.method == "POST" || o.method == "PUT") {
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, o.body.c_str());
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
        curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, o.method.c_str());
    }
    // The header list is needed only during curl_easy_perform and is freed right after it; with no
    // headers it stays null and adds none.
    curl_slist* headers = nullptr;
    for (const auto& line : o.headers)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    f.rc = curl_easy_perform(h.get());
    curl_slist_free_all(headers);
    f.error = err;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_getinfo(h.get(), CURLINFO_SSL_VERIFYRESULT, &f.verify);
    curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &f.contentLength);
    return f;
}

Fetched PostJson(const std::string& url, std::string body, std::string method = "POST") {
    FetchOptions o;
    o.method = std::move(method);
    o.body = std::move(body);
    o.headers = {"Content-Type: application/json"};
    return Fetch(url, o);
}

// Decodes the answer as the center's envelope; a decode failure is recorded but the envelope is
// still returned, so the test goes on.
model::QorResponse EnvelopeOf(const Fetched& f) {
    model::QorResponse env;
    auto s = model::Decode(f.body, env);
    EXPECT_TRUE(s) << (s ? "" : s.error().text) << " in " << f.body;
    return env;
}

PublishedPackage Package(int64_t id, std::string name, std::string version, std::string content) {
    PublishedPackage p;
    p.info = MakeApp(id, std::move(name), std::move(version));
    p.content = std::move(content);
    return p;
}

// Every test here starts from libdemo 0.9 and demo in two versions, 1.0 and 1.10; only 1.10, at
// 200,000 bytes, depends on libdemo.
class FakeCenterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(center.Started()) << center.Started().error().text;
        auto lib = Package(2, "libdemo", "0.9", "lib bytes");
        auto v1 = Package(1, "demo", "1.0", "demo one");
        auto v2 = Package(1, "demo", "1.10", std::string(200000, 'x'));
        v2.info.DependsApps = std::vector{DependencyOn(lib.info)};
        center.Publish(lib);
        center.Publish(v1);
        center.Publish(v2);
    }
    FakeCenter center;
};

TEST_F(FakeCenterTest, CatalogueTravelsAsCacheZip) {
    EXPECT_EQ(center.BaseUrl().rfind("https://pkgcenter.test:", 0), 0u) << center.BaseUrl();

    auto ping = Fetch(center.BaseUrl());
    EXPECT_EQ(ping.rc, CURLE_OK) << ping.error;
    EXPECT_EQ(ping.status, 200);

    auto update =
        EnvelopeOf(PostJson(center.BaseUrl() + kCacheUpdatePath, R"({"currentQorVersion":"2.1.0.7"})"));
    EXPECT_EQ(update.Code, 200);
    EXPECT_EQ(update.Message, "Success");
    EXPECT_EQ(update.Data, "\"" + center.CacheZipUrl() + "\"");

    center.SetCacheUpdateMessage("Partially updated");
    EXPECT_EQ(EnvelopeOf(PostJson(center.BaseUrl() + kCacheUpdatePath, "{}")).Message, "Partially updated");

    // Extra entries follow the catalogue in the archive, as the two entries checked below show.
    center.AddArchiveEntry("icons/demo.png", "png");
    auto zip = Fetch(center.CacheZipUrl());
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.contentLength, static_cast<curl_off_t>(zip.body.size()));
    auto entries = ReadZip(zip.body);
    ASSERT_TRUE(entries) << entries.error().text;
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "appcenter.json");
    EXPECT_EQ((*entries)[1].name, "icons/demo.png");
    EXPECT_EQ((*entries)[1].content, "png");
    model::CacheFileStruct catalogue;
    ASSERT_TRUE(model::Decode((*entries)[0].content, catalogue));
    EXPECT_EQ(catalogue.Origin, center.BaseUrl());
    ASSERT_TRUE(catalogue.Apps);
    // Three published packages make two apps: the two versions of demo collapse into one entry,
    // and no entry carries a file URL.
    ASSERT_EQ(catalogue.Apps->size(), 2u);
    for (const auto& app : *catalogue.Apps) {
        EXPECT_EQ(app.AppUrl, "");
        if (app.Package == "demo") {
            EXPECT_EQ(app.AppVersion, "1.10");  // newest, compared by number
        }
    }

    // The archive is replaced by these bytes verbatim, so clients can be shown a broken one.
    center.SetArchiveBytes("not a zip");
    EXPECT_EQ(Fetch(center.CacheZipUrl()).body, "not a zip");
}

// An empty expectVersion answers the newest version and a known one that version; an unknown
// version gets code 400 and an unknown package code 404, each refusal carrying its message.
TEST_F(FakeCenterTest, DownloadAnswersThePublishedVersion) {
    struct Case {
        std::string request;
        int64_t code;
        std::string version;  // of the answer, or its message when refused
    };
    const Case cases[] = {
        {R"({"packageName":"demo","expectVersion":""})", 200, "1.10"},
        {R"({"packageName":"demo","expectVersion":"1.0"})", 200, "1.0"},
        {R"({"packageName":"demo","expectVersion":"3.0"})", 400, kNoSuchVersion},
        {R"({"packageName":"nosuch"})", 404, kNoSuchPackage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto env = EnvelopeOf(PostJson(center.BaseUrl() + kDownloadPath, c.request));
        EXPECT_EQ(env.Code, c.code);
        if (c.code != 200) {
            EXPECT_EQ(env.Message, c.version);
            continue;
        }
        model::AppInfoStruct info;
        ASSERT_TRUE(model::Decode(env.Data, info)) << env.Data;
        EXPECT_EQ(info.AppVersion, c.version);
        // The file URL is the base URL, /files/packages/, then name_version.deb, for example
        // demo_1.10.deb.
        EXPECT_EQ(info.AppUrl, center.BaseUrl() + "/files/packages/demo_" + c.version + ".deb");
    }

    // Without expectVersion the answer is the newest, 1.10, with its one dependency.
    auto env = EnvelopeOf(PostJson(center.BaseUrl() + kDownloadPath, R"({"packageName":"demo"})"));
    model::AppInfoStruct info;
    ASSERT_TRUE(model::Decode(env.Data, info));
    ASSERT_TRUE(info.DependsApps);
    ASSERT_EQ(info.DependsApps->size(), 1u);
    EXPECT_EQ((*info.DependsApps)[0].Package, "libdemo");
    EXPECT_EQ((*info.DependsApps)[0].AppVersion, "0.9");

    auto file = Fetch(info.AppUrl);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, std::string(200000, 'x'));
    EXPECT_EQ(file.contentLength, 200000);

    // Chunked files carry no Content-Length, so libcurl reports -1 while the body still comes
    // whole.
    center.SetFilesChunked(true);
    file = Fetch(info.AppUrl);
    EXPECT_EQ(file.body, std::string(200000, 'x'));
    EXPECT_EQ(file.contentLength, -1);  // no Content-Length

    EXPECT_EQ(Fetch(center.PackageUrl("missing.deb")).status, 404);
}

// Only demo is listed: 1.9 against 1.10 compares 9 < 10 by number, though as text "1.9" would sort
// after "1.10". libdemo is already at 0.9 and other is not published, so both are left out.
TEST_F(FakeCenterTest, UpgradeListAndDownloadRecords) {
    auto env = EnvelopeOf(PostJson(
        center.BaseUrl() + kUpdateListPath,
        R"({"appInfos":[{"packageName":"demo","packageVersion":"1.9"},{"packageName":"libdemo","packageVersion":"0.9"},)"
        R"({"packageName":"other","packageVersion":"1.0"}]})"));
    EXPECT_EQ(env.Code, 200);
    EXPECT_EQ(env.Data, R"([{"packageName":"demo","currentAppVersion":"1.9","upgradeAppVersion":"1.10"}])");

    // SetAnswer replaces the data of later answers on that method and path.
    center.SetAnswer("POST", kUpdateListPath, {.data = "null"});
    EXPECT_EQ(EnvelopeOf(PostJson(center.BaseUrl() + kUpdateListPath, "{}")).Data, "null");

    EXPECT_EQ(EnvelopeOf(PostJson(center.BaseUrl() + kDownloadRecordPath, "{}")).Data, "1");
    EXPECT_EQ(EnvelopeOf(PostJson(center.BaseUrl() + kDownloadRecordPath, "{}")).Data, "2");
    EXPECT_EQ(
        EnvelopeOf(PostJson(center.BaseUrl() + kDownloadRecordPath, R"({"id":2,"status":1})", "PUT")).Code,
        200);
    // Answers set this way are sent verbatim, even where a number is expected, which the download
    // tests rely on.
    center.SetAnswer("POST", kDownloadRecordPath, {.data = R"({"id":42})"});
    EXPECT_EQ(EnvelopeOf(PostJson(center.BaseUrl() + kDownloadRecordPath, "{}")).Data, R"({"id":42})");

    // An HTTP error status around an envelope that says success.
    center.SetAnswer("POST", kDownloadPath, {.httpStatus = 500, .data = "{}"});
    auto wrapped = PostJson(center.BaseUrl() + kDownloadPath, "{}");
    EXPECT_EQ(wrapped.status, 500);
    EXPECT_EQ(EnvelopeOf(wrapped).Code, 200);
}

// WaitFor blocks until a matching request is logged; the match is on the path alone, while target
// keeps the query string.
TEST_F(FakeCenterTest, RequestLogRecordsHeadersAndBodies) {
    std::thread later([&] {
        FetchOptions o;
        o.method = "POST";
        o.body = R"({"packageName":"demo"})";
        o.headers = {"Content-Type: application/json", "X-Request-Id: 0f4c2a8e-1d2b-4c3d-8e9f-0123456789ab"};
        Fetch(center.BaseUrl() + kDownloadPath + "?trace=1", o);
    });
    auto seen = center.Log().WaitFor("POST", kDownloadPath);
    later.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, std::string(kDownloadPath) + "?trace=1");
    EXPECT_EQ(seen->Header("x-request-id"), "0f4c2a8e-1d2b-4c3d-8e9f-0123456789ab");
    EXPECT_EQ(seen->Header("Content-Type"), "application/json");
    EXPECT_EQ(seen->body, R"({"packageName":"demo"})");
    EXPECT_FALSE(seen->HasHeader("X-Missing"));
    EXPECT_FALSE(seen->HasHeader("REMOTE_ADDR"));  // the server's own notes are no request headers

    Fetch(center.BaseUrl() + "/x");
    // The log keeps every request in arrival order with nondecreasing times, here the POST and
    // then the GET.
    auto all = center.Log().All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_LE(all[0].time, all[1].time);
    EXPECT_EQ(center.Log().Count("GET", "/x"), 1u);
}

// Each fault replaces the normal answer for the file: an error status with its text, the standard
// not-found page, bad JSON, a close before any answer, and a close after 3 of the 9 announced
// bytes, which libcurl reports as a partial file.
TEST_F(FakeCenterTest, FaultsReplaceTheAnswer) {
    struct Case {
        const char* name;
        Fault fault;
        CURLcode rc;
        long status;
        std::string body;
    };
    const std::string file = center.PackageUrl("libdemo_0.9.deb");
    const Case cases[] = {
        {"status", Fault::HttpStatus(502, "bad gateway"), CURLE_OK, 502, "bad gateway"},
        {"not found", Fault::NotFound(), CURLE_OK, 404, "404 page not found\n"},
        {"bad json", Fault::BadJson(), CURLE_OK, 200, Fault::BadJson().body},
        {"drop before answering", Fault::Drop(), CURLE_RECV_ERROR, 0, ""},
        {"drop mid-body", Fault::Drop(3), CURLE_PARTIAL_FILE, 200, "lib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each round, so only the case's own fault applies.
        center.ClearFaults();
        center.SetFault("GET", "/files/packages/libdemo_0.9.deb", c.fault);
        auto got = Fetch(file);
        // A connection closed under TLS reads as a receive error, or as nothing at all.
        if (c.rc == CURLE_RECV_ERROR) {
            EXPECT_TRUE(got.rc == CURLE_RECV_ERROR || got.rc == CURLE_GOT_NOTHING ||
                        got.rc == CURLE_SSL_CONNECT_ERROR)
                << got.rc << " " << got.error;
        } else {
            EXPECT_EQ(got.rc, c.rc) << got.error;
        }
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
    }

    // A fault for a number of requests, then the normal answer again.
    center.ClearFaults();
    // Empty method and path match any request; Times(1) makes the fault apply to one request,
    // after which the file is served again.
    center.SetFault("", "", Fault::NotFound().Times(1));
    EXPECT_EQ(Fetch(file).status, 404);
    EXPECT_EQ(Fetch(file).body, "lib bytes");
}

TEST_F(FakeCenterTest, RangesResetsTricklesAndRedirects) {
    const std::string file = center.PackageUrl("demo_1.10.deb");
    const std::string path = "/files/packages/demo_1.10.deb";
    const std::string whole(200000, 'x');
    FetchOptions ranged;
    ranged.headers = {"Range: bytes=150000-"};

    // A range is answered with its part, also past a fault's break, at the body's own offsets.
    auto part = Fetch(file, ranged);
    // Bytes from 150000 to the end of 200000 make 50000.
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body.size(), 50000u);
    // The drop counts offsets in the whole body: the range starts at 150000, so 180000 - 150000 =
    // 30000 bytes arrive before the break.
    center.SetFault("GET", path, Fault::Drop(180000));
    part = Fetch(file, ranged);
    EXPECT_EQ(part.rc, CURLE_PARTIAL_FILE) << part.error;
    EXPECT_EQ(part.body.size(), 30000u);
    center.ClearFaults();
    // Unless the server is one that ignores ranges.
    center.SetRangesHonoured(false);
    part = Fetch(file, ranged);
    EXPECT_EQ(part.status, 200);
    EXPECT_EQ(part.body, whole);
    center.SetRangesHonoured(true);

    // A reset breaks the transfer off as a drop does, with an error rather than an end.
    center.SetFault("GET", path, Fault::Reset(1000));
    auto reset = Fetch(file);
    EXPECT_NE(reset.rc, CURLE_OK);
    EXPECT_EQ(reset.status, 200);
    EXPECT_LT(reset.body.size(), whole.size());
    center.ClearFaults();

    // A trickle sends the first bytes at once, then one at a time.
    center.SetFault("GET", "/files/packages/libdemo_0.9.deb",
                    Fault::Trickle(std::chrono::milliseconds(20), 4));
    auto slow = Fetch(center.PackageUrl("libdemo_0.9.deb"));
    EXPECT_EQ(slow.rc, CURLE_OK) << slow.error;
    EXPECT_EQ(slow.body, "lib bytes");
    center.ClearFaults();

    // Fetch never asks libcurl to follow redirects, so the 307 itself is what the test sees.
    FetchOptions noFollow;
    center.SetFault("GET", path, Fault::Redirect("http://elsewhere.test/x", 307));
    auto moved = Fetch(file, noFollow);
    EXPECT_EQ(moved.status, 307);
}

// The listener accepts connections and never answers, so a client must time out; here libcurl
// gives up after 500 ms.
TEST(SilentListenerTest, AcceptsAndNeverAnswers) {
    SilentListener silent;
    ASSERT_TRUE(silent.Started());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    curl_easy_setopt(h.get(), CURLOPT_URL, (silent.Url("http") + "/").c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 500L);
    EXPECT_EQ(curl_easy_perform(h.get()), CURLE_OPERATION_TIMEDOUT);
    long port = 0;
    // A nonzero local port shows the connection was made, so the timeout came from the missing
    // answer.
    curl_easy_getinfo(h.get(), CURLINFO_LOCAL_PORT, &port);
    EXPECT_NE(port, 0) << "the connection stands; only the answer never comes";
}

TEST_F(FakeCenterTest, StalledAnswerWaitsForRelease) {
    const std::string url = center.PackageUrl("demo_1.10.deb");
    // Stall(1000) sends the first 1000 bytes of the file and then holds the rest until Release.
    center.SetFault("GET", "/files/packages/demo_1.10.deb", Fault::Stall(1000));
    std::atomic<size_t> received{0};
    std::atomic<bool> done{false};
    Fetched got;
    // The client runs on its own thread because Fetch blocks until the stall is released; Collect
    // updates received as bytes come in.
    std::thread client([&] {
        FetchOptions o;
        o.progress = &received;
        got = Fetch(url, o);
        done = true;
    });
    ASSERT_TRUE(center.WaitForStalled(1));
    // The first 1000 bytes arrive; nothing more until the release.
    for (int i = 0; i < 2000 && received < 1000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The poll above waits at most 2000 x 5 ms = 10 s for the first 1000 bytes.
    EXPECT_EQ(received.load(), 1000u);
    EXPECT_FALSE(done);
    center.Release();
    // Once Release returns, what it let go is no longer counted as stalled: a WaitForStalled right
    // after it waits for a new stall.
    EXPECT_FALSE(center.WaitForStalled(1, std::chrono::milliseconds(0)));
    client.join();
    EXPECT_EQ(got.rc, CURLE_OK) << got.error;
    EXPECT_EQ(got.body.size(), 200000u);

    // Held before any answer: the request is logged, the answer comes after the release.
    center.SetFault("POST", kDownloadRecordPath, Fault::Stall());
    client = std::thread([&] { got = PostJson(center.BaseUrl() + kDownloadRecordPath, "{}"); });
    ASSERT_TRUE(center.WaitForStalled(1));
    EXPECT_EQ(center.Log().Count("POST", kDownloadRecordPath), 1u);
    center.Release();
    client.join();
    EXPECT_EQ(EnvelopeOf(got).Data, "1");
}

// Destroying the center with a request held in a stall must end that request with an error, not
// hang the test.
TEST(FakeCenterStop, StopsWithAStalledRequestInFlight) {
    Fetched got;
    std::thread client;
    {
        FakeCenter center;
        ASSERT_TRUE(center.Started());
        center.SetFault("POST", kDownloadPath, Fault::Stall());
        // The URL is copied into the thread, because the center is destroyed while the thread
        // still runs.
        client = std::thread([&, url = center.BaseUrl() + kDownloadPath] { got = PostJson(url, "{}"); });
        ASSERT_TRUE(center.WaitForStalled(1));
    }  // the destructor must not wait for a release
    client.join();
    EXPECT_NE(got.rc, CURLE_OK);
}

// Each certificate kind is served in turn, and the client's libcurl code, X.509 verification
// result and error text are checked against it.
TEST(FakeCenterCerts, EachKindFailsVerificationItsOwnWay) {
    struct Case {
        CertKind kind;
        std::string bind;
        CURLcode rc;
        std::vector<long> verify;  // acceptable X.509 results; empty for any
        std::string text;          // part of curl's error text
    };
    const Case cases[] = {
        {CertKind::Good, "127.0.0.1", CURLE_OK, {0}, ""},
        {CertKind::Good, "::1", CURLE_OK, {0}, ""},
        {CertKind::Expired, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, {10}, ""},
        {CertKind::NotYetValid, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, {9}, ""},
        {CertKind::UnknownCa, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, {2, 18, 19, 20, 21}, ""},
        // The chain is fine; curl's own name check fails, with no X.509 code of its own.
        {CertKind::WrongHost, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, {}, "subject name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(CertKindName(c.kind)) + " on " + c.bind);
        CenterOptions o;
        o.cert = c.kind;
        o.bindAddress = c.bind;
        // For the IPv6 bind the host name is the address too, so the base URL names it.
        if (c.bind == "::1")
            o.hostName = "::1";
        FakeCenter center(o);
        ASSERT_TRUE(center.Started()) << center.Started().error().text;
        auto got = Fetch(center.BaseUrl() + "/");
        EXPECT_EQ(got.rc, c.rc) << got.error;
        // An empty list accepts any verification result, as for the wrong host, where the chain
        // itself passes.
        if (!c.verify.empty()) {
            EXPECT_NE(std::find(c.verify.begin(), c.verify.end(), got.verify), c.verify.end()) << got.verify;
        }
        // An empty text matches any error, since find of an empty string returns 0.
        EXPECT_NE(got.error.find(c.text), std::string::npos) << got.error;
    }
}

// With systemTrust Fetch sets no CA file, so libcurl uses its default trust, and the fetch passes
// only because InstallTestCa put the test authority there.
TEST(FakeCenterCerts, InstalledAuthorityIsTheSystemTrust) {
    FakeCenter center;
    ASSERT_TRUE(center.Started());
    ASSERT_TRUE(InstallTestCa());
    FetchOptions o;
    o.systemTrust = true;
    auto got = Fetch(center.BaseUrl() + "/", o);
    EXPECT_EQ(got.rc, CURLE_OK) << got.error;
}

TEST(FakeCenterPlain, ServesHttpToo) {
    CenterOptions o;
    o.tls = false;
    FakeCenter center(o);
    ASSERT_TRUE(center.Started());
    // With TLS off the base URL uses plain http with the same host name, and the record endpoint
    // answers as it does over TLS.
    EXPECT_EQ(center.BaseUrl().rfind("http://pkgcenter.test:", 0), 0u);
    EXPECT_EQ(EnvelopeOf(PostJson(center.BaseUrl() + kDownloadRecordPath, "{}")).Data, "1");
}

// The fake application service listens on a fixed local port, answers each hook call with a code
// and message, 200 and ok until SetAnswer changes them, and keeps every body it receives in order.
TEST(FakeAppService, RecordsCallbacksAndAnswers) {
    FakeAppService service;
    ASSERT_TRUE(service.Started()) << service.Started().error().text;
    EXPECT_EQ(service.BaseUrl(), "http://127.0.0.1:8000");
    const std::string body = R"({"action":"install","package":"demo","reason":"SUCCESS","success":true})";

    auto got = PostJson(service.BaseUrl() + kPkgHookPath, body);
    EXPECT_EQ(got.body, R"({"code":200,"message":"ok"})");
    service.SetAnswer(500, "busy");
    EXPECT_EQ(PostJson(service.BaseUrl() + kPkgHookPath, "{}").body, R"({"code":500,"message":"busy"})");

    // WaitForCallback(1) gives the first body received; asking for a third when only two came
    // times out after 50 ms and gives false.
    EXPECT_EQ(service.WaitForCallback(1), body);
    EXPECT_EQ(service.Callbacks(), (std::vector<std::string>{body, "{}"}));
    EXPECT_FALSE(service.WaitForCallback(3, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace qor::test
