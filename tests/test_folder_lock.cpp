// One run per folder at a time: another process holds a folder, or runs on it at once.
#include "config.h"
#include "logic.h"
#include "platform.h"
#include "test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

const std::string kWaiting = "⏳ Папка уже обрабатывается другим запуском, ожидание…";

// Another process that holds the lock of `folder` until release() or its end.
class OtherRun {
  public:
    explicit OtherRun(const fs::path& folder) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(release_) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release_[1]); // else the end of the parent's never reaches it
            bool busy = false;
            std::error_code ec;
            const auto lock = platform::FolderLock::try_lock(folder, busy, ec);
            const char held = lock.held() ? 'y' : 'n';
            [[maybe_unused]] auto put = ::write(ready[1], &held, 1);
            char byte = 0;
            [[maybe_unused]] auto got = ::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(release_[0]);
        char held = 0;
        if (::read(ready[0], &held, 1) != 1 || held != 'y') {
            throw std::runtime_error("the other run could not take the lock");
        }
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~OtherRun() {
        release();
        ::waitpid(pid_, nullptr, 0);
    }
    void release() {
        if (release_[1] >= 0) {
            ::close(release_[1]);
            release_[1] = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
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
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        other.release();
    });
    LogLines log;
    VellakoProcessor processor(log.sink());

    processor.process({utf8(folder.path())});
    releaser.join();

    EXPECT_EQ(log.count_prefix(kWaiting), 1) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(processor.stats.sorted, 1);
    EXPECT_FALSE(processor.stats.any_failure());
}

// The window and a scheduled run started together: neither may report the other's work as
// its failure, nor sweep the other's live temporary.
TEST(FolderLock, TwoRunsAtOnceOnOneFolderBothEndClean) {
    TempDir folder;
    const auto old = local_time_point(2024, 8, 10);
    std::set<std::string> names;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "file " + std::to_string(i) + (i % 2 ? ".pdf" : ".jpg");
        write_file(folder / name, std::string(20000 + i, static_cast<char>('a' + i % 26)));
        set_mtime(folder / name, old);
        names.insert(name);
    }
    std::vector<pid_t> runs;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            VellakoProcessor processor;
            processor.process({utf8(folder.path())}, true);
            ::_exit(processor.stats.any_failure() ? 1 : 0);
        }
        runs.push_back(pid);
    }
    for (const pid_t pid : runs) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{ARCHIVE_ROOT_NAME});
    EXPECT_EQ(names_in(folder / "Архив" / "Изображения"), std::set<std::string>{"Август 24.zip"});
    EXPECT_EQ(names_in(folder / "Архив" / "Документы"), std::set<std::string>{"Август 24.zip"});
}

} // namespace
