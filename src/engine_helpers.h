// What the sorter, the archiver and the restore ask alike of a failure, a listed entry and a
// name on its way into a log line.
#pragma once

#include "file_system.h"
#include "platform.h"

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace engine_helpers {

// The rule of the log's lines, above and below a header and a summary.
inline const std::string kRule(50, '=');

// A name as a log line shows it: always valid UTF-8 on one line.
std::string shown(const std::string& name);

// True for a failure the user sees as "the file is locked": one the system calls so, or a
// source that another program changed while it was copied.
bool is_locked(const std::exception& e);

// True for a regular file, links followed. The listing already knows the type of every
// entry that is not a link, which saves a stat per file; links, and entries of unknown
// type, are followed.
bool is_regular(FileSystem& files, const std::filesystem::path& folder,
                const platform::DirectoryEntry& entry);

// Removes the dead temporaries of ours in `dir` and returns a log line for each, its name
// after `where` ("Документы/", or nothing for the folder itself).
std::vector<std::string> sweep(FileSystem& files, const std::filesystem::path& dir,
                               const std::string& where);

} // namespace engine_helpers
