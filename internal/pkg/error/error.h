// The tool's error value: the text a caller puts into its own message.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qor {

struct Error {
    std::string text;
    int sys = 0;  // errno behind the error, 0 when it did not come from the system
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) {
    return std::unexpected(Error{std::move(text), 0});
}

// "op path: reason" from errno, the form every system failure takes in messages.
std::unexpected<Error> SysFail(std::string_view op, std::string_view path, int err = errno);
std::string SysText(std::string_view op, std::string_view path, int err);

}  // namespace qor

// Propagate the error of an expression that yields a Result or Status.
#define QOR_TRY(expr)                                              \
    do {                                                           \
        if (auto qor_try_r_ = (expr); !qor_try_r_) {               \
            return std::unexpected(std::move(qor_try_r_).error()); \
        }                                                          \
    } while (0)

// Declare decl with the value of an expression that yields a Result, or propagate its error:
// QOR_TRY_ASSIGN(auto text, ReadFile(path));
#define QOR_TRY_ASSIGN(decl, expr) QOR_TRY_ASSIGN_(QOR_TRY_NAME_(__LINE__), decl, expr)
#define QOR_TRY_NAME_(line) QOR_TRY_CAT_(qor_try_v_, line)
#define QOR_TRY_CAT_(a, b) a##b
#define QOR_TRY_ASSIGN_(tmp, decl, expr)                \
    auto tmp = (expr);                                  \
    if (!tmp)                                           \
        return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
