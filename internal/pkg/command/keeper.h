// Running a program whose output the tool reads, through a keeper: a process of the tool's own
// between the program and the tool. The keeper starts the program, reads its output, writes it to
// the files it was given, hands it on to the tool while the tool lives, and ignores the signals
// that end the tool. So the program runs to its end and its output reaches those files whatever
// becomes of the tool: an orderly exit on a signal, a SIGKILL, an out-of-memory kill.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/error/error.h"

namespace qor::command {

// Where the program's standard error goes.
enum class Stderr { kWithStdout, kDiscard };

// Files the keeper writes each chunk of the output to itself: as it came (raw: the shell log), and
// composed as the logger's plain way writes it (logged: the logger's files, logs::OpenFiles). -1
// for none. They are the caller's, open until RunPiped returns.
struct KeptFiles {
    int raw = -1;
    int logged[2] = {-1, -1};
};

// Runs argv (looked up in PATH when it holds no "/") with its standard output, and standard error
// with kWithStdout, read by its keeper; each chunk (at most 1024 bytes) goes to the files and then
// to onChunk, on the calling thread, in order. The keeper stops reading once the program has ended
// and what it wrote by then is read, so a process the program left running with the output open
// holds nothing up. Returns once the program has ended and every chunk has been handed on; the
// result is as for StatusError, or the system's error when the program cannot be started
// ("exec <program>: ..."; "Interrupted system call" once the process is being interrupted).
//
// The program gets the tool's environment and working directory, standard input from /dev/null,
// no other descriptor than its three, and the signal mask and dispositions at their defaults. It
// stays in the tool's process group: a terminal's Ctrl-C still reaches it; the tool's own end does
// not. It is work in hand (interrupt::BeginWork) until the keeper has ended.
[[nodiscard]] Status RunPiped(const std::vector<std::string>& argv, Stderr stderrTo,
                              const std::function<void(std::string_view)>& onChunk,
                              const KeptFiles& files = {});

}  // namespace qor::command
