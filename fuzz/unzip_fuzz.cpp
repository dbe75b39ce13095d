// UnzipFile on any archive bytes, into a fresh directory inside a scratch tree under /tmp. Nothing
// may land outside that directory: not beside it, not above it, not through the links planted in
// it (one absolute, one relative, both to a directory outside), and not elsewhere in /tmp.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/support.h"
#include "internal/pkg/compress/zip.h"
#include "internal/pkg/file/file.h"

namespace {

namespace fs = std::filesystem;
using namespace qor;

fs::path root;  // <root>/in.zip, <root>/outside/, <root>/a/b/out/ (the target)
fs::path outside, target, archive;
std::set<std::string> tmpBefore;
bool inSandbox = false;

std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

void Expect(const fs::path& dir, const std::set<std::string>& want, std::string_view input) {
    const auto got = Names(dir);
    if (got != want) {
        std::string listed;
        for (const auto& n : got)
            listed += " " + fuzz::Shown(n);
        fuzz::Violated("nothing is written outside the directory",
                       "in " + dir.string() + ":" + listed + "\ninput " + fuzz::Shown(input));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/qor-fuzz-unzip.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        std::abort();
    root = pattern;
    outside = root / "outside";
    target = root / "a" / "b" / "out";
    archive = root / "in.zip";
    fs::create_directories(outside);
    fs::create_directories(target.parent_path());
    tmpBefore = Names("/tmp");
    const char* sandbox = std::getenv("QOR_SANDBOX");
    inSandbox = sandbox != nullptr && std::string_view(sandbox) == "1";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    {
        auto fd = file::Open(archive.string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!fd || !file::WriteAll(fd->get(), bytes, archive.string()))
            std::abort();
    }
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directory(target);
    fs::create_directory_symlink(outside, target / "abs");
    fs::create_directory_symlink("../../../outside", target / "rel");

    (void)compress::UnzipFile(archive.string(), target.string(), {0600, 0700});

    Expect(root, {"a", "in.zip", "outside"}, bytes);
    Expect(root / "a", {"b"}, bytes);
    Expect(root / "a" / "b", {"out"}, bytes);
    Expect(outside, {}, bytes);
    if (inSandbox)  // elsewhere /tmp is everybody's and changes by itself
        Expect("/tmp", tmpBefore, bytes);
    QOR_FUZZ_CHECK(fs::is_symlink(target / "abs") && fs::is_symlink(target / "rel"), fuzz::Shown(bytes));
    return 0;
}
