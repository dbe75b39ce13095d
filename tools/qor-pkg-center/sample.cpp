/*
 * Builds a sample package center on disk: it makes packages/, writes two plain Debian packages and
 * one sealed package built with the test fixtures, encodes a catalogue of the three entries into
 * appcenter.json, and writes a platform information file. Entry fills each catalogue record and
 * Deb builds each package from it. Save writes the built bytes or passes on a builder's failure,
 * so the first step that fails ends MakeSample with that error. The release number changes only
 * demo-vision's version.
 */
#include "tools/qor-pkg-center/sample.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/pkg/model/model.h"
#include "tools/qor-pkg-center/center/fixtures.h"
#include "tools/qor-pkg-center/center/packages.h"

namespace qor::center {
namespace {

namespace fs = std::filesystem;

[[nodiscard]] Status Save(const std::string& path, const std::string& content) {
    return test::WriteWholeFile(path, content, 0644);
}

// Writes what a builder made, or gives its failure.
[[nodiscard]] Status Save(const std::string& path, const Result<std::string>& built) {
    // A failed build is passed on as it is, and nothing is written.
    if (!built)
        return std::unexpected(built.error());
    return Save(path, *built);
}

// Starts from the fixture's MakeApp. The name and description are the same in both languages,
// there is no install tip, and the update time is fixed, so every run writes the same catalogue
// fields.
model::AppInfoStruct Entry(int64_t id, const std::string& package, const std::string& version,
                           const std::string& name, const std::string& description) {
    model::AppInfoStruct app = test::MakeApp(id, package, version);
    app.Name = name;
    app.EnName = name;
    app.Description = description;
    app.EnDescription = description;
    app.InstallTip = "";
    app.EnInstallTip = "";
    app.UpdateTime = "2026-12-01 09:00:00";
    return app;
}

// Each package holds one script, /opt/<package>/run.sh, which echoes its name and version;
// demo-notes 1.0.0 gets "echo demo-notes 1.0.0". An empty depends is the default.
[[nodiscard]] Result<std::string> Deb(const std::string& package, const std::string& version,
                                      const std::string& postinst, const std::string& depends = "") {
    test::DebPackage deb;
    deb.package = package;
    deb.version = version;
    deb.postinst = postinst;
    deb.depends = depends;
    deb.files = {{"/opt/" + package + "/run.sh", "#!/bin/sh\necho " + package + " " + version + "\n"}};
    return test::BuildDeb(deb);
}

}  // namespace

Status MakeSample(const std::string& dir, int release) {
    if (release != 1 && release != 2)
        return Fail("release must be 1 or 2");
    std::error_code ec;
    // Passing an error_code means failure comes back as a value, not an exception, and a directory
    // that already exists is no error.
    fs::create_directories(dir + "/packages", ec);
    if (ec)
        return Fail("mkdir " + dir + "/packages: " + ec.message());

    // Release 1 gives 1.2.0 and release 2 gives 1.3.0, so only demo-vision becomes upgradable
    // between the two.
    const std::string visionVersion = release == 1 ? "1.2.0" : "1.3.0";
    auto notes = Entry(1, "demo-notes", "1.0.0", "Notes", "Short notes kept on the device.");
    auto camera = Entry(2, "demo-camera", "2.3.0", "Camera", "Camera driver and capture service.");
    auto vision = Entry(3, "demo-vision", visionVersion, "Vision", "Object detection on the camera stream.");
    vision.DependsApps->push_back(test::DependencyOn(camera));
    camera.AppSize = 3.25f;
    vision.AppSize = 18.5f;
    notes.AppSize = 0.75f;

    // demo-notes and demo-vision as plain Debian packages.
    QOR_TRY(Save(dir + "/packages/demo-notes_1.0.0_all.deb", Deb(notes.Package, notes.AppVersion, "")));
    // demo-vision's package says what it needs, as the catalogue does: dpkg then knows it too.
    QOR_TRY(Save(dir + "/packages/demo-vision_" + visionVersion + "_all.deb",
                 Deb(vision.Package, vision.AppVersion, "echo \"demo-vision: model loaded\"",
                     camera.Package + " (>= " + camera.AppVersion + ")")));

    // demo-camera in the encrypted form, with its set-up scripts and requirements.
    QOR_TRY_ASSIGN(auto cameraDeb, Deb(camera.Package, camera.AppVersion, ""));
    // Members: the inner Debian package, the scripts pre.sh and post.sh, and a requirements file
    // built from "2.0.0".
    auto sealed = test::BuildQorGpg({{"demo-camera_2.3.0_all.deb", cameraDeb},
                                     {"pre.sh", "echo \"demo-camera: checking the sensor\"\n"},
                                     {"post.sh", "echo \"demo-camera: capture service ready\"\n"},
                                     {"demo-camera.json", test::RequirementsJson("2.0.0")}});
    // The file name and the inner member name spell 2.3.0 by hand; keep them in step with camera's
    // version.
    QOR_TRY(Save(dir + "/packages/demo-camera_2.3.0_all.qor.gpg", sealed));

    model::CacheFileStruct catalogue;
    // Entries are stored in the order notes, camera, vision, with ids 1 to 3.
    catalogue.Apps = std::vector<model::AppInfoStruct>{notes, camera, vision};
    QOR_TRY(Save(dir + "/appcenter.json", model::Encode(catalogue)));

    // The device side: what /etc/opt/qorvix/qorsys holds on a device of the sample platform.
    return test::WritePlatformInfo(test::PlatformJson(test::SamplePlatform()), dir + "/qorsys");
}

}  // namespace qor::center
