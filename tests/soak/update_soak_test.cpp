// Updates that fail in every way the center can make them fail, in an order drawn from a seed, each
// after a successful update of a fresh catalogue: the catalogue the last good update left stays
// byte for byte.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "tests/soak/soak.h"
#include "tests/support/run.h"
#include "tests/support/text.h"
#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fake_center.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace qor::test {
namespace {

const std::string kState = "/var/lib/qor-pkg";
const std::string kCatalogue = "/var/lib/qor-pkg/appcenter.json";
const std::string kDownloadFailed = "qor-pkg update failed: download file cache.zip failed！\n";
const std::string kUnzipFailed = "qor-pkg update failed: unzip file cache.zip failed！\n";
const CertKind kUntrusted[] = {CertKind::Expired, CertKind::NotYetValid, CertKind::WrongHost,
                               CertKind::UnknownCa};

class UpdateSoak : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(InstallTestCa());
        ASSERT_TRUE(center.Started());
        for (CertKind kind : kUntrusted) {
            CenterOptions options;
            options.cert = kind;
            untrusted.push_back(std::make_unique<FakeCenter>(options));
            ASSERT_TRUE(untrusted.back()->Started());
        }
        WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "\n");
        ASSERT_TRUE(WritePlatformInfo(PlatformJson(SamplePlatform())));
    }

    // A catalogue unlike every one before it.
    void NextCatalogue(std::mt19937_64& random, size_t apps = 0) {
        CatalogueSpec wanted;
        wanted.apps = apps ? apps : 1 + random() % 40;
        wanted.prefix = "gen" + std::to_string(++generation_);
        wanted.chinese = random() % 2;
        center.SetCatalogue(MakeCatalogue(wanted));
    }

    // cache.zip answers these bytes until the faults are cleared.
    void ServeArchive(std::string bytes) {
        center.SetFault("GET", kCacheZipPath, Fault::HttpStatus(200, std::move(bytes), "application/zip"));
    }

    FakeCenter center;
    std::vector<std::unique_ptr<FakeCenter>> untrusted;

  private:
    int generation_ = 0;
};

// One way for an update to fail: arrange sets the center up; the update is then run (and, for the
// interrupted kinds, interrupted). An update that fails alone must end with `tail`; an interrupted one
// with the watcher's lines.
struct FaultCase {
    std::string name;
    std::function<std::string(std::mt19937_64&)> arrange;  // gives a note on what was drawn
    std::string tail;
    bool interrupted = false;
    bool letGo = false;  // the stalled transfer goes on just before the signal
};

