// Fifty installs of a package with a dependency and set-up scripts, and fifteen removals of a
// package with a prerm, each ended by a signal at a moment drawn from a seed: in a request, the
// download, gpg, tar, apt-cache, a script, dpkg or a maintainer script, sent to the tool alone
// (kill, SIGKILL among them) or to its whole process group (the terminal's Ctrl-C). A termination
// signal ends every one the same orderly way; whatever the tool had started and left running runs
// to its end, so dpkg's audit finds nothing once it has, unless the terminal's signal reached dpkg
// too.
#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <random>
#include <sstream>

#include "tests/e2e/remove_fixture.h"
#include "tests/soak/soak.h"

namespace qor::test {
namespace {

const std::string kSoakDir = "/tmp/qor-soak";
const std::string kWrappers = kSoakDir + "/bin";
const std::string kRelease = kSoakDir + "/release";
const std::string kDebs = kSoakDir + "/debs";
const std::string kDep = "qsoak-dep";
const std::string kApp = "qsoak-app";
const std::string kGone = "qsoak-gone";  // removed
// While it exists the prerm does not end: a removal cannot finish before the signal.
const std::string kUnfinished = kSoakDir + "/unfinished";
// What the orderly exit notes in the info log when programs outlast its wait.
const std::string kLeftNote = "Programs the command started still run: /temp/qor-pkg is left to them.\n";
const std::string kInfoLog = "/var/lib/qor-pkg/qor_pkg_info.log";

std::string FileOf(const std::string& package) {
    return package + "_1.0.0_all.qor.gpg";
}

// A point of a stage where the test learns the stage has begun (the "at" mark) and can keep it
// there (while the "hold" file exists, for a minute at most).
std::string HoldPoint(const std::string& stage, const std::string& package) {
    const std::string at = kSoakDir + "/at-" + stage + "-" + package;
    const std::string hold = kSoakDir + "/hold-" + stage + "-" + package;
    return "touch " + at + "\ni=0\nwhile [ -e " + hold +
           " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n";
}

// Stands in front of gpg, tar, dpkg or apt-cache on the tool's PATH: marks and holds the stage of
// the package named in the arguments (its file, or its name last), then becomes the real program.
std::string Wrapper(const std::string& program) {
    std::string real = "/usr/bin/" + program;
    if (!PathExists(real))
        real = "/bin/" + program;
    std::string text = "#!/bin/sh\npackage=\ncase \"$*\" in\n";
    for (const std::string& p : {kDep, kApp, kGone})
        text += "  *" + p + "_*|*\" " + p + "\") package=" + p + " ;;\n";
    // apt-cache reads no package lists: building its cache from the machine's would take seconds
    // every round, and only dpkg's database matters here.
    if (program == "apt-cache")
        real +=
            " -o Dir::Etc::SourceList=" + kWrappers + "/sources.list -o Dir::Etc::SourceParts=" + kWrappers;
    text += "esac\nif [ -n \"$package\" ]; then\n" + HoldPoint(program, "$package") + "fi\nexec " + real +
            " \"$@\"\n";
    return text;
}

model::QorCallbackRequest Cancelled(const std::string& action, const std::string& package) {
    return {action, package, "USER_CANCELLED", false, "", ""};
}

// One interrupted install or removal, as drawn from the seed.
struct Plan {
    bool removal;
    // install: request, record, download, gpg, tar, pre.sh, dpkg, postinst, post.sh;
    // removal: apt-cache, dpkg, prerm
    std::string stage;
    std::string package;  // whose stage
    bool keepHeld;        // the signal comes while the stage is held, else after it was let go
    int delayMs;          // from reaching (or letting go of) the stage to the signal
    int64_t afterBytes;   // download: where the transfer stops
    int sig;              // SIGKILL to the tool alone
    bool group;           // the whole process group, as a terminal's keys do

