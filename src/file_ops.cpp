#include "file_ops.h"

#include "errors.h"
#include "free_name.h"
#include "platform.h"
#include "staged_file.h"
#include "text.h"

#include <vector>

namespace fs = std::filesystem;

namespace file_ops {

namespace {

// A new file opened for writing, the writer a staged copy is made with.
struct NewFile {
    explicit NewFile(const fs::path& path) {
        std::error_code ec;
        file = platform::File::create_new(path, ec);
        errors::throw_if(ec);
    }
    platform::File file;
};

void copy_contents(platform::File& in, platform::File& out) {
    std::vector<unsigned char> buffer(256 * 1024);
    std::error_code ec;
    for (;;) {
        const std::size_t got = in.read(buffer.data(), buffer.size(), ec);
        errors::throw_if(ec);
        if (got == 0) {
            return;
        }
        out.write_all(buffer.data(), got, ec);
        errors::throw_if(ec);
    }
}

// Content, permission bits and modification time, flushed and given its name before the
// source goes, so a crash at any point leaves the source or the whole copy under a real name.
std::string copy_then_remove(const fs::path& from, const fs::path& dir,
                             const std::string& filename) {
    std::error_code ec;
    platform::File in = platform::File::open_read(from, ec);
    errors::throw_if(ec);
    staged::Staged<NewFile> copy(dir);
    platform::File& out = copy->file;
    copy_contents(in, out);
    out.flush_to_disk(ec);
    errors::throw_if(ec);
    out.close(ec);
    errors::throw_if(ec);
    errors::throw_if(platform::copy_modification_time(from, copy.path()));
    errors::throw_if(platform::copy_permissions(from, copy.path()));
    const std::string name = copy.publish(filename);
    in.close(ec);
    if ((ec = platform::remove_file(from))) {
        // The copy would only be a second file beside the source that stays.
        platform::remove_file(dir / text::to_path(name));
        throw std::system_error(ec);
    }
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

} // namespace

fs::path folder_path(const std::string& text) {
    return platform::long_path_form(text::to_path(text));
}

bool is_folder(const std::string& text) {
    return free_name::follow_status(folder_path(text)).type() == fs::file_type::directory;
}

std::string move_file(const fs::path& from, const fs::path& dir, const std::string& filename) {
    if (!platform::rename_no_replace(from, dir / text::to_path(filename))) {
        return filename;
    }
    // From scratch, as if the first try had not been made.
    const std::string name = free_name::free_name_in(dir, filename);
    const std::error_code ec = platform::rename_no_replace(from, dir / text::to_path(name));
    if (!ec) {
        return name;
    }
    // A taken destination or a vanished source is final: copying would change nothing.
    if (ec == std::errc::file_exists || ec == std::errc::no_such_file_or_directory) {
        throw std::system_error(ec);
    }
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(from, link_ec))) {
        return relink_then_remove(from, dir, name);
    }
    return copy_then_remove(from, dir, filename);
}

} // namespace file_ops
