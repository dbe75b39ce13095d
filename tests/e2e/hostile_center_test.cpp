// A package center that is broken, slow or hostile, met by install and update through the built
// binary: addresses without a scheme, a way from https down to http, stalled and trickling
// transfers, an application service that never answers, transfers that break off part-way, answers
// without end, and a local user beside a download.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "internal/pkg/http/http.h"
#include "internal/pkg/logs/text.h"

#include "tests/e2e/install_fixture.h"
#include "tests/soak/soak.h"

namespace qor::test {
namespace {

// The tool's waits, shortened for these tests (honoured only inside the test sandbox): a second for
// a TLS handshake and a callback, two for a transfer that does not move.
// The stall window is shortened for every command here; the handshake and callback limits only where
// the case is that wait (a limit cut short elsewhere would fail a healthy step on a busy machine).
const std::string kShortStall = "QOR_TEST_NET_LIMITS=stall=2000";
const std::string kShortWaits = "QOR_TEST_NET_LIMITS=tls=1000,stall=2000,callback=1000";
const std::string kStalled = "the transfer stalled: less than one byte a second for 2 seconds";
const std::string kDownloadFailed = "qor-pkg update failed: download file cache.zip failed！\n";

// The zip archive as it reads when it lies `by` bytes into a file: its central directory and the
// entries it points at found that much further on.
std::string Shifted(std::string zip, uint32_t by) {
    auto u16 = [&](size_t p) {
        return static_cast<uint32_t>(static_cast<uint8_t>(zip[p])) |
               static_cast<uint32_t>(static_cast<uint8_t>(zip[p + 1])) << 8;
    };
    auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
    auto put32 = [&](size_t p, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            zip[p + i] = static_cast<char>(v >> (8 * i));
    };
    const size_t end = zip.rfind(std::string("PK\5\6", 4));
    const uint32_t dir = u32(end + 16);
    size_t p = dir;
    for (uint32_t n = u16(end + 10); n > 0; --n) {
        put32(p + 42, u32(p + 42) + by);
        p += 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
    }
    put32(end + 16, dir + by);
    return zip;
}

// Another local user's move on a file root writes: open it for writing (as it appears) and put
// `bytes` at offset `at`, far past anything root has written.
RunResult WriteAsNobody(const std::string& path, const std::string& bytes, size_t at) {
    RunOptions o;
    o.program = "/bin/dd";
    o.args = {"of=" + path,   "bs=" + std::to_string(at), "seek=1",
              "conv=notrunc", "iflag=fullblock",          "status=none"};
    o.input = bytes;
    o.asNobody = true;
    return RunTool(o);
}

class HostileCenterTest : public InstallE2E {
  protected:
    // The requests the center sees are the tool's own (see OneRequestPerConnection).
    HostileCenterTest() : InstallE2E(OneRequestPerConnection()) {}

    // A second center, on plain http.
    static std::unique_ptr<FakeCenter> PlainCenter() {
        CenterOptions options;
        options.tls = false;
        return std::make_unique<FakeCenter>(options);
    }

    // A package of about `bytes` on the wire; the path the center serves it at.
    std::string PublishLarge(const std::string& package, size_t bytes) {
        DebPackage deb;
        deb.package = package;
        deb.files = {{"/usr/share/" + package + "/blob", Incompressible(bytes, bytes)}};
        auto built = BuildDeb(deb);
        EXPECT_TRUE(built) << built.error().text;
        model::AppInfoStruct info = MakeApp(50, package, "1.0.0");
        center.Publish({info, "", built.value_or("")});
        size_ = built ? built->size() : 0;
        return std::string(kPackagesPath) + package + "_1.0.0.deb";
    }

    RunResult Install(const std::string& package, std::vector<std::string> env = {kShortStall}) {
        RunOptions o;
        o.args = {"install", package, "--without-progress"};  // as a service runs it, with no terminal
        o.env = std::move(env);
        return RunTool(o);
    }

