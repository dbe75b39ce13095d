#include "internal/pkg/compress/check.h"

#include <zip.h>

#include <memory>
#include <vector>

namespace qor::compress {

Status CheckZipEntry(const std::string& zipPath, const std::string& name) {
    int code = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &code),
                                                           &zip_discard);
    if (!archive) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        std::string text = "open " + zipPath + ": " + zip_error_strerror(&err);
        zip_error_fini(&err);
        return Fail(text);
    }
    zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return Fail(zipPath + ": no " + name + " in the archive");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    if (!entry)
        return Fail(zipPath + ": " + zip_strerror(archive.get()));
    std::vector<char> buf(256 * 1024);
    for (;;) {
        zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
        if (n < 0)
            return Fail(zipPath + ": " + name + ": " + zip_file_strerror(entry.get()));
        if (n == 0)
            break;
    }
    return {};
}

}  // namespace qor::compress
