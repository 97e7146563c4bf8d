// Sudden death: a whole run with archiving is killed with SIGKILL at moments spread over
// its duration. Whatever the moment, every original content must still be under the
// folder, loose or inside a ZIP that reads back with correct CRCs, and a run to completion
// afterwards must finish the job without losing anything or leaving anything torn. Kills
// in the middle of writing an archive or a copy, and the order in which the engine's writes
// reach the disk (traced with strace), have tests of their own.
#include "config.h"
#include "logic.h"
#include "safety_support.h"
#include "test_support.h"
#include "zip_reader.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 300;
constexpr int kTrials = 30;    // over the whole run
constexpr int kSortTrials = 8; // while sorting
constexpr std::uint64_t kDefaultSeed = 20240229;

std::uint64_t seed() {
    const char* text = std::getenv("VELLAKO_CRASH_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : kDefaultSeed;
}

struct Original {
    std::string relative; // where it lies, relative to the processed folder
    std::string content;
    std::chrono::system_clock::time_point mtime;
    bool old = false;
};

// About 300 files of random sizes (up to 1 MiB), half of them 40 to 140 days old across
// three months; a tenth already lie in their category folder under a name that one of the
// loose files also has, so the run has to number names.
std::vector<Original> make_originals(std::uint64_t seed) {
    static const std::vector<std::string> stems = {
        "отчёт",   "photo", "IMG_2041", "Договор", "song", "backup",    "заметки", "scan",
        "invoice", "видео", "setup",    "README",  "data", "Фото 2023", "draft",   "report"};
    static const std::vector<std::string> extensions = {
        ".jpg", ".JPG", ".png",  ".pdf", ".docx", ".txt", ".zip", ".tar.gz",
        ".mp4", ".mp3", ".flac", ".exe", ".ini",  "",     ".bin", ".Pdf"};
    std::mt19937_64 rng(seed);
    const VellakoProcessor naming;
    const auto now = std::chrono::system_clock::now();
    std::vector<Original> files;
    std::set<std::string> used;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = stems[rng() % stems.size()] + " " + std::to_string(i / 3) +
                                 extensions[rng() % extensions.size()];
        const int size_class = static_cast<int>(rng() % 40);
        const std::size_t size = size_class < 26   ? 64 + rng() % (16 << 10)
                                 : size_class < 39 ? (16 << 10) + rng() % (176 << 10)
                                                   : (192 << 10) + rng() % (832 << 10);
        Original file;
        file.content = random_content(rng, size, rng() % 2 == 0);
        file.old = i % 2 == 0;
        const double days = file.old ? 45.0 * (1 + i % 3) + (rng() % 8) - 4.0 : (rng() % 20) + 0.5;
        file.mtime = now - std::chrono::seconds(static_cast<long long>(days * 86400));
        const bool already_sorted = i % 10 == 3 && !files.empty();
        if (already_sorted) {
            // Takes the name of the loose file made just before it.
            const std::string taken = files.back().relative;
            file.relative = ARCHIVE_ROOT_NAME + "/" + naming.get_file_category(taken) + "/" + taken;
        } else {
            file.relative = used.count(name) ? name + " b" + std::to_string(i) : name;
        }
        used.insert(file.relative);
        files.push_back(std::move(file));
    }
    return files;
}

void write_fixture(const fs::path& dir, const std::vector<Original>& files) {
    fs::create_directories(dir);
    for (const auto& category : CATEGORIES) {
        fs::create_directories(dir / u8path(ARCHIVE_ROOT_NAME) / u8path(category.name));
    }
    for (const auto& file : files) {
        const auto path = dir / u8path(file.relative);
        write_file(path, file.content);
        set_mtime(path, file.mtime);
    }
}

// The folder lies on a tmpfs of its own: a kill loses nothing that the page cache holds,
// so a disk would only add the wait for its flushes. With `root_elsewhere` the archive root
// is a link into a second tmpfs, and every move takes the copy fallback.
struct Layout {
    const char* name;
    bool root_elsewhere;
};

