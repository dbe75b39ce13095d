// The platform information file: any text through Base64 and AES-CBC decryption, and what comes
// out through the record decoder, as the tool reads the file. Also: what the platform writes reads
// back as it was written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support.h"
#include "internal/pkg/aes/aes.h"
#include "internal/pkg/model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto plain = qor::aes::AesDecrypt(text)) {
        QOR_FUZZ_CHECK(plain->size() <= text.size(), qor::fuzz::Shown(text));
        qor::model::QorSysPtfInfo info;
        (void)qor::model::Decode(*plain, info);
    }
    const auto back = qor::aes::AesDecrypt(qor::aes::AesEncrypt(text));
    QOR_FUZZ_CHECK(back && *back == text, qor::fuzz::Shown(text));
    return 0;
}
