// The cipher of the platform information file: AES-128-CBC under the tool's platform key and IV,
// carried as Base64 text.
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"

namespace qor::aes {

// Base64 (standard alphabet, "=" padding) in, plaintext out. The last plaintext byte says how
// many bytes to cut from the end (0 cuts nothing; the cut bytes themselves are not checked).
[[nodiscard]] Result<std::string> AesDecrypt(std::string_view text);

// What the platform writes: PKCS#7-padded plaintext, encrypted, as Base64 (for fixtures).
std::string AesEncrypt(std::string_view plaintext);

}  // namespace qor::aes