class Trial {
  public:
    Trial(const std::vector<Original>& files, bool root_elsewhere) {
        fs::create_directories(folder());
        if (root_elsewhere) {
            other_.emplace(tmp_.path() / "other-fs", kVolumeSize);
            fs::create_directory_symlink(other_->path(), folder() / u8path(ARCHIVE_ROOT_NAME));
        }
        write_fixture(folder(), files);
    }
    fs::path folder() const { return volume_.path() / "folder"; }

  private:
    static constexpr std::uintmax_t kVolumeSize = std::uintmax_t{256} << 20;
    TempDir tmp_;
    TmpfsMount volume_{tmp_.path() / "volume", kVolumeSize};
    std::optional<TmpfsMount> other_;
};

// Starts the victim on `folder`; with `timings_to` it reports its timings into that file,
// with `restore` it restores the folder.
pid_t start_victim(const fs::path& folder, const fs::path& timings_to = {}, bool restore = false) {
    std::string program = VELLAKO_CRASH_VICTIM;
    std::string flag = "--timings";
    std::string restore_flag = "--restore";
    std::string argument = folder.string();
    std::vector<char*> argv = {program.data()};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (restore) {
        argv.push_back(restore_flag.data());
    }
    if (!timings_to.empty()) {
        argv.push_back(flag.data());
        ::posix_spawn_file_actions_addopen(&actions, 1, timings_to.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void expect_clean_exit(int status) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a run to completion failed or counted errors (status " << status << ")";
}

void run_to_completion(const fs::path& folder) {
    expect_clean_exit(wait_for(start_victim(folder)));
}

// Where to aim, in milliseconds from the victim's start: when sorting ends, when it ends.
struct Timings {
    double sorted = 0;
    double done = 0;
};

// One undisturbed run, timed from the spawn; checks that it does the whole job.
Timings calibrate(const std::vector<Original>& files, bool root_elsewhere);

void expect_nothing_lost(const fs::path& folder, const std::vector<Original>& files,
                         const std::string& when) {
    const FoundContents found = gather_contents(folder);
    std::unordered_map<std::size_t, int> needed;
    for (const auto& file : files) {
        ++needed[content_hash(file.content)];
    }
    int missing = 0;
    for (const auto& file : files) {
        const auto hash = content_hash(file.content);
        const int have = (found.loose.count(hash) ? found.loose.at(hash) : 0) +
                         (found.zipped.count(hash) ? found.zipped.at(hash) : 0);
        if (have < needed[hash]) {
            ADD_FAILURE() << when << ": content of " << file.relative << " is lost";
            ++missing;
        }
    }
    EXPECT_EQ(missing, 0) << when;
}

void expect_job_finished(const fs::path& folder, const std::vector<Original>& files) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.is_regular_file()) << "left loose: " << utf8(entry.path());
    }
    const FoundContents found = gather_contents(folder);
    for (const auto& file : files) {
        if (file.old) {
            EXPECT_TRUE(found.zipped.count(content_hash(file.content)))
                << "old file not in any readable archive: " << file.relative;
        }
    }
}

// The engine's temporaries: a file of this name is never the user's.
bool is_temporary(const fs::path& path) {
    return utf8(path.filename()).rfind(".vellako-", 0) == 0;
}

// After a completing run every file is an original's exact content or an archive that reads
// back whole: nothing cut short by a kill, and no temporary, is left under any name.
void expect_nothing_torn(const fs::path& folder, const std::set<std::size_t>& originals) {
    const auto options = fs::directory_options::follow_directory_symlink;
    for (const auto& entry : fs::recursive_directory_iterator(folder, options)) {
        if (!entry.is_regular_file() || entry.is_symlink()) {
            continue;
        }
        const std::string where = utf8(entry.path());
        EXPECT_FALSE(is_temporary(entry.path())) << "temporary left: " << where;
        if (originals.count(content_hash(read_file(entry.path())))) {
            continue;
        }
        try {
            read_zip(entry.path());
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << "neither an original nor a whole archive: " << where << " ("
                          << e.what() << ")";
        }
    }
}

