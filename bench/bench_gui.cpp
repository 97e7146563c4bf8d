// Window benchmark: how long the GUI thread's event loop is blocked while a run floods the
// log, and how soon the last line is on screen after the engine logged it. A probe timer
// on the GUI thread measures the first, a paint watch on the log view the second.
//
// Without arguments it runs itself twice: on the offscreen platform and under Xvfb.
// Baseline: a log view that appends and scrolls once per posted line.
#include "gui.h"
#include "text.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRunLines = 200000;    // lines of the engine run
constexpr int kRunOverhead = 10;     // header, folder, scan, count, done and summary lines
constexpr int kCompareLines = 50000; // lines of the side-by-side comparison with the baseline
const std::string kRule(50, '=');

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Longest gap between two ticks of a 1 ms timer on the GUI thread, less the interval: in
// wall time, and in the GUI thread's own CPU time. On a busy machine the wall figure also
// holds the time the thread waited for a core; the CPU figure is the work that blocked.
class LoopProbe {
  public:
    LoopProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const auto cpu = thread_cpu();
            longest_ = std::max(longest_, now - last_);
            longest_cpu_ = std::max(longest_cpu_, cpu - last_cpu_);
            if (std::getenv("VELLAKO_BENCH_TRACE") &&
                cpu - last_cpu_ > std::chrono::milliseconds(15)) {
                std::printf("    busy %.1f ms at +%.0f ms\n", ms(cpu - last_cpu_),
                            ms(now - first_));
            }
            last_ = now;
            last_cpu_ = cpu;
        });
    }
    void start() {
        first_ = last_ = Clock::now();
        last_cpu_ = thread_cpu();
        longest_ = longest_cpu_ = {};
        timer_.start(1);
    }
    double longest_block_ms() const { return std::max(0.0, ms(longest_) - 1.0); }
    double longest_busy_ms() const { return ms(longest_cpu_); }

  private:
    static std::chrono::nanoseconds thread_cpu() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    QTimer timer_;
    Clock::time_point first_, last_;
    std::chrono::nanoseconds last_cpu_{};
    Clock::duration longest_{};
    std::chrono::nanoseconds longest_cpu_{};
};

// Notes when the log view first paints with `shown()` true; the stamp is taken once the
// frame is done, by a step queued behind the paint.
class PaintWatch final : public QObject {
  public:
    PaintWatch(QPlainTextEdit* view, std::function<bool()> shown)
        : view_(view), shown_(std::move(shown)) {
        view_->viewport()->installEventFilter(this);
    }
    bool seen() const { return stamped_; }
    Clock::time_point when() const { return when_; }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !pending_ && shown_()) {
            pending_ = true;
            QTimer::singleShot(0, this, [this] {
                when_ = Clock::now();
                stamped_ = true;
            });
        }
        return false;
    }

  private:
    QPlainTextEdit* view_;
    std::function<bool()> shown_;
    bool pending_ = false;
    bool stamped_ = false;
    Clock::time_point when_;
};

bool last_block_is(const QPlainTextEdit* view, const QString& text, int min_blocks) {
    const QTextDocument* doc = view->document();
    return doc->blockCount() >= min_blocks && doc->lastBlock().text() == text;
}

