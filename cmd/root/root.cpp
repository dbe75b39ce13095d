#include "cmd/root/root.h"

#include <string_view>

#include "internal/pkg/file/file.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"
#include "internal/pkg/pb/pb_x.h"
#include "internal/service/help.h"
#include "internal/service/update.h"

namespace qor::root {
namespace {

int Version(const service::Args&) {
    logs::Println(service::kVersionText);
    return 0;
}

struct Command {
    std::string_view word;
    std::string_view shortForm;  // empty when the command has none
    service::Handler handler;
};

// Command words are compared whole and case-sensitively; the first match decides.
constexpr Command kCommands[] = {
    {"help", "-h", service::Help},
    {"update", "-u", service::Update},
    {"version", "-v", Version},
};

}  // namespace

int SwitchCommand(const service::Args& args) {
    if (args.empty())
        return service::Help(args);
    const std::string& word = args.front();
    for (const Command& c : kCommands) {
        if (word == c.word || (!c.shortForm.empty() && word == c.shortForm))
            return c.handler(args);
    }
    logs::Printf("qor-pkg error: unknown command qor-pkg %s\n", word);
    logs::Printf("Try 'qor-pkg help' for more information.\n");
    return 0;
}

int Execute(int argc, char** argv) {
    service::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (!logs::SetUp()) {
        logs::Out("Permission denied\n");
        return 0;
    }
    pb::OpenTerminal();
    if (!file::Exists(paths::kSourceList) && !file::CreateFile(paths::kSourceList)) {
        logs::Print("create /etc/apt/qor_sources.list failed！");
        return 1;
    }
    if (!file::Exists(paths::kStateDir) && !file::MkdirAll(paths::kStateDir, 0755)) {
        logs::Print("create /var/lib/qor-pkg failed！");
        return 1;
    }
    return SwitchCommand(args);
}

}  // namespace qor::root
