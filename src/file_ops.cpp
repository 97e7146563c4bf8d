#include "file_ops.h"

#include "platform.h"

#include <vector>

namespace fs = std::filesystem;

namespace file_ops {

namespace {

void throw_if(const std::error_code& ec) {
    if (ec) {
        throw std::system_error(ec);
    }
}

// Removes a copy that must not outlive a failed move; the original failure is what counts.
void discard(platform::File& out, const fs::path& to) {
    std::error_code ignored;
    out.close(ignored);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, ignored);
    platform::remove_file(to);
}

std::error_code copy_contents(platform::File& in, platform::File& out) {
    std::vector<unsigned char> buffer(256 * 1024);
    std::error_code ec;
    for (;;) {
        const std::size_t got = in.read(buffer.data(), buffer.size(), ec);
        if (ec || got == 0) {
            return ec;
        }
        out.write_all(buffer.data(), got, ec);
        if (ec) {
            return ec;
        }
    }
}

// Content, permission bits and modification time; flushed before the source goes, so a
// crash right after the removal still finds the copy on disk.
std::error_code copy_then_remove(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    platform::File in = platform::File::open_read(from, ec);
    if (ec) {
        return ec;
    }
    platform::File out = platform::File::create_new(to, ec);
    if (ec) {
        return ec;
    }
    const auto fail = [&](std::error_code cause) {
        discard(out, to);
        return cause;
    };
    if ((ec = copy_contents(in, out))) {
        return fail(ec);
    }
    out.flush_to_disk(ec);
    if (!ec) {
        out.close(ec);
    }
    if (ec) {
        return fail(ec);
    }
    ec = platform::copy_modification_time(from, to);
    if (!ec) {
        const auto source = fs::status(from, ec);
        if (!ec) {
            fs::permissions(to, source.permissions(), ec);
        }
    }
    if (ec) {
        return fail(ec);
    }
    in.close(ec);
    if ((ec = platform::remove_file(from))) {
        return fail(ec);
    }
    return {};
}

std::error_code relink_then_remove(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const auto target = fs::read_symlink(from, ec);
    if (ec) {
        return ec;
    }
    fs::create_symlink(target, to, ec);
    if (ec) {
        return ec;
    }
    fs::remove(from, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(to, ignored);
    }
    return ec;
}

} // namespace

fs::file_status follow_status(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found || !ec) {
        return status;
    }
    if (ec == std::errc::too_many_symbolic_link_levels) {
        return fs::file_status(fs::file_type::none);
    }
    throw std::system_error(ec);
}

bool entry_exists(const fs::path& path) {
    const auto type = follow_status(path).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec = platform::rename_no_replace(from, to);
    if (!ec) {
        return;
    }
    // A taken destination or a vanished source is final: copying would change nothing.
    if (ec == std::errc::file_exists || ec == std::errc::no_such_file_or_directory) {
        throw std::system_error(ec);
    }
    std::error_code link_ec;
    const bool is_link = fs::is_symlink(fs::symlink_status(from, link_ec));
    throw_if(is_link ? relink_then_remove(from, to) : copy_then_remove(from, to));
}

} // namespace file_ops
