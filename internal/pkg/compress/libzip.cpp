/*
 * Binds libzip's entry points once per process through a dl::Table, and wraps an open archive so
 * that libzip's discard runs when the wrapper is destroyed. Both Open overloads fetch the table
 * first, so a library that cannot be loaded fails them with the load error. An open that fails
 * carries libzip's error code, which OpenFailed turns into text.
 */
#include "internal/pkg/compress/libzip.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "internal/pkg/dl/dl.h"

namespace qor::compress {
namespace {

// Every symbol ZipApi declares must resolve, or no slot is set and every later Zip() gives that
// same error.
[[nodiscard]] Status LoadZip(ZipApi& api) {
    return dl::Open(
        "libzip.so.4",
        {QOR_DL_SYM(api.open, zip_open), QOR_DL_SYM(api.fdopen, zip_fdopen),
         QOR_DL_SYM(api.discard, zip_discard), QOR_DL_SYM(api.get_num_entries, zip_get_num_entries),
         QOR_DL_SYM(api.get_name, zip_get_name), QOR_DL_SYM(api.stat_index, zip_stat_index),
         QOR_DL_SYM(api.file_get_external_attributes, zip_file_get_external_attributes),
         QOR_DL_SYM(api.fopen_index, zip_fopen_index), QOR_DL_SYM(api.fread, zip_fread),
         QOR_DL_SYM(api.fclose, zip_fclose), QOR_DL_SYM(api.strerror, zip_strerror),
         QOR_DL_SYM(api.file_strerror, zip_file_strerror),
         QOR_DL_SYM(api.error_init_with_code, zip_error_init_with_code),
         QOR_DL_SYM(api.error_strerror, zip_error_strerror), QOR_DL_SYM(api.error_fini, zip_error_fini)});
}

}  // namespace

Result<const ZipApi*> Zip() {
    static dl::Table<ZipApi> table(&LoadZip);
    return table.Get();
}

namespace {

// A zip_error_t must be initialised from the code to give its text and finalised afterwards. The
// text is copied into the string before error_fini runs.
std::unexpected<Error> OpenFailed(const ZipApi& z, int code, const std::string& name) {
    zip_error_t ze;
    z.error_init_with_code(&ze, code);
    std::string text = "open " + name + ": " + z.error_strerror(&ze);
    z.error_fini(&ze);
    return Fail(std::move(text));
}

}  // namespace

Result<Archive> Archive::Open(const std::string& path) {
    QOR_TRY_ASSIGN(auto api, Zip());
    const ZipApi& z = *api;
    int code = 0;
    zip_t* za = z.open(path.c_str(), ZIP_RDONLY, &code);
    if (!za)
        return OpenFailed(z, code, path);
    return Archive(&z, za);
}

Result<Archive> Archive::Open(int fd, const std::string& name) {
    QOR_TRY_ASSIGN(auto api, Zip());
    const ZipApi& z = *api;
    // libzip keeps (and in the end closes) the descriptor it is given once it opens the archive.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return SysFail("dup", name);
    int code = 0;
    zip_t* za = z.fdopen(own, ZIP_RDONLY, &code);
    // libzip keeps the duplicate only once the archive opens, so on failure it is closed here. The
    // caller's fd is never closed.
    if (!za) {
        ::close(own);
        return OpenFailed(z, code, name);
    }
    return Archive(&z, za);
}

// The moved-from archive is left with a null handle, so its destructor discards nothing.
Archive::Archive(Archive&& other) noexcept : api_(other.api_), za_(std::exchange(other.za_, nullptr)) {}

Archive::~Archive() {
    if (za_)
        api_->discard(za_);
}

}  // namespace qor::compress
