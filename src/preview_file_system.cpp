// The engine's questions answered from the real folders plus what the run would have done so
// far, kept in memory; its changes only change that memory. Nothing on disk is written: a
// run's preview only lists and asks for status, a restore's reads its archives too.
#include "errors.h"
#include "file_ops.h"
#include "file_system.h"
#include "free_name.h"
#include "moved_link.h"
#include "platform.h"
#include "staged_file.h"
#include "text.h"
#include "zip_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Name = fs::path::string_type;

// An entry the run would have made: a moved file or link, which is still what it is on disk
// at `origin`, or a new folder or archive, which is on disk nowhere.
struct Made {
    fs::file_type listed_type = fs::file_type::regular;
    std::optional<fs::path> origin;
    fs::file_time_type written{}; // a new archive's time
    std::uint64_t order = 0;      // listed after what is on disk, in the order made
};

struct FolderChanges {
    bool made = false; // the run's own folder: nothing of it is on disk
    std::map<Name, Made> added;
    std::set<Name> removed; // entries on disk that the run would have taken away
};

class PreviewFileSystem final : public FileSystem {
  public:
    fs::file_status follow_status(const fs::path& path) override;
    bool name_taken(const fs::path& path) override;
    bool same_file(const fs::path& a, const fs::path& b) override;
    void list_directory(const fs::path& dir,
                        const std::function<void(const platform::DirectoryEntry&)>& visit) override;
    std::error_code size_and_mtime(const fs::path& path, std::uintmax_t& size,
                                   fs::file_time_type& mtime) override;
    // A restore's questions, asked of what is on disk under the name now; an entry the run
    // would have made is no archive and has no data to read.
    std::optional<std::string> archive_comment(const fs::path& path) override {
        const auto disk = on_disk(path);
        return disk ? disk_reading::archive_comment(*disk) : std::nullopt;
    }
    std::optional<std::uint32_t> crc_of(const fs::path& path) override {
        const auto disk = on_disk(path);
        return disk ? disk_reading::crc_of(*disk) : std::nullopt;
    }
    std::unique_ptr<ArchiveInput> open_archive(const fs::path& path) override {
        const auto disk = on_disk(path);
        if (!disk) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return disk_reading::open_archive(*disk);
    }
    // What a run would remove, as far as a listing tells: whether another program still holds
    // one could only be learnt by opening it. Left on disk, and left out as a run leaves it.
    std::vector<fs::path> sweep(const fs::path& dir) override {
        return staged::temporaries_in(dir);
    }
    std::error_code create_directory(const fs::path& dir) override;
    std::string move_file(const fs::path& from, const fs::path& dir,
                          const std::string& filename) override;
    std::unique_ptr<ArchiveOutput> new_archive(const fs::path& dir,
                                               std::atomic<std::uint64_t>* compressed) override;
    std::unique_ptr<UnpackBatch> new_unpack(const fs::path& dir) override;
    std::error_code remove_file(const fs::path& path) override {
        delete_file(path);
        return {};
    }
    std::error_code flush_unpacked(const fs::path&, const std::vector<std::string>&) override {
        return {};
    }
    std::error_code remove_empty_folder(const fs::path& dir) override;
    void delete_file(const fs::path& path);

    // Records `made` under `path`, in place of anything the run removed there.
    void put(const fs::path& path, Made made);

  private:
    struct Place {
        Name folder;
        Name name;
    };

    Place place_of(fs::path path);
    const Name& folder_key(const fs::path& dir);
    const FolderChanges* changes_in(const Name& folder) const;
    const Made* made_at(const Place& place) const;
    bool removed_at(const Place& place) const;
    Made take(const fs::path& path);
    std::optional<fs::path> on_disk(const fs::path& path);
    bool is_link(const fs::path& path);

    std::unordered_map<Name, FolderChanges> folders_;
    std::unordered_map<Name, Name> keys_; // folder path as given -> its key
    std::uint64_t next_order_ = 0;
};

// Nothing is written: only what the writer would refuse before reading a byte is refused.
class PreviewArchive final : public ArchiveOutput {
  public:
    PreviewArchive(PreviewFileSystem& files, const fs::path& dir) : files_(files), dir_(dir) {}
    void add_file(const fs::path& source, const std::string& entry_name,
                  const FileStamp& stamp) override {
        zip_rules::check_stamp(entry_name, stamp);
        zip_rules::admit_name(names_, entry_name);
        packed_.push_back(source);
    }
    void close() override {}
    std::string publish(const std::string& filename) override {
        std::string name = files_.free_name(dir_, filename);
        Made archive;
        archive.written = fs::file_time_type::clock::now();
        files_.put(dir_ / text::to_path(name), archive);
        return name;
    }

