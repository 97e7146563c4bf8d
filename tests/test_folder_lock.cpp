// One run per folder at a time: another run holds the folder.
#include "config.h"
#include "logic.h"
#include "platform.h"
#include "test_support.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace testing_support;

namespace {

const std::string kWaiting = "⏳ Папка уже обрабатывается другим запуском, ожидание…";

// Another run that holds the lock of `folder` until release() or its end: a thread of its own,
// which on Windows must be the one to let the lock go.
class OtherRun {
  public:
    explicit OtherRun(const fs::path& folder) {
        std::promise<bool> taken;
        auto held = taken.get_future();
        thread_ = std::thread([this, folder, &taken] {
            bool busy = false;
            std::error_code ec;
            const auto lock = platform::FolderLock::try_lock(folder, busy, ec);
            taken.set_value(lock.held());
            released_.get_future().wait();
        });
        if (!held.get()) {
            release();
            thread_.join();
            throw std::runtime_error("the other run could not take the lock");
        }
    }
    ~OtherRun() {
        release();
        thread_.join();
    }
    void release() {
        if (!done_) {
            done_ = true;
            released_.set_value();
        }
    }

  private:
    std::promise<void> released_;
    bool done_ = false;
    std::thread thread_;
};

TEST(FolderLock, ABusyFolderIsRefusedAfterTheLimitAndTheNextFolderRuns) {
    TempDir busy, free;
    write_file(busy / "a.txt", "a");
    write_file(free / "b.txt", "b");
    OtherRun other(busy.path());
    LogLines log;
    VellakoProcessor processor(log.sink());
    processor.folder_wait.limit = std::chrono::milliseconds(300);

    processor.process({utf8(busy.path()), utf8(free.path())});

    EXPECT_EQ(log.count_prefix(kWaiting), 1) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains("❌ Папка уже обрабатывается другим запуском: " + utf8(busy.path())));
    EXPECT_FALSE(log.contains("📂 Сканирование: " + utf8(busy.path())));
    EXPECT_TRUE(fs::exists(busy / "a.txt"));
    EXPECT_FALSE(fs::exists(busy / "Архив"));
    EXPECT_EQ(processor.stats.sorted, 1);
    EXPECT_EQ(processor.stats.errors, 0);
    EXPECT_TRUE(processor.stats.any_failure());

    // A restore writes into the folder as a run does, so it waits for it the same way.
    LogLines restore_log;
    VellakoProcessor restorer(restore_log.sink());
    restorer.folder_wait.limit = std::chrono::milliseconds(300);
    restorer.restore({utf8(busy.path())});
    EXPECT_EQ(restore_log.count_prefix(kWaiting), 1) << ::testing::PrintToString(restore_log.lines);
    EXPECT_TRUE(
        restore_log.contains("❌ Папка уже обрабатывается другим запуском: " + utf8(busy.path())));
    EXPECT_TRUE(restorer.stats.any_failure());

    // A preview changes nothing a run could trip over: it neither waits nor refuses.
    LogLines preview_log;
    VellakoProcessor preview(preview_log.sink(), VellakoProcessor::Mode::preview);
    preview.folder_wait.limit = std::chrono::milliseconds(0);
    preview.process({utf8(busy.path())});
    EXPECT_EQ(preview_log.count_prefix("⏳"), 0);
    EXPECT_TRUE(preview_log.contains("📦 a.txt → Документы/"));
}

TEST(FolderLock, WithoutALimitTheRunWaitsOnceAndThenDoesItsWork) {
    TempDir folder;
    write_file(folder / "a.txt", "a");
    OtherRun other(folder.path());
    LogLines log;
    // The other run ends once this one has said it waits, however long it took to get there.
    std::thread releaser;
    VellakoProcessor processor([&](const std::string& line) {
        log.lines.push_back(line);
        if (line == kWaiting) {
            releaser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                other.release();
            });
        }
    });

    processor.process({utf8(folder.path())});
    if (releaser.joinable()) {
        releaser.join();
    }

    EXPECT_EQ(log.count_prefix(kWaiting), 1) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(processor.stats.sorted, 1);
    EXPECT_FALSE(processor.stats.any_failure());
}

} // namespace
