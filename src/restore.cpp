#include "restore.h"

#include "archive_mark.h"
#include "config.h"
#include "engine_helpers.h"
#include "errors.h"
#include "file_ops.h"
#include "file_system.h"
#include "free_name.h"
#include "platform.h"
#include "staged_file.h"
#include "text.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using engine_helpers::is_locked;
using engine_helpers::is_regular;
using engine_helpers::kRule;
using engine_helpers::shown;

namespace {

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// Only a file named as a ZIP is asked for its comment: reading the end of every file of a
// large folder would cost a read each.
bool is_ours(FileSystem& files, const fs::path& path, const std::string& filename) {
    if (text::to_lower(free_name::split_extension(filename).second) != ".zip") {
        return false;
    }
    const auto comment = files.archive_comment(path);
    return comment && *comment == archive_mark::kComment;
}

// Why an entry's name cannot become a file directly in the folder, if it cannot. Only a bare
// name can: anything that could reach another folder is refused, on every system alike.
std::optional<std::string> refusal(const ZipEntryInfo& entry) {
    const std::string& name = entry.name;
    if (name.empty()) {
        return "пустое имя";
    }
    if (name.find('\0') != std::string::npos) {
        return "имя содержит нулевой символ";
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return "имя содержит путь к папке";
    }
    if (name == "." || name == "..") {
        return "недопустимое имя";
    }
    const auto letter = static_cast<unsigned char>(name[0]);
    if (name.size() >= 2 && name[1] == ':' &&
        ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
        return "имя содержит букву диска";
    }
    if (entry.utf8_name ? text::valid_utf8(name) != name
                        : !is_ascii(name) && !platform::names_are_bytes()) {
        return "имя в неизвестной кодировке";
    }
    if (platform::is_reserved_name(name)) {
        return "имя зарезервировано системой";
    }
    // Unpacked under it, the file would be swept away as a temporary left by a killed run.
    if (staged::is_temporary_name(text::to_path(name))) {
        return "имя временного файла Vellako";
    }
    return std::nullopt;
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::int64_t seconds_of(fs::file_time_type mtime) {
    return std::chrono::floor<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(mtime).time_since_epoch())
        .count();
}

} // namespace

// ---- Run -------------------------------------------------------------------------------

void VellakoProcessor::restore(const std::vector<std::string>& directories) {
    log(kRule);
    log("🚀 Возврат файлов Vellako");
    log(kRule);
    stats = Stats{};
    stopped_ = false;
    for (const auto& directory : directories) {
        if (stopping()) {
            break;
        }
        log("\n📁 Обработка: " + shown(directory));
        platform::FolderLock lock;
        if (enter_folder(directory, lock)) {
            restore_files(directory);
        }
    }
    log("\n" + kRule);
    log("✅ Возвращено: " + std::to_string(stats.restored) + " файлов");
    if (stats.errors > 0) {
        log("⚠️ Ошибок: " + std::to_string(stats.errors));
    }
    log_stopped();
    log(kRule);
}

bool VellakoProcessor::restore_files(const std::string& target_dir) {
    return Restorer(
               *files_, [this](const std::string& line) { log(line); }, stats, progress_,
               [this] { return stopping(); })
        .restore_folder(target_dir);
}

// ---- One folder ------------------------------------------------------------------------

struct Restorer::Place {
    std::string category;
    fs::path dir;
    fs::path name;
    std::string filename; // UTF-8
};

bool Restorer::restore_folder(const std::string& target_dir) {
    try {
        if (!files_.is_folder(target_dir)) {
            log_("❌ Директория не найдена: " + shown(target_dir));
            ++stats_.uncounted_failures;
            return false;
        }
        const fs::path folder = file_ops::folder_path(target_dir);
        const fs::path root = folder / text::to_path(ARCHIVE_ROOT_NAME);
        if (files_.follow_status(root).type() != fs::file_type::directory) {
            log_(
                "ℹ️ Папка Архив не найдена, возвращать нечего");
            return true;
        }
        // A restore writes its temporaries in the folder itself, so a killed one left them
        // there; a run never writes there, and never sweeps there.
        for (const auto& line : engine_helpers::sweep(files_, folder, "")) {
            log_(line);
        }
        log_("📂 Сканирование: " + shown(target_dir));
        claimed_.clear();
        auto items = collect(root);
        if (items.empty()) {
            log_("ℹ️ Файлов для возврата не найдено");
        } else {
            log_("📋 Найдено файлов: " + std::to_string(items.size()));
            restore_items(folder, root, target_dir, items);
            if (!stopping()) {
                log_("✅ Возврат завершён: " + std::to_string(stats_.restored) + " файлов");
            }
        }
        remove_emptied(root);
        return true;
    } catch (const std::exception& e) {
        log_("❌ Критическая ошибка: " + text::error_message(e));
        ++stats_.uncounted_failures;
        return false;
    }
}

