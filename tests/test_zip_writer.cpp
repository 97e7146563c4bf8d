#include "archive_mark.h"
#include "test_support.h"
#include "zip_reader.h"
#include "zip_writer.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace testing_support;

namespace {

FileStamp stamp_of(const fs::path& path) {
    FileStamp stamp;
    stamp.size = fs::file_size(path);
    stamp.mtime = fs::last_write_time(path);
    stamp.local = to_local(stamp.mtime).value();
    return stamp;
}

// "Привет.txt" and "Пример.txt" in code page 1251, six bytes of letters each, and
// "Привет.txt" in UTF-8.
const std::string kCp1251AndUtf8Names[] = {"\xCF\xF0\xE8\xE2\xE5\xF2.txt",
                                           "\xCF\xF0\xE8\xEC\xE5\xF0.txt", "Привет.txt"};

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

// Our mark as the archive comment, and the exact time as Info-ZIP writes it: the extended
// timestamp 0x5455 with flags 0x01 and the UTC seconds, in the local and the central header.
TEST_F(ZipWriterTest, CarriesTheMarkAndEachFilesTimeToTheSecond) {
    const fs::path file = make("a.txt", "content");
    const auto when = local_time_point(2024, 3, 15, 9, 30, 17) + std::chrono::milliseconds(900);
    set_mtime(file, when);
    {
        ZipWriter zip(dir / "out.zip");
        zip.add_file(file, "a.txt", stamp_of(file));
        zip.close();
    }
    const std::string bytes = read_file(dir / "out.zip");
    const std::string mark(archive_mark::kComment);
    ASSERT_GT(bytes.size(), mark.size());
    EXPECT_EQ(bytes.substr(bytes.size() - mark.size()), mark);
    const auto seconds = static_cast<std::uint32_t>(
        std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
    std::string field = {'\x55', '\x54', '\x05', '\x00', '\x01'};
    for (int i = 0; i < 4; ++i) {
        field += static_cast<char>((seconds >> (8 * i)) & 0xFF);
    }
    // Local header: 30 bytes, the name, then the extra field; central: 46 bytes, the name.
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    EXPECT_EQ(bytes.substr(30 + 5, field.size()), field);
    EXPECT_EQ(bytes.substr(central + 46 + 5, field.size()), field);
}

#ifndef _WIN32
// The readers are Linux programs; under Wine there are none to run.
int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Info-ZIP's unzip, as a user runs it, into `into`.
void unzip(const fs::path& archive, const fs::path& into) {
    ASSERT_EQ(run("unzip -qq " + quoted(archive) + " -d " + quoted(into)), 0) << "unzip";
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Two names that differ only in bytes that are not UTF-8 once became one name of U+FFFD
// and failed their archive. Each is stored as its bytes, unflagged, beside a flagged UTF-8
// name, and unzip makes the same names again.
TEST_F(ZipWriterTest, NamesThatAreNotUtf8AreStoredAsTheirBytesWithoutTheFlag) {
    {
        ZipWriter zip(dir / "out.zip");
        for (const auto& name : kCp1251AndUtf8Names) {
            const fs::path file = make(name, "content of " + name);
            zip.add_file(file, name, stamp_of(file));
        }
        zip.close();
    }
    const ZipArchive zip = read_zip(dir / "out.zip");
    ASSERT_EQ(zip.entries.size(), std::size(kCp1251AndUtf8Names));
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
        const std::string& name = kCp1251AndUtf8Names[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(zip.entries[i].name, name);
        EXPECT_EQ((zip.entries[i].flags & 0x0800) != 0, name == "Привет.txt");
        EXPECT_EQ(zip.entries[i].data, "content of " + name);
    }
    TempDir out;
    unzip(dir / "out.zip", out.path());
    EXPECT_EQ(names_in(out.path()), std::set<std::string>(std::begin(kCp1251AndUtf8Names),
                                                          std::end(kCp1251AndUtf8Names)));
}

// A private file stays private and a script stays runnable: each entry keeps its file's
// mode, made by Unix, and a file without its owner's write bit is read-only to DOS too.
TEST_F(ZipWriterTest, EntriesKeepTheirFilesModes) {
    const std::pair<const char*, fs::perms> files[] = {
        {"private.txt", fs::perms(0600)},
        {"script.sh", fs::perms(0755)},
        {"read-only.txt", fs::perms(0444)},
        {"shared.txt", fs::perms(0664)},
    };
    {
        ZipWriter zip(dir / "out.zip");
        for (const auto& [name, perms] : files) {
            make(name, name);
            fs::permissions(dir / name, perms);
            zip.add_file(dir / name, name, stamp_of(dir / name));
        }
        zip.close();
    }
    const ZipArchive zip = read_zip(dir / "out.zip");
    ASSERT_EQ(zip.entries.size(), std::size(files));
    TempDir out;
    unzip(dir / "out.zip", out.path());
    for (std::size_t i = 0; i < zip.entries.size(); ++i) {
        const auto& [name, perms] = files[i];
        SCOPED_TRACE(name);
        const auto mode = static_cast<std::uint32_t>(perms);
        EXPECT_EQ(zip.entries[i].made_by >> 8, 3); // Unix
        EXPECT_EQ(zip.entries[i].attributes >> 16, 0100000u | mode);
        EXPECT_EQ(zip.entries[i].attributes & 0xFF, (mode & 0200) != 0 ? 0u : 0x01u);
        EXPECT_EQ(fs::status(out / name).permissions(), perms);
    }
}
#endif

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

// The same archive, byte for byte, from a pool of one thread as from the full pool.
TEST_F(ZipWriterTest, PoolSizeDoesNotChangeTheArchive) {
    const fs::path big = make("big.txt", std::string(3 * parallel_deflate::kBlockSize + 5, 'b'));
    const fs::path small = make("small.txt", "small");
    for (const auto& file : {big, small}) {
        set_mtime(file, local_time_point(2024, 3, 15));
    }
    const auto write = [&](const std::string& name, unsigned threads) {
        parallel_deflate::set_thread_limit(threads);
        ZipWriter zip(dir / name);
        for (int i = 0; i < 3; ++i) {
            zip.add_file(big, "big" + std::to_string(i), stamp_of(big));
            zip.add_file(small, "small" + std::to_string(i), stamp_of(small));
        }
        zip.close();
        parallel_deflate::set_thread_limit(0);
        return read_file(dir / name);
    };
    EXPECT_EQ(write("one.zip", 1), write("many.zip", 0));
}

// A file that grows while its later blocks are read fails its archive, and the writer
// refuses to go on with an entry it could not finish.
TEST_F(ZipWriterTest, AFileShorterThanItsStampFailsTheWriter) {
    const fs::path file = make("shrunk.bin", std::string(parallel_deflate::kBlockSize + 10, 's'));
    FileStamp stamp = stamp_of(file);
    stamp.size += parallel_deflate::kBlockSize;
    ZipWriter zip(dir / "out.zip");
    EXPECT_THROW(zip.add_file(file, "shrunk.bin", stamp), std::runtime_error);
    EXPECT_THROW(zip.close(), std::logic_error);
}

struct Layout {
    const char* name;
    // Makes the layout's files in `dir` and adds them; returns the number of entries.
    std::function<std::size_t(const fs::path& dir, ZipWriter& zip)> add;
};

std::size_t add_one(const fs::path& dir, ZipWriter& zip, const std::string& name,
                    const std::string& content) {
    write_file(dir / name, content);
    zip.add_file(dir / name, name, stamp_of(dir / name));
    return 1;
}

std::string random_bytes(std::size_t size) {
    return testing_support::random_bytes(size);
}

std::string text(std::size_t size) {
    return testing_support::some_text(size);
}

std::string alternating(std::size_t blocks) {
    return testing_support::alternating(blocks, parallel_deflate::kBlockSize);
}

std::vector<Layout> layouts() {
    constexpr std::size_t kBlock = parallel_deflate::kBlockSize;
    // Blocks that cannot shrink are stored inside the entry's Deflate stream, the others
    // compressed: every order of the two, changing at and between block boundaries.
    const auto mixed = [](const std::string& name, std::string content) {
        return [name, content = std::move(content)](auto& d, auto& z) {
            return add_one(d, z, name, content);
        };
    };
    std::vector<Layout> all = {
        {"empty file", [](auto& d, auto& z) { return add_one(d, z, "empty", ""); }},
        {"one byte", [](auto& d, auto& z) { return add_one(d, z, "one", "1"); }},
        {"exactly one block",
         [](auto& d, auto& z) { return add_one(d, z, "block.txt", std::string(kBlock, 'a')); }},
        {"a block and one byte",
         [](auto& d, auto& z) { return add_one(d, z, "Файл.txt", std::string(kBlock + 1, 'b')); }},
        {"incompressible",
         [](auto& d, auto& z) { return add_one(d, z, "noise.bin", random_bytes(3 * kBlock + 5)); }},
        {"one stored block", mixed("photo.jpg", random_bytes(kBlock))},
        {"random then text", mixed("a.bin", random_bytes(kBlock + kBlock / 2) + text(2 * kBlock))},
        {"text then random", mixed("b.bin", text(kBlock / 2) + random_bytes(2 * kBlock + 3))},
        {"random and text by turns", mixed("c.bin", alternating(5))},
        {"65,536 entries",
         [](auto& d, auto& z) {
             write_file(d / "tiny.txt", "tiny");
             const FileStamp stamp = stamp_of(d / "tiny.txt");
             for (int i = 0; i < 65536; ++i) {
                 z.add_file(d / "tiny.txt", "t" + std::to_string(i), stamp);
             }
             return std::size_t{65536};
         }},
    };
#ifndef _WIN32
    // Only POSIX names can be bytes that are not UTF-8.
    all.push_back({"names that are not UTF-8 beside one that is", [](auto& d, auto& z) {
                       for (const auto& name : kCp1251AndUtf8Names) {
                           add_one(d, z, name, "content of " + name);
                       }
                       return std::size(kCp1251AndUtf8Names);
                   }});
#endif
    return all;
}

// Every archive passes the readers users have: Python's zipfile, Info-ZIP's unzip, 7-Zip
// and libarchive's bsdtar, each reading all of it back (the first three checking every
// CRC). A reader that is not installed fails the check.
void check_with_readers(const fs::path& archive, std::size_t entries) {
#ifdef _WIN32
    (void)archive;
    (void)entries;
#else
    const std::string path = "'" + archive.string() + "'";
    const std::string count = std::to_string(entries);
    EXPECT_EQ(run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                  "sys.exit(z.testzip() is not None or len(z.infolist()) != int(sys.argv[2]))' " +
                  path + " " + count),
              0)
        << "python3 zipfile";
    EXPECT_EQ(run("unzip -tqq " + path), 0) << "unzip -t";
    EXPECT_EQ(run("7z t " + path + " >/dev/null"), 0) << "7z t";
    EXPECT_EQ(run("test \"$(bsdtar -tf " + path + " | wc -l)\" -eq " + count), 0) << "bsdtar -tf";
#endif
}

TEST_F(ZipWriterTest, ArchivesOfEveryLayoutPassEveryReader) {
    for (const auto& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        TempDir files;
        const fs::path archive = dir / "layout.zip";
        std::size_t entries = 0;
        {
            ZipWriter zip(archive);
            entries = layout.add(files.path(), zip);
            zip.close();
        }
        const ZipArchive zip = read_zip(archive, false);
        EXPECT_EQ(zip.entries.size(), entries);
        // Stored blocks or not, every entry is one Deflate stream.
        EXPECT_TRUE(std::all_of(zip.entries.begin(), zip.entries.end(),
                                [](const ZipEntry& e) { return e.method == 8; }));
        check_with_readers(archive, entries);
        fs::remove(archive);
    }
}

// 4 GiB to compress and to read back by every reader: the one slow case of the layouts.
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
    // Made by the system whose attributes it holds, as every smaller entry is.
#ifdef _WIN32
    EXPECT_EQ(zip.entries[0].made_by >> 8, 0); // MS-DOS
    EXPECT_EQ(zip.entries[0].attributes, 0u);
#else
    EXPECT_EQ(zip.entries[0].made_by >> 8, 3); // Unix, so that its mode counts
    EXPECT_EQ(zip.entries[0].attributes >> 16,
              0100000u | static_cast<std::uint32_t>(fs::status(file).permissions()));
#endif
    check_with_readers(dir / "huge.zip", 1);
}

} // namespace
