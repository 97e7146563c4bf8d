#include "logic.h"

#include "config.h"
#include "engine_helpers.h"
#include "entry_names.h"
#include "errors.h"
#include "file_ops.h"
#include "file_system.h"
#include "free_name.h"
#include "partial_download.h"
#include "platform.h"
#include "protected_folders.h"
#include "staged_file.h"
#include "text.h"
#include "zip_writer.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;
using engine_helpers::is_locked;
using engine_helpers::is_regular;
using engine_helpers::kRule;
using engine_helpers::shown;

struct VellakoProcessor::Candidate {
    fs::path path;
    std::string name;
    FileStamp stamp;
};

struct VellakoProcessor::MonthGroup {
    int year = 0;
    int month = 0;
    std::vector<Candidate> files;
};

namespace {

// "Март 24.zip": the month's name and the last two digits of the year.
std::string monthly_archive_name(int year, int month) {
    const std::string digits = std::to_string(year);
    return MONTH_NAMES_RU.at(month) + " " +
           digits.substr(digits.size() - std::min<std::size_t>(2, digits.size())) + ".zip";
}

FileStamp read_stamp(FileSystem& files, const fs::path& path) {
    FileStamp stamp;
    errors::throw_if(files.size_and_mtime(path, stamp.size, stamp.mtime));
    const auto local = to_local(stamp.mtime);
    if (!local) {
        throw std::system_error(std::make_error_code(std::errc::value_too_large));
    }
    stamp.local = *local;
    return stamp;
}

// A packed file may only go while it is still what was packed.
bool unchanged_since(ArchiveOutput& zip, std::size_t index, const FileStamp& stamp,
                     std::error_code& ec) {
    std::uintmax_t size = 0;
    fs::file_time_type mtime{};
    ec = zip.packed_stamp(index, size, mtime);
    return !ec && size == stamp.size && mtime == stamp.mtime && zip.packed_as_read(index, ec);
}

// A file of the user's named like one of our temporaries would be taken for one in its category
// folder: it is stored under its first numbered name.
std::string name_to_keep(const std::string& filename) {
    return staged::is_temporary_name(text::to_path(filename))
               ? free_name::numbered_name(filename, 1)
               : filename;
}

// The failure of a group names the file that failed it, when one did.
std::string group_failure(const std::exception& e) {
    if (const auto* file = dynamic_cast<const SourceError*>(&e)) {
        return "файл " + shown(file->entry_name) + ": " + text::error_text(file->code());
    }
    return text::error_message(e);
}

} // namespace

VellakoProcessor::VellakoProcessor(std::function<void(const std::string&)> log_callback, Mode mode)
    : log_callback(std::move(log_callback)), category_mapping(get_category_mapping()),
      files_(mode == Mode::run ? make_real_file_system() : make_preview_file_system()),
      mode_(mode) {}

VellakoProcessor::~VellakoProcessor() = default;

void VellakoProcessor::set_progress_sink(progress::Sink sink) {
    progress_.set_sink(std::move(sink));
}

void VellakoProcessor::set_stop_flag(const std::atomic<bool>* flag) {
    stop_ = flag;
}

bool VellakoProcessor::stopping() {
    if (!stopped_ && stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
        stopped_ = true;
    }
    return stopped_;
}

// The last line of a stopped job's summary, so that its counts read as what was done.
void VellakoProcessor::log_stopped() {
    if (stopped_) {
        log(STOPPED_NOTICE);
    }
}

// ---- Run -------------------------------------------------------------------------------

void VellakoProcessor::process(const std::vector<std::string>& directories, bool enable_archiving) {
    log(kRule);
    log("🚀 Запуск Vellako");
    log(kRule);
    stats = Stats{};
    stopped_ = false;
    for (const auto& directory : directories) {
        if (stopping()) {
            break;
        }
        log("\n📁 Обработка: " + shown(directory));
        platform::FolderLock lock;
        if (!enter_folder(directory, lock)) {
            continue;
        }
        if (!sort_files(directory)) {
            continue;
        }
        if (enable_archiving) {
            archive_old_files(directory);
        }
    }
    log("\n" + kRule);
    log("✅ Успешно отсортировано: " + std::to_string(stats.sorted) + " файлов");
    if (enable_archiving) {
        log("🗜️ Заархивировано: " + std::to_string(stats.archived) + " файлов");
    }
    if (stats.errors > 0) {
        log("⚠️ Ошибок: " + std::to_string(stats.errors));
    }
    log_stopped();
    log(kRule);
}

