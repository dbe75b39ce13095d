/*
 * Finds catalogue entries whose name or package name contains a pattern, ignoring letter case.
 * Both the pattern and each text are lowered with AppendLower, and then a plain substring search
 * is made. searchAppByName drives a catalogue scan and keeps the matches as CatalogueRows.
 * handleSearch prints them with the installed versions filled in.
 */
#include "internal/service/search.h"

#include <utf8proc.h>

#include "internal/pkg/catalogue/catalogue.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/util/commons.h"
#include "internal/service/list.h"

namespace qor::service {

const char* const kSearchUsageText =
    "usage: \n"
    " qor-pkg [search|-s] <packagename>\tSearch remote and support fuzzy for packages.\n"
    "\n"
    "positional arguments:\n"
    " packagename  packages name\n"
    "\n"
    "optional arguments:\n"
    " -h, help   show this help message\n";

namespace {

// Matches many texts against one pattern: the pattern is lowered once, and each text is lowered
// into the same buffer, so a whole catalogue is searched without an allocation per entry.
class LowerMatcher {
  public:
    // The pattern is lowered once, at construction, and reused for every text.
    explicit LowerMatcher(std::string_view pattern) { AppendLower(pattern_, pattern); }

    bool Matches(std::string_view text) {
        // An empty pattern matches every text, so the search lists the whole catalogue.
        if (pattern_.empty())
            return true;
        // The buffer is reused from call to call, so it keeps its capacity after the first long
        // text.
        buffer_.clear();
        AppendLower(buffer_, text);
        return std::string_view(buffer_).find(pattern_) != std::string_view::npos;
    }

  private:
    std::string pattern_;
    std::string buffer_;
};

}  // namespace

void AppendLower(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // A run of ASCII (most names are nothing else) is lowered in one go.
        size_t run = i;
        // Bytes below 0x80 are ASCII in UTF-8, so they are lowered without being decoded.
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80)
            ++run;
        if (run > i) {
            size_t at = out.size();
            out.resize(at + (run - i));
            for (char* o = out.data() + at; i < run; ++i, ++o)
                *o = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + ('a' - 'A')) : text[i];
            continue;
        }
        // A byte of 0x80 or above starts a multi-byte sequence, which is decoded to one code
        // point.
        char32_t cp = 0;
        const size_t len = util::DecodeRune(text.substr(i), &cp);
        if (len == 0) {  // not UTF-8: the byte stays as it is
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // UTF-8 needs at most four bytes for a code point, so the lowered character always fits
        // here. For example "Ä" (U+00C4) becomes "ä" (U+00E4), two bytes in and two bytes out.
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
        i += len;
    }
}

bool str2lowerAndMatch(std::string_view text, std::string_view pattern) {
    // A new matcher is built on each call, so the pattern is lowered again every time.
    return LowerMatcher(pattern).Matches(text);
}

Result<CatalogueRows> searchAppByName(std::string_view pattern) {
    LowerMatcher matcher(pattern);
    CatalogueRows rows;
    // The first callback empties the rows gathered so far, so no entry that came before it stays
    // in the result.
    auto scanned = catalogue::Scan({[&] { rows.Clear(); },
                                    [&](const catalogue::Entry& e) {
                                        // Package is checked only when Name does not match, and an
                                        // entry is added at most once.
                                        if (matcher.Matches(e.Name) || matcher.Matches(e.Package))
                                            rows.Add(e);
                                    }});
    if (!scanned)
        return std::unexpected(std::move(scanned).error());
    return rows;
}

int handleSearch(const Args& args) {
    if (args.size() < 2) {
        logs::Out("qor-pkg [search|-s] <packageName> : missing operation keyword and operation object!\n");
        return 0;
    }
    if (args.size() > 2) {
        logs::Out("qor-pkg [search|-s] <packageName> : Please enter the correct parameter\n");
        return 0;
    }
    if (args[1] == "help" || args[1] == "-h") {
        logs::Out(kSearchUsageText);
        return 0;
    }
    auto found = searchAppByName(args[1]);
    if (!found) {
        logs::Println("Failed to read package list file. err:", found.error());
        return 0;
    }
    // No matches print nothing at all: not even the table header is shown.
    if (!found->Rows().empty())
        printAppRows(found->Rows(), records::InstalledVersions());
    return 0;
}

}  // namespace qor::service
