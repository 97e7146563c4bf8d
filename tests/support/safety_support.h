// Helpers of the fault-injection tests (POSIX only): small file systems mounted for the
// test, immutable files, and an account of every file content found under a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

namespace testing_support {

namespace fs = std::filesystem;

// A tmpfs of `size_bytes` mounted on `where` (created when missing) for the object's
// lifetime. Needs root; throws when the mount fails.
class TmpfsMount {
  public:
    TmpfsMount(const fs::path& where, std::uintmax_t size_bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    const fs::path& path() const { return where_; }

  private:
    fs::path where_;
};

// Sets the immutable attribute (what `chattr +i` sets) for the object's lifetime: even
// root cannot delete, rename or write the file while it is set.
class ImmutableFile {
  public:
    explicit ImmutableFile(const fs::path& path);
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

  private:
    fs::path path_;
};

// Free bytes left on the file system holding `dir`.
std::uintmax_t free_bytes(const fs::path& dir);
// Writes `filler` so that about `leave` bytes stay free on its file system.
void fill_leaving(const fs::path& filler, std::uintmax_t leave);

// `size` random bytes; `compressible` ones are drawn from a small alphabet.
std::string random_content(std::mt19937_64& rng, std::size_t size, bool compressible);

std::size_t content_hash(std::string_view content);

// Every content found under a folder, recursively (links to folders followed): each
// regular file's bytes, and each entry of every ZIP that reads back with correct CRCs (a
// torn one, or a file that only has the name, holds nothing).
struct FoundContents {
    std::unordered_map<std::size_t, int> loose;  // hash -> number of files
    std::unordered_map<std::size_t, int> zipped; // hash -> number of ZIP entries
    int zips_read = 0; // .zip files that read back whole; the others count as holding nothing

    bool has(std::size_t hash) const { return loose.count(hash) + zipped.count(hash) > 0; }
};
FoundContents gather_contents(const fs::path& dir);

// True when `text` is valid UTF-8, as iconv judges it.
bool is_valid_utf8(const std::string& text);

// True when `line` is valid UTF-8 (checked by iconv, independently of the engine) and has
// no control, line-breaking or bidi control character apart from one leading line feed.
bool is_clean_log_line(const std::string& line);

} // namespace testing_support