void spin_until(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

struct Figures {
    double produce_ms = 0; // first to last line logged
    double block_ms = 0;   // longest event-loop block, wall time
    double busy_ms = 0;    // the same in GUI-thread CPU time
    double latency_ms = 0; // last line logged to last line painted
};

void print(const char* what, int lines, const Figures& f) {
    std::printf("  %-34s %7d lines  logged in %8.1f ms  longest block %7.1f ms "
                "(CPU %6.1f ms)  last line shown %7.1f ms after\n",
                what, lines, f.produce_ms, f.block_ms, f.busy_ms, f.latency_ms);
}

std::string move_line(int i) {
    return "📦 файл " + std::to_string(i) + ".txt → Документы/";
}

// A worker logs `lines` lines through `sink`; measures until the last one is painted.
Figures flood(QPlainTextEdit* view, int min_blocks, int lines,
              const std::function<void(const std::string&)>& sink) {
    const QString last = QString::fromStdString(move_line(lines - 1));
    PaintWatch watch(view, [&] { return last_block_is(view, last, min_blocks); });
    LoopProbe probe;
    probe.start();
    std::atomic<bool> done{false};
    Clock::time_point start, end;
    std::thread worker([&] {
        start = Clock::now();
        for (int i = 0; i < lines; ++i) {
            sink(move_line(i));
        }
        end = Clock::now();
        done = true;
    });
    spin_until([&] { return done && watch.seen(); });
    worker.join();
    return {ms(end - start), probe.longest_block_ms(), probe.longest_busy_ms(),
            ms(watch.when() - end)};
}

// The baseline: every posted line is appended and scrolled to on its own.
Figures baseline(int lines) {
    QWidget window;
    window.resize(700, 600);
    auto* view = new QPlainTextEdit(&window);
    view->setGeometry(25, 300, 650, 230);
    view->setReadOnly(true);
    window.show();
    spin_until([&] { return view->isVisible(); });
    return flood(view, lines, lines, [view](const std::string& line) {
        QMetaObject::invokeMethod(
            view,
            [view, text = QString::fromStdString(line)] {
                view->appendPlainText(text);
                view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
            },
            Qt::QueuedConnection);
    });
}

Figures batched(int lines) {
    VellakoGUI gui(new QWidget);
    gui.root->show();
    spin_until([&] { return gui.log_text->document()->blockCount() >= 2; });
    return flood(gui.log_text, lines + 2, lines, [&](const std::string& line) { gui._log(line); });
}

// Empty files whose sorting logs exactly `kRunLines` lines.
fs::path make_fixture() {
    const fs::path dir =
        fs::temp_directory_path() / ("vellako-gui-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (int i = 0; i < kRunLines - kRunOverhead; ++i) {
        const fs::path file = dir / text::to_path("файл " + std::to_string(i) + ".txt");
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return dir;
}

// The real run: the button pressed on a folder of 199,990 files.
Figures engine_run(VellakoGUI& gui, const fs::path& folder) {
    gui.desktop_var->setChecked(false);
    gui.downloads_var->setChecked(false);
    gui.custom_path_var->setChecked(true);
    gui.custom_entry->setText(QString::fromStdString(text::to_utf8(folder)));
    const QString rule = QString::fromStdString(kRule);
    PaintWatch watch(gui.log_text, [&] {
        return !gui.is_running && last_block_is(gui.log_text, rule, kRunLines);
    });
    LoopProbe probe;
    probe.start();
    const auto start = Clock::now();
    gui.action_btn->click();
    // The worker clears the flag right after logging its last line.
    std::atomic<bool> stop{false};
    Clock::time_point end;
    std::thread monitor([&] {
        while (gui.is_running && !stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        end = Clock::now();
    });
    spin_until([&] { return watch.seen() && gui.action_btn->isEnabled(); });
    stop = true;
    monitor.join();
    return {ms(end - start), probe.longest_block_ms(), probe.longest_busy_ms(),
            ms(watch.when() - end)};
}

int measure(int argc, char** argv, const char* platform) {
    const auto t0 = Clock::now();
    auto gui = create_app(argc, argv);
    PaintWatch first_paint(gui->log_text, [] { return true; });
    gui->root->show();
    spin_until([&] { return first_paint.seen(); });
    std::printf("%s (Qt %s, platform %s)\n", platform, qVersion(),
                qPrintable(QGuiApplication::platformName()));
    std::printf("  start-up to painted window: %.1f ms (from main)\n", ms(first_paint.when() - t0));

    const fs::path folder = make_fixture();
    print("run through the button (batched)", kRunLines, engine_run(*gui, folder));
    fs::remove_all(folder);

    const Figures ours = batched(kCompareLines);
    const Figures base = baseline(kCompareLines);
    print("worker lines, batched view", kCompareLines, ours);
    print("worker lines, baseline (per line)", kCompareLines, base);
    std::printf("  baseline / batched: longest block x%.0f (CPU x%.0f), last-line latency x%.0f\n",
                base.block_ms / std::max(ours.block_ms, 0.1),
                base.busy_ms / std::max(ours.busy_ms, 0.1),
                base.latency_ms / std::max(ours.latency_ms, 0.1));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const char* platform = std::getenv("VELLAKO_BENCH_PLATFORM")) {
        return measure(argc, argv, platform);
    }
    const std::string self = text::to_utf8(fs::canonical("/proc/self/exe"));
    const std::string offscreen =
        "VELLAKO_BENCH_PLATFORM=offscreen QT_QPA_PLATFORM=offscreen '" + self + "'";
    const std::string xvfb = "VELLAKO_BENCH_PLATFORM=Xvfb QT_QPA_PLATFORM=xcb xvfb-run -a -s "
                             "'-screen 0 1280x1024x24' '" +
                             self + "'";
    const int a = std::system(offscreen.c_str());
    const int b = std::system(xvfb.c_str());
    return a == 0 && b == 0 ? 0 : 1;
}