    std::string Describe() const {
        std::ostringstream s;
        s << (removal ? "removal: " : "install: ") << stage << " of " << package
          << (keepHeld ? ", held" : ", let go") << ", +" << delayMs << " ms, " << strsignal(sig)
          << (group ? " to the group" : " to the tool");
        if (stage == "download")
            s << ", transfer stops after " << afterBytes << " bytes";
        return s.str();
    }
};

class SignalSoak : public RemoveE2E {
  protected:
    void SetUp() override {
        RemoveE2E::SetUp();
        // Programs killed by SIGQUIT with the group leave no core behind.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::filesystem::remove_all(kSoakDir);
        for (const char* program : {"gpg", "tar", "dpkg", "apt-cache"})
            WriteFile(kWrappers + "/" + program, Wrapper(program), 0755);
        WriteFile(kWrappers + "/sources.list", "");

        auto dep = Sealed(kDep, "");
        auto app = Sealed(kApp, "i=0\nwhile [ ! -e " + kRelease +
                                    " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n");
        ASSERT_FALSE(dep.empty());
        ASSERT_FALSE(app.empty());
        fileSize_[kDep] = static_cast<int64_t>(dep.size());
        fileSize_[kApp] = static_cast<int64_t>(app.size());
        model::AppInfoStruct depInfo = MakeApp(700, kDep, "1.0.0");
        model::AppInfoStruct appInfo = MakeApp(701, kApp, "1.0.0");
        appInfo.DependsApps->push_back(DependencyOn(depInfo));
        center.Publish({depInfo, FileOf(kDep), dep});
        center.Publish({appInfo, FileOf(kApp), app});
        WriteCatalogue();
        installed_ = {kDep, kApp, kGone};

        // The package removed: its prerm writes, holds, writes again and waits to be let finish.
        DebPackage gone;
        gone.package = kGone;
        std::filesystem::create_directories(kDebs);
        ASSERT_FALSE(WriteDeb(gone,
                              "echo prerm of " + kGone + "\n" + HoldPoint("prerm", kGone) + "echo prerm of " +
                                  kGone + " goes on\ni=0\nwhile [ -e " + kUnfinished +
                                  " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\necho prerm of " +
                                  kGone + " ends\n",
                              kDebs)
                         .empty());
    }

    // The package's .qor.gpg: its Debian package (whose postinst writes, holds and writes again),
    // a pre.sh and a post.sh, each with a hold point; `postTail` ends the post.sh.
    static std::string Sealed(const std::string& package, const std::string& postTail) {
        DebPackage deb;
        deb.package = package;
        deb.postinst = "echo postinst of " + package + "\n" + HoldPoint("postinst", package) +
                       "echo postinst of " + package + " ends\n";
        auto bytes = BuildDeb(deb);
        EXPECT_TRUE(bytes) << bytes.error().text;
        auto sealed = BuildQorGpg(
            {{package + "_1.0.0_all.deb", bytes.value_or("")},
             {"pre.sh", "echo pre.sh of " + package + "\n" + HoldPoint("pre.sh", package)},
             {"post.sh", "echo post.sh of " + package + "\n" + HoldPoint("post.sh", package) + postTail}});
        EXPECT_TRUE(sealed) << sealed.error().text;
        return sealed.value_or("");
    }

    Plan Draw(std::mt19937_64& random, bool removal) const {
        static const char* const kStages[] = {"request", "record", "download", "gpg",    "tar",
                                              "pre.sh",  "dpkg",   "postinst", "post.sh"};
        static const char* const kRemovalStages[] = {"apt-cache", "dpkg", "prerm"};
        static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL};
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
        Plan plan;
        plan.removal = removal;
        plan.stage = removal ? kRemovalStages[pick(3)] : kStages[pick(9)];
        plan.package = removal ? kGone : pick(2) ? kApp : kDep;
        // The first download request asks for the package itself, the first record is the
        // dependency's (dependencies are fetched first).
        if (plan.stage == "request")
            plan.package = kApp;
        if (plan.stage == "record")
            plan.package = kDep;
        plan.keepHeld = pick(2);
        plan.delayMs = plan.keepHeld ? pick(30) : pick(200);
        plan.afterBytes = removal ? 0 : pick(static_cast<int>(fileSize_.at(plan.package)) + 1) - 1;
        plan.sig = kSignals[pick(5)];
        // The group's SIGKILL would end what the tool started too: only the tool's own death counts.
        plan.group = pick(3) == 0 && plan.sig != SIGKILL;
        return plan;
    }

    void Hold(const Plan& plan) {
        if (plan.stage == "request") {
            center.SetFault("POST", kDownloadPath, Fault::Stall().Times(1));
        } else if (plan.stage == "record") {
            center.SetFault("POST", kDownloadRecordPath, Fault::Stall().Times(1));
        } else if (plan.stage == "download") {
            center.SetFault("GET", kPackagesPath + FileOf(plan.package),
                            Fault::Stall(plan.afterBytes).Times(1));
        } else {
            WriteFile(HoldFile(plan), "");
        }
    }

