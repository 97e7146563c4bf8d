#include "gui.h"

#include "config.h"
#include "folder_dialog.h"
#include "gui_widgets.h"
#include "logic.h"
#include "progress_text.h"
#include "taskbar.h"
#include "text.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QStyleFactory>
#include <QTextBlock>
#include <QTimer>
#include <QTranslator>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// The texts with their access keys: "&" marks the underlined letter, no two alike.
const char* const kActionIdle = "🚀 &Организовать";
const char* const kActionBusy = "⏳ Обработка...";
const char* const kRestoreIdle = "↩️ &Вернуть файлы";
const char* const kStop = "⏹ Остано&вить"; // the same button and key as the restore
const char* const kWaitWords = "Ожидание: папка уже обрабатывается другим запуском";
const char* const kCriticalPrefix = "❌ Критическая ошибка: ";
const char* const kProgressName = "Ход выполнения";
// The bar's own range: a step's units (bytes) can exceed an int.
constexpr int kProgressSteps = 1000;

constexpr int kWindowWidth = 700;
constexpr int kWindowHeight = 600;
constexpr int kFrameSettleMs = 300;
constexpr int kMainPadding = 15;
constexpr int kFramePadding = 10;
constexpr int kRowGap = 10;
constexpr int kLogPointSize = 9;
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

namespace {

// Qt's own texts (the folder dialog, the context menus) in Russian, as every other text of
// the window is: from the system's Qt translations, or else from the copy built into the
// program where the system has none (Windows).
void load_qt_translations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    if (translator->load(russian, "qtbase", "_",
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        translator->load(russian, "qtbase", "_", ":/vellako/translations")) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}

// Whether the user named a style (-style NAME, -style=NAME, the same with "--", or
// QT_STYLE_OVERRIDE), which Qt applies itself. Read before QApplication takes its own
// options out of argv.
bool style_requested(int argc, char** argv) {
    if (!qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE")) {
        return true;
    }
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--")) {
            arg.remove_prefix(1);
        }
        if ((arg == "-style" && i + 1 < argc) || arg.starts_with("-style=")) {
            return true;
        }
    }
    return false;
}

} // namespace

std::unique_ptr<VellakoGUI> create_app(int& argc, char** argv) {
    const bool style_named = style_requested(argc, argv);
    std::unique_ptr<QApplication> app;
    if (QApplication::instance() == nullptr) {
        app = std::make_unique<QApplication>(argc, argv);
    }
    QApplication::setDesktopFileName("vellako");
    load_qt_translations(*QCoreApplication::instance());
    find_default_folders();
    auto* window = new QWidget;
    // On Windows the look is the one Qt picks for the running system (windows11 on Windows
    // 11, windowsvista before it), dark where the system is and the style can draw it.
    // Elsewhere it is the plain standard one, with edges that a dark palette cannot hide.
    if (!style_named && QGuiApplication::platformName() != "windows") {
        QApplication::setStyle(new gui_widgets::ContrastStyle(QStyleFactory::create("Fusion")));
    }
    return std::make_unique<VellakoGUI>(window, std::move(app));
}

VellakoGUI::VellakoGUI(QWidget* window, std::unique_ptr<QApplication> app)
    : root(window), app_(std::move(app)) {
    static const bool factory_installed = [] {
        QAccessible::installFactory(gui_widgets::window_accessible);
        return true;
    }();
    (void)factory_installed;
    root->setProperty("vellakoWindow", true);
    root->setWindowTitle("Vellako - Организация файлов");
    receiver_ = new StepReceiver(root.get());
    _create_widgets();
    add_shortcuts();
    fit_to_screen();
    _log("Добро пожаловать в Vellako!");
    _log("Выберите папки и нажмите 'Организовать' для начала работы.");
}

