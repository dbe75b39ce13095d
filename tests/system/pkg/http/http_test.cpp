// The shared client against the fake package center over real TLS on loopback.
#include "internal/pkg/http/http.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/pkg/http/callback.h"
#include "internal/pkg/http/ip.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "tests/support/capture.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

// The advice SendPostReqeust returns as its error whenever the sending itself fails, whatever the
// cause. The cause is only printed, so the tests below compare the returned text against this one
// constant and check the printed line on its own.
constexpr const char* kNotAvailable =
    "The possible reason may be qor source is not available, please try to run qor-pkg update. \n";

// Builds the answer the fake center gives. The HTTP status and the envelope's own code are set
// apart so a test can make them disagree; data defaults to the JSON literal null.
Envelope Answer(int httpStatus, int64_t code, std::string message, std::string data = "null") {
    Envelope e;
    e.httpStatus = httpStatus;
    e.code = code;
    e.message = std::move(message);
    e.data = std::move(data);
    return e;
}

// Every test first installs the test CA, so the client trusts a center that has the good
// certificate; if that fails the test stops before any request.
class HttpTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(InstallTestCa()); }
};

// Three posts of one request. Each body is the model encoded with its JSON field names, sent as
// application/json. Each X-Request-Id is 36 characters with '4' at index 14, as in the text form
// of a version-4 UUID. The set of ids must hold three, so no id is reused.
TEST_F(HttpTest, PostSendsJsonWithAFreshRequestIdEachTime) {
    FakeCenter center;
    ASSERT_TRUE(center.Started());
    center.SetAnswer("POST", "/x", Answer(200, 200, "Success", R"({"a":1})"));
    model::UpdateCacheRequest request;
    request.CurrentQorVersion = "2.0.0.0";
    request.Platform = "any-any-any";
    for (int i = 0; i < 3; ++i) {
        auto r = http::SendPostReqeust(request, center.BaseUrl() + "/x");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->Data, R"({"a":1})");
    }
    // The center logs every request it receives; Matching filters the log by method and path, so
    // three sends must leave exactly three entries.
    auto seen = center.Log().Matching("POST", "/x");
    ASSERT_EQ(seen.size(), 3u);
    std::set<std::string> ids;
    for (const auto& req : seen) {
        EXPECT_EQ(req.body, R"({"currentQorVersion":"2.0.0.0","platform":"any-any-any"})");
        EXPECT_EQ(req.Header("Content-Type"), "application/json");
        std::string id = req.Header("X-Request-Id");
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

// A 500 carrying code 200 succeeds. A 200 carrying code 404 fails, and its error is the server's
// own message. POST and PUT each print one "Error code is …" line, so two identical lines are
// expected.
TEST_F(HttpTest, TheEnvelopeDecidesNotTheHttpStatus) {
    FakeCenter center;
    ASSERT_TRUE(center.Started());
    // An error status with a good envelope is a success...
    center.SetAnswer("POST", "/ok", Answer(500, 200, "Success"));
    // ...and a good status with a failing code is a failure, told in the server's words.
    center.SetAnswer("POST", "/no", Answer(200, 404, "App not found."));
    center.SetAnswer("PUT", "/no", Answer(200, 404, "App not found."));
    // The capture is held by pointer so that reset() can end it once the three sends are done and
    // the text is taken, before any expectation is checked.
    auto out = std::make_unique<StdoutCapture>();
    auto ok = http::SendPostReqeust(std::string_view("{}"), center.BaseUrl() + "/ok");
    auto post = http::SendPostReqeust(std::string_view("{}"), center.BaseUrl() + "/no");
    auto put = http::SendPutReqeust(std::string_view("{}"), center.BaseUrl() + "/no");
    std::string text = out->Text();
    out.reset();
    EXPECT_TRUE(ok) << ok.error().text;
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().text, "App not found.");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().text, "App not found.");
    EXPECT_EQ(text,
              "Error code is 404, and error message is \"App not found.\"\n"
              "Error code is 404, and error message is \"App not found.\"\n");
}

