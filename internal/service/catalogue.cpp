#include "internal/service/catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/model/json_rules.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/qorvix/qorvix.h"

namespace qor::service {
namespace {

namespace dom = simdjson::dom;
using Kind = model::Type::Kind;

static_assert(model::kJsonPadding >= simdjson::SIMDJSON_PADDING);

constexpr std::string_view kCatalogue = "CacheFileStruct";

// ================================================================ checking values
//
// A value is checked against a record's field table the way the record decoder reads it (same key
// matching, same type rules), without building the record.

// Where a value was found wrong ("apps[3].id") and what was wrong with it; the path is built on
// the way out of the recursion, which only happens once.
struct Failure {
    std::string path;
    std::string text;

    void Key(std::string_view key) {
        path = std::string(key) + (path.empty() || path.front() == '[' ? "" : ".") + path;
    }
    void Index(size_t i) {
        path = "[" + std::to_string(i) + "]" + (path.empty() || path.front() == '[' ? "" : ".") + path;
    }
};

bool CheckValue(dom::element e, const model::Type& t, Failure& f);

// Checks an object against a record's table. captured, when given, receives the string values of
// the record's text fields by field index (a later key overrides an earlier one, as when decoding).
bool CheckObject(dom::object obj, const model::Schema& schema, Failure& f, std::string_view* captured) {
    size_t hint = 0;
    const size_t count = schema.fields.size();
    for (auto [key, value] : obj) {
        // Keys mostly come in table order: the field after the previous one is checked here first.
        const model::FieldDesc* field = hint < count && schema.fields[hint].key == key
                                            ? &schema.fields[hint]
                                            : model::FindField(schema.fields, key, count);
        if (!field)
            continue;
        hint = static_cast<size_t>(field - schema.fields.data()) + 1;
        if (value.is_null())
            continue;
        if (captured && field->type->kind == Kind::kString) {
            std::string_view s;
            if (value.get(s) == simdjson::SUCCESS) {
                captured[hint - 1] = s;
                continue;
            }
        }
        if (!CheckValue(value, *field->type, f)) {
            f.Key(key);
            return false;
        }
    }
    return true;
}

bool CheckValue(dom::element e, const model::Type& t, Failure& f) {
    auto mismatch = [&] {
        f.text = std::string("expected ") + model::WantedText(t.kind) + ", got " + model::GotText(e);
        return false;
    };
    auto outOfRange = [&](const char* what) {
        f.text = model::GotText(e) + " is out of range for " + what;
        return false;
    };
    switch (t.kind) {
        case Kind::kString:
            return e.is_string() || mismatch();
        case Kind::kInt:
            if (e.type() == dom::element_type::INT64)
                return true;
            return e.type() == dom::element_type::UINT64 ? outOfRange("a 64-bit integer") : mismatch();
        case Kind::kFloat32: {
            double d = 0;
            switch (e.type()) {
                case dom::element_type::INT64:
                    d = static_cast<double>(e.get_int64().value_unsafe());
                    break;
                case dom::element_type::UINT64:
                    d = static_cast<double>(e.get_uint64().value_unsafe());
                    break;
                case dom::element_type::DOUBLE:
                    d = e.get_double().value_unsafe();
                    break;
                default:
                    return mismatch();
            }
            return std::isfinite(static_cast<float>(d)) || outOfRange("a 32-bit float");
        }
        case Kind::kBool:
            return e.is_bool() || mismatch();
        case Kind::kRaw:
            return true;
        case Kind::kList: {
            dom::array arr;
            if (e.get(arr) != simdjson::SUCCESS)
                return mismatch();
            size_t i = 0;
            for (dom::element x : arr) {
                if (!x.is_null() && !CheckValue(x, *t.elem, f)) {
                    f.Index(i);
                    return false;
                }
                ++i;
            }
            return true;
        }
        case Kind::kRecord: {
            dom::object obj;
            if (e.get(obj) != simdjson::SUCCESS)
                return mismatch();
            return CheckObject(obj, t.schema(), f, nullptr);
        }
    }
    return true;
}

// The error as the record decoder words it: json: "apps[3].id" of CacheFileStruct: expected ...
Error JsonError(const Failure& f, std::string_view root) {
    std::string where =
        f.path.empty() ? std::string(root) + ": " : "\"" + f.path + "\" of " + std::string(root) + ": ";
    return Error{"json: " + where + f.text, 0};
}

Error SyntaxError(simdjson::error_code err) {
    if (err == simdjson::EMPTY)
        return Error{"json: unexpected end of JSON input", 0};
    return Error{std::string("json: ") + simdjson::error_message(err), 0};
}

size_t FieldIndex(const model::Schema& schema, std::string_view key) {
    return RecordReader::FieldIndex(schema, key);
}

// ================================================================ reading the file

constexpr bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads the catalogue front to back through a buffer that only grows to the size of its largest
// entry. Positions of the value being read are kept relative to pos_, since refilling moves the
// unread bytes to the front.
class Scanner {
  public:
    explicit Scanner(file::Fd fd) : fd_(std::move(fd)) {
        Reserve(kFirstBuffer);
        // Sized once for a whole batch: a parser that grows step by step takes fresh memory each
        // time, and every fresh page costs a fault, which is most of a short query's time.
        // Not fatal when it fails: the parser then sizes itself at its first parse.
        // The document's tape is sized here as well: left to itself it grows to each batch
        // that is a little longer than any before, on fresh pages every time.
        [[maybe_unused]] auto sized = parser_.allocate(kBatch + 2);
        [[maybe_unused]] auto tape = parser_.doc.allocate(kBatch + 2);
    }