void VellakoProcessor::log(const std::string& message) {
    if (log_callback) {
        log_callback(message);
    }
}

std::optional<std::string> VellakoProcessor::refusal(const std::vector<std::string>& directories) {
    if (auto reason = protected_folders::refusal(directories)) {
        return "❌ " + *reason;
    }
    return std::nullopt;
}

void VellakoProcessor::end_program_now(int status) noexcept {
    staged::discard_all_live();
    platform::end_process_now(status);
}

bool VellakoProcessor::is_folder(const std::string& directory) {
    return file_ops::is_folder(directory);
}

// The lock is held from the folder's sorting to the end of its archiving. A folder that
// cannot be opened is left to the sorter, which reports what it is.
bool VellakoProcessor::enter_folder(const std::string& directory, platform::FolderLock& lock) {
    if (auto line = refusal({directory})) {
        log(*line);
        ++stats.uncounted_failures;
        return false;
    }
    if (mode_ == Mode::preview) {
        return true;
    }
    const auto waiting = [this] { log(WAITING_NOTICE); };
    folder_lock::WaitPolicy policy = folder_wait;
    policy.stop = stop_;
    const auto outcome =
        folder_lock::acquire(file_ops::folder_path(directory), policy, waiting, lock);
    if (outcome == folder_lock::Outcome::stopped) {
        (void)stopping(); // the wait is the job's safe point here
        return false;
    }
    if (outcome == folder_lock::Outcome::refused) {
        log("❌ Папка уже обрабатывается другим запуском: " + shown(directory));
        ++stats.uncounted_failures;
        return false;
    }
    return true;
}

// ---- Sorting ---------------------------------------------------------------------------

bool VellakoProcessor::sort_files(const std::string& target_dir) {
    try {
        if (!files_->is_folder(target_dir)) {
            log("❌ Директория не найдена: " + shown(target_dir));
            ++stats.uncounted_failures;
            return false;
        }
        const fs::path folder = file_ops::folder_path(target_dir);
        const CategoryDirs category_dirs = make_category_dirs(folder);
        sweep(category_dirs);
        log("📂 Сканирование: " + shown(target_dir));
        partial_download::InProgress downloading;
        const auto files = collect_files(folder, downloading);
        if (files.empty()) {
            log("ℹ️ Файлов для сортировки не найдено");
            return true;
        }
        log("📋 Найдено файлов: " + std::to_string(files.size()));
        const progress::StepScope step(progress_, progress::Step::sorting, target_dir,
                                       files.size());
        for (const auto& name : files) {
            if (stopping()) {
                return false;
            }
            if (downloading.contains(name)) {
                log_locked(text::to_utf8(name)); // another program is still writing it
                ++stats.errors;
            } else {
                sort_one(folder, name, category_dirs);
            }
            progress_.advance();
        }
        log("✅ Сортировка завершена: " + std::to_string(stats.sorted) + " файлов");
        return true;
    } catch (const std::exception& e) {
        log("❌ Критическая ошибка: " + text::error_message(e));
        ++stats.uncounted_failures;
        return false;
    }
}

VellakoProcessor::CategoryDirs VellakoProcessor::make_category_dirs(const fs::path& folder) const {
    const fs::path root = folder / text::to_path(ARCHIVE_ROOT_NAME);
    errors::throw_if(files_->create_directory(root), ARCHIVE_ROOT_NAME);
    CategoryDirs dirs;
    for (const auto& category : CATEGORIES) {
        const fs::path dir = root / text::to_path(category.name);
        errors::throw_if(files_->create_directory(dir), ARCHIVE_ROOT_NAME + "/" + category.name);
        dirs.emplace(category.name, dir);
    }
    return dirs;
}

// Temporaries a killed run left, only in the category folders, which are the only ones a run
// writes them in: to a run, such a name in the folder itself is a file of the user's.
void VellakoProcessor::sweep(const CategoryDirs& category_dirs) {
    for (const auto& [category, dir] : category_dirs) {
        for (const auto& line : engine_helpers::sweep(*files_, dir, category + "/")) {
            log(line);
        }
    }
}

