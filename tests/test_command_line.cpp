// The command-line program driven in-process: what its arguments ask for, the lines it
// writes and the exit status it returns, on real folders.
#include "command_line.h"
#include "config.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace testing_support;
using command_line::Request;

namespace {

const std::string kRule(50, '=');

TEST(CommandLineArguments, OptionsFoldersAndRefusals) {
    using Action = Request::Action;
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        bool archive;
        std::vector<std::string> directories;
        bool dry_run = false;
        bool restore = false;
    };
    const std::vector<Case> cases = {
        {{}, Action::run, false, {}},
        {{"--archive"}, Action::run, true, {}},
        // Options anywhere; folders kept as written, duplicates and separators included.
        {{"a", "--archive", "б/", "a"}, Action::run, true, {"a", "б/", "a"}},
        {{"--", "--archive", "-x"}, Action::run, false, {"--archive", "-x"}},
        {{"a", "--dry-run", "--archive"}, Action::run, true, {"a"}, true},
        {{"--", "--dry-run"}, Action::run, false, {"--dry-run"}},
        {{"--restore", "a", "--dry-run"}, Action::run, false, {"a"}, true, true},
        {{"--restore", "--archive"}, Action::usage_error, false, {}},
        {{"--archive", "a", "--restore"}, Action::usage_error, false, {}},
        {{"--help", "--bogus"}, Action::help, false, {}},
        {{"-h"}, Action::help, false, {}},
        {{"a", "--version"}, Action::version, false, {"a"}},
        {{"--bogus", "--help"}, Action::usage_error, false, {}},
        {{"a", ""}, Action::usage_error, false, {}},
        {{"--", ""}, Action::usage_error, false, {}},
        {{"-"}, Action::usage_error, false, {}},
        {{"--archive=yes"}, Action::usage_error, false, {}},
        {{"-archive"}, Action::usage_error, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Request request = command_line::parse_arguments(c.arguments);
        EXPECT_EQ(request.action, c.action);
        if (c.action == Action::run) {
            EXPECT_EQ(request.enable_archiving, c.archive);
            EXPECT_EQ(request.directories, c.directories);
            EXPECT_EQ(request.dry_run, c.dry_run);
            EXPECT_EQ(request.restore, c.restore);
        }
        EXPECT_EQ(request.error.empty(), c.action != Action::usage_error);
    }
}

class CommandLineRun : public testing::Test {
  protected:
    int run(const std::vector<std::string>& arguments) {
        return command_line::run(arguments, out.sink(), err.sink());
    }
    std::string folder(const std::string& name) const { return utf8(dir / name); }
    fs::path category(const std::string& name, const std::string& category) const {
        return dir / name / u8path("Архив") / u8path(category);
    }

    TempDir dir;
    LogLines out;
    LogLines err;
};

TEST_F(CommandLineRun, WritesTheEngineLinesAndEndsCleanly) {
    fs::create_directory(dir / "Рабочий стол");
    write_file(dir / "Рабочий стол" / u8path("отчёт.pdf"), "pdf");
    const std::string given = folder("Рабочий стол") + "/"; // a trailing separator

    EXPECT_EQ(run({given}), command_line::EXIT_CLEAN);

    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             kRule,
                             "🚀 Запуск Vellako",
                             kRule,
                             "\n📁 Обработка: " + given,
                             "📂 Сканирование: " + given,
                             "📋 Найдено файлов: 1",
                             "📦 отчёт.pdf → Документы/",
                             "✅ Сортировка завершена: 1 файлов",
                             "\n" + kRule,
                             "✅ Успешно отсортировано: 1 файлов",
                             kRule,
                         }));
    EXPECT_TRUE(err.lines.empty());
    EXPECT_EQ(read_file(category("Рабочий стол", "Документы") / u8path("отчёт.pdf")), "pdf");
}

