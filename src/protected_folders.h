// The folders that a run must never tidy: moving what lies in them breaks the system or the
// user's programs. They are the home folder and every folder above it, the folders that the
// platform names (platform::protected_folders), and every account's home with its settings
// folders. Every entry that takes a folder from the user asks refusal() before anything is
// done in it; the lists are read then, at each asking.
#pragma once

#include "platform.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace protected_folders {

// True when both name one existing folder (std::filesystem::equivalent, links followed).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `folder` is the home folder or one of the folders above it, the home taken as
// named and with its links followed.
bool holds_home(const std::filesystem::path& folder);

// What the homes `listed` add to the `system` folders: each home itself, whose own folders
// stay allowed, and its settings folders (platform::settings_folders) whole. Only a home of
// an account's own counts: a folder that is there, not a root, in none of the `system`
// folders, and not a place for scratch files (/tmp, /var/tmp).
std::vector<platform::ProtectedFolder>
home_folders(const std::vector<std::filesystem::path>& listed,
             const std::vector<platform::ProtectedFolder>& system);

// True when the folder that the UTF-8 text `folder` names must never be tidied. Decided on
// the folder with its links and ".." followed, so that a link into a protected folder is
// refused as the folder itself is; "the same folder" as std::filesystem::equivalent finds
// it. A folder that is not there is protected when the place it would have is.
bool is_protected(const std::string& folder);

// The refusal of the first of `folders` that is protected, without the "❌ " of its line;
// nullopt when every one may be tidied.
std::optional<std::string> refusal(const std::vector<std::string>& folders);

} // namespace protected_folders
