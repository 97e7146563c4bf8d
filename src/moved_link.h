// Where a moved relative symbolic link must point: its target is read from the link's own
// folder, so a link that changes folders needs a target rewritten for the new one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace moved_link {

// True when the entry at the path is a symbolic link itself (links not followed).
using IsLink = std::function<bool(const std::filesystem::path&)>;

// The target that a link to `target`, relative, must have in `new_folder` to lead where it
// led in `old_folder`: the way from the new folder back to the old one, then `target` as it
// was (never normalised: ".." after a linked folder leads out of where the link leads).
// nullopt when there is no such way, or when one of the folders that the way climbs out of
// with ".." is itself a link: ".." there leads to the parent of what it points to.
std::optional<std::filesystem::path> new_target(const std::filesystem::path& target,
                                                const std::filesystem::path& old_folder,
                                                const std::filesystem::path& new_folder,
                                                const IsLink& is_link);

} // namespace moved_link