    bool Reached(const Plan& plan) {
        if (plan.stage == "request" || plan.stage == "record" || plan.stage == "download")
            return center.WaitForStalled(1, std::chrono::seconds(30));
        return WaitForPath(kSoakDir + "/at-" + plan.stage + "-" + plan.package);
    }

    void LetGo(const Plan& plan) {
        center.ClearFaults();
        center.Release();
        std::filesystem::remove(HoldFile(plan));
    }

    static std::string HoldFile(const Plan& plan) {
        return kSoakDir + "/hold-" + plan.stage + "-" + plan.package;
    }

    // The program a process runs: its file's name, or the script's that a shell runs.
    static std::string ProgramOf(pid_t pid) {
        std::vector<std::string> argv;
        std::istringstream words(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
        for (std::string word; std::getline(words, word, '\0');)
            argv.push_back(word);
        auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
        std::string program = argv.empty() ? "" : base(argv[0]);
        if ((program == "sh" || program == "bash" || program == "dash") && argv.size() > 1)
            program = base(argv[1]);
        return program;
    }

    static std::vector<pid_t> Children(pid_t pid) {
        std::vector<pid_t> all;
        for (const std::string& task : ListDir("/proc/" + std::to_string(pid) + "/task")) {
            std::istringstream children(
                ReadFile("/proc/" + std::to_string(pid) + "/task/" + task + "/children"));
            for (pid_t child = 0; children >> child;)
                all.push_back(child);
        }
        return all;
    }

    // What the tool is doing right now: the program it waits for, or a held request, or its own
    // work between programs.
    std::string Doing(pid_t tool, const Plan& plan) {
        for (pid_t child : Children(tool)) {
            std::string program = ProgramOf(child);
            // Still the tool's own image: a program's keeper (the program is its child), or a
            // program spawned but not yet replaced by what it runs.
            if (program == "qor-pkg") {
                const std::vector<pid_t> kept = Children(child);
                program = kept.empty() ? "qor-pkg" : ProgramOf(kept.front());
                if (program == "qor-pkg" || program.empty())
                    return "starting a program";
            }
            if (!program.empty())
                return program;
        }
        const bool centerStage =
            plan.stage == "request" || plan.stage == "record" || plan.stage == "download";
        if (centerStage && center.WaitForStalled(1, std::chrono::milliseconds(0)))
            return plan.stage;
        return "between programs";
    }

    // Back to a machine where none of the packages is installed, whatever dpkg was doing when it
    // was cut off.
    void Reset() {
        (void)command::RunCommand("dpkg --configure -a >/dev/null 2>&1");
        Purge(kApp);
        Purge(kDep);
        Purge(kGone);
        // After the purges, whose maintainer scripts pass the hold points again.
        for (const auto& name : ListDir(kSoakDir))
            if (name != "bin" && name != "debs")
                std::filesystem::remove_all(kSoakDir + "/" + name);
    }

    // dpkg's complaints about packages it left half-way; empty when none.
    static std::string Audit() {
        auto said = command::RunCommand("dpkg --audit 2>&1; true");
        return said ? *said : "dpkg --audit: " + said.error().text;
    }

    // Installed, or unknown to dpkg: nothing in between (removed but not purged included).
    static bool WholeOrGone(const std::string& package) {
        auto status = command::RunCommand("dpkg-query -W -f='${Status}' " + package + " 2>/dev/null; true");
        return status && (status->empty() || *status == "install ok installed" ||
                          *status == "unknown ok not-installed");
    }

    static size_t LeftNotes() {
        const std::string log = ReadFile(kInfoLog);
        size_t n = 0;
        for (size_t at = log.find(kLeftNote); at != std::string::npos; at = log.find(kLeftNote, at + 1))
            ++n;
        return n;
    }

    void Soak(const char* name, bool removals, int runs);

    std::map<std::string, int64_t> fileSize_;
};

// The failed assertions of the running test so far.
int FailedParts() {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed();
    return failed;
}

void SignalSoak::Soak(const char* name, bool removals, int runs) {
    const uint64_t seed = SoakSeed(name);
    std::mt19937_64 random(seed);
    if (const char* given = std::getenv("QOR_SOAK_RUNS"); given && *given)
        runs = std::atoi(given);
    std::map<std::string, int> hit;
    std::vector<std::string> failing;
    const std::string action = removals ? "remove" : "install";

    for (int run = 1; run <= runs; ++run) {
        const Plan plan = Draw(random, removals);
        const std::string where =
            "QOR_SOAK_SEED=" + std::to_string(seed) + " run " + std::to_string(run) + ": " + plan.Describe();
        SCOPED_TRACE(where);
        const size_t callbacksBefore = service.Callbacks().size();
        const size_t notesBefore = LeftNotes();
        const int failedBefore = FailedParts();

        RunOptions o;
        if (removals) {
            auto installed = command::RunCommand("dpkg -i " + kDebs + "/package.deb >/dev/null 2>&1");
            ASSERT_TRUE(installed) << installed.error().text;
            WriteFile(kUnfinished, "");
            o.args = {"remove", kGone};
        } else {
            o.args = {"install", kApp, "--without-progress"};
            o.input = "y\n";
        }
        ASSERT_FALSE(PathExists(kSoakDir + "/at-" + plan.stage + "-" + plan.package));
        Hold(plan);
        o.env = {"PATH=" + kWrappers + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        auto p = std::make_unique<Process>(o);
        const pid_t tool = p->pid();
        std::string doing = "not reached";
        if (Reached(plan)) {
            if (!plan.keepHeld)
                LetGo(plan);
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
            doing = Doing(tool, plan);
            ::kill(plan.group ? -tool : tool, plan.sig);
        } else {
            ADD_FAILURE() << "the stage was never reached:\n" << p->Output();
        }
        RunResult r = p->Wait();
        ++hit[doing];

        // Whatever the tool left running may go on now and run to its end; then the machine is
        // looked at.
        LetGo(plan);
        WriteFile(kRelease, "");
        std::filesystem::remove(kUnfinished);
        EXPECT_TRUE(WaitForSession(tool));
        WaitForDpkg();

        auto callbacks = Callbacks();
        callbacks.erase(callbacks.begin(), callbacks.begin() + static_cast<long>(callbacksBefore));
        if (plan.sig == SIGKILL) {
            EXPECT_EQ(r.status, 128 + SIGKILL) << r.out;
            EXPECT_EQ(r.out.find("退出"), std::string::npos) << r.out;
            EXPECT_EQ(callbacks, std::vector<model::QorCallbackRequest>{}) << r.out;
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            // The main flow may still print while the watcher leaves; the watcher's lines keep
            // their order.
            EXPECT_TRUE(InOrder(r.out, {"退出 " + SignalName(plan.sig) + "\n", "user exit..." + action + "\n",
                                        "开始退出...\n", "已退出...\n"}));
            // A signal to the group also kills the program the command waits for, so the main flow
            // fails it; still the service hears of the cancel alone.
            EXPECT_EQ(callbacks, std::vector<model::QorCallbackRequest>{Cancelled(action, o.args[1])})
                << r.out;
            // The work area is cleared, unless programs outlasted the exit's wait: then it is left
            // to them, and the info log says so.
            if (LeftNotes() == notesBefore) {
                EXPECT_EQ(SysEntries(), std::vector<std::string>{}) << r.out;
            }
        }
        // A terminal's signal ends dpkg as well; the tool's own end leaves it whole.
        if (!plan.group) {
            EXPECT_EQ(Audit(), "") << r.out;
            for (const std::string& package : {kDep, kApp, kGone})
                EXPECT_TRUE(WholeOrGone(package)) << package << "\n" << r.out;
        }
        EXPECT_TRUE(LockIsFree());
        auto catalogue = model::DecodeAs<model::CacheFileStruct>(ReadFile(kCatalogue));
        EXPECT_TRUE(catalogue) << ReadFile(kCatalogue);
        if (FailedParts() > failedBefore)
            failing.push_back(where + " (was in: " + doing + ")");

        Reset();
    }

    std::string counts;
    for (const auto& [stage, n] : hit)
        counts += " " + stage + "=" + std::to_string(n);
    std::printf("[ soak     ] %s: %d runs; the tool was in:%s\n", name, runs, counts.c_str());
    for (const auto& f : failing)
        std::printf("[ soak     ] failed: %s\n", f.c_str());
    std::fflush(stdout);
}

TEST_F(SignalSoak, EveryInterruptedInstallEndsInOrder) {
    Soak("signal", false, 50);
}

TEST_F(SignalSoak, EveryInterruptedRemovalEndsInOrder) {
    Soak("signal-remove", true, 15);
}

}  // namespace
}  // namespace qor::test