int count_loose(const fs::path& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
}

Timings calibrate(const std::vector<Original>& files, bool root_elsewhere) {
    Trial trial(files, root_elsewhere);
    TempDir out;
    const auto start = Clock::now();
    expect_clean_exit(wait_for(start_victim(trial.folder(), out / "timings")));
    const double from_spawn =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Timings inside;
    std::FILE* in = std::fopen((out / "timings").c_str(), "r");
    const bool read =
        in != nullptr && std::fscanf(in, "sorted %lf done %lf", &inside.sorted, &inside.done) == 2;
    if (in != nullptr) {
        std::fclose(in);
    }
    EXPECT_TRUE(read) << "the victim reported no timings";
    expect_nothing_lost(trial.folder(), files, "undisturbed run");
    expect_job_finished(trial.folder(), files);
    // Start-up (exec, loading) comes before the victim's own clock starts.
    const double startup = from_spawn - inside.done;
    return {startup + inside.sorted, from_spawn};
}

// Moments to kill at: `count` spread evenly over [0, span), each at a random point of its
// own slice.
std::vector<double> spread(std::mt19937_64& rng, double span, int count) {
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<double> moments;
    for (int i = 0; i < count; ++i) {
        moments.push_back(span * (i + within(rng)) / count);
    }
    return moments;
}

class SuddenDeath : public ::testing::TestWithParam<Layout> {};

