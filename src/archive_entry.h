// What an archive entry is to the rest of the program: a file as the writer takes it, and an
// entry as the reader finds it. Kept apart from the writer and the reader so that the port
// speaks of entries without naming either.
#pragma once

#include "local_clock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// What was seen of a file when it was chosen for packing; the packed entry carries these
// values, and the file may only be deleted while it still matches them.
struct FileStamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    LocalDateTime local; // mtime as local date and time
};

struct ZipEntryInfo {
    std::string name;       // the stored bytes, as they are
    bool utf8_name = false; // general-purpose bit 11: the name is UTF-8
    bool encrypted = false;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0; // as declared; the data decides
    // UTC seconds since 1970: the extended timestamp where there is one, else the DOS time
    // read as local time; nullopt when neither gives a time.
    std::optional<std::int64_t> mtime;
    // What the external attributes tell of the file: its permission bits (0777 at most) from
    // an entry made on Unix, nullopt from any other system; and read-only, from the DOS
    // attribute or from a Unix mode that the owner may not write; hidden and system, from
    // the DOS attributes.
    std::optional<std::uint32_t> mode;
    bool read_only = false;
    bool hidden = false;
    bool system = false;
};
