// What the platforms share of the text helpers; text_posix.cpp and text_windows.cpp hold
// the rest.
#include "text.h"

#include "errors.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace text {

std::filesystem::path to_path(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string to_utf8(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string filename_utf8(const std::filesystem::path& path) {
    return to_utf8(path.filename());
}

bool is_ascii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns its code point and advances `i`, or returns
// -1 and advances by one byte when the sequence is invalid.
long decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int length = 0;
    long cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return -1;
    }
    if (i + length > s.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) {
        ++i;
        return -1;
    }
    i += length;
    return cp;
}

void append_utf8(std::string& out, long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The marks that set the direction of the text after them: ALM, LRM, RLM, the embeddings
// and overrides (U+202A to U+202E) and the isolates (U+2066 to U+2069).
bool is_bidi_control(long cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string& out, const char* prefix, unsigned long value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += kDigits[(value >> shift) & 0xF];
    }
}

} // namespace

std::string displayable(std::string_view utf8) {
    const bool plain = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
    if (plain) {
        return std::string(utf8);
    }
    std::string out;
    out.reserve(utf8.size() + 8);
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        const long cp = decode_one(utf8, i);
        if (cp < 0) {
            append_hex(out, "\\x", static_cast<unsigned char>(utf8[start]), 2);
        } else if (cp < 0x20) {
            append_utf8(out, 0x2400 + cp);
        } else if (cp == 0x7F) {
            append_utf8(out, 0x2421);
        } else if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            // NEL and the line and paragraph separators break lines in a text view too.
            append_utf8(out, 0x2424);
        } else if (is_bidi_control(cp)) {
            append_hex(out, "\\u", static_cast<unsigned long>(cp), 4);
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (decode_one(text, i) < 0) {
            return false;
        }
    }
    return true;
}

std::string valid_utf8(std::string_view utf8) {
    if (is_ascii(utf8)) {
        return std::string(utf8);
    }
    std::string out;
    out.reserve(utf8.size() + 8);
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t start = i;
        if (decode_one(utf8, i) < 0) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(utf8.substr(start, i - start));
        }
    }
    return out;
}

std::string to_lower(std::string_view utf8) {
    if (!is_ascii(utf8)) {
        return unicode_lower(utf8);
    }
    std::string out(utf8);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return out;
}

namespace {

std::string shown_message(std::string message) {
    // Windows messages end with a line break.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return displayable(message);
}

} // namespace

std::string error_message(const std::exception& e) {
    if (const auto* entry = dynamic_cast<const errors::EntryError*>(&e)) {
        return displayable(entry->entry()) + ": " + error_text(entry->code());
    }
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return system != nullptr ? error_text(system->code()) : shown_message(e.what());
}

std::string error_text(const std::error_code& ec) {
    return shown_message(system_message(ec));
}

} // namespace text
