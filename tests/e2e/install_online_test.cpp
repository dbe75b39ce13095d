// qor-pkg install <name> [-v <version>] against the fake package center, with the real dpkg.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "internal/pkg/logs/text.h"

#include "tests/e2e/install_fixture.h"
#include "tests/e2e/query_fixture.h"

namespace qor::test {
namespace {

using OnlineInstallTest = InstallE2E;

std::string Start(const std::string& name, const std::string& expect) {
    return "Start to request install package, qorvix version: " + kPlatformVersion +
           ", package name: " + name + ", expect version: " + expect + "\n";
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(OnlineInstallTest, InstallsTwoLevelsOfDependenciesFirst) {
    auto c = Publish("tree-c");
    auto b = Publish("tree-b", "1.0.0", {c});
    auto a = Publish("tree-a", "2.0.0", {b});
    WriteCatalogue();
    // A stale catalogue entry is refreshed from the server's record.
    auto catalogue = model::DecodeAs<model::CacheFileStruct>(ReadFile(kCatalogue));
    ASSERT_TRUE(catalogue);
    for (auto& app : *catalogue->Apps)
        if (app.Package == "tree-a")
            app.Description = "stale";
    WriteFile(kCatalogue, model::Encode(*catalogue), 0644);
    WriteFile(kLastOperate, "previous\n");

    RunOptions o;
    o.args = {"install", "tree-a", "--without-progress"};
    // The first answer holds for the whole tree: the "n" is never read.
    o.input = "y\nn\n";
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;

    // Depth first: the deepest dependency is fetched and set up first, the package itself last.
    EXPECT_EQ(Fetched(),
              (std::vector<std::string>{"tree-c_1.0.0.deb", "tree-b_1.0.0.deb", "tree-a_2.0.0.deb"}));
    std::vector<std::string> expected;
    for (const auto& req : center.Log().Matching("POST", kDownloadPath)) {
        auto sent = model::DecodeAs<model::QorPkgRequest>(req.body);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->CurrentQorVersion, kPlatformVersion);
        EXPECT_EQ(sent->Platform, "qorvix-22.04-pro");
        EXPECT_EQ(sent->Compare, "");
        expected.push_back(sent->PackageName + "@" + sent->ExpectVersion);
    }
    EXPECT_EQ(expected, (std::vector<std::string>{"tree-a@", "tree-b@1.0.0", "tree-c@1.0.0"}));
    for (const char* p : {"tree-a", "tree-b", "tree-c"}) {
        EXPECT_TRUE(DpkgInstalled(p)) << p;
        EXPECT_TRUE(PathExists(kApps + "/" + p + ".json")) << p;
    }

    // Each package with dependencies says so; the user answers once.
    EXPECT_EQ(Count(r.out, "Some dependent package will be installed, do you want to continue? [Y/n]\n"), 2u)
        << r.out;
    EXPECT_TRUE(r.out.starts_with(kLocked + "Start to install online package, package name: tree-a\n" +
                                  Start("tree-a", "") +
                                  "Check app package list info from qor source: " + center.BaseUrl() + "\n"))
        << r.out;
    const std::string announceB =
        "Install dependent package.\nInstall pakgeName: tree-b, version: 1.0.0, compare: >= \n" +
        Start("tree-b", "1.0.0");
    EXPECT_NE(r.out.find(announceB), std::string::npos) << r.out;

    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("tree-a")});
    const std::string from = "From qor source: " + center.BaseUrl() + " \n";
    EXPECT_EQ(ReadFile(kLastOperate),
              Lines({"request to install tree-a by online, qorvix version: " + kPlatformVersion}) + from +
                  from + from +
                  Lines({"Start to download tree-c 1.0.0", "Download file success: tree-c_1.0.0.deb",
                         "Start to install tree-c 1.0.0", "Install package success: tree-c",
                         "Start to download tree-b 1.0.0", "Download file success: tree-b_1.0.0.deb",
                         "Start to install tree-b 1.0.0", "Install package success: tree-b",
                         "Start to download tree-a 2.0.0", "Download file success: tree-a_2.0.0.deb",
                         "Start to install tree-a 2.0.0", "Install package success: tree-a", ""}));
    EXPECT_TRUE(ReadFile(kProcessLog).starts_with("tree-a\n" + Start("tree-a", "")));

