// One run per folder at a time: a run holds each folder it processes, and a second run on the
// same folder, in this process or another, waits for the first to let it go.
#pragma once

#include "platform.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace folder_lock {

// How long a run waits for a folder that another run is processing; no limit waits for as
// long as it takes (the window, which the user can close meanwhile).
struct WaitPolicy {
    std::optional<std::chrono::milliseconds> limit;
    // Ends the wait when set, from another thread.
    const std::atomic<bool>* stop = nullptr;
};

enum class Outcome {
    held,       // the lock is ours
    refused,    // the limit passed while another run still held the folder
    unlockable, // the folder could not be opened: the run's own tests report what it is
    stopped,    // the wait ended on the policy's stop flag
};

// Takes the lock of `dir` into `lock`, waiting as `policy` allows; `on_wait` is called once,
// before the first wait.
Outcome acquire(const std::filesystem::path& dir, const WaitPolicy& policy,
                const std::function<void()>& on_wait, platform::FolderLock& lock);

} // namespace folder_lock