std::vector<Restorer::Item> Restorer::collect(const fs::path& root) {
    std::vector<Item> items;
    for (std::size_t category = 0; category < CATEGORIES.size(); ++category) {
        const fs::path dir = root / text::to_path(CATEGORIES[category].name);
        if (files_.follow_status(dir).type() != fs::file_type::directory) {
            continue;
        }
        for (const auto& line :
             engine_helpers::sweep(files_, dir, CATEGORIES[category].name + "/")) {
            log_(line);
        }
        // A temporary still there is being written (or could not be removed): never a file to move.
        files_.list_directory(dir, [&](const platform::DirectoryEntry& entry) {
            if (!staged::is_stale_temporary(entry) && is_regular(files_, dir, entry)) {
                items.push_back({category, entry.name.native()});
            }
        });
    }
    return items;
}

// The loose files first, counted as files, then the archives, in the bytes of their entries:
// a step of each, as a run sorts and then packs.
void Restorer::restore_items(const fs::path& folder, const fs::path& root,
                             const std::string& target_dir, std::vector<Item>& items) {
    for (auto& item : items) {
        const Place place = place_of(root, item);
        item.ours = is_ours(files_, place.dir / place.name, place.filename);
    }
    const auto archives = std::stable_partition(items.begin(), items.end(),
                                                [](const Item& item) { return !item.ours; });
    if (archives != items.begin()) {
        const progress::StepScope step(progress_, progress::Step::restoring, target_dir,
                                       static_cast<std::uint64_t>(archives - items.begin()));
        for (auto item = items.begin(); item != archives && !stopping(); ++item) {
            put_back(folder, place_of(root, *item));
            progress_.advance();
        }
    }
    if (archives != items.end()) {
        const progress::StepScope step(progress_, progress::Step::unpacking, target_dir,
                                       measure(root, archives, items.end()));
        for (auto item = archives; item != items.end() && !stopping(); ++item) {
            counted_ = 0;
            unpack(folder, place_of(root, *item));
            count_up_to(item->bytes); // whatever became of it
        }
    }
}

Restorer::Place Restorer::place_of(const fs::path& root, const Item& item) const {
    const std::string& category = CATEGORIES[item.category].name;
    const fs::path name(item.name);
    return {category, root / text::to_path(category), name, text::to_utf8(name)};
}

// The archives' entries' sizes as they declare them, asked only with a sink to report to: a
// second read of each central directory, which its unpacking reads again. An archive that
// cannot be read counts 0, and its unpacking reports it.
std::uint64_t Restorer::measure(const fs::path& root, std::vector<Item>::iterator first,
                                std::vector<Item>::iterator last) {
    if (!progress_.active()) {
        return 0;
    }
    std::uint64_t total = 0;
    for (auto item = first; item != last; ++item) {
        const Place place = place_of(root, *item);
        try {
            const auto archive = files_.open_archive(place.dir / place.name);
            for (const auto& entry : archive->entries()) {
                item->bytes = saturated_sum(item->bytes, entry.size);
            }
        } catch (const std::exception&) {
            item->bytes = 0;
        }
        total = saturated_sum(total, item->bytes);
    }
    return total;
}

// The figure of the item under way goes to `bytes` of it, never back.
void Restorer::count_up_to(std::uint64_t bytes) {
    std::uint64_t counted = counted_.load();
    while (bytes > counted && !counted_.compare_exchange_weak(counted, bytes)) {
    }
    if (bytes > counted) {
        progress_.add(bytes - counted);
    }
}

// `bytes` more of the item under way, from any thread; a hostile size stops at the top.
void Restorer::count(std::uint64_t bytes) {
    std::uint64_t counted = counted_.load();
    while (!counted_.compare_exchange_weak(counted, saturated_sum(counted, bytes))) {
    }
    progress_.add(saturated_sum(counted, bytes) - counted);
}

void Restorer::put_back(const fs::path& folder, const Place& item) {
    const std::string& filename = item.filename;
    const std::string where = item.category + "/" + shown(filename);
    try {
        const std::string name = files_.move_file(item.dir / item.name, folder, filename);
        claimed_.insert(name);
        log_("↩️ " + where + " → " + shown(name));
        ++stats_.restored;
    } catch (const std::exception& e) {
        if (is_locked(e)) {
            log_("⚠️ Файл заблокирован: " + where + " (пропущен)");
        } else {
            log_("⚠️ Ошибка при возврате " + where + ": " +
                 text::error_message(e));
        }
        ++stats_.errors;
    }
}

