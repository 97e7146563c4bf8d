#include "gui.h"

#include "config.h"
#include "folder_dialog.h"
#include "logic.h"
#include "progress_text.h"
#include "taskbar.h"
#include "text.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

namespace {

const char* const kActionIdle = "🚀 Организовать";
const char* const kActionBusy = "⏳ Обработка...";
const char* const kRestoreIdle = "↩️ Вернуть файлы";
const char* const kCriticalPrefix = "❌ Критическая ошибка: ";
const char* const kProgressName = "Ход выполнения";
// The bar's own range: a step's units (bytes) can exceed an int.
constexpr int kProgressSteps = 1000;

constexpr int kWindowWidth = 700;
constexpr int kWindowHeight = 600;
constexpr int kMainPadding = 15;
constexpr int kFramePadding = 10;
constexpr int kRowGap = 10;
constexpr int kLogLines = 15;
constexpr int kLogPointSize = 9;
constexpr int kButtonInnerPadding = 10;
// Collected log lines are written at most this often (a screen refresh or two), and at
// most this many in one step: appending costs a few microseconds per line.
constexpr int kLogRefreshMs = 25;
constexpr qsizetype kLinesPerWrite = 500;

QString qtext(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Check box and button texts treat "&" as a shortcut marker; a path may contain one.
QString label_text(const QString& text) {
    return QString(text).replace('&', "&&");
}

// One step posted to the GUI thread. Qt's queue synchronises through code that a
// ThreadSanitizer build cannot see into, so the step publishes itself with its own
// release/acquire pair: what the posting thread wrote before posting is visibly ordered.
class PostedStep final : public QEvent {
  public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 1);

    explicit PostedStep(std::function<void()> run) : QEvent(kType), run_(std::move(run)) {
        published_.store(true, std::memory_order_release);
    }
    // Also reached without `run` when the window goes with the step still queued.
    ~PostedStep() override { (void)published_.load(std::memory_order_acquire); }

    void run() {
        (void)published_.load(std::memory_order_acquire);
        run_();
    }

  private:
    std::function<void()> run_;
    std::atomic<bool> published_{false};
};

// Lives as a child of the window, so steps still queued when the window goes are dropped.
class StepReceiver final : public QObject {
  public:
    using QObject::QObject;

  protected:
    void customEvent(QEvent* event) override { static_cast<PostedStep*>(event)->run(); }
};

// The log view asks for 15 lines of its font; the layout may give it more.
class LogView final : public QPlainTextEdit {
  public:
    QSize sizeHint() const override {
        const int text_height = kLogLines * fontMetrics().lineSpacing() +
                                2 * static_cast<int>(document()->documentMargin());
        return {QPlainTextEdit::sizeHint().width(), text_height + 2 * frameWidth()};
    }
};

QFont log_font() {
    QFont font = QFontDatabase::hasFamily("Consolas")
                     ? QFont("Consolas")
                     : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(kLogPointSize);
    return font;
}

QGridLayout* padded_grid(QWidget* frame, int padding) {
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(padding, padding, padding, padding);
    grid->setSpacing(0);
    return grid;
}

} // namespace

// ---- Start -----------------------------------------------------------------------------

