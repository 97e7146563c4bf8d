// The Windows half of the platform layer, the user's folders: the profile, the known folders
// that the Desktop and Downloads are, and the folders that are never to be tidied.
#include "platform.h"
#include "platform_windows_internal.h"

// After windows.h, whose types they use.
#include <iterator>
#include <knownfolders.h>
#include <memory>
#include <shlobj.h>
#include <string_view>
#include <type_traits>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::optional<std::string> env_utf8(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    if (value == nullptr || *value == L'\0') {
        return std::nullopt;
    }
    const auto text = fs::path(value).u8string();
    return std::string(text.begin(), text.end());
}

// The known folder `id` as the system names it; nullopt when it names none.
std::optional<fs::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<fs::path> folder;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') {
        folder = fs::path(path);
    }
    ::CoTaskMemFree(path); // the call allocates even when it fails
    return folder;
}

// The user's folder for temporary files; nullopt when the system names none.
std::optional<fs::path> temporary_folder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD size = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (size == 0 || size >= folder.size()) {
        return std::nullopt;
    }
    folder.resize(size);
    // Without the separator it ends with, which the C library's stat does not take.
    return fs::path(folder).parent_path();
}

constexpr const wchar_t* kProfileList =
    LR"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList)";

// The text value `name` of the key `key` under `parent`, environment strings expanded (the
// profile paths are "%SystemDrive%\Users\..."); nullopt when there is none.
std::optional<fs::path> registry_path(HKEY parent, const wchar_t* key, const wchar_t* name) {
    DWORD bytes = 0;
    if (::RegGetValueW(parent, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(wchar_t)) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(parent, key, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(::wcsnlen(value.c_str(), value.size()));
    return value.empty() ? std::nullopt : std::optional<fs::path>(value);
}

// The ProfileImagePath of every subkey of ProfileList: one per account that has signed in.
std::vector<fs::path> account_profiles(HKEY list) {
    std::vector<fs::path> profiles;
    for (DWORD i = 0;; ++i) {
        wchar_t sid[256];
        DWORD length = static_cast<DWORD>(std::size(sid));
        const LSTATUS status =
            ::RegEnumKeyExW(list, i, sid, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) {
            continue; // no account's id is that long
        }
        if (status != ERROR_SUCCESS) {
            return profiles;
        }
        if (auto path = registry_path(list, sid, L"ProfileImagePath")) {
            profiles.push_back(std::move(*path));
        }
    }
}

struct KeyCloser {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};

} // namespace

std::vector<fs::path> listed_homes() {
    std::vector<fs::path> homes;
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ, &opened) == ERROR_SUCCESS) {
        const std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser> list(opened);
        homes = account_profiles(list.get());
        // The template of every new account's profile, and the one all accounts share.
        if (auto fallback = registry_path(list.get(), nullptr, L"Default")) {
            homes.push_back(std::move(*fallback));
        } else if (auto profiles = registry_path(list.get(), nullptr, L"ProfilesDirectory")) {
            homes.push_back(*profiles / L"Default");
        }
        if (auto shared = registry_path(list.get(), nullptr, L"Public")) {
            homes.push_back(std::move(*shared));
        }
    }
    if (auto shared = known_folder(FOLDERID_Public)) {
        homes.push_back(std::move(*shared));
    }
    return homes;
}

std::vector<fs::path> settings_folders(const fs::path& home) {
    std::vector<fs::path> found = {home / L"AppData"};
    // The system matches the names, so that a profile of 100,000 loose files costs little.
    const std::wstring pattern = (long_path_form(home) / L".*").native();
    WIN32_FIND_DATAW data{};
    const HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                        FindExSearchLimitToDirectories, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        const std::wstring_view name = data.cFileName;
        const bool folder_or_link =
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            0;
        if (folder_or_link && name != L"." && name != L"..") {
            found.push_back(home / name);
        }
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    return found;
}

std::optional<std::string> home_directory() {
    if (auto profile = env_utf8(L"USERPROFILE")) {
        return profile;
    }
    auto drive = env_utf8(L"HOMEDRIVE");
    auto path = env_utf8(L"HOMEPATH");
    if (drive && path) {
        return *drive + *path;
    }
    return std::nullopt;
}

std::optional<std::string> system_folder(UserFolder which) {
    const KNOWNFOLDERID& id = which == UserFolder::desktop ? FOLDERID_Desktop : FOLDERID_Downloads;
    const auto folder = known_folder(id);
    if (!folder) {
        return std::nullopt;
    }
    const auto text = folder->u8string();
    return std::string(text.begin(), text.end());
}

std::vector<ProtectedFolder> protected_folders() {
    using Scope = ProtectedFolder::Scope;
    std::vector<ProtectedFolder> folders;
    for (const KNOWNFOLDERID* id :
         {&FOLDERID_Windows, &FOLDERID_System, &FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86,
          &FOLDERID_ProgramData, &FOLDERID_RoamingAppData, &FOLDERID_LocalAppData}) {
        if (auto folder = known_folder(*id)) {
            folders.push_back({std::move(*folder), Scope::tree});
        }
    }
    if (const auto windows = known_folder(FOLDERID_Windows)) {
        folders.push_back({windows->root_path(), Scope::itself});
    }
    // The place for scratch files, as /tmp is; by default it lies inside LocalAppData.
    if (auto temp = temporary_folder()) {
        folders.push_back({std::move(*temp), Scope::exempt});
    }
    return folders;
}

} // namespace platform
