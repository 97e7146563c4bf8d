#include "partial_download.h"

#include "platform.h"

#include <cstdint>
#include <type_traits>

namespace fs = std::filesystem;

namespace partial_download {

// From the programs' own documentation of the names they write while downloading.
const std::vector<std::string_view> SUFFIXES = {
    ".crdownload", // Chromium browsers: Chrome, Edge, Yandex Browser, Opera, Brave, Vivaldi
    ".part",       // Firefox (beside an empty placeholder), Transmission, KGet
    ".partial",    // Internet Explorer and the old Edge
    ".download",   // Safari
    ".opdownload", // Opera before it moved to Chromium
    ".!qB",        // qBittorrent
    ".!ut",        // µTorrent
    ".!bt",        // BitTorrent
    ".bc!",        // BitComet
};

namespace {

constexpr std::string_view kFirefoxSuffix = ".part";

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every suffix is ASCII, so folding ASCII letters is all that comparing in any case needs,
// and it works alike on the UTF-8 names of POSIX and the UTF-16 ones of Windows.
template <typename Char>
bool ends_with_ignoring_case(std::basic_string_view<Char> name, std::string_view suffix) {
    if (name.size() <= suffix.size()) {
        return false;
    }
    const auto tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const auto code = static_cast<std::make_unsigned_t<Char>>(tail[i]);
        if (code > 0x7f || ascii_lower(static_cast<char>(code)) != ascii_lower(suffix[i])) {
            return false;
        }
    }
    return true;
}

// True when `name` ends with one of SUFFIXES, in any case, after at least one character.
template <typename Char> bool has_suffix(std::basic_string_view<Char> name) {
    for (const auto suffix : SUFFIXES) {
        if (ends_with_ignoring_case(name, suffix)) {
            return true;
        }
    }
    return false;
}

} // namespace

InProgress::InProgress() : fresh_since_(fs::file_time_type::clock::now() - FRESH_FOR) {}

void InProgress::note(const fs::path& folder, const fs::path& name) {
    using View = std::basic_string_view<fs::path::value_type>;
    const View native = name.native();
    if (!has_suffix(native)) {
        return;
    }
    std::uintmax_t size = 0;
    fs::file_time_type written{};
    // A time that cannot be read leaves the file to the move, which reports why.
    if (platform::size_and_mtime(folder / name, size, written) || written < fresh_since_) {
        return;
    }
    names_.emplace(native);
    if (ends_with_ignoring_case(native, kFirefoxSuffix)) {
        names_.emplace(native.substr(0, native.size() - kFirefoxSuffix.size()));
    }
}

bool InProgress::contains(const fs::path& name) const {
    return !names_.empty() && names_.contains(name.native());
}

} // namespace partial_download
