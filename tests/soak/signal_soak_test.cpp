// Fifty installs of a package with a dependency and set-up scripts, each ended by a termination
// signal at a moment drawn from a seed: in a request, the download, gpg, tar, a script or dpkg,
// sent to the tool alone (kill) or to its whole process group (the terminal's Ctrl-C). Every one
// must end the same orderly way.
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
const std::string kDep = "qsoak-dep";
const std::string kApp = "qsoak-app";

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

// Stands in front of gpg, tar or dpkg on the tool's PATH: marks and holds the stage of the package
// named in the arguments, then becomes the real program.
std::string Wrapper(const std::string& program) {
    std::string real = "/usr/bin/" + program;
    if (!PathExists(real))
        real = "/bin/" + program;
    std::string text = "#!/bin/sh\npackage=\ncase \"$*\" in\n";
    for (const std::string& p : {kDep, kApp})
        text += "  *" + p + "_*) package=" + p + " ;;\n";
    text += "esac\nif [ -n \"$package\" ]; then\n" + HoldPoint(program, "$package") + "fi\nexec " + real +
            " \"$@\"\n";
    return text;
}

model::QorCallbackRequest Cancelled(const std::string& package) {
    return {"install", package, "USER_CANCELLED", false, "", ""};
}

// One interrupted install, as drawn from the seed.
struct Plan {
    std::string stage;    // request, record, download, gpg, tar, pre.sh, dpkg, post.sh
    std::string package;  // whose stage
    bool keepHeld;        // the signal comes while the stage is held, else after it was let go
    int delayMs;          // from reaching (or letting go of) the stage to the signal
    int64_t afterBytes;   // download: where the transfer stops
    int sig;
    bool group;  // the whole process group, as a terminal's keys do

    std::string Describe() const {
        std::ostringstream s;
        s << stage << " of " << package << (keepHeld ? ", held" : ", let go") << ", +" << delayMs << " ms, "
          << strsignal(sig) << (group ? " to the group" : " to the tool");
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
        for (const char* program : {"gpg", "tar", "dpkg"})
            WriteFile(kWrappers + "/" + program, Wrapper(program), 0755);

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
        installed_ = {kDep, kApp};
    }

    // The package's .qor.gpg: its Debian package, a pre.sh and a post.sh, each with a hold point;
    // `postTail` ends the post.sh.
    static std::string Sealed(const std::string& package, const std::string& postTail) {
        DebPackage deb;
        deb.package = package;
        auto bytes = BuildDeb(deb);
        EXPECT_TRUE(bytes) << bytes.error().text;
        auto sealed = BuildQorGpg(
            {{package + "_1.0.0_all.deb", bytes.value_or("")},
             {"pre.sh", "echo pre.sh of " + package + "\n" + HoldPoint("pre.sh", package)},
             {"post.sh", "echo post.sh of " + package + "\n" + HoldPoint("post.sh", package) + postTail}});
        EXPECT_TRUE(sealed) << sealed.error().text;
        return sealed.value_or("");
    }

    Plan Draw(std::mt19937_64& random) const {
        static const char* const kStages[] = {"request", "record", "download", "gpg",
                                              "tar",     "pre.sh", "dpkg",     "post.sh"};
        static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
        Plan plan;
        plan.stage = kStages[pick(8)];
        plan.package = pick(2) ? kApp : kDep;
        // The first download request asks for the package itself, the first record is the
        // dependency's (dependencies are fetched first).
        if (plan.stage == "request")
            plan.package = kApp;
        if (plan.stage == "record")
            plan.package = kDep;
        plan.keepHeld = pick(2);
        plan.delayMs = plan.keepHeld ? pick(30) : pick(200);
        plan.afterBytes = pick(static_cast<int>(fileSize_.at(plan.package)) + 1) - 1;
        plan.sig = kSignals[pick(4)];
        plan.group = pick(3) == 0;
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

    // What the tool is doing right now: the program it waits for, or a held request, or its own
    // work between programs.
    std::string Doing(pid_t tool, const Plan& plan) {
        for (const std::string& task : ListDir("/proc/" + std::to_string(tool) + "/task")) {
            std::istringstream children(
                ReadFile("/proc/" + std::to_string(tool) + "/task/" + task + "/children"));
            for (pid_t child = 0; children >> child;) {
                std::vector<std::string> argv;
                std::istringstream words(ReadFile("/proc/" + std::to_string(child) + "/cmdline"));
                for (std::string word; std::getline(words, word, '\0');)
                    argv.push_back(word);
                auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
                std::string program = argv.empty() ? "" : base(argv[0]);
                if ((program == "sh" || program == "bash" || program == "dash") && argv.size() > 1)
                    program = base(argv[1]);
                // Spawned but not yet replaced by the program it runs.
                if (program == "qor-pkg")
                    return "starting a program";
                if (!program.empty())
                    return program;
            }
        }
        const bool centerStage =
            plan.stage == "request" || plan.stage == "record" || plan.stage == "download";
        if (centerStage && center.WaitForStalled(1, std::chrono::milliseconds(0)))
            return plan.stage;
        return "between programs";
    }

    // Back to a machine where neither package is installed, whatever dpkg was doing when it was cut off.
    void Reset() {
        for (const auto& name : ListDir(kSoakDir))
            if (name != "bin")
                std::filesystem::remove_all(kSoakDir + "/" + name);
        (void)command::RunCommand("dpkg --configure -a >/dev/null 2>&1");
        Purge(kApp);
        Purge(kDep);
    }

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

TEST_F(SignalSoak, EveryInterruptedInstallEndsInOrder) {
    const uint64_t seed = SoakSeed("signal");
    std::mt19937_64 random(seed);
    int runs = 50;
    if (const char* given = std::getenv("QOR_SOAK_RUNS"); given && *given)
        runs = std::atoi(given);
    std::map<std::string, int> hit;
    std::vector<std::string> failing;

    for (int run = 1; run <= runs; ++run) {
        const Plan plan = Draw(random);
        const std::string where =
            "QOR_SOAK_SEED=" + std::to_string(seed) + " run " + std::to_string(run) + ": " + plan.Describe();
        SCOPED_TRACE(where);
        const size_t callbacksBefore = service.Callbacks().size();
        const int failedBefore = FailedParts();

        Hold(plan);
        RunOptions o;
        o.args = {"install", kApp, "--without-progress"};
        o.input = "y\n";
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

        // Whatever the tool left running may go on now; then the machine is looked at.
        LetGo(plan);
        WriteFile(kRelease, "");
        EXPECT_TRUE(WaitForSession(tool));
        WaitForDpkg();

        EXPECT_EQ(r.status, 0) << r.out;
        // The main flow may still print while the watcher leaves; the watcher's lines keep their order.
        EXPECT_TRUE(InOrder(r.out, {"退出 " + SignalName(plan.sig) + "\n", "user exit...install\n",
                                    "开始退出...\n", "已退出...\n"}));
        auto callbacks = Callbacks();
        callbacks.erase(callbacks.begin(), callbacks.begin() + static_cast<long>(callbacksBefore));
        // A signal to the group also kills the program the install waits for, so the main flow fails
        // the install; still the service hears of the cancel alone.
        EXPECT_EQ(callbacks, std::vector<model::QorCallbackRequest>{Cancelled(kApp)}) << r.out;
        EXPECT_EQ(SysEntries(), std::vector<std::string>{}) << r.out;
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
    std::printf("[ soak     ] signal: %d runs; the tool was in:%s\n", runs, counts.c_str());
    for (const auto& f : failing)
        std::printf("[ soak     ] failed: %s\n", f.c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace qor::test