// The archive goes only once every entry is back under a name and on the disk; until then
// a kill, a failure or a refusal leaves it, and the next restore finds what is back.
void Restorer::unpack(const fs::path& folder, const Place& item) {
    const fs::path path = item.dir / item.name;
    const std::string where = item.category + "/" + shown(item.filename);
    std::unique_ptr<ArchiveInput> archive;
    try {
        archive = files_.open_archive(path);
    } catch (const std::exception& e) {
        log_("⚠️ Ошибка при возврате " + where + ": " +
             text::error_message(e) + ", архив оставлен на месте");
        ++stats_.errors;
        return;
    }
    if (progress_.active()) {
        archive->count_with([this](std::size_t bytes) { count(bytes); });
    }
    Unpacking run;
    run.batch = files_.new_unpack(folder);
    bool stopped = false;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        if (stopping()) {
            stopped = true; // what is written aside comes in; the archive stays for the rest
            break;
        }
        prepare_entry(*archive, i, folder, where, run);
        // An entry found back or refused counts as done all the same; one in the batch
        // counts as its threads inflate it.
        if (!run.pending.back().in_batch && progress_.active()) {
            count(archive->entries()[i].size);
        }
        if (run.batch->size() >= kBatchEntries || run.batch_bytes >= kBatchBytes) {
            settle(run);
        }
    }
    settle(run);
    archive.reset(); // Windows deletes no file that is open
    // What an earlier restore put back may have been cut short before its folder's flush.
    if (const auto ec = files_.flush_unpacked(folder, run.found)) {
        log_("⚠️ Ошибка при возврате " + where + ": " + text::error_text(ec) +
             ", архив оставлен на месте");
        ++stats_.errors;
        return;
    }
    if (stopped) {
        return;
    }
    if (!run.all_back) {
        log_("⚠️ Архив оставлен на месте: " + where);
        return;
    }
    if (const auto ec = files_.remove_file(path)) {
        log_("⚠️ Не удалось удалить архив " + where + ": " +
             text::error_text(ec));
        ++stats_.uncounted_failures;
    }
}

// An entry refused, found back or added to the batch; its line waits for the batch, so that
// the lines come in the order of the entries.
void Restorer::prepare_entry(ArchiveInput& archive, std::size_t index, const fs::path& folder,
                             const std::string& where, Unpacking& run) {
    const ZipEntryInfo& entry = archive.entries()[index];
    Pending pending{where + ": " + shown(entry.name), {}, {}, false, false};
    try {
        if (const auto reason = refusal(entry)) {
            throw std::runtime_error(*reason);
        }
        // Asked before the disk is, so that a preview fails such a name as the restore does.
        if (const auto ec = platform::name_fits(folder, entry.name)) {
            throw std::system_error(ec);
        }
        // The second of two entries of one name would only be numbered: which one is the
        // file is not for us to guess.
        if (!run.seen.insert(entry.name).second) {
            throw std::runtime_error("имя повторяется в архиве");
        }
        if (!entry.mtime) {
            throw std::runtime_error("дата изменения не читается");
        }
        if (auto name = already_back(folder, entry)) {
            claimed_.insert(*name);
            run.found.push_back(*name);
            pending.name = std::move(name);
            pending.found = true;
        } else {
            run.batch->add(archive, index, entry.name, *entry.mtime);
            pending.in_batch = true;
            run.batch_bytes += entry.size;
        }
    } catch (const std::exception& e) {
        pending.error = text::error_message(e);
    }
    run.pending.push_back(std::move(pending));
}

void Restorer::settle(Unpacking& run) {
    const auto results = run.batch->publish();
    std::size_t next = 0;
    for (auto& pending : run.pending) {
        if (pending.in_batch) {
            const UnpackBatch::Result& result = results.at(next++);
            if (result.error.empty()) {
                pending.name = result.name;
                claimed_.insert(result.name);
            } else {
                pending.error = result.error;
            }
        }
        // What an earlier restore put back is told apart and not counted again.
        if (pending.found) {
            log_("ℹ️ Уже на месте: " + pending.label + " → " + shown(*pending.name));
        } else if (pending.name) {
            log_("↩️ " + pending.label + " → " + shown(*pending.name));
            ++stats_.restored;
        } else {
            log_("⚠️ Ошибка при возврате " + pending.label + ": " +
                 pending.error);
            ++stats_.errors;
            run.all_back = false;
        }
    }
    run.pending.clear();
    run.batch_bytes = 0;
}

// After a restore that was cut short: the entry's own name or a numbered variant of it that
// holds the same size, time and CRC, and that this restore has not counted for another.
std::optional<std::string> Restorer::already_back(const fs::path& folder,
                                                  const ZipEntryInfo& entry) {
    for (unsigned long long counter = 0;; ++counter) {
        const std::string name = free_name::numbered_name(entry.name, counter);
        const fs::path path = folder / text::to_path(name);
        if (!files_.entry_exists(path)) {
            return std::nullopt;
        }
        std::uintmax_t size = 0;
        fs::file_time_type mtime{};
        if (claimed_.count(name) > 0 || files_.size_and_mtime(path, size, mtime) ||
            size != entry.size || seconds_of(mtime) != *entry.mtime) {
            continue;
        }
        if (files_.crc_of(path) == entry.crc) {
            return name;
        }
    }
}

// A folder with anything left in it is never removed: the system refuses to.
void Restorer::remove_emptied(const fs::path& root) {
    for (const auto& category : CATEGORIES) {
        const fs::path dir = root / text::to_path(category.name);
        if (files_.follow_status(dir).type() == fs::file_type::directory) {
            files_.remove_empty_folder(dir);
        }
    }
    files_.remove_empty_folder(root);
}
