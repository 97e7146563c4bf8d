// Free names: whether a name is taken in a folder, and the numbered names "stem(N).ext"
// that moved files and new archives take where it is. The leaf below file_ops and staged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace free_name {

// Status with links followed. A missing entry gives file_type::not_found; a link that
// loops gives file_type::none, like a dangling one, since it names nothing. Any other
// failure throws std::system_error.
std::filesystem::file_status follow_status(const std::filesystem::path& path);

// True when `path` names anything (links followed; a dangling link counts as absent).
bool entry_exists(const std::filesystem::path& path);

// True when an entry has the name `path`, whatever it is or leads to: a dangling or looping
// link takes its name as much as a file does, and no move or rename ever replaces it. Any
// failure of the test other than the name being free throws std::system_error.
bool name_taken(const std::filesystem::path& path);
// The same for what follow_status gave.
bool names_entry(const std::filesystem::file_status& status);

// Stem and extension (UTF-8): split at the last dot unless that dot is the first or the
// last character, else the whole name and "".
std::pair<std::string, std::string> split_extension(const std::string& filename);

// The free-name sequence of `filename`: the name itself for 0, "stem(N).ext" for N.
std::string numbered_name(const std::string& filename, unsigned long long counter);

// The first counter from `from` on whose numbered name is not taken in `dir` (name_taken).
unsigned long long first_free(const std::filesystem::path& dir, const std::string& filename,
                              unsigned long long from = 0);

// The first free name of `filename` in `dir`.
std::string free_name_in(const std::filesystem::path& dir, const std::string& filename);

// The same two by another test of whether a path names an entry, such as a preview's, which
// knows entries that are not on disk yet.
using ExistsTest = std::function<bool(const std::filesystem::path&)>;
unsigned long long first_free(const std::filesystem::path& dir, const std::string& filename,
                              unsigned long long from, const ExistsTest& exists);
std::string free_name_in(const std::filesystem::path& dir, const std::string& filename,
                         const ExistsTest& exists);

// The first of the taken names of the free-name sequence of `filename` in `dir`, up to the
// first free one, that `wanted` accepts; nullopt when none does.
std::optional<std::string> taken_name_where(const std::filesystem::path& dir,
                                            const std::string& filename, const ExistsTest& taken,
                                            const ExistsTest& wanted);

} // namespace free_name
