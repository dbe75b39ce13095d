/*
 * Builds every fixed path of the tool by putting one root in front of each absolute place, and
 * keeps the set in use in one process-wide object. Get hands out that object read-only; tests
 * replace its contents through the detail accessor, so references already taken from Get see the
 * new places.
 */
#include "internal/pkg/paths/paths.h"

#include <unistd.h>

namespace qor::paths {

namespace detail {
// Declared for tests in test_root.h.
Paths& Current();
Paths& Current() {
    // Built on the first call, for the machine's own root.
    static Paths current = Under("");
    return current;
}
}  // namespace detail

Paths Under(std::string_view root) {
    const std::string r(root);
    // A root of "/t" gives "/t/var/lib/qor-pkg"; the empty root gives "/var/lib/qor-pkg".
    const std::string state = r + "/var/lib/qor-pkg", temp = r + "/temp/qor-pkg";
    return Paths{
        .root = r,
        .owner = r.empty() ? 0 : ::geteuid(),
        .stateDir = state,
        .infoLog = state + "/qor_pkg_info.log",
        .processLog = state + "/qor_pkg_process.log",
        .lastOperateLog = state + "/last_operate.log",
        .lockFile = state + "/lock",
        .appCenterJson = state + "/appcenter.json",
        .catalogueMark = state + "/appcenter.mark",
        .updateStaging = state + "/.update-XXXXXX",
        .sourceListDir = r + "/etc/apt",
        .sourceList = r + "/etc/apt/qor_sources.list",
        .platformInfo = r + "/etc/opt/qorvix/qorsys",
        .tempRoot = r + "/temp",
        .tempDir = temp,
        .shellLog = temp + "/sys-shell.log",
        .workDirPrefix = temp + "/sys-",
        .cacheZip = temp + "/cache.zip",
        .applicationsDir = r + "/usr/share/qor-applications",
        .dpkgInfoDir = r + "/var/lib/dpkg/info",
    };
}

const Paths& Get() {
    return detail::Current();
}

}  // namespace qor::paths
