// Shared helpers of the engine tests: temporary folders, files with chosen times, a log
// sink that keeps its lines.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    // path() / name, with name given as UTF-8.
    fs::path operator/(const std::string& name) const;

  private:
    fs::path path_;
};

fs::path u8path(const std::string& utf8);
std::string utf8(const fs::path& path);

// Test data: `size` bytes that do not shrink, the same for the same seed; and lines of
// text that shrink well; and whole blocks of each by turns, starting with random ones.
std::string random_bytes(std::size_t size, unsigned seed = 7);
std::string some_text(std::size_t size);
std::string alternating(std::size_t blocks, std::size_t block_size);

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Sets the modification time to `days` days (may be fractional) before now.
void age_file(const fs::path& path, double days);
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when);
// A local date and time as a system time point.
std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int hour = 12,
                                                       int minute = 0, int second = 0);

// Names (UTF-8) of the entries lying directly in `dir`; empty when it does not exist.
std::set<std::string> names_in(const fs::path& dir);

// Names of the regular files directly in `dir`, in the order the platform lists them.
std::vector<std::string> listing_order(const fs::path& dir);

// Collects the lines of a processor's log.
struct LogLines {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool contains(const std::string& line) const;
    // Number of lines that start with `prefix`.
    int count_prefix(const std::string& prefix) const;
};

} // namespace testing_support
