// What the tool starts runs to its end whatever becomes of the tool: dpkg and the maintainer scripts
// it runs go on after an orderly exit on a signal and after a SIGKILL, and their output still
// reaches the logs.
#include <signal.h>

#include "tests/e2e/remove_fixture.h"
#include "tests/support/session.h"

namespace qor::test {
namespace {

const std::string kShellLog = "/temp/qor-pkg/sys-shell.log";
const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";

// A maintainer script that, while the test holds it (<package>.stall exists; a minute at most),
// marks <package>.started and writes a line every 50 ms; then some lines more and its last one.
// Unheld it only writes, so the package can always be purged.
std::string Talkative(const std::string& what, const std::string& package) {
    const std::string flag = kFlags + "/" + package;
    const std::string who = what + " of " + package;
    return "echo " + who + " begins\nif [ -e " + flag + ".stall ]; then\ntouch " + flag +
           ".started\ni=0\nwhile [ -e " + flag + ".stall ] && [ $i -lt 1200 ]; do echo " + who +
           " waits $i; sleep 0.05; i=$((i+1)); done\nfi\n" + "for n in 1 2 3 4 5 6 7 8 9 10; do echo " + who +
           " goes on $n; done\necho " + who + " ends\n";
}

// What the script writes once let go, as every log shows it.
std::string LaterLines(const std::string& what, const std::string& package) {
    std::string lines;
    for (int n = 1; n <= 10; ++n)
        lines += what + " of " + package + " goes on " + std::to_string(n) + "\n";
    return lines + what + " of " + package + " ends\n";
}

class StartedProgramsTest : public RemoveE2E {
  protected:
    // dpkg's complaints about half-installed, half-configured or unpacked packages; empty when none.
    static std::string Audit() {
        auto said = command::RunCommand("dpkg --audit 2>&1; true");
        return said ? *said : "dpkg --audit: " + said.error().text;
    }

    // Starts the tool with the package's script held, and waits until the script has begun.
    static std::unique_ptr<Process> StartHeld(const std::vector<std::string>& args,
                                              const std::string& package) {
        WriteFile(kFlags + "/" + package + ".stall", "");
        RunOptions o;
        o.args = args;
        auto p = std::make_unique<Process>(o);
        EXPECT_TRUE(WaitForPath(kFlags + "/" + package + ".started")) << p->Output();
        return p;
    }

    // Lets the held script go on and waits until everything the tool started has ended.
    static void LetGoAndWait(const std::string& package, pid_t tool, const std::vector<pid_t>& besides = {}) {
        std::filesystem::remove(kFlags + "/" + package + ".stall");
        EXPECT_TRUE(WaitForSession(tool, std::chrono::seconds(60), besides));
    }

    static void ExpectHolds(const std::string& log, const std::string& text) {
        EXPECT_NE(ReadFile(log).find(text), std::string::npos) << log << ":\n" << ReadFile(log);
    }
};

// The service manager stops the tool (SIGTERM, or SIGHUP) while the prerm writes for longer than
// the orderly exit waits: dpkg and the script run to their end after the tool has gone.
TEST_F(StartedProgramsTest, ARemovalStoppedInItsPrermStillEndsWithThePackageGone) {
    const std::string package = "qout-removed";
    for (const auto& [sig, name] : {std::pair<int, std::string>{SIGTERM, "terminated"}, {SIGHUP, "hangup"}}) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories(kFlags);
        DebPackage deb;
        deb.package = package;
        DpkgInstall(deb, Talkative("prerm", package));
        auto p = StartHeld({"remove", package}, package);
        p->Signal(sig);
        RunResult r = p->Wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(InOrder(r.out, {"prerm of " + package + " begins\n", "退出 " + name + "\n",
                                    "开始退出...\n", "已退出...\n"}));

        LetGoAndWait(package, p->pid());
        EXPECT_FALSE(DpkgKnows(package));
        EXPECT_EQ(Audit(), "");
        ExpectHolds(kShellLog, LaterLines("prerm", package));
        ExpectHolds(kInfoLog, LaterLines("prerm", package));
        std::filesystem::remove_all(kFlags);
    }
}

// A SIGKILL (an out-of-memory kill, kill -9) while the postinst writes: dpkg ends the install, and
// the postinst's later lines reach the shell log and the install's own log, which installing
// followed until the tool ended.
TEST_F(StartedProgramsTest, AnInstallKilledInItsPostinstStillEndsInstalled) {
    const std::string online = "qout-online", local = "qout-local";
    DebPackage deb;
    deb.package = online;
    deb.postinst = Talkative("postinst", online);
    auto published = BuildDeb(deb);
    ASSERT_TRUE(published) << published.error().text;
    center.Publish({MakeApp(900, online, "1.0.0"), "", *published});
    WriteCatalogue();
    deb.package = local;
    deb.postinst = Talkative("postinst", local);
    auto placed = BuildDeb(deb);
    ASSERT_TRUE(placed) << placed.error().text;
    const std::string file = "/root/qout/" + local + "_1.0.0_all.deb";
    WriteFile(file, *placed);

    const std::vector<std::pair<std::string, std::vector<std::string>>> installs = {
        {online, {"install", online, "--without-progress"}}, {local, {"install", "-d", file}}};
    for (const auto& [package, args] : installs) {
        SCOPED_TRACE(package);
        installed_.push_back(package);
        auto p = StartHeld(args, package);
        // installing follows the install while the tool lives, and ends with it.
        RunOptions o;
        o.args = {"installing", package};
        Process installing(o);
        EXPECT_TRUE(installing.WaitForOutput("postinst of " + package + " waits ")) << installing.Output();
        p->Signal(SIGKILL);
        EXPECT_EQ(p->Wait().status, 128 + SIGKILL);
        EXPECT_EQ(installing.Wait().status, 0);

        LetGoAndWait(package, p->pid());
        EXPECT_TRUE(DpkgInstalled(package));
        EXPECT_EQ(Audit(), "");
        ExpectHolds(kShellLog, LaterLines("postinst", package));
        ExpectHolds(kProcessLog, LaterLines("postinst", package));
        EXPECT_TRUE(ReadFile(kProcessLog).starts_with(package + "\n"));
    }
}

// A daemon the prerm leaves behind keeps the output open: nothing of the tool stays alive for it
// once dpkg has ended.
TEST_F(StartedProgramsTest, ADaemonAScriptLeavesKeepsNothingOfTheToolAlive) {
    const std::string package = "qout-daemon";
    const std::string daemonPid = kFlags + "/daemon.pid";
    DebPackage deb;
    deb.package = package;
    DpkgInstall(deb, "sleep 1000 &\necho $! > " + daemonPid + "\n" + Talkative("prerm", package));
    auto p = StartHeld({"remove", package}, package);
    p->Signal(SIGKILL);
    EXPECT_EQ(p->Wait().status, 128 + SIGKILL);

    const pid_t daemon = std::stoi(ReadFile(daemonPid));
    LetGoAndWait(package, p->pid(), {daemon});
    ::kill(daemon, SIGKILL);
    EXPECT_FALSE(DpkgKnows(package));
    EXPECT_EQ(Audit(), "");
    ExpectHolds(kShellLog, LaterLines("prerm", package));
}

}  // namespace
}  // namespace qor::test
