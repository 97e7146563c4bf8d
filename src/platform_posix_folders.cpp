// The POSIX half of the platform layer, the user's folders: the home and every account's, the
// XDG user directories that the Desktop and Downloads are, and the folders that are never to
// be tidied.
#include "platform.h"
#include "user_dirs.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The entries of `dir` whose names begin with `prefix` and that may be folders, links
// included; none when `dir` cannot be listed. Read with readdir itself: a home may hold
// 100,000 loose files, and only the few names that match are worth a path.
std::vector<fs::path> entries_named(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) {
        return found;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (entry->d_type != DT_REG && name.starts_with(prefix) && name != "." && name != "..") {
            found.push_back(dir / name);
        }
    }
    return found;
}

} // namespace

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

std::vector<fs::path> listed_homes() {
    // The user database has one position for its whole process.
    static std::mutex database;
    const std::lock_guard hold(database);
    std::vector<fs::path> homes;
    ::setpwent();
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    for (;;) {
        const int status = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (status == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2); // the same entry again, in a larger buffer
            continue;
        }
        if (status != 0 || found == nullptr) {
            break;
        }
        if (found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            homes.emplace_back(found->pw_dir);
        }
    }
    ::endpwent();
    return homes;
}

std::vector<fs::path> settings_folders(const fs::path& home) {
    return entries_named(home, ".");
}

std::optional<std::string> system_folder(UserFolder which) {
    const auto home = home_directory();
    if (!home) {
        return std::nullopt;
    }
    return user_dirs::lookup(which == UserFolder::desktop ? "DESKTOP" : "DOWNLOAD", *home);
}

std::vector<ProtectedFolder> protected_folders() {
    using Scope = ProtectedFolder::Scope;
    std::vector<ProtectedFolder> folders = {
        {"/", Scope::itself}, {"/tmp", Scope::exempt}, {"/var/tmp", Scope::exempt}};
    for (const char* tree : {"/bin", "/boot", "/dev", "/etc", "/proc", "/run", "/sbin", "/srv",
                             "/sys", "/usr", "/var"}) {
        folders.push_back({tree, Scope::tree});
    }
    for (auto& lib : entries_named("/", "lib")) {
        folders.push_back({std::move(lib), Scope::tree});
    }
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        // The base directory rules ignore a relative value.
        if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
            folders.push_back({value, Scope::tree});
        }
    }
    return folders;
}

} // namespace platform
