// Progress reported apart from the log: the figures of each step, the reporter's pace, and
// the words the window and the terminal make of them.
#include "logic.h"
#include "parallel_deflate.h"
#include "progress_text.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>

using namespace testing_support;
using progress::Report;
using progress::Step;

namespace {

// Everything the sink got, in order; the reporter calls it from its own thread.
struct Reports {
    std::mutex mutex;
    std::vector<Report> all;
    progress::Sink sink() {
        return [this](const Report& report) {
            std::lock_guard lock(mutex);
            all.push_back(report);
        };
    }
    // The reports of each step, in order: a new step starts where the folder or the kind
    // changes, or the total does.
    std::vector<std::vector<Report>> steps() {
        std::vector<std::vector<Report>> result;
        for (const auto& r : all) {
            if (result.empty() || result.back().back().folder != r.folder ||
                result.back().back().step != r.step || result.back().back().total != r.total) {
                result.emplace_back();
            }
            result.back().push_back(r);
        }
        return result;
    }
};

void expect_never_back_and_reaches_total(const std::vector<Report>& step) {
    ASSERT_FALSE(step.empty());
    for (std::size_t i = 1; i < step.size(); ++i) {
        EXPECT_GE(step[i].done, step[i - 1].done);
        EXPECT_GE(step[i].elapsed, step[i - 1].elapsed);
    }
    for (const auto& r : step) {
        EXPECT_LE(r.done, r.total);
    }
    EXPECT_EQ(step.back().done, step.back().total);
}

// Text that deflates as prose does, so the pool spends time on it.
std::string prose(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        s += "слово" + std::to_string(random() % 5000) + (random() % 9 == 0 ? "\n" : " ");
    }
    s.resize(size);
    return s;
}

// One folder to sort and archive: `count` small files, old ones among them over two months
// and two categories, and, when `large` is given, one old file of that many bytes. Returns
// the bytes of the old files.
std::uint64_t make_fixture(const fs::path& dir, int count, std::size_t large) {
    fs::create_directories(dir);
    const auto march = local_time_point(2024, 3, 5);
    const auto april = local_time_point(2024, 4, 5);
    std::uint64_t old = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path file = dir / ("file " + std::to_string(i) + (i % 3 ? ".txt" : ".jpg"));
        const std::size_t size = 100 + static_cast<std::size_t>(i) * 37;
        write_file(file, prose(size, static_cast<unsigned>(i)));
        if (i % 2 == 0) {
            set_mtime(file, i % 4 == 0 ? march : april);
            old += size;
        }
    }
    if (large > 0) {
        write_file(dir / u8path("видео.txt"), prose(large, 1));
        set_mtime(dir / u8path("видео.txt"), march);
        old += large;
    }
    return old;
}

std::vector<std::string> lines_with(const std::vector<std::string>& lines, const fs::path& dir) {
    std::vector<std::string> result;
    const std::string path = utf8(dir);
    for (std::string line : lines) {
        for (auto at = line.find(path); at != std::string::npos; at = line.find(path)) {
            line.replace(at, path.size(), "<dir>");
        }
        result.push_back(line);
    }
    return result;
}

struct RunCase {
    const char* name;
    VellakoProcessor::Mode mode;
    int files;
    std::size_t large;
};

class StepProgress : public testing::TestWithParam<RunCase> {};

// The run reports a sorting step and a packing step for each category with old files; each
// goes forward only and ends at its total. The log is the same as without a sink.
TEST_P(StepProgress, NeverGoesBackAndReachesItsTotal) {
    const RunCase& c = GetParam();
    TempDir with_sink;
    TempDir without;
    const std::uint64_t old = make_fixture(with_sink / "d", c.files, c.large);
    make_fixture(without / "d", c.files, c.large);

    LogLines log;
    Reports reports;
    {
        VellakoProcessor processor(log.sink(), c.mode);
        processor.set_progress_sink(reports.sink());
        processor.process({utf8(with_sink / "d")}, true);
    }
    LogLines plain_log;
    {
        VellakoProcessor processor(plain_log.sink(), c.mode);
        processor.process({utf8(without / "d")}, true);
    }
    EXPECT_EQ(lines_with(log.lines, with_sink.path()), lines_with(plain_log.lines, without.path()));

    const auto steps = reports.steps();
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0][0].step, Step::sorting);
    EXPECT_EQ(steps[0][0].folder, utf8(with_sink / "d"));
    EXPECT_EQ(steps[0][0].total, static_cast<std::uint64_t>(c.files + (c.large > 0)));
    std::uint64_t packed = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step[0].folder);
        expect_never_back_and_reaches_total(step);
        if (step[0].step == Step::packing) {
            packed += step[0].total;
        }
    }
    EXPECT_EQ(steps[1][0].step, Step::packing);
    EXPECT_EQ(packed, old); // a preview counts the files where they would be
}

