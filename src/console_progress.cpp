#include "console_progress.h"

namespace console {

namespace {

bool starts_code_point(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

// The line's texts are letters, digits and signs of one column each.
std::size_t columns(const std::string& utf8) {
    std::size_t n = 0;
    for (const char c : utf8) {
        n += starts_code_point(c) ? 1 : 0;
    }
    return n;
}

// Cut to fit, so that the line never wraps: a wrapped line cannot be rewritten in place.
std::string fitted(const std::string& utf8, std::size_t width) {
    if (width == 0 || columns(utf8) < width) {
        return utf8;
    }
    std::size_t n = 0;
    for (std::size_t at = 0; at < utf8.size(); ++at) {
        if (starts_code_point(utf8[at]) && ++n == width) {
            return utf8.substr(0, at);
        }
    }
    return utf8;
}

} // namespace

void StatusLine::show(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (finished_) {
        return;
    }
    text_ = fitted(text, error_columns());
    draw_locked();
}

void StatusLine::around(Stream stream, const std::function<void()>& write) {
    std::lock_guard lock(mutex_);
    const bool crosses = stream == Stream::error || output_shares_;
    if (!crosses || shown_ == 0) {
        write();
        return;
    }
    clear_locked();
    write(); // a failure is the caller's; the line is drawn again with the next report
    draw_locked();
}

void StatusLine::finish() {
    std::lock_guard lock(mutex_);
    clear_locked();
    finished_ = true;
}

// Failures to write the status line are ignored: it is only shown, never part of the output.
void StatusLine::draw_locked() {
    if (finished_ || text_.empty()) {
        return;
    }
    const std::size_t width = columns(text_);
    const std::string padding(shown_ > width ? shown_ - width : 0, ' ');
    (void)write(Stream::error, "\r" + text_ + padding + "\r");
    shown_ = width;
}

void StatusLine::clear_locked() {
    if (shown_ == 0) {
        return;
    }
    (void)write(Stream::error, "\r" + std::string(shown_, ' ') + "\r");
    shown_ = 0;
}

} // namespace console
