#include "entry_names.h"

#include "text.h"

#include <algorithm>

namespace entry_names {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return out;
}

} // namespace

std::string look_alike_key(std::string_view name) {
    if (text::is_ascii(name) || !text::is_utf8(name)) {
        return ascii_lower(name);
    }
    return text::caseless(name);
}

} // namespace entry_names