VellakoGUI::~VellakoGUI() {
    // The worker never waits for this thread, so it always comes to its end; asked to stop,
    // it comes there soon.
    stop_flag_ = true;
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
        // Closed during a job. Ending normally would run the static destructors under the
        // worker's feet (it reads the settings tables); leave without running any, and let
        // the worker stop where it is: the engine deletes nothing before that is safe, and
        // what it was writing aside goes first.
        stop_flag_ = true;
        VellakoProcessor::end_program_now(status);
    }
    return status;
}

// 700×600 where that fits the screen's free area; else as large as fits there, frame and
// all. The frame is known only once the window is shown, so the fit is checked again then.
void VellakoGUI::fit_to_screen() {
    const QScreen* screen = root->screen();
    if (screen == nullptr) {
        root->resize(kWindowWidth, kWindowHeight);
        return;
    }
    const QRect free_area = screen->availableGeometry();
    root->resize(QSize(kWindowWidth, kWindowHeight).boundedTo(free_area.size()));
    fitted_size_ = root->size();
    // At once, and again once a window manager has had time to put its frame around it.
    for (const int after_ms : {0, kFrameSettleMs}) {
        QTimer::singleShot(after_ms, root.get(), [this] { fit_frame_to_screen(); });
    }
}

void VellakoGUI::fit_frame_to_screen() {
    const QScreen* screen = root->screen();
    // A size that the user (or anyone) chose meanwhile is theirs.
    if (screen == nullptr || !root->isVisible() || root->size() != fitted_size_) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QSize frame = root->frameGeometry().size() - root->size();
    const QSize room = (area.size() - frame).expandedTo(root->minimumSize());
    if (root->width() > room.width() || root->height() > room.height()) {
        root->resize(root->size().boundedTo(room));
        fitted_size_ = root->size();
    }
    if (!area.contains(root->frameGeometry())) {
        root->move(area.topLeft());
    }
}

// Escape stops a job, as the stop button does.
void VellakoGUI::add_shortcuts() {
    auto* stop = new QShortcut(QKeySequence(Qt::Key_Escape), root.get());
    QObject::connect(stop, &QShortcut::activated, root.get(), [this] { _stop_job(); });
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
    grid->addWidget(progress_frame(), 4, 0);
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
    // A long home path is cut at the frame's edge instead of widening the window.
    desktop_var = new gui_widgets::ElidedCheckBox("Организовать &Рабочий стол (" +
                                                  label_text(qtext(DEFAULT_DESKTOP())) + ")");
    downloads_var = new gui_widgets::ElidedCheckBox("Организовать &Загрузки (" +
                                                    label_text(qtext(DEFAULT_DOWNLOADS())) + ")");
    for (auto* box : {desktop_var, downloads_var}) {
        box->setChecked(true);
    }
    grid->addWidget(desktop_var, 0, 0);
    grid->addWidget(downloads_var, 1, 0);
    return frame;
}

QGroupBox* VellakoGUI::custom_frame() {
    constexpr int gap = 5;
    auto* frame = new gui_widgets::LabelledFrame("&Свой путь (опционально)");
    auto* grid = padded_grid(frame, kFramePadding);
    grid->setVerticalSpacing(gap);
    grid->setHorizontalSpacing(gap);
    grid->setColumnStretch(1, 1);
    custom_check = custom_path_var = new QCheckBox("&Указать свою папку");
    custom_entry = new QLineEdit;
    custom_entry->setEnabled(false);
    custom_entry->setAccessibleName("Свой путь");
    frame->set_buddy(custom_entry);
    browse_btn = new QPushButton("О&бзор...");
    browse_btn->setEnabled(false);
    browse_btn->setAutoDefault(true); // Return and Enter press it, as Space does
    grid->addWidget(custom_check, 0, 0, 1, 3, Qt::AlignLeft);
    grid->addWidget(custom_entry, 1, 0, 1, 2);
    grid->addWidget(browse_btn, 1, 2, Qt::AlignRight);
    QObject::connect(custom_check, &QCheckBox::toggled, root.get(),
                     [this] { _toggle_custom_path(); });
    QObject::connect(browse_btn, &QPushButton::clicked, root.get(),
                     [this] { _browse_directory(); });
    QObject::connect(custom_entry, &QLineEdit::returnPressed, root.get(),
                     [this] { _start_processing(); });
    return frame;
}

