// The Windows half of the platform layer, the user's folders: the profile, the known folders
// that the Desktop and Downloads are, and the folders that are never to be tidied.
#include "platform.h"
#include "platform_windows_internal.h"

// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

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

} // namespace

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