TEST_P(SuddenDeath, KillAtAnyMomentLosesNothingAndARerunFinishesTheJob) {
    const bool root_elsewhere = GetParam().root_elsewhere;
    const std::uint64_t run_seed = seed();
    std::printf("seed %llu (set VELLAKO_CRASH_SEED to repeat another)\n",
                static_cast<unsigned long long>(run_seed));
    const auto files = make_originals(run_seed);
    std::set<std::size_t> original_hashes;
    std::size_t total_bytes = 0;
    for (const auto& file : files) {
        original_hashes.insert(content_hash(file.content));
        total_bytes += file.content.size();
    }
    std::printf("%zu files, %.1f MiB\n", files.size(), total_bytes / 1048576.0);

    // The faster of two undisturbed runs: the first one pays for cold caches.
    Timings first = calibrate(files, root_elsewhere);
    Timings second = calibrate(files, root_elsewhere);
    const Timings span = first.done < second.done ? first : second;
    ASSERT_FALSE(HasFailure());

    // Sorting is short beside archiving, so it gets kills of its own.
    std::mt19937_64 rng(run_seed ^ 0x5bd1e995);
    std::vector<double> moments = spread(rng, span.sorted, kSortTrials);
    const auto whole = spread(rng, span.done, kTrials);
    moments.insert(moments.end(), whole.begin(), whole.end());
    std::printf("full run %.1f ms, sorting done at %.1f ms; %zu kills\n", span.done, span.sorted,
                moments.size());

    for (const double at_ms : moments) {
        SCOPED_TRACE("kill at " + std::to_string(at_ms) + " ms");
        Trial trial(files, root_elsewhere);
        const pid_t pid = start_victim(trial.folder());
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at_ms));
        ::kill(pid, SIGKILL);
        const bool killed = WIFSIGNALED(wait_for(pid));

        // Whatever is neither an original nor a whole archive was cut short by the kill: a
        // torn archive or a partial copy.
        const FoundContents found = gather_contents(trial.folder());
        int cut_short = -found.zips_read;
        for (const auto& [hash, count] : found.loose) {
            cut_short += original_hashes.count(hash) ? 0 : count;
        }
        std::printf("  kill at %7.1f ms: %-9s %3d files still loose, %2d archives whole, "
                    "%d file cut short\n",
                    at_ms, killed ? "killed," : "had ended", count_loose(trial.folder()),
                    found.zips_read, cut_short);
        expect_nothing_lost(trial.folder(), files, "after the kill");

        run_to_completion(trial.folder());
        expect_nothing_lost(trial.folder(), files, "after the rerun");
        expect_job_finished(trial.folder(), files);
        expect_nothing_torn(trial.folder(), original_hashes);
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SuddenDeath,
                         ::testing::Values(Layout{"SameFileSystem", false},
                                           Layout{"ArchiveRootOnAnotherFileSystem", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Killed during a restore -----------------------------------------------------------------

// The fixture put away by a whole run (sorted, the old files packed), restored by a victim
// killed at moments spread over an undisturbed restore. After the kill every content is
// still under the folder, loose or in an archive that reads back; after a restore to
// completion each original lies in the folder exactly once, with no archive, temporary or
// Архив left.
TEST(RestoreSuddenDeath, KillAtAnyMomentLosesNothingAndTheNextRestoreDoublesNothing) {
    const auto files = make_originals(seed());
    std::unordered_map<std::size_t, int> needed;
    for (const auto& file : files) {
        ++needed[content_hash(file.content)];
    }
    Trial put_away(files, false);
    run_to_completion(put_away.folder());
    ASSERT_FALSE(HasFailure());

    const auto restore_copy = [&](const fs::path& folder) {
        fs::copy(put_away.folder(), folder, fs::copy_options::recursive);
    };
    const auto restore_to_completion = [](const fs::path& folder) {
        expect_clean_exit(wait_for(start_victim(folder, {}, true)));
    };
    const auto expect_each_once = [&](const fs::path& folder) {
        std::unordered_map<std::size_t, int> loose;
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_TRUE(entry.is_regular_file()) << "left: " << utf8(entry.path());
            EXPECT_FALSE(is_temporary(entry.path())) << utf8(entry.path());
            ++loose[content_hash(read_file(entry.path()))];
        }
        EXPECT_EQ(loose, needed) << "an original is missing or doubled";
    };

    double span_ms = 0;
    {
        TempDir tmp;
        TmpfsMount volume{tmp.path() / "volume", std::uintmax_t{256} << 20};
        const fs::path folder = volume.path() / "folder";
        restore_copy(folder);
        const auto start = Clock::now();
        restore_to_completion(folder);
        span_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        expect_each_once(folder);
        ASSERT_FALSE(HasFailure());
    }
    std::mt19937_64 rng(seed() ^ 0x2545f491);
    const auto moments = spread(rng, span_ms, kTrials);
    std::printf("undisturbed restore %.1f ms; %zu kills\n", span_ms, moments.size());
    for (const double at_ms : moments) {
        SCOPED_TRACE("kill at " + std::to_string(at_ms) + " ms");
        TempDir tmp;
        TmpfsMount volume{tmp.path() / "volume", std::uintmax_t{256} << 20};
        const fs::path folder = volume.path() / "folder";
        restore_copy(folder);
        const pid_t pid = start_victim(folder, {}, true);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at_ms));
        ::kill(pid, SIGKILL);
        const bool killed = WIFSIGNALED(wait_for(pid));
        std::printf("  kill at %7.1f ms: %-9s %3d files back\n", at_ms,
                    killed ? "killed," : "had ended", count_loose(folder));
        expect_nothing_lost(folder, files, "after the kill");
        restore_to_completion(folder);
        expect_each_once(folder);
        if (HasFailure()) {
            break;
        }
    }
}

// ---- Killed while writing one archive or one copy ------------------------------------------

// Watches the files written in `dir` from before the victim starts, so that no write is missed.
class WriteWatch {
  public:
    explicit WriteWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY) < 0) {
            throw std::runtime_error("inotify on " + utf8(dir));
        }
    }
    ~WriteWatch() { ::close(fd_); }
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Waits, at most 20 s, for the first write to one of the engine's temporaries.
    bool wait_for_temporary() {
        alignas(inotify_event) char buffer[4096];
        pollfd waiting{fd_, POLLIN, 0};
        while (::poll(&waiting, 1, 20000) > 0) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && is_temporary(event->name)) {
                    return true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

  private:
    int fd_;
};

