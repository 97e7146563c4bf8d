// File operations of the engine that must never lose or overwrite a file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace file_ops {

// A move's source that was written or replaced while it was being copied to another file
// system: it is in use, and stays where it was, without the copy.
struct SourceInUse : std::runtime_error {
    SourceInUse() : std::runtime_error("file changed while it was copied") {}
};

// The path that the file-system calls take for a folder's UTF-8 text, at any length.
std::filesystem::path folder_path(const std::string& text);

// True when the UTF-8 path `text` names an existing folder (links followed), false when it
// names nothing or something else. Any other failure of the test, access denied for one,
// throws std::system_error.
bool is_folder(const std::string& text);

// A relative link that no target can keep leading where it led once moved; it stays where
// it is.
class LinkLeftInPlace : public std::runtime_error {
  public:
    LinkLeftInPlace() : std::runtime_error("the link would lead elsewhere") {}
};

// True when the entry itself at `path` is a symbolic link (links not followed).
bool is_link(const std::filesystem::path& path) noexcept;

// Moves `from` into `dir` under the free name of `filename` there and returns that name.
// Most names are free, so the name itself is tried first by a rename that never replaces,
// which is itself the test that it is free. Then or, where renaming is impossible (another file
// system, say), a copy written aside, flushed and renamed into place (as the next free name, should
// the name be taken meanwhile) before the source is removed. On failure the file is left
// where it was, with no partial copy, and the failure is thrown as std::system_error, or as
// SourceInUse for a source that changed during its copy.
// A `from` that already has a second name in `dir` among the taken names of `filename` (a
// move cut between its link and its unlink) only loses its first name, and that second
// name is returned. A relative link is made anew with a target rewritten for `dir`, then
// the old one removed; one whose target cannot be kept throws LinkLeftInPlace.
std::string move_file(const std::filesystem::path& from, const std::filesystem::path& dir,
                      const std::string& filename);

} // namespace file_ops
