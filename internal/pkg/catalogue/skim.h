// Where a JSON object ends, found 64 bytes at a time with the processor's vector compares: strings
// (and the escapes in them) are told apart from structure by bit masks, not byte by byte. For a text
// already known to be valid JSON: it looks at nothing but quotes, backslashes and brackets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor::catalogue {

class ObjectEnd {
  public:
    // Looks on from p[off] (p: the object's "{", off a multiple of 64) in whole blocks of 64 bytes
    // up to p[n]; the bytes after the last whole block are looked at only when they are the last of
    // the text (last). True with the object's length once its closing brace is met; otherwise off
    // is where to go on when more bytes are there.
    bool Find(const char* p, size_t n, bool last, size_t& off, size_t* length);

    // Whether a backslash was met: a text with escapes may spell a name in other bytes.
    bool Escapes() const { return backslashes_; }

  private:
    bool Block(const char* block, size_t at, size_t* length);

    uint64_t escapedCarry_ = 0;  // the first byte of the next block is escaped
    uint64_t inString_ = 0;      // all ones while a string runs on into the next block
    int64_t depth_ = 0;
    bool backslashes_ = false;
};

// Whether the n bytes at p hold text, looked for 64 places at a time (the first and the last byte
// of text compared at each, the rest only where both match). Reads up to 63 bytes past p + n.
bool Holds(const char* p, size_t n, std::string_view text);

}  // namespace qor::catalogue
