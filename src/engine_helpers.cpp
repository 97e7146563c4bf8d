#include "engine_helpers.h"

#include "file_ops.h"
#include "text.h"

#include <system_error>

namespace fs = std::filesystem;

namespace engine_helpers {

std::string shown(const std::string& name) {
    return text::displayable(name);
}

bool is_locked(const std::exception& e) {
    if (dynamic_cast<const file_ops::SourceInUse*>(&e) != nullptr) {
        return true;
    }
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return system != nullptr && platform::is_locked_error(system->code());
}

bool is_regular(FileSystem& files, const fs::path& folder, const platform::DirectoryEntry& entry) {
    if (entry.type == fs::file_type::symlink || entry.type == fs::file_type::unknown) {
        return files.follow_status(folder / entry.name).type() == fs::file_type::regular;
    }
    return entry.type == fs::file_type::regular;
}

std::vector<std::string> sweep(FileSystem& files, const fs::path& dir, const std::string& where) {
    std::vector<std::string> lines;
    for (const auto& name : files.sweep(dir)) {
        lines.push_back(
            "ℹ️ Удалён временный файл прерванного запуска: " +
            where + shown(text::to_utf8(name)));
    }
    return lines;
}

} // namespace engine_helpers
