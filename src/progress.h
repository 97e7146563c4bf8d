// How far a step of a run or a restore has come, reported apart from the log to an optional
// sink: a sorting step counts files, a packing step the bytes of the files it packs; a
// restore's steps likewise count the loose files it moves back, then the bytes of the
// archives' entries it unpacks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace progress {

enum class Step { sorting, packing, restoring, unpacking };

struct Report {
    Step step = Step::sorting;
    std::string folder; // the folder sorted or restored, or the category folder packed, as UTF-8
    std::uint64_t done = 0;
    std::uint64_t total = 0;              // files when sorting or restoring, else bytes
    std::chrono::milliseconds elapsed{0}; // since the step began
};

// Called from the engine's thread, from the reporter's own or from a thread of a restore's
// unpacking pool, never two calls at once.
using Sink = std::function<void(const Report&)>;

// Reports the step under way about ten times a second, the first report a tenth of a
// second after the step's start, the last when it ends; within a step the figure never goes
// back and never passes the total. A sorting step, and a restore's two, are reported by the
// engine's own thread as it counts: a file or a piece of an entry costs an increment and a
// look at the steady clock, and no thread is started, which would slow every allocation of
// a process that has none. A packing step, whose figure moves with the compressing pools
// while one long file is read, is reported from a thread of the reporter's own while it
// lasts. Without a sink nothing happens at all.
class Reporter {
  public:
    Reporter() = default;
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter();

    // Reports to `sink` from now on; call before the first step.
    void set_sink(Sink sink);

    void begin(Step step, const std::string& folder, std::uint64_t total);
    void advance() {
        if (active_) {
            done_.fetch_add(1, std::memory_order_relaxed);
            if (std::chrono::steady_clock::now() >= next_.load(std::memory_order_relaxed)) {
                report_now();
            }
        }
    }
    // `units` more are done at once: the bytes of a piece of an entry, from any thread.
    void add(std::uint64_t units) {
        if (active_) {
            done_.fetch_add(units, std::memory_order_relaxed);
            if (std::chrono::steady_clock::now() >= next_.load(std::memory_order_relaxed)) {
                report_now();
            }
        }
    }
    bool active() const { return active_; } // a sink is set
    // Packing: the next `units` count as the part's job finishes input bytes, counted in
    // part_counter(), up to that many, and all of them at end_part, whatever became of them.
    void begin_part(std::uint64_t units);
    std::atomic<std::uint64_t>& part_counter() noexcept { return part_done_; }
    void end_part();
    // Reports the figure as it stands, and nothing more until the next begin.
    void end();

  private:
    void report_now();
    void report_locked();
    std::uint64_t figure_locked() const;
    void tick();
    void stop_ticking();

    Sink sink_;
    bool active_ = false; // a sink is set
    std::atomic<std::uint64_t> done_{0};
    // When the engine's threads report next; never, while a thread of ours does.
    std::atomic<std::chrono::steady_clock::time_point> next_{
        std::chrono::steady_clock::time_point::max()};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool in_step_ = false;
    bool stopping_ = false;
    Report report_;
    std::uint64_t reported_ = 0;
    std::uint64_t part_units_ = 0;
    // Input bytes that the part's own job (its archive's pool) has compressed so far.
    std::atomic<std::uint64_t> part_done_{0};
    std::chrono::steady_clock::time_point started_;
    std::thread ticker_;
};

// Ends the step when it goes, also when a failure ends it early.
class StepScope {
  public:
    StepScope(Reporter& reporter, Step step, const std::string& folder, std::uint64_t total)
        : reporter_(reporter) {
        reporter_.begin(step, folder, total);
    }
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;
    ~StepScope() { reporter_.end(); }

  private:
    Reporter& reporter_;
};

} // namespace progress