    RunResult Update(std::vector<std::string> env = {kShortStall}) {
        RunOptions o;
        o.args = {"update"};
        o.env = std::move(env);
        return RunTool(o);
    }

    // A catalogue an update would have left, naming origin as its center.
    void WriteCatalogueFrom(const FakeCenter& from, const std::string& origin) {
        auto c = model::DecodeAs<model::CacheFileStruct>(from.CatalogueJson());
        ASSERT_TRUE(c);
        c->Origin = origin;
        std::filesystem::create_directories("/var/lib/qor-pkg");
        WriteFile(kCatalogue, model::Encode(*c), 0644);
    }

    // The download endpoint of `center` answers the package with its file at `url`.
    void AnswerAppUrl(const model::AppInfoStruct& info, const std::string& url) {
        model::AppInfoStruct answer = info;
        answer.AppUrl = url;
        Envelope e;
        e.data = model::Encode(answer);
        center.SetAnswer("POST", kDownloadPath, e);
    }

    size_t size_ = 0;
};

TEST_F(HostileCenterTest, AddressesWithoutASchemeAreNeverFetched) {
    auto plainCenter = PlainCenter();
    FakeCenter& plain = *plainCenter;
    ASSERT_TRUE(plain.Started());
    DebPackage deb;
    deb.package = "bare";
    plain.Publish({MakeApp(1, "bare", "1.0.0"), "", BuildDeb(deb).value_or("")});
    const std::string port = std::to_string(plain.Port());

    // The catalogue's origin: libcurl would have guessed plain http for both.
    for (const std::string& origin : {"127.0.0.1:" + port, "localhost:" + port}) {
        SCOPED_TRACE(origin);
        WriteCatalogueFrom(plain, origin);
        RunResult r = Install("bare");
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string scheme = origin.starts_with("localhost") ? "localhost" : "";
        EXPECT_NE(r.out.find("Sending request failed, error details: \n[Network error: Post \"" + origin +
                             "/api/v1/app/download\": unsupported protocol scheme \"" + scheme + "\"]\n"),
                  std::string::npos)
            << r.out;
    }
    // A source line without a scheme is not one to ask either.
    WriteFile("/etc/apt/qor_sources.list", "localhost:" + port + "\n127.0.0.1:" + port + "\n");
    RunResult r = Update();
    EXPECT_NE(r.out.find("Error ping qor source! error:Get \"localhost:" + port +
                         "\": unsupported protocol scheme \"localhost\"\n"),
              std::string::npos)
        << r.out;

    // The catalogue archive's address, as the center answers it.
    WriteFile("/etc/apt/qor_sources.list", center.BaseUrl() + "\n");
    Envelope bare;
    bare.data = "\"127.0.0.1:" + port + "/files/cache.zip\"";
    center.SetAnswer("POST", kCacheUpdatePath, bare);
    r = Update();
    EXPECT_TRUE(r.out.ends_with("Get \"127.0.0.1:" + port +
                                "/files/cache.zip\": unsupported protocol scheme \"\"\n" + kDownloadFailed))
        << r.out;
    EXPECT_EQ(plain.Log().All().size(), 0u) << "nothing went out over plain http";
}

TEST_F(HostileCenterTest, AnHttpsCenterIsNeverLeftForHttp) {
    auto plainCenter = PlainCenter();
    FakeCenter& plain = *plainCenter;
    ASSERT_TRUE(plain.Started());
    auto info = Publish("secure");
    const std::string file = "secure_1.0.0.deb";
    plain.ServeFile(std::string(kPackagesPath) + file, "not the center's package");
    plain.ServeFile(kCacheZipPath, center.ArchiveBytes().value_or(""));
    WriteCatalogue();

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string cause;  // after "Download file secure failed！cause:"
    };
    const std::string httpFile = plain.PackageUrl(file);
    const std::string refusedRedirect = "refused to follow the redirect to " + logs::Quote(httpFile) +
                                        ": an https address is never left for another scheme";
    const Case cases[] = {
        {"package address on http", [&] { AnswerAppUrl(info, httpFile); },
         "Get " + logs::Quote(httpFile) +
             ": refused: the package center is on https, and this address is not"},
        {"redirect to http",
         [&] { center.SetFault("GET", std::string(kPackagesPath) + file, Fault::Redirect(httpFile)); },
         "Get " + logs::Quote(center.PackageUrl(file)) + ": " + refusedRedirect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        center.ClearFaults();
        center.ClearAnswers();
        center.ClearLog();
        service.ClearLog();
        c.arrange();
        RunResult r = Install("secure");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Download file secure failed！cause:" + c.cause + "\n"), std::string::npos)
            << r.out;
        EXPECT_FALSE(DpkgInstalled("secure"));
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("secure")});
        // A refused address opens no download record; a refused redirect closes none.
        EXPECT_EQ(center.Log().Count("PUT", kDownloadRecordPath), 0u);
    }

