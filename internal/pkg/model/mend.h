// How every reader parses a JSON text. The parser refuses two things a valid text may hold and the
// reading rules take: a number that no 64-bit integer or double holds (passed over under a key the
// record does not have, told for a field that cannot hold it) and a lone surrogate escape (read as
// U+FFFD). A text it refuses for these is parsed again from a mended copy of the same length: each
// lone surrogate escape becomes \ufffd, and each such number a stand-in that the parsed document holds
// as a NaN (which no JSON text gives) whose payload is the number's place among those of the text.
// For readers inside internal/pkg, beside rules.h.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::model {

// The deepest nesting the parser is to accept: a value ten thousand levels deep below the deepest
// record of any document (a dependency of a catalogue entry, five levels down), and one more, as the
// parser counts the values inside the innermost level.
inline constexpr size_t kMaxDepth = 5 + 10000 + 1;

// The numbers of the text last parsed that no 64-bit integer or double holds, as written, in order.
using Outsized = std::vector<std::string>;

// Sizes a parser (and its document) for texts of capacity bytes, and for the nesting the rules
// accept; every reader's parser is made so. Not fatal when it fails: the parser then sizes itself at
// its first parse, for the parser's own nesting.
void SizeParser(simdjson::dom::parser& parser, size_t capacity);

// Parses text by the rules into root; numbers receives the numbers its stand-ins stand for. With
// padded, kJsonPadding readable bytes follow the text; without, the parser copies it. The error is
// the parser's on the text as it was.
[[nodiscard]] simdjson::error_code Parse(simdjson::dom::parser& parser, std::string_view text, bool padded,
                                         Outsized& numbers, simdjson::dom::element* root);

// The number a parsed value stands in for, when it is one of numbers' stand-ins.
std::optional<std::string_view> OutsizedNumber(simdjson::dom::element e, const Outsized* numbers);

// Whether a number as written is an integer (no fraction, no exponent).
bool IsIntegerText(std::string_view number);

}  // namespace qor::model
