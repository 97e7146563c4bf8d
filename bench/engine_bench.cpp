// Benchmark driver for the engine. It builds deterministic fixtures and times the engine's
// steps on them, printing one line of key=value figures per run for scripts/bench.sh:
//
//   vellako_bench make-empty DIR N            N empty files with mixed extensions
//   vellako_bench make-text DIR N MIN MAX     N old text files of MIN..MAX bytes
//   vellako_bench make-mixed DIR TOTAL MIN MAX  old files of MIN..MAX bytes, TOTAL bytes,
//                                             half compressible text, half random bytes
//   vellako_bench sort DIR                    sort_files(DIR)
//   vellako_bench archive DIR                 archive_old_files(DIR)
//   vellako_bench sort-progress DIR, archive-progress DIR
//                                             the same with a progress sink that counts
//   vellako_bench scale N DIR                 N mixed files in DIR, then process({DIR}, true)
//   vellako_bench make-media DIR              video, music, text and PDF-like files beside
//                                             the photos already in DIR
//   vellako_bench peak-rss CMD ARGS...        runs CMD, then prints its peak_rss_kib (POSIX)
#include "logic.h"
#include "parallel_deflate.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <psapi.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// 2024-03-10 12:00:00 UTC: mid-month, so the month is March 2024 in every time zone.
constexpr std::int64_t kOldEpochSeconds = 1710072000;

// Extensions of every category plus some the table does not know, so that files spread over
// all six category folders.
constexpr std::array<std::string_view, 16> kExtensions = {
    ".jpg", ".png", ".pdf", ".docx", ".txt", ".xlsx", ".zip", ".7z",
    ".mp4", ".mkv", ".mp3", ".flac", ".exe", ".ini",  ".JPG", ""};

std::uint64_t peak_rss_kib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize / 1024;
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss); // KiB on Linux
#endif
}

// The fixture's data goes to the disk before the timed run, so that the engine's first
// fsync does not pay for writing what the fixture generator left in the page cache.
void flush_everything() {
#ifdef _WIN32
    // The figures are taken on Linux; a Windows run simply skips the flush.
#else
    ::sync();
#endif
}

fs::file_time_type old_time(std::int64_t offset_seconds) {
    const std::chrono::sys_seconds sys{std::chrono::seconds{kOldEpochSeconds + offset_seconds}};
    return std::chrono::file_clock::from_sys(sys);
}

// Every fourth name is Cyrillic, as on a Russian desktop.
std::string fixture_name(std::size_t i, std::string_view extension) {
    char number[16];
    std::snprintf(number, sizeof number, "%06zu", i);
    const std::string stem = (i % 4 == 0 ? "Документ_" : "file_") + std::string(number);
    return stem + std::string(extension);
}

// Text that deflates like prose: words drawn from a fixed vocabulary of made-up words.
class TextSource {
  public:
    explicit TextSource(std::mt19937_64& random) : random_(random) {
        std::uniform_int_distribution<int> length(2, 10);
        std::uniform_int_distribution<int> letter('a', 'z');
        for (auto& word : words_) {
            word.resize(static_cast<std::size_t>(length(random_)));
            for (auto& c : word) {
                c = static_cast<char>(letter(random_));
            }
        }
    }

    void fill(std::string& out, std::size_t size) {
        out.clear();
        std::uniform_int_distribution<std::size_t> pick(0, words_.size() - 1);
        std::size_t on_line = 0;
        while (out.size() < size) {
            const std::string& word = words_[pick(random_)];
            out += word;
            on_line += word.size() + 1;
            out += on_line > 72 ? '\n' : ' ';
            on_line = on_line > 72 ? 0 : on_line;
        }
        out.resize(size);
    }

  private:
    std::mt19937_64& random_;
    std::array<std::string, 400> words_;
};

void fill_random(std::mt19937_64& random, std::string& out, std::size_t size) {
    out.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
            out[i + k] = static_cast<char>(word >> (8 * k));
        }
    }
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + text::to_utf8(path));
    }
}

std::size_t parse_size(const char* s) {
    return static_cast<std::size_t>(std::strtoull(s, nullptr, 10));
}

// Counts the lines instead of showing them, so the figures are the engine's own.
struct CountingSink {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    void operator()(const std::string& line) {
        ++lines;
        bytes += line.size();
    }
};

struct Timed {
    double seconds = 0;
    CountingSink sink;
    std::uint64_t progress_reports = 0;
    VellakoProcessor::Stats stats;
};

template <typename Step> Timed time_step(Step step, bool with_progress = false) {
    Timed result;
    CountingSink* sink = &result.sink;
    VellakoProcessor processor([sink](const std::string& line) { (*sink)(line); });
    if (with_progress) {
        // Reports from a thread of the reporter's own have ended when the figure is read.
        processor.set_progress_sink(
            [&result](const progress::Report&) { ++result.progress_reports; });
    }
    const auto start = std::chrono::steady_clock::now();
    step(processor);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.stats = processor.stats;
    return result;
}

