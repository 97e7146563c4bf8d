// The processing engine: sorts a folder's files into category folders and packs old files
// into monthly ZIP archives. It reports every step through its log sink.
#pragma once

#include "folder_lock.h"
#include "local_clock.h"
#include "platform.h"
#include "progress.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class FileSystem;
class ArchiveOutput;
namespace partial_download {
class InProgress;
}

class VellakoProcessor {
  public:
    // A run changes the folders; a preview asks the same questions and takes the same
    // decisions, logs the same lines and counts the same, but changes nothing.
    enum class Mode { run, preview };
    // The line that the caller of a preview closes it with.
    static constexpr const char* PREVIEW_NOTICE =
        "ℹ️ Предварительный просмотр: ничего не изменено";
    // The line a job that was asked to stop closes its summary with.
    static constexpr const char* STOPPED_NOTICE =
        "⏹ Остановлено пользователем";
    // Logged once when a folder is held by another run and the job waits for it.
    static constexpr const char* WAITING_NOTICE =
        "⏳ Папка уже обрабатывается другим запуском, ожидание…";

    struct Stats {
        int sorted = 0;   // files moved into a category folder
        int archived = 0; // files packed into a monthly archive
        int errors = 0;   // failed files and failed archive groups
        int restored = 0; // files a restore put back
        // Failures reported but left out of the summary's count: a missing folder, a step
        // stopped on a critical failure, a date that could not be read, a packed file that
        // could not be deleted. A caller that needs to know whether anything failed adds them.
        int uncounted_failures = 0;

        bool any_failure() const { return errors > 0 || uncounted_failures > 0; }
    };

    explicit VellakoProcessor(std::function<void(const std::string&)> log_callback = {},
                              Mode mode = Mode::run);
    ~VellakoProcessor();

    // A second sink, apart from the log: how far each sorting and packing step has come,
    // about ten times a second (see progress::Reporter). Set it before the run.
    void set_progress_sink(progress::Sink sink);

    // Another thread may set `flag` to stop the job at its next safe point: after the file
    // being moved or put back, or before the archive being written takes its name (it is
    // then removed). What is done stays done; the summary counts it. Set it before the job.
    void set_stop_flag(const std::atomic<bool>* flag);
    // True once the job has stopped at a safe point on that flag.
    bool stopped() const { return stopped_; }

    // The refusal line ("❌ …") of the first of `directories` that must never be tidied,
    // because its files keep the system or the user's programs working (protected_folders.h).
    // A front end asks it before it starts a job; process and restore refuse such a folder
    // themselves, so that no program that embeds the engine tidies one.
    static std::optional<std::string> refusal(const std::vector<std::string>& directories);

    // True when the text names an existing folder, links followed: how a typed path is checked.
    static bool is_folder(const std::string& directory);

    // Ends the program at once, running no destructors, for a front end closed during a job:
    // the job's thread may still read the settings, which destructors would free under it.
    // The temporaries being written go first; the rest is safe because every change is made
    // so that a stop at any instant leaves each file whole under one name (staged writes,
    // deletions last).
    [[noreturn]] static void end_program_now(int status) noexcept;

    // Passes one line to the sink; without a sink the line is dropped.
    void log(const std::string& message);

    // Category of a bare file name, by its lower-cased extension.
    std::string get_file_category(const std::string& filename) const;

    // `filename` when no entry of that name exists in `directory`, else the first free
    // "stem(N).ext".
    std::string get_unique_filename(const std::string& directory,
                                    const std::string& filename) const;

    // Moves every file lying directly in `target_dir` into its category folder.
    // False when the folder is missing, the step stopped on a failure or the job was stopped.
    bool sort_files(const std::string& target_dir);

    // Packs the files of each category folder older than the cutoff into one new archive per
    // month and deletes what was packed. False only when the step stopped on a failure.
    bool archive_old_files(const std::string& target_dir);

    // One run: sorts, and optionally archives, each folder in order, between a header and
    // a summary.
    void process(const std::vector<std::string>& directories, bool enable_archiving = false);

    // Puts back into each folder, between a header and a summary, what runs put away in its
    // Архив (see restore.h).
    void restore(const std::vector<std::string>& directories);
    // The same for one folder; false when the folder is missing or the step stopped on a
    // failure.
    bool restore_files(const std::string& target_dir);

    std::function<void(const std::string&)> log_callback;
    std::map<std::string, std::string> category_mapping;
    Stats stats;
    // How long `process` waits for a folder that another run is processing. A preview
    // neither waits nor locks: it changes nothing that a run could trip over.
    folder_lock::WaitPolicy folder_wait;

  private:
    struct Candidate;
    struct MonthGroup;
    using CategoryDirs = std::map<std::string, std::filesystem::path>;

    // Every question about the folders and every change to them goes through this.
    std::unique_ptr<FileSystem> files_;
    Mode mode_;
    progress::Reporter progress_;
    const std::atomic<bool>* stop_ = nullptr;
    bool stopped_ = false;

    // False, with its line, when the folder is protected or another run holds it.
    bool enter_folder(const std::string& directory, platform::FolderLock& lock);
    // Asked at each safe point: true, and the job counts as stopped, once the flag is set.
    bool stopping();
    void log_stopped();
    CategoryDirs make_category_dirs(const std::filesystem::path& folder) const;
    void sweep(const CategoryDirs& category_dirs);
    std::vector<std::filesystem::path>
    collect_files(const std::filesystem::path& folder,
                  partial_download::InProgress& downloading) const;
    void sort_one(const std::filesystem::path& folder, const std::filesystem::path& name,
                  const CategoryDirs& category_dirs);
    void log_locked(const std::string& filename);
    // Each returns how many of its groups failed.
    int archive_category(const std::filesystem::path& folder, const std::string& category,
                         const LocalDateTime& cutoff);
    std::vector<Candidate> collect_old_files(const std::filesystem::path& folder,
                                             const LocalDateTime& cutoff);
    static std::vector<MonthGroup> month_groups(std::vector<Candidate> old_files);
    static std::uint64_t packed_size(const MonthGroup& group);
    static std::uint64_t packed_size(const std::vector<MonthGroup>& groups);
    bool archive_group(const std::filesystem::path& folder, const std::string& category,
                       const MonthGroup& group); // false when it failed
    // Returns how many files it left because they changed after they were read.
    int delete_packed(const std::vector<Candidate>& files, ArchiveOutput& zip);
};
