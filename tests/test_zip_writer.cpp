#include "test_support.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <clocale>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

FileStamp stamp_of(const fs::path& path) {
    FileStamp stamp;
    stamp.size = fs::file_size(path);
    stamp.mtime = fs::last_write_time(path);
    stamp.local = to_local(stamp.mtime).value();
    return stamp;
}

class ZipWriterTest : public testing::Test {
  protected:
    fs::path make(const std::string& name, const std::string& content) {
        write_file(dir / name, content);
        return dir / name;
    }
    TempDir dir;
};

TEST_F(ZipWriterTest, WritesDeflateEntriesWithLocalTimesAndUtf8NamesFlagged) {
    const std::vector<std::string> names = {"plain.txt", "Отчёт за март.txt", "😀 smile.txt"};
    const std::string text(20000, 'a');
    {
        ZipWriter zip(dir / "out.zip");
        int hour = 9;
        for (const auto& name : names) {
            const fs::path file = make(name, text + name);
            set_mtime(file, local_time_point(2024, 3, 15, hour++, 30, 17));
            zip.add_file(file, name, stamp_of(file));
        }
        zip.close();
    }
    const ZipArchive zip = read_zip(dir / "out.zip");
    ASSERT_EQ(zip.entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ZipEntry& entry = zip.entries[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(entry.name, names[i]);
        EXPECT_EQ(entry.data, text + names[i]);
        EXPECT_EQ(entry.method, 8); // Deflate
        EXPECT_EQ((entry.flags & 0x0800) != 0, i != 0);
        EXPECT_EQ(entry.dos_date, dos_date(2024, 3, 15));
        EXPECT_EQ(entry.dos_time, dos_time(9 + static_cast<int>(i), 30, 16));
    }
    EXPECT_LT(fs::file_size(dir / "out.zip"), 3 * text.size() / 10);
}

// The window runs under the user's locale; names must come out the same under any of them.
TEST_F(ZipWriterTest, NamesAreUtf8WhateverTheLocale) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        const std::string previous = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, locale) == nullptr) {
            continue;
        }
        const fs::path file = make("Фото.txt", "x");
        const fs::path out = dir / (std::string(locale) + ".zip");
        {
            ZipWriter zip(out);
            zip.add_file(file, "Фото.txt", stamp_of(file));
            zip.close();
        }
        std::setlocale(LC_ALL, previous.c_str());
        const ZipArchive zip = read_zip(out);
        ASSERT_EQ(zip.entries.size(), 1u);
        EXPECT_EQ(zip.entries[0].name, "Фото.txt");
        EXPECT_NE(zip.entries[0].flags & 0x0800, 0);
    }
}

TEST_F(ZipWriterTest, NeverOpensAnExistingArchive) {
    make("taken.zip", "someone else's");
    try {
        ZipWriter zip(dir / "taken.zip");
        FAIL() << "an existing archive was opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(dir / "taken.zip"), "someone else's");
}

TEST_F(ZipWriterTest, RefusesTimesBeforeTheFormatCanHold) {
    const fs::path file = make("old.txt", "1979");
    set_mtime(file, local_time_point(1979, 12, 31, 23, 59, 58));
    ZipWriter zip(dir / "out.zip");
    EXPECT_THROW(zip.add_file(file, "old.txt", stamp_of(file)), std::runtime_error);
}

TEST_F(ZipWriterTest, RefusesAFileThatChangedSizeSinceItWasStamped) {
    const fs::path file = make("grows.txt", "short");
    const FileStamp stamp = stamp_of(file);
    write_file(file, "now a good deal longer");
    ZipWriter zip(dir / "out.zip");
    EXPECT_THROW(zip.add_file(file, "grows.txt", stamp), std::runtime_error);
}

TEST_F(ZipWriterTest, UsesZip64ForMoreThan65535Entries) {
    const fs::path file = make("tiny.txt", "x");
    const FileStamp stamp = stamp_of(file);
    constexpr int kEntries = 65536 + 10;
    {
        ZipWriter zip(dir / "many.zip");
        for (int i = 0; i < kEntries; ++i) {
            zip.add_file(file, "f" + std::to_string(i) + ".txt", stamp);
        }
        zip.close();
    }
    const ZipArchive zip = read_zip(dir / "many.zip", false);
    EXPECT_TRUE(zip.zip64_end);
    ASSERT_EQ(zip.entries.size(), static_cast<std::size_t>(kEntries));
    EXPECT_EQ(zip.entries.back().name, "f" + std::to_string(kEntries - 1) + ".txt");
}

TEST_F(ZipWriterTest, UsesZip64ForAnEntryOver4GiB) {
    const fs::path file = dir / "huge.bin";
    write_file(file, "");
    constexpr std::uintmax_t kSize = (std::uintmax_t{4} << 30) + 4096;
    fs::resize_file(file, kSize); // sparse: no disk space needed
    {
        ZipWriter zip(dir / "huge.zip");
        zip.add_file(file, "huge.bin", stamp_of(file));
        zip.close();
    }
    const ZipArchive zip = read_zip(dir / "huge.zip", false);
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_TRUE(zip.entries[0].zip64);
    EXPECT_EQ(zip.entries[0].size, kSize);
    EXPECT_EQ(zip.entries[0].data_size, kSize);
}

} // namespace