// Every kind of failure the engine reports, counted in the summary or not, fails the run,
// and the folders after it are still processed.
TEST_F(CommandLineRun, ExitStatusTellsWhetherAnythingFailed) {
    struct Case {
        const char* what;
        std::function<std::string()> make; // the folder to give
        std::vector<std::string> options;
        int status;
    };
    // A ZIP cannot hold a time before 1980: packing this file fails its group.
    const auto folder_with_ancient_file = [&](const std::string& name) {
        fs::create_directory(dir / name);
        write_file(dir / name / "ancient.txt", "1979");
        set_mtime(dir / name / "ancient.txt", local_time_point(1979, 6, 1));
        return folder(name);
    };
    const std::vector<Case> cases = {
        {"an empty folder",
         [&] {
             fs::create_directory(dir / "empty");
             return folder("empty");
         },
         {"--archive"},
         command_line::EXIT_CLEAN},
        {"a missing folder", [&] { return folder("нет такой"); }, {}, command_line::EXIT_FAILED},
        {"a file given as a folder",
         [&] {
             write_file(dir / "file.txt", "f");
             return folder("file.txt");
         },
         {},
         command_line::EXIT_FAILED},
        {"a folder whose archive folder is a file",
         [&] {
             fs::create_directory(dir / "blocked");
             write_file(dir / "blocked" / u8path("Архив"), "in the way");
             return folder("blocked");
         },
         {},
         command_line::EXIT_FAILED},
        {"a file too old for a ZIP, archiving off",
         [&] { return folder_with_ancient_file("off"); },
         {},
         command_line::EXIT_CLEAN},
        {"a file too old for a ZIP, archiving on",
         [&] { return folder_with_ancient_file("on"); },
         {"--archive"},
         command_line::EXIT_FAILED},
    };
    fs::create_directory(dir / "after");
    write_file(dir / "after" / "song.mp3", "mp3");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        out.lines.clear();
        std::vector<std::string> arguments = c.options;
        arguments.push_back(c.make());
        arguments.push_back(folder("after"));
        EXPECT_EQ(run(arguments), c.status);
        EXPECT_EQ(out.count_prefix("\n📁 Обработка: "), 2);
        EXPECT_EQ(out.lines.back(), kRule);
    }
    EXPECT_EQ(read_file(category("after", "Аудио") / "song.mp3"), "mp3");
}

TEST_F(CommandLineRun, TheSameFolderTwiceIsProcessedTwice) {
    fs::create_directory(dir / "d");
    write_file(dir / "d" / "a.txt", "a");
    EXPECT_EQ(run({folder("d"), folder("d")}), command_line::EXIT_CLEAN);
    EXPECT_EQ(out.count_prefix("📂 Сканирование: " + folder("d")), 2);
    EXPECT_TRUE(
        out.contains("ℹ️ Файлов для сортировки не найдено"));
}

TEST_F(CommandLineRun, ARefusedArgumentTouchesNothing) {
    write_file(dir / "a.txt", "a");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{folder(""), "--bogus"}, {folder(""), ""}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        out.lines.clear();
        err.lines.clear();
        EXPECT_EQ(run(arguments), command_line::EXIT_USAGE);
        EXPECT_TRUE(out.lines.empty());
        ASSERT_EQ(err.lines.size(), 3u);
        EXPECT_EQ(err.lines[0].rfind("❌ ", 0), 0u) << err.lines[0];
        EXPECT_EQ(err.lines[1],
                  "Использование: vellako-cli [--dry-run] [--archive | --restore] [ПАПКА...]");
    }
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.txt"});
}

// The home stands for every protected folder here: it is one on every platform, and the
// rule itself is tested with the engine.
TEST_F(CommandLineRun, AProtectedFolderIsRefusedBeforeAnyFolderIsProcessed) {
    fs::create_directory(dir / "d");
    write_file(dir / "d" / "a.txt", "a");
    const auto home = platform::home_directory();
    ASSERT_TRUE(home);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"--dry-run"}, {"--archive"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        out.lines.clear();
        err.lines.clear();
        std::vector<std::string> arguments = options;
        arguments.insert(arguments.end(), {folder("d"), *home});
        EXPECT_EQ(run(arguments), command_line::EXIT_USAGE);
        EXPECT_TRUE(out.lines.empty());
        ASSERT_EQ(err.lines.size(), 3u);
        EXPECT_EQ(err.lines[0], "❌ Эту папку упорядочивать нельзя: " + *home +
                                    " (в ней системные файлы или настройки программ)");
    }
    EXPECT_EQ(names_in(dir / "d"), std::set<std::string>{"a.txt"});
}

// The run's progress goes to the sink given, never into the lines; --no-progress stops it.
TEST_F(CommandLineRun, ProgressGoesToItsSinkUnlessTurnedOff) {
    EXPECT_TRUE(command_line::parse_arguments({"d"}).show_progress);
    EXPECT_FALSE(command_line::parse_arguments({"d", "--no-progress"}).show_progress);
    for (const bool turned_off : {false, true}) {
        SCOPED_TRACE(turned_off);
        const std::string name = turned_off ? "quiet" : "shown";
        fs::create_directory(dir / name);
        write_file(dir / name / "a.txt", "a");
        out.lines.clear();
        int reports = 0;
        std::vector<std::string> arguments = {folder(name)};
        if (turned_off) {
            arguments.push_back("--no-progress");
        }
        EXPECT_EQ(command_line::run(arguments, out.sink(), err.sink(),
                                    [&](const progress::Report&) { ++reports; }),
                  command_line::EXIT_CLEAN);
        EXPECT_EQ(reports > 0, !turned_off);
        EXPECT_EQ(out.count_prefix("📦 a.txt"), 1);
        EXPECT_TRUE(err.lines.empty());
    }
}

