#include "internal/pkg/dl/dl.h"

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor::dl {
namespace {

// dlerror's text without the library's own name in front ("libfoo.so.1: cannot open ..."), which the
// message names already. A dependency's name stays: it is the one that is missing.
std::string Reason(std::string_view soname) {
    const char* raw = ::dlerror();
    std::string_view why = raw ? raw : "unknown error";
    if (size_t colon = why.find(": "); colon != std::string_view::npos) {
        std::string_view who = why.substr(0, colon);
        if (who == soname || (who.ends_with(soname) && who[who.size() - soname.size() - 1] == '/'))
            why.remove_prefix(colon + 2);
    }
    return std::string(why);
}

}  // namespace

Status Open(const char* soname, std::initializer_list<Symbol> symbols) {
    // Bound at once rather than lazily: a broken library fails here, in a message, and not in the
    // middle of a transfer.
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return Fail("load " + std::string(soname) + ": " + Reason(soname));
    std::vector<void*> found;
    found.reserve(symbols.size());
    for (const Symbol& s : symbols) {
        ::dlerror();
        void* address = ::dlsym(lib, s.name);
        if (!address) {
            std::string why = Reason(soname);
            ::dlclose(lib);
            return Fail("load " + std::string(soname) + ": " + why);
        }
        found.push_back(address);
    }
    // Stored only once every one is there; the library then stays loaded until the process ends.
    size_t i = 0;
    for (const Symbol& s : symbols)
        s.store(s.slot, found[i++]);
    return {};
}

}  // namespace qor::dl
