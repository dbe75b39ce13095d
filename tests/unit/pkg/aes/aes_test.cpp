#include "internal/pkg/aes/aes.h"

#include <openssl/evp.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "internal/pkg/settings/settings.h"

namespace qor::aes {
namespace {

std::string Hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// The same encryption done by the openssl program, as the platform's own tools would.
std::string OpensslEncrypt(const std::string& plaintext) {
    std::string cmd = "printf '%s' '" + plaintext + "' | openssl enc -aes-128-cbc -base64 -A -K " +
                      Hex(settings::PtfKey()) + " -iv " + Hex(settings::PtfIv());
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// One block encrypted with no padding added, so its last byte is whatever the test wants.
std::string OneBlock(std::string block) {
    std::string text = AesEncrypt(block);  // block + a whole block of padding
    std::string raw(48, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_EQ(n, 33);  // 32 bytes and one byte of Base64 padding
    raw.resize(16);    // CBC: the first block decrypts on its own
    std::string out(24, '\0');
    n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(raw.data()), 16);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(Aes, DecryptsWhatThePlatformWrites) {
    for (std::string plain : {std::string(), std::string("a"), std::string(15, 'x'), std::string(16, 'y'),
                              std::string(17, 'z'), std::string(R"({"sn":"S1","versionName":"2.1.0"})")}) {
        std::string text = AesEncrypt(plain);
        EXPECT_EQ(text.size() % 4, 0u);
        auto back = AesDecrypt(text);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, plain);
    }
    std::string json = R"({"sn":"S1","platform":"x"})";
    EXPECT_EQ(AesEncrypt(json), OpensslEncrypt(json));
    EXPECT_EQ(AesDecrypt(OpensslEncrypt(json)).value(), json);
}

TEST(Aes, PaddingCountIsTakenAsItIs) {
    struct Case {
        std::string block;
        bool ok;
        std::string plain;
    };
    const Case cases[] = {
        {std::string(15, 'a') + '\x00', true, std::string(15, 'a') + '\x00'},  // 0 cuts nothing
        {std::string(14, 'a') + "z\x02", true, std::string(14, 'a')},          // pad bytes not checked
        {std::string(15, 'a') + '\x10', true, ""},                             // the whole block
        {std::string(15, 'a') + '\x11', false, ""},                            // more than there is
        {std::string(15, 'a') + '\xff', false, ""},
    };
    for (const Case& c : cases) {
        auto r = AesDecrypt(OneBlock(c.block));
        ASSERT_EQ(static_cast<bool>(r), c.ok) << Hex(c.block);
        if (c.ok) {
            EXPECT_EQ(*r, c.plain);
        }
    }
}

TEST(Aes, RejectsBadInput) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"!!!!", "illegal base64 data at input byte 0"},
        {"QUJD RA==", "illegal base64 data at input byte 4"},
        {"QUJDRA=", "illegal base64 data at input byte 7"},
        {"QQ==QUJD", "illegal base64 data at input byte 2"},
        {"Q===", "illegal base64 data at input byte 1"},
        {"", "crypto/cipher: input not full blocks"},
        {"QUJDREVGR0hJSktMTU5P", "crypto/cipher: input not full blocks"},      // 15 bytes
        {"QUJDREVGR0hJSktMTU5PUFE=", "crypto/cipher: input not full blocks"},  // 17 bytes
    };
    for (const Case& c : cases) {
        auto r = AesDecrypt(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
    // Line ends inside the text are skipped, as a Base64 reader does.
    std::string text = AesEncrypt("hello");
    text.insert(4, "\r\n");
    EXPECT_EQ(AesDecrypt(text).value(), "hello");
}

}  // namespace
}  // namespace qor::aes