void report(const char* what, const Timed& t) {
    std::printf("%s seconds=%.6f peak_rss_kib=%llu sorted=%d archived=%d errors=%d "
                "log_lines=%llu progress_reports=%llu\n",
                what, t.seconds, static_cast<unsigned long long>(peak_rss_kib()), t.stats.sorted,
                t.stats.archived, t.stats.errors, static_cast<unsigned long long>(t.sink.lines),
                static_cast<unsigned long long>(t.progress_reports));
}

// ---- Fixtures ------------------------------------------------------------------------

void make_empty(const fs::path& dir, std::size_t count) {
    fs::create_directories(dir);
    for (std::size_t i = 0; i < count; ++i) {
        write_file(dir / text::to_path(fixture_name(i, kExtensions[i % kExtensions.size()])), {});
    }
}

void make_text(const fs::path& dir, std::size_t count, std::size_t min, std::size_t max) {
    fs::create_directories(dir);
    std::mt19937_64 random(42);
    TextSource source(random);
    std::uniform_int_distribution<std::size_t> size(min, max);
    std::string content;
    for (std::size_t i = 0; i < count; ++i) {
        source.fill(content, size(random));
        const fs::path path = dir / text::to_path(fixture_name(i, ".txt"));
        write_file(path, content);
        fs::last_write_time(path, old_time(static_cast<std::int64_t>(i)));
    }
}

// Alternates text and random files, always adding to the kind that has fewer bytes so far.
void make_mixed(const fs::path& dir, std::size_t total, std::size_t min, std::size_t max) {
    fs::create_directories(dir);
    std::mt19937_64 random(7);
    TextSource source(random);
    std::uniform_int_distribution<std::size_t> size(min, max);
    std::string content;
    std::size_t text_bytes = 0;
    std::size_t random_bytes = 0;
    for (std::size_t i = 0; text_bytes + random_bytes < total; ++i) {
        const std::size_t want = std::min(size(random), total - text_bytes - random_bytes);
        const bool as_text = text_bytes <= random_bytes;
        if (as_text) {
            source.fill(content, want);
            text_bytes += want;
        } else {
            fill_random(random, content, want);
            random_bytes += want;
        }
        const fs::path path = dir / text::to_path(fixture_name(i, as_text ? ".txt" : ".dat"));
        write_file(path, content);
        fs::last_write_time(path, old_time(static_cast<std::int64_t>(i)));
    }
}

// A fifth of the files are old, spread over three months; the rest are new.
void make_scale(const fs::path& dir, std::size_t count) {
    fs::create_directories(dir);
    std::mt19937_64 random(3);
    TextSource source(random);
    std::uniform_int_distribution<std::size_t> size(0, 2048);
    std::string content;
    constexpr std::int64_t kMonth = 31 * 24 * 3600;
    for (std::size_t i = 0; i < count; ++i) {
        source.fill(content, size(random));
        const fs::path path =
            dir / text::to_path(fixture_name(i, kExtensions[i % kExtensions.size()]));
        write_file(path, content);
        if (i % 5 == 0) {
            fs::last_write_time(path, old_time(-kMonth * static_cast<std::int64_t>(i / 5 % 3)));
        }
    }
}

// A Downloads folder. Video and music are random bytes under their names (their codecs
// leave nothing for Deflate either); the photos and ZIP archives come from scripts/bench.sh.
struct MediaFile {
    const char* name;
    std::size_t kib;
};

constexpr std::array<MediaFile, 10> kMediaRandom = {{
    {"VID_20240305_181544.mp4", 20 * 1024},
    {"Фильм (2023).mkv", 16 * 1024},
    {"Запись экрана.webm", 9 * 1024},
    {"Трек 01.mp3", 4300},
    {"Трек 02.mp3", 3700},
    {"Трек 03.mp3", 5100},
    {"Трек 04.mp3", 4600},
    {"voice message.ogg", 900},
    {"Альбом.flac", 7 * 1024},
    {"setup.exe", 3 * 1024},
}};

constexpr std::array<MediaFile, 8> kMediaText = {{
    {"notes.txt", 120},
    {"Отчёт за март.csv", 900},
    {"page.html", 350},
    {"export.json", 1400},
    {"README.md", 40},
    {"server.log", 1100},
    {"Список.txt", 15},
    {"config.ini", 4},
}};

constexpr std::array<const char*, 4> kMediaPdfs = {"Договор.pdf", "Счёт.pdf", "manual.pdf",
                                                   "Презентация.pdf"};

