// The few file-system, time and memory calls that differ between Windows and POSIX.
// Declared here once; platform_posix.cpp and platform_windows.cpp implement them, the
// build picks one, and what both share is in platform.cpp. The engine above stays
// platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// The system's own handle of an open file: a HANDLE on Windows, a descriptor elsewhere.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// The user's home directory as UTF-8: the profile folder on Windows, $HOME or the
// account's entry elsewhere. Empty when none can be found.
std::optional<std::string> home_directory();

enum class UserFolder { desktop, downloads };

// The folder that the system names as the user's desktop or downloads, as UTF-8: the known
// folder on Windows, which follows OneDrive's folder backup and a moved Location, and the
// XDG user directory elsewhere. nullopt when the system names none; whether it exists is
// the caller's to ask.
std::optional<std::string> system_folder(UserFolder which);

// On Windows the absolute extended-length form of `path`: "\\?\C:\...", or for a share
// "\\?\UNC\server\share\...", which the wide calls take past 260 characters whatever the
// system's settings. A path already in that form comes back as it is; elsewhere the path
// itself.
std::filesystem::path long_path_form(const std::filesystem::path& path);

// One entry of a folder: its bare name and its own type, links not followed: regular,
// directory, or symlink for a link (on Windows every reparse point, as only following one
// tells what it is). file_type::unknown for anything else, which the caller must ask about.
struct DirectoryEntry {
    std::filesystem::path name;
    std::filesystem::file_type type;
};

// Calls `visit` for each entry lying directly in `dir`, "." and ".." left out, and throws
// std::system_error when the folder cannot be listed. mingw's directory_iterator cannot
// open a folder past 260 characters (it lists the current folder instead), so Windows lists
// the long path form of `dir` with the system's own calls.
void list_directory(const std::filesystem::path& dir,
                    const std::function<void(const DirectoryEntry&)>& visit);

// The type of what `path` names, links followed, as std::filesystem::status gives it:
// file_type::not_found, with `ec` set, when nothing is there (a dangling link included);
// any other failure sets `ec` too. On Windows access denied is such a failure, not "not
// found".
std::filesystem::file_type followed_type(const std::filesystem::path& path,
                                         std::error_code& ec) noexcept;

// Creates the folder `dir`, its parent being there; a folder already there (links
// followed) counts as created, anything else under the name fails with file_exists.
std::error_code create_directory(const std::filesystem::path& dir) noexcept;

// Gives `to` the permissions of `from`: its mode bits, links followed, or on Windows its
// read-only attribute, which is all that its permissions are there.
std::error_code copy_permissions(const std::filesystem::path& from,
                                 const std::filesystem::path& to) noexcept;

// Deletes a file as the system does, where remove_file insists: on Windows a read-only
// attribute stops it. A file that is already gone counts as deleted.
std::error_code delete_file(const std::filesystem::path& path) noexcept;

// Renames `from` to `to`, failing with file_exists instead of replacing an existing `to`.
// On Windows a file that any other program has open is not renamed, whatever sharing it
// allows: that fails with a sharing violation after a retry of some 25 ms.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept;

// True when a failed rename_no_replace of a file is one that a copy and a deletion can make
// good: on Windows only a destination on another volume; elsewhere anything but a taken
// name or a vanished source.
bool copy_may_replace_rename(const std::error_code& rename_error) noexcept;

// Copies the file `from` to the new file `to` (file_exists when the name is taken) and
// pushes the copy to stable storage. On Windows the system makes the copy, with its
// streams, attributes and encryption, and it gets the source's creation and modification
// times; elsewhere content, permission bits and modification time.
std::error_code copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the source of a move once its copy is in place; a file that is already gone
// counts as deleted. On Windows a file that any other program has open is not deleted
// (a sharing violation), and a read-only attribute does not stop it.
std::error_code remove_moved_source(const std::filesystem::path& path) noexcept;

// After a new file has been renamed into `path` and its folder flushed: on Windows the file
// is flushed once more through its final name, which on FAT writes the directory entry
// that a folder flush there does not; elsewhere nothing is left to do.
std::error_code flush_published(const std::filesystem::path& path) noexcept;

// Pushes the entries of folder `dir` to stable storage, so that a file just renamed into it
// keeps that name after a crash. A file system that cannot flush a folder counts as done.
std::error_code flush_directory(const std::filesystem::path& dir) noexcept;

// Pushes the data of the closed files `files` in the folder `dir` to stable storage, all at
// once where the system can: on Linux one syncfs of the file system holding `dir`, which
// costs about what one fsync does; elsewhere each file is flushed.
std::error_code flush_files(const std::filesystem::path& dir,
                            const std::vector<std::filesystem::path>& files) noexcept;

// Removes the folder `dir` only while it is empty; a folder with anything in it stays and
// the call fails.
std::error_code remove_empty_folder(const std::filesystem::path& dir) noexcept;

// True for a bare file name that the system reserves or cannot hold as it is: on Windows
// the device names (CON, NUL, COM1... with or without an extension), a name ending in a dot
// or a space, and the characters <>:"|?* and controls; elsewhere none.
bool is_reserved_name(std::string_view utf8) noexcept;

