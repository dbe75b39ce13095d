/*
 * Finds the local IPv4 address of the route towards a configured probe by connecting a UDP socket
 * and reading back its own address.
 */
#include "internal/pkg/http/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "internal/pkg/settings/settings.h"
#include "internal/pkg/util/scope.h"

namespace qor::http {

Result<std::string> GetOutBoundIP() {
    std::string probe = settings::kOutboundProbe;
    // The port follows the last colon, so a probe with no colon, an unreadable port or a host
    // inet_pton rejects fails alike.
    auto colon = probe.rfind(':');
    if (colon == std::string::npos)
        return Fail("bad outbound probe address " + probe);
    std::string host = probe.substr(0, colon);
    int port = 0;
    auto [p, ec] = std::from_chars(probe.data() + colon + 1, probe.data() + probe.size(), port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (ec != std::errc() || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        return Fail("bad outbound probe address " + probe);
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SysFail("socket", "");
    // Closes the socket on every return below.
    util::ScopeExit closeSocket([fd] { ::close(fd); });
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return SysFail("dial udp", probe);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connect has bound the socket to the sending interface's address, which getsockname reports.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return SysFail("getsockname", "");
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return std::string(text);
}

}  // namespace qor::http
