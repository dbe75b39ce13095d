// Transfers that break off, stall and trickle, drawn from a seed, against catalogue updates and
// package installs: a transfer broken off (reset or early end) is taken up again and completes
// whole while the center allows it, and fails cleanly otherwise; a stalled or trickling one ends
// with its network error. Every command ends, frees the lock and leaves no work files behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "internal/pkg/command/run.h"
#include "internal/pkg/http/http.h"
#include "tests/soak/soak.h"
#include "tests/support/run.h"
#include "tools/qor-pkg-center/center/app_service.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::test {
namespace {

const std::string kState = "/var/lib/qor-pkg";
const std::string kCatalogue = "/var/lib/qor-pkg/appcenter.json";
const std::string kDownloadFailed = "qor-pkg update failed: download file cache.zip failed！\n";
// Only the stall window is shortened: the stalls here are the center's. A handshake or callback
// limit cut as short would fail a healthy round whenever the machine is busy.
const std::string kShortWaits = "QOR_TEST_NET_LIMITS=stall=2000";

// What the center does to one transfer.
struct Plan {
    std::vector<Fault> breaks;  // in the order they hit
    bool ranges = true;         // the center honours range requests
    std::optional<Fault> stall;
    std::string note;
};

// What the tool does with a plan, worked out step by step: the requests it makes, and whether the
// file comes whole. A break is taken up kResumes times in a row at most (a request that gets at
// least kResumeGain bytes further starts the count afresh); a center that ignores ranges is started
// over once.
struct Outcome {
    size_t requests = 0;
    bool completes = false;
};
Outcome Expect(const Plan& p, size_t size) {
    if (p.stall)
        return {1, false};
    Outcome o;
    int64_t at = 0;  // the first byte not yet written
    int inARow = 0;
    bool restarted = false;
    for (size_t i = 0;; ++i) {
        ++o.requests;
        int64_t from = at;
        if (at > 0 && !p.ranges) {
            if (restarted)
                return o;
            restarted = true;
            from = 0;
        }
        if (i >= p.breaks.size()) {
            o.completes = true;
            return o;
        }
        // The center breaks a body with a length off before its last byte at the latest.
        const int64_t end =
            std::max(from, std::min<int64_t>(p.breaks[i].afterBytes, static_cast<int64_t>(size) - 1));
        at = end;
        if (end - from >= http::kResumeGain)
            inARow = 0;
        if (inARow == http::kResumes)
            return o;
        ++inARow;
    }
}

Plan Draw(std::mt19937_64& random, size_t size) {
    Plan p;
    auto below = [&](size_t n) { return n ? static_cast<size_t>(random() % n) : 0; };
    if (below(5) == 0) {
        const int kind = static_cast<int>(below(3));
        const int64_t at = static_cast<int64_t>(below(size));
        p.stall = kind == 0   ? Fault::Stall()
                  : kind == 1 ? Fault::Stall(at)
                              : Fault::Trickle(std::chrono::milliseconds(1500), at);
        p.note = kind == 0 ? "stalled before answering"
                           : (kind == 1 ? "held" : "trickled") + std::string(" after ") + std::to_string(at);
        return p;
    }
    p.ranges = below(4) != 0;
    const size_t count = below(5);
    p.note = std::string(p.ranges ? "ranges" : "no ranges") + ", breaks at";
    for (size_t i = 0; i < count; ++i) {
        // Never at 0: a transfer broken off before its first byte is simply asked again.
        const int64_t at = 1 + static_cast<int64_t>(below(size - 1));
        const bool reset = below(2) == 0;
        p.breaks.push_back((reset ? Fault::Reset(at) : Fault::Drop(at)).Times(1));
        p.note += " " + std::to_string(at) + (reset ? "r" : "d");
    }
    return p;
}

void Arrange(FakeCenter& center, const std::string& path, const Plan& p) {
    center.ClearFaults();
    center.Release();
    center.SetRangesHonoured(p.ranges);
    if (p.stall) {
        center.SetFault("GET", path, *p.stall);
        return;
    }
    // The newest fault hits first.
    for (auto it = p.breaks.rbegin(); it != p.breaks.rend(); ++it)
        center.SetFault("GET", path, *it);
}

class TransferSoak : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        ASSERT_TRUE(service.Started());
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "\n");
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
    }

    static RunResult Run(std::vector<std::string> args) {
        RunOptions o;
        o.args = std::move(args);
        o.env = {kShortWaits};
        return RunTool(o);
    }

    FakeCenter center{OneRequestPerConnection()};
    FakeAppService service;
};