std::unique_ptr<VellakoGUI> create_app(int& argc, char** argv) {
    std::unique_ptr<QApplication> app;
    if (QApplication::instance() == nullptr) {
        app = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setDesktopFileName("vellako");
    find_default_folders();
    auto* window = new QWidget;
    const bool native = QStyleFactory::keys().contains("windowsvista", Qt::CaseInsensitive);
    QApplication::setStyle(QStyleFactory::create(native ? "windowsvista" : "Fusion"));
    return std::make_unique<VellakoGUI>(window, std::move(app));
}

VellakoGUI::VellakoGUI(QWidget* window, std::unique_ptr<QApplication> app)
    : root(window), app_(std::move(app)) {
    root->setWindowTitle("Vellako - Организация файлов");
    root->resize(kWindowWidth, kWindowHeight);
    receiver_ = new StepReceiver(root.get());
    _create_widgets();
    _log("Добро пожаловать в Vellako!");
    _log("Выберите папки и нажмите 'Организовать' для начала работы.");
}

VellakoGUI::~VellakoGUI() {
    // The worker never waits for this thread, so it always comes to its end.
    while (active_workers_.load(std::memory_order_acquire) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    taskbar_.reset();
    root.reset();
    app_.reset();
}

int VellakoGUI::run() {
    root->show();
    const int status = QApplication::exec();
    if (active_workers_.load(std::memory_order_acquire) > 0) {
        // Closed during a run. Ending normally would run the static destructors under the
        // worker's feet (it reads the settings tables); leave without running any, and let
        // the worker stop where it is: the engine deletes nothing before that is safe.
        VellakoProcessor::end_program_now(status);
    }
    return status;
}

// ---- Widgets ---------------------------------------------------------------------------

void VellakoGUI::_create_widgets() {
    auto* window_grid = new QGridLayout(root.get());
    window_grid->setContentsMargins(0, 0, 0, 0);
    auto* main_frame = new QWidget;
    window_grid->addWidget(main_frame, 0, 0);
    window_grid->setRowStretch(0, 1);
    window_grid->setColumnStretch(0, 1);

    auto* grid = padded_grid(main_frame, kMainPadding);
    grid->setVerticalSpacing(kRowGap);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(3, 1);
    grid->addWidget(folders_frame(), 0, 0);
    grid->addWidget(custom_frame(), 1, 0);
    grid->addWidget(options_frame(), 2, 0);
    grid->addWidget(log_frame(), 3, 0);
    grid->addWidget(make_progress_bar(), 4, 0);
    grid->addWidget(action_frame(), 5, 0);
    taskbar_ = std::make_unique<TaskbarProgress>(root.get());
}

QGroupBox* VellakoGUI::folders_frame() {
    constexpr int gap = 5; // above and below each box
    auto* frame = new QGroupBox("Выберите папки для организации");
    auto* grid = padded_grid(frame, kFramePadding);
    grid->setContentsMargins(kFramePadding, kFramePadding + gap, kFramePadding,
                             kFramePadding + gap);
    grid->setVerticalSpacing(2 * gap);
    grid->setColumnStretch(0, 1);
    desktop_var =
        new QCheckBox(label_text("Организовать Рабочий стол (" + qtext(DEFAULT_DESKTOP()) + ")"));
    downloads_var =
        new QCheckBox(label_text("Организовать Загрузки (" + qtext(DEFAULT_DOWNLOADS()) + ")"));
    for (auto* box : {desktop_var, downloads_var}) {
        box->setChecked(true);
        // A long home path is cut at the frame's edge instead of widening the window.
        box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    grid->addWidget(desktop_var, 0, 0);
    grid->addWidget(downloads_var, 1, 0);
    return frame;
}

QGroupBox* VellakoGUI::custom_frame() {
    constexpr int gap = 5;
    auto* frame = new QGroupBox("Свой путь (опционально)");
    auto* grid = padded_grid(frame, kFramePadding);
    grid->setVerticalSpacing(gap);
    grid->setHorizontalSpacing(gap);
    grid->setColumnStretch(1, 1);
    custom_check = custom_path_var = new QCheckBox("Указать свою папку");
    custom_entry = new QLineEdit;
    custom_entry->setEnabled(false);
    browse_btn = new QPushButton("Обзор...");
    browse_btn->setEnabled(false);
    grid->addWidget(custom_check, 0, 0, 1, 3, Qt::AlignLeft);
    grid->addWidget(custom_entry, 1, 0, 1, 2);
    grid->addWidget(browse_btn, 1, 2, Qt::AlignRight);
    QObject::connect(custom_check, &QCheckBox::toggled, root.get(),
                     [this] { _toggle_custom_path(); });
    QObject::connect(browse_btn, &QPushButton::clicked, root.get(),
                     [this] { _browse_directory(); });
    return frame;
}

QGroupBox* VellakoGUI::options_frame() {
    auto* frame = new QGroupBox("Дополнительные опции");
    auto* grid = padded_grid(frame, kFramePadding);
    archive_old_var = new QCheckBox("Архивировать файлы старше 30 дней");
    preview_var = new QCheckBox("Только показать, что будет сделано");
    grid->setVerticalSpacing(5);
    grid->addWidget(archive_old_var, 0, 0, Qt::AlignLeft);
    grid->addWidget(preview_var, 1, 0, Qt::AlignLeft);
    return frame;
}

QGroupBox* VellakoGUI::log_frame() {
    auto* frame = new QGroupBox("Процесс выполнения");
    auto* grid = padded_grid(frame, kFramePadding);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);
    log_text = new LogView;
    log_text->setReadOnly(true);
    log_text->setUndoRedoEnabled(false); // a log has no undo, and its history grows per line
    log_text->setFont(log_font());
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_text->setWordWrapMode(QTextOption::WordWrap);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    grid->addWidget(log_text, 0, 0);
    return frame;
}

// Hidden at rest; during a run it shows the step in words and its share done, and screen
// readers read the same words as its description.
QProgressBar* VellakoGUI::make_progress_bar() {
    progress_bar = new QProgressBar;
    progress_bar->setAccessibleName(kProgressName);
    progress_bar->setRange(0, kProgressSteps);
    progress_bar->setTextVisible(true);
    progress_bar->setAlignment(Qt::AlignCenter);
    progress_bar->hide();
    return progress_bar;
}

QWidget* VellakoGUI::action_frame() {
    auto* frame = new QWidget;
    auto* grid = padded_grid(frame, 0);
    action_btn = new QPushButton(kActionIdle);
    action_btn->setMinimumHeight(action_btn->sizeHint().height() + 2 * kButtonInnerPadding);
    grid->addWidget(action_btn, 0, 0);
    QObject::connect(action_btn, &QPushButton::clicked, root.get(),
                     [this] { _start_processing(); });
    // Second and smaller: the way back is not what the window is for.
    restore_btn = new QPushButton(kRestoreIdle);
    grid->setHorizontalSpacing(kRowGap);
    grid->setColumnStretch(0, 1);
    grid->addWidget(restore_btn, 0, 1, Qt::AlignVCenter);
    QObject::connect(restore_btn, &QPushButton::clicked, root.get(),
                     [this] { _start_restoring(); });
    return frame;
}

// ---- Custom folder ---------------------------------------------------------------------

std::string VellakoGUI::custom_path() const {
    return custom_entry->text().toStdString();
}

void VellakoGUI::set_custom_path(const std::string& path) {
    custom_entry->setText(qtext(path));
}

void VellakoGUI::_toggle_custom_path() {
    const bool on = custom_path_var->isChecked();
    custom_entry->setEnabled(on);
    browse_btn->setEnabled(on);
    if (!on) {
        set_custom_path("");
    }
}

void VellakoGUI::_browse_directory() {
    const QString chosen = folder_dialog::choose(root.get(), "Выберите папку для организации");
    if (!chosen.isEmpty()) {
        custom_entry->setText(chosen);
    }
}

// ---- Log view --------------------------------------------------------------------------

void VellakoGUI::post(std::function<void()> step) {
    QCoreApplication::postEvent(receiver_, new PostedStep(std::move(step)));
}

void VellakoGUI::_log(const std::string& message) {
    post([this, line = message] { append_line(line); });
}

// Each posted line is only collected; a step shortly after writes everything collected
// into the view at once. Appending and scrolling per line cannot keep up with a fast run,
// and every write lays out the newly visible lines again, emoji and all.
void VellakoGUI::append_line(const std::string& line) {
    pending_lines_.append(qtext(line));
    if (!flush_posted_) {
        flush_posted_ = true;
        QTimer::singleShot(kLogRefreshMs, receiver_, [this] { flush_log(); });
    }
}

// Writes up to kLinesPerWrite collected lines into the view; true when more remain.
bool VellakoGUI::write_pending_lines() {
    if (pending_lines_.isEmpty()) {
        return false;
    }
    const auto count = std::min<qsizetype>(pending_lines_.size(), kLinesPerWrite);
    log_text->appendPlainText(pending_lines_.first(count).join('\n'));
    pending_lines_.remove(0, count);
    QScrollBar* bar = log_text->verticalScrollBar();
    bar->setValue(bar->maximum());
    return !pending_lines_.isEmpty();
}

void VellakoGUI::flush_log() {
    flush_posted_ = false;
    if (write_pending_lines()) {
        // The rest follows behind whatever else is queued, paints and input included, so
        // a large backlog never blocks the window in one piece.
        flush_posted_ = true;
        post([this] { flush_log(); });
    }
}

void VellakoGUI::clear_log() {
    pending_lines_.clear();
    log_text->clear();
}

// ---- Run control -----------------------------------------------------------------------

std::pair<std::vector<std::string>, bool> VellakoGUI::_validate_inputs() {
    std::vector<std::string> directories;
    if (desktop_var->isChecked()) {
        directories.push_back(DEFAULT_DESKTOP());
    }
    if (downloads_var->isChecked()) {
        directories.push_back(DEFAULT_DOWNLOADS());
    }
    if (custom_path_var->isChecked()) {
        const std::string path = custom_entry->text().trimmed().toStdString();
        if (path.empty()) {
            _log("❌ Включена опция 'Свой путь', но путь не указан!");
            return {{}, false};
        }
        if (!VellakoProcessor::is_folder(path)) {
            _log("❌ Указанный путь не существует или не является папкой!");
            return {{}, false};
        }
        if (const auto refusal = VellakoProcessor::refusal({path})) {
            _log(*refusal);
            return {{}, false};
        }
        directories.push_back(path);
    }
    if (directories.empty()) {
        _log("❌ Не выбрано ни одной папки для обработки!");
        return {directories, false};
    }
    return {directories, true};
}

void VellakoGUI::_start_processing() {
    start_worker(action_btn, [this, enable_archiving = archive_old_var->isChecked(),
                              mode = chosen_mode()](const std::vector<std::string>& directories) {
        _process_thread(directories, enable_archiving, mode);
    });
}

void VellakoGUI::_start_restoring() {
    start_worker(restore_btn,
                 [this, mode = chosen_mode()](const std::vector<std::string>& directories) {
                     _restore_thread(directories, mode);
                 });
}

// Both buttons wait while either job runs; the one pressed tells that it is busy.
void VellakoGUI::start_worker(QPushButton* pressed, Job job) {
    if (is_running) {
        _log("⚠️ Процесс уже выполняется!");
        return;
    }
    std::pair<std::vector<std::string>, bool> choice;
    try {
        choice = _validate_inputs();
    } catch (const std::system_error&) {
        return; // the custom folder could not even be tested: the press does nothing
    }
    if (!choice.second) {
        return;
    }
    clear_log();
    is_running = true;
    action_btn->setEnabled(false);
    restore_btn->setEnabled(false);
    pressed->setText(kActionBusy);
    start_progress();
    active_workers_.fetch_add(1);
    try {
        std::thread([this, directories = std::move(choice.first), job = std::move(job)] {
            job(directories);
            active_workers_.fetch_sub(1, std::memory_order_release);
        }).detach();
    } catch (const std::system_error& e) {
        active_workers_.fetch_sub(1);
        is_running = false;
        report_failure(text::error_message(e));
        restore_action_button();
    }
}

VellakoProcessor::Mode VellakoGUI::chosen_mode() const {
    return preview_var->isChecked() ? VellakoProcessor::Mode::preview : VellakoProcessor::Mode::run;
}

void VellakoGUI::_process_thread(const std::vector<std::string>& directories, bool enable_archiving,
                                 VellakoProcessor::Mode mode) {
    run_engine(mode, [&](VellakoProcessor& processor) {
        processor.process(directories, enable_archiving);
    });
}

void VellakoGUI::_restore_thread(const std::vector<std::string>& directories,
                                 VellakoProcessor::Mode mode) {
    run_engine(mode, [&](VellakoProcessor& processor) { processor.restore(directories); });
}

void VellakoGUI::run_engine(VellakoProcessor::Mode mode,
                            const std::function<void(VellakoProcessor&)>& job) {
    try {
        VellakoProcessor processor([this](const std::string& line) { _log(line); }, mode);
        // From this worker or from the reporter's thread, which ends before the step does.
        processor.set_progress_sink([this](const progress::Report& report) {
            post([this, report] { show_progress(report); });
        });
        job(processor);
        if (mode == VellakoProcessor::Mode::preview) {
            _log(VellakoProcessor::PREVIEW_NOTICE);
        }
    } catch (const std::exception& e) {
        report_failure(text::error_message(e));
    } catch (...) {
        report_failure("неизвестная ошибка");
    }
    is_running = false;
    post([this] { restore_action_button(); });
}

void VellakoGUI::report_failure(const std::string& error) {
    try {
        _log(kCriticalPrefix + error);
    } catch (...) {
        // Nothing left to tell it with; the button is restored all the same.
    }
}

void VellakoGUI::restore_action_button() {
    // The run's last lines are on screen before the button comes back.
    if (write_pending_lines()) {
        post([this] { restore_action_button(); });
        return;
    }
    stop_progress();
    action_btn->setEnabled(true);
    action_btn->setText(kActionIdle);
    restore_btn->setEnabled(true);
    restore_btn->setText(kRestoreIdle);
}

// ---- Progress --------------------------------------------------------------------------

// Until the first report the bar only says that the run is under way.
void VellakoGUI::start_progress() {
    progress_bar->setRange(0, 0);
    progress_bar->setFormat({});
    progress_bar->setAccessibleDescription({});
    progress_bar->show();
}

void VellakoGUI::show_progress(const progress::Report& report) {
    const QString words = qtext(progress_text::window_text(report));
    const int share = report.total == 0
                          ? kProgressSteps
                          : static_cast<int>(static_cast<double>(report.done) * kProgressSteps /
                                             static_cast<double>(report.total));
    progress_bar->setRange(0, kProgressSteps);
    progress_bar->setFormat(words); // no "%" in them, which the bar would take for a field
    progress_bar->setAccessibleDescription(words);
    progress_bar->setValue(std::clamp(share, 0, kProgressSteps));
    taskbar_->show(report.done, report.total);
}

void VellakoGUI::stop_progress() {
    progress_bar->hide();
    progress_bar->reset();
    progress_bar->setFormat({});
    progress_bar->setAccessibleDescription({});
    taskbar_->clear();
}
