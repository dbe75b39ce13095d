#include "internal/pkg/http/callback.h"

#include "internal/pkg/http/http.h"
#include "internal/pkg/http/ip.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/text.h"

namespace qor::http {

Status DoCallback(const std::string& action, const std::string& package, const std::string& reason,
                  bool success, const std::optional<std::string>& packageJsonPath) {
    // An interrupted command is reported as cancelled by the watcher, and only so: a failure that the
    // interrupt itself caused (it also stops the programs the command runs) is not another outcome.
    if (reason != "USER_CANCELLED" && interrupt::SignalCame())
        return {};
    // With no route out the service is still on this machine.
    std::string address = GetOutBoundIP().value_or("");
    if (address.empty())
        address = "127.0.0.1";

    model::QorCallbackRequest request;
    request.Action = action;
    request.Package = package;
    request.Reason = reason;
    request.Success = success;
    if (packageJsonPath)
        request.PackageJsonPath = *packageJsonPath;

    std::string url = logs::Sprintf("http://%s:%s%s", address, "8000", "/api/app/pkghook");
    auto r = SendRequest("POST", url, "application/json", model::Encode(request));
    if (!r)
        return std::unexpected(r.error());
    if (r->Code != 200)
        return Fail(r->Message);
    return {};
}

}  // namespace qor::http