TEST_F(TransferSoak, BrokenTransfersAreTakenUpAndStalledOnesEnd) {
    const uint64_t seed = SoakSeed("transfer");
    std::mt19937_64 random(seed);
    int rounds = 24;
    if (const char* given = std::getenv("QOR_SOAK_ROUNDS"); given && *given)
        rounds = std::atoi(given) * 8;

    // The package every install round fetches: large enough for breaks anywhere in it.
    DebPackage deb;
    deb.package = "soaked";
    deb.files = {{"/usr/share/soaked/blob", Incompressible(256 * 1024, seed)}};
    auto bytes = BuildDeb(deb);
    ASSERT_TRUE(bytes) << bytes.error().text;
    const std::string packagePath = std::string(kPackagesPath) + "soaked_1.0.0.deb";

    int completed = 0, failed = 0, generation = 0;
    for (int round = 1; round <= rounds; ++round) {
        const bool install = round % 4 == 0;
        // A fresh catalogue each round, large enough that its archive breaks in many places.
        CatalogueSpec wanted;
        wanted.apps = 300;
        wanted.prefix = "g" + std::to_string(++generation);
        auto catalogue = MakeCatalogue(wanted);
        center.ClearFaults();
        center.ClearPackages();
        center.Publish({MakeApp(9, "soaked", "1.0.0"), "", *bytes});
        catalogue.Apps->push_back(MakeApp(9, "soaked", "1.0.0"));
        center.SetCatalogue(catalogue);

        if (install) {
            // The catalogue comes whole first; the package transfer is the one that suffers.
            center.SetRangesHonoured(true);
            ASSERT_TRUE(Run({"update"}).out.ends_with("qor-pkg update successfully\n"));
            (void)command::RunCommand("dpkg --purge soaked >/dev/null 2>&1");
        }
        const std::string before = ReadFile(kCatalogue);
        const std::string path = install ? packagePath : kCacheZipPath;
        const size_t size = install ? bytes->size() : center.ArchiveBytes().value_or("").size();
        const Plan plan = Draw(random, size);
        Arrange(center, path, plan);
        center.ClearLog();
        SCOPED_TRACE("QOR_SOAK_SEED=" + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                     (install ? "install, " : "update, ") + plan.note);

        RunResult r = Run(install ? std::vector<std::string>{"install", "soaked", "--without-progress"}
                                  : std::vector<std::string>{"update"});
        const Outcome expected = Expect(plan, size);
        const bool ok = expected.completes;
        ok ? ++completed : ++failed;
        EXPECT_TRUE(LockIsFree());
        if (install) {
            EXPECT_EQ(r.status, ok ? 0 : 1) << r.out;
            EXPECT_EQ(PathExists("/usr/share/soaked/blob"), ok);
            if (ok) {
                EXPECT_EQ(ReadFile("/usr/share/soaked/blob"), deb.files[0].second);
            }
            EXPECT_EQ(center.Log().Count("POST", kDownloadRecordPath), 1u);
            for (const auto& name : ListDir("/temp/qor-pkg"))
                EXPECT_FALSE(name.starts_with("sys-") && name != "sys-shell.log") << name;
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out.ends_with(ok ? "qor-pkg update successfully\n" : kDownloadFailed)) << r.out;
            EXPECT_TRUE(ReadFile(kCatalogue) == (ok ? center.CatalogueJson() + "\n" : before))
                << "the catalogue is not what it should be";
            // A failed download leaves nothing of the archive, whatever it got.
            EXPECT_FALSE(PathExists("/temp/qor-pkg/cache.zip"));
            for (const auto& name : ListDir(kState))
                EXPECT_FALSE(name.starts_with(".update-")) << name;
        }
        EXPECT_EQ(center.Log().Count("GET", path), expected.requests);
        if (plan.stall) {
            EXPECT_NE(r.out.find("Network error: Get \"" + center.BaseUrl() + path +
                                 "\": the transfer stalled: less than one byte a second for 2 seconds"),
                      std::string::npos)
                << r.out;
        }
    }
    std::printf("[ soak     ] transfer: %d rounds, %d completed, %d failed cleanly\n", rounds, completed,
                failed);
    std::fflush(stdout);
}

}  // namespace
}  // namespace qor::test
