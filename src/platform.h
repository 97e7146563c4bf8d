// The few file-system, time and memory calls that differ between Windows and POSIX.
// Declared here once and implemented in two halves, platform_posix*.cpp and
// platform_windows*.cpp (each function with its twin), of which the build picks one; what
// both share is in platform.cpp. The layers above stay platform-neutral.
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

// A folder of the system or of the user's programs, and how much of it a run leaves alone.
struct ProtectedFolder {
    enum class Scope {
        itself, // the folder alone; the folders inside it may be tidied
        tree,   // the folder and everything inside it
        exempt, // carved out of a tree around it: it and everything inside it may be tidied
    };
    std::filesystem::path path;
    Scope scope;
};

// The folders whose files keep the system and the user's programs working, as the system
// names them, links not followed. On Windows the root of the system drive and the known
// folders Windows, System, both Program Files, ProgramData, RoamingAppData and
// LocalAppData, with the user's temporary folder exempt. Elsewhere "/", the trees /bin,
// /boot, /dev, /etc, /lib*, /proc, /run, /sbin, /srv, /sys, /usr and /var with /tmp and
// /var/tmp exempt, and the XDG base directories (config, data, state, cache) that are set
// to absolute paths. The homes and their settings folders are protected_folders.h's to add.
std::vector<ProtectedFolder> protected_folders();

// The home folder of every account that the system lists, as it names them, there or not:
// on Windows the ProfileImagePath of each profile in the ProfileList key (expanded), the
// Default profile that new accounts are made from and the Public one; elsewhere the
// absolute home of each entry of the user database (getpwent).
std::vector<std::filesystem::path> listed_homes();

// The settings folders of the home `home`, links included, as named in it: its entries
// whose names begin with "." that may be folders, and on Windows its AppData folder.
std::vector<std::filesystem::path> settings_folders(const std::filesystem::path& home);

// The absolute path of what `path` names, with every link and ".." followed, as the system
// names it: on Windows the final path of the opened file, without the "\\?\" prefix.
// Fails, with `ec` set, when nothing is there.
std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& ec);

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

// The type of the entry `path` itself, links not followed: symlink for a link, dangling or
// looping ones included (on Windows every reparse point). file_type::not_found, with `ec`
// set, when nothing has that name; any other failure sets `ec` too.
std::filesystem::file_type entry_type(const std::filesystem::path& path,
                                      std::error_code& ec) noexcept;

// True when `a` and `b` are one file under two names, links not followed: the same device
// and inode, or on Windows the same volume serial number and file ID. False when either
// names nothing; any other failure sets `ec`.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b,
               std::error_code& ec) noexcept;

// The target of the symbolic link `path` when that target is relative, resolved from the
// link's own folder. nullopt for anything else: a file, an absolute link, a junction (its
// target is absolute), or a link that cannot be read.
std::optional<std::filesystem::path> relative_link_target(const std::filesystem::path& path);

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

// True when `path` still names an entry (links not followed) after its deletion: a deletion
// the system accepted can still leave the file, as a share that refuses it does, or Wine
// with a file that Linux will not unlink. On Windows a file waiting for another program to
// let it go counts as gone: nothing can open it, and it goes when that program closes it.
bool still_there(const std::filesystem::path& path) noexcept;

// Renames `from` to `to`, failing with file_exists instead of replacing an existing `to`.
// On Windows a file that any other program has open is not renamed, whatever sharing it
// allows: that fails with a sharing violation after a retry of some 25 ms.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) noexcept;

// Makes the symbolic link `link` to the file `target`, taken as it is (a relative target
// is resolved from the link's folder); file_exists when the name is taken. On Windows it
// needs the right to make links, or developer mode.
std::error_code create_file_symlink(const std::filesystem::path& target,
                                    const std::filesystem::path& link) noexcept;

// True when a failed rename_no_replace of a file is one that a copy and a deletion can make
// good: on Windows only a destination on another volume; elsewhere anything but a taken
// name or a vanished source.
bool copy_may_replace_rename(const std::error_code& rename_error) noexcept;

// Copies the file `from` to the new file `to` (file_exists when the name is taken) and
// pushes the copy to stable storage. On Windows the system makes the copy, with its
// streams, attributes and encryption, and it gets the source's creation and modification
// times; elsewhere content, owner and group (where the system lets us: as root), permission
// bits and modification time.
std::error_code copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to);

// What tells one file from another, and a file from itself once changed: where it lies (device
// and inode; on Windows volume serial number and file ID), its size, and its modification and
// change times in the system's own units.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of the entry `path` names, a link itself and not what it leads to.
std::error_code identity_of(const std::filesystem::path& path, FileIdentity& identity) noexcept;

// Deletes the source of a move once its copy is in place, but only while it is still `copied`:
// otherwise (written, touched or replaced since) it stays and `changed` is set. A file that is
// already gone counts as deleted. On Windows a file that any other program has open is not
// deleted (a sharing violation), and a read-only attribute does not stop it.
std::error_code remove_moved_source(const std::filesystem::path& path, const FileIdentity& copied,
                                    bool& changed) noexcept;