// A folder on a tmpfs with the layout made, and with `root_elsewhere` the archive root on a
// second tmpfs.
class VictimFolder : public ::testing::Test {
  protected:
    void make_layout(bool root_elsewhere) {
        fs::create_directories(folder);
        if (root_elsewhere) {
            other.emplace(tmp.path() / "other-fs", kSize);
            fs::create_directory_symlink(other->path(), folder / u8path(ARCHIVE_ROOT_NAME));
        }
        VellakoProcessor setup;
        ASSERT_TRUE(setup.sort_files(utf8(folder)));
    }
    fs::path category(const std::string& name) const {
        return folder / u8path(ARCHIVE_ROOT_NAME) / u8path(name);
    }
    // Starts a run and kills it as soon as it writes to a temporary in `dir`.
    void kill_while_writing_in(const fs::path& dir) {
        WriteWatch watch(dir);
        const pid_t pid = start_victim(folder);
        const bool caught = watch.wait_for_temporary();
        ::kill(pid, SIGKILL);
        wait_for(pid);
        ASSERT_TRUE(caught) << "the run wrote no temporary in " << utf8(dir);
    }
    // The names in `dir` when the only temporary there is one of the engine's.
    std::set<std::string> names_but_one_temporary(const fs::path& dir) {
        std::set<std::string> names;
        int temporaries = 0;
        for (const auto& name : names_in(dir)) {
            if (is_temporary(name)) {
                ++temporaries;
            } else {
                names.insert(name);
            }
        }
        EXPECT_EQ(temporaries, 1) << "in " << utf8(dir);
        return names;
    }

    static constexpr std::uintmax_t kSize = std::uintmax_t{256} << 20;
    TempDir tmp;
    TmpfsMount volume{tmp.path() / "volume", kSize};
    fs::path folder = volume.path() / "folder";
    std::optional<TmpfsMount> other;
    std::mt19937_64 rng{41};
};

class KilledMidWrite : public VictimFolder {};
class DiskOrder : public VictimFolder {};

// A torn archive under a real name would stay for good, and the rerun would number its own.
TEST_F(KilledMidWrite, AnArchiveIsNeverTornUnderItsNameAndTheRerunTakesThatName) {
    make_layout(false);
    const fs::path docs = category("Документы");
    const std::string content = random_content(rng, 16 << 20, false);
    write_file(docs / "отчёт.pdf", content);
    set_mtime(docs / "отчёт.pdf", local_time_point(2024, 1, 15));

    kill_while_writing_in(docs);
    EXPECT_EQ(names_but_one_temporary(docs), std::set<std::string>{"отчёт.pdf"});

    run_to_completion(folder);
    EXPECT_EQ(names_in(docs), std::set<std::string>{"Январь 24.zip"});
    const ZipArchive zip = read_zip(docs / u8path("Январь 24.zip"));
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].data, content);
}

// A partial copy under the file's own name would push the real file to "фото(1).jpg".
TEST_F(KilledMidWrite, ACopyAcrossFileSystemsIsNeverPartialUnderItsName) {
    make_layout(true);
    const fs::path images = category("Изображения");
    const std::string content = random_content(rng, 64 << 20, false);
    write_file(folder / "фото.jpg", content);

    kill_while_writing_in(images);
    EXPECT_TRUE(names_but_one_temporary(images).empty());
    EXPECT_EQ(read_file(folder / "фото.jpg"), content);

    run_to_completion(folder);
    EXPECT_EQ(names_in(images), std::set<std::string>{"фото.jpg"});
    EXPECT_EQ(read_file(images / "фото.jpg"), content);
    EXPECT_FALSE(fs::exists(folder / "фото.jpg"));
}

// ---- Order on the disk -----------------------------------------------------------------------

// One successful call of a traced run, with the paths it names (canonical).
struct Call {
    std::string name;
    std::vector<fs::path> paths;
};

