// The XDG user directories: the Desktop, Downloads and other folders that xdg-user-dirs
// names, in the user's language, in user-dirs.dirs. Read as the xdg-user-dirs lookup reads
// the file, line by line; no shell runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace user_dirs {

// The folder that `contents`, the text of a user-dirs.dirs, gives XDG_<key>_DIR ("DESKTOP",
// "DOWNLOAD"): "$HOME/..." (or "$HOME" alone) under `home`, or an absolute path, between
// double quotes, a backslash taking the next character as it is. The last such line counts;
// nullopt when none names the key. Trailing slashes are dropped.
std::optional<std::string> find(std::string_view contents, std::string_view key,
                                const std::string& home);

// The file: $XDG_CONFIG_HOME/user-dirs.dirs where that variable is an absolute path, else
// `home`/.config/user-dirs.dirs.
std::string file_path(const std::string& home);

// find() on the file of file_path(); nullopt when the file cannot be read.
std::optional<std::string> lookup(std::string_view key, const std::string& home);

} // namespace user_dirs
