#include "moved_link.h"

namespace fs = std::filesystem;

namespace moved_link {

std::optional<fs::path> new_target(const fs::path& target, const fs::path& old_folder,
                                   const fs::path& new_folder, const IsLink& is_link) {
    const fs::path back = old_folder.lexically_relative(new_folder).lexically_normal();
    if (back.empty()) {
        return std::nullopt;
    }
    fs::path climbed = new_folder.lexically_normal();
    if (!climbed.has_filename() && climbed.has_relative_path()) {
        climbed = climbed.parent_path(); // "dir/" as "dir"
    }
    for (const auto& step : back) {
        if (step != "..") {
            break;
        }
        if (is_link(climbed)) {
            return std::nullopt;
        }
        climbed = climbed.parent_path();
    }
    return back == "." ? target : back / target;
}

} // namespace moved_link
