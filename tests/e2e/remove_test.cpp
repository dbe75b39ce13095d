// qor-pkg remove with the real dpkg and apt-cache: what goes, what stays, what the platform's
// application service hears.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "tests/e2e/remove_fixture.h"

namespace qor::test {
namespace {

using RemoveTest = RemoveE2E;

const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";
const std::string kNotInstalled = "The package is not installed！\n";

TEST_F(RemoveTest, PurgesThePackageThenDeletesItsRecordAndIcon) {
    DebPackage keeper;
    keeper.package = "qrm-keeper";
    DpkgInstall(keeper);
    // The icon is a directory; the set-up makes it, dpkg knows nothing of it.
    DpkgInstall(SetUpWritten(
        "qrm-gone", "qrm-gone-icons",
        "mkdir -p " + kApps + "/qrm-gone-icons\necho png > " + kApps + "/qrm-gone-icons/64.png\n"));
    ASSERT_TRUE(PathExists(kApps + "/qrm-gone.json"));
    // A machine where nothing has been installed through the tool since /temp was cleared.
    ASSERT_FALSE(PathExists("/temp"));
    std::filesystem::remove(kInfoLog);

    RunResult r = RunTool({"-r", "qrm-gone"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(kLocked + "qrm-gone\nReverse Depends:\n")) << r.out;
    EXPECT_TRUE(InOrder(r.out, {"Reverse Depends:\n", "Removing qrm-gone (1.0.0) ...\n", kUninstalled}));
    EXPECT_TRUE(r.out.ends_with(kUninstalled)) << r.out;
    EXPECT_EQ(r.out.find("Callback failed"), std::string::npos) << r.out;
    // Everything was logged, nothing only printed.
    EXPECT_EQ(ReadFile(kInfoLog), r.out);

    EXPECT_FALSE(DpkgKnows("qrm-gone"));  // purged, not merely removed
    EXPECT_FALSE(PathExists("/opt/qrm-gone/run.sh"));
    EXPECT_FALSE(PathExists(kApps + "/qrm-gone.json"));
    EXPECT_FALSE(PathExists(kApps + "/qrm-gone-icons"));
    EXPECT_EQ(ListDir(kApps), (std::vector<std::string>{"qrm-keeper.json", "qrm-keeper.png"}));
    EXPECT_TRUE(DpkgInstalled("qrm-keeper"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Removed("qrm-gone")});
}

TEST_F(RemoveTest, ArgumentFormsAndPermissions) {
    DebPackage keeper;
    keeper.package = "qrm-keeper";
    DpkgInstall(keeper);
    const std::string usage =
        "usage: \n qor-pkg [remove|-r] <packagename>\tRemove installed packages.\n\npositional arguments:\n "
        "packagename  packages name\n\noptional arguments:\n -h, help   show this help message\n";
    const std::string wrong = "qor-pkg [remove|-r] <packageName> : Please enter the correct parameter\n";
    const std::string denied = "qor-pkg [remove|-r] <option>: Permission denied\n";
    struct Case {
        std::vector<std::string> args;
        bool asNobody;
        std::string out;
    };
    const Case cases[] = {
        {{"remove"},
         false,
         kLocked + "qor-pkg [remove|-r] <packageName> : missing operation keyword and operation object!\n"},
        {{"remove", "help"}, false, kLocked + usage},
        {{"-r", "-h"}, false, kLocked + usage},
        {{"remove", "qrm-keeper", "extra"}, false, kLocked + wrong},
        {{"-r", "a", "b", "c"}, false, kLocked + wrong},
        // Not root: refused before the lock or the arguments are looked at.
        {{"remove", "help"}, true, denied},
        {{"-r", "qrm-keeper"}, true, denied},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.args = c.args;
        o.asNobody = c.asNobody;
        RunResult r = RunTool(o);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args) << " nobody=" << c.asNobody;
        EXPECT_EQ(r.status, 0);
    }

    // Another process holds the lock: root gets only the lock message, whatever follows.
    int fd = ::open("/var/lib/qor-pkg/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const auto& args : {std::vector<std::string>{"remove", "help"}, {"-r", "qrm-keeper"}, {"remove"}}) {
        RunResult r = RunTool(args);
        EXPECT_EQ(r.out, "qor-pkg lock is locked by another process!\n") << testing::PrintToString(args);
        EXPECT_EQ(r.status, 0);
    }
    ::close(fd);

    EXPECT_TRUE(DpkgInstalled("qrm-keeper"));
    EXPECT_TRUE(PathExists(kApps + "/qrm-keeper.json"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{});
}

TEST_F(RemoveTest, RefusalsChangeNothingAndReportFailure) {
    DebPackage keeper;
    keeper.package = "qrm-keeper";
    DpkgInstall(keeper);
    // Known to dpkg, but no record says so.
    DebPackage bare;
    bare.package = "qrm-bare";
    bare.record = false;
    bare.icon = false;
    bare.files = {{"/opt/qrm-bare/run.sh", "#!/bin/sh\n"}};
    DpkgInstall(bare);
    // Its record lies in a file of another name.
    DebPackage misfiled;
    misfiled.package = "qrm-misfiled";
    misfiled.record = false;
    misfiled.files = {{kApps + "/misfiled.json", AppRecordJson("qrm-misfiled", "1.0.0", "qrm-misfiled.png")}};
    DpkgInstall(misfiled);

    struct Case {
        std::string name;
        std::string out;  // after the lock line; empty: only its start is known
        std::string start;
    };
    const Case cases[] = {
        // The protected name is refused whether or not it is installed.
        {"qor", "The package cannot be deleted！\n", ""},
        {"QRM-KEEPER", kNotInstalled, ""},  // names are compared exactly
        {"qrm-bare", kNotInstalled, ""},
        {"qrm-misfiled", "", "Failed to read application json file. err: "},
    };
    std::vector<model::QorCallbackRequest> expected;
    for (const auto& c : cases) {
        RunResult r = RunTool({"remove", c.name});
        EXPECT_EQ(r.status, 0);
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, kLocked + c.out) << c.name;
        } else {
            EXPECT_TRUE(r.out.starts_with(kLocked + c.start)) << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;  // nothing ran after it
        }
        expected.push_back(NotRemoved(c.name));
    }
    for (const char* p : {"qrm-keeper", "qrm-bare", "qrm-misfiled"})
        EXPECT_TRUE(DpkgInstalled(p)) << p;
    EXPECT_EQ(ListDir(kApps), (std::vector<std::string>{"misfiled.json", "qrm-keeper.json", "qrm-keeper.png",
                                                        "qrm-misfiled.png"}));

