// The folders that are refused as folders to tidy on a POSIX system: the home and what lies
// above it, the system's trees, the home's dot-folders and the XDG base directories, each
// also through a link, and the folders beside them that stay allowed. The home is a fixture
// (HOME points at it); the system trees are this machine's own.
#include "protected_folders.h"
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                      "XDG_CACHE_HOME"};

// A home with settings folders, data folders elsewhere and links into both; the variables
// point at them for one test and are given back afterwards.
class ProtectedFolders : public testing::Test {
  protected:
    ProtectedFolders() {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        for (const char* folder : {"дом/Документы", "дом/проекты/.git", "дом/.config/app",
                                   "дом/.ssh", "дом/.local/share", "данные/app", "состояние",
                                   "настройки vim", "обычная/.скрытая", "lib-копия"}) {
            fs::create_directories(dir / folder);
        }
        fs::create_directory_symlink(dir / "дом", dir / "к дому");
        fs::create_directory_symlink(dir / "дом/.ssh", dir / "к ключам");
        fs::create_directory_symlink("/etc", dir / "к etc");
        // Links to folders deep inside: only the resolved path shows where they lead.
        fs::create_directory_symlink("/usr/share", dir / "к share");
        fs::create_directory_symlink(dir / "дом/.config/app", dir / "к app");
        // A settings folder of the home that is a link to a folder elsewhere, and one dangling.
        fs::create_directory_symlink(dir / "настройки vim", dir / "дом/.vim");
        fs::create_directory_symlink(dir / "нет такой", dir / "дом/.пропала");
        ::setenv("HOME", utf8(dir / "дом").c_str(), 1);
        ::setenv("XDG_DATA_HOME", utf8(dir / "данные").c_str(), 1);
        ::setenv("XDG_STATE_HOME", utf8(dir / "состояние").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", "обычная", 1); // relative: ignored
    }
    ~ProtectedFolders() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

    std::string at(const std::string& name) const { return utf8(dir / name); }

    TempDir dir;

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ProtectedFolders, RefusedAndAllowedFolders) {
    // A folder of its own under /var/tmp, which is carved out of /var.
    std::string var_tmp = "/var/tmp/vellako-protected-XXXXXX";
    ASSERT_NE(::mkdtemp(var_tmp.data()), nullptr);
    fs::create_directory(var_tmp + "/папка");

    std::vector<std::string> refused = {
        // The home and what holds it, however it is written.
        at("дом"), at("дом") + "/", at("дом/Документы/.."), at("к дому"), at("к дому") + "/",
        at("дом/.config/../."), dir.path().string(), "/", "/tmp/..",
        // The system's trees and what lies inside them, a missing folder there too.
        "/bin", "/dev", "/etc", "/etc/", "/etc/нет такой", "/proc", "/proc/self", "/run", "/sbin",
        "/sys", "/usr", "/usr/share", "/var", "/var/log", "/var/lib", "/tmp/../etc", at("к etc"),
        at("к etc") + "/нет такой", at("к share"),
        // The home's settings folders, also through a link and as a link's target.
        at("дом/.config"), at("дом/.config/app"), at("дом/.ssh"), at("к ключам"), at("дом/.local"),
        at("дом/.local/share"), at("дом/.vim"), at("настройки vim"), at("к app"),
        // The XDG base directories set to absolute paths.
        at("данные"), at("данные/app"), at("состояние"),
        // Out of /var/tmp again.
        var_tmp + "/../../log"};
    for (const auto& entry : fs::directory_iterator("/")) {
        if (entry.path().filename().string().starts_with("lib") && entry.is_directory()) {
            refused.push_back(entry.path().string());
        }
    }
    for (const char* tree : {"/boot", "/srv", "/usr/local/bin"}) { // not on every system
        if (fs::is_directory(tree)) {
            refused.push_back(tree);
        }
    }
    const std::vector<std::string> allowed = {
        at("дом/Документы"), at("дом/Документы") + "/",
        at("дом/проекты"),   at("дом/проекты/.git"),
        at("обычная"),       at("обычная/.скрытая"),
        at("lib-копия"),     at("к дому/Документы"),

        "/var/tmp",          var_tmp,
        var_tmp + "/папка",  at("нет такой"),
    };

    for (const auto& folder : refused) {
        EXPECT_TRUE(protected_folders::is_protected(folder)) << folder;
    }
    for (const auto& folder : allowed) {
        EXPECT_FALSE(protected_folders::is_protected(folder)) << folder;
    }
    fs::remove_all(var_tmp);
}

// A settings folder below a home that itself lies under /var/tmp stays refused: the nearest
// protected folder decides, not the exemption around it.
TEST_F(ProtectedFolders, TheNearestProtectedFolderDecides) {
    std::string home = "/var/tmp/vellako-home-XXXXXX";
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    fs::create_directories(home + "/.config/app");
    fs::create_directories(home + "/Документы");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_TRUE(protected_folders::is_protected(home));
    EXPECT_TRUE(protected_folders::is_protected(home + "/.config/app"));
    EXPECT_TRUE(protected_folders::is_protected("/var/tmp/.."));
    EXPECT_FALSE(protected_folders::is_protected(home + "/Документы"));
    EXPECT_FALSE(protected_folders::is_protected("/tmp"));
    fs::remove_all(home);
}

// Another account's home is refused as one's own is, its settings folders whole, but not
// its ordinary folders; a system account's home ("/", /bin, /var/lib, missing ones) and the
// places for scratch files are no homes to refuse.
TEST_F(ProtectedFolders, EveryAccountsHomeIsRefusedAsOnesOwnIs) {
    for (const char* folder : {"другой/.config/app", "другой/.ssh", "другой/Документы"}) {
        fs::create_directories(dir / folder);
    }
    write_file(dir / "другой/.bashrc", "");
    fs::create_directory_symlink(dir / "настройки vim", dir / "другой/.vim");
    const std::vector<fs::path> listed = {dir / "другой", "/",        "/nonexistent",
                                          "/bin",         "/var/lib", "/run",
                                          "/tmp",         "/var/tmp", dir / "нет такой"};

    std::vector<std::pair<std::string, platform::ProtectedFolder::Scope>> added;
    for (const auto& folder :
         protected_folders::home_folders(listed, platform::protected_folders())) {
        added.emplace_back(utf8(folder.path), folder.scope);
    }
    std::sort(added.begin() + 1, added.end());
    using Scope = platform::ProtectedFolder::Scope;
    EXPECT_EQ(added,
              (std::vector<std::pair<std::string, Scope>>{{at("другой"), Scope::itself},
                                                          {at("другой/.config"), Scope::tree},
                                                          {at("другой/.ssh"), Scope::tree},
                                                          {at("другой/.vim"), Scope::tree}}));
}

// The user database's own accounts: root's home is refused while HOME is the fixture's, and
// a folder of its own inside it stays allowed.
TEST_F(ProtectedFolders, TheUserDatabasesHomesAreRefused) {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string home = root->pw_dir;
    ASSERT_TRUE(fs::is_directory(home)) << home;
    std::string ordinary = home + "/vellako-protected-XXXXXX";
    ASSERT_NE(::mkdtemp(ordinary.data()), nullptr);
    std::string settings = home + "/.vellako-protected-XXXXXX";
    ASSERT_NE(::mkdtemp(settings.data()), nullptr);
    fs::create_directory(settings + "/app");

    for (const std::string& folder : {home, home + "/", settings, settings + "/app"}) {
        EXPECT_TRUE(protected_folders::is_protected(folder)) << folder;
    }
    for (const std::string& folder : {ordinary, at("обычная")}) {
        EXPECT_FALSE(protected_folders::is_protected(folder)) << folder;
    }
    fs::remove_all(ordinary);
    fs::remove_all(settings);
}

TEST_F(ProtectedFolders, TheRefusalNamesTheFirstProtectedFolderAsGiven) {
    EXPECT_EQ(protected_folders::refusal({at("обычная"), at("дом/Документы")}), std::nullopt);
    EXPECT_EQ(protected_folders::refusal({at("обычная"), at("к дому") + "/", "/etc"}),
              "Эту папку упорядочивать нельзя: " + at("к дому") +
                  "/ (в ней системные файлы или настройки программ)");
    EXPECT_EQ(protected_folders::refusal({"/etc\n"}), std::nullopt); // a name of its own
    EXPECT_EQ(
        protected_folders::refusal({"/etc/\n"}),
        "Эту папку упорядочивать нельзя: /etc/␊ (в ней системные файлы или настройки программ)");
}

} // namespace
