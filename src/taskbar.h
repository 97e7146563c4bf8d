// The window's taskbar button as a progress bar, as the system's own copies show it, where
// the shell offers that (Windows 7 and later). Elsewhere, and where the shell's interface
// cannot be had (Wine, an older shell), it does nothing and says nothing.
// taskbar_windows.cpp and taskbar_posix.cpp implement it; the build picks one.
#pragma once

#include <cstdint>
#include <memory>

class QWidget;

class TaskbarProgress {
  public:
    explicit TaskbarProgress(QWidget* window);
    TaskbarProgress(const TaskbarProgress&) = delete;
    TaskbarProgress& operator=(const TaskbarProgress&) = delete;
    ~TaskbarProgress();

    // From the GUI thread only.
    void show(std::uint64_t done, std::uint64_t total);
    void clear();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