// After a new file has been renamed into `path` and its folder flushed: on Windows the file
// is flushed once more through its final name, which on FAT writes the directory entry
// that a folder flush there does not; elsewhere nothing is left to do.
std::error_code flush_published(const std::filesystem::path& path) noexcept;

// Pushes the entries of folder `dir` to stable storage, so that a file just renamed into it
// keeps that name after a crash. A file system that cannot flush a folder counts as done.
std::error_code flush_directory(const std::filesystem::path& dir) noexcept;

// What a file's permissions are: its POSIX mode (type and permission bits, as st_mode holds
// them), 0 on Windows, which has none; whether it is read-only (no write bit for its owner,
// or the read-only attribute); and on Windows whether it has the hidden and the system
// attributes (a folder's desktop.ini has both), which elsewhere a file never has.
struct Permissions {
    std::uint32_t mode = 0;
    bool read_only = false;
    bool hidden = false;
    bool system = false;
};

// Pushes the data and the times of the closed file `path` to stable storage through a
// descriptor of its own (fsync; on Windows FlushFileBuffers). Never a flush of the whole file
// system: syncfs reaches no FUSE disk (ntfs-3g, exFAT, sshfs), and it would wait for every
// other program's unwritten data too. With `unix_seconds`, the file's modification time
// (already set) is set once more after the flush, and not flushed again: a file system that
// keeps written data in a cache of its own (a FUSE disk's program) may write it only when
// flushed, and move the time then.
// `narrow`, when given, then takes from the file what those permissions do not allow (never
// adding any), so that a file its owner may not write is written and flushed first; on
// Windows it then has the hidden and system attributes exactly when those permissions do.
std::error_code flush_file(const std::filesystem::path& path,
                           std::optional<std::int64_t> unix_seconds = {},
                           std::optional<Permissions> narrow = {}) noexcept;

// A file for flush_files, with the modification time to set once more, when any.
struct FileToFlush {
    std::filesystem::path path;
    std::optional<std::int64_t> unix_seconds;
    std::optional<Permissions> narrow;
};

// flush_file for each of the closed `files`, many at a time from a pool of threads; the
// first failure, when any (the files after a failure are not flushed).
std::error_code flush_files(const std::vector<FileToFlush>& files);

// Removes the folder `dir` only while it is empty; a folder with anything in it stays and
// the call fails.
std::error_code remove_empty_folder(const std::filesystem::path& dir) noexcept;

// True for a bare file name that the system cannot hold even through an extended-length
// path: on Windows one with the characters <>:"|?* or controls (":" would name a stream of
// another file); elsewhere none. The device names (CON, nul.txt, COM1...) and names ending
// in a dot or a space are files of their own through the "\\?\" paths this program uses.
bool is_reserved_name(std::string_view utf8) noexcept;

// Whether the file name `name` (UTF-8, or bytes on POSIX) fits in the folder `dir` as the file
// system counts: 255 bytes (NAME_MAX, or what the file system says past it) and a whole path
// under PATH_MAX on POSIX; 255 UTF-16 units and 32,767 for the extended-length path on
// Windows. filename_too_long, or on Windows ERROR_FILENAME_EXCED_RANGE, when it does not.
std::error_code name_fits(const std::filesystem::path& dir, std::string_view name) noexcept;

// True where a file name is any string of bytes (POSIX); false where names are Unicode and
// a name in an unknown encoding cannot be given back as it was (Windows).
bool names_are_bytes() noexcept;

// Sets or clears the hidden attribute on Windows; elsewhere a leading dot is what hides a
// file, and this does nothing.
std::error_code set_hidden(const std::filesystem::path& path, bool hidden) noexcept;

// True when the file has the hidden attribute (Windows); elsewhere false.
bool is_hidden(const std::filesystem::path& path) noexcept;

// Deletes the temporary `path` a run left, when no running program holds it: on POSIX only
// when an flock on it can be taken (File::create_new and the writer of a staged file hold
// one), on Windows only when it can be opened without any sharing. True when it was deleted.
bool remove_dead_temporary(const std::filesystem::path& path) noexcept;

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
// for a folder or a special file, and with value_too_large for a time too early for the
// clock type; a time too late for it gives file_time_type::max(), which is never old.
std::error_code size_and_mtime(const std::filesystem::path& path, std::uintmax_t& size,
                               std::filesystem::file_time_type& mtime) noexcept;

// A hold on a folder that tells every other run that this one is processing it: on POSIX an
// flock on the folder's own descriptor, on Windows a named mutex made from its volume serial
// number and file ID, so any path to the folder, links and other spellings included, finds
// the same lock. Released on destruction (on Windows by the thread that took it).
class FolderLock {
  public:
    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // One try, without waiting: a lock that another run holds comes back empty with `busy`
    // set; a folder that cannot be opened, empty with `ec` set.
    static FolderLock try_lock(const std::filesystem::path& dir, bool& busy,
                               std::error_code& ec) noexcept;
    bool held() const noexcept { return handle_ != kNoHandle; }