TEST_F(UpdateSoak, AFailedUpdateNeverTouchesThePreviousCatalogue) {
    const uint64_t seed = SoakSeed("update");
    std::mt19937_64 random(seed);
    int rounds = 3;
    if (const char* given = std::getenv("QOR_SOAK_ROUNDS"); given && *given)
        rounds = std::atoi(given);

    auto below = [](std::mt19937_64& r, size_t n) { return n ? static_cast<size_t>(r() % n) : 0; };
    auto archive = [&] {
        auto bytes = center.ArchiveBytes();
        EXPECT_TRUE(bytes);
        return bytes.value_or("");
    };
    const std::vector<FaultCase> faults = {
        {"archive 404",
         [&](std::mt19937_64&) {
             center.SetFault("GET", kCacheZipPath, Fault::NotFound());
             return std::string();
         },
         kDownloadFailed},
        {"transfer broken off",
         [&](std::mt19937_64& r) {
             const size_t at = below(r, archive().size());
             center.SetFault("GET", kCacheZipPath, Fault::Drop(static_cast<int64_t>(at)));
             return "after " + std::to_string(at) + " bytes";
         },
         kDownloadFailed},
        {"truncated archive",
         [&](std::mt19937_64& r) {
             const std::string whole = archive();
             const size_t at = 1 + below(r, whole.size() - 1);
             ServeArchive(whole.substr(0, at));
             return "cut at " + std::to_string(at) + " of " + std::to_string(whole.size());
         },
         kUnzipFailed},
        {"not a zip",
         [&](std::mt19937_64& r) {
             std::string bytes = "<html>not found</html>";
             for (size_t n = below(r, 4096); n > 0; --n)
                 bytes.push_back(static_cast<char>(r()));
             ServeArchive(bytes);
             return std::to_string(bytes.size()) + " bytes";
         },
         kUnzipFailed},
        {"a zip without the catalogue",
         [&](std::mt19937_64& r) {
             ZipBuilder zip;
             const int shape = static_cast<int>(below(r, 4));
             if (shape == 0)
                 zip.File("other.json", "{}");
             if (shape == 1)
                 zip.File("nested/appcenter.json", center.CatalogueJson());
             if (shape == 2)
                 zip.Directory("appcenter.json/").File("appcenter.json/x", "{}");
             if (shape == 3)
                 zip.File("APPCENTER.JSON", center.CatalogueJson());
             auto bytes = zip.Build();
             EXPECT_TRUE(bytes);
             ServeArchive(bytes.value_or(""));
             return std::string(shape == 0   ? "another file"
                                : shape == 1 ? "catalogue in a folder"
                                : shape == 2 ? "a folder named like the catalogue"
                                             : "the name in capitals");
         },
         kUnzipFailed},
        {"stalled then interrupted",
         [&](std::mt19937_64& r) {
             if (below(r, 3) == 0) {
                 center.SetFault("POST", kCacheUpdatePath, Fault::Stall());
                 return std::string("the cache update request");
             }
             const int64_t at = static_cast<int64_t>(below(r, archive().size() + 1)) - 1;
             center.SetFault("GET", kCacheZipPath, Fault::Stall(at));
             return "the archive after " + std::to_string(at) + " bytes";
         },
         "", true},
        {"TLS failure",
         [&](std::mt19937_64& r) {
             const size_t kind = below(r, untrusted.size());
             FakeCenter& bad = *untrusted[kind];
             Envelope answer;
             answer.data = "\"" + bad.CacheZipUrl() + "\"";
             center.SetAnswer("POST", kCacheUpdatePath, answer);
             return std::string(CertKindName(kUntrusted[kind])) + " certificate";
         },
         kDownloadFailed},
        // Not held: the signal may come while the archive is checked or unpacked. The catalogue is then
        // the old one or the new one, whole.
        {"interrupted as the transfer ends",
         [&](std::mt19937_64& r) {
             const int64_t at = static_cast<int64_t>(below(r, archive().size()));
             center.SetFault("GET", kCacheZipPath, Fault::Stall(at));
             return "held after " + std::to_string(at) + " bytes";
         },
         "", true, true},
    };

    std::map<std::string, int> ran;
    for (int round = 1; round <= rounds; ++round) {
        std::vector<size_t> order(faults.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        for (size_t index : order) {
            const FaultCase& fault = faults[index];
            // A good update first: that catalogue is the one to keep.
            center.ClearFaults();
            center.ClearAnswers();
            NextCatalogue(random, fault.letGo ? 4000 : 0);
            RunResult good = RunTool({"update"});
            ASSERT_TRUE(good.out.ends_with("qor-pkg update successfully\n")) << good.out;
            const std::string before = ReadFile(kCatalogue);
            ASSERT_TRUE(before == center.CatalogueJson() + "\n")
                << "the first update did not place the catalogue";
            const std::vector<std::string> names = ListDir(kState);

            // The center now has another catalogue: an update that wrongly went through would show.
            NextCatalogue(random, fault.letGo ? 4000 : 0);
            const std::string note = fault.arrange(random);
            const std::string where = "QOR_SOAK_SEED=" + std::to_string(seed) + " round " +
                                      std::to_string(round) + ": " + fault.name + (note.empty() ? "" : ", ") +
                                      note;
            SCOPED_TRACE(where);
            ++ran[fault.name];

            RunResult r;
            int sig = 0;
            if (fault.interrupted) {
                static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
                sig = kSignals[below(random, 4)];
                const int delayMs = static_cast<int>(below(random, fault.letGo ? 40 : 20));
                RunOptions o;
                o.args = {"update"};
                Process p(o);
                ASSERT_TRUE(center.WaitForStalled()) << p.Output();
                if (fault.letGo) {
                    center.ClearFaults();
                    center.Release();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                p.Signal(sig);
                r = p.Wait();
                center.ClearFaults();
                center.Release();
            } else {
                r = RunTool({"update"});
            }
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(LockIsFree());
            if (fault.letGo) {
                // Either the update was cut off, or it was through before the signal was taken.
                const std::string after = ReadFile(kCatalogue);
                EXPECT_TRUE(after == before || after == center.CatalogueJson() + "\n")
                    << "the catalogue is neither the old nor the new one (" << after.size() << " bytes)\n"
                    << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
                EXPECT_TRUE(PathExists(kCatalogue)) << r.out;
                continue;
            }
            // The main flow may still print while the watcher leaves (the address of a transfer whose
            // answer came just then, its bar); the watcher's own lines keep their order.
            if (fault.interrupted) {
                EXPECT_TRUE(
                    InOrder(r.out, {"退出 " + SignalName(sig) + "\n", "开始退出...\n", "已退出...\n"}));
            } else {
                EXPECT_TRUE(r.out.ends_with(fault.tail)) << r.out;
            }
            EXPECT_EQ(ReadFile(kCatalogue), before);
            EXPECT_EQ(ListDir(kState), names);
            for (const auto& bad : untrusted)
                EXPECT_EQ(bad->Log().All().size(), 0u) << "no request gets through an untrusted connection";
        }
    }
    std::string counts;
    for (const auto& [name, n] : ran)
        counts += "; " + name + " " + std::to_string(n);
    std::printf("[ soak     ] update: %d rounds%s\n", rounds, counts.c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace qor::test
