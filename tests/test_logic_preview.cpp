// A preview logs what the run over the same folders logs and leaves the folders exactly as
// they were: every case is previewed, checked untouched, then run for real and compared.
#include "logic.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <map>

using namespace testing_support;

namespace {

// Everything a change would show in: what each entry is, its bytes and its time, folders
// included (a folder's time moves with every entry made, renamed or removed in it).
struct Entry {
    fs::file_type type;
    std::string content;
    fs::file_time_type mtime;
    bool operator==(const Entry&) const = default;
};

std::map<std::string, Entry> snapshot(const fs::path& root) {
    std::map<std::string, Entry> tree;
    tree[""] = {fs::file_type::directory, "", fs::last_write_time(root)};
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const auto type = item.symlink_status().type();
        tree[utf8(item.path().lexically_relative(root))] = {
            type, type == fs::file_type::regular ? read_file(item.path()) : "",
            type == fs::file_type::symlink ? fs::file_time_type{} : item.last_write_time()};
    }
    return tree;
}

void put(const fs::path& file, std::chrono::system_clock::time_point when) {
    fs::create_directories(file.parent_path());
    write_file(file, "content of " + utf8(file.filename()));
    set_mtime(file, when);
}

// A time well in the past, so the folders' own times show any change made in them.
const auto kLongAgo = local_time_point(2024, 3, 5);

struct Case {
    const char* name;
    std::vector<std::string> folders; // under the fixture's root
    bool archiving;
    std::function<void(const TempDir&)> fixture;
};

const std::vector<Case> kCases = {
    {"sorting into taken names, a file named like a temporary sorted as the user's",
     {"d"},
     false,
     [](const TempDir& root) {
         for (const char* name :
              {"report.pdf", "photo.jpg", "notes", ".vellako-0123456789abcdef.tmp"}) {
             put(root / "d" / name, kLongAgo);
         }
         put(root / "d" / "Архив" / "Документы" / "report.pdf", kLongAgo);
         put(root / "d" / "Архив" / "Документы" / "report(1).pdf", kLongAgo);
         put(root / "d" / "Архив" / "Изображения" / "photo.jpg", kLongAgo);
     }},
    {"archiving two months beside a taken archive name, and a date the format cannot hold",
     {"d"},
     true,
     [](const TempDir& root) {
         const fs::path documents = root / "d" / "Архив" / "Документы";
         put(documents / "a.txt", local_time_point(2024, 3, 10));
         put(documents / "b.txt", local_time_point(2024, 5, 1));
         put(documents / "c.txt", local_time_point(2024, 3, 20));
         put(documents / "Март 24.zip", std::chrono::system_clock::now());
         put(root / "d" / "Архив" / "Прочее" / "old.bin", local_time_point(1975, 6, 1));
     }},
    {"a dead temporary in a category folder removed, every group failing",
     {"d"},
     true,
     [](const TempDir& root) {
         put(root / "d" / "Архив" / "Прочее" / ".vellako-0123456789abcdef.tmp", kLongAgo);
         put(root / "d" / "Архив" / "Прочее" / "old.bin", local_time_point(1975, 6, 1));
         put(root / "d" / "Архив" / "Документы" / "old.txt", local_time_point(1979, 6, 1));
     }},
    {"a file sorted, then archived under a name a file already has",
     {"d"},
     true,
     [](const TempDir& root) {
         put(root / "d" / "old.pdf", kLongAgo);
         put(root / "d" / "Архив" / "Документы" / "Март 24.zip", kLongAgo);
         set_mtime(root / "d" / "Архив" / "Документы" / "Март 24.zip",
                   std::chrono::system_clock::now());
     }},
    {"the same folder twice, the second pass finding what the first left",
     {"d", "d"},
     true,
     [](const TempDir& root) {
         put(root / "d" / "a.txt", std::chrono::system_clock::now());
         put(root / "d" / "old.jpg", kLongAgo);
     }},
    {"a missing folder between two, one with sub-folders only",
     {"d", "нет", "e"},
     true,
     [](const TempDir& root) {
         put(root / "d" / "song.mp3", kLongAgo);
         fs::create_directories(root / "e" / "sub" / "deeper");
         put(root / "e" / "sub" / "inside.txt", kLongAgo);
     }},
    {"a file where the archive folder should be",
     {"d", "e"},
     true,
     [](const TempDir& root) {
         put(root / "d" / "a.txt", kLongAgo);
         put(root / "d" / "Архив", kLongAgo);
         put(root / "e" / "b.txt", kLongAgo);
     }},
    {"a file already in its folder under a second name, another with the same bytes beside",
     {"d"},
     true,
     [](const TempDir& root) {
         const fs::path documents = root / "d" / "Архив" / "Документы";
         put(root / "d" / "old.pdf", kLongAgo);
         fs::create_directories(documents);
         fs::create_hard_link(root / "d" / "old.pdf", documents / "old.pdf");
         put(root / "d" / "same.txt", kLongAgo);
         put(documents / "same.txt", kLongAgo);
     }},
    {"an archive of this run sorted by a later folder of it",
     {"d", "d/Архив/Документы"},
     true,
     [](const TempDir& root) { put(root / "d" / "Архив" / "Документы" / "m.txt", kLongAgo); }},
};

struct Outcome {
    std::vector<std::string> lines;
    VellakoProcessor::Stats stats;
};

Outcome process(const TempDir& root, const Case& c, VellakoProcessor::Mode mode) {
    std::vector<std::string> folders;
    for (const auto& folder : c.folders) {
        folders.push_back(utf8(root / folder));
    }
    LogLines log;
    VellakoProcessor processor(log.sink(), mode);
    processor.process(folders, c.archiving);
    return {log.lines, processor.stats};
}

TEST(Preview, LogsWhatTheRunLogsAndChangesNothing) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.fixture(root);
        const auto before = snapshot(root.path());

        const Outcome preview = process(root, c, VellakoProcessor::Mode::preview);
        EXPECT_EQ(snapshot(root.path()), before);

        const Outcome run = process(root, c, VellakoProcessor::Mode::run);
        EXPECT_EQ(preview.lines, run.lines);
        EXPECT_EQ(preview.stats.sorted, run.stats.sorted);
        EXPECT_EQ(preview.stats.archived, run.stats.archived);
        EXPECT_EQ(preview.stats.errors, run.stats.errors);
        EXPECT_EQ(preview.stats.uncounted_failures, run.stats.uncounted_failures);
        EXPECT_NE(snapshot(root.path()), before) << "the case changes nothing, so shows nothing";
    }
}

} // namespace
