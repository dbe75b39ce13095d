// What the local package center's suites share: a folder of packages and a working directory, the
// center started from there as a developer starts it, the commands it prints run as printed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::test {

inline const std::string kFolder = "/tmp/qpc-packages";
inline const std::string kWork = "/tmp/qpc-work";
// The last line of the banner of a center that makes its own authority.
inline const std::string kTrustBannerEnd = "update-ca-certificates --fresh\n";

inline RunResult Shell(const std::string& script, std::vector<std::string> env = {}) {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.env = std::move(env);
    return RunTool(o);
}

// Whether the package is unpacked and configured (a refused purge leaves it so, selected for purge).
inline bool DpkgInstalled(const std::string& package) {
    return Shell("dpkg-query -W -f='${db:Status-Status}' " + package + " 2>/dev/null | grep -qx installed")
               .status == 0;
}

// The lines of text between a line holding `from` and one holding `to` that begin with prefix,
// prefix taken off.
inline std::vector<std::string> LinesAfter(const std::string& text, const std::string& from,
                                           const std::string& to, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find(from) != std::string::npos) {
            inside = true;
        } else if (line.find(to) != std::string::npos) {
            inside = false;
        } else if (inside && line.starts_with(prefix)) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

// The lines of text that begin with prefix, prefix taken off, in order.
inline std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(prefix))
            lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// The text with every run of blanks made one blank: table rows compared without their padding.
inline std::string Squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out.push_back(c);
    }
    return out;
}

class PackageCenterE2E : public testing::Test {
  protected:
    void SetUp() override {
        for (const std::string& p : {kFolder, kWork, std::string("/var/lib/qor-pkg"), std::string("/temp")})
            std::filesystem::remove_all(p);
        std::filesystem::create_directories(kFolder);
        std::filesystem::create_directories(kWork);
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
        // The trust store starts empty but for what the test adds: update-ca-certificates then has
        // one certificate to link, not the machine's hundreds, nor other keystores (a Java one, say)
        // to rebuild, each costing its runs many seconds. Trusting and untrusting work the same.
        WriteFile("/etc/ca-certificates.conf", "");
        std::filesystem::remove_all("/etc/ca-certificates/update.d");
    }

    static void Put(const std::string& name, const Result<std::string>& bytes) {
        ASSERT_TRUE(bytes) << bytes.error().text;
        WriteFile(kFolder + "/" + name, *bytes);
    }

    static Result<std::string> Deb(const std::string& package, const std::string& version,
                                   const std::string& depends = "") {
        DebPackage deb;
        deb.package = package;
        deb.version = version;
        deb.depends = depends;
        return BuildDeb(deb);
    }

    // The center, started from kWork (where its request log goes unless told otherwise), once its
    // banner is out to the line `until`.
    static std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                                          const std::string& until = kTrustBannerEnd) {
        std::string command = "cd " + kWork + " && exec " + std::string(BuiltCenter());
        for (const auto& a : args)
            command += " '" + a + "'";
        RunOptions o;
        o.program = "/bin/sh";
        o.args = {"-c", command};
        auto p = std::make_unique<Process>(o);
        EXPECT_TRUE(p->WaitForOutput("  source list line")) << p->Output();
        EXPECT_TRUE(p->WaitForOutput(until)) << p->Output();
        return p;
    }

    // What the center says when started over plain HTTP with args and stopped at once: its banner
    // (and stop line) on standard output, what it found on standard error.
    static RunResult ServedOnce(std::vector<std::string> args) {
        args.push_back("--http");
        auto center = Start(args, "  request log: " + kWork + "/qor-pkg-center.log\n");
        center->Signal(SIGTERM);
        return center->Wait();
    }

    // Runs the commands the banner prints for trusting the center's authority, as printed.
    static void Trust(const std::string& banner) {
        const auto trust = LinesAfter(banner, "to trust it", "to stop trusting", "    ");
        ASSERT_EQ(trust.size(), 2u) << banner;
        for (const auto& command : trust)
            ASSERT_EQ(Shell(command).status, 0) << command;
    }
};

}  // namespace qor::test
