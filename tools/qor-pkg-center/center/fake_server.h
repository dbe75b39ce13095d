// What the fake package center and the fake application service share: an HTTP or HTTPS server on
// loopback in its own threads, a request log, and faults a test can program per method and path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/error/error.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/request_log.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qor::test {

// A programmed misbehaviour of one endpoint.
struct Fault {
    enum class Kind {
        Status,   // answer this status and raw body instead of the normal answer
        Stall,    // hold the answer until Release() or the server stops
        Drop,     // close the connection
        Reset,    // reset the connection (the peer sees ECONNRESET rather than an end)
        Trickle,  // send the body one byte every `every`
    };
    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    std::string contentType = "text/plain";
    std::string location;  // Status: sent as the Location header when set
    // Stall, Drop and Reset: -1 acts before anything is answered; n >= 0 sends the status, the
    // headers and the first n bytes of the normal body first (a transfer that breaks off, or hangs,
    // mid-way). Trickle: the first n bytes go at once.
    int64_t afterBytes = -1;
    std::chrono::milliseconds every{0};  // Trickle
    int times = -1;                      // how many requests it hits; -1 for all
    // Trickle: the connection is dropped once this many bytes of the answer at hand are out, wherever
    // in the body it started (a center that gives each request a little and hangs up); -1 for never.
    int64_t dropAfter = -1;

    static Fault HttpStatus(int status, std::string body, std::string contentType = "text/plain");
    static Fault NotFound();
    static Fault BadJson();  // status 200, a body that is cut-off JSON
    static Fault Html();     // status 200, an HTML page
    static Fault Stall(int64_t afterBytes = -1);
    static Fault Drop(int64_t afterBytes = -1);
    static Fault Reset(int64_t afterBytes = -1);
    static Fault Trickle(std::chrono::milliseconds every, int64_t afterBytes = 0);
    // Status `status` (a redirect) with the Location header.
    static Fault Redirect(std::string location, int status = 302);
    Fault& Times(int n) {
        times = n;
        return *this;
    }
    Fault& ThenDrop(int64_t n) {
        dropAfter = n;
        return *this;
    }
};

// The normal answer of an endpoint.
struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
    bool chunked = false;  // no Content-Length, chunked transfer encoding
    std::vector<std::pair<std::string, std::string>> headers;

    static Reply Text(int status, std::string text, std::string contentType = "text/plain");
};

struct ServerOptions {
    bool tls = true;
    CertKind cert = CertKind::Good;
    KeyPair customCert;                     // used instead of `cert` when certPem is set
    std::string bindAddress = "127.0.0.1";  // or "::1"
    int port = 0;                           // 0: an ephemeral port
    std::string hostName;                   // host part of BaseUrl(); bindAddress when empty
    // false: one request per connection, so a client never reuses one (and never asks again on its
    // own when a reused connection dies unanswered, as libcurl does).
    bool keepAlive = true;
    // Called once per answered request with a one-line summary (for a human's log).
    std::function<void(const std::string& line)> accessLog;
    // The summary ends with the request's body (its control characters shown as "?").
    bool logBodies = false;
};

class FakeServer {
  public:
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    virtual ~FakeServer();

    // Why the server is not running, when it failed to start.
    [[nodiscard]] Status Started() const;
    int Port() const { return port_; }
    // "https://pkgcenter.test:PORT", with no trailing "/".
    std::string BaseUrl() const { return base_; }

    const RequestLog& Log() const { return log_; }
    void ClearLog() { log_.Clear(); }

    // Faults by method and path; an empty method or path matches all. The newest matching fault wins.
    void SetFault(std::string method, std::string path, Fault fault);
    void ClearFaults();

    // Whether Range requests get their part (206) or, as some servers do, the whole body (200).
    void SetRangesHonoured(bool honoured);

    // Lets every answer stalled so far go on, and returns once they have; later requests still
    // stall while the fault stays.
    void Release();
    // Waits until at least n answers are stalled right now.
    bool WaitForStalled(size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Stops accepting, lets stalled answers go (their connections are closed) and joins the threads.
    void Stop();

  protected:
    using Responder = std::function<Reply(const LoggedRequest&)>;
    FakeServer();
    [[nodiscard]] Status Start(ServerOptions options, Responder responder);

  private:
    struct Rule {
        std::string method, path;
        Fault fault;
    };
    void Handle(const httplib::Request& req, httplib::Response& res);
    bool TakeFault(const LoggedRequest& r, Fault* out);
    bool WaitRelease();  // false when the server is stopping
    struct Breaks {
        int64_t holdAt = -1, dropAt = -1;  // absolute body offsets; -1 for none
        bool reset = false;                // the drop is a reset
        int64_t trickleFrom = -1;          // from here one byte every `every`
        std::chrono::milliseconds every{0};
        int64_t dropAfter = -1;  // bytes of this answer, from wherever it starts
    };
    void Answer(const httplib::Request& req, const Reply& reply, const Breaks& breaks,
                httplib::Response& res);
    bool Pause(std::chrono::milliseconds d);  // false when the server is stopping

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    Responder responder_;
    std::function<void(const std::string&)> accessLog_;
    Status started_ = Fail("not started");
    int port_ = 0;
    std::string base_;
    RequestLog log_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Rule> rules_;
    bool stopping_ = false;
    bool rangesHonoured_ = true;
    uint64_t releases_ = 0;
    size_t stalled_ = 0;
    std::map<uint64_t, size_t> stalledAt_;  // stalled answers by the release they wait for
};

// A port that takes connections and never says a word: it listens and never accepts, so the
// kernel completes every connection (up to the backlog) and nothing ever answers.
class SilentListener {
  public:
    explicit SilentListener(std::string bindAddress = "127.0.0.1");
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    [[nodiscard]] Status Started() const { return started_; }
    int Port() const { return port_; }
    // "<scheme>://<host>:PORT"
    std::string Url(const std::string& scheme, const std::string& host = "127.0.0.1") const;

  private:
    int fd_ = -1;
    int port_ = 0;
    Status started_ = Fail("not started");
};

}  // namespace qor::test
