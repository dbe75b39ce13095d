/*
 * Stands in for the local application service over plain HTTP. The constructor starts the shared
 * fake server with Respond as its handler, and the server's log records each request. The answer
 * envelope is whatever SetAnswer last stored under mu_. Callbacks and WaitForCallback read the
 * pkghook POST bodies back from that log.
 */
#include "tools/qor-pkg-center/center/app_service.h"

#include "internal/pkg/model/json.h"

namespace qor::test {

FakeAppService::FakeAppService(AppServiceOptions options) {
    ServerOptions so;
    so.tls = false;
    so.bindAddress = std::move(options.bindAddress);
    so.port = options.port;
    so.accessLog = std::move(options.accessLog);
    so.logBodies = true;  // what a callback says is the point of looking at one
    (void)Start(std::move(so), [this](const LoggedRequest& r) { return Respond(r); });
}

FakeAppService::~FakeAppService() {
    Stop();
}

void FakeAppService::SetAnswer(int64_t code, std::string message) {
    std::lock_guard lock(mu_);
    code_ = code;
    message_ = std::move(message);
}

// Only POSTs to the hook path count, and they come back in the log's order.
std::vector<std::string> FakeAppService::Callbacks() const {
    std::vector<std::string> bodies;
    for (auto& r : Log().Matching("POST", kPkgHookPath))
        bodies.push_back(std::move(r.body));
    return bodies;
}

std::optional<std::string> FakeAppService::WaitForCallback(size_t nth,
                                                           std::chrono::milliseconds timeout) const {
    auto r = Log().WaitFor("POST", kPkgHookPath, nth, timeout);
    if (!r)
        return std::nullopt;
    return std::move(r->body);
}

// Any other method or path gets a 404 with a fixed JSON body. The configured envelope answers only
// a POST to kPkgHookPath.
Reply FakeAppService::Respond(const LoggedRequest& r) {
    if (r.method != "POST" || r.path != kPkgHookPath) {
        return Reply::Text(404, R"({"code":404,"message":"not found"})", "application/json");
    }
    // Code and message are read together under mu_, so a concurrent SetAnswer cannot mix an old
    // code with a new message. The message is JSON-escaped: for example, code 500 with message a"b
    // gives {"code":500,"message":"a\"b"}.
    std::string body = "{\"code\":";
    {
        std::lock_guard lock(mu_);
        body += std::to_string(code_);
        body += ",\"message\":";
        model::AppendJsonString(body, message_);
    }
    body += "}";
    return Reply::Text(200, std::move(body), "application/json");
}

}  // namespace qor::test
