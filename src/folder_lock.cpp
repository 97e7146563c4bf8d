#include "folder_lock.h"

#include <thread>

namespace folder_lock {

namespace {

// Short enough that a waiting run starts soon after the first ends, long enough to cost
// nothing.
constexpr std::chrono::milliseconds kPoll{100};

} // namespace

Outcome acquire(const std::filesystem::path& dir, const WaitPolicy& policy,
                const std::function<void()>& on_wait, platform::FolderLock& lock) {
    const auto start = std::chrono::steady_clock::now();
    for (bool waited = false;; waited = true) {
        bool busy = false;
        std::error_code ec;
        lock = platform::FolderLock::try_lock(dir, busy, ec);
        if (lock.held()) {
            return Outcome::held;
        }
        if (!busy) {
            return Outcome::unlockable;
        }
        if (policy.limit && std::chrono::steady_clock::now() - start >= *policy.limit) {
            return Outcome::refused;
        }
        if (policy.stop != nullptr && policy.stop->load(std::memory_order_relaxed)) {
            return Outcome::stopped;
        }
        if (!waited && on_wait) {
            on_wait();
        }
        std::this_thread::sleep_for(kPoll);
    }
}

} // namespace folder_lock