    std::error_code packed_stamp(std::size_t index, std::uintmax_t& size,
                                 fs::file_time_type& mtime) override {
        return files_.size_and_mtime(packed_.at(index), size, mtime);
    }
    bool packed_as_read(std::size_t, std::error_code& ec) override {
        ec.clear();
        return true; // nothing was read: the stamp is all there is to compare
    }
    std::error_code remove_packed(std::size_t index) override {
        files_.delete_file(packed_.at(index));
        return {};
    }

  private:
    PreviewFileSystem& files_;
    fs::path dir_;
    std::set<std::string> names_;
    std::vector<fs::path> packed_;
};

// One key per folder however its path was spelt: "A", "./A" and "A/" are the same folder.
const Name& PreviewFileSystem::folder_key(const fs::path& dir) {
    auto [known, fresh] = keys_.try_emplace(dir.native());
    if (fresh) {
        fs::path key = fs::absolute(dir.empty() ? fs::path(".") : dir).lexically_normal();
        if (!key.has_filename() && key.has_relative_path()) {
            key = key.parent_path();
        }
        known->second = key.native();
    }
    return known->second;
}

PreviewFileSystem::Place PreviewFileSystem::place_of(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return {folder_key(path.parent_path()), path.filename().native()};
}

const FolderChanges* PreviewFileSystem::changes_in(const Name& folder) const {
    const auto found = folders_.find(folder);
    return found == folders_.end() ? nullptr : &found->second;
}

const Made* PreviewFileSystem::made_at(const Place& place) const {
    const FolderChanges* changes = changes_in(place.folder);
    if (changes == nullptr) {
        return nullptr;
    }
    const auto found = changes->added.find(place.name);
    return found == changes->added.end() ? nullptr : &found->second;
}

bool PreviewFileSystem::removed_at(const Place& place) const {
    const FolderChanges* changes = changes_in(place.folder);
    return changes != nullptr && (changes->made || changes->removed.count(place.name) > 0);
}

fs::file_status PreviewFileSystem::follow_status(const fs::path& path) {
    const Place place = place_of(path);
    if (const Made* made = made_at(place)) {
        return made->origin ? free_name::follow_status(*made->origin)
                            : fs::file_status(made->listed_type);
    }
    if (removed_at(place)) {
        return fs::file_status(fs::file_type::not_found);
    }
    return free_name::follow_status(path);
}

bool PreviewFileSystem::name_taken(const fs::path& path) {
    const Place place = place_of(path);
    if (made_at(place) != nullptr) {
        return true;
    }
    return !removed_at(place) && free_name::name_taken(path);
}

bool PreviewFileSystem::same_file(const fs::path& a, const fs::path& b) {
    const auto first = on_disk(a);
    const auto second = on_disk(b);
    if (!first || !second) {
        return false;
    }
    std::error_code ec;
    const bool same = platform::same_file(*first, *second, ec);
    errors::throw_if(ec);
    return same;
}

// Where on disk the entry at `path` is now: there, where it would have moved from, or
// nowhere (an entry the run would have made or taken away).
std::optional<fs::path> PreviewFileSystem::on_disk(const fs::path& path) {
    const Place place = place_of(path);
    if (const Made* made = made_at(place)) {
        return made->origin;
    }
    if (removed_at(place)) {
        return std::nullopt;
    }
    return path;
}

bool PreviewFileSystem::is_link(const fs::path& path) {
    const auto disk = on_disk(path);
    return disk && file_ops::is_link(*disk);
}

