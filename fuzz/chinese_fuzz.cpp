// ConvertChinese on any bytes (entry names of archives): UTF-8 passes unchanged, everything else
// comes out as valid UTF-8 or as an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support.h"
#include "internal/pkg/compress/zip.h"
#include "internal/pkg/util/commons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto converted = qor::compress::ConvertChinese(text);
    if (qor::util::ValidUtf8(text)) {
        QOR_FUZZ_CHECK(converted && *converted == text, qor::fuzz::Shown(text));
        return 0;
    }
    if (converted) {
        QOR_FUZZ_CHECK(qor::util::ValidUtf8(*converted),
                       qor::fuzz::Shown(text) + " -> " + qor::fuzz::Shown(*converted));
        QOR_FUZZ_CHECK(converted->empty() == text.empty(), qor::fuzz::Shown(text));
    }
    return 0;
}
