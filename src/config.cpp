#include "config.h"

#include "platform.h"
#include "protected_folders.h"
#include "text.h"

#include <system_error>

namespace fs = std::filesystem;

const std::string ARCHIVE_ROOT_NAME = "Архив";

const std::string OTHER_CATEGORY_NAME = "Прочее";

const std::vector<Category> CATEGORIES = {
    {"Изображения", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".svg", ".webp"}},
    {"Документы",
     {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf", ".rtf", ".txt", ".odt", ".ods"}},
    {"Архивы", {".zip", ".rar", ".7z", ".tar", ".gz"}},
    {"Видео", {".mp4", ".avi", ".mkv", ".mov", ".wmv", ".flv"}},
    {"Аудио", {".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a"}},
    {OTHER_CATEGORY_NAME, {}},
};

const std::map<int, std::string> MONTH_NAMES_RU = {
    {1, "Январь"},   {2, "Февраль"},  {3, "Март"},    {4, "Апрель"},
    {5, "Май"},      {6, "Июнь"},     {7, "Июль"},    {8, "Август"},
    {9, "Сентябрь"}, {10, "Октябрь"}, {11, "Ноябрь"}, {12, "Декабрь"},
};

std::string expand_home(const std::string& pattern) {
    if (pattern.empty() || pattern.front() != '~') {
        return pattern;
    }
    const auto home = platform::home_directory();
    return home ? *home + pattern.substr(1) : pattern;
}

namespace {

bool may_stand_in(const std::string& system, const std::string& fallback) {
    const fs::path folder = text::to_path(system);
    std::error_code ec;
    return folder.is_absolute() && fs::is_directory(folder, ec) &&
           !protected_folders::same_folder(folder, text::to_path(fallback)) &&
           !protected_folders::holds_home(folder);
}

} // namespace

std::string default_folder(const std::string& pattern, platform::UserFolder which) {
    const std::string fallback = expand_home(pattern);
    const auto system = platform::system_folder(which);
    return system && may_stand_in(*system, fallback) ? *system : fallback;
}

const std::string& DEFAULT_DESKTOP() {
    static const auto* const folder =
        new std::string(default_folder("~/Desktop", platform::UserFolder::desktop));
    return *folder;
}

const std::string& DEFAULT_DOWNLOADS() {
    static const auto* const folder =
        new std::string(default_folder("~/Downloads", platform::UserFolder::downloads));
    return *folder;
}

void find_default_folders() {
    DEFAULT_DESKTOP();
    DEFAULT_DOWNLOADS();
}

std::map<std::string, std::string> get_category_mapping() {
    std::map<std::string, std::string> mapping;
    for (const auto& category : CATEGORIES) {
        if (category.name == OTHER_CATEGORY_NAME) {
            continue;
        }
        for (const auto& extension : category.extensions) {
            mapping[extension] = category.name;
        }
    }
    return mapping;
}
