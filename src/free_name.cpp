#include "free_name.h"

#include "platform.h"
#include "text.h"

#include <system_error>

namespace fs = std::filesystem;

namespace free_name {

fs::file_status follow_status(const fs::path& path) {
    std::error_code ec;
    const auto type = platform::followed_type(path, ec);
    if (type == fs::file_type::not_found || !ec) {
        return fs::file_status(type);
    }
    if (ec == std::errc::too_many_symbolic_link_levels) {
        return fs::file_status(fs::file_type::none);
    }
    throw std::system_error(ec);
}

bool entry_exists(const fs::path& path) {
    return names_entry(follow_status(path));
}

bool name_taken(const fs::path& path) {
    std::error_code ec;
    const auto type = platform::entry_type(path, ec);
    if (type == fs::file_type::not_found || !ec) {
        return type != fs::file_type::not_found;
    }
    throw std::system_error(ec);
}

bool names_entry(const fs::file_status& status) {
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

std::pair<std::string, std::string> split_extension(const std::string& filename) {
    const auto dot = filename.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == filename.size()) {
        return {filename, ""};
    }
    return {filename.substr(0, dot), filename.substr(dot)};
}

std::string numbered_name(const std::string& filename, unsigned long long counter) {
    if (counter == 0) {
        return filename;
    }
    const auto [stem, extension] = split_extension(filename);
    return stem + "(" + std::to_string(counter) + ")" + extension;
}

unsigned long long first_free(const fs::path& dir, const std::string& filename,
                              unsigned long long from, const ExistsTest& exists) {
    for (unsigned long long counter = from;; ++counter) {
        if (!exists(dir / text::to_path(numbered_name(filename, counter)))) {
            return counter;
        }
    }
}

unsigned long long first_free(const fs::path& dir, const std::string& filename,
                              unsigned long long from) {
    return first_free(dir, filename, from, name_taken);
}

std::string free_name_in(const fs::path& dir, const std::string& filename) {
    return numbered_name(filename, first_free(dir, filename));
}

std::string free_name_in(const fs::path& dir, const std::string& filename,
                         const ExistsTest& exists) {
    return numbered_name(filename, first_free(dir, filename, 0, exists));
}

std::optional<std::string> taken_name_where(const fs::path& dir, const std::string& filename,
                                            const ExistsTest& taken, const ExistsTest& wanted) {
    for (unsigned long long counter = 0;; ++counter) {
        std::string name = numbered_name(filename, counter);
        const fs::path path = dir / text::to_path(name);
        if (!taken(path)) {
            return std::nullopt;
        }
        if (wanted(path)) {
            return name;
        }
    }
}

} // namespace free_name
