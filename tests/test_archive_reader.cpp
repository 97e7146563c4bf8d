// The restore's ZIP reader on layouts that other archivers write and that hostile archives
// fake: ZIP64 fields, Go's ZIP64 test files, entries that overlap.
#include "archive_mark.h"
#include "archive_reader.h"
#include "test_support.h"
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace testing_support;

namespace {

const std::string kMark(archive_mark::kComment);

std::string read_all(ZipReader& zip, std::size_t index) {
    std::string data;
    zip.read_entry(index, [&](const unsigned char* bytes, std::size_t size) {
        data.append(reinterpret_cast<const char*>(bytes), size);
    });
    return data;
}

// What opening `path` throws, or "" when it opens.
std::string refusal_of(const fs::path& path) {
    try {
        ZipReader zip(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

class ArchiveReader : public testing::Test {
  protected:
    TempDir dir;
};

// Each field that reads 0xFFFFFFFF takes the next eight bytes of the extra field, in the
// order uncompressed size, compressed size, offset; the others keep their own value.
TEST_F(ArchiveReader, Zip64FieldsAreTakenOnlyWhereTheRecordSaysSoInTheirOrder) {
    const std::vector<BuiltEntry::Zip64> layouts = {
        {true, false, false}, {false, true, false}, {false, false, true},
        {true, false, true},  {false, true, true},  {true, true, true},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(testing::Message() << "size " << layout.size << ", compressed "
                                        << layout.compressed << ", offset " << layout.offset);
        std::vector<BuiltEntry> entries = {{"first.txt", "the first entry, deflated"},
                                           {"second.txt", "the second, stored", false}};
        for (auto& entry : entries) {
            entry.zip64 = layout;
        }
        build_zip(dir / "z.zip", entries, kMark);
        ZipReader zip(dir / "z.zip");
        ASSERT_EQ(zip.entries().size(), 2u);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(zip.entries()[i].name, entries[i].name);
            EXPECT_EQ(zip.entries()[i].size, entries[i].data.size());
            EXPECT_EQ(read_all(zip, i), entries[i].data);
        }
    }
}

// Go's two ZIP64 test files: the sizes and the offset only in the central record's ZIP64
// field, the end record's counts in a ZIP64 end record; the second has times of its own.
TEST_F(ArchiveReader, GoZip64TestFilesAreRead) {
    const fs::path testdata = VELLAKO_GO_ZIP_TESTDATA;
    struct Case {
        const char* file;
        std::int64_t mtime;
    };
    const Case cases[] = {
        {"zip64.zip",
         std::chrono::system_clock::to_time_t(local_time_point(2012, 8, 10, 14, 33, 32))},
        {"zip64-2.zip", 1344623612},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        copy_with_comment(testdata / c.file, dir / c.file, kMark);
        ASSERT_EQ(zip_comment(dir / c.file), kMark);

        ZipReader zip(dir / c.file);
        ASSERT_EQ(zip.entries().size(), 1u);
        EXPECT_EQ(zip.entries()[0].name, "README");
        EXPECT_EQ(zip.entries()[0].size, 36u);
        EXPECT_EQ(zip.entries()[0].mtime, c.mtime);
        EXPECT_EQ(read_all(zip, 0), "This small file is in ZIP64 format.\n");
    }
}

// Data that a second entry or the directory also claims: refused as the directory is read,
// so nothing of it is handed out. The zip bomb's shape is many records of one local entry.
TEST_F(ArchiveReader, EntriesOverlappingEachOtherOrTheDirectoryAreRefused) {
    const std::string data(64 * 1024, 'x');
    std::vector<BuiltEntry> bomb = {{"0.txt", data}};
    for (std::size_t i = 1; i < 400; ++i) {
        BuiltEntry copy{std::to_string(i) + ".txt", data};
        copy.header_of = 0;
        bomb.push_back(copy);
    }
    BuiltEntry into_next{"a.txt", "aaaa", false};
    into_next.compressed_size = 5;
    BuiltEntry into_directory{"b.txt", "bbbb", false};
    into_directory.compressed_size = 5;
    BuiltEntry second_of_one{"again.txt", "aaaa", false};
    second_of_one.header_of = 0;
    const std::vector<std::pair<const char*, std::vector<BuiltEntry>>> layouts = {
        {"400 records of one entry", bomb},
        {"two records of one entry", {{"a.txt", "aaaa", false}, second_of_one}},
        {"data running into the next entry", {into_next, {"b.txt", "bbbb", false}}},
        {"data running into the directory", {{"a.txt", "aaaa", false}, into_directory}},
    };
    for (const auto& [what, entries] : layouts) {
        SCOPED_TRACE(what);
        build_zip(dir / "z.zip", entries, kMark);
        EXPECT_EQ(refusal_of(dir / "z.zip"), "архив повреждён (записи перекрываются)");
    }
    // Entries that only touch are the usual layout.
    build_zip(dir / "z.zip", {{"a.txt", "aaaa", false}, {"b.txt", "bbbb", false}}, kMark);
    EXPECT_EQ(refusal_of(dir / "z.zip"), "");
}

// A count that is not the number of records is a damaged directory: a record left out
// would go with its archive, unread.
TEST_F(ArchiveReader, ADirectoryThatMiscountsItsRecordsIsRefused) {
    build_zip(dir / "z.zip", {{"a.txt", "aaaa"}, {"b.txt", "bbbb"}}, kMark);
    std::string bytes = read_file(dir / "z.zip");
    const std::size_t count_at = bytes.size() - kMark.size() - 22 + 10;
    for (const std::uint16_t count : {1, 3, 0xFFFF}) {
        SCOPED_TRACE(count);
        bytes[count_at] = static_cast<char>(count & 0xFF);
        bytes[count_at + 1] = static_cast<char>(count >> 8);
        write_file(dir / "z.zip", bytes);
        EXPECT_EQ(refusal_of(dir / "z.zip"), "архив повреждён (оглавление)");
    }
}

} // namespace
