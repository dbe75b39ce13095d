// The catalogue cache /var/lib/qor-pkg/appcenter.json: the one module that reads and writes it.
// Commands stream it entry by entry (scanner.h): the queries, and install, which reads it once and
// then replaces one entry; update checks a new one with Decode before it takes its place. Every way
// of reading it applies the record decoder's rules, so they accept and refuse the same files. A mark
// beside it (stamp.h) says that the file in place was checked whole when the tool wrote it: show and
// install then only skim it for the package they want, or, when it is in the writer's compact form
// and the mark says where each entry lies, read only the entries that may be the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/catalogue/scanner.h"
#include "internal/pkg/catalogue/stamp.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::catalogue {

// The catalogue, read and decoded whole. A missing cache logs how to get one and gives "No content".
[[nodiscard]] Result<model::CacheFileStruct> Load();

// Whether the catalogue in place carries a mark its readers trust: show and install then go
// straight to the entries they want. False for a missing catalogue.
[[nodiscard]] bool Indexed();

// A catalogue's whole text (as model::ReadJsonFile gives it: the parser's padding is added in place).
[[nodiscard]] Result<model::CacheFileStruct> Decode(std::string& text);

// Scans the cache (ScanFile); a missing one fails as Load does, with its message and "No content".
[[nodiscard]] Result<std::string> Scan(const Visitor& visitor);

// The cache's origin, the whole file checked as Scan checks it.
[[nodiscard]] Result<std::string> Origin();

// The entry of a package, decoded whole; when the cache names a package twice, its later entry
// counts. Nothing when there is none.
[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package);

// The whole record of an entry, from its Raw() bytes.
[[nodiscard]] Result<model::AppInfoStruct> DecodeEntry(std::string_view raw);

// Checks the catalogue file at path whole, entry by entry as ScanFile does (its error when it is
// refused; the whole-file decoder has its own words for a fault of the text). Says where each entry
// lies when the file is in the writer's compact form (blanks after it aside), nothing when it is not.
[[nodiscard]] Result<std::optional<Index>> Check(const std::string& path);

// What an install learns of the cache in its one read, before it asks the center.
struct Listing {
    std::string origin;
    bool listed = false;  // an entry names the package
    // Written back as they are when an entry is replaced.
    std::optional<std::vector<model::AppCategory>> categories;
};

// Reads the cache once, checked whole as Load checks it (skimmed when its mark says it was). A
// refused cache fails with the words Load gives for it; a missing one as Load does, with its message
// and "No content".
[[nodiscard]] Result<Listing> List(std::string_view package);

// Puts the server's record in place of the first entry with its id (its download address left out)
// and replaces the cache with the result, its mode kept: the whole catalogue as the decoder reads it,
// written back in the compact form with one line end. It is written entry by entry as the cache is
// read, so memory holds one entry at a time (a cache marked compact is copied around the one entry,
// which alone is encoded); the file is replaced whole (temporary file, flush, rename): a crash or
// a concurrent reader never meets half a catalogue. Nothing is written when no entry has that id.
// The new file is marked as checked and compact, with where its entries lie.
[[nodiscard]] Status ReplaceEntry(const Listing& listing, const model::AppInfoStruct& info);

}  // namespace qor::catalogue