    // The center's own answers do not lead away from https either.
    center.ClearFaults();
    center.ClearAnswers();
    center.SetFault("POST", kDownloadPath, Fault::Redirect(plain.BaseUrl() + kDownloadPath, 307));
    RunResult r = Install("secure");
    EXPECT_NE(
        r.out.find("Sending request failed, error details: \n[Network error: Post " +
                   logs::Quote(center.BaseUrl() + kDownloadPath) + ": refused to follow the redirect to " +
                   logs::Quote(plain.BaseUrl() + kDownloadPath) +
                   ": an https address is never left for another scheme]\n"),
        std::string::npos)
        << r.out;

    // Nor does the catalogue archive.
    center.ClearFaults();
    Envelope onHttp;
    onHttp.data = "\"" + plain.CacheZipUrl() + "\"";
    center.SetAnswer("POST", kCacheUpdatePath, onHttp);
    r = Update();
    EXPECT_TRUE(r.out.ends_with("Get " + logs::Quote(plain.CacheZipUrl()) +
                                ": refused: the package center is on https, and this address is not\n" +
                                kDownloadFailed))
        << r.out;
    center.ClearAnswers();
    center.SetFault("GET", kCacheZipPath, Fault::Redirect(plain.CacheZipUrl()));
    r = Update();
    EXPECT_TRUE(r.out.ends_with("Get " + logs::Quote(center.CacheZipUrl()) +
                                ": refused to follow the redirect to " + logs::Quote(plain.CacheZipUrl()) +
                                ": an https address is never left for another scheme\n" + kDownloadFailed))
        << r.out;
    EXPECT_EQ(plain.Log().All().size(), 0u) << "nothing went out over plain http";
}

