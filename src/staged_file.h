// New files that never show a torn state under a real name: each is written under a hidden
// temporary name in its destination folder and renamed into place once flushed.
#pragma once

#include "platform.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace staged {

// True when the last component of `path` is one of our temporary names:
// ".vellako-" + 16 lower-case hexadecimal digits + ".tmp".
bool is_temporary_name(const std::filesystem::path& path) noexcept;

// One of our temporaries, in a folder where we write them: a regular file, not a link, with one
// of our names. Never counted, moved or packed there.
bool is_stale_temporary(const platform::DirectoryEntry& entry) noexcept;

// Such temporaries lying directly in `dir`, as listed; a folder that cannot be listed has none.
std::vector<std::filesystem::path> temporaries_in(const std::filesystem::path& dir) noexcept;

// Removes those of them that no running program holds (platform::remove_dead_temporary) and
// returns the bare names removed.
std::vector<std::filesystem::path> sweep(const std::filesystem::path& dir) noexcept;

// The pieces of Staged that do not depend on the writer.
std::filesystem::path fresh_temporary_path(const std::filesystem::path& dir);
void discard(const std::filesystem::path& temporary) noexcept;
// Renames the closed `temporary` to the first free name of `filename` in `dir` without
// replacing (the next free one when a rename finds its name taken) and returns that name;
// `unhide` shows the file first.
std::string rename_into_place(const std::filesystem::path& temporary,
                              const std::filesystem::path& dir, const std::string& filename,
                              bool unhide = true);
// Flushes `dir` and the file `name` in it; when either fails, the file goes again.
void flush_folder_or_remove(const std::filesystem::path& dir, const std::string& name);

// Every temporary of this process that is being written now, in any thread. A program that
// ends in the middle of a job removes them first; from then on none can be made.
void discard_all_live() noexcept;
// A temporary just created: false, and it must go at once, once discard_all_live has run.
bool enter_live(const std::filesystem::path& temporary);
void leave_live(const std::filesystem::path& temporary) noexcept;

// A `Writer` (constructed from a path and `args`; it must create the file exclusively and
// throw file_exists for a taken name) writing a new file in `dir` under a temporary name.
// Unless published, the file is removed once the writer is gone, whatever it left in it.
// A writer that declares `static constexpr bool kHoldsItself = true` keeps its file open
// (File::create_new holds it) until it is published, and needs no hold of its own.
template <class Writer> class Staged {
  public:
    template <class... Args>
    explicit Staged(const std::filesystem::path& dir, const Args&... args) : dir_(dir) {
        // Taken names are the odd stale temporary that could not be swept.
        for (int attempt = 1;; ++attempt) {
            path_ = fresh_temporary_path(dir_);
            try {
                writer_.emplace(path_, args...);
                if (!enter_live(path_)) {
                    writer_.reset(); // Windows removes no file that is open
                    throw std::system_error(std::make_error_code(std::errc::operation_canceled));
                }
                if constexpr (!holds_itself()) {
                    hold_ = platform::File::hold_new(path_);
                }
                break;
            } catch (const std::system_error& e) {
                if (e.code() != std::errc::file_exists) {
                    discard(path_);
                    throw;
                }
                if (attempt == kAttempts) {
                    throw;
                }
            } catch (...) {
                discard(path_);
                throw;
            }
        }
        // Only for the eye: a file that stays visible is written just the same. A copy that
        // comes hidden from its source (desktop.ini) stays hidden when published.
        hidden_here_ = !platform::is_hidden(path_) && !platform::set_hidden(path_, true);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        writer_.reset();
        if (!published_) {
            discard(path_);
        }
        leave_live(path_);
        std::error_code ignored;
        hold_.close(ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    Writer& operator*() { return *writer_; }
    Writer* operator->() { return &*writer_; }

    // Gives the file, complete, flushed and closed by its writer, its real name (see
    // rename_into_place) and returns that name once the folder is flushed too. A folder that
    // cannot be flushed takes the file back out: its sources stay, and it would be a copy.
    std::string publish(const std::string& filename) {
        std::string name = rename_into_place(path_, dir_, filename, hidden_here_);
        published_ = true;
        leave_live(path_);
        flush_folder_or_remove(dir_, name);
        std::error_code ignored;
        hold_.close(ignored);
        return name;
    }

    // The same without flushing the folder, for a caller that flushes it once for many files
    // before anything depends on them.
    std::string publish_unflushed(const std::string& filename) {
        std::string name = rename_into_place(path_, dir_, filename, hidden_here_);
        published_ = true;
        leave_live(path_);
        return name;
    }

  private:
    static constexpr bool holds_itself() {
        if constexpr (requires { Writer::kHoldsItself; }) {
            return Writer::kHoldsItself;
        }
        return false;
    }
    static constexpr int kAttempts = 8;
    std::filesystem::path dir_;
    std::filesystem::path path_;
    std::optional<Writer> writer_;
    platform::File hold_; // tells a sweep that the temporary is alive
    bool published_ = false;
    bool hidden_here_ = false;
};

} // namespace staged
