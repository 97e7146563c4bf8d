// ITaskbarList3 on the window's taskbar button. The interface is asked for at the first
// report, once the window and its button exist, on the GUI thread, where Qt has already
// set up COM; when it cannot be had, the window's own bar is all there is.
#include "taskbar.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <QWidget>
#include <shobjidl.h>

struct TaskbarProgress::State {
    QWidget* window = nullptr;
    ITaskbarList3* list = nullptr;
    bool tried = false;
    bool shown = false;

    ~State() {
        if (list != nullptr) {
            list->Release();
        }
    }

    HWND handle() const { return reinterpret_cast<HWND>(window->winId()); }

    bool acquire() {
        if (tried) {
            return list != nullptr;
        }
        tried = true;
        void* found = nullptr;
        if (FAILED(::CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ITaskbarList3, &found))) {
            return false;
        }
        list = static_cast<ITaskbarList3*>(found);
        if (FAILED(list->HrInit())) {
            list->Release();
            list = nullptr;
        }
        return list != nullptr;
    }
};

TaskbarProgress::TaskbarProgress(QWidget* window) : state_(std::make_unique<State>()) {
    state_->window = window;
}

TaskbarProgress::~TaskbarProgress() = default;

void TaskbarProgress::show(std::uint64_t done, std::uint64_t total) {
    if (!state_->acquire()) {
        return;
    }
    // Each call's failure is that of the shell, which then shows no progress: nothing to do.
    const HWND window = state_->handle();
    if (!state_->shown) {
        state_->list->SetProgressState(window, TBPF_NORMAL);
        state_->shown = true;
    }
    state_->list->SetProgressValue(window, total == 0 ? 1 : done, total == 0 ? 1 : total);
}

void TaskbarProgress::clear() {
    if (state_->list == nullptr || !state_->shown) {
        return;
    }
    state_->list->SetProgressState(state_->handle(), TBPF_NOPROGRESS);
    state_->shown = false;
}
