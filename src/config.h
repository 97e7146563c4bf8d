// Settings: the constant tables and values the engine and the window share.
#pragma once

#include "platform.h"

#include <map>
#include <string>
#include <vector>

struct Category {
    std::string name;
    std::vector<std::string> extensions;
};

// Folder created inside every processed folder; the category folders live in it.
extern const std::string ARCHIVE_ROOT_NAME;

// Ordered: folders are created and archived in this order. The last entry is the catch-all.
extern const std::vector<Category> CATEGORIES;

// Name of the catch-all category, the one without extensions.
extern const std::string OTHER_CATEGORY_NAME;

// Files older than this many days are packed into monthly archives.
inline constexpr int ARCHIVE_AGE_DAYS = 30;

// The user's Desktop and Downloads as default_folder() finds them: the system's own where
// it names another folder, else "~/Desktop" and "~/Downloads" with "~" replaced by the home
// directory (left as is when there is none). Found by the first call, which each program
// makes at its start, and then the same for the program's life; never destroyed, as a job's
// thread may still read them while the window ends the program.
const std::string& DEFAULT_DESKTOP();
const std::string& DEFAULT_DOWNLOADS();
// Finds both: what each program calls at its start, before a job's thread may ask.
void find_default_folders();

// Month number 1..12 to its Russian name in the nominative case.
extern const std::map<int, std::string> MONTH_NAMES_RU;

// Lower-case extension (with its dot) to category name; the catch-all has no keys.
std::map<std::string, std::string> get_category_mapping();

// Replaces a leading "~" by the home directory; the rest of the pattern is kept as written.
std::string expand_home(const std::string& pattern);

// The folder that the system names for `which` where that is an existing folder other than
// expand_home(pattern), compared as folders; otherwise expand_home(pattern). A folder that
// is the home or holds it never counts: a run would then sort the whole home.
std::string default_folder(const std::string& pattern, platform::UserFolder which);
