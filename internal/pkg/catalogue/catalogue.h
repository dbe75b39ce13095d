// The catalogue cache /var/lib/qor-pkg/appcenter.json and its mark: the one module that reads,
// writes and places them.
//
// ---- Forms ----
// A catalogue in place is in one of two states:
//   placed    written by this module (Place, for update; ReplaceEntry, for install) in the writer's
//             compact form: the head `{"origin":...,"categories":...,"apps":[`, the entries, each
//             encoded by model::EncodeTo and followed by "," but the last, then "]}\n". Carries a
//             mark, and the readers trust it: show and install read the few entries the index names,
//             list reads the mark's rows.
//   unmarked  anything else: an older version's file, an edit by hand, a mark that does not hold
//             (below). Every reader scans it whole (scanner.h), with the reading rules of every
//             decoder, and its first rewrite places it.
// A center's catalogue may come in any form (spaces, unknown fields, keys in any order or case):
// Place checks it whole by the reading rules and writes it in the compact form, so every reader
// later meets one form. Nobody can rely on the archive's own bytes: the first install has always
// rewritten the whole file in the compact form.
//
// ---- The mark: /var/lib/qor-pkg/appcenter.mark ----
//   line      "qor-pkg catalogue mark <kMarkVersion> <dev> <ino> <size> <mtime s.ns> <ctime s.ns>\n"
//             of the catalogue as it was written
//   header    four little-endian uint64: head length, entry count n, end of the last entry (where
//             "]}" follows), bytes of the rows section
//   hashes    n uint32: PackageHash of each entry's package (FNV-1a 32 of its bytes)
//   ids       n uint32: IdHash of each entry's id (the id times 0x9E3779B97F4A7C15, top 32 bits)
//   offsets   n uint64: where each entry begins; one ends a byte before the next begins
//   rows      one per entry, sorted by package in byte order (equal ones in catalogue order):
//             uint32 entry, uint32 lengths of package, is_installed and app_version, then their
//             decoded bytes
// A reader trusts the mark only when it is a regular file of paths::Get().owner (root) that no one
// else may write, its line is the one of the file it opened, and the file's change time is older
// than the mark's modification time by more than the file system's time-stamp step (1 s where the
// times have no fraction; a tick of the kernel's coarse clock otherwise): a change of the same size
// within one step would keep the file's times. The writer waits out that step when it must. A hash
// match is only a candidate: the entry is decoded and compared. kMarkVersion goes up with any change
// of the writer's bytes (the model's fields, their order, the JSON writer) or of this layout; a
// unit test pins one entry's encoding to it.
//
// ---- Crash ordering ----
// Every write is a new file renamed over the old one after a flush (file::AtomicFile): the mark is
// dropped before a catalogue it does not describe goes in place, and written only after it is in
// place. A crash between the two leaves a catalogue without a mark, which readers scan whole.
//
// ---- What each path costs (200,000 entries, 128 MB, on disk) ----
//   show, install's look-up   the hashes (4 bytes an entry) and the named entries
//   list                      the rows section in sorted order, 64 KiB at a time
//   install's rewrite         the bytes around the one entry copied in the kernel; nothing written
//                             when the center's record encodes as the entry already does
//   update                    one scan and encoding, beside the archive's inflating
//   search, unmarked reads    one scan through a buffer of about one entry
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::catalogue {

class Scanner;

// One entry of the catalogue's apps as a scan meets it. The views are valid during the call that
// receives the entry only.
struct Entry {
    std::string_view Package;
    std::string_view Name;
    std::string_view AppVersion;
    std::string_view IsInstalled;

    // The entry's own bytes in the catalogue ("null" for a null entry), found on request.
    std::string_view Raw() const;
    // Where Raw() begins in the catalogue.
    uint64_t Offset() const;

    // The whole record, from what the scan parsed already (as model::DecodeAs of Raw() gives it).
    [[nodiscard]] Result<model::AppInfoStruct> Decode() const;

    Scanner* scanner = nullptr;  // the scanner's own; none for a null entry
};

struct Visitor {
    // An apps list begins, or a null one empties the list: entries handed on before belong to a
    // list the later one replaces.
    std::function<void()> onApps;
    std::function<void(const Entry&)> onEntry;
    // A categories list, or null, as its bytes: a later one replaces it.
    std::function<void(std::string_view)> onCategories;
    // The origin as far as it has been read: a later one replaces it.
    std::function<void(std::string_view)> onOrigin;
    // The apps list is null (after onApps): empty, and written as null.
    std::function<void()> onNullApps;
};

// The catalogue, read and decoded whole. A missing cache logs how to get one and gives "No content".
[[nodiscard]] Result<model::CacheFileStruct> Load();

// Hands every entry to the visitor in order, the whole file checked by the reading rules (so an
// error can come after entries were handed on: callers act only on success). Gives the origin. A
// missing cache fails as Load does.
[[nodiscard]] Result<std::string> Scan(const Visitor& visitor);

// The cache's origin, the whole file checked as Scan checks it.
[[nodiscard]] Result<std::string> Origin();

// The entry of a package, decoded whole; when the cache names a package twice, its later entry
// counts. Nothing when there is none.
[[nodiscard]] Result<std::optional<model::AppInfoStruct>> Find(std::string_view package);

// A line of the catalogue table.
struct Row {
    std::string_view package, installed, version;
};

// Every entry's row, sorted by package in byte order (equal ones in catalogue order). A placed
// catalogue's rows come from its mark, a few at a time; any other is read whole first.
[[nodiscard]] Status Rows(const std::function<void(const Row&)>& take);

// What an install learns of the cache in its one read, before it asks the center.
struct Listing {
    std::string origin;
    bool listed = false;  // an entry names the package
    // Written back as they are when an entry is replaced.
    std::optional<std::vector<model::AppCategory>> categories;
};

// Reads the cache once, checked whole as Load checks it (a placed one: its head and the entries
// its index names). A refused cache fails with the words Load gives for it; a missing one as Load.
[[nodiscard]] Result<Listing> List(std::string_view package);

// Puts the center's record in place of the first entry with its id (its download address left
// out) and places the result, its mode kept. A placed catalogue is copied around the one entry
// (nothing at all is written when the entry would be written as it is); any other is written entry
// by entry as it is read. Nothing is written when no entry has that id.
[[nodiscard]] Status ReplaceEntry(const Listing& listing, const model::AppInfoStruct& info);

// Checks the catalogue file at staged (an update's, unpacked) whole by the reading rules and places
// it in the compact form, marked, with mode 0644. Nothing changes when it is refused: the whole-file
// decoder's words say why (an error without a system error number). first runs once the new file
// is written, before it goes in place: its failure is Place's, and leaves the old one there.
[[nodiscard]] Status Place(const std::string& staged, const std::function<Status()>& first);
// The same for a catalogue read from in (a pipe, say), named name in the errors; a refusal is told
// in the scanner's words, as the text is not there to read again.
[[nodiscard]] Status Place(int in, const std::string& name, const std::function<Status()>& first);

// Whether the catalogue in place carries a mark its readers trust.
[[nodiscard]] bool Indexed();

}  // namespace qor::catalogue