// An HTML page in place of an envelope fails with kNotAvailable. The printed text must open with
// the fixed failure line and a bracket and close with "]\n \n"; the cause between them is not
// checked.
TEST_F(HttpTest, AnAnswerThatIsNoEnvelopeFailsTheRequest) {
    FakeCenter center;
    ASSERT_TRUE(center.Started());
    center.SetFault("POST", "/html", Fault::Html());
    StdoutCapture out;
    auto r = http::SendPostReqeust(std::string_view("{}"), center.BaseUrl() + "/html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kNotAvailable);
    std::string text = out.Text();
    EXPECT_TRUE(text.starts_with("Sending request failed, error details: \n[")) << text;
    EXPECT_TRUE(text.ends_with("]\n \n")) << text;
}

// Each kind of bad certificate has its own message. POST prints it inside brackets and returns
// kNotAvailable, while PUT returns the message itself. The center's log must stay empty, so no
// request may be read once the certificate check fails.
TEST_F(HttpTest, CertificateFailuresReadAsTheirCause) {
    struct Case {
        CertKind kind;
        std::string message;
    };
    const Case cases[] = {
        {CertKind::UnknownCa,
         "TLS certificate error: unknown certificate authority. Please verify the CA chain or system time."},
        {CertKind::WrongHost,
         "TLS certificate error: hostname mismatch. Please check the server certificate or the requested "
         "URL."},
        {CertKind::Expired,
         "TLS certificate error: certificate has expired. Please renew the certificate or adjust the system "
         "time."},
        {CertKind::NotYetValid,
         "TLS certificate error: certificate is not yet valid. Please check and correct your system clock."},
    };
    for (const Case& c : cases) {
        CenterOptions options;
        options.cert = c.kind;
        // A fresh center for each case, since the certificate kind is fixed when the center is
        // built.
        FakeCenter center(options);
        ASSERT_TRUE(center.Started());
        std::string url = center.BaseUrl() + "/api/v1/download_record";
        StdoutCapture out;
        auto r = http::SendPostReqeust(std::string_view("{}"), url);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, kNotAvailable);
        EXPECT_EQ(out.Text(), "Sending request failed, error details: \n[" + c.message + "]\n \n")
            << CertKindName(c.kind);
        // PUT hands the mapped error itself to its caller.
        auto put = http::SendPutReqeust(std::string_view("{}"), url);
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().text, c.message);
        EXPECT_EQ(center.Log().All().size(), 0u) << "nothing may reach a server that is not trusted";
    }
}

// The URL names a port that the just-destroyed center held, so the connection is refused. The
// error must start with "Network error: Post "<url>": " and carry some cause after it; the wording
// of the cause is not checked.
TEST_F(HttpTest, ARefusedConnectionIsANetworkError) {
    std::string url;
    {
        FakeCenter center;  // a port that was just free and is closed again
        url = center.BaseUrl() + "/api/v1/app/download";
    }
    auto r = http::SendRequest("POST", url, "application/json", "{}");
    ASSERT_FALSE(r);
    std::string prefix = "Network error: Post \"" + url + "\": ";
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
    EXPECT_GT(r.error().text.size(), prefix.size());
}

// An address the request cannot go to fails like any other sending: as a network error.
TEST_F(HttpTest, AnAddressThatCannotBeUsedIsANetworkError) {
    // Another scheme, an empty origin, a malformed host.
    for (const std::string url : {"ftp://127.0.0.1:1/api/v1/app/download", "/api/v1/app/download",
                                  "http://[::1/api/v1/app/download"}) {
        // A URL with another scheme, with no origin, or with a malformed host fails inside
        // SendRequest with the same prefix as a refused connection.
        auto r = http::SendRequest("POST", url, "application/json", "{}");
        ASSERT_FALSE(r) << url;
        const std::string prefix = "Network error: Post \"" + url + "\": ";
        EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
        EXPECT_GT(r.error().text.size(), prefix.size()) << url;

        // A POST to the center shows it in its failure line, and gives its own advice.
        StdoutCapture out;
        // The bracketed detail that SendPostReqeust prints must equal the SendRequest error
        // exactly, so both report a bad address the same way.
        auto post = http::SendPostReqeust(std::string_view("{}"), url);
        const std::string shown = out.Take();
        ASSERT_FALSE(post);
        EXPECT_EQ(shown, "Sending request failed, error details: \n[" + r.error().text + "]\n \n");
    }
}

// Both the plain and the chunked transfer of 3,000,000 bytes must call onResponse before any data
// arrives, which is why the body is still empty inside it. The length is the Content-Length, or -1
// when chunked. onData appends every chunk, and the two must rebuild the content exactly.
TEST_F(HttpTest, StreamedGetSeesTheStatusBeforeTheBody) {
    FakeCenter center;
    ASSERT_TRUE(center.Started());
    std::string content(3'000'000, 'x');
    center.ServeFile("/files/big.bin", content);
    for (bool chunked : {false, true}) {
        center.SetFilesChunked(chunked);
        long status = 0;
        int64_t length = 0;
        std::string body;
        http::Download d;
        d.onResponse = [&](long s, int64_t len) {
            EXPECT_TRUE(body.empty());
            status = s;
            length = len;
            return true;
        };
        d.onData = [&](std::string_view chunk) -> Status {
            body.append(chunk);
            return {};
        };
        ASSERT_TRUE(http::Get(center.BaseUrl() + "/files/big.bin", d));
        EXPECT_EQ(status, 200);
        EXPECT_EQ(length, chunked ? -1 : 3'000'000);
        EXPECT_EQ(body, content);
    }
    // A refused answer stops before any body is taken.
    center.SetFault("GET", "/files/missing", Fault::NotFound());
    long status = 0;
    http::Download d;
    d.onResponse = [&](long s, int64_t) {
        status = s;
        return false;
    };
    d.onData = [&](std::string_view) -> Status { return Fail("no body expected"); };
    // onResponse returning false ends the transfer without an error. Get still succeeds, and
    // onData, which would fail, is never called.
    EXPECT_TRUE(http::Get(center.BaseUrl() + "/files/missing", d));
    EXPECT_EQ(status, 404);
}