QGroupBox* VellakoGUI::options_frame() {
    auto* frame = new QGroupBox("Дополнительные опции");
    auto* grid = padded_grid(frame, kFramePadding);
    archive_old_var = new QCheckBox("&Архивировать файлы старше 30 дней");
    preview_var = new QCheckBox("&Только показать, что будет сделано");
    grid->setVerticalSpacing(5);
    grid->addWidget(archive_old_var, 0, 0, Qt::AlignLeft);
    grid->addWidget(preview_var, 1, 0, Qt::AlignLeft);
    return frame;
}

QGroupBox* VellakoGUI::log_frame() {
    auto* frame = new gui_widgets::LabelledFrame("&Процесс выполнения");
    auto* grid = padded_grid(frame, kFramePadding);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);
    log_text = new gui_widgets::LogView;
    log_text->setReadOnly(true);
    // A caret that reads line by line and selects, but types nothing.
    log_text->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    log_text->setUndoRedoEnabled(false); // a log has no undo, and its history grows per line
    log_text->setFont(log_font());
    log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A rule of 50 "=" or a long path wraps too, rather than scrolling sideways.
    log_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frame->set_buddy(log_text);
    grid->addWidget(log_text, 0, 0);
    return frame;
}

// The bar during a job, the status line at rest, in one place whose height is kept at all
// times, so that nothing moves when a job starts or ends. The bar shows the step in words
// and its share done, and screen readers read the same words as its description.
QWidget* VellakoGUI::progress_frame() {
    auto* frame = new QWidget;
    auto* stack = new QStackedLayout(frame);
    stack->setContentsMargins(0, 0, 0, 0);
    progress_bar = new QProgressBar;
    progress_bar->setAccessibleName(kProgressName);
    progress_bar->setRange(0, kProgressSteps);
    progress_bar->setTextVisible(true);
    progress_bar->setAlignment(Qt::AlignCenter);
    gui_widgets::keep_words_off_the_line(progress_bar);
    auto* status = new gui_widgets::ElidedLabel;
    status_line = status;
    status->set_full_text({});
    status_line->setTextInteractionFlags(Qt::NoTextInteraction);
    stack->addWidget(status_line);
    stack->addWidget(progress_bar);
    stack->setCurrentWidget(status_line);
    return frame;
}

QWidget* VellakoGUI::action_frame() {
    auto* frame = new QWidget;
    auto* grid = padded_grid(frame, 0);
    action_btn = new gui_widgets::PaddedButton(kActionIdle);
    grid->addWidget(action_btn, 0, 0);
    QObject::connect(action_btn, &QPushButton::clicked, root.get(),
                     [this] { _start_processing(); });
    // Second and smaller: the way back is not what the window is for. During a job it stops
    // the job; it is as wide as the wider of its two texts, so that nothing moves.
    restore_btn = new QPushButton(kStop);
    const int stop_width = restore_btn->sizeHint().width();
    restore_btn->setText(kRestoreIdle);
    restore_btn->setMinimumWidth(std::max(stop_width, restore_btn->sizeHint().width()));
    for (auto* button : {action_btn, restore_btn}) {
        button->setAutoDefault(true); // Return and Enter press the focused one
    }
    grid->setHorizontalSpacing(kRowGap);
    grid->setColumnStretch(0, 1);
    grid->addWidget(restore_btn, 0, 1, Qt::AlignVCenter);
    QObject::connect(restore_btn, &QPushButton::clicked, root.get(),
                     [this] { second_button_pressed(); });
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
    // At the folder already in the entry, when there is one.
    const QString typed = custom_entry->text().trimmed();
    const QString start = !typed.isEmpty() && QDir(typed).exists() ? typed : QString();
    const QString chosen =
        folder_dialog::choose(root.get(), "Выберите папку для организации", start);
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
    const QString text = qtext(line);
    note_line(text);
    pending_lines_.append(text);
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
    const bool enable_archiving = archive_old_var->isChecked();
    start_worker(enable_archiving ? 2 : 1, [this, enable_archiving, mode = chosen_mode()](
                                               const std::vector<std::string>& directories) {
        _process_thread(directories, enable_archiving, mode);
    });
}