    Result<std::string> Run(const CatalogueVisitor& visitor) {
        const model::Schema& schema = model::SchemaOf<model::CacheFileStruct>();
        std::string origin;
        QOR_TRY(SkipSpace());
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c < 0)
            return std::unexpected(SyntaxError(simdjson::EMPTY));
        if (c != '{') {
            dom::element e;
            QOR_TRY(ParseValue(&e));
            if (!e.is_null()) {
                Failure f;
                f.text = std::string("expected an object, got ") + model::GotText(e);
                return std::unexpected(JsonError(f, kCatalogue));
            }
        } else {
            ++pos_;
            QOR_TRY(Members(schema, visitor, origin));
        }
        QOR_TRY(SkipSpace());
        QOR_TRY(Peek(&c));
        if (c >= 0)  // one value per file
            return std::unexpected(SyntaxError(simdjson::TAPE_ERROR));
        return origin;
    }

  private:
    static constexpr size_t kFirstBuffer = 16 * 1024;
    static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
    static constexpr int kGuesses = 8;
    static constexpr size_t kBatch = 8 * 1024;
    static constexpr int kBatchGuesses = 4;
    static constexpr int kSinglesAfterMiss = 32;

    // The buffer keeps one byte before the text (a batch of entries is framed as an array there)
    // and the parser's padding behind it.
    void Reserve(size_t capacity) {
        // Not zeroed: a page is only paid for once it is read into.
        auto grown = std::make_unique_for_overwrite<char[]>(1 + capacity + kPadding);
        std::memset(grown.get() + 1 + capacity, 0, kPadding);  // read by the parser, never used
        if (base_)
            std::memcpy(grown.get() + 1, base_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        buf_ = std::move(grown);
        base_ = buf_.get() + 1;
        cap_ = capacity;
    }

    // Reads more of the file behind what is unread; at the end of the file sets eof_.
    Status Fill() {
        if (eof_)
            return {};
        if (pos_ > 0) {
            std::memmove(base_, base_ + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (end_ == cap_)
            Reserve(cap_ * 2);
        for (;;) {
            ssize_t n = ::read(fd_.get(), base_ + end_, cap_ - end_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return SysFail("read", paths::Get().appCenterJson);
            if (n == 0)
                eof_ = true;
            end_ += static_cast<size_t>(n);
            return {};
        }
    }

    // Makes at least n bytes from pos_ available, as far as the file has them.
    Status Want(size_t n) {
        while (end_ - pos_ < n && !eof_)
            QOR_TRY(Fill());
        return {};
    }

    Status SkipSpace() {
        for (;;) {
            while (pos_ < end_ && IsJsonSpace(base_[pos_]))
                ++pos_;
            if (pos_ < end_ || eof_)
                return {};
            QOR_TRY(Fill());
        }
    }

    // The byte at pos_, -1 at the end of the file.
    Status Peek(int* c) {
        QOR_TRY(Want(1));
        *c = pos_ < end_ ? static_cast<unsigned char>(base_[pos_]) : -1;
        return {};
    }

    // The exact length of the JSON value at pos_, found by its structure alone (strings, nesting);
    // the parser checks everything else.
    Status ValueLength(size_t* length) {
        QOR_TRY(Want(1));
        if (pos_ == end_)
            return std::unexpected(SyntaxError(simdjson::EMPTY));
        const char first = base_[pos_];
        if (first == ',' || first == ':' || first == ']' || first == '}')
            return std::unexpected(SyntaxError(simdjson::TAPE_ERROR));
        const bool nested = first == '{' || first == '[';
        const bool text = first == '"';
        size_t off = nested || text ? 1 : 0;
        size_t depth = nested ? 1 : 0;
        bool inString = text, escaped = false;
        for (;;) {
            for (; pos_ + off < end_; ++off) {
                char c = base_[pos_ + off];
                if (inString) {
                    if (escaped) {
                        escaped = false;
                    } else if (c == '\\') {
                        escaped = true;
                    } else if (c == '"') {
                        inString = false;
                        if (text) {
                            *length = off + 1;
                            return {};
                        }
                    }
                } else if (nested) {
                    if (c == '"') {
                        inString = true;
                    } else if (c == '{' || c == '[') {
                        ++depth;
                    } else if ((c == '}' || c == ']') && --depth == 0) {
                        *length = off + 1;
                        return {};
                    }
                } else if (IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') {
                    *length = off;  // a number or a literal
                    return {};
                }
            }
            if (eof_) {
                if (!nested && !text) {
                    *length = off;
                    return {};
                }
                return std::unexpected(SyntaxError(simdjson::EMPTY));
            }
            QOR_TRY(Fill());
        }
    }

    Status Parse(size_t length, dom::element* out) {
        if (auto err = parser_.parse(base_ + pos_, length, false).get(*out))
            return std::unexpected(SyntaxError(err));
        return {};
    }

    // Parses the value at pos_ and moves past it.
    Status ParseValue(dom::element* out) {
        size_t length = 0;
        QOR_TRY(ValueLength(&length));
        QOR_TRY(Parse(length, out));
        pos_ += length;
        return {};
    }

    // The object at pos_, parsed, and its length. Its end is first guessed at each following "}":
    // a guess that is not the object's end leaves a text the parser refuses, so the first text it
    // accepts is the object. Objects with many nested ones (or a broken one) are measured exactly.
    Status ParseObject(dom::element* out, size_t* length) {
        size_t from = 1;
        for (int guess = 0; guess < kGuesses;) {
            const char* start = base_ + pos_ + from;
            const void* brace = std::memchr(start, '}', end_ - pos_ - from);
            if (!brace) {
                if (eof_)
                    break;
                QOR_TRY(Fill());
                continue;
            }
            size_t len = static_cast<size_t>(static_cast<const char*>(brace) - (base_ + pos_)) + 1;
            if (parser_.parse(base_ + pos_, len, false).get(*out) == simdjson::SUCCESS) {
                *length = len;
                return {};
            }
            from = len;
            ++guess;
        }
        QOR_TRY(ValueLength(length));
        return Parse(*length, out);
    }

    // The members of the catalogue object, from after its "{" to after its "}".
    Status Members(const model::Schema& schema, const CatalogueVisitor& visitor, std::string& origin) {
        const model::FieldDesc* fields = schema.fields.data();
        static const size_t kOrigin = FieldIndex(schema, "origin"), kApps = FieldIndex(schema, "apps");
        QOR_TRY(SkipSpace());
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c == '}') {
            ++pos_;
            return {};
        }
        for (;;) {
            QOR_TRY(Peek(&c));
            if (c != '"')
                return std::unexpected(SyntaxError(c < 0 ? simdjson::EMPTY : simdjson::TAPE_ERROR));
            dom::element keyElement;
            QOR_TRY(ParseValue(&keyElement));
            std::string key(keyElement.get_string().value_unsafe());
            QOR_TRY(SkipSpace());
            QOR_TRY(Peek(&c));
            if (c != ':')
                return std::unexpected(SyntaxError(c < 0 ? simdjson::EMPTY : simdjson::TAPE_ERROR));
            ++pos_;
            QOR_TRY(SkipSpace());
            const model::FieldDesc* field = model::FindField(schema.fields, key, 0);
            if (field == &fields[kApps]) {
                QOR_TRY(Apps(key, visitor));
            } else {
                dom::element value;
                QOR_TRY(ParseValue(&value));
                if (field && !value.is_null()) {
                    Failure f;
                    if (!CheckValue(value, *field->type, f)) {
                        f.Key(key);
                        return std::unexpected(JsonError(f, kCatalogue));
                    }
                    if (field == &fields[kOrigin])
                        origin = value.get_string().value_unsafe();
                }
            }
            QOR_TRY(SkipSpace());
            QOR_TRY(Peek(&c));
            if (c == '}') {
                ++pos_;
                return {};
            }
            if (c != ',')
                return std::unexpected(SyntaxError(c < 0 ? simdjson::EMPTY : simdjson::TAPE_ERROR));
            ++pos_;
            QOR_TRY(SkipSpace());
        }
    }

    // The apps list: its entries parsed (in batches where possible), checked and handed on.
    Status Apps(std::string_view key, const CatalogueVisitor& visitor) {
        static const model::Schema& app = model::SchemaOf<model::AppInfoStruct>();
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c != '[') {
            dom::element value;
            QOR_TRY(ParseValue(&value));
            if (value.is_null())
                return {};  // null leaves the list as it was
            Failure f;
            f.text = std::string("expected an array, got ") + model::GotText(value);
            f.Key(key);
            return std::unexpected(JsonError(f, kCatalogue));
        }
        ++pos_;
        if (visitor.onApps)
            visitor.onApps();
        QOR_TRY(SkipSpace());
        QOR_TRY(Peek(&c));
        if (c == ']') {
            ++pos_;
            return {};
        }
        std::vector<std::string_view> captured(app.fields.size());
        size_t index = 0;
        int singles = 0;
        for (;;) {
            QOR_TRY(Peek(&c));
            dom::element value;
            size_t length = 0;
            if (c == '{' && singles == 0) {
                QOR_TRY(Want(kBatch));
                if (ParseBatch(&value, &length)) {
                    dom::array batch = value.get_array().value_unsafe();
                    for (dom::element x : batch)
                        QOR_TRY(Entry(x, index++, key, visitor, captured));
                    pos_ += length;  // at the "," or "]" after the batch's last entry
                    QOR_TRY(ListGoesOn(&c));
                    if (c < 0)
                        return {};
                    continue;
                }
                singles = kSinglesAfterMiss;
            }
            if (singles > 0)
                --singles;
            if (c == '{') {
                QOR_TRY(ParseObject(&value, &length));
            } else {
                QOR_TRY(ValueLength(&length));
                QOR_TRY(Parse(length, &value));
            }
            QOR_TRY(Entry(value, index++, key, visitor, captured));
            pos_ += length;
            QOR_TRY(ListGoesOn(&c));
            if (c < 0)
                return {};
        }
    }

    // After an element of the list: moves past a "," (c is then the next byte) or past the closing
    // "]" (c is then -1).
    Status ListGoesOn(int* c) {
        QOR_TRY(SkipSpace());
        QOR_TRY(Peek(c));
        if (*c == ']') {
            ++pos_;
            *c = -1;
            return {};
        }
        if (*c != ',')
            return std::unexpected(SyntaxError(*c < 0 ? simdjson::EMPTY : simdjson::TAPE_ERROR));
        ++pos_;
        QOR_TRY(SkipSpace());
        return Peek(c);
    }

    // Parses the entries from pos_ up to a guessed entry end near kBatch bytes on as one array (the
    // byte before them and the "," after them stand in for its brackets meanwhile). One parse for
    // many entries costs less than one each. A guess that is not an entry's end leaves a text the
    // parser refuses; after a few such guesses the caller reads entries one by one for a while.
    bool ParseBatch(dom::element* out, size_t* length) {
        size_t limit = std::min(end_ - pos_, kBatch);
        for (int guess = 0; guess < kBatchGuesses && limit > 1; ++guess) {
            const void* found = ::memrchr(base_ + pos_ + 1, '}', limit - 1);
            if (!found)
                return false;
            size_t brace = static_cast<size_t>(static_cast<const char*>(found) - (base_ + pos_));
            limit = brace;
            size_t after = brace + 1;
            while (pos_ + after < end_ && IsJsonSpace(base_[pos_ + after]))
                ++after;
            if (pos_ + after >= end_ || (base_[pos_ + after] != ',' && base_[pos_ + after] != ']'))
                continue;
            char* open = base_ + pos_ - 1;
            char* close = base_ + pos_ + after;
            const char savedOpen = *open, savedClose = *close;
            *open = '[';
            *close = ']';
            bool parsed = parser_.parse(open, after + 2, false).get(*out) == simdjson::SUCCESS;
            *open = savedOpen;
            *close = savedClose;
            if (parsed) {
                *length = after;
                return true;
            }
        }
        return false;
    }

    // Checks one element of the list and hands it on.
    Status Entry(dom::element value, size_t index, std::string_view key, const CatalogueVisitor& visitor,
                 std::vector<std::string_view>& captured) {
        static const model::Schema& app = model::SchemaOf<model::AppInfoStruct>();
        static const size_t kPackage = FieldIndex(app, "package"), kName = FieldIndex(app, "name"),
                            kVersion = FieldIndex(app, "app_version"),
                            kInstalled = FieldIndex(app, "is_installed");
        CatalogueEntry entry;
        if (!value.is_null()) {
            Failure f;
            dom::object obj;
            std::fill(captured.begin(), captured.end(), std::string_view());
            bool ok = value.get(obj) == simdjson::SUCCESS;
            if (!ok)
                f.text = std::string("expected an object, got ") + model::GotText(value);
            else
                ok = CheckObject(obj, app, f, captured.data());
            if (!ok) {
                f.Index(index);
                f.Key(key);
                return std::unexpected(JsonError(f, kCatalogue));
            }
            entry.Package = captured[kPackage];
            entry.Name = captured[kName];
            entry.AppVersion = captured[kVersion];
            entry.IsInstalled = captured[kInstalled];
            entry.element = &value;
        }
        if (visitor.onEntry)
            visitor.onEntry(entry);
        return {};
    }

    file::Fd fd_;
    std::unique_ptr<char[]> buf_;
    char* base_ = nullptr;
    size_t cap_ = 0, pos_ = 0, end_ = 0;
    bool eof_ = false;
    dom::parser parser_;
};

}  // namespace

// ================================================================ the catalogue

Result<std::string> ScanCatalogue(const CatalogueVisitor& visitor) {
    if (!file::Exists(paths::Get().appCenterJson)) {
        // The missing catalogue is told about in one place, with one message.
        auto missing = qorvix::GetAppCenterJson();
        if (!missing)
            return std::unexpected(std::move(missing).error());
    }
    auto fd = file::Open(paths::Get().appCenterJson, O_RDONLY);
    if (!fd)
        return std::unexpected(std::move(fd).error());
    return Scanner(std::move(*fd)).Run(visitor);
}

std::string CatalogueEntry::Json() const {
    if (!element)
        return "null";
    return simdjson::to_string(*static_cast<const dom::element*>(element));
}

Result<model::AppInfoStruct> DecodeCatalogueEntry(std::string_view json) {
    return model::DecodeAs<model::AppInfoStruct>(json);
}

struct RecordReader::Impl {
    explicit Impl(const model::Schema& s) : schema(s), texts(s.fields.size()) {
        // Sized once for any ordinary record: left to itself the parser grows at each record a
        // little longer than those before, on fresh pages every time.
        [[maybe_unused]] auto sized = parser.allocate(kCapacity);
        [[maybe_unused]] auto tape = parser.doc.allocate(kCapacity);
    }
    static constexpr size_t kCapacity = 4096;
    const model::Schema& schema;
    dom::parser parser;
    std::vector<std::string_view> texts;
};

RecordReader::RecordReader(const model::Schema& schema) : impl_(std::make_unique<Impl>(schema)) {}

RecordReader::~RecordReader() = default;

Status RecordReader::Read(std::string_view text) {
    std::fill(impl_->texts.begin(), impl_->texts.end(), std::string_view());
    dom::element root;
    if (auto err = impl_->parser.parse(text.data(), text.size(), false).get(root))
        return std::unexpected(SyntaxError(err));
    Failure f;
    dom::object obj;
    bool ok = root.get(obj) == simdjson::SUCCESS;
    if (!ok)
        f.text = std::string("expected an object, got ") + model::GotText(root);
    else
        ok = CheckObject(obj, impl_->schema, f, impl_->texts.data());
    if (!ok)
        return std::unexpected(JsonError(f, impl_->schema.name));
    return {};
}

std::string_view RecordReader::Text(size_t field) const {
    return field < impl_->texts.size() ? impl_->texts[field] : std::string_view();
}

size_t RecordReader::FieldIndex(const model::Schema& schema, std::string_view key) {
    for (size_t i = 0; i < schema.fields.size(); ++i) {
        if (schema.fields[i].key == key)
            return i;
    }
    return schema.fields.size();
}

}  // namespace qor::service