// Bare names: full paths, each split into its components, would take tens of megabytes for
// a folder of 100,000 files.
std::vector<fs::path>
VellakoProcessor::collect_files(const fs::path& folder,
                                partial_download::InProgress& downloading) const {
    std::vector<fs::path> files;
    files_->list_directory(folder, [&](const platform::DirectoryEntry& entry) {
        if (is_regular(*files_, folder, entry)) {
            files.push_back(entry.name);
            downloading.note(folder, entry.name);
        }
    });
    return files;
}

void VellakoProcessor::sort_one(const fs::path& folder, const fs::path& name,
                                const CategoryDirs& category_dirs) {
    const std::string filename = text::to_utf8(name);
    try {
        const std::string category = get_file_category(filename);
        const std::string final_filename =
            files_->move_file(folder / name, category_dirs.at(category), name_to_keep(filename));
        if (final_filename != filename) {
            log("📦 " + shown(filename) + " → " + category + "/" + shown(final_filename) +
                " (переименован)");
        } else {
            log("📦 " + shown(filename) + " → " + category + "/");
        }
        ++stats.sorted;
    } catch (const file_ops::LinkLeftInPlace&) {
        log("⚠️ Ссылка оставлена на месте: " + shown(filename) +
            " (на новом месте она указывала бы не туда)");
        ++stats.errors;
    } catch (const std::exception& e) {
        if (is_locked(e)) {
            log_locked(filename);
        } else {
            log("⚠️ Ошибка при обработке " + shown(filename) + ": " +
                text::error_message(e));
        }
        ++stats.errors;
    }
}

void VellakoProcessor::log_locked(const std::string& filename) {
    log("⚠️ Файл заблокирован: " + shown(filename) + " (пропущен)");
}

std::string VellakoProcessor::get_file_category(const std::string& filename) const {
    const std::string extension = free_name::split_extension(filename).second;
    if (extension.empty()) {
        return OTHER_CATEGORY_NAME;
    }
    const auto found = category_mapping.find(text::to_lower(extension));
    return found == category_mapping.end() ? OTHER_CATEGORY_NAME : found->second;
}

std::string VellakoProcessor::get_unique_filename(const std::string& directory,
                                                  const std::string& filename) const {
    return files_->free_name(file_ops::folder_path(directory), filename);
}

// ---- Archiving -------------------------------------------------------------------------

bool VellakoProcessor::archive_old_files(const std::string& target_dir) {
    try {
        const fs::path root = file_ops::folder_path(target_dir) / text::to_path(ARCHIVE_ROOT_NAME);
        if (!files_->entry_exists(root)) {
            log("ℹ️ Папка Архив не найдена, архивирование пропущено");
            return true;
        }
        platform::keep_freed_heap();
        const LocalDateTime cutoff = days_before(local_now(), ARCHIVE_AGE_DAYS);
        log("📅 Архивирование файлов старше " + format_date(cutoff));
        const int archived_before = stats.archived;
        int failed_groups = 0;
        for (const auto& category : CATEGORIES) {
            if (stopping()) {
                return true; // the run's summary tells what was packed
            }
            failed_groups +=
                archive_category(root / text::to_path(category.name), category.name, cutoff);
        }
        if (failed_groups > 0 && stats.archived == archived_before) {
            log("⚠️ Ничего не заархивировано: не удалось создать архивов: " +
                std::to_string(failed_groups));
        } else if (stats.archived > 0) {
            log("✅ Архивирование завершено: " + std::to_string(stats.archived) + " файлов");
        } else {
            log("ℹ️ Старых файлов для архивирования не найдено");
        }
        return true;
    } catch (const std::exception& e) {
        log("❌ Критическая ошибка при архивировании: " + text::error_message(e));
        ++stats.uncounted_failures;
        return false;
    }
}

int VellakoProcessor::archive_category(const fs::path& folder, const std::string& category,
                                       const LocalDateTime& cutoff) {
    if (!files_->entry_exists(folder)) {
        return 0;
    }
    const auto groups = month_groups(collect_old_files(folder, cutoff));
    if (groups.empty()) {
        return 0;
    }
    int failed = 0;
    const progress::StepScope step(progress_, progress::Step::packing, text::to_utf8(folder),
                                   packed_size(groups));
    for (const auto& group : groups) {
        if (stopping()) {
            break;
        }
        // The figure moves with the bytes compressed, and past the group once it is done.
        progress_.begin_part(packed_size(group));
        failed += archive_group(folder, category, group) ? 0 : 1;
        progress_.end_part();
    }
    return failed;
}