// True where a file name is any string of bytes (POSIX); false where names are Unicode and
// a name in an unknown encoding cannot be given back as it was (Windows).
bool names_are_bytes() noexcept;

// Sets or clears the hidden attribute on Windows; elsewhere a leading dot is what hides a
// file, and this does nothing.
std::error_code set_hidden(const std::filesystem::path& path, bool hidden) noexcept;

// True when the file has the hidden attribute (Windows); elsewhere false.
bool is_hidden(const std::filesystem::path& path) noexcept;

// Deletes a file; a file that is already gone counts as deleted. On Windows a read-only
// attribute does not stop it, as it does not stop a rename: the attribute travels with the
// copy that a move has just made.
std::error_code remove_file(const std::filesystem::path& path) noexcept;

// Gives `to` the modification time of `from` as precisely as the file system keeps it
// (std::filesystem on mingw reads and sets whole seconds only).
std::error_code copy_modification_time(const std::filesystem::path& from,
                                       const std::filesystem::path& to) noexcept;

// True for the failures a user sees as "the file is locked": access denied, and on Windows
// sharing and lock violations as well.
bool is_locked_error(const std::error_code& ec) noexcept;

// Broken-down local time of `t`; nullopt when the conversion fails.
std::optional<std::tm> local_time(std::time_t t) noexcept;

// Keeps freed heap memory instead of handing it back to the system at once. Packing many
// small files allocates and frees a compressor state per entry; returning that memory each
// time costs a system call and fresh page faults per file.
void keep_freed_heap() noexcept;

// Ends the program at once with `status`, running no destructors and waiting for no other
// thread, after flushing the C streams. On Windows the process is terminated outright: an
// ordinary exit there first lets every library detach, which can wait on a thread that is
// in the middle of a file call.
[[noreturn]] void end_process_now(int status) noexcept;

// Size and modification time of the file at `path` (links followed) from one query of the
// file system, where std::filesystem asks twice. Fails as std::filesystem::file_size does
// for a folder or a special file, and with value_too_large for a time it cannot represent.
std::error_code size_and_mtime(const std::filesystem::path& path, std::uintmax_t& size,
                               std::filesystem::file_time_type& mtime) noexcept;

// An open file, owned; closed on destruction. Every failure is returned, never thrown.
class File {
  public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens an existing file for reading.
    static File open_read(const std::filesystem::path& path, std::error_code& ec) noexcept;
    // Creates a new file for writing; fails with file_exists when the name is taken.
    static File create_new(const std::filesystem::path& path, std::error_code& ec) noexcept;

    bool is_open() const noexcept;
    // Reads up to `size` bytes; returns 0 at end of file.
    std::size_t read(void* buffer, std::size_t size, std::error_code& ec) noexcept;
    // Writes all `size` bytes or fails.
    void write_all(const void* buffer, std::size_t size, std::error_code& ec) noexcept;
    // Moves the position of the next read or write to `offset` bytes from the start.
    void seek(std::uint64_t offset, std::error_code& ec) noexcept;
    // Sets the modification time to `unix_seconds` (UTC seconds since 1970) through the
    // open handle; nothing written later is allowed to change it.
    void set_modification_time(std::int64_t unix_seconds, std::error_code& ec) noexcept;
    // Pushes the written data to stable storage.
    void flush_to_disk(std::error_code& ec) noexcept;
    void close(std::error_code& ec) noexcept;

  private:
    friend class PackedFile; // hands out readers of the file it holds
    // Writes some of `size` bytes, at least one, and returns how many.
    std::size_t write_some(const void* buffer, std::size_t size, std::error_code& ec) noexcept;
    // Asks the system to start writing the data written so far to the disk, without waiting.
    void start_writeback() noexcept;

    NativeHandle handle_ = kNoHandle;
    std::size_t unhinted_ = 0; // bytes written since the last start_writeback
};

// A file being packed, held from before it is read until it is deleted, so that what is
// deleted is exactly what was packed. On Windows it is held open with read sharing only:
// nobody can write, rename or delete it meanwhile, and a program already writing it makes
// hold() fail. Elsewhere it is known by its path only, as a group of 65,536 files would
// need as many descriptors.
class PackedFile {
  public:
    PackedFile() = default;
    PackedFile(PackedFile&& other) noexcept;
    PackedFile& operator=(PackedFile&& other) noexcept;
    PackedFile(const PackedFile&) = delete;
    PackedFile& operator=(const PackedFile&) = delete;
    ~PackedFile();

    static PackedFile hold(const std::filesystem::path& path, std::error_code& ec) noexcept;
    // A reader of the content from its start, for one pass.
    File open_read(std::error_code& ec) const noexcept;
    // Size and modification time as size_and_mtime gives them.
    std::error_code stamp(std::uintmax_t& size,
                          std::filesystem::file_time_type& mtime) const noexcept;
    // Deletes the file and lets it go; one already gone counts as deleted.
    std::error_code remove() noexcept;

  private:
    void let_go() noexcept; // closes what is held, if anything

    std::filesystem::path path_;
    NativeHandle handle_ = kNoHandle;
};

} // namespace platform