// The large file exceeds what the pool holds in flight (2 blocks a thread and 2 more), so it
// is compressed while it is still being read.
const std::size_t kLargerThanPool =
    (2 * parallel_deflate::thread_count() + 6) * parallel_deflate::kBlockSize;

INSTANTIATE_TEST_SUITE_P(
    Runs, StepProgress,
    testing::Values(RunCase{"SortAndArchive", VellakoProcessor::Mode::run, 500, 0},
                    RunCase{"FileLargerThanPool", VellakoProcessor::Mode::run, 6, kLargerThanPool},
                    RunCase{"Preview", VellakoProcessor::Mode::preview, 500, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class RestoreProgress : public testing::TestWithParam<VellakoProcessor::Mode> {};

// A restore reports two steps for the folder, as a run does: the loose files moved back,
// counted as files, then the archives' entries, a large one among them, in their bytes. The
// log is the same as without a sink.
TEST_P(RestoreProgress, CountsTheLooseFilesThenTheBytesOfTheEntries) {
    TempDir with_sink;
    TempDir without;
    std::uint64_t old = 0; // the bytes of the files packed
    int loose = 0;
    for (const TempDir* dir : {&with_sink, &without}) {
        old = make_fixture(*dir / "d", 300, 3 * parallel_deflate::kBlockSize);
        VellakoProcessor processor;
        processor.process({utf8(*dir / "d")}, true);
        loose = processor.stats.sorted - processor.stats.archived;
        ASSERT_GT(loose, 0);
    }

    LogLines log;
    Reports reports;
    {
        VellakoProcessor processor(log.sink(), GetParam());
        processor.set_progress_sink(reports.sink());
        processor.restore({utf8(with_sink / "d")});
        EXPECT_EQ(processor.stats.restored, 301);
    }
    LogLines plain_log;
    {
        VellakoProcessor processor(plain_log.sink(), GetParam());
        processor.restore({utf8(without / "d")});
    }
    EXPECT_EQ(lines_with(log.lines, with_sink.path()), lines_with(plain_log.lines, without.path()));

    const auto steps = reports.steps();
    ASSERT_EQ(steps.size(), 2u);
    for (const auto& step : steps) {
        EXPECT_EQ(step[0].folder, utf8(with_sink / "d"));
        expect_never_back_and_reaches_total(step);
    }
    EXPECT_EQ(steps[0][0].step, Step::restoring);
    EXPECT_EQ(steps[0][0].total, static_cast<std::uint64_t>(loose));
    EXPECT_EQ(steps[1][0].step, Step::unpacking);
    EXPECT_EQ(steps[1][0].total, old);
}

INSTANTIATE_TEST_SUITE_P(Restores, RestoreProgress,
                         testing::Values(VellakoProcessor::Mode::run,
                                         VellakoProcessor::Mode::preview),
                         [](const auto& info) {
                             return info.param == VellakoProcessor::Mode::run ? "Run" : "Preview";
                         });

// One file of text on one compressing thread takes long enough to see the figure move
// while that single file is packed, from the bytes the pool has finished.
TEST(PackingProgress, MovesWithinOneLargeFile) {
    parallel_deflate::set_thread_limit(1);
    TempDir dir;
    const fs::path category = dir / "Архив" / u8path("Документы");
    fs::create_directories(category);
    const std::size_t size = 48 * parallel_deflate::kBlockSize;
    write_file(category / u8path("большой.txt"), prose(size, 7));
    set_mtime(category / u8path("большой.txt"), local_time_point(2024, 3, 5));
    Reports reports;
    {
        VellakoProcessor processor;
        processor.set_progress_sink(reports.sink());
        EXPECT_TRUE(processor.archive_old_files(utf8(dir.path())));
        EXPECT_EQ(processor.stats.archived, 1);
    }
    parallel_deflate::set_thread_limit(0);
    const auto steps = reports.steps();
    ASSERT_EQ(steps.size(), 1u);
    expect_never_back_and_reaches_total(steps[0]);
    EXPECT_EQ(steps[0][0].total, size);
    const bool midway = std::any_of(steps[0].begin(), steps[0].end(),
                                    [&](const Report& r) { return r.done > 0 && r.done < size; });
    EXPECT_TRUE(midway) << steps[0].size() << " reports";
}

// About ten a second, the first soon after the step begins, the last at its end.
TEST(ProgressReporter, PacesItsReports) {
    Reports reports;
    {
        progress::Reporter reporter;
        reporter.set_sink(reports.sink());
        const auto start = std::chrono::steady_clock::now();
        progress::StepScope step(reporter, Step::sorting, "папка", 1000);
        for (int i = 0; i < 1000; ++i) {
            reporter.advance();
            std::this_thread::sleep_for(std::chrono::microseconds(1200));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard lock(reports.mutex);
        ASSERT_FALSE(reports.all.empty());
        EXPECT_LE(reports.all.front().elapsed, std::chrono::milliseconds(500));
        EXPECT_LE(static_cast<double>(reports.all.size()), seconds * 10 + 1);
    }
    ASSERT_EQ(reports.steps().size(), 1u);
    expect_never_back_and_reaches_total(reports.all);
    EXPECT_EQ(reports.all.back().done, 1000u);

    // No sink: nothing is started and nothing is called.
    progress::Reporter silent;
    silent.begin(Step::packing, "x", 10);
    silent.advance();
    silent.end();
}

TEST(ProgressText, RussianNumbersUnitsAndTimeLeft) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    struct Case {
        Report report;
        const char* window;
        const char* terminal;
    };
    const std::vector<Case> cases = {
        {{Step::sorting, "", 1200, 4000, 2s},
         "Сортировка: 1 200 из 4 000 файлов",
         "Сортировка: 30% (1 200 из 4 000 файлов)"},
        {{Step::sorting, "", 0, 1, 0s},
         "Сортировка: 0 из 1 файла",
         "Сортировка: 0% (0 из 1 файла)"},
        {{Step::sorting, "", 11, 11, 0s},
         "Сортировка: 11 из 11 файлов",
         "Сортировка: 100% (11 из 11 файлов)"},
        {{Step::sorting, "", 7, 21, 0s},
         "Сортировка: 7 из 21 файла",
         "Сортировка: 33% (7 из 21 файла)"},
        {{Step::packing, "", 1288490188, 5798205849, 3s},
         "Архивирование: 1,2 из 5,4 ГБ",
         "Архивирование: 22% (1,2 из 5,4 ГБ)"},
        {{Step::packing, "", 37 * MiB, 512 * MiB, 1s},
         "Архивирование: 37 из 512 МБ",
         "Архивирование: 7% (37 из 512 МБ)"},
        {{Step::packing, "", 300, 900, 0s},
         "Архивирование: 300 из 900 Б",
         "Архивирование: 33% (300 из 900 Б)"},
        {{Step::packing, "", 1536, 3 * KiB, 0s},
         "Архивирование: 1,5 из 3,0 КБ",
         "Архивирование: 50% (1,5 из 3,0 КБ)"},
        {{Step::restoring, "", 120, 301, 1s},
         "Возврат: 120 из 301 файла",
         "Возврат: 39% (120 из 301 файла)"},
        {{Step::unpacking, "", 1288490188, 3650722202, 4s},
         "Возврат: 1,2 из 3,4 ГБ",
         "Возврат: 35% (1,2 из 3,4 ГБ)"},
        {{Step::packing, "", 0, 0, 0s},
         "Архивирование: 0 из 0 Б",
         "Архивирование: 100% (0 из 0 Б)"},
        {{Step::packing, "", 2000 * GiB, 3000 * GiB, 0s},
         "Архивирование: 2 000 из 3 000 ГБ",
         "Архивирование: 66% (2 000 из 3 000 ГБ)"},
        // The time left: from the pace so far, once 10 s have gone.
        {{Step::packing, "", 1 * GiB, 4 * GiB, 9s},
         "Архивирование: 1,0 из 4,0 ГБ",
         "Архивирование: 25% (1,0 из 4,0 ГБ)"},
        {{Step::packing, "", 1 * GiB, 4 * GiB, 40s},
         "Архивирование: 1,0 из 4,0 ГБ, осталось около 2 мин",
         "Архивирование: 25% (1,0 из 4,0 ГБ), осталось около 2 мин"},
        {{Step::sorting, "", 500, 1000, 12s},
         "Сортировка: 500 из 1 000 файлов, осталось около 10 с",
         "Сортировка: 50% (500 из 1 000 файлов), осталось около 10 с"},
        {{Step::sorting, "", 100, 1000, 600s},
         "Сортировка: 100 из 1 000 файлов, осталось около 1 ч 30 мин",
         "Сортировка: 10% (100 из 1 000 файлов), осталось около 1 ч 30 мин"},
        {{Step::sorting, "", 0, 1000, 60s},
         "Сортировка: 0 из 1 000 файлов",
         "Сортировка: 0% (0 из 1 000 файлов)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        EXPECT_EQ(progress_text::window_text(c.report), c.window);
        EXPECT_EQ(progress_text::terminal_text(c.report), c.terminal);
    }
}

} // namespace
