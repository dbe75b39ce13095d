#include "internal/pkg/catalogue/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "internal/pkg/model/model.h"
#include "internal/pkg/model/rules.h"
#include "internal/pkg/util/eintr.h"

namespace qor::catalogue {
namespace {

namespace dom = simdjson::dom;

constexpr bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Error SyntaxError(simdjson::error_code err) {
    return model::SyntaxError(err);
}

// The syntax error of a byte where another was due: the text ended (c < 0) or went wrong.
Error Unexpected(int c) {
    return SyntaxError(c < 0 ? simdjson::EMPTY : simdjson::TAPE_ERROR);
}

// Where a JSON value ends, found by its structure alone (strings, nesting); the parser checks
// everything else. Fed the value's bytes from its first on, in as many pieces as it takes.
class ValueEnd {
  public:
    explicit ValueEnd(char first)
        : nested_(first == '{' || first == '['),
          text_(first == '"'),
          inString_(text_),
          depth_(nested_ ? 1 : 0) {}

    // Where looking starts, after the first byte of a string, an object or an array.
    size_t Start() const { return nested_ || text_ ? 1 : 0; }

    // Looks at p[off] up to p[n] (p: the value's first byte): true with the length once the value's
    // end is met, else false with off at n.
    bool Find(const char* p, size_t n, size_t& off, size_t* length) {
        for (; off < n; ++off) {
            const char c = p[off];
            if (inString_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    inString_ = false;
                    if (text_)
                        return Ends(off + 1, length);
                }
            } else if (nested_) {
                if (c == '"') {
                    inString_ = true;
                } else if (c == '{' || c == '[') {
                    ++depth_;
                } else if ((c == '}' || c == ']') && --depth_ == 0) {
                    return Ends(off + 1, length);
                }
            } else if (IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == ':') {
                return Ends(off, length);  // a number or a literal
            }
        }
        return false;
    }

    // At the end of the text: a number or a literal ends there, anything else is cut off.
    bool EndsWithText() const { return !nested_ && !text_; }

  private:
    static bool Ends(size_t at, size_t* length) {
        *length = at;
        return true;
    }

    bool nested_, text_, inString_, escaped_ = false;
    size_t depth_;
};

}  // namespace

// Reads the catalogue front to back through a buffer that only grows to the size of its largest
// entry. Positions of the value being read are kept relative to pos_, since refilling moves the
// unread bytes to the front.
class Scanner {
  public:
    Scanner(int fd, std::string_view name) : fd_(fd), name_(name) {
        // A large catalogue (or one whose size is not known: a pipe) is read in large blocks: fewer
        // reads cost less than many small ones. A small one keeps to a small buffer, whose few pages
        // cost less to touch than the reads they save.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= kLargeFile)
            block_ = kBlock;
        Reserve(block_ > 1 ? block_ + kSlack : kSmallBuffer);
        SizeParser();
    }

    // The whole text is there from the start.
    explicit Scanner(std::string_view text) {
        Reserve(text.size());
        std::memcpy(base_, text.data(), text.size());
        end_ = text.size();
        eof_ = true;
        SizeParser();
    }

