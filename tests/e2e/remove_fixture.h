// What the removal suites share: applications installed with the real dpkg the way their own
// set-up leaves them, maintainer scripts that fail or stall on request, and a machine purged of
// them afterwards.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/install_fixture.h"
#include "tests/support/text.h"

namespace qor::test {

inline const std::string kUninstalled = "Uninstalled successfully！\n";
// Flag files the test maintainer scripts look at.
inline const std::string kFlags = "/tmp/qor-remove-flags";

// prerm bodies. Each acts only while its flag file exists, so the package can always be purged
// once the test is over.
inline std::string FailingPrerm(const std::string& package) {
    return "if [ -e " + kFlags + "/" + package + ".fail ]; then echo \"prerm of " + package +
           " refuses\"; exit 1; fi\n";
}
// Writes dpkg's process id to <package>.started, then waits while <package>.stall exists.
inline std::string StallingPrerm(const std::string& package) {
    const std::string flag = kFlags + "/" + package;
    return "if [ -e " + flag + ".stall ]; then echo $PPID > " + flag + ".started.new; mv " + flag +
           ".started.new " + flag + ".started; while [ -e " + flag + ".stall ]; do sleep 0.05; done; fi\n";
}

inline model::QorCallbackRequest Removed(const std::string& package) {
    return {"remove", package, "SUCCESS", true, "", ""};
}
inline model::QorCallbackRequest NotRemoved(const std::string& package) {
    return {"remove", package, "FAILED", false, "", ""};
}

inline bool WaitForPath(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!PathExists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class RemoveE2E : public InstallE2E {
  protected:
    void SetUp() override {
        InstallE2E::SetUp();
        std::filesystem::remove_all(kFlags);
        std::filesystem::create_directories(kFlags);
    }

    void TearDown() override {
        // Scripts stop failing and stalling; whatever an interrupted dpkg left is purged.
        std::filesystem::remove_all(kFlags);
        WaitForDpkg();
        // The last installed first: what depends on a package goes before it.
        for (auto package = installed_.rbegin(); package != installed_.rend(); ++package)
            Purge(*package);
    }

    // An application whose set-up (postinst) writes its record, naming icon, and then runs more
    // shell, as a package's post.sh does: dpkg does not own these files, so only the tool's
    // removal deletes them.
    static DebPackage SetUpWritten(const std::string& package, const std::string& icon,
                                   const std::string& more = "") {
        const std::string json = AppRecordJson(package, "1.0.0", icon);
        EXPECT_EQ(json.find('\''), std::string::npos) << json;
        DebPackage deb;
        deb.package = package;
        deb.record = false;
        deb.icon = false;
        deb.files = {{"/opt/" + package + "/run.sh", "#!/bin/sh\n"}};
        deb.postinst = "mkdir -p " + kApps + "\nprintf '%s' '" + json + "' > " + kApps + "/" + package +
                       ".json\n" + more;
        return deb;
    }

    // Builds the package (with a prerm when one is given) as dir/package.deb; empty on failure.
    static std::string WriteDeb(const DebPackage& deb, const std::string& prerm, const std::string& dir) {
        auto bytes = BuildDeb(deb);
        EXPECT_TRUE(bytes) << bytes.error().text;
        if (!bytes)
            return "";
        const std::string file = dir + "/package.deb";
        WriteFile(file, *bytes);
        if (!prerm.empty()) {
            // dpkg-deb wants maintainer scripts executable: unpack, add the script, pack again.
            const std::string tree = dir + "/tree";
            auto unpacked = command::RunCommand("dpkg-deb -R " + file + " " + tree);
            EXPECT_TRUE(unpacked) << unpacked.error().text;
            WriteFile(tree + "/DEBIAN/prerm", "#!/bin/sh\n" + prerm, 0755);
            auto packed = command::RunCommand("dpkg-deb --root-owner-group -Zgzip --build " + tree + " " +
                                              file + " >/dev/null 2>&1");
            std::filesystem::remove_all(tree);
            EXPECT_TRUE(packed) << packed.error().text;
            if (!unpacked || !packed)
                return "";
        }
        return file;
    }

    // Builds the package (with a prerm when one is given) and installs it with dpkg -i.
    void DpkgInstall(const DebPackage& deb, const std::string& prerm = "") {
        std::string scratch = "/tmp/qor-remove-XXXXXX";
        ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
        const std::string file = WriteDeb(deb, prerm, scratch);
        ASSERT_FALSE(file.empty()) << deb.package;
        installed_.push_back(deb.package);
        auto done = command::RunCommand("dpkg -i " + file + " >/dev/null 2>&1");
        std::filesystem::remove_all(scratch);
        ASSERT_TRUE(done) << "dpkg -i " << deb.package << ": " << done.error().text;
        ASSERT_TRUE(DpkgInstalled(deb.package)) << deb.package;
    }

    static bool DpkgKnows(const std::string& package) {
        return command::RunCommand("dpkg-query -W " + package + " >/dev/null 2>&1").has_value();
    }

    // Also a package a signal cut off in its unpacking: dpkg marks it to be reinstalled first and
    // would refuse a plain purge, leaving it to every later audit.
    static void Purge(const std::string& package) {
        (void)command::RunCommand("dpkg --purge --force-remove-reinstreq " + package + " >/dev/null 2>&1");
    }

    // Waits until no dpkg holds its database lock (one the tool started may outlive the tool).
    static void WaitForDpkg() {
        int fd = ::open("/var/lib/dpkg/lock", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(fd);
    }

    std::vector<std::string> installed_;
};

}  // namespace qor::test
