// The POSIX half of the text helpers: ICU for case and normalisation, the C library for
// failure texts.
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <vector>

namespace text {

namespace {

using Wide = std::vector<UChar>;

Wide to_wide(std::string_view utf8, UErrorCode& status) {
    int32_t length = 0;
    Wide wide(utf8.size() + 1);
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    wide.resize(static_cast<std::size_t>(length));
    return wide;
}

std::string from_wide(const Wide& wide, UErrorCode& status) {
    std::string out(wide.size() * 3, '\0');
    int32_t length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, wide.data(),
                static_cast<int32_t>(wide.size()), &status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Runs one of ICU's string transforms, which say how long their result is when the
// buffer is too short.
template <typename Transform> Wide transformed(const Wide& in, UErrorCode& status, Transform f) {
    if (U_FAILURE(status)) {
        return {};
    }
    Wide out(in.size() * 3 + 1);
    int32_t length = f(in, out, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(length));
        length = f(in, out, status);
    }
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
}

Wide normalized(const UNormalizer2* form, const Wide& in, UErrorCode& status) {
    return transformed(in, status, [form](const Wide& from, Wide& to, UErrorCode& s) {
        return unorm2_normalize(form, from.data(), static_cast<int32_t>(from.size()), to.data(),
                                static_cast<int32_t>(to.size()), &s);
    });
}

Wide folded(const Wide& in, UErrorCode& status) {
    return transformed(in, status, [](const Wide& from, Wide& to, UErrorCode& s) {
        return u_strFoldCase(to.data(), static_cast<int32_t>(to.size()), from.data(),
                             static_cast<int32_t>(from.size()), U_FOLD_CASE_DEFAULT, &s);
    });
}

// Full case mapping, which can lengthen the text (İ gives two code units).
Wide lowered(const Wide& in, UErrorCode& status) {
    return transformed(in, status, [](const Wide& from, Wide& to, UErrorCode& s) {
        return u_strToLower(to.data(), static_cast<int32_t>(to.size()), from.data(),
                            static_cast<int32_t>(from.size()), "", &s);
    });
}

} // namespace

std::string caseless(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    const Wide wide = to_wide(utf8, status);
    const std::string out =
        from_wide(normalized(nfc, folded(normalized(nfd, wide, status), status), status), status);
    return U_SUCCESS(status) ? out : std::string(utf8);
}

std::string unicode_lower(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string out = from_wide(lowered(to_wide(utf8, status), status), status);
    return U_SUCCESS(status) ? out : std::string(utf8);
}

std::string system_message(const std::error_code& ec) {
    return valid_utf8(ec.message());
}

} // namespace text
