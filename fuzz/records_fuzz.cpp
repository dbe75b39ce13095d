// Every record decoder the tool feeds with outside text: the server's envelope and payloads, the
// catalogue cache, the platform record, a package's requirements and the installed-application
// records. The first byte picks the reader, the rest is its text. A record that decodes writes out
// and reads back to the same record, and the field reader used for listings agrees with the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "internal/pkg/model/json.h"
#include "internal/pkg/model/model.h"
#include "internal/pkg/model/record_reader.h"
#include "internal/pkg/records/application_json.h"

namespace {

using namespace qor;

// Whatever decodes, written and read again, is the same value; from then on the text is stable. (Not
// from the first write: a size of -0 is written "-0", as the platform writes it, and the parser reads
// "-0" as the integer 0, which is the same size but writes "0".)
template <class T>
void RoundTrip(const T& value, std::string_view input) {
    const std::string text = model::Encode(value);
    auto again = model::DecodeAs<T>(text);
    QOR_FUZZ_CHECK(again.has_value(), fuzz::Shown(input) + " wrote " + fuzz::Shown(text) + ": " +
                                          (again ? std::string() : again.error().text));
    QOR_FUZZ_CHECK(*again == value, fuzz::Shown(input) + " wrote " + fuzz::Shown(text));
    const std::string second = model::Encode(*again);
    auto third = model::DecodeAs<T>(second);
    QOR_FUZZ_CHECK(third.has_value() && model::Encode(*third) == second,
                   fuzz::Shown(input) + " wrote " + fuzz::Shown(text) + ", then " + fuzz::Shown(second));
}

// The three ways of decoding a whole text (copied, padded in place, first value only) agree.
template <class T>
void Whole(std::string_view text) {
    T decoded{};
    const bool ok = model::Decode(text, decoded).has_value();
    std::string buffer(text);
    T inPlace{};
    QOR_FUZZ_CHECK(model::DecodeBuffer(buffer, inPlace).has_value() == ok, fuzz::Shown(text));
    if (!ok)
        return;
    QOR_FUZZ_CHECK(inPlace == decoded, fuzz::Shown(text));
    std::string first(text);
    T firstOnly{};
    QOR_FUZZ_CHECK(model::DecodeFirst(first, firstOnly).has_value(), fuzz::Shown(text));
    QOR_FUZZ_CHECK(firstOnly == decoded, fuzz::Shown(text));
    RoundTrip(decoded, text);
}

bool StartsWithObject(std::string_view text) {
    const size_t at = text.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && text[at] == '{';
}

// Listing the installed applications reads only package and version, with the decoder's rules.
void InstalledRecord(std::string_view text) {
    Whole<records::ApplicationJson>(text);
    const model::Schema& schema = model::SchemaOf<records::ApplicationJson>();
    static model::RecordReader reader(schema);
    static const size_t kPackage = model::RecordReader::FieldIndex(schema, "package");
    static const size_t kVersion = model::RecordReader::FieldIndex(schema, "version");
    std::string padded(text);
    padded.append(model::kJsonPadding, '\0');
    const bool read = reader.Read(std::string_view(padded.data(), text.size())).has_value();
    records::ApplicationJson record;
    const bool decoded = model::Decode(text, record).has_value();
    if (read) {
        QOR_FUZZ_CHECK(decoded, fuzz::Shown(text));
        QOR_FUZZ_CHECK(reader.Text(kPackage) == record.Package, fuzz::Shown(text));
        QOR_FUZZ_CHECK(reader.Text(kVersion) == record.Version, fuzz::Shown(text));
    } else if (decoded) {
        QOR_FUZZ_CHECK(!StartsWithObject(text), fuzz::Shown(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 10) {
        case 0:  // every answer's envelope
            Whole<model::QorResponse>(text);
            break;
        case 1:  // the download endpoint's payload; a catalogue entry (read the same way)
            Whole<model::AppInfoStruct>(text);
            break;
        case 2:  // the upgrade list's payload
            if (auto list = model::DecodeList<model::QorServerUpgradedListResponse>(text))
                RoundTrip(std::optional(std::move(*list)), text);
            break;
        case 3:  // the download record's id
            if (auto id = model::DecodeInt(text))
                RoundTrip(*id, text);
            break;
        case 4:  // the platform record, once decrypted
            Whole<model::QorSysPtfInfo>(text);
            break;
        case 5:  // a package's requirements
            Whole<model::QorAppPtfInfo>(text);
            break;
        case 6:
            InstalledRecord(text);
            break;
        case 7:  // the address payload of the cache update
            if (auto address = model::DecodeAs<std::string>(text))
                RoundTrip(*address, text);
            break;
        case 8:  // the catalogue cache, decoded whole
            Whole<model::CacheFileStruct>(text);
            break;
        default:  // the dependency records inside catalogue entries
            Whole<model::DependsAppInfo>(text);
            break;
    }
    return 0;
}
