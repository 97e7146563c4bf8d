// Desktops other than Windows' have no common taskbar progress: the window's bar is all.
#include "taskbar.h"

struct TaskbarProgress::State {};

TaskbarProgress::TaskbarProgress(QWidget*) {}

TaskbarProgress::~TaskbarProgress() = default;

void TaskbarProgress::show(std::uint64_t, std::uint64_t) {}

void TaskbarProgress::clear() {}
