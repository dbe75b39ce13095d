// Text from outside (a hostile center's catalogue and answers, a package's record, what an install's
// programs printed, whoever answers on the application service's port) shown on a terminal: control
// characters never reach it, so a field cannot retitle the window, wipe the screen, move the cursor
// over other lines or start a line of its own. Every user runs the queries, so they run here as
// nobody, on a pseudo-terminal; the commands that write run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/e2e/install_fixture.h"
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

// ---- what root's commands show of a hostile center's answers ----

// A field as a hostile peer may send it: a window title with a bell, a screen wipe, a carriage
// return, a line end that would forge a line of the tool's own, and the 8-bit control introducer.
const std::string kHostile =
    "evil\x1b]0;pwned\x07\x1b[2J\rover\nqor-pkg update successfully\xc2\x9b"
    "2J";
// The same as the queries show a field.
const std::string kShownHostile = "evil?]0;pwned??[2J?over?qor-pkg update successfully?2J";

// The first control character in text (line ends and tabs aside), shown with what follows it. The
// download progress bar's own redraws ("\r" and a blank) are the tool's.
std::string FirstControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && text.compare(i + 1, 1, " ") == 0)
            continue;
        const bool c1 =
            c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c1)
            return testing::PrintToString(text.substr(i, 40));
    }
    return "";
}

class HostileText;

struct HostileCase {
    std::string name;
    std::function<void(HostileText&)> arrange;  // makes the center (or the service) hostile
    std::vector<std::string> args;
    // What the output must hold, with the field as the queries show it ({center}: the center's address).
    std::string shown;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileText : public InstallE2E, public testing::WithParamInterface<HostileCase> {
  public:
    // For the cases' arrangements.
    using InstallE2E::center;
    using InstallE2E::Publish;
    using InstallE2E::service;
    using InstallE2E::WriteCatalogue;

    // An installable package with a dependency, listed in the catalogue.
    void PublishWithDependency() {
        auto lib = Publish("qot-lib");
        Publish("qot-app", "1.0.0", {lib});
        WriteCatalogue();
    }

    // The download endpoint's answer for qot-app, with its dependency record changed by edit.
    void AnswerDependency(const std::function<void(model::DependsAppInfo&)>& edit) {
        PublishWithDependency();
        auto app = model::DecodeAs<model::CacheFileStruct>(center.CatalogueJson());
        ASSERT_TRUE(app && app->Apps);
        for (model::AppInfoStruct info : *app->Apps) {
            if (info.Package != "qot-app")
                continue;
            ASSERT_TRUE(info.DependsApps && !info.DependsApps->empty());
            edit(info.DependsApps->front());
            info.AppUrl = center.PackageUrl("qot-app_1.0.0.deb");
            Envelope e;
            e.data = model::Encode(info);
            center.SetAnswer("POST", kDownloadPath, e);
        }
    }

    static Envelope Refusal(const std::string& message) {
        Envelope e;
        e.code = 500;
        e.message = message;
        return e;
    }
};

const std::vector<HostileCase> kHostileCases = {
    {"UpdateMessage",
     [](HostileText& t) { t.center.SetCacheUpdateMessage(kHostile); },
     {"update"},
     kShownHostile + "\n"},
    {"UpdateRefusal",
     [](HostileText& t) { t.center.SetAnswer("POST", kCacheUpdatePath, HostileText::Refusal(kHostile)); },
     {"update"},
     "Error code is 500, and error message is \"" + kShownHostile + "\"\n"},
    {"DownloadRefusal",
     [](HostileText& t) {
         t.PublishWithDependency();
         t.center.SetAnswer("POST", kDownloadPath, HostileText::Refusal(kHostile));
     },
     {"install", "qot-app", "--without-progress"},
     "Package dowload failed: " + kShownHostile + "\n"},
    {"DependencyPackage",
     [](HostileText& t) {
         t.AnswerDependency([](model::DependsAppInfo& d) { d.Package = "qot-lib" + kHostile; });
     },
     {"install", "qot-app", "--without-progress"},
     "Install pakgeName: qot-lib" + kShownHostile + ", version: "},
    {"DependencyVersion",
     [](HostileText& t) { t.AnswerDependency([](model::DependsAppInfo& d) { d.AppVersion = kHostile; }); },
     {"install", "qot-app", "--without-progress"},
     "Install pakgeName: qot-lib, version: " + kShownHostile + ", compare: "},
    {"DependencyCompare",
     [](HostileText& t) { t.AnswerDependency([](model::DependsAppInfo& d) { d.Compare = kHostile; }); },
     {"install", "qot-app", "--without-progress"},
     ", compare: " + kShownHostile + " \n"},
    {"CatalogueOrigin",
     [](HostileText& t) {
         t.PublishWithDependency();
         auto c = model::DecodeAs<model::CacheFileStruct>(t.center.CatalogueJson());
         ASSERT_TRUE(c);
         c->Origin = t.center.BaseUrl() + kHostile;
         WriteFile(kCatalogue, model::Encode(*c), 0644);
     },
     {"install", "qot-app", "--without-progress"},
     "Check app package list info from qor source: {center}" + kShownHostile + "\n"},
    {"CallbackReply",
     [](HostileText& t) {
         t.Publish("qot-lone");
         t.WriteCatalogue();
         t.service.SetAnswer(500, kHostile);
     },
     {"install", "qot-lone", "--without-progress"},
     "Callback failed from install finish. err: " + kShownHostile + "\n"},
};

TEST_P(HostileText, RootSeesTheFieldAsText) {
    const HostileCase& c = GetParam();
    c.arrange(*this);
    RunOptions o;
    o.args = c.args;
    o.input = "Y\n";  // to the question before dependencies
    RunResult r = RunTool(o);
    std::string shown = c.shown;
    if (size_t at = shown.find("{center}"); at != std::string::npos)
        shown.replace(at, 8, center.BaseUrl());
    EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    // Nothing the tool writes for anyone to read holds a control character: not the terminal, nor
    // the logs that `installing` and an operator show.
    for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
             {"standard output", r.out},
             {"info log", ReadFile("/var/lib/qor-pkg/qor_pkg_info.log")},
             {"process log", ReadFile(kProcessLog)},
             {"operation summary", ReadFile(kLastOperate)}})
        EXPECT_EQ(FirstControl(text), "") << where << ":\n" << text;
}

INSTANTIATE_TEST_SUITE_P(FromOutside, HostileText, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& i) { return i.param.name; });

}  // namespace
}  // namespace qor::test