    auto refreshed = model::DecodeAs<model::CacheFileStruct>(ReadFile(kCatalogue));
    ASSERT_TRUE(refreshed);
    for (const auto& app : *refreshed->Apps) {
        EXPECT_EQ(app.AppUrl, "") << app.Package;
        if (app.Package == "tree-a") {
            EXPECT_EQ(app.Description, a.Description);
        }
    }
    EXPECT_EQ(ReadFile(kCatalogue).find(center.PackageUrl("tree-a")), std::string::npos)
        << "no download address";
    EXPECT_TRUE(ReadFile(kCatalogue).ends_with("}\n"));
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
}

// The refreshed catalogue is the whole catalogue as the decoder read it, written back in the
// compact form byte for byte: every entry re-encoded (keys in field order, letter case of keys,
// escapes, numbers and nulls normalised), the earlier of two apps lists and an unknown key gone,
// only the first entry with the server record's id replaced, and the file's mode kept.
TEST_F(OnlineInstallTest, TheRefreshedCatalogueIsTheCompactFormByteForByte) {
    Publish("golden");  // id 1
    const std::string catalogue =
        std::string(R"( { "categories" : [ {"name":"Cat \u00e9","id":2,"EN_NAME":"c<&>"}, null ],
  "apps": [ {"package":"earlier list"} ],
  "Apps" : [
    {"package":"uni","name":"名前 \ud83d\ude00","en_name":"caf\u00e9","description":"tab\tline\nq\" b\\ s\/ c\u0001 \u2028","app_size":1.5e2,"downloads":-0,"id":7,"gui":true,"category_ids":[3,null,1],"zz":{"a":[1,{"}":"]"}]}},
    null,
    {"ID":1,"Package":"golden","app_version":"0.1","is_installed":"x","app_url":"https://old/url","depends_apps":[null,{"package":"d","app_size":0.1,"compare":">="}]},
    {"id":1,"package":"same id, later"},
    {"app_size":16777217,"downloads":9007199254740993,"platform":null,"update_time":"2024-01-01 10:00:00","package":"big","package":"big-later","desktop_default":false,"run_as_root":true},
    {}
  ],
  "origin" : null,
  "origin":")") +
        center.BaseUrl() + "\"}\n\n";
    std::filesystem::create_directories("/var/lib/qor-pkg");
    WriteFile(kCatalogue, catalogue, 0640);

    RunResult r = RunTool({"install", "golden", "--without-progress"});
    ASSERT_EQ(r.status, 0) << r.out;

    // What the whole re-encoding in memory wrote (captured from it), @ORIGIN@ standing for the center.
    const std::string kGolden =
        R"({"origin":"@ORIGIN@","categories":[{"id":2,"name":"Cat é",)"
        R"("en_name":"c\u003c\u0026\u003e"},{"id":0,"name":"","en_name":""}],"apps":[)"
        R"({"id":7,"package":"uni","name":"名前 😀","en_name":"café",)"
        R"("description":"tab\tline\nq\" b\\ s/ c\u0001 \u2028","icon":"","category_ids":[3,0,1],)"
        R"("author":"","install_tip":"","en_install_tip":"","en_description":"","downloads":0,"gui":true,)"
        R"("desktop_default":false,"update_time":"","app_version":"","minimum_qorvix_version":"",)"
        R"("app_size":150,"install_interact":false,"run_as_root":false,"platform":"","is_installed":"",)"
        R"("depends_apps":null},)"
        R"({"id":0,"package":"","name":"","en_name":"","description":"","icon":"","category_ids":null,)"
        R"("author":"","install_tip":"","en_install_tip":"","en_description":"","downloads":0,)"
        R"("gui":false,"desktop_default":false,"update_time":"","app_version":"",)"
        R"("minimum_qorvix_version":"","app_size":0,"install_interact":false,"run_as_root":false,)"
        R"("platform":"","is_installed":"","depends_apps":null},)"
        R"({"id":1,"package":"golden","name":"golden","en_name":"golden",)"
        R"("description":"The golden application.","icon":"https://pkgcenter.test/icons/golden.png",)"
        R"("category_ids":[1],"author":"Qorvix Team",)"
        R"("install_tip":"Restart the session after installing.",)"
        R"("en_install_tip":"Restart the session after installing.",)"
        R"("en_description":"The golden application.","downloads":101,"gui":true,"desktop_default":false,)"
        R"("update_time":"2024-05-01 12:00:00","app_version":"1.0.0","minimum_qorvix_version":"2.0.0.0",)"
        R"("app_size":12.5,"install_interact":false,"run_as_root":false,"platform":"any-any-any",)"
        R"("is_installed":"","depends_apps":[]},)"
        R"({"id":1,"package":"same id, later","name":"","en_name":"","description":"","icon":"",)"
        R"("category_ids":null,"author":"","install_tip":"","en_install_tip":"","en_description":"",)"
        R"("downloads":0,"gui":false,"desktop_default":false,"update_time":"","app_version":"",)"
        R"("minimum_qorvix_version":"","app_size":0,"install_interact":false,"run_as_root":false,)"
        R"("platform":"","is_installed":"","depends_apps":null},)"
        R"({"id":0,"package":"big-later","name":"","en_name":"","description":"","icon":"",)"
        R"("category_ids":null,"author":"","install_tip":"","en_install_tip":"","en_description":"",)"
        R"("downloads":9007199254740993,"gui":false,"desktop_default":false,)"
        R"("update_time":"2024-01-01 10:00:00","app_version":"","minimum_qorvix_version":"",)"
        R"("app_size":16777216,"install_interact":false,"run_as_root":true,"platform":"",)"
        R"("is_installed":"","depends_apps":null},)"
        R"({"id":0,"package":"","name":"","en_name":"","description":"","icon":"","category_ids":null,)"
        R"("author":"","install_tip":"","en_install_tip":"","en_description":"","downloads":0,)"
        R"("gui":false,"desktop_default":false,"update_time":"","app_version":"",)"
        R"("minimum_qorvix_version":"","app_size":0,"install_interact":false,"run_as_root":false,)"
        R"("platform":"","is_installed":"","depends_apps":null}]})"
        "\n";
    std::string golden = kGolden;
    for (size_t at; (at = golden.find("@ORIGIN@")) != std::string::npos;)
        golden.replace(at, 8, center.BaseUrl());
    const std::string written = ReadFile(kCatalogue);
    EXPECT_EQ(written, golden) << written;
    struct stat st {};
    ASSERT_EQ(::stat(kCatalogue.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Written from a catalogue checked whole as it was read: marked, by root alone.
    EXPECT_EQ(MarkLine(ReadFile(kCatalogueMark)), CatalogueMark(kCatalogue));
    EXPECT_EQ(FileMode(kCatalogueMark), 0644u);

    // Marked, it is copied with the entry replaced, not re-encoded: the same bytes again.
    ASSERT_EQ(RunTool({"install", "golden", "--without-progress"}).status, 0);
    EXPECT_EQ(ReadFile(kCatalogue), golden);
    EXPECT_EQ(MarkLine(ReadFile(kCatalogueMark)), CatalogueMark(kCatalogue));
    // Its new mark says where each entry lies now: show finds each as a whole check finds it.
    for (const char* package : {"golden", "same id, later", "big-later", ""}) {
        SCOPED_TRACE(package);
        const std::string indexed = RunTool({"show", package}).out;
        std::filesystem::rename(kCatalogueMark, kCatalogueMark + ".aside");
        EXPECT_EQ(indexed, RunTool({"show", package}).out);
        std::filesystem::rename(kCatalogueMark + ".aside", kCatalogueMark);
    }
    // And a catalogue that is not what its mark says (a mark forged for a catalogue in another form,
    // without the index or with another file's) is still written the long way, byte for byte.
    const std::string mark = ReadFile(kCatalogueMark);
    for (const std::string& index : {std::string(), mark.substr(MarkLine(mark).size())}) {
        SCOPED_TRACE(index.size());
        WriteFile(kCatalogue, catalogue, 0640);
        WriteFile(kCatalogueMark, mark.substr(0, MarkLine(mark).size()) + index, 0644);
        Remark();
        ASSERT_EQ(RunTool({"install", "golden", "--without-progress"}).status, 0);
        EXPECT_EQ(ReadFile(kCatalogue), golden);
    }
}

// Each package's install reads the catalogue once before it asks the center and once as it
// rewrites its entry; the download records take the origin read the first time.
TEST_F(OnlineInstallTest, TheCatalogueIsReadOncePerPackageAndOnceMoreForItsRewrite) {
    auto lib = Publish("once-lib");
    Publish("once", "1.0.0", {lib});
    WriteCatalogue();
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes are watched too: the kernel folds an event into an unread one just like it.
    ASSERT_GE(::inotify_add_watch(watch, "/var/lib/qor-pkg", IN_OPEN | IN_CLOSE), 0);
    RunOptions o;
    o.args = {"install", "once", "--without-progress"};
    o.input = "y\n";
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;
    size_t opens = 0;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<struct inotify_event*>(p);
            if ((e->mask & IN_OPEN) && e->len > 0 && std::string(e->name) == "appcenter.json")
                ++opens;
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    ::close(watch);
    // Root's start-up looks at the file's owner once; then each package reads it twice, as above.
    EXPECT_EQ(opens, 1u + 2u * 2u);
    // The records of both downloads were opened and closed all the same, at the catalogue's origin.
    EXPECT_EQ(center.Log().Count("POST", kDownloadRecordPath), 2u);
    EXPECT_EQ(center.Log().Count("PUT", kDownloadRecordPath), 2u);
}

TEST_F(OnlineInstallTest, AnythingButYesCancelsBeforeAnyDownload) {
    auto b = Publish("cancel-b");
    Publish("cancel-a", "1.0.0", {b});
    WriteCatalogue();
    WriteFile(kLastOperate, "previous\n");
    for (std::string answer : {"n\n", "yes\n", "", "\n\nYes\n"}) {
        service.ClearLog();
        RunOptions o;
        o.args = {"-i", "cancel-a"};
        o.input = answer;
        RunResult r = RunTool(o);
        EXPECT_EQ(r.status, 1) << logs::Quote(answer);
        // The cancel has no message of its own: the question is the last line.
        EXPECT_TRUE(
            r.out.ends_with("Some dependent package will be installed, do you want to continue? [Y/n]\n"))
            << r.out;
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("cancel-a")});
    }
    EXPECT_EQ(Fetched(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(kLastOperate), "previous\n");
    EXPECT_FALSE(DpkgInstalled("cancel-b"));
}

