// The way back: puts into a folder everything that runs put away in its Архив, as carefully
// as it was put away. Loose files in the six category folders are moved back; monthly
// archives of ours (known by their comment, see archive_mark.h) are unpacked, each entry
// written aside, checked, timed and flushed before it takes its name, and an archive goes
// only once all its entries are back. Anything else in Архив is left alone.
#pragma once

#include "archive_entry.h"
#include "logic.h"
#include "progress.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ArchiveInput;
class FileSystem;
class UnpackBatch;

class Restorer {
  public:
    // `stopping` is asked between files and between an archive's entries: when it says
    // yes, what is written aside is put in place and the rest stays in Архив.
    Restorer(FileSystem& files, std::function<void(const std::string&)> log,
             VellakoProcessor::Stats& stats, progress::Reporter& progress,
             std::function<bool()> stopping = {})
        : files_(files), log_(std::move(log)), stats_(stats), progress_(progress),
          stopping_(std::move(stopping)) {}

    // False when the folder is missing or the step stopped on a failure.
    bool restore_folder(const std::string& target_dir);

  private:
    // A file of a category folder: its bare name as the system spells it and the category's
    // number. A path per file, even a bare one, holds a list of its parts on the heap.
    struct Item {
        std::size_t category;
        std::filesystem::path::string_type name;
        bool ours = false;       // a monthly archive of ours, to unpack
        std::uint64_t bytes = 0; // its entries' sizes, measured for a progress sink only
    };
    struct Place; // an item's category folder, path and name for the log

    std::vector<Item> collect(const std::filesystem::path& root);
    void restore_items(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const std::string& target_dir, std::vector<Item>& items);
    Place place_of(const std::filesystem::path& root, const Item& item) const;
    std::uint64_t measure(const std::filesystem::path& root, std::vector<Item>::iterator first,
                          std::vector<Item>::iterator last);
    void count_up_to(std::uint64_t bytes);
    void count(std::uint64_t bytes);
    void put_back(const std::filesystem::path& folder, const Place& item);
    void unpack(const std::filesystem::path& folder, const Place& item);
    // One archive being unpacked. Entries go in batches, and one folder flush serves a
    // batch: a flush of the folder per file would cost most of the time of an archive of
    // small files. A batch's files stay open until their renames, far below a descriptor
    // limit of 1024.
    static constexpr std::size_t kBatchEntries = 256;
    static constexpr std::uint64_t kBatchBytes = std::uint64_t{256} << 20;
    struct Pending {
        std::string label;               // the entry, for its log line
        std::optional<std::string> name; // the name it has in the folder
        std::string error;
        bool in_batch = false;
        bool found = false; // back already, put there by an earlier restore
    };
    struct Unpacking {
        std::unique_ptr<UnpackBatch> batch;
        std::uint64_t batch_bytes = 0;
        std::vector<Pending> pending;
        std::set<std::string> seen;     // entry names met so far
        std::vector<std::string> found; // entries found back, put there by an earlier restore
        bool all_back = true;
    };
    void prepare_entry(ArchiveInput& archive, std::size_t index,
                       const std::filesystem::path& folder, const std::string& where,
                       Unpacking& run);
    void settle(Unpacking& run);
    std::optional<std::string> already_back(const std::filesystem::path& folder,
                                            const ZipEntryInfo& entry);
    void remove_emptied(const std::filesystem::path& root);

    FileSystem& files_;
    std::function<void(const std::string&)> log_;
    VellakoProcessor::Stats& stats_;
    progress::Reporter& progress_;
    // Of the item under way, for the progress figure; its unpacking threads count too.
    std::atomic<std::uint64_t> counted_{0};
    std::function<bool()> stopping_;
    bool stopping() const { return stopping_ && stopping_(); }
    // Names in the folder that this restore put back or found back: never taken again for
    // another entry, so two equal files in two archives both come back.
    std::set<std::string> claimed_;
};
