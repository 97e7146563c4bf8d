// File operations of the engine that must never lose or overwrite a file.
#pragma once

#include <filesystem>
#include <system_error>

namespace file_ops {

// Status with links followed. A missing entry gives file_type::not_found; a link that
// loops gives file_type::none, like a dangling one, since it names nothing. Any other
// failure throws std::system_error.
std::filesystem::file_status follow_status(const std::filesystem::path& path);

// True when `path` names anything (links followed; a dangling link counts as absent).
bool entry_exists(const std::filesystem::path& path);

// Moves `from` to the free name `to`: a rename that never replaces, or, where renaming is
// impossible (another file system, say), a copy that is complete and on disk before the
// source is removed. On failure the file is left where it was, with no partial copy, and
// the failure is thrown as std::system_error.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace file_ops
