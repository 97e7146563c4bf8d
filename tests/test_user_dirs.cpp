// The default folders on a POSIX desktop: the XDG user directories that xdg-user-dirs
// writes in the user's language, and the cases where the plain ~/Desktop must stay.
#include "config.h"
#include "test_support.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

using namespace testing_support;

namespace {

// Sets HOME and XDG_CONFIG_HOME for one test and gives back what they were.
class UserEnvironment : public testing::Test {
  protected:
    UserEnvironment() {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~UserEnvironment() override {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

struct UserDirsCase {
    const char* name;
    // The file's text; "@" stands for the home folder's path.
    std::string contents;
    // Folders made in the home before the lookup (a "name>target" entry is a link to target).
    std::vector<std::string> folders;
    // Where the file lies: "" for ~/.config, else XDG_CONFIG_HOME as it is set ("@" as above).
    std::string config_home;
    // The expected folders, relative to the home.
    std::string desktop, downloads;
};

void PrintTo(const UserDirsCase& c, std::ostream* os) {
    *os << c.name;
}

std::string with_home(std::string text, const std::string& home) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, home);
        at += home.size();
    }
    return text;
}

class DefaultFolders : public UserEnvironment, public testing::WithParamInterface<UserDirsCase> {
  protected:
    TempDir home;
};

TEST_P(DefaultFolders, AreTheSystemsOwnOnlyWhereTheyNameAnotherExistingFolder) {
    const UserDirsCase& c = GetParam();
    const std::string root = utf8(home.path());
    set("HOME", root);
    set("XDG_CONFIG_HOME",
        c.config_home.empty() ? std::nullopt : std::optional(with_home(c.config_home, root)));
    fs::create_directories(home / "Desktop");
    for (const auto& folder : c.folders) {
        const auto arrow = folder.find('>');
        if (arrow == std::string::npos) {
            fs::create_directories(home / folder);
        } else {
            fs::create_directory_symlink(u8path(folder.substr(arrow + 1)),
                                         home / folder.substr(0, arrow));
        }
    }
    if (!c.contents.empty()) {
        // Only an absolute XDG_CONFIG_HOME moves the file.
        const fs::path config = c.config_home.starts_with('@')
                                    ? u8path(with_home(c.config_home, root))
                                    : home / ".config";
        fs::create_directories(config);
        write_file(config / "user-dirs.dirs", with_home(c.contents, root));
    }

    EXPECT_EQ(default_folder("~/Desktop", platform::UserFolder::desktop), root + "/" + c.desktop);
    EXPECT_EQ(default_folder("~/Downloads", platform::UserFolder::downloads),
              root + "/" + c.downloads);
}

const std::string kRussian = "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
                             "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";

INSTANTIATE_TEST_SUITE_P(
    UserDirs, DefaultFolders,
    testing::Values(
        // As xdg-user-dirs-update writes the file on a Russian desktop.
        UserDirsCase{"RussianNames",
                     "# This file is written by xdg-user-dirs-update\n" + kRussian +
                         "XDG_TEMPLATES_DIR=\"$HOME/Шаблоны\"\n",
                     {"Рабочий стол", "Загрузки"},
                     "",
                     "Рабочий стол",
                     "Загрузки"},
        UserDirsCase{"EnglishNames",
                     "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
                     {"Downloads"},
                     "",
                     "Desktop",
                     "Downloads"},
        UserDirsCase{"BlanksAroundTheLine",
                     "  XDG_DESKTOP_DIR =\t\"$HOME/Мой  стол \"\n",
                     {"Мой  стол "},
                     "",
                     "Мой  стол ",
                     "Downloads"},
        UserDirsCase{"AbsolutePaths",
                     "XDG_DESKTOP_DIR=\"@/диск/Стол/\"\nXDG_DOWNLOAD_DIR=\"@/диск/Загрузки\"\n",
                     {"диск/Стол", "диск/Загрузки"},
                     "",
                     "диск/Стол",
                     "диск/Загрузки"},
        UserDirsCase{"EscapedCharacters",
                     "XDG_DESKTOP_DIR=\"$HOME/\\\"Стол\\\" \\\\ \\$5\"\n",
                     {"\"Стол\" \\ $5"},
                     "",
                     "\"Стол\" \\ $5",
                     "Downloads"},
        UserDirsCase{"TheLastLineCounts",
                     "# XDG_DESKTOP_DIR=\"$HOME/Первый\"\nXDG_DESKTOP_DIR=\"$HOME/Первый\"\n"
                     "XDG_DESKTOP_DIR=\"$HOME/Второй\"\n",
                     {"Первый", "Второй"},
                     "",
                     "Второй",
                     "Downloads"},
        UserDirsCase{"ConfigHomeElsewhere",
                     kRussian,
                     {"Рабочий стол", "Загрузки"},
                     "@/настройки",
                     "Рабочий стол",
                     "Загрузки"},
        // The base directory rules: a relative XDG_CONFIG_HOME is ignored.
        UserDirsCase{"RelativeConfigHomeIsIgnored",
                     kRussian,
                     {"Рабочий стол", "Загрузки"},
                     "настройки",
                     "Рабочий стол",
                     "Загрузки"},
        UserDirsCase{"MissingFile", "", {"Рабочий стол", "Загрузки"}, "", "Desktop", "Downloads"},
        UserDirsCase{"MissingFolder", kRussian, {}, "", "Desktop", "Downloads"},
        UserDirsCase{"SameFolderAsDesktop",
                     "XDG_DESKTOP_DIR=\"$HOME/Стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/./Downloads\"\n",
                     {"Стол>Desktop", "Downloads"},
                     "",
                     "Desktop",
                     "Downloads"},
        UserDirsCase{"HomeAlone",
                     "XDG_DESKTOP_DIR=\"$HOME\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n",
                     {},
                     "",
                     "Desktop",
                     "Downloads"},
        UserDirsCase{"AboveTheHome",
                     "XDG_DESKTOP_DIR=\"/\"\nXDG_DOWNLOAD_DIR=\"@/..\"\n",
                     {},
                     "",
                     "Desktop",
                     "Downloads"},
        UserDirsCase{"NotInTheFormat",
                     "XDG_DESKTOP_DIR=$HOME/Стол\nXDG_DESKTOP_DIR=\"Стол\"\n"
                     "XDG_DESKTOP_DIR=\"$HOMEСтол\"\nXDG_DESKTOPS_DIR=\"$HOME/Стол\"\n"
                     "XDG_DOWNLOADS_DIR=\"$HOME/Стол\"\n",
                     {"Стол"},
                     "",
                     "Desktop",
                     "Downloads"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
