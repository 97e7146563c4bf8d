#include "user_dirs.h"

#include "text.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace user_dirs {

namespace {

void skip_blanks(std::string_view& line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
}

bool take(std::string_view& line, std::string_view prefix) {
    if (!line.starts_with(prefix)) {
        return false;
    }
    line.remove_prefix(prefix.size());
    return true;
}

// The quoted text up to the closing quote; a backslash escapes the character after it.
std::string unquoted(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        value += text[i];
    }
    return value;
}

// The folder one line names for `key`, or nullopt when the line is about something else or
// is not in the file's format.
std::optional<std::string> parse_line(std::string_view line, std::string_view key,
                                      const std::string& home) {
    skip_blanks(line);
    if (!take(line, "XDG_") || !take(line, key) || !take(line, "_DIR")) {
        return std::nullopt;
    }
    skip_blanks(line);
    if (!take(line, "=")) {
        return std::nullopt;
    }
    skip_blanks(line);
    if (!take(line, "\"")) {
        return std::nullopt;
    }
    std::string folder;
    if (take(line, "$HOME")) {
        if (!line.starts_with('/') && !line.starts_with('"')) {
            return std::nullopt; // "$HOMEWORK" is not the home
        }
        folder = home + unquoted(line);
    } else if (line.starts_with('/')) {
        folder = unquoted(line);
    } else {
        return std::nullopt; // relative paths are not in the format
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

} // namespace

std::optional<std::string> find(std::string_view contents, std::string_view key,
                                const std::string& home) {
    std::optional<std::string> found;
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        const std::string_view line = contents.substr(0, end);
        contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
        if (auto folder = parse_line(line, key, home)) {
            found = std::move(folder);
        }
    }
    return found;
}

std::string file_path(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/user-dirs.dirs";
    }
    return home + "/.config/user-dirs.dirs";
}

std::optional<std::string> lookup(std::string_view key, const std::string& home) {
    std::ifstream file(text::to_path(file_path(home)), std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    const std::string contents{std::istreambuf_iterator<char>(file),
                               std::istreambuf_iterator<char>()};
    return find(contents, key, home);
}

} // namespace user_dirs