TEST_F(HostileCenterTest, AnHttpCenterStillWorks) {
    // A development center on plain http; its files may come over http or https.
    auto plainCenter = PlainCenter();
    FakeCenter& plain = *plainCenter;
    ASSERT_TRUE(plain.Started());
    DebPackage deb;
    deb.package = "devapp";
    auto bytes = BuildDeb(deb);
    ASSERT_TRUE(bytes);
    plain.Publish({MakeApp(1, "devapp", "1.0.0"), "", *bytes});
    WriteFile("/etc/apt/qor_sources.list", plain.BaseUrl() + "\n");
    RunResult r = Update();
    EXPECT_TRUE(r.out.ends_with("qor-pkg update successfully\n")) << r.out;
    r = Install("devapp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(DpkgInstalled("devapp"));

    center.ServeFile("/files/devapp.deb", *bytes);
    plain.SetFault("GET", std::string(kPackagesPath) + "devapp_1.0.0.deb",
                   Fault::Redirect(center.BaseUrl() + "/files/devapp.deb"));
    ASSERT_EQ(RunTool({"remove", "devapp"}).status, 0);
    r = Install("devapp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(center.Log().Count("GET", "/files/devapp.deb"), 1u);
}

TEST_F(HostileCenterTest, AListenerThatNeverAnswersEndsTheCommand) {
    Publish("quiet");
    SilentListener silent;
    ASSERT_TRUE(silent.Started());
    struct Case {
        std::string scheme, cause;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        // Over TLS the handshake never ends; over http the answer never comes.
        {"https", "TLS handshake timeout", {kShortWaits}},
        {"http", kStalled, {kShortWaits}},
        // The tool's own 10 s for the handshake, well before the 30 s for the connection.
        {"https", "TLS handshake timeout", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme + (c.env.empty() ? " (the tool's own limits)" : ""));
        service.ClearLog();
        WriteCatalogueFrom(center, silent.Url(c.scheme));
        RunResult r = Install("quiet", c.env);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Sending request failed, error details: \n[Network error: Post " +
                             logs::Quote(silent.Url(c.scheme) + kDownloadPath) + ": " + c.cause + "]\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("quiet")});
        EXPECT_TRUE(LockIsFree());
    }
}

TEST_F(HostileCenterTest, StalledAndTricklingTransfersEndWithANetworkError) {
    const std::string path = PublishLarge("slow", 64 * 1024);
    WriteCatalogue();
    struct Case {
        std::string name;
        std::string method, target;
        Fault fault;
    };
    const Case cases[] = {
        {"package never sent", "GET", path, Fault::Stall()},
        {"package held mid-way", "GET", path, Fault::Stall(5000)},
        // A byte every 1.5 s: never 2 s without one, yet far below a byte a second.
        {"package trickled", "GET", path, Fault::Trickle(std::chrono::milliseconds(1500), 100)},
        {"archive never sent", "GET", kCacheZipPath, Fault::Stall()},
        {"archive trickled", "GET", kCacheZipPath, Fault::Trickle(std::chrono::milliseconds(1500), 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        center.ClearFaults();
        center.Release();
        service.ClearLog();
        center.SetFault(c.method, c.target, c.fault);
        const std::string url = center.BaseUrl() + c.target;
        const std::string error = "Network error: Get " + logs::Quote(url) + ": " + kStalled;
        if (c.target == kCacheZipPath) {
            const std::string before = ReadFile(kCatalogue);
            RunResult r = Update();
            EXPECT_NE(r.out.find(error + "\n" + kDownloadFailed), std::string::npos) << r.out;
            EXPECT_EQ(ReadFile(kCatalogue), before);
        } else {
            RunResult r = Install("slow");
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("Download file slow failed！cause:" + error + "\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("slow")});
            // A stalled transfer is given up, not taken up again.
            EXPECT_EQ(center.Log().Count("GET", path), 1u);
            center.ClearLog();
        }
        EXPECT_TRUE(LockIsFree());
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    }
}

TEST_F(HostileCenterTest, AnApplicationServiceThatNeverAnswersHoldsNothing) {
    Publish("hooked");
    WriteCatalogue();
    service.SetFault("POST", kPkgHookPath, Fault::Stall());
    RunResult r = Install("hooked", {kShortWaits});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(DpkgInstalled("hooked"));
    EXPECT_NE(r.out.find("Callback failed from install finish. err: Network error: Post "
                         "\"http://:8000/api/app/pkghook\": Operation timed out after "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(LockIsFree());
    service.Release();
}

TEST_F(HostileCenterTest, ASecondSignalEndsAnExitThatWaitsOnTheService) {
    Publish("waited");
    WriteCatalogue();
    service.SetFault("POST", kPkgHookPath, Fault::Stall());
    // The tool's own bound on callbacks holds here; the second signal comes well before it.
    RunOptions o;
    o.args = {"install", "waited", "--without-progress"};
    Process p(o);
    ASSERT_TRUE(service.WaitForStalled(1)) << p.Output();  // the SUCCESS callback
    p.Signal(SIGINT);
    // The outcome is being told: the exit waits for that report and sends no other.
    ASSERT_TRUE(p.WaitForOutput("user exit...install\n", std::chrono::seconds(30))) << p.Output();
    p.Signal(SIGTERM);
    RunResult r = p.Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("退出 interrupt\nuser exit...install\n开始退出...\n已退出...\n")) << r.out;
    EXPECT_EQ(r.out.find("callback failed from user cancel method"), std::string::npos)
        << "the second signal does not wait for the callback";
    EXPECT_EQ(service.Callbacks().size(), 1u) << "the SUCCESS being told is the only outcome";
    EXPECT_TRUE(LockIsFree());
    service.Release();
}

TEST_F(HostileCenterTest, ABrokenTransferIsTakenUpWhereItStopped) {
    const std::string path = PublishLarge("resumed", 300 * 1024);
    WriteCatalogue();
    // The newest fault hits first: a reset at 50,000 bytes, then an early end at 150,000.
    center.SetFault("GET", path, Fault::Drop(150000).Times(1));
    center.SetFault("GET", path, Fault::Reset(50000).Times(1));
    RunOptions o;
    o.args = {"install", "resumed"};
    o.withTerminal = true;
    o.columns = 100;
    RunResult r = RunTool(o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(DpkgInstalled("resumed"));

    auto gets = center.Log().Matching("GET", path);
    ASSERT_EQ(gets.size(), 3u);
    std::vector<std::string> ranges;
    for (const auto& g : gets) {
        std::string range;
        for (const auto& [k, v] : g.headers)
            if (k == "Range")
                range = v;
        ranges.push_back(range);
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=50000-", "bytes=150000-"}));
    // One record for the package, closed once.
    EXPECT_EQ(center.Log().Count("POST", kDownloadRecordPath), 1u);
    auto closed = center.Log().Matching("PUT", kDownloadRecordPath);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].body, R"({"id":1,"status":1})");
    // The bar went on from what was written: its last frame counts the file once, whole.
    const std::string total = logs::Sprintf("%.02f KB / %.02f KB", size_ / 1e3, size_ / 1e3);
    std::string last;
    static const std::regex frame("\r([^\r\n]+)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), frame), end; it != end; ++it)
        if (it->str(1).find(" / ") != std::string::npos)
            last = it->str(1);
    EXPECT_NE(last.find(total), std::string::npos) << last;
    EXPECT_NE(last.find("100.00%"), std::string::npos) << last;
}

TEST_F(HostileCenterTest, ABreakIsTakenUpThreeTimesInARowAtMost) {
    const std::string path = PublishLarge("flaky", 100 * 1024);
    WriteCatalogue();
    struct Case {
        std::string name;
        bool ranges;                 // the server honours range requests
        std::vector<int64_t> drops;  // where each request in turn is broken off, in the file
        size_t requests;             // GETs of the file
        bool installed;
    };
    const Case cases[] = {
        // Every request gets further: however often the link breaks, the file comes.
        {"five breaks, each further", true, {10000, 20000, 30000, 40000, 50000}, 6, true},
        // Three requests in a row that get nothing more: given up.
        {"stuck after a break", true, {20000, 20000, 20000, 20000}, 4, false},
        {"stuck twice, then through", true, {20000, 20000, 20000}, 4, true},
        // Started over once, not twice.
        {"ranges ignored, one break", false, {20000}, 2, true},
        {"ranges ignored, two breaks", false, {20000, 40000}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)RunTool({"remove", "flaky"});
        center.ClearFaults();
        center.ClearLog();
        center.SetRangesHonoured(c.ranges);
        // The newest fault hits first.
        for (auto it = c.drops.rbegin(); it != c.drops.rend(); ++it)
            center.SetFault("GET", path, Fault::Drop(*it).Times(1));
        RunResult r = Install("flaky");
        EXPECT_EQ(r.status, c.installed ? 0 : 1) << r.out;
        EXPECT_EQ(DpkgInstalled("flaky"), c.installed);
        EXPECT_EQ(center.Log().Count("GET", path), c.requests);
        EXPECT_EQ(center.Log().Count("POST", kDownloadRecordPath), 1u);
        EXPECT_EQ(center.Log().Count("PUT", kDownloadRecordPath), 1u);
        if (!c.installed) {
            EXPECT_NE(
                r.out.find("Download file flaky failed！cause:Get " + logs::Quote(center.BaseUrl() + path)),
                std::string::npos)
                << r.out;
        }
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    }
    center.SetRangesHonoured(true);

    // The catalogue archive is taken up as well.
    center.SetFault("GET", kCacheZipPath, Fault::Reset(200).Times(1));
    RunResult r = Update();
    EXPECT_TRUE(r.out.ends_with("qor-pkg update successfully\n")) << r.out;
    EXPECT_EQ(ReadFile(kCatalogue), center.CatalogueJson() + "\n");
    EXPECT_EQ(center.Log().Count("GET", kCacheZipPath), 2u);
}

TEST_F(HostileCenterTest, TheFileADownloadWritesIsRootsAloneFromTheStart) {
    const std::string package = PublishLarge("held", 64 * 1024);
    WriteCatalogue();
    // What a local user would have root take for its catalogue: one that names the user's center.
    CatalogueSpec theirs;
    theirs.apps = 1;
    theirs.origin = "https://elsewhere.test";
    auto hostile = ZipBuilder().File("appcenter.json", MakeCatalogueJson(theirs)).Build();
    ASSERT_TRUE(hostile) << hostile.error().text;
    constexpr uint32_t kFar = 1 << 20;

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string served;
        std::function<std::string()> written;  // the file root writes, once it is there
    };
    const Case cases[] = {
        {"catalogue archive",
         {"update"},
         kCacheZipPath,
         [] { return PathExists("/temp/qor-pkg/cache.zip") ? "/temp/qor-pkg/cache.zip" : ""; }},
        {"package",
         {"install", "held", "--without-progress"},
         package,
         [] {
             for (const auto& dir : WorkEntries())
                 if (PathExists("/temp/qor-pkg/" + dir + "/held_1.0.0.deb"))
                     return "/temp/qor-pkg/" + dir + "/held_1.0.0.deb";
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCatalogue();
        center.ClearFaults();
        center.SetFault("GET", c.served, Fault::Stall(100));
        RunOptions o;
        o.args = c.args;
        Process running(o);
        ASSERT_TRUE(center.WaitForStalled()) << running.Output();
        // The center holds the rest back: the file is made once its first bytes have come.
        std::string file;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             (file = c.written()).empty() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(file.empty()) << running.Output();
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
        RunResult attack = WriteAsNobody(file, Shifted(*hostile, kFar), kFar);
        EXPECT_NE(attack.status, 0) << "nobody wrote into the file root is downloading";

        center.ClearFaults();
        center.Release();
        RunResult r = running.Wait();
        EXPECT_EQ(r.status, 0) << r.out;
        if (c.served == kCacheZipPath) {
            EXPECT_EQ(ReadFile(kCatalogue), center.CatalogueJson() + "\n") << "the catalogue is the center's";
        }
    }
    EXPECT_TRUE(DpkgInstalled("held"));
}

TEST_F(HostileCenterTest, ResumptionsNeitherRestartTheStallWatchNorGoOnForEver) {
    const std::string path = PublishLarge("dribbled", 64 * 1024);
    WriteCatalogue();
    // A byte a connection just inside the 2 s of each: the transfer as a whole moves far less than
    // a byte a second. The center gives up its game after a while, so that without the bound the
    // file still comes.
    const Fault slow = Fault::Trickle(std::chrono::milliseconds(1500), 0).ThenDrop(1).Times(8);
    // A byte a connection at once: every request gets a little further, none far enough to count.
    const Fault quick = Fault::Trickle(std::chrono::milliseconds(0), 0).ThenDrop(1).Times(40);
    struct Case {
        std::string name;
        std::string target;
        Fault fault;
        bool stalls;  // ends as stalled, or as given up after kResumes requests that got no further
    };
    const Case cases[] = {
        {"package, a byte a connection, slowly", path, slow, true},
        {"archive, a byte a connection, slowly", kCacheZipPath, slow, true},
        {"package, a byte a connection, quickly", path, quick, false},
        {"archive, a byte a connection, quickly", kCacheZipPath, quick, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        center.ClearFaults();
        center.ClearLog();
        service.ClearLog();
        center.SetFault("GET", c.target, c.fault);
        const std::string url = center.BaseUrl() + c.target;
        const std::string cause = c.stalls ? "Network error: Get " + logs::Quote(url) + ": " + kStalled
                                           : "Get " + logs::Quote(url) + ": ";
        if (c.target == kCacheZipPath) {
            const std::string before = ReadFile(kCatalogue);
            RunResult r = Update();
            EXPECT_TRUE(r.out.ends_with(kDownloadFailed)) << r.out;
            EXPECT_NE(r.out.find(cause), std::string::npos) << r.out;
            EXPECT_EQ(ReadFile(kCatalogue), before);
        } else {
            RunResult r = Install("dribbled");
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("Download file dribbled failed！cause:" + cause), std::string::npos)
                << r.out;
            EXPECT_FALSE(DpkgInstalled("dribbled"));
            EXPECT_EQ(Callbacks(), std::vector<model::QorCallbackRequest>{Failed("dribbled")});
        }
        if (!c.stalls) {
            EXPECT_EQ(center.Log().Count("GET", c.target), static_cast<size_t>(1 + http::kResumes));
        }
        EXPECT_TRUE(LockIsFree());
        EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    }
}

TEST_F(HostileCenterTest, AnswersWithoutEndAreRefusedAtTheirBound) {
    Publish("bulky");
    WriteCatalogue();
    // An envelope the tool would take, drowned in white space past the bound.
    auto padded = [](size_t bytes) {
        std::string body = R"({"code":200,"message":"Success","data":null})";
        body.resize(bytes, ' ');
        return body;
    };
    const std::string beyond = ": the answer is larger than 8 MiB";
    // What SendPostReqeust says of the failure.
    auto posted = [&](const std::string& path) {
        return "Sending request failed, error details: \n[Network error: Post " +
               logs::Quote(center.BaseUrl() + path) + beyond + "]\n";
    };
    const std::vector<std::string> install = {"install", "bulky", "--without-progress"};
    struct Case {
        std::string name;
        FakeServer* server;
        std::string method, path;
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {"cache update", &center, "POST", kCacheUpdatePath, {"update"}, posted(kCacheUpdatePath)},
        {"package download", &center, "POST", kDownloadPath, install, posted(kDownloadPath)},
        {"download record", &center, "POST", kDownloadRecordPath, install, posted(kDownloadRecordPath)},
        {"download record closed", &center, "PUT", kDownloadRecordPath, install,
         "Error sending request. err: Network error: Put " +
             logs::Quote(center.BaseUrl() + kDownloadRecordPath) + beyond + "\n "},
        {"upgrade list", &center, "POST", kUpdateListPath, {"list", "--upgradable"}, posted(kUpdateListPath)},
        // The application service only acknowledges: its bound is far lower.
        {"callback", &service, "POST", kPkgHookPath, install,
         "Callback failed from install finish. err: Network error: Post "
         "\"http://:8000/api/app/pkghook\": the answer is larger than 64 KiB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)RunTool({"remove", "bulky"});
        const size_t bound = c.server == &service ? 64u << 10 : 8u << 20;
        c.server->SetFault(c.method, c.path, Fault::HttpStatus(200, padded(bound + 1), "application/json"));
        const std::string before = ReadFile(kCatalogue);
        RunOptions o;
        o.args = c.args;
        o.env = {kShortWaits};
        RunResult r = RunTool(o);
        c.server->ClearFaults();
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out.substr(0, 4000);
        EXPECT_TRUE(LockIsFree());
        if (c.path == kCacheUpdatePath) {
            EXPECT_EQ(ReadFile(kCatalogue), before);
        }
    }
}

}  // namespace
}  // namespace qor::test
