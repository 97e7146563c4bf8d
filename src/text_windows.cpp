// The Windows half of the text helpers: the system's case table, its normalisation and its
// own failure texts, all taken as UTF-16 from the wide calls.
#include "text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <algorithm>
#include <iterator>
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
    if (ec.category() != std::system_category()) {
        return valid_utf8(ec.message());
    }
    LocalBuffer buffer;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer.text), 0,
        nullptr);
    if (length == 0 || buffer.text == nullptr) {
        return "Windows error " + std::to_string(ec.value());
    }
    return from_wide(buffer.text, length);
}

} // namespace text
