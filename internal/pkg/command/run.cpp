#include "internal/pkg/command/run.h"

#include "internal/pkg/command/spawn.h"
#include "internal/pkg/util/commons.h"

namespace qor::command {

Result<std::string> RunCommand(const std::string& commandLine) {
    std::string out;
    auto st = RunPiped({"/bin/sh", "-c", commandLine}, Stderr::kDiscard,
                       [&out](std::string_view chunk) { out.append(chunk); });
    if (!st)
        return std::unexpected(st.error());
    return util::TrimSpace(out);
}

}  // namespace qor::command
