// Many system-changing commands started at once: the operation lock lets exactly one through and
// turns every other away at once, without waiting.
#include <algorithm>
#include <memory>
#include <random>

#include "tests/e2e/remove_fixture.h"
#include "tests/soak/soak.h"

namespace qor::test {
namespace {

class ContentionSoak : public RemoveE2E {};

// True while the process has not ended (a zombie has ended: it only waits to be reaped).
bool Running(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ContentionSoak, OneOfTwentyProceedsAndTheOthersLeaveAtOnce) {
    std::mt19937_64 random(SoakSeed("contention"));
    const std::string package = "qsoak-lock";
    Publish(package);
    WriteCatalogue();
    installed_.push_back(package);
    ASSERT_EQ(RunTool({"install", package, "--without-progress"}).status, 0);

    const std::vector<std::vector<std::string>> kinds = {
        {"install", package, "--without-progress"}, {"-r", package}, {"update"}};
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Whoever gets the lock meets a center (or an application service) that holds its answer.
        center.SetFault("", "", Fault::Stall());
        service.SetFault("", "", Fault::Stall());

        std::vector<std::vector<std::string>> commands;
        for (size_t i = 0; i < 20; ++i)
            commands.push_back(kinds[i % kinds.size()]);
        std::shuffle(commands.begin(), commands.end(), random);
        std::vector<std::unique_ptr<Process>> started;
        for (const auto& args : commands) {
            RunOptions o;
            o.args = args;
            started.push_back(std::make_unique<Process>(o));
        }

        // The holder is the one that says so; it then waits on the center.
        Process* holder = nullptr;
        for (int i = 0; i < 3000 && !holder; ++i) {
            for (auto& p : started)
                if (p->Output().starts_with(kLocked))
                    holder = p.get();
            if (!holder)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(holder, nullptr);
        const std::string held = holder->Output();

        // Every other one ends with the lock message alone, while the holder still holds the lock.
        for (auto& p : started) {
            if (p.get() == holder)
                continue;
            RunResult r = p->Wait();
            EXPECT_EQ(r.out, kLockedElsewhere);
            EXPECT_EQ(r.status, 0);
        }
        EXPECT_TRUE(Running(holder->pid())) << held;
        EXPECT_FALSE(LockIsFree());
        size_t proceeded = 0;
        for (auto& p : started)
            proceeded += p->Output().starts_with(kLocked);
        EXPECT_EQ(proceeded, 1u);

        center.ClearFaults();
        service.ClearFaults();
        center.Release();
        service.Release();
        RunResult done = holder->Wait();
        EXPECT_EQ(done.status, 0) << done.out;
        EXPECT_TRUE(LockIsFree()) << done.out;
        EXPECT_EQ(FileMode(kLockFile), 0600u);
    }
    // The next command takes the lock as usual.
    RunResult next = RunTool({"update", "-h"});
    EXPECT_TRUE(next.out.starts_with(kLocked)) << next.out;
}

}  // namespace
}  // namespace qor::test