// Two one-shot faults, a drop and a reset, give three requests in all. The bytes collected must
// equal the content exactly, so each resumed request must start at the byte where the last one
// stopped, with nothing sent twice or skipped. onRestart clears what was collected and counts the
// restarts.
TEST_F(HttpTest, ABrokenGetIsTakenUpAtTheRightByteOnly) {
    FakeCenter center;
    ASSERT_TRUE(center.Started());
    const std::string content = Incompressible(200000, 7);
    center.ServeFile("/f", content);
    const std::string url = center.BaseUrl() + "/f";
    std::string got;
    int restarts = 0;
    http::Download d;
    d.onResponse = [](long status, int64_t) { return status == 200; };
    d.onData = [&](std::string_view chunk) {
        got.append(chunk);
        return Status{};
    };
    d.onRestart = [&] {
        ++restarts;
        got.clear();
        return Status{};
    };

    // A reset and an early end: every byte is handed over once.
    center.SetFault("GET", "/f", Fault::Drop(150000).Times(1));
    center.SetFault("GET", "/f", Fault::Reset(5000).Times(1));
    ASSERT_TRUE(http::Get(url, d));
    EXPECT_EQ(got, content);
    EXPECT_EQ(center.Log().Count("GET", "/f"), 3u);

    // An answer to the range request that is not the rest of the same file is refused.
    got.clear();
    center.ClearFaults();
    // The range setting stays off for the rest of the test, since ClearFaults does not reset it.
    center.SetRangesHonoured(false);  // the 206 goes out as it is, without a Content-Range
    center.SetFault("GET", "/f", Fault::HttpStatus(206, "junk").Times(1));
    center.SetFault("GET", "/f", Fault::Drop(1000).Times(1));
    // After the first 1000 bytes, the resumed request gets a 206 with body "junk" and no
    // Content-Range. Get fails and names the empty header. The 1000 bytes stay as they were and
    // onRestart is not called, as the final count of one shows.
    auto st = http::Get(url, d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text,
              "Get \"" + url + "\": the server took the transfer up at another byte (Content-Range \"\")");
    EXPECT_EQ(got.size(), 1000u);

    // A server that ignores ranges starts over once, from nothing.
    got.clear();
    center.ClearFaults();
    center.SetFault("GET", "/f", Fault::Drop(9000).Times(1));
    // With ranges ignored, the retry after 9000 bytes brings the whole file back. The client must
    // call onRestart once to discard the partial bytes, then collect the content from its start.
    ASSERT_TRUE(http::Get(url, d));
    EXPECT_EQ(got, content);
    EXPECT_EQ(restarts, 1);
}

// With no outbound address, DoCallback posts its JSON to the local service. The field order is
// fixed, log is empty, and package_json_path is empty when no path is passed. ForgetOutcome
// follows every call, since each call stands for a separate command.
TEST_F(HttpTest, CallbackReachesTheLocalServiceWhenThereIsNoRouteOut) {
    // The sandbox has loopback only: no outbound interface, so the service is asked on 127.0.0.1.
    EXPECT_FALSE(http::GetOutBoundIP());
    FakeAppService service;
    ASSERT_TRUE(service.Started());
    // Each call stands for one command's outcome.
    ASSERT_TRUE(http::DoCallback("install", "demo", "SUCCESS", true,
                                 std::string("/usr/share/qor-applications/demo.json")));
    interrupt::ForgetOutcome();
    ASSERT_TRUE(http::DoCallback("remove", "demo", "FAILED", false));
    interrupt::ForgetOutcome();
    auto calls = service.Callbacks();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], R"({"action":"install","package":"demo","reason":"SUCCESS","success":true,"log":"",)"
                        R"("package_json_path":"/usr/share/qor-applications/demo.json"})");
    EXPECT_EQ(calls[1], R"({"action":"remove","package":"demo","reason":"FAILED","success":false,"log":"",)"
                        R"("package_json_path":""})");

    service.SetAnswer(500, "busy");
    // A 500 answer from the service fails the callback, and the error is the service's reply text,
    // "busy".
    auto r = http::DoCallback("install", "demo", "FAILED", false);
    interrupt::ForgetOutcome();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "busy");
}

TEST_F(HttpTest, CallbackWithTheServiceDownFails) {
    // No FakeAppService is running in this test, so nothing answers on the callback port.
    auto r = http::DoCallback("install", "demo", "USER_CANCELLED", false);
    ASSERT_FALSE(r);
    // With no route out the request goes to this machine; the address reads as formed, with no host.
    EXPECT_TRUE(r.error().text.starts_with("Network error: Post \"http://:8000/api/app/pkghook\": "))
        << r.error().text;
}

}  // namespace
}  // namespace qor::test
