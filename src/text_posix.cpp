// The POSIX half of the text helpers: ICU for case, the C library for failure texts.
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <vector>

namespace text {

std::string unicode_lower(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    std::vector<UChar> wide(utf8.size() + 1);
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    // Full case mapping can lengthen the text (İ gives two code units).
    std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 1);
    status = U_ZERO_ERROR;
    const int32_t lowered_length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_length,
                     "", &status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
                lowered_length, &status);
    if (U_FAILURE(status)) {
        return std::string(utf8);
    }
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

std::string system_message(const std::error_code& ec) {
    return valid_utf8(ec.message());
}

} // namespace text
