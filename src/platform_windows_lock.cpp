// The Windows half of the platform layer, the folder lock: a named mutex made from the
// folder's volume serial number and file ID.
#include "platform.h"
#include "platform_windows_internal.h"

#include <cwchar>

namespace fs = std::filesystem;

namespace platform {

using win::closing;
using win::kShareAll;
using win::last_error;

// Global: a run started by the task scheduler in another session must see it too.
FolderLock FolderLock::try_lock(const fs::path& dir, bool& busy, std::error_code& ec) noexcept {
    FolderLock lock;
    busy = false;
    const HANDLE folder =
        ::CreateFileW(long_path_form(dir).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return lock;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder, &info)) {
        ec = closing(folder, last_error());
        return lock;
    }
    ::CloseHandle(folder);
    wchar_t name[80];
    std::swprintf(name, 80, L"Global\\vellako-folder-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
                  info.nFileIndexHigh, info.nFileIndexLow);
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) {
        ec = last_error();
        return lock;
    }
    const DWORD waited = ::WaitForSingleObject(mutex, 0);
    // Abandoned: the run that held it ended without letting it go, and it is ours now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        busy = waited == WAIT_TIMEOUT;
        ec = busy ? std::error_code{} : last_error();
        ::CloseHandle(mutex);
        return lock;
    }
    lock.handle_ = mutex;
    ec.clear();
    return lock;
}

void FolderLock::release() noexcept {
    if (handle_ != kNoHandle) {
        ::ReleaseMutex(win::handle_of(handle_));
        ::CloseHandle(win::handle_of(handle_));
        handle_ = kNoHandle;
    }
}

} // namespace platform