// strace -xx writes every byte of a string as \xHH.
std::string unescape(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
            bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// The strings between `open` and `close` in `args`, as paths.
std::vector<fs::path> paths_in(const std::string& args, char open, char close) {
    std::vector<fs::path> paths;
    for (std::size_t at = args.find(open); at != std::string::npos;) {
        const std::size_t end = args.find(close, at + 1);
        if (end == std::string::npos) {
            break;
        }
        paths.push_back(fs::weakly_canonical(u8path(unescape(args.substr(at + 1, end - at - 1)))));
        at = args.find(open, end + 1);
    }
    return paths;
}

// Successful calls of a trace written by `strace -f -qq -xx -y`. Each line begins with its
// thread's id; a call cut by another thread's comes as "name(args <unfinished ...>" and later
// "<... name resumed>rest", and is taken where it ended. fsync and fdatasync name their file
// by the descriptor's path in <>, the others by their quoted arguments.
std::vector<Call> read_trace(const fs::path& file) {
    std::vector<Call> calls;
    std::map<std::string, std::string> unfinished; // by thread
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const std::size_t digits = line.find_first_not_of("0123456789");
        const std::string thread = line.substr(0, digits);
        line.erase(0, line.find_first_not_of(' ', digits));
        if (const std::size_t cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
            unfinished[thread] = line.substr(0, cut);
            continue;
        }
        if (line.starts_with("<... ")) {
            const std::size_t resumed = line.find(" resumed>");
            if (resumed == std::string::npos || !unfinished.count(thread)) {
                continue;
            }
            // The rest is ")", padding and "= result".
            const std::size_t result = line.rfind("= ");
            if (result == std::string::npos) {
                continue;
            }
            line = unfinished[thread] + ") " + line.substr(result);
            unfinished.erase(thread);
        }
        const std::size_t open = line.find('(');
        const std::size_t result = line.rfind(") = ");
        if (open == std::string::npos || result == std::string::npos ||
            line.compare(result + 4, 2, "0") != 0) {
            continue;
        }
        Call call{line.substr(0, open), {}};
        const std::string args = line.substr(open + 1, result - open - 1);
        const bool by_descriptor = call.name == "fsync" || call.name == "fdatasync";
        call.paths = by_descriptor ? paths_in(args, '<', '>') : paths_in(args, '"', '"');
        calls.push_back(std::move(call));
    }
    return calls;
}

// Index of the first call from `from` on named `name` (one of several names when the list
// has more) whose last path is `path`; calls.size() when there is none.
std::size_t find_call(const std::vector<Call>& calls, std::size_t from,
                      const std::set<std::string>& names, const fs::path& path) {
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (names.count(calls[i].name) && !calls[i].paths.empty() &&
            calls[i].paths.back() == path) {
            return i;
        }
    }
    return calls.size();
}

// Runs the victim on `folder` under strace and returns its calls that touch files.
std::vector<Call> traced_run(const fs::path& folder, const fs::path& trace, bool restore = false) {
    const std::string calls = "trace=fsync,fdatasync,sync,syncfs,rename,renameat,renameat2,"
                              "link,linkat,unlink,unlinkat";
    const std::string victim = VELLAKO_CRASH_VICTIM;
    // LeakSanitizer cannot run under ptrace; the sanitized build would fail the victim.
    std::vector<std::string> words = {
        "strace", "-f",  "-qq", "-xx", "-y",   "-E",  "ASAN_OPTIONS=detect_leaks=0",
        "-e",     calls, "-o",  trace, victim, folder};
    if (restore) {
        words.insert(words.end() - 1, "--restore");
    }
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "strace", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start strace (scripts/packages.txt lists it)");
    }
    expect_clean_exit(wait_for(pid));
    return read_trace(trace);
}

