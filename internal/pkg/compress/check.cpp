/*
 * Confirms that a zip archive holds the named entry and that the entry decompresses to its end
 * without a read error, by opening the archive, locating the name and draining the entry.
 */
#include "internal/pkg/compress/check.h"

#include <vector>

#include "internal/pkg/compress/libzip.h"

namespace qor::compress {

Status CheckZipEntry(const std::string& zipPath, const std::string& name) {
    auto archive = Archive::Open(zipPath);
    if (!archive)
        return std::unexpected(std::move(archive).error());
    const ZipApi& z = archive->api();
    zip_int64_t index = z.name_locate(archive->get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return Fail(zipPath + ": no " + name + " in the archive");
    Entry entry(z, z.fopen_index(archive->get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry)
        return Fail(zipPath + ": " + z.strerror(archive->get()));
    std::vector<char> buf(256 * 1024);
    // The bytes are thrown away. Reading on until fread gives 0 is what lets libzip compare the
    // entry's checksum at its end.
    for (;;) {
        zip_int64_t n = z.fread(entry.get(), buf.data(), buf.size());
        if (n < 0)
            return Fail(zipPath + ": " + name + ": " + z.file_strerror(entry.get()));
        if (n == 0)
            break;
    }
    return {};
}

}  // namespace qor::compress
