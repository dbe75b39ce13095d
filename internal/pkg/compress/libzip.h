// libzip, loaded when an archive is first opened: only update unpacks one, and the library (with
// the compression and crypto libraries it pulls in) would otherwise load with every command.
#pragma once

#include <zip.h>

#include <string>

#include "internal/pkg/error/error.h"

namespace qor::compress {

struct ZipApi {
    decltype(&::zip_open) open;
    decltype(&::zip_fdopen) fdopen;
    decltype(&::zip_discard) discard;
    decltype(&::zip_get_num_entries) get_num_entries;
    decltype(&::zip_get_name) get_name;
    decltype(&::zip_stat_index) stat_index;
    decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
    decltype(&::zip_fopen_index) fopen_index;
    decltype(&::zip_fread) fread;
    decltype(&::zip_fclose) fclose;
    decltype(&::zip_strerror) strerror;
    decltype(&::zip_file_strerror) file_strerror;
    decltype(&::zip_error_init_with_code) error_init_with_code;
    decltype(&::zip_error_strerror) error_strerror;
    decltype(&::zip_error_fini) error_fini;
};

// Loads libzip once per process; safe from any thread.
[[nodiscard]] Result<const ZipApi*> Zip();

// Opens an archive read-only; the error reads "open PATH: libzip's reason".
class Archive {
  public:
    [[nodiscard]] static Result<Archive> Open(const std::string& path);
    // The same from an open file (read from its start; the descriptor stays the caller's). `name`
    // names it in the error.
    [[nodiscard]] static Result<Archive> Open(int fd, const std::string& name);

    Archive(Archive&& other) noexcept;
    Archive& operator=(Archive&&) = delete;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive();

    const ZipApi& api() const { return *api_; }
    zip_t* get() const { return za_; }

  private:
    Archive(const ZipApi* api, zip_t* za) : api_(api), za_(za) {}
    const ZipApi* api_;
    zip_t* za_;
};

// An entry opened for reading; closed with the object.
class Entry {
  public:
    Entry(const ZipApi& api, zip_file_t* f) : api_(&api), f_(f) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        if (f_)
            api_->fclose(f_);
    }
    zip_file_t* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }

  private:
    const ZipApi* api_;
    zip_file_t* f_;
};

}  // namespace qor::compress