  private:
    void release() noexcept;

    NativeHandle handle_ = kNoHandle;
};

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
    // Creates a new file for writing; fails with file_exists when the name is taken. While it
    // is open, the new file is held so that no sweep takes it for a dead temporary (see
    // remove_dead_temporary): on POSIX by an flock, on Windows by sharing no writing. It may
    // be deleted while open (staged::discard_all_live); Windows removes it once it is closed.
    // On POSIX it takes the permission bits `mode` less the umask, as any new file does.
    static File create_new(const std::filesystem::path& path, std::error_code& ec,
                           std::uint32_t mode = 0666) noexcept;

    // Holds the new file `path` that a writer made, from when its writer lets it go until it
    // is renamed or removed, as create_new holds it while open: on POSIX a descriptor of its
    // own with a shared flock; on Windows nothing, as the rename needs the file unshared.
    static File hold_new(const std::filesystem::path& path) noexcept;

    bool is_open() const noexcept;
    // Reads up to `size` bytes; returns 0 at end of file.
    std::size_t read(void* buffer, std::size_t size, std::error_code& ec) noexcept;
    // Reads up to `size` bytes at `offset` without moving the position that read uses, so
    // that several threads may read one file at once; returns 0 at end of file.
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size,
                        std::error_code& ec) noexcept;
    // Writes all `size` bytes or fails.
    void write_all(const void* buffer, std::size_t size, std::error_code& ec) noexcept;
    // The permissions of the open file itself, read through it.
    Permissions permissions(std::error_code& ec) const noexcept;
    // Moves the position of the next read or write to `offset` bytes from the start.
    void seek(std::uint64_t offset, std::error_code& ec) noexcept;
    // Sets the modification time to `unix_seconds` (UTC seconds since 1970) through the
    // open handle; nothing written later is allowed to change it.
    void set_modification_time(std::int64_t unix_seconds, std::error_code& ec) noexcept;
    // Pushes the written data to stable storage.
    void flush_to_disk(std::error_code& ec) noexcept;
    // flush_file for a new file just written through this handle, without opening it again:
    // data and times flushed, the modification time `unix_seconds` set once more after the
    // flush, and the file narrowed to `narrow`. On POSIX the descriptor stays open, still
    // holding the file for a rename that needs no closed file; on Windows, where a rename
    // wants the file closed, it is closed, and a read-only attribute set after.
    void flush_written(const std::filesystem::path& path, std::int64_t unix_seconds,
                       const Permissions& narrow, std::error_code& ec) noexcept;
    // Asks the system to start writing the data written so far to the disk, without waiting,
    // so that a later flush finds it there or on its way: on Linux sync_file_range with
    // SYNC_FILE_RANGE_WRITE; on Windows nothing, the lazy writer already writes early.
    void start_writeback() noexcept;
    void close(std::error_code& ec) noexcept;

  private:
    friend class PackedFile; // hands out readers of the file it holds
    // Writes some of `size` bytes, at least one, and returns how many.
    std::size_t write_some(const void* buffer, std::size_t size, std::error_code& ec) noexcept;

    NativeHandle handle_ = kNoHandle;
    std::size_t unhinted_ = 0; // bytes written since the last start_writeback
};

// A file being packed, held from before it is read until it is deleted, so that what is
// deleted is exactly what was packed. On Windows it is held open with read sharing only:
// nobody can write, rename or delete it meanwhile, and a program already writing it makes
// hold() fail. Elsewhere it is known by its path and by the identity its reader saw, as a
// group of 65,536 files would need as many descriptors.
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
    File open_read(std::error_code& ec) noexcept;
    // Size and modification time as size_and_mtime gives them.
    std::error_code stamp(std::uintmax_t& size,
                          std::filesystem::file_time_type& mtime) const noexcept;
    // False when the name no longer holds the file as its reader found it (written, touched
    // or replaced since); to be asked right before remove(). Always true on Windows, where
    // the file is held.
    bool same_as_read(std::error_code& ec) const noexcept;
    // Deletes the file and lets it go; one already gone counts as deleted. On Windows a
    // read-only attribute does not stop it.
    std::error_code remove() noexcept;
    // After remove(): true when the file is still there (still_there), as a share that
    // refuses the deletion leaves it. On Windows only the very file counts: in a folder that
    // tells case (Wine's on Linux), its twin in other case answers to the name too.
    bool still_there() const noexcept;
    const std::filesystem::path& path() const noexcept { return path_; }

  private:
    void let_go() noexcept; // closes what is held, if anything

    std::filesystem::path path_;
    NativeHandle handle_ = kNoHandle;
    // On Windows the name itself when it is a symbolic link: the link goes, not its target.
    NativeHandle entry_ = kNoHandle;
    FileIdentity read_as_; // as the reader's descriptor saw it (POSIX), or as deleted (Windows)
};

} // namespace platform