// Enter alone is no answer: empty lines and blanks are passed over and the question waits for a word.
TEST_F(OnlineInstallTest, EmptyLinesAreNoAnswerToTheDependencyQuestion) {
    auto b = Publish("blank-b");
    Publish("blank-a", "1.0.0", {b});
    WriteCatalogue();
    RunOptions o;
    o.args = {"install", "blank-a", "--without-progress"};
    o.input = "\n \n\t\ny\n";
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Fetched(), (std::vector<std::string>{"blank-b_1.0.0.deb", "blank-a_1.0.0.deb"}));
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("blank-a")});
}

TEST_F(OnlineInstallTest, ASharedDependencyIsInstalledOnce) {
    auto d = Publish("share-d");
    auto b = Publish("share-b", "1.0.0", {d});
    auto c = Publish("share-c", "1.0.0", {d});
    Publish("share-a", "1.0.0", {b, c});
    WriteCatalogue();

    RunOptions o;
    o.args = {"install", "share-a", "--without-progress"};
    o.input = "y\n";
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Fetched(), (std::vector<std::string>{"share-d_1.0.0.deb", "share-b_1.0.0.deb",
                                                   "share-c_1.0.0.deb", "share-a_1.0.0.deb"}));
    EXPECT_NE(r.out.find(Start("share-d", "1.0.0") +
                         "Package share-d is already installed in this run, skip it.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("share-a")});
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
}

// Two packages of one tree need the same dependency: the second need is met by what this run
// installed only when that version serves it (the same version, or one its comparison accepts);
// otherwise it fails as a second request for the name.
TEST_F(OnlineInstallTest, ASharedDependencyIsSkippedOnlyWhenTheInstalledVersionServes) {
    struct Case {
        std::string version;  // what the second package needs
        std::string compare;
        bool served;
    };
    const Case cases[] = {
        {"1.0", ">=", true},  {"1.0", "", true},   {"1.0.0", "=", true}, {"0.9", ">=", true},
        {"2.0", "<", true},   {"2.0", "<=", true}, {"0.9", ">", true},   {"2.0", "", false},
        {"2.0", ">=", false}, {"2.0", "=", false}, {"0.9", "<", false},  {"0.9", "~", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string tag = std::to_string(++n);
        SCOPED_TRACE("needs " + c.version + " with \"" + c.compare + "\"");
        const std::string base = "qbbase" + tag, top = "qbtop" + tag;
        auto first = Publish(base, "1.0");
        Publish(base, "2.0");
        auto left = Publish("qbleft" + tag, "1.0", {first});
        auto second = DependencyOn(first, c.compare);
        second.AppVersion = c.version;
        auto right = PublishNeeding("qbright" + tag, "1.0", {second});
        Publish(top, "1.0", {left, right});
        WriteCatalogue();
        center.ClearLog();
        service.ClearLog();

        RunOptions o;
        o.args = {"install", top, "--without-progress"};
        o.input = "y\n";
        RunResult r = RunTool(o);
        const std::string again = Start(base, c.version);
        std::vector<std::string> fetched = {base + "_1.0.deb", "qbleft" + tag + "_1.0.deb"};
        if (c.served) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(again + "Package " + base + " is already installed in this run, skip it.\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded(top)});
            fetched.push_back("qbright" + tag + "_1.0.deb");
            fetched.push_back(top + "_1.0.deb");
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(
                r.out.ends_with(again + "App installation dependent loop is found, fail to install app.\n"))
                << r.out;
            EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed(top)});
        }
        // The dependency was asked for once, in the version the first package needs.
        std::vector<std::string> asked;
        for (const auto& req : center.Log().Matching("POST", kDownloadPath)) {
            auto sent = model::DecodeAs<model::QorPkgRequest>(req.body);
            ASSERT_TRUE(sent);
            if (sent->PackageName == base)
                asked.push_back(sent->ExpectVersion);
        }
        EXPECT_EQ(asked, std::vector<std::string>{"1.0"});
        EXPECT_EQ(Fetched(), fetched);
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    }
}