void VellakoGUI::_start_restoring() {
    // A folder's loose files go back first, then its archives are unpacked: two steps.
    start_worker(2, [this, mode = chosen_mode()](const std::vector<std::string>& directories) {
        _restore_thread(directories, mode);
    });
}

void VellakoGUI::second_button_pressed() {
    if (job_shown_) {
        _stop_job();
    } else {
        _start_restoring();
    }
}

void VellakoGUI::_stop_job() {
    if (job_shown_) {
        stop_flag_ = true;
    }
}

// One job at a time, a run or a restore; the main button tells that it is busy and the
// second one stops the job.
void VellakoGUI::start_worker(int steps_per_folder, Job job) {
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
    stop_flag_ = false;
    steps_per_folder_ = steps_per_folder;
    steps_ = static_cast<int>(choice.first.size()) * steps_per_folder;
    set_job_controls(true);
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

// During a job only the stop button and the log can do anything; the rest waits, so that
// nothing seems to change a job it cannot change. Focus stays where it was or, when that
// control waits, moves to the stop button; it goes back when the job ends.
void VellakoGUI::set_job_controls(bool running) {
    job_shown_ = running;
    QWidget* const waiting[] = {desktop_var, downloads_var,   custom_check, custom_entry,
                                browse_btn,  archive_old_var, preview_var,  action_btn};
    if (running) {
        focus_after_job_ = root->focusWidget();
        if (focus_after_job_ != nullptr && focus_after_job_ != log_text &&
            focus_after_job_ != restore_btn) {
            restore_btn->setFocus(Qt::OtherFocusReason);
        }
        for (QWidget* control : waiting) {
            control->setEnabled(false);
        }
        action_btn->setText(kActionBusy);
        restore_btn->setText(kStop);
        return;
    }
    for (QWidget* control : waiting) {
        control->setEnabled(true);
    }
    custom_entry->setEnabled(custom_check->isChecked());
    browse_btn->setEnabled(custom_check->isChecked());
    action_btn->setText(kActionIdle);
    restore_btn->setText(kRestoreIdle);
    QWidget* focused = root->focusWidget();
    if (focus_after_job_ != nullptr && focus_after_job_->isEnabled() &&
        (focused == nullptr || focused == restore_btn)) {
        focus_after_job_->setFocus(Qt::OtherFocusReason);
    }
    focus_after_job_ = nullptr;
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
        processor.set_stop_flag(&stop_flag_);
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
    // The job's last lines are on screen before the buttons come back.
    if (write_pending_lines()) {
        post([this] { restore_action_button(); });
        return;
    }
    stop_progress();
    set_job_controls(false);
    // The summary, or what ended the job before it had one.
    QString status = summary_.isEmpty() ? last_failure_ : summary_.join(" · ");
    const QString last_line = log_text->document()->lastBlock().text();
    if (last_line == qtext(VellakoProcessor::PREVIEW_NOTICE)) {
        status += (status.isEmpty() ? "" : " · ") + last_line;
    }
    announce(status);
    if (!root->isActiveWindow()) {
        QApplication::alert(root.get());
    }
}

// The status line takes the text, and the control that has focus gets it as its
// description: screen readers read a change of either, the focused control's at once.
void VellakoGUI::announce(const QString& text) {
    static_cast<gui_widgets::ElidedLabel*>(status_line)->set_full_text(text);
    QWidget* focused = root->focusWidget();
    if (announced_on_ != nullptr && announced_on_ != focused) {
        announced_on_->setAccessibleDescription({});
    }
    announced_on_ = focused;
    if (focused != nullptr && focused != log_text) {
        // Qt tells screen readers of the change itself (the name's too).
        focused->setAccessibleDescription(text);
    }
}

// ---- Progress --------------------------------------------------------------------------

// Until the first report the bar only says that the job is under way.
void VellakoGUI::start_progress() {
    folders_begun_ = 0;
    waiting_ = false;
    summary_.clear();
    in_summary_ = false;
    last_failure_.clear();
    progress_bar->setRange(0, 0);
    progress_bar->setFormat({});
    progress_bar->setAccessibleDescription({});
    static_cast<QStackedLayout*>(progress_bar->parentWidget()->layout())
        ->setCurrentWidget(progress_bar);
}

// What the lines tell the window, in their order: which folder the job is at, a wait for
// another run, the summary, and a refusal outside a job, which is announced at once.
void VellakoGUI::note_line(const QString& line) {
    static const QString rule(50, '=');
    static const QString summary_start = "\n" + rule;
    static const QString waiting = qtext(VellakoProcessor::WAITING_NOTICE);
    if (line.startsWith("❌")) {
        last_failure_ = line;
        if (!job_shown_) {
            announce(line);
        }
    }
    if (!job_shown_) {
        return;
    }
    if (line.startsWith("\n📁 ")) {
        ++folders_begun_;
    }
    if (line == summary_start) {
        in_summary_ = true;
        summary_.clear();
    } else if (in_summary_ && line == rule) {
        in_summary_ = false;
    } else if (in_summary_) {
        summary_ << line;
    }
    if (line == waiting) {
        show_waiting();
    } else if (waiting_) {
        waiting_ = false; // the folder is ours now: back to a bar that only says it works
        progress_bar->setAccessibleDescription({});
    }
}

// Busy, for as long as the other run takes, and said to be the wait.
void VellakoGUI::show_waiting() {
    waiting_ = true;
    progress_bar->setRange(0, 0);
    progress_bar->setFormat(kWaitWords);
    progress_bar->setAccessibleDescription(kWaitWords);
    taskbar_->clear();
}

// The step's words begin with its place among the job's steps: the totals of the later steps
// are known only once each begins, so a bar for the whole job would have to guess.
void VellakoGUI::show_progress(const progress::Report& report) {
    const bool second =
        report.step == progress::Step::packing || report.step == progress::Step::unpacking;
    const int in_folder = steps_per_folder_ > 1 && second ? 1 : 0;
    const int step = std::clamp((folders_begun_ - 1) * steps_per_folder_ + in_folder + 1, 1,
                                std::max(steps_, 1));
    const QString words = QString("Шаг %1 из %2 — ").arg(step).arg(steps_) +
                          qtext(progress_text::window_text(report));
    const int share = report.total == 0
                          ? kProgressSteps
                          : static_cast<int>(static_cast<double>(report.done) * kProgressSteps /
                                             static_cast<double>(report.total));
    waiting_ = false;
    progress_bar->setRange(0, kProgressSteps);
    progress_bar->setFormat(words); // no "%" in them, which the bar would take for a field
    progress_bar->setAccessibleDescription(words);
    progress_bar->setValue(std::clamp(share, 0, kProgressSteps));
    taskbar_->show(report.done, report.total);
}

void VellakoGUI::stop_progress() {
    static_cast<QStackedLayout*>(progress_bar->parentWidget()->layout())
        ->setCurrentWidget(status_line);
    progress_bar->reset();
    progress_bar->setFormat({});
    progress_bar->setAccessibleDescription({});
    taskbar_->clear();
}