std::vector<VellakoProcessor::Candidate>
VellakoProcessor::collect_old_files(const fs::path& folder, const LocalDateTime& cutoff) {
    std::vector<Candidate> old_files;
    files_->list_directory(folder, [&](const platform::DirectoryEntry& entry) {
        if (staged::is_stale_temporary(entry) || !is_regular(*files_, folder, entry)) {
            return;
        }
        Candidate file{folder / entry.name, text::to_utf8(entry.name), {}};
        try {
            file.stamp = read_stamp(*files_, file.path);
        } catch (const std::exception& e) {
            log("⚠️ Не удалось прочитать дату файла " +
                shown(file.name) + ": " + text::error_message(e));
            ++stats.uncounted_failures;
            return;
        }
        if (file.stamp.local < cutoff) {
            old_files.push_back(std::move(file));
        }
    });
    return old_files;
}

std::uint64_t VellakoProcessor::packed_size(const MonthGroup& group) {
    std::uint64_t size = 0;
    for (const auto& file : group.files) {
        size += file.stamp.size;
    }
    return size;
}

std::uint64_t VellakoProcessor::packed_size(const std::vector<MonthGroup>& groups) {
    std::uint64_t size = 0;
    for (const auto& group : groups) {
        size += packed_size(group);
    }
    return size;
}

// Groups in the order in which their month first occurs; files in listing order. A file
// whose name looks like one already in its month's group (entry_names) goes to the month's
// next group, a later archive, so that every extractor gives back every file.
std::vector<VellakoProcessor::MonthGroup>
VellakoProcessor::month_groups(std::vector<Candidate> old_files) {
    std::vector<MonthGroup> groups;
    std::vector<std::unordered_set<std::string>> keys; // of each group's names
    for (auto& file : old_files) {
        const int year = file.stamp.local.year;
        const int month = file.stamp.local.month;
        const std::string key = entry_names::look_alike_key(file.name);
        std::size_t group = 0;
        while (group < groups.size() &&
               (groups[group].year != year || groups[group].month != month ||
                keys[group].contains(key))) {
            ++group;
        }
        if (group == groups.size()) {
            groups.push_back(MonthGroup{year, month, {}});
            keys.emplace_back();
        }
        keys[group].insert(key);
        groups[group].files.push_back(std::move(file));
    }
    return groups;
}

// The archive is written aside and takes its free name only when complete and on disk, so a
// failure or a kill never leaves a torn archive under a real name; the name it was to have
// is the one a failure is reported with.
bool VellakoProcessor::archive_group(const fs::path& folder, const std::string& category,
                                     const MonthGroup& group) {
    const std::string wanted = monthly_archive_name(group.year, group.month);
    const std::string planned = files_->free_name(folder, wanted);
    try {
        const auto zip = files_->new_archive(folder, &progress_.part_counter());
        for (const auto& file : group.files) {
            if (stopping()) {
                return true; // the unpublished archive goes with `zip`; its files stay
            }
            zip->add_file(file.path, file.name, file.stamp);
        }
        zip->close();
        if (stopping()) {
            return true;
        }
        const std::string archive_name = zip->publish(wanted);
        // A file that changed after it was read stays, and is not counted: what the archive
        // holds of it is an older content.
        const int count = static_cast<int>(group.files.size()) - delete_packed(group.files, *zip);
        log("🗜️ " + category + "/" + shown(archive_name) + ": " + std::to_string(count) +
            " файлов");
        stats.archived += count;
        return true;
    } catch (const std::exception& e) {
        log("⚠️ Ошибка при создании архива " + shown(planned) + ": " +
            group_failure(e));
        ++stats.errors;
        return false;
    }
}

int VellakoProcessor::delete_packed(const std::vector<Candidate>& files, ArchiveOutput& zip) {
    int changed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Candidate& file = files[i];
        std::error_code ec;
        if (!unchanged_since(zip, i, file.stamp, ec) && !ec) {
            log("⚠️ Не удалось удалить " + shown(file.name) +
                ": файл изменился после упаковки, оставлен на месте");
            ++stats.uncounted_failures;
            ++changed;
            continue;
        }
        if (!ec) {
            ec = zip.remove_packed(i);
        }
        if (ec) {
            log("⚠️ Не удалось удалить " + shown(file.name) + ": " +
                text::error_text(ec));
            ++stats.uncounted_failures;
        }
    }
    return changed;
}
