#include "internal/pkg/catalogue/skim.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace qor::catalogue {
namespace {

// One bit per byte of a block of 64, bit i for byte i.
struct Masks {
    uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

// "[" and "{" differ only in the bit 0x20, as do "]" and "}": one compare finds both.
constexpr char kOpen = '{', kClose = '}', kCaseBit = 0x20;

#if defined(__SSE2__)

uint64_t Bits(const __m128i v[4], __m128i want) {
    uint64_t r = 0;
    for (int i = 0; i < 4; ++i)
        r |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], want))))
             << (16 * i);
    return r;
}

uint64_t Equal(const char* p, char c) {
    __m128i v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    return Bits(v, _mm_set1_epi8(c));
}

Masks Classify(const char* p) {
    __m128i v[4], folded[4];
    const __m128i caseBit = _mm_set1_epi8(kCaseBit);
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        folded[i] = _mm_or_si128(v[i], caseBit);
    }
    return {Bits(v, _mm_set1_epi8('"')), Bits(v, _mm_set1_epi8('\\')), Bits(folded, _mm_set1_epi8(kOpen)),
            Bits(folded, _mm_set1_epi8(kClose))};
}

#elif defined(__ARM_NEON)

uint64_t Bits(const uint8x16_t v[4], uint8x16_t want) {
    // Each byte's compare result weighted by its place, then summed pairwise down to 8 bytes.
    const uint8x16_t weight = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t m[4];
    for (int i = 0; i < 4; ++i)
        m[i] = vandq_u8(vceqq_u8(v[i], want), weight);
    uint8x16_t sum = vpaddq_u8(vpaddq_u8(m[0], m[1]), vpaddq_u8(m[2], m[3]));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}

uint64_t Equal(const char* p, char c) {
    uint8x16_t v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = vld1q_u8(reinterpret_cast<const uint8_t*>(p + 16 * i));
    return Bits(v, vdupq_n_u8(static_cast<uint8_t>(c)));
}

Masks Classify(const char* p) {
    uint8x16_t v[4], folded[4];
    const uint8x16_t caseBit = vdupq_n_u8(kCaseBit);
    for (int i = 0; i < 4; ++i) {
        v[i] = vld1q_u8(reinterpret_cast<const uint8_t*>(p + 16 * i));
        folded[i] = vorrq_u8(v[i], caseBit);
    }
    return {Bits(v, vdupq_n_u8('"')), Bits(v, vdupq_n_u8('\\')), Bits(folded, vdupq_n_u8(kOpen)),
            Bits(folded, vdupq_n_u8(kClose))};
}

#else

uint64_t Equal(const char* p, char c) {
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
        m |= p[i] == c ? uint64_t{1} << i : 0;
    return m;
}

Masks Classify(const char* p) {
    Masks m;
    for (int i = 0; i < 64; ++i) {
        const char c = p[i], folded = static_cast<char>(c | kCaseBit);
        const uint64_t bit = uint64_t{1} << i;
        m.quote |= c == '"' ? bit : 0;
        m.backslash |= c == '\\' ? bit : 0;
        m.open |= folded == kOpen ? bit : 0;
        m.close |= folded == kClose ? bit : 0;
    }
    return m;
}

#endif

// The bytes escaped by a backslash: in each run of backslashes every second one escapes the byte
// after it, so a run of odd length escapes the byte after the run. carry: the block's first byte
// is escaped (in), the next block's is (out).
uint64_t Escaped(uint64_t backslash, uint64_t& carry) {
    constexpr uint64_t kEven = 0x5555555555555555ULL;
    backslash &= ~carry;  // escaped itself: escapes nothing
    const uint64_t followsEscape = (backslash << 1) | carry;
    const uint64_t oddStarts = backslash & ~kEven & ~followsEscape;
    uint64_t evenRunEnds = 0;
    carry = __builtin_add_overflow(oddStarts, backslash, &evenRunEnds) ? 1 : 0;
    return (kEven ^ (evenRunEnds << 1)) & followsEscape;
}

// Bit i set when an odd number of bits up to and including i are set.
uint64_t PrefixXor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

}  // namespace

bool ObjectEnd::Block(const char* block, size_t at, size_t* length) {
    const Masks m = Classify(block);
    backslashes_ = backslashes_ || m.backslash != 0;
    const uint64_t quotes = m.quote & ~Escaped(m.backslash, escapedCarry_);
    // Set from a string's opening quote up to its closing one (not included).
    const uint64_t inside = PrefixXor(quotes) ^ inString_;
    inString_ = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    for (uint64_t brackets = (m.open | m.close) & ~inside; brackets != 0; brackets &= brackets - 1) {
        const int i = __builtin_ctzll(brackets);
        if (m.open >> i & 1) {
            ++depth_;
        } else if (--depth_ == 0) {
            *length = at + static_cast<size_t>(i) + 1;
            return true;
        }
    }
    return false;
}

bool ObjectEnd::Find(const char* p, size_t n, bool last, size_t& off, size_t* length) {
    for (; off + 64 <= n; off += 64) {
        if (Block(p + off, off, length))
            return true;
    }
    if (!last || off >= n)
        return false;
    // The text's last bytes, made a whole block with blanks.
    char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, p + off, n - off);
    const bool found = Block(tail, off, length);
    off = n;
    return found;
}

bool Holds(const char* p, size_t n, std::string_view text) {
    const size_t m = text.size();
    if (m == 0)
        return true;
    if (m > n)
        return false;
    const size_t last = n - m;  // the last place text may begin
    for (size_t off = 0; off <= last; off += 64) {
        uint64_t places = Equal(p + off, text.front()) & Equal(p + off + m - 1, text.back());
        if (last - off < 63)
            places &= (uint64_t{2} << (last - off)) - 1;  // none past the last place
        for (; places != 0; places &= places - 1) {
            const size_t at = off + static_cast<size_t>(__builtin_ctzll(places));
            if (std::memcmp(p + at, text.data(), m) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace qor::catalogue
