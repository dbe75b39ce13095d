// The tool's fixed places on the machine: every path it reads or writes by name, below one root.
// The tool always uses the machine's own root; only a test moves it, in-process (test_root.h), since
// root trusts only places no other user can choose, so neither environment nor arguments set it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qor::paths {

struct Paths {
    std::string root;             // "" for the machine's own; a test's directory otherwise
    uid_t owner = 0;              // who the tool's own files belong to: root, or a test's user
    std::string stateDir;         // /var/lib/qor-pkg
    std::string infoLog;          // /var/lib/qor-pkg/qor_pkg_info.log
    std::string processLog;       // /var/lib/qor-pkg/qor_pkg_process.log
    std::string lastOperateLog;   // /var/lib/qor-pkg/last_operate.log
    std::string lockFile;         // /var/lib/qor-pkg/lock
    std::string appCenterJson;    // /var/lib/qor-pkg/appcenter.json
    std::string catalogueMark;    // /var/lib/qor-pkg/appcenter.mark
    std::string updateStaging;    // /var/lib/qor-pkg/.update-XXXXXX (mkdtemp makes the X's unique)
    std::string sourceListDir;    // /etc/apt
    std::string sourceList;       // /etc/apt/qor_sources.list
    std::string platformInfo;     // /etc/opt/qorvix/qorsys
    std::string tempRoot;         // /temp
    std::string tempDir;          // /temp/qor-pkg
    std::string shellLog;         // /temp/qor-pkg/sys-shell.log
    std::string workDirPrefix;    // /temp/qor-pkg/sys- (an install's work directory: a fresh UUID follows)
    std::string cacheZip;         // /temp/qor-pkg/cache.zip
    std::string applicationsDir;  // /usr/share/qor-applications
    std::string dpkgInfoDir;      // /var/lib/dpkg/info
};

// Every place below root ("" for the machine's own; otherwise a directory without a trailing slash).
Paths Under(std::string_view root);

// The places in use: the machine's own unless a test moved them.
const Paths& Get();

}  // namespace qor::paths
