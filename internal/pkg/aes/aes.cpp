/*
 * Decrypts and encrypts the platform information file's Base64 text with AES-128-CBC through
 * libcrypto, reached by symbols loaded at run time. Crypto builds the symbol table from LoadCrypto
 * inside a function-local static, so construction happens once per process. AesDecrypt first
 * checks and decodes the Base64 strictly, then sets up a context with the settings' key and IV
 * through NewCipher. It decrypts with OpenSSL's padding turned off and cuts the padding itself.
 * AesEncrypt keeps OpenSSL's default padding and returns an empty string on any failure instead of
 * an error.
 */
#include "internal/pkg/aes/aes.h"

#include <openssl/evp.h>

#include <utility>

#include "internal/pkg/dl/dl.h"
#include "internal/pkg/settings/settings.h"

namespace qor::aes {
namespace {

// AES block size in bytes; it is also the required key and IV length.
constexpr size_t kBlock = 16;

// libcrypto's entry points. Only the commands that read the platform information file use it, and
// loading it (thousands of relocations and its own set-up) would otherwise cost every command more
// than a whole query.
struct CryptoApi {
    decltype(&::EVP_CIPHER_CTX_new) ctx_new;
    decltype(&::EVP_CIPHER_CTX_free) ctx_free;
    decltype(&::EVP_CIPHER_CTX_set_padding) set_padding;
    decltype(&::EVP_aes_128_cbc) aes_128_cbc;
    decltype(&::EVP_CipherInit_ex) cipher_init;
    decltype(&::EVP_CipherUpdate) cipher_update;
    decltype(&::EVP_CipherFinal_ex) cipher_final;
    decltype(&::EVP_DecodeBlock) decode_block;
    decltype(&::EVP_EncodeBlock) encode_block;
};

[[nodiscard]] Status LoadCrypto(CryptoApi& api) {
    return dl::Open(
        "libcrypto.so.3",
        {QOR_DL_SYM(api.ctx_new, EVP_CIPHER_CTX_new), QOR_DL_SYM(api.ctx_free, EVP_CIPHER_CTX_free),
         QOR_DL_SYM(api.set_padding, EVP_CIPHER_CTX_set_padding),
         QOR_DL_SYM(api.aes_128_cbc, EVP_aes_128_cbc), QOR_DL_SYM(api.cipher_init, EVP_CipherInit_ex),
         QOR_DL_SYM(api.cipher_update, EVP_CipherUpdate), QOR_DL_SYM(api.cipher_final, EVP_CipherFinal_ex),
         QOR_DL_SYM(api.decode_block, EVP_DecodeBlock), QOR_DL_SYM(api.encode_block, EVP_EncodeBlock)});
}

// A function-local static is initialised once even with concurrent callers, so LoadCrypto's table
// is built at most once.
[[nodiscard]] Result<const CryptoApi*> Crypto() {
    static dl::Table<CryptoApi> table(&LoadCrypto);
    return table.Get();
}

// A cipher context with the table that made it.
class Ctx {
  public:
    // Ctx owns ctx_. A move leaves the source null so only one destructor frees it; move
    // assignment is deleted.
    Ctx(const CryptoApi* api, EVP_CIPHER_CTX* ctx) : api_(api), ctx_(ctx) {}
    Ctx(Ctx&& other) noexcept : api_(other.api_), ctx_(std::exchange(other.ctx_, nullptr)) {}
    Ctx& operator=(Ctx&&) = delete;
    // A null context, as when ctx_new failed, is not freed.
    ~Ctx() {
        if (ctx_)
            api_->ctx_free(ctx_);
    }
    EVP_CIPHER_CTX* get() const { return ctx_; }

