#include "internal/pkg/model/mend.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal/pkg/model/json.h"

namespace qor::model {
namespace {

namespace dom = simdjson::dom;

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// A quiet NaN; the low bits carry a stand-in's place.
constexpr uint64_t kStandIn = 0x7FF8000000000000ULL;
constexpr uint64_t kPlaceBits = (uint64_t{1} << 51) - 1;

constexpr bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool IsNumberByte(char c) {
    return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a token is a JSON number that no 64-bit integer or double can hold.
bool Oversize(std::string_view t) {
    size_t i = 0;
    const bool negative = !t.empty() && t[0] == '-';
    if (negative)
        ++i;
    const size_t intStart = i;
    while (i < t.size() && IsDigit(t[i]))
        ++i;
    if (i == intStart || (i - intStart > 1 && t[intStart] == '0'))
        return false;
    bool integer = true;
    if (i < t.size() && t[i] == '.') {
        const size_t fraction = ++i;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        if (i == fraction)
            return false;
        integer = false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        const size_t exponent = i;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        if (i == exponent)
            return false;
        integer = false;
    }
    if (i != t.size())
        return false;
    const char* end = t.data() + t.size();
    if (integer && negative) {
        int64_t v = 0;
        return std::from_chars(t.data(), end, v).ec == std::errc::result_out_of_range;
    }
    if (integer) {
        uint64_t v = 0;
        return std::from_chars(t.data(), end, v).ec == std::errc::result_out_of_range;
    }
    const std::string text(t);
    return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The UTF-16 unit of the four hex digits at p; -1 when they are not four hex digits.
int Unit(const char* p) {
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
        const char c = p[k];
        const int digit = IsDigit(c)             ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

constexpr bool IsHigh(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool IsLow(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The string that opens at i: each of its lone surrogate escapes becomes \ufffd. Gives the index
// after its closing quote (n when it never closes); *changed when one was mended.
size_t MendString(char* text, size_t n, size_t i, bool* changed) {
    for (++i; i < n; ++i) {
        if (text[i] == '"')
            return i + 1;
        if (text[i] != '\\')
            continue;
        if (i + 6 > n || text[i + 1] != 'u') {
            ++i;  // the escaped byte
            continue;
        }
        const int unit = Unit(text + i + 2);
        if (IsHigh(unit) && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            IsLow(Unit(text + i + 8))) {
            i += 11;  // a pair
            continue;
        }
        if (IsHigh(unit) || IsLow(unit)) {
            std::memcpy(text + i + 2, "fffd", 4);
            *changed = true;
        }
        i += 5;
    }
    return n;
}

// Mends text in place; false when it holds nothing to mend. Each number no integer or double holds
// is put in numbers, with its place among all the numbers of the text in places, and becomes "0"
// and blanks.
bool Mend(char* text, size_t n, Outsized& numbers, std::vector<size_t>& places) {
    bool changed = false;
    size_t count = 0;  // the numbers met: in a valid text, the parser's numbers in order
    for (size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '"') {
            i = MendString(text, n, i, &changed);
            continue;
        }
        if (c != '-' && !IsDigit(c)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && IsNumberByte(text[end]))
            ++end;
        const std::string_view token(text + i, end - i);
        if (Oversize(token)) {
            numbers.emplace_back(token);
            places.push_back(count);
            text[i] = '0';
            std::memset(text + i + 1, ' ', end - i - 1);
            changed = true;
        }
        ++count;
        i = end;
    }
    return changed;
}

// Makes the numbers of the parsed document at places the stand-ins of numbers, in order. The
// document's tape holds every value in the order of the text, a number as its kind and a word of
// value after it.
void MarkStandIns(dom::document& doc, const std::vector<size_t>& places) {
    uint64_t* tape = doc.tape.get();
    size_t number = 0, next = 0;
    for (size_t i = 1; next < places.size();) {
        const char kind = static_cast<char>(tape[i] >> 56);
        if (kind == 'r')
            break;  // the root's end
        if (kind != 'l' && kind != 'u' && kind != 'd') {
            ++i;
            continue;
        }
        if (number++ == places[next]) {
            tape[i] = uint64_t{'d'} << 56;
            const uint64_t bits = kStandIn | next++;
            std::memcpy(&tape[i + 1], &bits, sizeof bits);
        }
        i += 2;
    }
}

}  // namespace

void SizeParser(dom::parser& parser, size_t capacity) {
    [[maybe_unused]] auto sized = parser.allocate(capacity, kMaxDepth);
    [[maybe_unused]] auto tape = parser.doc.allocate(capacity);
}

simdjson::error_code Parse(dom::parser& parser, std::string_view text, bool padded, Outsized& numbers,
                           dom::element* root) {
    numbers.clear();
    const auto err = parser.parse(text.data(), text.size(), !padded).get(*root);
    if (err != simdjson::NUMBER_ERROR && err != simdjson::STRING_ERROR)
        return err;
    std::string copy;
    copy.reserve(text.size() + kJsonPadding);
    copy.assign(text);
    std::vector<size_t> places;
    if (!Mend(copy.data(), copy.size(), numbers, places) ||
        parser.parse(copy.data(), copy.size(), false).get(*root) != simdjson::SUCCESS) {
        numbers.clear();
        return err;
    }
    MarkStandIns(parser.doc, places);
    return simdjson::SUCCESS;
}

std::optional<std::string_view> OutsizedNumber(dom::element e, const Outsized* numbers) {
    if (!numbers || numbers->empty() || e.type() != dom::element_type::DOUBLE)
        return std::nullopt;
    const double v = e.get_double().value_unsafe();
    if (!std::isnan(v))
        return std::nullopt;
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    const uint64_t place = bits & kPlaceBits;
    if (place >= numbers->size())
        return std::nullopt;
    return (*numbers)[place];
}

bool IsIntegerText(std::string_view number) {
    return number.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace qor::model
