// Someone else changes the folder while a run is under way. The engine logs on the calling
// thread, so a sink that acts on a given line strikes at an exact point of the run; inside
// the packing of one archive, where no line is logged, inotify tells when a file is opened.
#include "config.h"
#include "logic.h"
#include "platform.h"
#include "safety_support.h"
#include "test_support.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace testing_support;

fs::path archive_root(const fs::path& folder) {
    return folder / u8path(ARCHIVE_ROOT_NAME);
}

// Sink that keeps every line and runs `strike` once, on the first line starting `trigger`.
struct Interference {
    Interference(std::string trigger, std::function<void()> strike)
        : trigger(std::move(trigger)), strike(std::move(strike)) {}

    std::string trigger;
    std::function<void()> strike;
    LogLines log;
    bool struck = false;

    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            log.lines.push_back(line);
            if (!struck && line.rfind(trigger, 0) == 0) {
                struck = true;
                strike();
            }
        };
    }
};

std::map<std::size_t, std::string> seed_files(const fs::path& dir,
                                              const std::vector<std::string>& names, bool old) {
    std::mt19937_64 rng(names.size());
    std::map<std::size_t, std::string> by_hash;
    for (const auto& name : names) {
        const std::string content = random_content(rng, 2000 + rng() % 5000, true);
        write_file(dir / u8path(name), content);
        if (old) {
            age_file(dir / u8path(name), 70);
        }
        by_hash[content_hash(content)] = name;
    }
    return by_hash;
}

void expect_all_found(const fs::path& where, const std::map<std::size_t, std::string>& files) {
    const auto found = gather_contents(where);
    for (const auto& [hash, name] : files) {
        EXPECT_TRUE(found.has(hash)) << "lost: " << name;
    }
}

// ---- Between the listing and the move ------------------------------------------------------

struct Swap {
    const char* name;
    bool root_elsewhere; // every move then copies
    bool fifo;           // a FIFO takes the file's place, else the file just goes
    const char* line;
};

class ChangedAfterListing : public ::testing::TestWithParam<Swap> {
  protected:
    TempDir tmp;
    std::optional<TmpfsMount> other;
};

