// What the command-line program needs of its console: its arguments as UTF-8, and lines
// written to standard output and standard error whatever they are connected to.
// console_posix.cpp and console_windows.cpp implement it; the build picks one.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace console {

// The program's arguments after its name, as UTF-8. On Windows they are read again from the
// wide command line: `argv` there is in the ANSI code page, which has no room for most names.
std::vector<std::string> arguments(int argc, char** argv);

enum class Stream { output, error };

// Writes UTF-8 text to standard output or standard error, all of it or failing. A Windows
// console is given UTF-16, so Cyrillic and emoji show whatever its code page; a pipe or a
// file gets the bytes as they are. On Windows a process started without that stream
// writes nothing and succeeds.
std::error_code write(Stream stream, std::string_view utf8) noexcept;

// A reader that goes away (`vellako-cli | head`) then fails a write instead of killing the
// program in the middle of a move. Windows has no such signal.
void ignore_broken_pipe() noexcept;

} // namespace console
