// A job asked to stop: it stops at a safe point, keeps every file, leaves nothing aside and
// closes its summary with the stop line.
#include "local_clock.h"
#include "logic.h"
#include "platform.h"
#include "staged_file.h"
#include "test_support.h"
#include "zip_writer.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace testing_support;

namespace {

const std::string kRule(50, '=');

// The log, with the stop asked for as soon as a line starts with `trigger`.
struct StopOn {
    explicit StopOn(std::string starts) : trigger(std::move(starts)) {}
    std::string trigger;
    std::atomic<bool> flag{false};
    LogLines log;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            log.lines.push_back(line);
            if (line.rfind(trigger, 0) == 0) {
                flag = true;
            }
        };
    }
    std::vector<std::string> last(std::size_t count) const {
        return {log.lines.end() - static_cast<std::ptrdiff_t>(count), log.lines.end()};
    }
};

// Every file below `root` by name with its content; temporaries included, to be found.
std::multimap<std::string, std::string> files_below(const fs::path& root) {
    std::multimap<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            found.emplace(utf8(entry.path().filename()), read_file(entry.path()));
        }
    }
    return found;
}

TEST(Stop, RunStopsAfterThePublishedArchiveAndTheSecondFolderIsNotBegun) {
    TempDir folder, second;
    write_file(folder / "отчёт.txt", "doc");
    write_file(folder / "фото.jpg", "jpg");
    age_file(folder / "отчёт.txt", 60);
    age_file(folder / "фото.jpg", 60);
    write_file(second / "песня.mp3", "mp3");
    StopOn stop("🗜️ ");
    VellakoProcessor processor(stop.sink());
    processor.set_stop_flag(&stop.flag);

    processor.process({utf8(folder.path()), utf8(second.path())}, true);

    EXPECT_EQ(stop.last(4),
              (std::vector<std::string>{"✅ Успешно отсортировано: 2 файлов",
                                        "🗜️ Заархивировано: 1 файлов",
                                        VellakoProcessor::STOPPED_NOTICE, kRule}));
    EXPECT_EQ(stop.log.count_prefix("🗜️ "), 2); // the archive and the total
    EXPECT_FALSE(stop.log.contains("\n📁 Обработка: " + utf8(second.path())));
    EXPECT_FALSE(stop.log.contains("✅ Архивирование завершено: 1 файлов"));
    const auto files = files_below(folder.path());
    EXPECT_EQ(files.size(), 2u); // one archive and one file not yet packed
    int zips = 0;
    for (const auto& [name, content] : files) {
        EXPECT_FALSE(staged::is_temporary_name(u8path(name))) << name;
        zips += name.ends_with(".zip") ? 1 : 0;
    }
    EXPECT_EQ(zips, 1);
    EXPECT_TRUE(processor.stopped());
    EXPECT_TRUE(fs::exists(second / "песня.mp3"));
}

TEST(Stop, RunStopsBetweenFilesAndCountsWhatMoved) {
    TempDir folder;
    for (int i = 0; i < 5; ++i) {
        write_file(folder / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    StopOn stop("📦 ");
    VellakoProcessor processor(stop.sink());
    processor.set_stop_flag(&stop.flag);
    processor.process({utf8(folder.path())}, true);

    EXPECT_EQ(stop.log.count_prefix("📦 "), 1);
    EXPECT_EQ(stop.last(4),
              (std::vector<std::string>{"✅ Успешно отсортировано: 1 файлов",
                                        "🗜️ Заархивировано: 0 файлов",
                                        VellakoProcessor::STOPPED_NOTICE, kRule}));
    EXPECT_FALSE(stop.log.contains("✅ Сортировка завершена: 1 файлов"));
    EXPECT_FALSE(stop.log.contains("📅 Архивирование файлов старше " +
                                   format_date(days_before(local_now(), 30))));
    EXPECT_EQ(files_below(folder.path()).size(), 5u);
    EXPECT_EQ(names_in(folder.path()).size(), 5u); // four in place and Архив
}

TEST(Stop, WaitForAnotherRunsFolderEndsOnTheStop) {
    TempDir folder;
    write_file(folder / "a.txt", "a");
    bool busy = false;
    std::error_code ec;
    platform::FolderLock other = platform::FolderLock::try_lock(folder.path(), busy, ec);
    ASSERT_TRUE(other.held());
    StopOn stop(VellakoProcessor::WAITING_NOTICE);
    VellakoProcessor processor(stop.sink());
    processor.set_stop_flag(&stop.flag);
    // From a thread of its own: on Windows a thread does not wait for a lock that it holds.
    std::thread([&] { processor.process({utf8(folder.path())}); }).join();

    EXPECT_EQ(stop.last(3), (std::vector<std::string>{"✅ Успешно отсортировано: 0 файлов",
                                                      VellakoProcessor::STOPPED_NOTICE, kRule}));
    EXPECT_TRUE(fs::exists(folder / "a.txt"));
    EXPECT_EQ(processor.stats.uncounted_failures, 0); // a stop is no failure
}

TEST(Stop, RestoreStopsBetweenFilesAndTheRestStaysInTheArchiveFolder) {
    TempDir folder;
    for (int i = 0; i < 3; ++i) {
        write_file(folder / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    VellakoProcessor().process({utf8(folder.path())});
    StopOn stop("↩️ ");
    VellakoProcessor processor(stop.sink());
    processor.set_stop_flag(&stop.flag);
    processor.restore({utf8(folder.path())});

    EXPECT_EQ(stop.log.count_prefix("↩️ "), 1);
    EXPECT_EQ(stop.last(3), (std::vector<std::string>{"✅ Возвращено: 1 файлов",
                                                      VellakoProcessor::STOPPED_NOTICE, kRule}));
    EXPECT_EQ(names_in(folder / "Архив/Документы").size(), 2u);
    EXPECT_EQ(files_below(folder.path()).size(), 3u);
}

// What the window does as it ends the program in the middle of a job, in a child process, as
// the registry stays closed from then on: the temporary being written is gone once the
// program is (on Windows, a file still open goes when it is closed), and none can be made.
TEST(Stop, TemporariesBeingWrittenGoWhenTheProgramEnds) {
    TempDir folder;
    EXPECT_EXIT(
        {
            staged::Staged<ZipWriter> archive(folder.path());
            const bool written = fs::exists(archive.path());
            staged::discard_all_live();
            bool refused = false;
            try {
                staged::Staged<ZipWriter> late(folder.path());
            } catch (const std::system_error&) {
                refused = true;
            }
            std::_Exit(written && refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(staged::temporaries_in(folder.path()).empty());
}

} // namespace