TEST_F(OnlineInstallTest, ATrueCycleFailsWithTheLoopMessages) {
    auto self = MakeApp(50, "loop-self", "1.0.0");
    self.DependsApps->push_back(DependencyOn(self));
    center.Publish({self, "", "never fetched"});
    auto x = MakeApp(51, "loop-x", "1.0.0");
    auto y = MakeApp(52, "loop-y", "1.0.0");
    x.DependsApps->push_back(DependencyOn(y));
    y.DependsApps->push_back(DependencyOn(x));
    center.Publish({x, "", "never fetched"});
    center.Publish({y, "", "never fetched"});
    WriteCatalogue();

    for (const std::string name : {"loop-self", "loop-x"}) {
        service.ClearLog();
        RunOptions o;
        o.args = {"install", name};
        o.input = "y\n";
        RunResult r = RunTool(o);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with(Start(name, "1.0.0") +
                                    "App installation dependent loop is found, fail to install app.\n"))
            << r.out;
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed(name)});
    }
    EXPECT_EQ(Fetched(), std::vector<std::string>{});
}

TEST_F(OnlineInstallTest, TheServersRefusalsAreShownByKind) {
    Publish("refused");
    WriteCatalogue();
    const std::string head = kLocked + "Start to install online package, package name: refused\n" +
                             Start("refused", "") +
                             "Check app package list info from qor source: " + center.BaseUrl() + "\n";
    struct Case {
        std::string message;
        std::string tail;
    };
    const Case cases[] = {
        {"The app version is not available.", "Current Qorvix version: " + kPlatformVersion +
                                                  "\nCurrent Qorvix is not the minimum installable version, "
                                                  "and the application cannot be installed!\n"},
        // Shown as the server wrote it, with no line end of its own.
        {"refused-lib: Failed to retrieving application dependencies",
         "refused-lib: Failed to retrieving application dependencies"},
        {"internal trouble", "Package dowload failed: internal trouble\n"},
    };
    for (const Case& c : cases) {
        service.ClearLog();
        Envelope refusal;
        refusal.code = 500;
        refusal.message = c.message;
        center.SetAnswer("POST", kDownloadPath, refusal);
        RunResult r = RunTool({"install", "refused"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, head + "Error code is 500, and error message is \"" + c.message + "\"\n" + c.tail);
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("refused")});
    }

    // A name the catalogue lacks is not even asked about.
    center.ClearLog();
    RunResult r = RunTool({"install", "unknown"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(Start("unknown", "") + "Package not exist, please try run qor-pkg update.\n"))
        << r.out;
    EXPECT_EQ(center.Log().Count("POST", kDownloadPath), 0u);
}