TEST_P(ChangedAfterListing, ThatFileGetsItsLineAndTheOthersMove) {
    const Swap& swap = GetParam();
    const fs::path folder = tmp.path() / "folder";
    fs::create_directories(folder);
    if (swap.root_elsewhere) {
        other.emplace(tmp.path() / "other-fs", std::uintmax_t{16} << 20);
        fs::create_directory_symlink(other->path(), archive_root(folder));
    }
    std::vector<std::string> names = {"gone.txt"};
    for (int i = 0; i < 9; ++i) {
        names.push_back("file " + std::to_string(i) + ".txt");
    }
    auto files = seed_files(folder, names, false);
    Interference meddler{"📋 Найдено файлов", [&] {
                             fs::remove(folder / "gone.txt");
                             if (swap.fifo) {
                                 ASSERT_EQ(::mkfifo((folder / "gone.txt").c_str(), 0644), 0);
                             }
                         }};
    std::erase_if(files, [](const auto& f) { return f.second == "gone.txt"; });

    VellakoProcessor processor(meddler.sink());
    processor.process({utf8(folder)}, false);

    ASSERT_TRUE(meddler.struck);
    EXPECT_TRUE(meddler.log.contains(swap.line)) << ::testing::PrintToString(meddler.log.lines);
    EXPECT_EQ(processor.stats.sorted, 9);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_TRUE(meddler.log.contains("⚠️ Ошибок: 1"));
    expect_all_found(archive_root(folder), files);
    if (swap.fifo) {
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "gone.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, ChangedAfterListing,
    ::testing::Values(
        Swap{"DeletedSameFileSystem", false, false,
             "⚠️ Ошибка при обработке gone.txt: No such file or directory"},
        Swap{"DeletedRootElsewhere", true, false,
             "⚠️ Ошибка при обработке gone.txt: No such file or directory"},
        // The copy fallback must not open the FIFO in a way that blocks the run.
        Swap{"FifoInItsPlaceRootElsewhere", true, true,
             "⚠️ Ошибка при обработке gone.txt: Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Another run on the same folder ---------------------------------------------------

// The window and a scheduled run started together: neither may report the other's work as
// its failure, nor sweep the other's live temporary.
TEST(TwoRunsAtOnce, OnOneFolderBothEndClean) {
    TempDir folder;
    const auto old = local_time_point(2024, 8, 10);
    std::set<std::string> names;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "file " + std::to_string(i) + (i % 2 ? ".pdf" : ".jpg");
        write_file(folder / name, std::string(20000 + i, static_cast<char>('a' + i % 26)));
        set_mtime(folder / name, old);
        names.insert(name);
    }
    // Exit status: 1 for a failure, else 10 for a run that waited, 0 for one that did not.
    const auto start_run = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            bool waited = false;
            VellakoProcessor processor(
                [&](const std::string& line) { waited = waited || line.rfind("⏳", 0) == 0; });
            processor.process({utf8(folder.path())}, true);
            ::_exit(processor.stats.any_failure() ? 1 : waited ? 10 : 0);
        }
        return pid;
    };
    const auto status_of = [](pid_t pid) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const pid_t first = start_run();
    // The second starts once the first holds the folder, so that it finds it busy. (A try
    // here that the first meets may make it wait a moment too.)
    bool busy = false;
    for (int tries = 0; !busy && tries < 5000; ++tries) {
        std::error_code ec;
        platform::FolderLock::try_lock(folder.path(), busy, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t second = start_run();
    const int first_status = status_of(first);
    EXPECT_TRUE(first_status == 0 || first_status == 10) << first_status;
    EXPECT_EQ(status_of(second), busy ? 10 : 0);
    EXPECT_TRUE(busy) << "the first run was over before the second started";
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{ARCHIVE_ROOT_NAME});
    EXPECT_EQ(names_in(folder / "Архив" / "Изображения"), std::set<std::string>{"Август 24.zip"});
    EXPECT_EQ(names_in(folder / "Архив" / "Документы"), std::set<std::string>{"Август 24.zip"});
}

// ---- Between sorting and archiving ---------------------------------------------------------

struct Breakage {
    const char* name;
    void (*strike)(const fs::path& folder); // keeps what it moves away under `folder`
    const char* line;
    bool images_archived; // the category before the broken one still gets its archive
};

void category_becomes_file(const fs::path& folder) {
    const fs::path docs = archive_root(folder) / u8path("Документы");
    fs::rename(docs, folder / "documents kept");
    write_file(docs, "not a folder");
}

void root_becomes_file(const fs::path& folder) {
    fs::rename(archive_root(folder), folder / "root kept");
    write_file(archive_root(folder), "not a folder");
}

void root_goes(const fs::path& folder) {
    fs::rename(archive_root(folder), folder / "root kept");
}

class BrokenBeforeArchiving : public ::testing::TestWithParam<Breakage> {};

TEST_P(BrokenBeforeArchiving, ThatFolderGetsItsLineAndTheNextFolderIsArchived) {
    const Breakage& breakage = GetParam();
    TempDir first, second;
    const auto first_files =
        seed_files(first.path(), {"photo.jpg", "letter.docx", "song.mp3"}, true);
    const auto second_files = seed_files(second.path(), {"scan.png", "memo.pdf"}, true);
    Interference meddler{"✅ Сортировка завершена", [&] { breakage.strike(first.path()); }};

    VellakoProcessor processor(meddler.sink());
    processor.process({utf8(first.path()), utf8(second.path())}, true);

    const auto& lines = meddler.log.lines;
    EXPECT_EQ(meddler.log.count_prefix(breakage.line), 1) << ::testing::PrintToString(lines);
    // One archive line for the second folder's images, one more when the first folder's
    // images were archived before the breakage stopped it.
    EXPECT_EQ(meddler.log.count_prefix("🗜️ Изображения/"),
              breakage.images_archived ? 2 : 1)
        << ::testing::PrintToString(lines);
    // The second folder is archived as if nothing had happened.
    EXPECT_TRUE(names_in(second.path()) == std::set<std::string>{ARCHIVE_ROOT_NAME});
    int second_archives = 0;
    for (const auto& category : {"Изображения", "Документы"}) {
        for (const auto& name : names_in(archive_root(second.path()) / u8path(category))) {
            second_archives += name.ends_with(".zip") ? 1 : 0;
        }
    }
    EXPECT_EQ(second_archives, 2);
    EXPECT_EQ(processor.stats.errors, 0);
    expect_all_found(first.path(), first_files);
    expect_all_found(second.path(), second_files);
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, BrokenBeforeArchiving,
    ::testing::Values(
        Breakage{"CategoryFolderBecomesAFile", category_becomes_file,
                 "❌ Критическая ошибка при архивировании: Not a directory", true},
        // Its category folders then test as absent, so there is nothing to archive.
        Breakage{
            "ArchiveRootBecomesAFile", root_becomes_file,
            "ℹ️ Старых файлов для архивирования не найдено",
            false},
        Breakage{
            "ArchiveRootGoes", root_goes,
            "ℹ️ Папка Архив не найдена, архивирование пропущено",
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- While archiving -----------------------------------------------------------------------

// Watches `dir` on a thread of its own and runs `act` once, with the name of the first of
// `names` that gets an event of `mask` (IN_OPEN: the packer opened it; IN_CLOSE_NOWRITE: it
// has read it to the end). Only the packer opens the files of a category folder meanwhile.
class OnFirstFileEvent {
  public:
    OnFirstFileEvent(const fs::path& dir, std::uint32_t mask, std::set<std::string> names,
                     std::function<void(const std::string&)> act)
        : fd_(::inotify_init1(IN_CLOEXEC)), names_(std::move(names)), act_(std::move(act)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
            throw std::runtime_error("inotify");
        }
        watcher_ = std::thread([this] { watch(); });
    }
    ~OnFirstFileEvent() {
        watcher_.join();
        ::close(fd_);
    }
    const std::string& acted_on() const { return name_; }

  private:
    void watch() {
        alignas(inotify_event) char buffer[4096];
        pollfd waiting{fd_, POLLIN, 0};
        while (name_.empty() && ::poll(&waiting, 1, 20000) > 0) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got && name_.empty();) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && names_.count(event->name)) {
                    name_ = event->name;
                    act_(name_);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    std::set<std::string> names_;
    std::function<void(const std::string&)> act_;
    std::string name_;
    std::thread watcher_;
};

// ---- While a move copies to another file system -------------------------------------------

// A writer appends to a log while it is being copied to the archive root on another disk: the
// source must stay with every line, and no copy may stay beside it.
TEST(AppendedWhileCopied, TheSourceStaysWholeAndTheCopyGoes) {
    TempDir tmp;
    const fs::path folder = tmp.path() / "folder";
    fs::create_directories(folder);
    TmpfsMount other(tmp.path() / "other-fs", std::uintmax_t{128} << 20);
    fs::create_directory_symlink(other.path(), archive_root(folder));
    std::mt19937_64 rng(5);
    const std::string content = random_content(rng, 32 << 20, false);
    write_file(folder / "service.log", content);
    const std::string appended = "line 1\nline 2\nline 3\nline 4\n";
    LogLines log;
    VellakoProcessor processor(log.sink());
    {
        OnFirstFileEvent writer(folder, IN_OPEN, {"service.log"}, [&](const std::string& name) {
            std::ofstream(folder / name, std::ios::binary | std::ios::app) << appended;
        });
        processor.sort_files(utf8(folder));
        ASSERT_FALSE(writer.acted_on().empty()) << "the move never opened the file";
    }

    EXPECT_TRUE(
        log.contains("⚠️ Файл заблокирован: service.log (пропущен)"))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(processor.stats.sorted, 0);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(read_file(folder / "service.log"), content + appended);
    for (const auto& entry : fs::recursive_directory_iterator(other.path())) {
        EXPECT_TRUE(entry.is_directory()) << "left: " << utf8(entry.path());
    }
}

// Two big old documents of one month, so that packing the second takes long after the
// first has been read.
struct PackingFixture {
    PackingFixture() {
        VellakoProcessor setup;
        setup.sort_files(utf8(tmp.path()));
        std::mt19937_64 rng(31);
        for (const auto& name : names) {
            contents[name] = random_content(rng, 8 << 20, false);
            write_file(docs / name, contents[name]);
            set_mtime(docs / name, local_time_point(2024, 3, 10));
        }
    }
    TempDir tmp;
    fs::path docs = archive_root(tmp.path()) / u8path("Документы");
    std::map<std::string, std::string> contents;
    std::set<std::string> names{"first.pdf", "second.pdf"};
};

struct Meddling {
    const char* name;
    void (*change)(const fs::path& file);
};

void append_a_byte(const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::app) << 'x';
}

void retouch(const fs::path& file) {
    set_mtime(file, local_time_point(2024, 3, 11));
}

void cut_short(const fs::path& file) {
    fs::resize_file(file, 1000);
}

class ChangedAfterPacking : public ::testing::TestWithParam<Meddling> {};

// Someone changes a file once it has been packed: the archive holds the old content, and the
// file, holding the new, must stay.
TEST_P(ChangedAfterPacking, TheChangedFileStaysAndTheOtherGoes) {
    PackingFixture fixture;
    LogLines log;
    VellakoProcessor processor(log.sink());
    std::string changed;
    {
        OnFirstFileEvent meddler(
            fixture.docs, IN_CLOSE_NOWRITE, fixture.names,
            [&](const std::string& name) { GetParam().change(fixture.docs / name); });
        processor.archive_old_files(utf8(fixture.tmp.path()));
        changed = meddler.acted_on();
    }
    ASSERT_FALSE(changed.empty()) << "the packer never read a file";
    const std::string other = changed == "first.pdf" ? "second.pdf" : "first.pdf";

    EXPECT_TRUE(log.contains("⚠️ Не удалось удалить " + changed +
                             ": файл изменился после упаковки, оставлен на месте"))
        << ::testing::PrintToString(log.lines);
    // The file that stays is not counted as archived: the archive holds an older content.
    EXPECT_TRUE(log.contains("🗜️ Документы/Март 24.zip: 1 файлов"));
    EXPECT_EQ(processor.stats.archived, 1);
    EXPECT_TRUE(fs::exists(fixture.docs / changed));
    EXPECT_FALSE(fs::exists(fixture.docs / other));
    const auto zip = read_zip(fixture.docs / u8path("Март 24.zip"));
    ASSERT_EQ(zip.entries.size(), 2u);
    for (const auto& entry : zip.entries) {
        EXPECT_EQ(entry.data, fixture.contents.at(entry.name)) << entry.name;
    }
}

// What `cp -p` and a rename over the original, `rsync -t` or `exiftool -P` do: a new file
// under the name, of the same size and time.
void replace_keeping_size_and_time(const fs::path& file) {
    const fs::path aside = file.parent_path() / "replacement.part";
    const auto mtime = fs::last_write_time(file);
    // Sparse, so that the replacement is in place long before the packer gets to deleting.
    write_file(aside, "");
    fs::resize_file(aside, fs::file_size(file));
    fs::last_write_time(aside, mtime);
    fs::rename(aside, file);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedAfterPacking,
    ::testing::Values(Meddling{"Grown", append_a_byte}, Meddling{"Retouched", retouch},
                      Meddling{"CutShort", cut_short},
                      Meddling{"ReplacedKeepingSizeAndTime", replace_keeping_size_and_time}),
    [](const auto& info) { return std::string(info.param.name); });

class ChangedWhilePacking : public ::testing::TestWithParam<Meddling> {};

// Someone changes a file while it is being read: its entry would be neither the old content
// nor the new, so the group fails and every file stays.
TEST_P(ChangedWhilePacking, TheGroupFailsAndEveryFileStays) {
    PackingFixture fixture;
    LogLines log;
    VellakoProcessor processor(log.sink());
    std::string changed;
    {
        OnFirstFileEvent meddler(
            fixture.docs, IN_OPEN, fixture.names,
            [&](const std::string& name) { GetParam().change(fixture.docs / name); });
        processor.archive_old_files(utf8(fixture.tmp.path()));
        changed = meddler.acted_on();
    }
    ASSERT_FALSE(changed.empty()) << "the packer never opened a file";

    EXPECT_EQ(log.count_prefix(
                  "⚠️ Ошибка при создании архива Март 24.zip: "),
              1)
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(processor.stats.errors, 1);
    EXPECT_EQ(processor.stats.archived, 0);
    for (const auto& [name, content] : fixture.contents) {
        ASSERT_TRUE(fs::exists(fixture.docs / name)) << name;
        if (name != changed) {
            EXPECT_EQ(read_file(fixture.docs / name), content) << name;
        }
    }
}

// A new time alone cannot be seen while reading; the size is what tells.
INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhilePacking,
                         ::testing::Values(Meddling{"Grown", append_a_byte},
                                           Meddling{"CutShort", cut_short}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO put in a packed file's place must fail that file at once, not block the run.
TEST(SwappedBeforePacking, AFifoInAFilesPlaceFailsWithoutBlocking) {
    TempDir tmp;
    const fs::path file = tmp / "notes.txt";
    write_file(file, "notes");
    FileStamp stamp;
    stamp.size = fs::file_size(file);
    stamp.mtime = fs::last_write_time(file);
    stamp.local = LocalDateTime{2024, 3, 10, 12, 0, 0};
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);

    ZipWriter zip(tmp / "Март 24.zip");
    EXPECT_THROW(zip.add_file(file, "notes.txt", stamp), std::system_error);
}

} // namespace
