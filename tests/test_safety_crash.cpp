// Sudden death: a whole run with archiving is killed with SIGKILL at moments spread over
// its duration. Whatever the moment, every original content must still be under the
// folder, loose or inside a ZIP that reads back with correct CRCs, and a run to completion
// afterwards must finish the job without losing anything.
#include "config.h"
#include "logic.h"
#include "safety_support.h"
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 300;
constexpr int kTrials = 20;    // over the whole run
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

// Starts the victim on `folder`; with `timings_to` it reports its timings into that file.
pid_t start_victim(const fs::path& folder, const fs::path& timings_to = {}) {
    std::string program = VELLAKO_CRASH_VICTIM;
    std::string flag = "--timings";
    std::string argument = folder.string();
    std::vector<char*> argv = {program.data()};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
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
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SuddenDeath,
                         ::testing::Values(Layout{"SameFileSystem", false},
                                           Layout{"ArchiveRootOnAnotherFileSystem", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
