// The command line's progress: one line on standard error, rewritten in place with "\r"
// while standard error is a terminal, and cleared before every line of the log that shares
// that terminal, so that no log line is ever broken. console_progress_posix.cpp and
// console_progress_windows.cpp tell what a stream is connected to.
#pragma once

#include "console.h"

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace console {

// A terminal, or on Windows a console (cmd, Windows Terminal); not a pipe, a file or nothing.
bool is_terminal(Stream stream) noexcept;
// Columns of standard error's terminal; 0 when it cannot be told.
std::size_t error_columns() noexcept;

class StatusLine {
  public:
    // `output_shares` when standard output is a terminal too, which its lines then cross.
    explicit StatusLine(bool output_shares) : output_shares_(output_shares) {}
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Shows `text` in place of the line shown; from any thread.
    void show(const std::string& text);
    // Runs `write`, which writes one line to `stream`, with the status line out of its way.
    void around(Stream stream, const std::function<void()>& write);
    // Clears the line for good: nothing is shown after.
    void finish();

  private:
    void draw_locked();
    void clear_locked();

    const bool output_shares_;
    std::mutex mutex_;
    std::string text_;
    std::size_t shown_ = 0; // columns of the line on the terminal now
    bool finished_ = false;
};

} // namespace console
