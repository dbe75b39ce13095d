// Package and catalogue downloads, and the download records the package center keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/pkg/error/error.h"
#include "internal/pkg/file/file.h"

namespace qor::service {

// Whether package downloads draw a progress bar; the install word --without-progress clears it.
extern std::atomic<bool> showProgress;

// Downloads a package file, recording the download of that package and version on the server.
// `origin` is the catalogue's, as the caller read it: the center the address comes from (an https
// center's files come over https only) and the records go to. Without one the records read it from
// the catalogue, and the address itself decides.
[[nodiscard]] Status DownloadPackage(const std::string& url, const std::string& path,
                                     const std::string& packageName, const std::string& appVersion,
                                     const std::optional<std::string>& origin = std::nullopt);

// What DownloadFile answers when the server answered with another status than 200.
inline constexpr const char* kFileDownloadFailed = "failed to download file";

// Downloads the catalogue archive (always with an 80-column bar) from the center at `origin`; gives
// the descriptor it was written through (open for reading too), the one way to what was written:
// its name lies in a directory every user shares.
[[nodiscard]] Result<file::Fd> DownloadFile(const std::string& url, const std::string& path,
                                            const std::string& origin = "");

// Opens a download record at the catalogue's origin (read from the catalogue when not given); the
// answer's payload as JSON text.
[[nodiscard]] Result<std::string> DownloadRecord(const std::string& packageName,
                                                 const std::string& appVersion,
                                                 const std::optional<std::string>& origin = std::nullopt);

// Closes a download record: 1 delivered, 2 failed.
[[nodiscard]] Status DownloadRecordStatus(int64_t id, int64_t status,
                                          const std::optional<std::string>& origin = std::nullopt);

}  // namespace qor::service
