// The text every monthly archive of ours carries as its ZIP archive comment (the end
// record's comment, which archivers show). A restore unpacks only archives that carry it;
// any other ZIP, whatever its name, is the user's own file.
#pragma once

#include <string_view>

namespace archive_mark {

inline constexpr std::string_view kComment = "Vellako monthly archive";

} // namespace archive_mark
