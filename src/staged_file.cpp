/*
 * Names, finds, sweeps and publishes temporary files whose names are a fixed prefix, 16 lowercase
 * hex digits and a fixed suffix. A writer takes a fresh_temporary_path and registers it with
 * enter_live, so that discard_all_live can remove it as the program ends. rename_into_place then
 * gives it the first free numbered name, and flush_folder_or_remove makes that name durable or
 * deletes the file. is_temporary_name recognises the same shape from a path's native string, which
 * lets listings skip, and sweeps remove, what a killed run left. The registry is shared by all
 * threads under one mutex, and once it is closed no temporary can enter it.
 */
#include "staged_file.h"

#include "errors.h"
#include "free_name.h"
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <string_view>

namespace fs = std::filesystem;

namespace staged {

namespace {

constexpr std::string_view kPrefix = ".vellako-";
constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kDigits = 16;
// 9 + 16 + 4 gives 29 characters, the exact length of every name fresh_temporary_path builds.
constexpr std::size_t kLength = kPrefix.size() + kDigits + kSuffix.size();

bool is_hex_digit(fs::path::value_type c) {
    // Only lowercase letters count, matching the table fresh_temporary_path writes its digits
    // from.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_separator(fs::path::value_type c) {
    // On POSIX both tests are the same character; on Windows a backslash also ends a folder part.
    return c == '/' || c == fs::path::preferred_separator;
}

// Reads ascii.size() characters of text unchecked: callers must have checked the length first.
template <class Char> bool same(const Char* text, std::string_view ascii) {
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (text[i] != static_cast<Char>(ascii[i])) {
            return false;
        }
    }
    return true;
}

std::uint64_t random_number() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        // Two draws are combined into one 64-bit seed; each thread has its own generator, so no
        // lock is taken.
        return std::mt19937_64((std::uint64_t{device()} << 32) ^ device());
    }();
    return generator();
}

// Never destroyed: a worker may still leave a temporary while the program ends.
struct Live {
    std::mutex mutex;
    std::vector<fs::path> paths;
    bool closed = false;
};

Live& live() {
    static Live* const registry = new Live;
    return *registry;
}

} // namespace

// Read from the native string, without building a path per listed entry.
bool is_temporary_name(const fs::path& path) noexcept {
    const auto& native = path.native();
    if (native.size() < kLength) {
        return false;
    }
    // For a 40-character path, start is 11 and native[10] must be a separator, so "x.vellako-…tmp"
    // is not a temporary.
    const std::size_t start = native.size() - kLength;
    if (start > 0 && !is_separator(native[start - 1])) {
        return false;
    }
    const auto* name = native.data() + start;
    for (std::size_t i = kPrefix.size(); i < kPrefix.size() + kDigits; ++i) {
        if (!is_hex_digit(name[i])) {
            return false;
        }
    }
    return same(name, kPrefix) && same(name + kPrefix.size() + kDigits, kSuffix);
}

bool is_stale_temporary(const platform::DirectoryEntry& entry) noexcept {
    return entry.type == fs::file_type::regular && is_temporary_name(entry.name);
}

std::vector<fs::path> temporaries_in(const fs::path& dir) noexcept {
    std::vector<fs::path> names;
    try {
        platform::list_directory(dir, [&](const platform::DirectoryEntry& entry) {
            if (is_stale_temporary(entry)) {
                names.push_back(entry.name);
            }
        });
    } catch (...) {
        // A folder that cannot be listed keeps its temporaries until a later run.
    }
    return names;
}

std::vector<fs::path> sweep(const fs::path& dir) noexcept {
    std::vector<fs::path> removed;
    for (auto& name : temporaries_in(dir)) {
        // Only the paths remove_dead_temporary reports as removed are returned, for the caller to
        // log.
        if (platform::remove_dead_temporary(dir / name)) {
            removed.push_back(std::move(name));
        }
    }
    return removed;
}

fs::path fresh_temporary_path(const fs::path& dir) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kPrefix);
    std::uint64_t bits = random_number();
    // Each step writes the low four bits and shifts them off, so the 16 digits use all 64 bits,
    // lowest nibble first.
    for (std::size_t i = 0; i < kDigits; ++i, bits >>= 4) {
        name += kHex[bits & 0xF];
    }
    name += kSuffix;
    return dir / text::to_path(name);
}

void discard(const fs::path& temporary) noexcept {
    platform::remove_file(temporary);
}

std::string rename_into_place(const fs::path& temporary, const fs::path& dir,
                              const std::string& filename, bool unhide) {
    if (unhide) {
        errors::throw_if(platform::set_hidden(temporary, false));
    }
    // The rename that refuses to replace is the question whether a name is free.
    for (unsigned long long counter = 0;; ++counter) {
        std::string name = free_name::numbered_name(filename, counter);
        const auto ec = platform::rename_no_replace(temporary, dir / text::to_path(name));
        // Any error but file_exists is thrown, and the file keeps its temporary name.
        if (!ec) {
            return name;
        }
        if (ec != std::errc::file_exists) {
            throw std::system_error(ec);
        }
    }
}

void flush_folder_or_remove(const fs::path& dir, const std::string& name) {
    const fs::path path = dir / text::to_path(name);
    // The folder is flushed before the file; if either flush fails, the file is removed under its
    // new name and the error is thrown.
    std::error_code ec = platform::flush_directory(dir);
    if (!ec) {
        ec = platform::flush_published(path);
    }
    if (ec) {
        platform::remove_file(path);
        throw std::system_error(ec);
    }
}

} // namespace staged

namespace staged {

bool enter_live(const fs::path& temporary) {
    Live& registry = live();
    const std::lock_guard lock(registry.mutex);
    // After discard_all_live has run, false means this temporary would not be removed at exit.
    if (registry.closed) {
        return false;
    }
    registry.paths.push_back(temporary);
    return true;
}

void leave_live(const fs::path& temporary) noexcept {
    Live& registry = live();
    const std::lock_guard lock(registry.mutex);
    // Removes one matching entry; a path that was never entered is ignored.
    const auto found = std::find(registry.paths.begin(), registry.paths.end(), temporary);
    if (found != registry.paths.end()) {
        registry.paths.erase(found);
    }
}

// A writer still filling one only writes on into a file without a name (POSIX), or one the
// system removes as the process ends (Windows, where it is open with deletion shared).
void discard_all_live() noexcept {
    Live& registry = live();
    const std::lock_guard lock(registry.mutex);
    registry.closed = true;
    for (const auto& path : registry.paths) {
        platform::remove_file(path);
    }
    registry.paths.clear();
}

} // namespace staged