std::string deflated(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string pdf_object(std::size_t number, const std::string& dictionary,
                       const std::string& stream) {
    return std::to_string(number) + " 0 obj\n<< " + dictionary + " /Length " +
           std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream\nendobj\n";
}

// Like a PDF: per page a Deflate-compressed content stream and a plain font dictionary, a
// photo on the first page, and a plain cross-reference table at the end.
std::string pdf_like(TextSource& source, const std::vector<std::string>& photos, std::size_t pages,
                     std::size_t photo) {
    std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    std::string page_text;
    for (std::size_t page = 0; page < pages; ++page) {
        source.fill(page_text, 24 * 1024);
        offsets.push_back(pdf.size());
        pdf += pdf_object(offsets.size(), "/Filter /FlateDecode", deflated(page_text));
        offsets.push_back(pdf.size());
        pdf += std::to_string(offsets.size()) +
               " 0 obj\n<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans "
               "/FirstChar 32 /LastChar 255 /Encoding /WinAnsiEncoding >>\nendobj\n";
        if (page == 0 && !photos.empty()) {
            offsets.push_back(pdf.size());
            pdf += pdf_object(offsets.size(), "/Type /XObject /Subtype /Image /Filter /DCTDecode",
                              photos[photo % photos.size()]);
        }
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

std::vector<std::string> photos_in(const fs::path& dir) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".jpg") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> photos;
    for (const auto& path : paths) {
        photos.push_back(read_whole(path));
    }
    return photos;
}

void make_media(const fs::path& dir) {
    fs::create_directories(dir);
    std::mt19937_64 random(11);
    TextSource source(random);
    std::string content;
    for (const auto& file : kMediaRandom) {
        fill_random(random, content, file.kib * 1024);
        write_file(dir / text::to_path(file.name), content);
    }
    for (const auto& file : kMediaText) {
        source.fill(content, file.kib * 1024);
        write_file(dir / text::to_path(file.name), content);
    }
    const std::vector<std::string> photos = photos_in(dir);
    for (std::size_t i = 0; i < kMediaPdfs.size(); ++i) {
        write_file(dir / text::to_path(kMediaPdfs[i]), pdf_like(source, photos, 12 + 6 * i, i));
    }
}

#ifndef _WIN32
// The peak RSS of one command, from its own resource usage: the baselines' figure beside the
// engine's, at the cost of a fork.
int peak_rss(char** command) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(command[0], command);
        std::perror(command[0]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("cannot run " + std::string(command[0]));
    }
    std::printf("peak-rss peak_rss_kib=%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
#endif

int usage() {
    std::fprintf(stderr, "usage: vellako_bench make-empty DIR N | make-text DIR N MIN MAX | "
                         "make-mixed DIR TOTAL MIN MAX | make-media DIR | sort DIR | archive DIR | "
                         "archive-one-thread DIR | sort-progress DIR | archive-progress DIR | "
                         "scale N DIR | peak-rss CMD ARGS...\n");
    return 2;
}

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto is = [&](const char* command, std::size_t count) {
        return args.size() == count + 1 && args[0] == command;
    };
    if (is("make-empty", 2)) {
        make_empty(text::to_path(args[1]), parse_size(argv[3]));
    } else if (is("make-text", 4)) {
        make_text(text::to_path(args[1]), parse_size(argv[3]), parse_size(argv[4]),
                  parse_size(argv[5]));
    } else if (is("make-mixed", 4)) {
        make_mixed(text::to_path(args[1]), parse_size(argv[3]), parse_size(argv[4]),
                   parse_size(argv[5]));
    } else if (is("sort", 1)) {
        report("sort", time_step([&](VellakoProcessor& p) { p.sort_files(args[1]); }));
    } else if (is("archive", 1)) {
        report("archive", time_step([&](VellakoProcessor& p) { p.archive_old_files(args[1]); }));
    } else if (is("sort-progress", 1)) {
        report("sort", time_step([&](VellakoProcessor& p) { p.sort_files(args[1]); }, true));
    } else if (is("archive-progress", 1)) {
        report("archive",
               time_step([&](VellakoProcessor& p) { p.archive_old_files(args[1]); }, true));
    } else if (is("archive-one-thread", 1)) {
        // The same with a pool of one compressing thread: what the pool gains.
        parallel_deflate::set_thread_limit(1);
        report("archive", time_step([&](VellakoProcessor& p) { p.archive_old_files(args[1]); }));
    } else if (is("make-media", 1)) {
        make_media(text::to_path(args[1]));
#ifndef _WIN32
    } else if (args.size() >= 2 && args[0] == "peak-rss") {
        return peak_rss(argv + 2);
#endif
    } else if (is("scale", 2)) {
        make_scale(text::to_path(args[2]), parse_size(argv[2]));
        flush_everything();
        // The closing flush is timed too: deleting files that are on the disk leaves the file
        // system work (freeing and discarding blocks) that a short run would otherwise leave
        // for after its clock stops.
        report("scale", time_step([&](VellakoProcessor& p) {
                   p.process({args[2]}, true);
                   flush_everything();
               }));
    } else {
        return usage();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vellako_bench: %s\n", e.what());
        return 1;
    }
}