TEST_F(CommandLineRun, HelpAndVersionGoToStandardOutput) {
    EXPECT_EQ(run({"--help"}), command_line::EXIT_CLEAN);
    EXPECT_TRUE(out.contains("  " + DEFAULT_DESKTOP()));
    EXPECT_TRUE(out.contains("  " + DEFAULT_DOWNLOADS()));
    out.lines.clear();
    EXPECT_EQ(run({"--version"}), command_line::EXIT_CLEAN);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].rfind("vellako-cli 1.", 0), 0u) << out.lines[0];
    EXPECT_TRUE(err.lines.empty());
}

// Standard output gone (a closed pipe, a full disk): the run stops where it was, says so on
// standard error and fails.
TEST_F(CommandLineRun, AFailingOutputStopsTheRunAndIsReported) {
    fs::create_directory(dir / "d");
    for (int i = 0; i < 5; ++i) {
        write_file(dir / "d" / ("f" + std::to_string(i) + ".txt"), "x");
    }
    int written = 0;
    const auto failing = [&](const std::string&) {
        if (++written > 6) {
            throw std::runtime_error("вывод закрыт");
        }
    };
    EXPECT_EQ(command_line::run({folder("d")}, failing, err.sink()), command_line::EXIT_FAILED);
    EXPECT_EQ(err.lines, std::vector<std::string>{"❌ Критическая ошибка: вывод закрыт"});
    // The file whose line failed had been moved; nothing after it was.
    EXPECT_EQ(names_in(category("d", "Документы")).size(), 1u);
    EXPECT_EQ(names_in(dir / "d").size(), 5u); // four files and the archive folder
}

} // namespace

// --restore puts back what a run put away; with --dry-run it shows the same lines and
// changes nothing.
TEST_F(CommandLineRun, RestorePutsBackWhatARunPutAwayAndADryRunOnlyShowsIt) {
    fs::create_directory(dir / "d");
    write_file(dir / "d" / "report.pdf", "pdf");
    write_file(dir / "d" / "old.txt", "old");
    set_mtime(dir / "d" / "old.txt", local_time_point(2024, 3, 5, 10, 0, 3));
    ASSERT_EQ(run({"--archive", folder("d")}), command_line::EXIT_CLEAN);
    write_file(dir / "d" / "report.pdf", "a new one");

    out.lines.clear();
    EXPECT_EQ(run({"--restore", "--dry-run", folder("d")}), command_line::EXIT_CLEAN);
    const auto shown = out.lines;
    EXPECT_EQ(names_in(dir / "d"), (std::set<std::string>{"Архив", "report.pdf"}));

    out.lines.clear();
    EXPECT_EQ(run({"--restore", folder("d")}), command_line::EXIT_CLEAN);
    EXPECT_EQ(out.lines[1], "🚀 Возврат файлов Vellako");
    EXPECT_TRUE(out.contains("↩️ Документы/report.pdf → report(1).pdf"));
    EXPECT_TRUE(out.contains("↩️ Документы/Март 24.zip: old.txt → old.txt"));
    EXPECT_TRUE(out.contains("✅ Возвращено: 2 файлов"));
    EXPECT_EQ(out.lines.back(), kRule);
    ASSERT_EQ(shown.size(), out.lines.size() + 1);
    EXPECT_TRUE(std::equal(out.lines.begin(), out.lines.end(), shown.begin()));
    EXPECT_EQ(
        shown.back(),
        "ℹ️ Предварительный просмотр: ничего не изменено");
    EXPECT_EQ(names_in(dir / "d"),
              (std::set<std::string>{"old.txt", "report.pdf", "report(1).pdf"}));
    EXPECT_EQ(read_file(dir / "d" / "report(1).pdf"), "pdf");

    // A folder that is not there fails the restore as it fails a run; --archive with it is
    // refused before anything is touched.
    out.lines.clear();
    EXPECT_EQ(run({"--restore", folder("нет")}), command_line::EXIT_FAILED);
    err.lines.clear();
    EXPECT_EQ(run({"--restore", "--archive", folder("d")}), command_line::EXIT_USAGE);
    EXPECT_EQ(err.lines.at(0), "❌ --restore и --archive нельзя указывать вместе");
}
