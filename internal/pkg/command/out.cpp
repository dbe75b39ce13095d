#include "internal/pkg/command/out.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/pkg/command/keeper.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/interrupt/interrupt.h"
#include "internal/pkg/logs/log.h"
#include "internal/pkg/paths/paths.h"

namespace qor::command {

Status Execute(const std::vector<std::string>& command) {
    // The shell log and the program are work in the temporary directory: none once the process is
    // being interrupted, and the watcher clears the directory only after it.
    interrupt::Work work;
    if (!work.Begun())
        return SysFail("exec", command.empty() ? "" : command.front(), EINTR);
    // /temp/qor-pkg is open to every user: never write through a name someone else prepared, and
    // say why when the name cannot be had (the caller's own message would not).
    auto log = file::CreateFresh(paths::Get().shellLog, O_RDWR | O_TRUNC, 0644);
    if (!log) {
        logs::Print("Cannot create the shell log: ", log.error());
        return std::unexpected(log.error());
    }
    // The keeper writes the logs, so that they keep the program's output however the tool ends;
    // the tool shows it while it lives.
    const logs::Files logged = logs::OpenFiles();
    return RunPiped(command, Stderr::kWithStdout, logs::ShowChunk,
                    {.raw = log->get(), .logged = {logged.info, logged.process}});
}

}  // namespace qor::command
