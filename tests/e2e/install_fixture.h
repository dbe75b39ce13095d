// What the install suites share: the fake package center and application service, a machine
// without any install yet, applications published as real .deb files, and reading the outcome.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/pkg/command/run.h"
#include "internal/pkg/model/model.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::test {

inline const std::string kLocked = "The operation of \"qor-pkg\" is being locked.\n";
inline const std::string kCatalogue = "/var/lib/qor-pkg/appcenter.json";
inline const std::string kLastOperate = "/var/lib/qor-pkg/last_operate.log";
inline const std::string kProcessLog = "/var/lib/qor-pkg/qor_pkg_process.log";
inline const std::string kApps = "/usr/share/qor-applications";
inline const std::string kPlatformVersion = "2.1.0.7";  // of SamplePlatform()

// The work area's entries an install makes: its work directories, and the shell log when asked for.
inline std::vector<std::string> SysEntries(bool withShellLog = true) {
    std::vector<std::string> sys;
    for (const auto& name : ListDir("/temp/qor-pkg"))
        if (name.starts_with("sys-") && (withShellLog || name != "sys-shell.log"))
            sys.push_back(name);
    return sys;
}

class InstallE2E : public testing::Test {
  protected:
    explicit InstallE2E(CenterOptions options = {}) : center(std::move(options)) {}

    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        ASSERT_TRUE(service.Started());
        // Suites run one after another in one sandbox share the machine: start from no install.
        for (const char* p : {"/var/lib/qor-pkg", "/temp", "/usr/share/qor-applications"})
            std::filesystem::remove_all(p);
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "\n");
    }

    // Publishes an application as a .deb that installs its record and icon.
    model::AppInfoStruct Publish(const std::string& package, const std::string& version = "1.0.0",
                                 const std::vector<model::AppInfoStruct>& dependencies = {}) {
        std::vector<model::DependsAppInfo> needs;
        for (const auto& d : dependencies)
            needs.push_back(DependencyOn(d));
        return PublishNeeding(package, version, needs);
    }

    // The same with the dependency records as given (versions and comparisons of one's own).
    model::AppInfoStruct PublishNeeding(const std::string& package, const std::string& version,
                                        const std::vector<model::DependsAppInfo>& needs) {
        DebPackage deb;
        deb.package = package;
        deb.version = version;
        auto bytes = BuildDeb(deb);
        EXPECT_TRUE(bytes) << bytes.error().text;
        model::AppInfoStruct info = MakeApp(nextId_++, package, version);
        for (const auto& d : needs)
            info.DependsApps->push_back(d);
        center.Publish({info, "", bytes.value_or("")});
        return info;
    }

    // The catalogue an update would have left.
    void WriteCatalogue() {
        std::filesystem::create_directories("/var/lib/qor-pkg");
        WriteFile(kCatalogue, center.CatalogueJson(), 0644);
    }

    // Entries of the work area that belong to an install.
    static std::vector<std::string> WorkEntries() { return SysEntries(false); }

    static bool DpkgInstalled(const std::string& package) {
        auto status = command::RunCommand("dpkg-query -W -f='${Status}' " + package + " 2>/dev/null");
        return status && *status == "install ok installed";
    }

    std::vector<model::QorCallbackRequest> Callbacks() const {
        std::vector<model::QorCallbackRequest> all;
        for (const auto& body : service.Callbacks()) {
            auto c = model::DecodeAs<model::QorCallbackRequest>(body);
            EXPECT_TRUE(c) << body;
            all.push_back(c.value_or(model::QorCallbackRequest{}));
        }
        return all;
    }

    static model::QorCallbackRequest Succeeded(const std::string& package) {
        return {"install", package, "SUCCESS", true, "", kApps + "/" + package + ".json"};
    }
    static model::QorCallbackRequest Failed(const std::string& package) {
        return {"install", package, "FAILED", false, "", ""};
    }

    // The package files fetched, in order.
    std::vector<std::string> Fetched() const {
        std::vector<std::string> files;
        for (const auto& r : center.Log().All())
            if (r.method == "GET" && r.path.starts_with(kPackagesPath))
                files.push_back(r.path.substr(std::string(kPackagesPath).size()));
        return files;
    }

    FakeCenter center;
    FakeAppService service;

  private:
    int64_t nextId_ = 1;
};

inline std::string Lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

}  // namespace qor::test

namespace qor::model {
inline void PrintTo(const QorCallbackRequest& c, std::ostream* os) {
    *os << Encode(c);
}
}  // namespace qor::model
