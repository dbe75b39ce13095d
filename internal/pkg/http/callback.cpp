#include "internal/pkg/http/callback.h"

#include "internal/pkg/http/http.h"
#include "internal/pkg/http/ip.h"
#include "internal/pkg/http/limits.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/text.h"
#include "internal/pkg/util/scope.h"

namespace qor::http {

Status DoCallback(const std::string& action, const std::string& package, const std::string& reason,
                  bool success, const std::optional<std::string>& packageJsonPath) {
    // An interrupted command is reported as cancelled by the watcher, and only so: a failure that the
    // interrupt itself caused (it also stops the programs the command runs) is not another outcome.
    if (reason != "USER_CANCELLED" && interrupt::SignalCame())
        return {};
    // One outcome per process: once the command's own is being told, a signal that comes meanwhile
    // reports no other (and the other way round).
    if (!interrupt::ClaimOutcome())
        return {};
    util::ScopeExit reported(interrupt::OutcomeReported);
    const std::string address = GetOutBoundIP().value_or("");

    model::QorCallbackRequest request;
    request.Action = action;
    request.Package = package;
    request.Reason = reason;
    request.Success = success;
    if (packageJsonPath)
        request.PackageJsonPath = *packageJsonPath;

    auto form = [](const std::string& host) {
        return logs::Sprintf("http://%s:%s%s", host, "8000", "/api/app/pkghook");
    };
    const std::string url = form(address);
    // With no route out the service is still on this machine: the request goes to loopback, while
    // its failure names the address as it was formed, with no host.
    const std::string target = address.empty() ? form("127.0.0.1") : url;
    // The service may be down while anyone listens on its port: a callback never holds the command
    // (and its lock) longer than this, nor takes in more than an acknowledgement.
    auto r = SendRequest("POST", target, "application/json", model::Encode(request), NetLimits().callback,
                         kMaxCallbackAnswer);
    if (!r) {
        Error failure = r.error();
        if (auto at = failure.text.find(logs::Quote(target)); target != url && at != std::string::npos)
            failure.text.replace(at, logs::Quote(target).size(), logs::Quote(url));
        return std::unexpected(std::move(failure));
    }
    // Whoever answers on the service's port chose these words: shown as text.
    if (r->Code != 200)
        return Fail(logs::Printable(r->Message));
    return {};
}

}  // namespace qor::http
