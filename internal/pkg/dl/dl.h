// Libraries that only some commands need, opened when first needed. Linking them would make every
// command, the quickest query included, pay at start-up for loading them and everything they pull in.
//
// A module keeps its library's entry points in a table of function pointers:
//
//     struct ZipApi {
//         decltype(&::zip_open) open;
//         ...
//     };
//     Result<const ZipApi*> Zip() {
//         static dl::Table<ZipApi> table([](ZipApi& api) {
//             return dl::Open("libzip.so.4", {QOR_DL_SYM(api.open, zip_open), ...});
//         });
//         return table.Get();
//     }
#pragma once

#include <initializer_list>
#include <mutex>
#include <type_traits>

#include "internal/pkg/error/error.h"

namespace qor::dl {

// One entry point: its name in the library and the table slot that receives its address.
struct Symbol {
    const char* name;
    void* slot;
    void (*store)(void* slot, void* address);
};

template <class F>
Symbol Sym(const char* name, F*& slot) {
    static_assert(std::is_function_v<F>, "a slot holds a function pointer");
    return {name, &slot,
            [](void* s, void* address) { *static_cast<F**>(s) = reinterpret_cast<F*>(address); }};
}

// A slot bound to the function of the same name; the slot's type must be the declared one.
#define QOR_DL_SYM(slot, function) \
    ::qor::dl::Sym<std::remove_pointer_t<decltype(&::function)>>(#function, slot)

// Opens the library by its versioned name (libfoo.so.1: the ABI the tool was built against) and
// binds every symbol. All or nothing: when the library or one symbol is missing, no slot is set, the
// library is closed again and the error reads "load libfoo.so.1: reason".
[[nodiscard]] Status Open(const char* soname, std::initializer_list<Symbol> symbols);

// A library's table, loaded by the first Get from whichever thread asks first; every later Get gives
// that first answer (a library that could not be loaded is not tried again). The loader binds the
// table and runs the library's own global set-up, if it has one.
template <class Api>
class Table {
  public:
    using Loader = Status (*)(Api&);

    explicit Table(Loader load) : load_(load) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    [[nodiscard]] Result<const Api*> Get() {
        std::call_once(once_, [this] {
            if (Status loaded = load_(api_); !loaded)
                result_ = std::unexpected(std::move(loaded).error());
            else
                result_ = &api_;
        });
        return result_;
    }

  private:
    Loader load_;
    std::once_flag once_;
    Api api_{};
    Result<const Api*> result_{nullptr};
};

}  // namespace qor::dl