// For an archive and for a copy across file systems: the data is flushed, then renamed into
// its name, then its folder is flushed, and only then are the sources removed.
TEST_F(DiskOrder, DataIsFlushedThenRenamedThenItsFolderFlushedThenTheSourcesGo) {
    make_layout(true);
    const fs::path docs = category("Документы");
    for (const std::string name : {"a.txt", "b.txt"}) {
        write_file(docs / name, "old " + name);
        set_mtime(docs / name, local_time_point(2024, 1, 15));
    }
    write_file(folder / "скан.pdf", "scanned just now");
    const auto calls = traced_run(folder, tmp.path() / "trace");

    const fs::path real_docs = fs::canonical(docs);
    struct Expected {
        const char* what;
        fs::path placed;
        std::vector<fs::path> sources;
    };
    const std::vector<Expected> cases = {
        {"archive",
         real_docs / u8path("Январь 24.zip"),
         {real_docs / "a.txt", real_docs / "b.txt"}},
        {"copy", real_docs / u8path("скан.pdf"), {fs::canonical(folder) / u8path("скан.pdf")}},
    };
    const std::set<std::string> renames = {"rename", "renameat", "renameat2"};
    const std::set<std::string> removals = {"unlink", "unlinkat"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t renamed = find_call(calls, 0, renames, c.placed);
        ASSERT_LT(renamed, calls.size()) << "no rename into " << utf8(c.placed);
        const fs::path temporary = calls[renamed].paths.front();
        EXPECT_TRUE(is_temporary(temporary)) << utf8(temporary);
        EXPECT_EQ(temporary.parent_path(), real_docs);
        const std::size_t data_flushed = find_call(calls, 0, {"fsync", "fdatasync"}, temporary);
        EXPECT_LT(data_flushed, renamed) << "not flushed before the rename";
        const std::size_t folder_flushed = find_call(calls, renamed, {"fsync"}, real_docs);
        ASSERT_LT(folder_flushed, calls.size()) << "folder not flushed after the rename";
        for (const auto& source : c.sources) {
            const std::size_t removed = find_call(calls, 0, removals, source);
            EXPECT_LT(removed, calls.size()) << utf8(source) << " not removed";
            EXPECT_GT(removed, folder_flushed) << utf8(source) << " removed too early";
        }
    }
}

// A restore: each unpacked entry is flushed through its own descriptor before it is renamed
// into its name (a flush of the whole file system never reaches a FUSE disk), then the
// folder is flushed, and only then does the archive go. Enough entries for the flushes to
// be shared out among threads.
TEST_F(DiskOrder, RestoredEntriesAreFlushedThenRenamedThenTheFolderFlushedThenTheArchiveGoes) {
    make_layout(false);
    const fs::path docs = category("Документы");
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("файл " + std::to_string(i) + ".txt");
        write_file(docs / u8path(names.back()), "old " + names.back());
        set_mtime(docs / u8path(names.back()), local_time_point(2024, 1, 15));
    }
    run_to_completion(folder);
    ASSERT_TRUE(fs::exists(docs / u8path("Январь 24.zip")));
    const fs::path real_folder = fs::canonical(folder);
    const fs::path archive = fs::canonical(docs / u8path("Январь 24.zip"));
    const auto calls = traced_run(folder, tmp.path() / "trace", true);

    for (const auto& call : calls) {
        EXPECT_NE(call.name, "syncfs") << "a flush of the whole file system";
        EXPECT_NE(call.name, "sync") << "a flush of every file system";
    }
    const std::set<std::string> renames = {"rename", "renameat", "renameat2"};
    std::size_t last_rename = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::size_t renamed = find_call(calls, 0, renames, real_folder / u8path(name));
        ASSERT_LT(renamed, calls.size()) << "no rename into " << name;
        const fs::path temporary = calls[renamed].paths.front();
        EXPECT_TRUE(is_temporary(temporary)) << utf8(temporary);
        const std::size_t flushed = find_call(calls, 0, {"fsync", "fdatasync"}, temporary);
        EXPECT_LT(flushed, renamed) << "not flushed itself before the rename";
        last_rename = std::max(last_rename, renamed);
    }
    const std::size_t folder_flushed = find_call(calls, last_rename, {"fsync"}, real_folder);
    ASSERT_LT(folder_flushed, calls.size()) << "folder not flushed after the renames";
    const std::size_t removed = find_call(calls, 0, {"unlink", "unlinkat"}, archive);
    ASSERT_LT(removed, calls.size()) << "archive not removed";
    EXPECT_GT(removed, folder_flushed) << "archive removed too early";
}

} // namespace
