// UTF-8 text helpers: conversions to and from paths, lower-casing and display forms.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace text {

// UTF-8 text to a path and back. The char8_t forms are used on purpose: the narrow ones
// go through the ANSI code page on Windows and mangle Cyrillic names.
std::filesystem::path to_path(std::string_view utf8);
std::string to_utf8(const std::filesystem::path& path);
std::string filename_utf8(const std::filesystem::path& path);

// Full Unicode lower-casing (so "İ" becomes "i" + U+0307, not a lone "i").
std::string to_lower(std::string_view utf8);

// The same for any text, through the platform: ICU, or the system's case table with the
// few capitals that it leaves out. to_lower calls it for text that is not ASCII.
std::string unicode_lower(std::string_view utf8);

// A form safe for one log line: control characters become their visible Control Pictures
// and the Unicode line breakers (NEL, U+2028, U+2029) become U+2424, so a name can never
// break a line; the bidirectional controls, which would reorder the line around them, are
// written as "\u202E", and each byte that is not UTF-8 as "\xCF", so names that differ
// only there stay apart. The result is valid UTF-8 and its own displayable form.
std::string displayable(std::string_view utf8);

// True when every byte of `text` is ASCII.
bool is_ascii(std::string_view text) noexcept;

// True when the whole of `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// `utf8` with each byte that is not part of valid UTF-8 replaced by U+FFFD; valid text
// comes back unchanged.
std::string valid_utf8(std::string_view utf8);

// The form in which two texts that a case-insensitive, normalisation-insensitive reader
// takes as one are equal: NFC of the case folding of NFD, through the platform (ICU's full
// case folding, or the system's lower-casing as unicode_lower does it). `utf8` is valid.
std::string caseless(std::string_view utf8);

// The text a failure is reported with: the platform's own description for system errors,
// without C++ decoration ("filesystem error: ..."), trimmed and displayable, after the
// entry that an errors::EntryError names ("Архив: File exists").
std::string error_message(const std::exception& e);

// The same for a failure code alone.
std::string error_text(const std::error_code& ec);

// The system's own description of `ec`, in the user's language, as UTF-8. On Windows a
// Windows error code is described by the wide call: the narrow one that the standard
// library uses answers in the ANSI code page, which is not UTF-8. A failure of the C++
// library itself (std::errc) gets the text of the Windows code that means the same there,
// where the library's own text would be English.
std::string system_message(const std::error_code& ec);

} // namespace text
