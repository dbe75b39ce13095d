/*
 * Tests the shared operation log: writeInstallLog replaces the last-operate file with the joined
 * entries plus one newline at mode 0644, reports a file it cannot create, and entries appended
 * from several threads are all kept.
 */
#include "internal/service/operation_log.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/pkg/paths/paths.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"
#include "tests/support/umask.h"

namespace qor::service {
namespace {

class OperationLogTest : public testing::Test {
  protected:
    void SetUp() override {
        operationLog().Clear();
        std::filesystem::create_directories(paths::Get().stateDir);
    }
    void TearDown() override { operationLog().Clear(); }
    // With umask 0, the file's mode reflects only what writeInstallLog requests.
    test::UmaskScope mask_{0};
    const std::string kLastOperate = paths::Get().lastOperateLog;
};

TEST_F(OperationLogTest, WritesTheEntriesJoinedAndOneLineEnd) {
    operationLog().Append("a\n");
    operationLog().Appendf("Start to install %s %s\n", "demo", "1.2.0");
    ASSERT_TRUE(writeInstallLog());
    // Entries are joined as they are, then one newline is added, which gives the doubled newline
    // at the end.
    EXPECT_EQ(test::ReadFile(kLastOperate), "a\nStart to install demo 1.2.0\n\n");
    EXPECT_EQ(test::FileMode(kLastOperate), 0644u);

    operationLog().Clear();
    ASSERT_TRUE(writeInstallLog());
    EXPECT_EQ(test::ReadFile(kLastOperate), "\n") << "an empty log replaces the earlier content";
}

TEST_F(OperationLogTest, ReportsAFileThatCannotBeWritten) {
    // Without the state directory, creating the file fails with ENOENT.
    std::filesystem::remove_all(paths::Get().stateDir);
    test::StdoutCapture out;
    auto st = writeInstallLog();
    EXPECT_EQ(out.Take(), "Create /var/lib/qor-pkg/last_operate.log failed！\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "open " + kLastOperate + ": No such file or directory");
}

TEST_F(OperationLogTest, ThreadsAppendWithoutLosingEntries) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                operationLog().Appendf("%d-%d\n", t, i);
        });
    }
    for (auto& t : threads)
        t.join();
    auto entries = operationLog().Entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEach));
    // Each thread's entries keep their order.
    std::vector<int> next(kThreads, 0);
    for (const auto& e : entries) {
        // The first character is the thread's digit; this works while kThreads is under 10.
        int t = e[0] - '0';
        EXPECT_EQ(e, std::to_string(t) + "-" + std::to_string(next[t]++) + "\n");
    }
}

}  // namespace
}  // namespace qor::service
