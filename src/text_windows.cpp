// The Windows half of the text helpers: the system's case table, its normalisation and its
// own failure texts, all taken as UTF-16 from the wide calls, the C++ library's failures
// included.
#include "text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <windows.h>

namespace text {

namespace {

// The system's case table maps one to one and both ways, so it leaves out the capitals whose
// lower case belongs to another capital. Measured against full Unicode lower-casing these
// are the ones, and U+0130 alone grows into two characters ("i" + U+0307).
constexpr std::pair<wchar_t, const wchar_t*> kOutsideCaseTable[] = {
    {L'\u0130', L"i\u0307"}, {L'\u01C5', L"\u01C6"}, {L'\u01C8', L"\u01C9"}, {L'\u01CB', L"\u01CC"},
    {L'\u01F2', L"\u01F3"},  {L'\u03F4', L"\u03B8"}, {L'\u1E9E', L"\u00DF"}, {L'\u2126', L"\u03C9"},
    {L'\u212A', L"k"},       {L'\u212B', L"\u00E5"},
};

std::wstring lower_outside_case_table(const std::wstring& wide) {
    std::wstring out;
    out.reserve(wide.size() + 1);
    for (const wchar_t c : wide) {
        const auto* found = std::find_if(std::begin(kOutsideCaseTable), std::end(kOutsideCaseTable),
                                         [c](const auto& entry) { return entry.first == c; });
        if (found != std::end(kOutsideCaseTable)) {
            out += found->second;
        } else {
            out += c;
        }
    }
    return out;
}

std::string from_wide(const wchar_t* wide, std::size_t length) {
    return to_utf8(std::filesystem::path(std::wstring(wide, length)));
}

// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw's headers lack.
constexpr DWORD kDirectoryNotSupported = 336;

// The Windows codes that say what a failure of the C++ library says, so that it is described
// in the user's language too; the library's own texts are English.
constexpr std::pair<std::errc, DWORD> kWindowsCodes[] = {
    {std::errc::file_exists, ERROR_FILE_EXISTS},
    {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
    {std::errc::not_a_directory, ERROR_DIRECTORY},
    {std::errc::is_a_directory, kDirectoryNotSupported},
    {std::errc::filename_too_long, ERROR_FILENAME_EXCED_RANGE},
    {std::errc::permission_denied, ERROR_ACCESS_DENIED},
    {std::errc::operation_not_permitted, ERROR_ACCESS_DENIED},
    {std::errc::directory_not_empty, ERROR_DIR_NOT_EMPTY},
    {std::errc::no_space_on_device, ERROR_DISK_FULL},
    {std::errc::file_too_large, ERROR_FILE_TOO_LARGE},
    {std::errc::read_only_file_system, ERROR_WRITE_PROTECT},
    {std::errc::cross_device_link, ERROR_NOT_SAME_DEVICE},
    {std::errc::too_many_symbolic_link_levels, ERROR_CANT_RESOLVE_FILENAME},
    {std::errc::too_many_files_open, ERROR_TOO_MANY_OPEN_FILES},
    {std::errc::not_enough_memory, ERROR_NOT_ENOUGH_MEMORY},
    {std::errc::invalid_argument, ERROR_INVALID_PARAMETER},
    {std::errc::device_or_resource_busy, ERROR_BUSY},
    {std::errc::io_error, ERROR_IO_DEVICE},
    {std::errc::bad_file_descriptor, ERROR_INVALID_HANDLE},
    {std::errc::function_not_supported, ERROR_NOT_SUPPORTED},
    {std::errc::not_supported, ERROR_NOT_SUPPORTED},
    {std::errc::operation_not_supported, ERROR_NOT_SUPPORTED},
    {std::errc::illegal_byte_sequence, ERROR_NO_UNICODE_TRANSLATION},
    {std::errc::broken_pipe, ERROR_BROKEN_PIPE},
    {std::errc::timed_out, ERROR_TIMEOUT},
};

// The Windows code of `ec`, if it has one.
std::optional<DWORD> windows_code(const std::error_code& ec) {
    if (ec.category() == std::system_category()) {
        return static_cast<DWORD>(ec.value());
    }
    if (ec.category() == std::generic_category()) {
        for (const auto& [error, code] : kWindowsCodes) {
            if (ec.value() == static_cast<int>(error)) {
                return code;
            }
        }
    }
    return std::nullopt;
}

// The text in Unicode normalisation form `form`; unchanged when the system refuses it.
std::wstring normalized(NORM_FORM form, const std::wstring& wide) {
    if (wide.empty()) {
        return wide;
    }
    const int length = static_cast<int>(wide.size());
    // The size it asks for first is an estimate: a result that does not fit is tried again
    // in twice the room.
    int size = ::NormalizeString(form, wide.c_str(), length, nullptr, 0);
    for (int attempt = 0; attempt < 2 && size > 0; ++attempt) {
        std::wstring out(static_cast<std::size_t>(size), L'\0');
        const int written = ::NormalizeString(form, wide.c_str(), length, out.data(), size);
        if (written > 0) {
            out.resize(static_cast<std::size_t>(written));
            return out;
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        size *= 2;
    }
    return wide;
}

// Frees the buffer that FormatMessageW allocates.
struct LocalBuffer {
    wchar_t* text = nullptr;
    ~LocalBuffer() { ::LocalFree(text); }
};

} // namespace

std::string unicode_lower(std::string_view utf8) {
    const std::wstring wide = lower_outside_case_table(to_path(utf8).wstring());
    const int length = static_cast<int>(wide.size());
    const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), length,
                                     nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0) {
        return std::string(utf8);
    }
    std::wstring lowered(static_cast<std::size_t>(size), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.c_str(), length,
                        lowered.data(), size, nullptr, nullptr, 0) != size) {
        return std::string(utf8);
    }
    return from_wide(lowered.data(), lowered.size());
}

std::string caseless(std::string_view utf8) {
    const std::wstring decomposed = normalized(NormalizationD, to_path(utf8).wstring());
    const std::string lowered = unicode_lower(to_utf8(std::filesystem::path(decomposed)));
    return to_utf8(std::filesystem::path(normalized(NormalizationC, to_path(lowered).wstring())));
}

// Language 0: the user's own language, falling back as the system does.
std::string system_message(const std::error_code& ec) {
    const std::optional<DWORD> code = windows_code(ec);
    if (!code) {
        return valid_utf8(ec.message());
    }
    LocalBuffer buffer;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, *code, 0, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
    if (length == 0 || buffer.text == nullptr) {
        return ec.category() == std::system_category()
                   ? "Windows error " + std::to_string(ec.value())
                   : valid_utf8(ec.message());
    }
    return from_wide(buffer.text, length);
}

} // namespace text
