// The catalogue read front to back through a small buffer, each entry of its apps checked with the
// decoder's rules and handed on with the bytes it was read from, so that a catalogue of many
// thousand applications costs little more than reading the file. Decoding every entry into a record
// first costs more memory, and time, than a query's whole output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"

namespace qor::catalogue {

class Scanner;

// One entry of the catalogue's apps as the scanner meets it. The views are valid during the call
// that receives the entry only.
struct Entry {
    std::string_view Package;
    std::string_view Name;
    std::string_view AppVersion;
    std::string_view IsInstalled;

    // The entry's own bytes in the catalogue ("null" for a null entry), found on request: only the
    // entries a caller keeps whole need them. DecodeEntry makes the whole record of them.
    std::string_view Raw() const;

    // Where Raw() begins in the catalogue.
    uint64_t Offset() const;

    // The whole record, from what the scanner parsed already (as DecodeEntry(Raw()) gives it).
    [[nodiscard]] Result<model::AppInfoStruct> Decode() const;

    Scanner* scanner = nullptr;  // the scanner's own
};

struct Visitor {
    // An apps list begins, or a null one empties the list: entries handed on before belong to a
    // list the later one replaces.
    std::function<void()> onApps;
    std::function<void(const Entry&)> onEntry;
    // A categories list, or null, as its bytes: a later one replaces it.
    std::function<void(std::string_view)> onCategories;
};

// Reads a catalogue from a descriptor (name: the file's, for errors) and hands each entry of its
// apps to the visitor, in order. The whole text is checked as the whole-file decoder checks it (JSON
// syntax, UTF-8, the type of every known field), so an error can come after entries were handed on:
// callers keep what they need and act only on success. Gives the catalogue's origin.
[[nodiscard]] Result<std::string> ScanFile(int fd, std::string_view name, const Visitor& visitor);

// The same for a catalogue already in memory.
[[nodiscard]] Result<std::string> ScanText(std::string_view text, const Visitor& visitor);

// For a catalogue checked whole when it was written: the entries are measured, not checked, and
// only those whose bytes may spell package (they hold it, or an escape) are read and handed on.
// What a checked catalogue holds is found as ScanFile finds it, at the cost of little more than
// reading the file.
[[nodiscard]] Result<std::string> SkimFile(int fd, std::string_view name, std::string_view package,
                                           const Visitor& visitor);

// The same for a catalogue already in memory (what SkimFile reads is checked against it in tests).
[[nodiscard]] Result<std::string> SkimText(std::string_view text, std::string_view package,
                                           const Visitor& visitor);

}  // namespace qor::catalogue
