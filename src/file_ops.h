// File operations of the engine that must never lose or overwrite a file.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace file_ops {

// Status with links followed. A missing entry gives file_type::not_found; a link that
// loops gives file_type::none, like a dangling one, since it names nothing. Any other
// failure throws std::system_error.
std::filesystem::file_status follow_status(const std::filesystem::path& path);

// True when `path` names anything (links followed; a dangling link counts as absent).
bool entry_exists(const std::filesystem::path& path);

// Stem and extension (UTF-8): split at the last dot unless that dot is the first or the
// last character, else the whole name and "".
std::pair<std::string, std::string> split_extension(const std::string& filename);

// The free-name sequence of `filename`: the name itself for 0, "stem(N).ext" for N.
std::string numbered_name(const std::string& filename, unsigned long long counter);

// The first counter from `from` on whose numbered name names no entry in `dir`.
unsigned long long first_free(const std::filesystem::path& dir, const std::string& filename,
                              unsigned long long from = 0);

// Moves `from` into `dir` under the free name of `filename` there and returns that name.
// A rename that never replaces; or, where renaming is impossible (another file system,
// say), a copy written aside, flushed and renamed into place (as the next free name, should
// the name be taken meanwhile) before the source is removed. On failure the file is left
// where it was, with no partial copy, and the failure is thrown as std::system_error.
std::string move_file(const std::filesystem::path& from, const std::filesystem::path& dir,
                      const std::string& filename);

} // namespace file_ops