    // One malformed record anywhere: no package counts as installed.
    WriteFile(kApps + "/broken.json", "{\"package\": \"broken\", \"port\": \"80\"}");
    RunResult r = RunTool({"remove", "qrm-keeper"});
    EXPECT_TRUE(r.out.starts_with(kLocked + "Failed to unmarshal application json file. err: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n" + kNotInstalled)) << r.out;
    EXPECT_TRUE(DpkgInstalled("qrm-keeper"));
    expected.push_back(NotRemoved("qrm-keeper"));

    // The service turns the failure notice down: said so, with the format's odd ending kept.
    service.SetAnswer(500, "busy");
    r = RunTool({"remove", "qor"});
    EXPECT_EQ(r.out,
              kLocked + "The package cannot be deleted！\nCallback failed from remove qor. err: busy\n \n");
    expected.push_back(NotRemoved("qor"));

    EXPECT_EQ(Callbacks(), expected);
    EXPECT_FALSE(PathExists("/temp/qor-pkg/sys-shell.log"));  // neither apt-cache nor dpkg ran
}

TEST_F(RemoveTest, AFailedPurgeKeepsRecordAndIcon) {
    DpkgInstall(SetUpWritten("qrm-stuck", "qrm-stuck.png", "echo png > " + kApps + "/qrm-stuck.png\n"),
                FailingPrerm("qrm-stuck"));
    WriteFile(kFlags + "/qrm-stuck.fail", "");
    const std::string record = ReadFile(kApps + "/qrm-stuck.json");

    RunResult r = RunTool({"remove", "qrm-stuck"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(InOrder(r.out, {kLocked, "Reverse Depends:\n", "prerm of qrm-stuck refuses\n"}));
    EXPECT_TRUE(r.out.ends_with("\nDeleting package qrm-stuck failed from dpkg --purge operate. \n"))
        << r.out;
    EXPECT_EQ(ReadFile(kApps + "/qrm-stuck.json"), record);
    EXPECT_TRUE(PathExists(kApps + "/qrm-stuck.png"));
    EXPECT_TRUE(DpkgKnows("qrm-stuck"));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{NotRemoved("qrm-stuck")});
}

// dpkg marks a package for purging before it finds that it may not go: a refused removal puts back
// the selection the package had, or a later dselect-upgrade would purge it and what depends on it.
TEST_F(RemoveTest, ARefusedPurgeLeavesDpkgsSelectionAsItWas) {
    struct Case {
        std::string package;
        std::string selection;  // before, and again after the refusal
        bool needed;            // another package depends on it, else its prerm refuses
    };
    const Case cases[] = {
        {"qrm-needed", "install", true},
        {"qrm-held", "hold", true},
        {"qrm-balky", "install", false},
    };
    auto status = [](const std::string& package) {
        auto st = command::RunCommand("dpkg-query -W -f '${Status}' " + package);
        return st ? *st : st.error().text;
    };
    for (const Case& c : cases) {
        DpkgInstall(
            SetUpWritten(c.package, c.package + ".png", "echo png > " + kApps + "/" + c.package + ".png\n"),
            c.needed ? "" : FailingPrerm(c.package));
        if (c.needed) {
            DebPackage user;
            user.package = c.package + "-user";
            user.depends = c.package;
            user.record = user.icon = false;
            DpkgInstall(user);
        } else {
            WriteFile(kFlags + "/" + c.package + ".fail", "");
        }
        ASSERT_TRUE(
            command::RunCommand("echo '" + c.package + " " + c.selection + "' | dpkg --set-selections"));
        service.ClearLog();

        RunResult r = RunTool({"remove", c.package});
        EXPECT_TRUE(
            r.out.ends_with("\nDeleting package " + c.package + " failed from dpkg --purge operate. \n"))
            << r.out;
        EXPECT_EQ(status(c.package), c.selection + " ok installed") << c.package;
        EXPECT_TRUE(ReadFile(kInfoLog).ends_with("dpkg refused to purge " + c.package +
                                                 ": its selection is put back (" + c.package + ":all " +
                                                 c.selection + ")\n"))
            << c.package;
        EXPECT_TRUE(PathExists(kApps + "/" + c.package + ".json")) << c.package;
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{NotRemoved(c.package)});
    }
}

TEST_F(RemoveTest, TheRemovalStandsWhenTheServiceIsDown) {
    DpkgInstall(SetUpWritten("qrm-alone", "qrm-alone.png", "echo png > " + kApps + "/qrm-alone.png\n"));
    service.Stop();

    RunResult r = RunTool({"remove", "qrm-alone"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(InOrder(r.out, {"Removing qrm-alone (1.0.0) ...\n",
                                "Callback failed from remove finish. err: ", " \n" + kUninstalled}))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(kUninstalled)) << r.out;
    EXPECT_FALSE(DpkgKnows("qrm-alone"));
    EXPECT_FALSE(PathExists(kApps + "/qrm-alone.json"));
    EXPECT_FALSE(PathExists(kApps + "/qrm-alone.png"));
}

TEST_F(RemoveTest, OnlyAnIconInsideTheApplicationsDirectoryIsDeleted) {
    DebPackage keeper;
    keeper.package = "qrm-keeper";
    DpkgInstall(keeper);
    const std::string outside = "/usr/share/qrm-outside";
    // A link inside the directory that leads out of it.
    const std::string link = "ln -sfn " + outside + " " + kApps + "/qrm-link\n";
    const std::string icons[] = {"", ".", "qrm-keeper.png/../..", "../qrm-outside/icon.png",
                                 "qrm-link/icon.png"};
    int n = 0;
    for (const auto& icon : icons) {
        std::filesystem::create_directories(outside);
        WriteFile(outside + "/icon.png", "png");
        const std::string package = "qrm-icon" + std::to_string(++n);
        DpkgInstall(SetUpWritten(package, icon, link));
        RunResult r = RunTool({"remove", package});
        EXPECT_TRUE(r.out.ends_with(kUninstalled)) << icon << "\n" << r.out;
        EXPECT_FALSE(DpkgKnows(package)) << icon;
        EXPECT_FALSE(PathExists(kApps + "/" + package + ".json")) << icon;
        EXPECT_TRUE(PathExists(outside + "/icon.png")) << icon;
        EXPECT_TRUE(PathExists(kApps + "/qrm-keeper.json")) << icon;
        EXPECT_TRUE(PathExists(kApps + "/qrm-keeper.png")) << icon;
    }
    std::filesystem::remove_all(outside);
}

// Numbers no 64-bit integer or double holds, under keys a record does not have, are passed over like
// any other unknown value: such a record, and the one beside it, count as installed.
TEST_F(RemoveTest, RecordsWithNumbersBeyondAnyRangeUnderUnknownKeysAreRead) {
    auto odd = [](const std::string& package, const std::string& extra) {
        DebPackage deb;
        deb.package = package;
        std::string json = AppRecordJson(package, "1.0.0", package + ".png");
        json.insert(json.size() - 1, "," + extra);
        deb.recordJson = json;
        return deb;
    };
    DpkgInstall(odd("qrm-huge", R"("installs":123456789012345678901234567890,"ratio":1e400)"));
    DpkgInstall(odd("qrm-deep", R"("stats":{"max":-1e999,"ids":[18446744073709551616]},"note":"\ud800")"));

    RunResult installed = RunTool({"installed"});
    EXPECT_EQ(installed.out,
              "Package                        Version\n--------------------------------------\n"
              "qrm-deep                       1.0.0\n"
              "qrm-huge                       1.0.0\n");
    for (const char* package : {"qrm-huge", "qrm-deep"}) {
        RunResult r = RunTool({"remove", package});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.ends_with(kUninstalled)) << r.out;
        EXPECT_EQ(r.out.find(kNotInstalled), std::string::npos) << r.out;
        EXPECT_FALSE(DpkgKnows(package)) << package;
        EXPECT_FALSE(PathExists(kApps + "/" + package + ".json")) << package;
    }
    EXPECT_EQ(Callbacks(),
              (std::vector<model::QorCallbackRequest>{Removed("qrm-huge"), Removed("qrm-deep")}));
}

}  // namespace
}  // namespace qor::test