void PreviewFileSystem::list_directory(
    const fs::path& dir, const std::function<void(const platform::DirectoryEntry&)>& visit) {
    const FolderChanges* changes = changes_in(folder_key(dir));
    if (changes == nullptr) {
        platform::list_directory(dir, visit);
        return;
    }
    if (!changes->made) {
        platform::list_directory(dir, [&](const platform::DirectoryEntry& entry) {
            const Name& name = entry.name.native();
            if (changes->removed.count(name) == 0 && changes->added.count(name) == 0) {
                visit(entry);
            }
        });
    }
    std::vector<std::pair<const Name*, const Made*>> added;
    for (const auto& [name, made] : changes->added) {
        added.emplace_back(&name, &made);
    }
    std::sort(added.begin(), added.end(),
              [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    for (const auto& [name, made] : added) {
        visit({fs::path(*name), made->listed_type});
    }
}

std::error_code PreviewFileSystem::size_and_mtime(const fs::path& path, std::uintmax_t& size,
                                                  fs::file_time_type& mtime) {
    const Place place = place_of(path);
    if (const Made* made = made_at(place)) {
        if (made->origin) {
            return platform::size_and_mtime(*made->origin, size, mtime);
        }
        size = 0;
        mtime = made->written;
        return {};
    }
    if (removed_at(place)) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return platform::size_and_mtime(path, size, mtime);
}

// As the platform's call: an existing folder is fine, anything else under the name is not.
std::error_code PreviewFileSystem::create_directory(const fs::path& dir) {
    const auto type = follow_status(dir).type();
    if (type == fs::file_type::directory) {
        return {};
    }
    if (free_name::names_entry(fs::file_status(type))) {
        return std::make_error_code(std::errc::file_exists);
    }
    Made folder;
    folder.listed_type = fs::file_type::directory;
    put(dir, folder);
    folders_[folder_key(dir)].made = true;
    return {};
}

// As file_ops::move_file decides: a relative link is made anew unless its target cannot be
// kept, and a file already in `dir` under a second name only loses its first.
std::string PreviewFileSystem::move_file(const fs::path& from, const fs::path& dir,
                                         const std::string& filename) {
    const auto source = on_disk(from);
    const auto target = source ? platform::relative_link_target(*source) : std::nullopt;
    if (target && !moved_link::new_target(*target, source->parent_path(), dir,
                                          [this](const fs::path& path) { return is_link(path); })) {
        throw file_ops::LinkLeftInPlace();
    }
    if (!target) {
        const auto taken = [this](const fs::path& path) { return name_taken(path); };
        const auto second = [&](const fs::path& path) { return same_file(from, path); };
        if (const auto earlier = free_name::taken_name_where(dir, filename, taken, second)) {
            take(from);
            return *earlier;
        }
    }
    std::string name = free_name(dir, filename);
    put(dir / text::to_path(name), take(from));
    return name;
}

// Nothing is compressed, so the counter stays: a part counts when it ends.
std::unique_ptr<ArchiveOutput> PreviewFileSystem::new_archive(const fs::path& dir,
                                                              std::atomic<std::uint64_t>*) {
    return std::make_unique<PreviewArchive>(*this, dir);
}

// Each entry is read and checked as a restore would, so that a damaged one shows as it
// would fail; nothing is written.
class PreviewUnpackBatch final : public UnpackBatch {
  public:
    PreviewUnpackBatch(PreviewFileSystem& files, const fs::path& dir) : files_(files), dir_(dir) {}
    void add(ArchiveInput& archive, std::size_t index, const std::string& filename,
             std::int64_t mtime) override {
        archive.read_entry(index, [](const unsigned char*, std::size_t) {});
        added_.emplace_back(filename, mtime);
    }
    std::size_t size() const override { return added_.size(); }
    std::vector<Result> publish() override {
        std::vector<Result> results;
        for (const auto& [filename, mtime] : added_) {
            const std::string name = files_.free_name(dir_, filename);
            Made entry;
            entry.written = fs::file_time_type::clock::from_sys(
                std::chrono::sys_seconds(std::chrono::seconds(mtime)));
            files_.put(dir_ / text::to_path(name), entry);
            results.push_back({name, {}});
        }
        added_.clear();
        return results;
    }

  private:
    PreviewFileSystem& files_;
    fs::path dir_;
    std::vector<std::pair<std::string, std::int64_t>> added_;
};

std::unique_ptr<UnpackBatch> PreviewFileSystem::new_unpack(const fs::path& dir) {
    return std::make_unique<PreviewUnpackBatch>(*this, dir);
}

std::error_code PreviewFileSystem::remove_empty_folder(const fs::path& dir) {
    bool empty = true;
    list_directory(dir, [&](const platform::DirectoryEntry&) { empty = false; });
    if (!empty) {
        return std::make_error_code(std::errc::directory_not_empty);
    }
    take(dir);
    return {};
}

void PreviewFileSystem::delete_file(const fs::path& path) {
    take(path);
}

void PreviewFileSystem::put(const fs::path& path, Made made) {
    const Place place = place_of(path);
    FolderChanges& changes = folders_[place.folder];
    made.order = next_order_++;
    changes.removed.erase(place.name);
    changes.added.insert_or_assign(place.name, std::move(made));
}

// Takes the entry away and returns what it was, to be put elsewhere when it moves.
Made PreviewFileSystem::take(const fs::path& path) {
    const Place place = place_of(path);
    FolderChanges& changes = folders_[place.folder];
    const auto found = changes.added.find(place.name);
    if (found != changes.added.end()) {
        Made made = found->second;
        changes.added.erase(found);
        return made;
    }
    changes.removed.insert(place.name);
    // Listed as a file even when it is a link: only links to files are ever moved.
    Made moved;
    moved.origin = path;
    return moved;
}

} // namespace

std::unique_ptr<FileSystem> make_preview_file_system() {
    return std::make_unique<PreviewFileSystem>();
}