    [[nodiscard]] Result<std::string> Run(const Visitor& visitor) {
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
                model::Failure f(&numbers_);
                f.Mismatch(model::Type::Kind::kRecord, e);
                return std::unexpected(f.ToError(Catalogue().name));
            }
        } else {
            ++pos_;
            QOR_TRY(Members(visitor, origin));
        }
        QOR_TRY(SkipSpace());
        QOR_TRY(Peek(&c));
        if (c >= 0)  // one value per file
            return std::unexpected(SyntaxError(simdjson::TAPE_ERROR));
        return origin;
    }

    // The bytes of the entry being handed on.
    std::string_view Raw() {
        if (rawLength_ != std::string::npos)
            return {base_ + rawStart_, rawLength_};
        // An entry of a batch: measured from the last one measured, or from the batch's first.
        for (;;) {
            const size_t length = MeasureAt(batchCursor_);
            if (batchCursorEntry_ == batchEntry_)
                return {base_ + batchCursor_, length};
            size_t next = batchCursor_ + length;
            while (IsJsonSpace(base_[next]) || base_[next] == ',')
                ++next;
            batchCursor_ = next;
            ++batchCursorEntry_;
        }
    }

    // Where raw (a view of the buffer) lies in the catalogue.
    uint64_t Offset(std::string_view raw) const {
        return consumed_ + static_cast<uint64_t>(raw.data() - base_);
    }

    // The record of the entry being handed on, read from its parsed value.
    [[nodiscard]] Result<model::AppInfoStruct> Decode() const {
        model::AppInfoStruct entry;
        if (current_.is_null())
            return entry;
        model::Failure f(&numbers_);
        model::ReadValue(current_, model::TypeFor<model::AppInfoStruct>::value, &entry, f);
        if (f.Set())
            return std::unexpected(f.ToError(App().name));
        return entry;
    }

  private:
    // A large file is read in blocks of kBlock, with room kept for a whole block behind what is
    // still unread; a small one into a buffer of kSmallBuffer, as much as fits.
    static constexpr off_t kLargeFile = 4 * 1024 * 1024;
    static constexpr size_t kBlock = 128 * 1024, kSlack = 32 * 1024;
    static constexpr size_t kSmallBuffer = 16 * 1024;
    static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
    static constexpr int kGuesses = 8;
    static constexpr size_t kBatch = 8 * 1024;
    static constexpr int kBatchGuesses = 4;
    static constexpr int kSinglesAfterMiss = 32;

    static const model::Schema& Catalogue() { return model::SchemaOf<model::CacheFileStruct>(); }
    static const model::Schema& App() { return model::SchemaOf<model::AppInfoStruct>(); }

    // Sized once for a whole batch: a parser that grows step by step takes fresh memory each time,
    // and every fresh page costs a fault, which is most of a short query's time. Not fatal when it
    // fails: the parser then sizes itself at its first parse. The document's tape is sized here as
    // well: left to itself it grows to each batch that is a little longer than any before, on fresh
    // pages every time.
    void SizeParser() { model::SizeParser(parser_, kBatch + 2); }

    // The buffer keeps one byte before the text (a batch of entries is framed as an array there)
    // and the parser's padding behind it.
    void Reserve(size_t capacity) {
        // Not zeroed: a page is only paid for once it is read into.
        auto grown = std::make_unique_for_overwrite<char[]>(1 + capacity + kPadding);
        std::memset(grown.get() + 1 + capacity, 0, kPadding);  // read by the parser, never used
        if (base_)
            std::memcpy(grown.get() + 1, base_ + pos_, end_ - pos_);
        consumed_ += pos_;
        end_ -= pos_;
        pos_ = 0;
        buf_ = std::move(grown);
        base_ = buf_.get() + 1;
        cap_ = capacity;
    }

    // Reads more of the file behind what is unread; at the end of the file sets eof_.
    [[nodiscard]] Status Fill() {
        if (eof_)
            return {};
        if (pos_ > 0) {
            std::memmove(base_, base_ + pos_, end_ - pos_);
            consumed_ += pos_;
            end_ -= pos_;
            pos_ = 0;
        }
        if (cap_ - end_ < block_)
            Reserve(std::max(cap_ * 2, end_ + block_));
        ssize_t n =
            util::RetryOnEintr([&] { return ::read(fd_, base_ + end_, std::min(cap_ - end_, kBlock)); });
        if (n < 0)
            return SysFail("read", name_);
        if (n == 0)
            eof_ = true;
        end_ += static_cast<size_t>(n);
        return {};
    }

    // Makes at least n bytes from pos_ available, as far as the file has them.
    [[nodiscard]] Status Want(size_t n) {
        while (end_ - pos_ < n && !eof_)
            QOR_TRY(Fill());
        return {};
    }

    [[nodiscard]] Status SkipSpace() {
        for (;;) {
            while (pos_ < end_ && IsJsonSpace(base_[pos_]))
                ++pos_;
            if (pos_ < end_ || eof_)
                return {};
            QOR_TRY(Fill());
        }
    }

    // The byte at pos_, -1 at the end of the file.
    [[nodiscard]] Status Peek(int* c) {
        QOR_TRY(Want(1));
        *c = pos_ < end_ ? static_cast<unsigned char>(base_[pos_]) : -1;
        return {};
    }

    // Moves past the byte at pos_, which must be want.
    [[nodiscard]] Status Expect(char want) {
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c != want)
            return std::unexpected(Unexpected(c));
        ++pos_;
        return {};
    }

    // The exact length of the JSON value at pos_.
    [[nodiscard]] Status ValueLength(size_t* length) {
        QOR_TRY(Want(1));
        if (pos_ == end_)
            return std::unexpected(SyntaxError(simdjson::EMPTY));
        const char first = base_[pos_];
        if (first == ',' || first == ':' || first == ']' || first == '}')
            return std::unexpected(SyntaxError(simdjson::TAPE_ERROR));
        ValueEnd measure(first);
        size_t off = measure.Start();
        for (;;) {
            if (measure.Find(base_ + pos_, end_ - pos_, off, length))
                return {};
            if (eof_) {
                if (!measure.EndsWithText())
                    return std::unexpected(SyntaxError(simdjson::EMPTY));
                *length = off;
                return {};
            }
            QOR_TRY(Fill());
        }
    }

    // The length of the value at base_ + at, which is whole in the buffer.
    size_t MeasureAt(size_t at) const {
        ValueEnd measure(base_[at]);
        size_t off = measure.Start(), length = 0;
        return measure.Find(base_ + at, end_ - at, off, &length) ? length : off;
    }

    // Parses the length bytes at pos_ by the reading rules.
    Status Parse(size_t length, dom::element* out) {
        if (auto err = model::Parse(parser_, {base_ + pos_, length}, true, numbers_, out))
            return std::unexpected(SyntaxError(err));
        return {};
    }

    // Parses a guess at where a text ends, as it is: the parser's error, or success with nothing
    // of it mended.
    simdjson::error_code Guess(const char* text, size_t length, dom::element* out) {
        const auto err = parser_.parse(text, length, false).get(*out);
        if (!err)
            numbers_.clear();
        return err;
    }

    // Whether the parser refused a text for what the reading rules mend: guessing on is no use, the
    // text is to be measured and parsed by the rules.
    static bool Mendable(simdjson::error_code err) {
        return err == simdjson::NUMBER_ERROR || err == simdjson::STRING_ERROR;
    }

    // Parses the value at pos_ and moves past it; bytes, when asked, receives the value's bytes
    // (where they are once it is measured: measuring may move them to the front of the buffer).
    [[nodiscard]] Status ParseValue(dom::element* out, std::string_view* bytes = nullptr) {
        size_t length = 0;
        QOR_TRY(ValueLength(&length));
        QOR_TRY(Parse(length, out));
        if (bytes)
            *bytes = {base_ + pos_, length};
        pos_ += length;
        return {};
    }

    // The object at pos_, parsed, and its length. Its end is first guessed at each following "}":
    // a guess that is not the object's end leaves a text the parser refuses, so the first text it
    // accepts is the object. Objects with many nested ones (or a broken one, or one that holds what
    // the rules mend) are measured exactly.
    [[nodiscard]] Status ParseObject(dom::element* out, size_t* length) {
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
            const auto err = Guess(base_ + pos_, len, out);
            if (!err) {
                *length = len;
                return {};
            }
            if (Mendable(err))
                break;
            from = len;
            ++guess;
        }
        QOR_TRY(ValueLength(length));
        return Parse(*length, out);
    }

    // The members of the catalogue object, from after its "{" to after its "}".
    [[nodiscard]] Status Members(const Visitor& visitor, std::string& origin) {
        QOR_TRY(SkipSpace());
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c == '}') {
            ++pos_;
            return {};
        }
        for (;;) {
            QOR_TRY(Member(visitor, origin));
            QOR_TRY(SkipSpace());
            QOR_TRY(Peek(&c));
            if (c == '}') {
                ++pos_;
                return {};
            }
            if (c != ',')
                return std::unexpected(Unexpected(c));
            ++pos_;
            QOR_TRY(SkipSpace());
        }
    }

    // One member of the catalogue object: its key, its value checked (the apps handed on).
    [[nodiscard]] Status Member(const Visitor& visitor, std::string& origin) {
        static const model::Schema& schema = Catalogue();
        static const model::FieldDesc* kOrigin = &schema.fields[model::FieldIndex(schema, "origin")];
        static const model::FieldDesc* kApps = &schema.fields[model::FieldIndex(schema, "apps")];
        static const model::FieldDesc* kCategories = &schema.fields[model::FieldIndex(schema, "categories")];
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c != '"')
            return std::unexpected(Unexpected(c));
        dom::element keyElement;
        QOR_TRY(ParseValue(&keyElement));
        std::string key(keyElement.get_string().value_unsafe());
        QOR_TRY(SkipSpace());
        QOR_TRY(Expect(':'));
        QOR_TRY(SkipSpace());
        const model::FieldDesc* field = model::FindField(schema.fields, key, 0);
        if (field == kApps)
            return Apps(key, visitor);
        dom::element value;
        std::string_view bytes;
        QOR_TRY(ParseValue(&value, &bytes));
        if (!field)
            return {};
        if (!value.is_null()) {
            model::Failure f(&numbers_);
            model::ReadValue(value, *field->type, field == kOrigin ? &origin : nullptr, f);
            if (f.Set()) {
                f.Key(key);
                return std::unexpected(f.ToError(schema.name));
            }
        }
        if (field == kOrigin && visitor.onOrigin)
            visitor.onOrigin(origin);
        if (field == kCategories && visitor.onCategories)
            visitor.onCategories(bytes);
        return {};
    }

    // The apps list: its entries parsed (in batches where possible), checked and handed on.
    [[nodiscard]] Status Apps(std::string_view key, const Visitor& visitor) {
        int c = 0;
        QOR_TRY(Peek(&c));
        if (c != '[') {
            dom::element value;
            QOR_TRY(ParseValue(&value));
            if (value.is_null()) {
                // null empties the list, as an absent one leaves it empty
                if (visitor.onApps)
                    visitor.onApps();
                if (visitor.onNullApps)
                    visitor.onNullApps();
                return {};
            }
            model::Failure f(&numbers_);
            f.Mismatch(model::Type::Kind::kList, value);
            f.Key(key);
            return std::unexpected(f.ToError(Catalogue().name));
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
        captured_.resize(App().fields.size());
        size_t index = 0;
        int singles = 0;
        for (;;) {
            bool done = false;  // read as part of a batch
            if (c == '{' && singles == 0) {
                QOR_TRY(Want(kBatch));
                QOR_TRY(Batch(key, visitor, index, &done));
                if (!done)
                    singles = kSinglesAfterMiss;
            }
            if (!done) {
                if (singles > 0)
                    --singles;
                QOR_TRY(Single(c, key, visitor, index++));
            }
            QOR_TRY(ListGoesOn(&c));
            if (c < 0)
                return {};
        }
    }

    // The entries from pos_ up to a guessed entry end near kBatch bytes on, parsed as one array and
    // handed on; pos_ is then at the "," or "]" after the batch's last entry. *batched is false when
    // no guess made a batch.
    [[nodiscard]] Status Batch(std::string_view key, const Visitor& visitor, size_t& index, bool* batched) {
        dom::element value;
        size_t length = 0;
        *batched = ParseBatch(&value, &length);
        if (!*batched)
            return {};
        rawLength_ = std::string::npos;
        batchCursor_ = pos_;
        batchCursorEntry_ = 0;
        batchEntry_ = 0;
        dom::array batch = value.get_array().value_unsafe();
        for (dom::element x : batch) {
            QOR_TRY(HandOn(x, index++, key, visitor));
            ++batchEntry_;
        }
        pos_ += length;
        return {};
    }

    // One element of the list at pos_, whose first byte is c, parsed alone and handed on.
    [[nodiscard]] Status Single(int c, std::string_view key, const Visitor& visitor, size_t index) {
        dom::element value;
        size_t length = 0;
        if (c == '{') {
            QOR_TRY(ParseObject(&value, &length));
        } else {
            QOR_TRY(ValueLength(&length));
            QOR_TRY(Parse(length, &value));
        }
        return HandOnAlone(value, length, key, visitor, index);
    }

    // Hands on the element at pos_, parsed alone from its length bytes, and moves past it.
    [[nodiscard]] Status HandOnAlone(dom::element value, size_t length, std::string_view key,
                                     const Visitor& visitor, size_t index) {
        rawStart_ = pos_;
        rawLength_ = length;
        QOR_TRY(HandOn(value, index, key, visitor));
        pos_ += length;
        return {};
    }

    // After an element of the list: moves past a "," (c is then the next byte) or past the closing
    // "]" (c is then -1).
    [[nodiscard]] Status ListGoesOn(int* c) {
        QOR_TRY(SkipSpace());
        QOR_TRY(Peek(c));
        if (*c == ']') {
            ++pos_;
            *c = -1;
            return {};
        }
        if (*c != ',')
            return std::unexpected(Unexpected(*c));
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
            const auto err = Guess(open, after + 2, out);
            *open = savedOpen;
            *close = savedClose;
            if (!err) {
                *length = after;
                return true;
            }
            if (Mendable(err))
                return false;
        }
        return false;
    }

    // Checks one element of the list and hands it on.
    [[nodiscard]] Status HandOn(dom::element value, size_t index, std::string_view key,
                                const Visitor& visitor) {
        static const model::Schema& app = App();
        static const size_t kPackage = model::FieldIndex(app, "package"),
                            kName = model::FieldIndex(app, "name"),
                            kVersion = model::FieldIndex(app, "app_version"),
                            kInstalled = model::FieldIndex(app, "is_installed");
        Entry entry;
        entry.scanner = this;
        current_ = value;
        if (!value.is_null()) {
            model::Failure f(&numbers_);
            dom::object obj;
            std::fill(captured_.begin(), captured_.end(), std::string_view());
            if (value.get(obj) != simdjson::SUCCESS)
                f.Mismatch(model::Type::Kind::kRecord, value);
            else
                model::ReadRecord(obj, app, nullptr, captured_.data(), f);
            if (f.Set()) {
                f.Index(index);
                f.Key(key);
                return std::unexpected(f.ToError(Catalogue().name));
            }
            entry.Package = captured_[kPackage];
            entry.Name = captured_[kName];
            entry.AppVersion = captured_[kVersion];
            entry.IsInstalled = captured_[kInstalled];
        }
        if (visitor.onEntry)
            visitor.onEntry(entry);
        return {};
    }

    int fd_ = -1;
    std::string_view name_;
    size_t block_ = 1;      // the room a read needs
    dom::element current_;  // the entry being handed on
    std::unique_ptr<char[]> buf_;
    char* base_ = nullptr;
    size_t cap_ = 0, pos_ = 0, end_ = 0;
    uint64_t consumed_ = 0;  // the bytes of the catalogue before base_[0]
    bool eof_ = false;
    dom::parser parser_;
    model::Outsized numbers_;  // those of the text parsed last
    std::vector<std::string_view> captured_;
    // The entry being handed on: where it lies when read alone (rawLength_ not npos), else which
    // entry of the batch at batchCursor_'s batch it is, and the last entry of the batch measured.
    size_t rawStart_ = 0, rawLength_ = std::string::npos;
    size_t batchEntry_ = 0, batchCursor_ = 0, batchCursorEntry_ = 0;
};

std::string_view Entry::Raw() const {
    return scanner ? scanner->Raw() : std::string_view("null");
}

uint64_t Entry::Offset() const {
    return scanner ? scanner->Offset(scanner->Raw()) : 0;
}

Result<model::AppInfoStruct> Entry::Decode() const {
    if (!scanner)
        return model::AppInfoStruct{};
    return scanner->Decode();
}

[[nodiscard]] Result<std::string> ScanFile(int fd, std::string_view name, const Visitor& visitor) {
    return Scanner(fd, name).Run(visitor);
}

[[nodiscard]] Result<std::string> ScanText(std::string_view text, const Visitor& visitor) {
    return Scanner(text).Run(visitor);
}

}  // namespace qor::catalogue