  private:
    const CryptoApi* api_;
    EVP_CIPHER_CTX* ctx_;
};

// Maps the standard alphabet to 0..63, for example 'a' to 26 and '9' to 61. Anything else gives
// -1, including '=', whitespace and the URL-safe '-' and '_'.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict standard Base64 with padding; line ends inside the text are skipped. OpenSSL's block
// decoder is lenient about where "=" may stand and keeps the padding's zero bytes, so the text is
// checked here first and the padding taken off afterwards.
[[nodiscard]] Result<std::string> DecodeBase64(const CryptoApi& api, std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n')
            clean.push_back(c);
    }
    // pad counts the "=" seen; once it is above zero, any later non-"=" character fails the pad ==
    // 0 test.
    size_t pad = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
        unsigned char c = clean[i];
        bool ok;
        if (c == '=') {
            // "=" only as the last one or two characters of the final quantum
            ok = i + 2 >= clean.size() && i % 4 >= 2 && (i + 1 == clean.size() || clean[i + 1] == '=');
            if (ok)
                ++pad;
        } else {
            ok = pad == 0 && Base64Value(c) >= 0;
        }
        if (!ok)
            return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
    // Checked after the character loop, so the reported position is the length itself.
    if (clean.size() % 4 != 0)
        return Fail("illegal base64 data at input byte " + std::to_string(clean.size()));
    if (clean.empty())
        return std::string();
    // The block decoder writes three bytes per four characters, padding included. "QQ==" gives n =
    // 3, and subtracting pad = 2 leaves 1 byte.
    std::string out(clean.size() / 4 * 3, '\0');
    int n = api.decode_block(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(clean.data()),
                             static_cast<int>(clean.size()));
    if (n < 0)
        return Fail("illegal base64 data at input byte 0");
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

[[nodiscard]] Result<Ctx> NewCipher(const CryptoApi& api, bool encrypt) {
    Ctx ctx(&api, api.ctx_new());
    std::string key = settings::PtfKey();
    std::string iv = settings::PtfIv();
    // Any failed step, whether null context, wrong key or IV length, or failed init, gives the
    // same message. ctx's destructor frees a context that was made.
    if (!ctx.get() || key.size() != kBlock || iv.size() != kBlock ||
        api.cipher_init(ctx.get(), api.aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
        return Fail("crypto/aes: cannot set up the cipher");
    }
    return ctx;
}

}  // namespace

Result<std::string> AesDecrypt(std::string_view text) {
    QOR_TRY_ASSIGN(auto crypto, Crypto());
    const CryptoApi& api = *crypto;
    QOR_TRY_ASSIGN(auto data, DecodeBase64(api, text));
    // With padding off, CBC needs whole blocks. Empty input is refused here because the padding
    // read below needs a last byte.
    if (data.empty() || data.size() % kBlock != 0)
        return Fail("crypto/cipher: input not full blocks");
    QOR_TRY_ASSIGN(auto ctx, NewCipher(api, false));
    // The padding count is read by hand below, with the platform's rules, not OpenSSL's.
    api.set_padding(ctx.get(), 0);
    // Without padding, update writes at most the input length and final writes nothing more, so
    // data.size() bytes suffice.
    std::string plain(data.size(), '\0');
    int n = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (api.cipher_update(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        api.cipher_final(ctx.get(), out + n, &tail) != 1) {
        return Fail("crypto/aes: decryption failed");
    }
    plain.resize(static_cast<size_t>(n + tail));
    // n + tail equals data.size(), so plain is non-empty here. For a 48-byte plaintext ending in
    // 0x05, 43 bytes remain; a last byte of 0 keeps all 48.
    size_t cut = static_cast<unsigned char>(plain.back());
    if (cut > plain.size())
        return Fail("invalid padding size");
    plain.resize(plain.size() - cut);
    return plain;
}

std::string AesEncrypt(std::string_view plaintext) {
    auto crypto = Crypto();
    if (!crypto)
        return {};
    const CryptoApi& api = **crypto;
    auto ctx = NewCipher(api, true);
    if (!ctx)
        return {};
    // PKCS#7 adds 1 to 16 bytes, so one extra block is enough. A 20-byte plaintext gives 32 bytes.
    std::string cipher(plaintext.size() + kBlock, '\0');
    int n = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    if (api.cipher_update(ctx->get(), out, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        api.cipher_final(ctx->get(), out + n, &tail) != 1) {
        return {};
    }
    cipher.resize(static_cast<size_t>(n + tail));
    // Base64 takes four characters per three bytes, rounded up; 32 bytes give 44 characters, and
    // len says how many were written.
    std::string text((cipher.size() + 2) / 3 * 4, '\0');
    int len = api.encode_block(reinterpret_cast<unsigned char*>(text.data()),
                               reinterpret_cast<const unsigned char*>(cipher.data()),
                               static_cast<int>(cipher.size()));
    text.resize(static_cast<size_t>(len));
    return text;
}

}  // namespace qor::aes