TEST_F(OnlineInstallTest, AMissingPackageFileFailsTheDownload) {
    Publish("gone");
    WriteCatalogue();
    center.SetFault("GET", std::string(kPackagesPath) + "gone_1.0.0.deb", Fault::NotFound());
    WriteFile(kLastOperate, "previous\n");
    const std::string failed = "Download file gone failed！cause:文件下载失败！\n";

    // Delivered FAILED callback: status 1 and no summary.
    RunResult r = RunTool({"install", "gone"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(failed)) << r.out;
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("gone")});
    EXPECT_EQ(ReadFile(kLastOperate), "previous\n");
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    // The download record was closed as failed.
    auto closed = center.Log().Matching("PUT", kDownloadRecordPath);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0].body.find("\"status\":2"), std::string::npos) << closed[0].body;

    // Undelivered: the command ends normally and writes its summary.
    service.SetAnswer(500, "busy");
    r = RunTool({"install", "gone"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with(failed + "Callback failed from write status file. err: busy\n \n")) << r.out;
    EXPECT_EQ(ReadFile(kLastOperate),
              Lines({"request to install gone by online, qorvix version: " + kPlatformVersion,
                     "From qor source: " + center.BaseUrl() + " ", "Start to download gone 1.0.0",
                     "Download file failed: 文件下载失败！", ""}));

    // No service at all: the machine has no route out, so the address reads with no host.
    service.Stop();
    r = RunTool({"install", "gone"});
    EXPECT_EQ(r.status, 0);
    const std::string down =
        "Callback failed from write status file. err: Network error: Post "
        "\"http://:8000/api/app/pkghook\": ";
    EXPECT_NE(r.out.find(failed + down), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n \n")) << r.out;
}

TEST_F(OnlineInstallTest, AGivenVersionAndTheProgressSwitch) {
    Publish("versioned", "1.0.0");
    Publish("versioned", "2.0.0");
    WriteCatalogue();
    auto installedVersion = [] {
        auto record = ReadFile(kApps + "/versioned.json");
        std::smatch m;
        return std::regex_search(record, m, std::regex("\"version\":\"([^\"]*)\"")) ? m[1].str() : "";
    };

    // Under a terminal the bar is drawn unless the word turns it off.
    RunOptions o;
    o.withTerminal = true;
    o.args = {"install", "versioned", "-v", "1.0.0", "--without-progress"};
    RunResult r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_EQ(r.out.find("100.00%"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Start to install online package"), std::string::npos)
        << "no start line in this form";
    EXPECT_EQ(ReadFile(kLastOperate).substr(0, ReadFile(kLastOperate).find('\n') + 1),
              "Request to install versioned by online, qorvix version: " + kPlatformVersion +
                  ", packageVersion: 1.0.0\n");
    auto asked = center.Log().Matching("POST", kDownloadPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("\"expectVersion\":\"1.0.0\""), std::string::npos) << asked[0].body;

    o.args = {"install", "versioned"};
    r = RunTool(o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(installedVersion(), "2.0.0");
    EXPECT_NE(r.out.find("100.00%"), std::string::npos) << r.out;
    EXPECT_EQ(Callbacks(),
              (std::vector<model::QorCallbackRequest>{Succeeded("versioned"), Succeeded("versioned")}));
}

// A service runs the tool without a terminal: unless it passes --without-progress, the download
// stops when the bar asks for the terminal's width, and the install fails.
TEST_F(OnlineInstallTest, WithoutATerminalOnlyTheWordWithoutProgressInstalls) {
    Publish("tty-less");
    WriteCatalogue();
    const std::string failed =
        "Get terminal width failed! err: Not Supported\nDownload file tty-less failed！cause:Not Supported\n";
    struct Case {
        std::vector<std::string> args;
        bool installs;
    };
    const Case cases[] = {
        {{"install", "tty-less"}, false},
        {{"install", "tty-less", "--without-progress"}, true},
        {{"-i", "tty-less", "-v", "1.0.0"}, false},
        {{"-i", "tty-less", "-v", "1.0.0", "--without-progress"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_TRUE(command::RunCommand("dpkg --purge tty-less >/dev/null 2>&1"));
        center.ClearLog();
        service.ClearLog();
        const std::string before = ReadFile(kLastOperate);
        RunResult r = RunTool(c.args);
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
        EXPECT_EQ(DpkgInstalled("tty-less"), c.installs);
        EXPECT_EQ(Fetched(), std::vector<std::string>{"tty-less_1.0.0.deb"});
        // The file server answered: the record is closed as served either way.
        auto closed = center.Log().Matching("PUT", kDownloadRecordPath);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_NE(closed[0].body.find("\"status\":1"), std::string::npos) << closed[0].body;
        if (c.installs) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Succeeded("tty-less")});
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.out.ends_with(failed)) << r.out;
            EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("tty-less")});
            EXPECT_EQ(ReadFile(kLastOperate), before);
        }
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    }
}

TEST_F(OnlineInstallTest, ASecondInstallFailsAtOnceOnTheLock) {
    Publish("slow");
    WriteCatalogue();
    center.SetFault("POST", kDownloadPath, Fault::Stall());
    RunOptions first;
    first.args = {"install", "slow"};
    Process running(first);
    ASSERT_TRUE(center.WaitForStalled());

    RunResult second = RunTool({"install", "slow"});
    EXPECT_EQ(second.out, "qor-pkg lock is locked by another process!\n");
    EXPECT_EQ(second.status, 0);

    running.Signal(SIGKILL);
    running.Wait();
    center.Release();
    EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{});
}

}  // namespace
}  // namespace qor::test
