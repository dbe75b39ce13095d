// The platform's local application service as the tool's callbacks meet it: plain HTTP on
// 127.0.0.1:8000, POST /api/app/pkghook recorded and answered with an envelope.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/qor-pkg-center/center/fake_server.h"

namespace qor::test {

inline constexpr const char* kPkgHookPath = "/api/app/pkghook";

struct AppServiceOptions {
    std::string bindAddress = "127.0.0.1";
    int port = 8000;  // the tool's callback goes to this fixed port
    std::function<void(const std::string& line)> accessLog;
};

class FakeAppService : public FakeServer {
  public:
    explicit FakeAppService(AppServiceOptions options = {});
    ~FakeAppService() override;

    // The envelope of the answer to every callback: {"code":<code>,"message":<message>}.
    void SetAnswer(int64_t code, std::string message);

    // The callback bodies received so far, in order.
    std::vector<std::string> Callbacks() const;
    // Waits for the n-th (1-based) callback and gives its body; nothing on time-out.
    std::optional<std::string> WaitForCallback(
        size_t nth = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    Reply Respond(const LoggedRequest& r);

    mutable std::mutex mu_;
    int64_t code_ = 200;
    std::string message_ = "ok";
};

}  // namespace qor::test
