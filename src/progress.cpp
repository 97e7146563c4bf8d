#include "progress.h"

#include <algorithm>
#include <system_error>

namespace progress {

namespace {

constexpr std::chrono::milliseconds kInterval{100};

} // namespace

Reporter::~Reporter() {
    stop_ticking();
}

void Reporter::set_sink(Sink sink) {
    sink_ = std::move(sink);
    active_ = static_cast<bool>(sink_);
}

void Reporter::begin(Step step, const std::string& folder, std::uint64_t total) {
    if (!active_) {
        return;
    }
    stop_ticking(); // a step that ended without end()
    std::lock_guard lock(mutex_);
    done_.store(0, std::memory_order_relaxed);
    report_ = Report{step, folder, 0, total, {}};
    reported_ = 0;
    part_units_ = 0;
    started_ = std::chrono::steady_clock::now();
    in_step_ = true;
    if (step == Step::packing) {
        next_ = std::chrono::steady_clock::time_point::max();
        stopping_ = false;
        try {
            ticker_ = std::thread(&Reporter::tick, this);
        } catch (const std::system_error&) {
            // No thread to be had: the step is reported when it ends, and the run goes on.
        }
    } else {
        next_ = started_ + kInterval;
    }
}

void Reporter::begin_part(std::uint64_t units) {
    if (!active_) {
        return;
    }
    std::lock_guard lock(mutex_);
    part_units_ = units;
    part_done_.store(0, std::memory_order_relaxed);
}

void Reporter::end_part() {
    if (!active_) {
        return;
    }
    std::lock_guard lock(mutex_);
    done_.fetch_add(part_units_, std::memory_order_relaxed);
    part_units_ = 0;
}

void Reporter::end() {
    if (!active_) {
        return;
    }
    stop_ticking();
    std::lock_guard lock(mutex_);
    if (in_step_) {
        report_locked();
        in_step_ = false;
    }
    next_ = std::chrono::steady_clock::time_point::max();
}

void Reporter::report_now() {
    std::lock_guard lock(mutex_);
    if (in_step_) {
        report_locked();
        next_ = std::chrono::steady_clock::now() + kInterval;
    }
}

// Bytes compressed in the part count only up to the part's size: a file may grow while it
// is read.
std::uint64_t Reporter::figure_locked() const {
    std::uint64_t figure = done_.load(std::memory_order_relaxed);
    if (part_units_ > 0) {
        figure += std::min(part_units_, part_done_.load(std::memory_order_relaxed));
    }
    return std::clamp(figure, reported_, std::max(report_.total, reported_));
}

void Reporter::report_locked() {
    reported_ = figure_locked();
    report_.done = reported_;
    report_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    try {
        sink_(report_);
    } catch (...) {
        // Progress is only shown: a sink that fails costs the run nothing.
    }
}

// The figure is sent on every tick, changed or not, so that a reader can tell a long wait
// (an archive being flushed to the disk) from a stopped program.
void Reporter::tick() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kInterval, [this] { return stopping_; });
        if (in_step_ && !stopping_) {
            report_locked();
        }
    }
}

void Reporter::stop_ticking() {
    if (!ticker_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
}

} // namespace progress
