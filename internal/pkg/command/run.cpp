/*
 * RunCommand runs a shell line through the keeper and appends each chunk to one string, trimming
 * it only once the line has ended. RunQuiet and RunWithInput go through Spawn with output and
 * error sent to /dev/null, and Finish then waits for the program and turns its wait status into a
 * Status.
 */
#include "internal/pkg/command/run.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "internal/pkg/command/keeper.h"
#include "internal/pkg/command/spawn.h"
#include "internal/pkg/file/file.h"
#include "internal/pkg/util/commons.h"

namespace qor::command {

// A failed start or a non-zero end discards whatever output was gathered; only success gives the
// text.
[[nodiscard]] Result<std::string> RunCommand(const std::string& commandLine) {
    std::string out;
    auto st = RunPiped({"/bin/sh", "-c", commandLine}, Stderr::kDiscard,
                       [&out](std::string_view chunk) { out.append(chunk); });
    if (!st)
        return std::unexpected(st.error());
    return util::TrimSpace(out);
}

[[nodiscard]] Status RunQuiet(const std::vector<std::string>& argv) {
    return Finish(Spawn(argv, -1, -1));
}

[[nodiscard]] Status RunWithInput(const std::vector<std::string>& argv, std::string_view input) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return SysFail("pipe", "");
    file::Fd readEnd(p[0]), writeEnd(p[1]);
    // The input is written before the program exists, so nothing reads it yet; the limit keeps
    // this write into an empty pipe from blocking.
    if (input.size() > PIPE_BUF)
        return Fail("input too long for a pipe");
    QOR_TRY(file::WriteAll(writeEnd.get(), input, "pipe"));
    // Closing the tool's write end lets the program read end of file after the input; held open,
    // the program could wait for more while the tool waits for it.
    writeEnd.reset();

    auto pid = Spawn(argv, -1, -1, readEnd.get());
    readEnd.reset();
    return Finish(pid);
}

}  // namespace qor::command
