// Text from outside (a hostile center's catalogue, a package's record, what an install's programs
// printed) shown on a terminal: control characters never reach it, so a field cannot retitle the
// window, wipe the screen or move the cursor over other lines. Every user runs the queries, so they
// run here as nobody, on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

// A window title, a bell, a screen wipe, a cursor move and the 8-bit form of the control
// introducer, as a catalogue may carry them.
const std::string kTitle = "\x1b]0;pwned\x07";
const std::string kWipe = "\x1b[2J";
const std::string kUp = "\x1b[1A";
const std::string kCsi8 =
    "\xc2\x9b"
    "2J";

class OutsideText : public QueryTest {
  protected:
    void SetUp() override {
        QueryTest::SetUp();
        model::AppInfoStruct evil = App("evil" + kTitle, "1.0" + kUp, "evil" + kWipe);
        evil.EnName = "Evil" + kWipe;
        evil.Author = "Mallory" + kCsi8;
        evil.EnDescription = "first line\nVersion: 9.9.9\rover";
        model::AppInfoStruct chinese = App("zh-notes", "2.0", "中文笔记");
        chinese.EnName = "中文笔记";
        chinese.EnDescription = "记录：每日\t事项";
        WriteCatalogue({evil, chinese});
        WriteRecord("zh-notes.json", RecordJson("zh-notes", "1.5\\u001b[1A"));  // JSON's own escape
    }

    // What nobody's terminal shows of a command (its line ends as the program wrote them).
    static std::string Shown(std::vector<std::string> args) {
        RunOptions o;
        o.args = std::move(args);
        o.asNobody = true;
        o.withTerminal = true;
        o.columns = 200;
        RunResult r = RunTool(o);
        EXPECT_EQ(r.status, 0);
        std::string out;
        for (size_t i = 0; i < r.out.size(); ++i) {
            if (r.out.compare(i, 2, "\r\n") != 0)
                out.push_back(r.out[i]);
        }
        return out;
    }
};

TEST_F(OutsideText, QueriesShowControlsAsQuestionMarks) {
    const std::string evilRow = Row("evil?]0;pwned?", "", "1.0?[1A");
    const std::string zhRow = Row("zh-notes", "1.5?[1A", "2.0");
    EXPECT_EQ(Shown({"list"}), kListHeader + evilRow + zhRow);
    EXPECT_EQ(Shown({"search", "evil"}), kListHeader + evilRow);
    EXPECT_EQ(Shown({"search", "中文"}), kListHeader + zhRow);
    EXPECT_EQ(Shown({"installed"}),
              "Package                        Version\n--------------------------------------\n"
              "zh-notes                       1.5?[1A\n");
    // A line end inside a field would also make a line of its own, which -f would then find.
    EXPECT_EQ(Shown({"show", "evil" + kTitle}),
              "Package: evil?]0;pwned?\nName: Evil?[2J\nAuthor: Mallory?2J\n"
              "Description: first line?Version: 9.9.9?over\nGUI: true\nUpdateTime: 2024-05-01 12:00:00\n"
              "Version: 1.0?[1A\nMinimumQorvixVersion: 2.0.0.0\nAppSize: 12\n\n");
    EXPECT_EQ(Shown({"show", "evil" + kTitle, "-f", "Version"}), "1.0?[1A\n");
    // Ordinary text, Chinese and tabs included, is shown byte for byte.
    const std::string zh = Shown({"show", "zh-notes"});
    EXPECT_NE(zh.find("Name: 中文笔记\nAuthor: "), std::string::npos) << zh;
    EXPECT_NE(zh.find("Description: 记录：每日\t事项\n"), std::string::npos) << zh;
    EXPECT_NE(zh.find("ScriptPath: \nPort: 0\n"), std::string::npos) << zh;
}

TEST_F(OutsideText, TheInstallingFollowerShowsTheLogAsText) {
    // An install holds the lock while its programs' output goes to the process log.
    int lock = ::open("/var/lib/qor-pkg/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    WriteFile("/var/lib/qor-pkg/qor_pkg_process.log",
              "demo\nUnpacking demo" + kTitle + " ...\n" + kWipe + "配置 demo\tdone\n", 0644);
    RunOptions o;
    o.args = {"installing", "demo"};
    o.asNobody = true;
    o.withTerminal = true;
    Process follower(o);
    ASSERT_TRUE(follower.WaitForOutput("done")) << follower.Output();
    ::close(lock);
    RunResult r = follower.Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "demo\r\nUnpacking demo?]0;pwned? ...\r\n?[2J配置 demo\tdone\r\n");
}

}  // namespace
}  // namespace qor::test
