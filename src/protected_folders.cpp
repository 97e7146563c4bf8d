#include "protected_folders.h"

#include "platform.h"
#include "text.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace protected_folders {

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

namespace {

using Scope = platform::ProtectedFolder::Scope;

// `folder` and every folder above it, nearest first.
std::vector<fs::path> folder_and_above(const fs::path& folder) {
    std::vector<fs::path> levels;
    for (fs::path level = folder; !level.empty(); level = level.parent_path()) {
        levels.push_back(level);
        if (level == level.parent_path()) {
            break;
        }
    }
    return levels;
}

fs::path without_trailing_separator(const fs::path& path) {
    return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

// The absolute path of `folder` with its links and ".." followed. Where it is not there, the
// nearest folder above it that is there is resolved and the rest appended as written.
fs::path resolved(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec) {
        return folder;
    }
    fs::path rest;
    for (fs::path existing = absolute;;) {
        const fs::path found = platform::resolved_path(existing, ec);
        if (!ec) {
            return rest.empty() ? found
                                : without_trailing_separator((found / rest).lexically_normal());
        }
        const fs::path up = existing.parent_path();
        if (up == existing || up.empty()) {
            return without_trailing_separator(absolute.lexically_normal());
        }
        rest = existing.filename() / rest;
        existing = up;
    }
}

// The scopes of those of `folders` that are `level`, each asked once: every question opens
// both folders, and a refusal asks it for each level of the folder and each listed one.
std::vector<Scope> scopes_at(const fs::path& level,
                             const std::vector<platform::ProtectedFolder>& folders) {
    std::vector<Scope> scopes;
    for (const auto& protected_folder : folders) {
        if (same_folder(level, protected_folder.path)) {
            scopes.push_back(protected_folder.scope);
        }
    }
    return scopes;
}

bool any_of(const std::vector<Scope>& scopes, bool (*counts)(Scope)) {
    return std::any_of(scopes.begin(), scopes.end(), counts);
}

// True when the nearest of `folders` at or above the resolved `target` protects it: /var/tmp
// is exempt from /var, and a folder of the home that begins with "." is protected even where
// the home lies under /var/tmp.
bool listed_refuses(const std::vector<platform::ProtectedFolder>& folders, const fs::path& target) {
    const auto levels = folder_and_above(target);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto scopes = scopes_at(levels[i], folders);
        const bool refused = i == 0 ? any_of(scopes, [](Scope s) { return s != Scope::exempt; })
                                    : any_of(scopes, [](Scope s) { return s == Scope::tree; });
        if (refused) {
            return true;
        }
        if (any_of(scopes, [](Scope s) { return s == Scope::exempt; })) {
            return false;
        }
    }
    return false;
}

// True when `folder` is the home or above it, or when `folders` protect it.
bool refused_by(const std::vector<platform::ProtectedFolder>& folders, const std::string& folder) {
    const fs::path target = resolved(text::to_path(folder));
    return holds_home(target) || listed_refuses(folders, target);
}

// True when the listed `home` is a folder of an account's own: one that is there, is not a
// root, lies in none of the system's folders and is no place for scratch files. A system
// account's home ("/", /bin, /var/lib/x, /run/sshd) is the system's, and refused as such
// where it must be; taken as a home it would refuse "/" or /tmp's ordinary folders.
bool is_account_home(const fs::path& home, const std::vector<platform::ProtectedFolder>& system) {
    std::error_code ec;
    if (platform::followed_type(home, ec) != fs::file_type::directory) {
        return false;
    }
    const fs::path target = resolved(home);
    if (target == target.root_path() || listed_refuses(system, target)) {
        return false;
    }
    for (const auto& folder : system) {
        if (folder.scope == Scope::exempt && same_folder(target, folder.path)) {
            return false;
        }
    }
    return true;
}

void add_home(std::vector<platform::ProtectedFolder>& folders, const fs::path& home) {
    folders.push_back({home, Scope::itself});
    for (auto& settings : platform::settings_folders(home)) {
        folders.push_back({std::move(settings), Scope::tree});
    }
}

// The system's folders with the user's home and every account's.
std::vector<platform::ProtectedFolder> every_protected_folder() {
    auto folders = platform::protected_folders();
    auto homes = home_folders(platform::listed_homes(), folders);
    if (const auto home = platform::home_directory()) {
        add_home(folders, text::to_path(*home));
    }
    folders.insert(folders.end(), std::make_move_iterator(homes.begin()),
                   std::make_move_iterator(homes.end()));
    return folders;
}

} // namespace

std::vector<platform::ProtectedFolder>
home_folders(const std::vector<fs::path>& listed,
             const std::vector<platform::ProtectedFolder>& system) {
    std::vector<platform::ProtectedFolder> folders;
    for (const auto& home : listed) {
        if (is_account_home(home, system)) {
            add_home(folders, home);
        }
    }
    return folders;
}

bool holds_home(const fs::path& folder) {
    const auto home = platform::home_directory();
    if (!home) {
        return false;
    }
    const fs::path named = text::to_path(*home);
    for (const fs::path& home_path : {named, resolved(named)}) {
        for (const fs::path& above : folder_and_above(home_path)) {
            if (same_folder(folder, above)) {
                return true;
            }
        }
    }
    return false;
}

bool is_protected(const std::string& folder) {
    return refusal({folder}).has_value();
}

std::optional<std::string> refusal(const std::vector<std::string>& folders) {
    if (folders.empty()) {
        return std::nullopt;
    }
    const auto listed = every_protected_folder();
    for (const auto& folder : folders) {
        if (refused_by(listed, folder)) {
            return "Эту папку упорядочивать нельзя: " + text::displayable(folder) +
                   " (в ней системные файлы или настройки программ)";
        }
    }
    return std::nullopt;
}

} // namespace protected_folders
