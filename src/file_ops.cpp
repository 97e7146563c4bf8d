#include "file_ops.h"

#include "errors.h"
#include "free_name.h"
#include "moved_link.h"
#include "platform.h"
#include "staged_file.h"
#include "text.h"

#include <optional>

namespace fs = std::filesystem;

namespace file_ops {

namespace {

// The copy of `source`, made by its constructor under the temporary name.
struct CopyOf {
    CopyOf(const fs::path& path, const fs::path& source) {
        errors::throw_if(platform::copy_file_new(source, path));
    }
};

// The source goes only while it is still the file that was copied; one written or replaced
// meanwhile stays, and the copy, which would only be a second, older file beside it, goes.
void remove_source_if_copied(const fs::path& from, const platform::FileIdentity& copied,
                             const fs::path& copy) {
    bool changed = false;
    const auto ec = platform::remove_moved_source(from, copied, changed);
    if (ec || changed) {
        platform::remove_file(copy);
    }
    if (changed) {
        throw SourceInUse();
    }
    errors::throw_if(ec);
}

// Removes the entry `from` as it is now, the last step of a move whose new name is already in
// place (a second name of its file, a new link); on Windows one in use stays.
std::error_code remove_moved_entry(const fs::path& from) {
    platform::FileIdentity now;
    if (const auto ec = platform::identity_of(from, now)) {
        return ec;
    }
    bool changed = false;
    return platform::remove_moved_source(from, now, changed);
}

// Flushed and given its name before the source goes, so a crash at any point leaves the
// source or the whole copy under a real name.
std::string copy_then_remove(const fs::path& from, const fs::path& dir,
                             const std::string& filename) {
    platform::FileIdentity copied;
    errors::throw_if(platform::identity_of(from, copied));
    staged::Staged<CopyOf> copy(dir, from);
    std::string name = copy.publish(filename);
    remove_source_if_copied(from, copied, dir / text::to_path(name));
    return name;
}

std::string relink_then_remove(const fs::path& from, const fs::path& dir,
                               const std::string& filename) {
    const auto target = fs::read_symlink(from);
    const fs::path to = dir / text::to_path(filename);
    fs::create_symlink(target, to);
    std::error_code ec;
    fs::remove(from, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
        throw std::system_error(ec);
    }
    return filename;
}

// The name under which `from` lies in `dir` already: a second name of its file, which a move
// cut between its link and its unlink leaves.
std::optional<std::string> second_name_in(const fs::path& from, const fs::path& dir,
                                          const std::string& filename) {
    return free_name::taken_name_where(dir, filename, free_name::name_taken,
                                       [&](const fs::path& path) {
                                           std::error_code ec;
                                           const bool same = platform::same_file(from, path, ec);
                                           errors::throw_if(ec);
                                           return same;
                                       });
}

// A new link to `target` under the first free name of `filename` (the next one when a name
// is taken meanwhile), which it returns.
std::string create_link(const fs::path& target, const fs::path& dir, const std::string& filename) {
    for (unsigned long long counter = free_name::first_free(dir, filename);;) {
        std::string name = free_name::numbered_name(filename, counter);
        const auto ec = platform::create_file_symlink(target, dir / text::to_path(name));
        if (!ec) {
            return name;
        }
        if (ec != std::errc::file_exists) {
            throw std::system_error(ec);
        }
        counter = free_name::first_free(dir, filename, counter + 1);
    }
}

// Never renamed, which would leave its target to be read from the new folder: a new link is
// made and then the old one goes. A cut in between leaves two links to the same file.
std::string move_relative_link(const fs::path& from, const fs::path& target, const fs::path& dir,
                               const std::string& filename) {
    const auto moved = moved_link::new_target(target, from.parent_path(), dir, is_link);
    if (!moved) {
        throw LinkLeftInPlace();
    }
    std::string name = create_link(*moved, dir, filename);
    if (const auto ec = remove_moved_entry(from)) {
        platform::remove_file(dir / text::to_path(name));
        throw std::system_error(ec);
    }
    return name;
}

} // namespace

bool is_link(const fs::path& path) noexcept {
    std::error_code ec;
    return platform::entry_type(path, ec) == fs::file_type::symlink;
}

fs::path folder_path(const std::string& text) {
    return platform::long_path_form(text::to_path(text));
}

bool is_folder(const std::string& text) {
    return free_name::follow_status(folder_path(text)).type() == fs::file_type::directory;
}

std::string move_file(const fs::path& from, const fs::path& dir, const std::string& filename) {
    if (const auto target = platform::relative_link_target(from)) {
        return move_relative_link(from, *target, dir, filename);
    }
    const std::error_code first = platform::rename_no_replace(from, dir / text::to_path(filename));
    if (!first) {
        return filename;
    }
    // A file in use or gone is so under any name: one wait for it is enough.
    if (first != std::errc::file_exists && !platform::copy_may_replace_rename(first)) {
        throw std::system_error(first);
    }
    if (first == std::errc::file_exists) {
        if (const auto second = second_name_in(from, dir, filename)) {
            errors::throw_if(remove_moved_entry(from));
            return *second;
        }
    }
    // From scratch, as if the first try had not been made.
    std::string name = free_name::free_name_in(dir, filename);
    const std::error_code ec = platform::rename_no_replace(from, dir / text::to_path(name));
    if (!ec) {
        return name;
    }
    // A taken destination or a vanished source is final, and so on Windows is a file in use.
    if (!platform::copy_may_replace_rename(ec)) {
        throw std::system_error(ec);
    }
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(from, link_ec))) {
        return relink_then_remove(from, dir, name);
    }
    return copy_then_remove(from, dir, filename);
}

} // namespace file_ops
