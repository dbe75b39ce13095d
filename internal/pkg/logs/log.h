// The tool's single logger. A message reaches standard output, the info log and, during an
// install, the process log: each whole, in one write per destination, under one lock. Three ways:
// formatted (Printf), line (Println) and plain (Print).
#pragma once

#include <string>
#include <string_view>

#include "internal/pkg/error/error.h"
#include "internal/pkg/logs/text.h"

namespace qor::logs {

// Creation mask 0, state directory, info log. On a system failure (the error's sys is set) the
// caller prints "Permission denied". Run by root, the state directory must be root's own real
// directory (one that others may write to is tightened, with a note); anything else is refused
// with an error whose text (sys 0) says which path and why.
[[nodiscard]] Status SetUp();

// Starts the process log of an install (first line: the package name). Ends the process with
// status 0 when the log cannot be opened.
void NewPackageLogger(std::string_view packageName);

// Writes a composed message to every destination of the logger; one that fails (a closed standard
// output, a full log) is passed over, never the ones after it. Emit and Out show control characters
// as "?" (line ends and tabs stay), as every text from outside is shown; a single-line field from
// outside is best passed through Printable (line ends too) where it is put in a message.
void Emit(std::string_view message);

// Writes to standard output only, in one write ("printed" texts).
void Out(std::string_view text);

// The logger's files: the info log, and during an install the process log (-1 while not open). A
// program's output reaches them through its keeper (command/keeper.h), which writes each chunk
// there itself, composed as ComposeChunk does, and goes on doing so once the tool is gone; the tool
// shows the chunk on standard output alone (ShowChunk). The descriptors stay open until the end.
struct Files {
    int info = -1;
    int process = -1;
};
Files OpenFiles();

// A chunk of a program's output as the plain way composes it, on standard output alone.
void ShowChunk(std::string_view chunk);

// Writes a line to the info log only: what the tool put right on its own, which the user did not
// ask about (the standard output of every command stays as it is). Notes made before the info log
// is open are written once it is.
void Note(std::string_view line);

// formatted: printf-style; a line end is added when missing.
template <class... Args>
void Printf(std::string_view format, const Args&... args) {
    std::string msg = Sprintf(format, args...);
    if (msg.empty() || msg.back() != '\n')
        msg.push_back('\n');
    Emit(msg);
}

// line: the values joined by one blank, then a line end.
template <class... Args>
void Println(const Args&... args) {
    std::string msg;
    bool first = true;
    ((msg += (first ? "" : " "), msg += ToText(args), first = false), ...);
    msg.push_back('\n');
    Emit(msg);
}

// plain: the values as they are; a line end is added when missing.
template <class... Args>
void Print(const Args&... args) {
    std::string msg;
    ((msg += ToText(args)), ...);
    if (msg.empty() || msg.back() != '\n')
        msg.push_back('\n');
    Emit(msg);
}

}  // namespace qor::logs
