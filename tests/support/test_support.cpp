#include "test_support.h"

#include "text.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const auto base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / u8path("vellako-test-" + std::to_string(seed()) + "-" +
                                       std::to_string(counter++));
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::operator/(const std::string& name) const {
    return path_ / u8path(name);
}

fs::path u8path(const std::string& utf8) {
    return text::to_path(utf8);
}

std::string utf8(const fs::path& path) {
    return text::to_utf8(path);
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

std::string some_text(std::size_t size) {
    std::string s;
    for (int line = 0; s.size() < size; ++line) {
        s += "строка " + std::to_string(line * 7919 % 1000) + " of some text\n";
    }
    s.resize(size);
    return s;
}

std::string alternating(std::size_t blocks, std::size_t block_size) {
    std::string s;
    for (std::size_t i = 0; i < blocks; ++i) {
        s +=
            i % 2 == 0 ? random_bytes(block_size, static_cast<unsigned>(i)) : some_text(block_size);
    }
    return s;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + utf8(path));
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + utf8(path));
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

void age_file(const fs::path& path, double days) {
    const auto age = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::ratio<86400>>(days));
    set_mtime(path, std::chrono::system_clock::now() - age);
}

std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int hour,
                                                       int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(utf8(it->path().filename()));
    }
    return names;
}

std::vector<std::string> listing_order(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            names.push_back(utf8(entry.path().filename()));
        }
    }
    return names;
}

bool LogLines::contains(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int LogLines::count_prefix(const std::string& prefix) const {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

} // namespace testing_support
