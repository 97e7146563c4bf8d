#include "command_line.h"

#include "config.h"
#include "logic.h"
#include "text.h"

#include <chrono>
#include <exception>

#ifndef VELLAKO_VERSION
#error "VELLAKO_VERSION is set by the build"
#endif

namespace command_line {

namespace {

const char* const kSynopsis =
    "Использование: vellako-cli [--dry-run] [--archive | --restore] [ПАПКА...]";
// A schedule should not pile up behind a run that never ends, nor give up on one that is
// only packing a large month.
constexpr std::chrono::minutes kFolderWait{10};

// Built when asked for: the default folders are settings of another file, computed at start.
std::vector<std::string> help_lines() {
    return {
        kSynopsis,
        "Раскладывает файлы, лежащие прямо в каждой ПАПКЕ, по папкам категорий внутри папки",
        "\"Архив\" в ней же. Без ПАПОК обрабатывает Рабочий стол и Загрузки:",
        "  " + text::displayable(DEFAULT_DESKTOP()),
        "  " + text::displayable(DEFAULT_DOWNLOADS()),
        "",
        "  --archive    затем упаковать файлы старше " + std::to_string(ARCHIVE_AGE_DAYS) +
            " дней в архивы по месяцам",
        "  --restore    вернуть в ПАПКУ всё, что убрано в её \"Архив\": файлы папок категорий",
        "               и содержимое архивов Vellako (не вместе с --archive)",
        "  --dry-run    только показать, что было бы сделано, ничего не меняя",
        "  --no-progress",
        "               не показывать строку хода выполнения в терминале",
        "  -h, --help   показать эту справку",
        "  --version    показать версию",
        "  --           дальше только папки, даже если имя начинается с \"-\"",
        "",
        "Каждая строка журнала выводится в стандартный вывод. Если стандартный поток ошибок -",
        "терминал, в нём одной обновляемой строкой показывается ход выполнения.",
        "Код выхода: 0 - без ошибок, 1 - при обработке были ошибки, 2 - неверные аргументы.",
    };
}

Request refused(std::string error) {
    Request request;
    request.action = Request::Action::usage_error;
    request.error = std::move(error);
    return request;
}

int report_usage_error(const std::string& line, const LineWriter& err) {
    try {
        err(line);
        err(kSynopsis);
        err("Подробнее: vellako-cli --help");
    } catch (...) {
        // The status still tells it.
    }
    return EXIT_USAGE;
}

void report_failure(const std::string& error, const LineWriter& out, const LineWriter& err) {
    const std::string line = "❌ Критическая ошибка: " + error;
    try {
        out(line);
    } catch (...) {
        // Most often standard output itself is what failed.
        try {
            err(line);
        } catch (...) {
        }
    }
}

int process(const Request& request, const LineWriter& out, const LineWriter& err,
            const progress::Sink& progress) {
    const std::vector<std::string> directories =
        request.directories.empty()
            ? std::vector<std::string>{DEFAULT_DESKTOP(), DEFAULT_DOWNLOADS()}
            : request.directories;
    try {
        VellakoProcessor processor(out, request.dry_run ? VellakoProcessor::Mode::preview
                                                        : VellakoProcessor::Mode::run);
        processor.folder_wait.limit = kFolderWait;
        if (request.show_progress) {
            processor.set_progress_sink(progress);
        }
        if (request.restore) {
            processor.restore(directories);
        } else {
            processor.process(directories, request.enable_archiving);
        }
        if (request.dry_run) {
            out(VellakoProcessor::PREVIEW_NOTICE);
        }
        return processor.stats.any_failure() ? EXIT_FAILED : EXIT_CLEAN;
    } catch (const std::exception& e) {
        report_failure(text::error_message(e), out, err);
    } catch (...) {
        report_failure("неизвестная ошибка", out, err);
    }
    return EXIT_FAILED;
}

} // namespace

Request parse_arguments(const std::vector<std::string>& arguments) {
    Request request;
    bool options_end = false;
    for (const auto& argument : arguments) {
        if (argument.empty()) {
            return refused("Указан пустой путь к папке");
        }
        if (options_end || argument[0] != '-') {
            request.directories.push_back(argument);
        } else if (argument == "--") {
            options_end = true;
        } else if (argument == "--archive") {
            request.enable_archiving = true;
        } else if (argument == "--restore") {
            request.restore = true;
        } else if (argument == "--dry-run") {
            request.dry_run = true;
        } else if (argument == "--no-progress") {
            request.show_progress = false;
        } else if (argument == "--help" || argument == "-h") {
            request.action = Request::Action::help;
            return request;
        } else if (argument == "--version") {
            request.action = Request::Action::version;
            return request;
        } else {
            return refused("Неизвестный параметр: " + text::displayable(argument));
        }
    }
    if (request.restore && request.enable_archiving) {
        return refused("--restore и --archive нельзя указывать вместе");
    }
    return request;
}

int run(const std::vector<std::string>& arguments, const LineWriter& out, const LineWriter& err,
        const progress::Sink& progress) {
    const Request request = parse_arguments(arguments);
    try {
        switch (request.action) {
        case Request::Action::usage_error:
            return report_usage_error("❌ " + request.error, err);
        case Request::Action::help:
            for (const auto& line : help_lines()) {
                out(line);
            }
            return EXIT_CLEAN;
        case Request::Action::version:
            out("vellako-cli " VELLAKO_VERSION);
            return EXIT_CLEAN;
        case Request::Action::run:
            break;
        }
    } catch (...) {
        return EXIT_FAILED; // the help or the version could not be written
    }
    // The default folders are never refused: they are kept away from the home as they are made.
    if (const auto refusal = VellakoProcessor::refusal(request.directories)) {
        return report_usage_error(*refusal, err);
    }
    return process(request, out, err, progress);
}

} // namespace command_line
