// Window tests: the real widgets on the offscreen platform, driven with Qt Test's clicks and
// key presses. CTest points HOME at a fixture folder, so the desktop and downloads folders
// the window offers are folders of this test.
#include "command_line.h"
#include "config.h"
#include "folder_dialog.h"
#include "gui.h"
#include "gui_widgets.h"
#include "platform.h"
#include "text.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

// ---- Allocation failure on the worker ---------------------------------------------------
// The engine handles its own failures; what can still escape it is running out of memory.
// The next allocation made off the GUI thread fails once this is armed.

namespace {
std::atomic<bool> fail_next_worker_allocation{false};
pthread_t gui_thread;

// Inline in operator new below, so that a ThreadSanitizer build instruments none of it.
inline __attribute__((always_inline)) bool fail_this_allocation() {
    return fail_next_worker_allocation.load(std::memory_order_relaxed) &&
           !pthread_equal(pthread_self(), gui_thread) &&
           fail_next_worker_allocation.exchange(false);
}

#ifndef _WIN32
using AllocateFn = void* (*)(std::size_t);
AllocateFn next_operator_new() {
    static const auto next = reinterpret_cast<AllocateFn>(dlsym(RTLD_NEXT, "_Znwm"));
    return next;
}
#endif
} // namespace

#ifdef _WIN32
// A static mingw program has no next definition to look up; the library's own operator new
// is malloc underneath, and its operator delete frees.
void* operator new(std::size_t size) {
    if (fail_this_allocation()) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
#else
// Uninstrumented and ending in a tail call to the library's operator new, so that to a
// ThreadSanitizer build every allocation still comes from its real caller.
__attribute__((no_sanitize("thread"), optimize("O2"))) void* operator new(std::size_t size) {
    if (fail_this_allocation()) {
        throw std::bad_alloc();
    }
    return next_operator_new()(size);
}
#endif

namespace {

constexpr int kRunTimeoutMs = 120000; // generous: ThreadSanitizer and Wine under load are slow
const QString kRule(50, '=');
const QStringList kWelcome = {"Добро пожаловать в Vellako!",
                              "Выберите папки и нажмите 'Организовать' для начала работы."};

QString q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}
QString q(const fs::path& path) {
    return q(text::to_utf8(path));
}

fs::path desktop() {
    return text::to_path(DEFAULT_DESKTOP());
}
fs::path downloads() {
    return text::to_path(DEFAULT_DOWNLOADS());
}
fs::path home_folder() {
    return text::to_path(platform::home_directory().value_or(""));
}

// A path below `base` from UTF-8: a narrow literal would be read in the ANSI code page on
// Windows, which turns Cyrillic names into question marks.
fs::path under(const fs::path& base, const std::string& utf8) {
    return base / text::to_path(utf8);
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A control's text as shown: without the access key's mark, "&&" as "&".
QString shown(QString text) {
    return text.replace(QRegularExpression("&(.)"), "\\1");
}

QStringList log_lines(const VellakoGUI& gui) {
    return gui.log_text->toPlainText().split('\n');
}

// Clicks a check box on its indicator and a button in its middle, as a user would.
void click(QAbstractButton* button) {
    const bool box = qobject_cast<QCheckBox*>(button) != nullptr;
    const int h = button->height();
    const QPoint at = box ? QPoint(h / 2, h / 2) : button->rect().center();
    QTest::mouseClick(button, Qt::LeftButton, {}, at);
}

// Types text key by key, as keyClicks would, but with letters outside Latin-1.
void type_text(QWidget* widget, const QString& text) {
    for (const QChar ch : text) {
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

bool wait_idle(VellakoGUI& gui) {
    return QTest::qWaitFor([&] { return gui.action_btn->isEnabled(); }, kRunTimeoutMs);
}

std::unique_ptr<VellakoGUI> open_window() {
    auto gui = std::make_unique<VellakoGUI>(new QWidget);
    gui->root->show();
    if (!QTest::qWaitForWindowExposed(gui->root.get()) ||
        !QTest::qWaitFor([&] { return log_lines(*gui) == kWelcome; })) {
        return nullptr;
    }
    return gui;
}

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsWithDefaultsAndLayout();
    void customFolderControls();
    void folderChooserPickedAndCancelled();
    void refusedChoicesStartNothing_data();
    void refusedChoicesStartNothing();
    void runShowsEveryLineInOrder();
    void customFolderIsTrimmedAndMayRepeatDesktop();
    void buttonStatesAndSecondRun();
    void restoreButtonPutsBackTheTickedFolders();
    void failureEscapingEngineRestoresButton();
    void logViewLinesAndReadOnly();
    void closingDuringRunWaitsForWorker();
    void progressBarDuringRun();
    void progressBarDuringRestore();
    void previewBoxChangesNothing();
    void keysPressAndFocusComesBack_data();
    void keysPressAndFocusComesBack();
    void accessKeysAreDistinctAndReachTheirControls();
    void stopButtonEndsRunWithItsSummary();
    void stopButtonEndsRestore();
    void barShowsTheWaitForAnotherRun();
    void refusalAndEndAreAnnounced();
    void qtTextsAreRussian();
    void folderDialogIsRussian();
    void narrowWindowElidesFolderLabels();
    void darkPaletteKeepsControlEdgesVisible();
    void progressLineLeavesTheWordsReadable();
    // Last: they fork, and ThreadSanitizer refuses new threads after a multi-threaded fork.
    void windowFitsSmallAndScaledScreens_data();
    void windowFitsSmallAndScaledScreens();
    void unreadableCustomFolderEndsPressSilently();

  private:
    std::unique_ptr<VellakoGUI> gui_;
};

void WindowTest::initTestCase() {
    gui_thread = pthread_self();
    // The fixture folders are wiped before each test: never let that be a real home.
    QVERIFY2(DEFAULT_DESKTOP().find("vellako-gui-home") != std::string::npos,
             "run through CTest, which sets HOME (or the Wine user) to the fixture's");
#ifdef _WIN32
    // A new Wine prefix links the profile's Desktop and Downloads to the Unix home, which
    // the wipe would empty: only a profile that prepare_prefix.sh made real folders and
    // marked is the fixture's.
    QVERIFY2(fs::exists(desktop().parent_path() / ".vellako-test-profile"),
             "run in a Wine prefix readied by tests/windows/prepare_prefix.sh");
#endif
}

void WindowTest::init() {
    // Only these two: on Windows their parent is a profile that holds the system's folders.
    for (const fs::path& folder : {desktop(), downloads()}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    gui_ = open_window();
    QVERIFY(gui_);
}

void WindowTest::cleanup() {
    if (gui_ && !gui_->action_btn->isEnabled()) {
        QVERIFY(wait_idle(*gui_));
    }
    gui_.reset();
    folder_dialog::answer_for_tests({});
}

void WindowTest::startsWithDefaultsAndLayout() {
    VellakoGUI& gui = *gui_;
    QCOMPARE(gui.root->windowTitle(), "Vellako - Организация файлов");
    QCOMPARE(gui.root->size(), QSize(700, 600));

    // The home folder has a "&", which a label would otherwise take for an access key. A
    // long folder may be cut at the frame's edge (a wider face, as under Wine): the whole
    // text is the box's name.
    QCOMPARE(gui.desktop_var->accessibleName(),
             "Организовать Рабочий стол (" + q(DEFAULT_DESKTOP()) + ")");
    QCOMPARE(gui.downloads_var->accessibleName(),
             "Организовать Загрузки (" + q(DEFAULT_DOWNLOADS()) + ")");
    QCOMPARE(shown(gui.custom_check->text()), "Указать свою папку");
    QCOMPARE(shown(gui.archive_old_var->text()), "Архивировать файлы старше 30 дней");
    QCOMPARE(shown(gui.browse_btn->text()), "Обзор...");
    QCOMPARE(shown(gui.action_btn->text()), "🚀 Организовать");
    QStringList titles;
    for (const auto* box : gui.root->findChildren<QGroupBox*>()) {
        titles << shown(box->title());
    }
    QCOMPARE(titles, QStringList({"Выберите папки для организации", "Свой путь (опционально)",
                                  "Дополнительные опции", "Процесс выполнения"}));

    QVERIFY(gui.desktop_var->isChecked() && gui.downloads_var->isChecked());
    QVERIFY(!gui.custom_path_var->isChecked() && !gui.archive_old_var->isChecked());
    QCOMPARE(shown(gui.preview_var->text()), "Только показать, что будет сделано");
    QVERIFY(!gui.preview_var->isChecked());
    QCOMPARE(gui.preview_var->parentWidget(), gui.archive_old_var->parentWidget());
    QVERIFY(gui.progress_bar->isHidden()); // at rest
    QCOMPARE(gui.progress_bar->accessibleName(), "Ход выполнения");
    QVERIFY(!gui.custom_entry->isEnabled() && !gui.browse_btn->isEnabled());
    QCOMPARE(gui.custom_path(), "");
    QVERIFY(!gui.is_running);

    const QFont font = gui.log_text->font();
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    QCOMPARE(font.family(), QFontDatabase::hasFamily("Consolas") ? "Consolas" : fixed);
    QCOMPARE(font.pointSize(), 9);
    QVERIFY(gui.log_text->isReadOnly());
    QCOMPARE(gui.log_text->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    QCOMPARE(QAccessible::queryAccessibleInterface(gui.root.get())->role(), QAccessible::Window);
    const int line = QFontMetrics(font).lineSpacing();
    QVERIFY(gui.log_text->sizeHint().height() >= 15 * line);
    QVERIFY(gui.log_text->sizeHint().height() < 16 * line);

    // Extra size goes to the log: wider rows, and all extra height to the log view.
    const QSize log_before = gui.log_text->size();
    const int button_before = gui.action_btn->width();
    const int entry_before = gui.custom_entry->width();
    gui.root->resize(900, 800);
    QVERIFY(QTest::qWaitFor([&] { return gui.log_text->width() == log_before.width() + 200; }));
    QCOMPARE(gui.log_text->height(), log_before.height() + 200);
    QCOMPARE(gui.action_btn->width(), button_before + 200);
    QCOMPARE(gui.custom_entry->width(), entry_before + 200);
}

void WindowTest::customFolderControls() {
    VellakoGUI& gui = *gui_;
    click(gui.custom_check);
    QVERIFY(gui.custom_path_var->isChecked());
    QVERIFY(gui.custom_entry->isEnabled() && gui.browse_btn->isEnabled());
    type_text(gui.custom_entry, "/tmp/свои файлы");
    QCOMPARE(gui.custom_path(), "/tmp/свои файлы");

    click(gui.custom_check);
    QVERIFY(!gui.custom_entry->isEnabled() && !gui.browse_btn->isEnabled());
    QCOMPARE(gui.custom_path(), ""); // switching off forgets the path

    // A user toggles the option while a run is going: it counts for the next run only.
    click(gui.custom_check);
    QVERIFY(gui.custom_entry->isEnabled());
}

void WindowTest::folderChooserPickedAndCancelled() {
    VellakoGUI& gui = *gui_;
    QString asked_title;
    QString asked_start = "not asked";
    QString answer = "C:/Users/Пользователь/Рабочие папки";
    folder_dialog::answer_for_tests(
        [&](QWidget* parent, const QString& title, const QString& start) {
            asked_title = title;
            asked_start = start;
            return parent == gui.root.get() ? answer : QString("wrong parent");
        });
    click(gui.custom_check);
    click(gui.browse_btn);
    QCOMPARE(asked_title, "Выберите папку для организации");
    QCOMPARE(asked_start, QString());           // nothing in the entry: the dialog's own choice
    QCOMPARE(gui.custom_entry->text(), answer); // as returned, forward slashes and all

    answer.clear(); // cancelled
    click(gui.browse_btn);
    QCOMPARE(gui.custom_entry->text(), "C:/Users/Пользователь/Рабочие папки");
    QCOMPARE(asked_start, QString()); // a folder that does not exist here

    // It opens at the folder in the entry, when that exists.
    gui.set_custom_path(" " + DEFAULT_DOWNLOADS() + " ");
    click(gui.browse_btn);
    QCOMPARE(asked_start, q(DEFAULT_DOWNLOADS()));
}

void WindowTest::refusedChoicesStartNothing_data() {
    QTest::addColumn<bool>("folders");
    QTest::addColumn<QString>("custom"); // "-" leaves the option off
    QTest::addColumn<QString>("message");
    const QString none = "❌ Не выбрано ни одной папки для обработки!";
    const QString blank = "❌ Включена опция 'Свой путь', но путь не указан!";
    const QString bad = "❌ Указанный путь не существует или не является папкой!";
    const QString file = q(under(desktop(), "заметка.txt"));
    QTest::newRow("nothing ticked") << false << "-" << none;
    QTest::newRow("custom path blank") << true << " \t  " << blank;
    QTest::newRow("custom path is a file") << true << file << bad;
    QTest::newRow("custom path missing") << true << q(under(desktop(), "нет такой")) << bad;
    // Only the fixture's home: a folder of the system would be tidied for real if the
    // refusal failed (under Wine "/" is Z:\, the Linux root).
    const QString home = q(home_folder());
    QTest::newRow("custom path is the home")
        << true << home
        << "❌ Эту папку упорядочивать нельзя: " + home +
               " (в ней системные файлы или настройки программ)";
}

void WindowTest::refusedChoicesStartNothing() {
    QFETCH(bool, folders);
    QFETCH(QString, custom);
    QFETCH(QString, message);
    VellakoGUI& gui = *gui_;
    write_file(under(desktop(), "заметка.txt"), "текст");
    if (!folders) {
        click(gui.desktop_var);
        click(gui.downloads_var);
    }
    if (custom != "-") {
        click(gui.custom_check);
        type_text(gui.custom_entry, custom);
    }
    click(gui.action_btn);
    QVERIFY(QTest::qWaitFor([&] { return log_lines(gui).size() > kWelcome.size(); }));
    QTest::qWait(50); // a run, had one started, would have logged by now
    QCOMPARE(log_lines(gui), kWelcome + QStringList{message});
    QVERIFY(gui.action_btn->isEnabled());
    QCOMPARE(shown(gui.action_btn->text()), "🚀 Организовать");
    QVERIFY(!fs::exists(under(desktop(), "Архив")));
    QVERIFY(!fs::exists(under(home_folder(), "Архив")));
    QVERIFY(fs::exists(under(desktop(), "заметка.txt")));
}

void WindowTest::runShowsEveryLineInOrder() {
    VellakoGUI& gui = *gui_;
    constexpr int files = 300;
    for (int i = 0; i < files; ++i) {
        write_file(under(desktop(), "документ " + std::to_string(i) + ".pdf"), std::to_string(i));
    }
    write_file(under(downloads(), "песня.mp3"), "ля-ля");
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 90);
    fs::last_write_time(under(desktop(), "документ 0.pdf"), old);

    click(gui.action_btn);
    QVERIFY(!gui.archive_old_var->isEnabled()); // it could not change this run
    click(gui.archive_old_var);
    QVERIFY(wait_idle(gui));
    QVERIFY(!gui.archive_old_var->isChecked() && gui.archive_old_var->isEnabled());

    const QStringList lines = log_lines(gui);
    QCOMPARE(lines.mid(0, 3), QStringList({kRule, "🚀 Запуск Vellako", kRule}));
    QCOMPARE(lines.mid(lines.size() - 4),
             QStringList({"", kRule, "✅ Успешно отсортировано: 301 файлов", kRule}));
    const auto first = lines.indexOf("📁 Обработка: " + q(DEFAULT_DESKTOP()));
    const auto second = lines.indexOf("📁 Обработка: " + q(DEFAULT_DOWNLOADS()));
    QVERIFY(first > 0 && second > first);
    QCOMPARE(lines[first - 1], "");
    QCOMPARE(lines[second - 1], "");
    const QStringList desktop_moves = lines.mid(first, second - first).filter("📦 документ ");
    QCOMPARE(desktop_moves.size(), files);
    QCOMPARE(lines.mid(second).filter("📦 ").size(), 1);
    QVERIFY(lines.filter("📅").isEmpty() && lines.filter("🗜️").isEmpty());

    QVERIFY(fs::is_empty(under(desktop(), "Архив/Архивы")));
    QCOMPARE(read_file(under(desktop(), "Архив/Документы/документ 0.pdf")), "0");
    QCOMPARE(read_file(under(downloads(), "Архив/Аудио/песня.mp3")), "ля-ля");
}

void WindowTest::customFolderIsTrimmedAndMayRepeatDesktop() {
    VellakoGUI& gui = *gui_;
    write_file(under(desktop(), "фото.jpg"), "jpg");
    click(gui.downloads_var);
    click(gui.custom_check);
    type_text(gui.custom_entry, "  " + q(DEFAULT_DESKTOP()) + " ");
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));

    const QStringList folders = log_lines(gui).filter("📁 Обработка: ");
    const QString line = "📁 Обработка: " + q(DEFAULT_DESKTOP());
    QCOMPARE(folders, QStringList({line, line}));
    QVERIFY(fs::exists(under(desktop(), "Архив/Изображения/фото.jpg")));
}

// The second button restores the ticked folders, with the run's refusals and button states.
void WindowTest::restoreButtonPutsBackTheTickedFolders() {
    VellakoGUI& gui = *gui_;
    QCOMPARE(shown(gui.restore_btn->text()), "↩️ Вернуть файлы");
    QVERIFY(gui.restore_btn->height() < gui.action_btn->height());
    for (int i = 0; i < 500; ++i) {
        write_file(under(desktop(), "f" + std::to_string(i) + ".txt"), "x");
    }
    write_file(under(downloads(), "отчёт.pdf"), "pdf");
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    write_file(under(downloads(), "отчёт.pdf"), "a new one");
    gui.downloads_var->setChecked(false);

    // The preview box holds for the restore too: its lines, and nothing moved.
    click(gui.preview_var);
    click(gui.restore_btn);
    QVERIFY(wait_idle(gui));
    QCOMPARE(log_lines(gui).filter("↩️ Документы/f").size(), 500);
    QVERIFY(log_lines(gui).contains(VellakoProcessor::PREVIEW_NOTICE));
    QVERIFY(fs::exists(under(desktop(), "Архив/Документы/f0.txt")));
    QVERIFY(!fs::exists(under(desktop(), "f0.txt")));
    click(gui.preview_var);

    click(gui.restore_btn);
    QVERIFY(!gui.action_btn->isEnabled() && gui.restore_btn->isEnabled());
    QCOMPARE(gui.action_btn->text(), "⏳ Обработка...");
    QCOMPARE(shown(gui.restore_btn->text()), "⏹ Остановить");
    QVERIFY(wait_idle(gui));
    QVERIFY(gui.restore_btn->isEnabled());
    QCOMPARE(shown(gui.restore_btn->text()), "↩️ Вернуть файлы");
    const QStringList lines = log_lines(gui);
    QCOMPARE(lines.at(1), "🚀 Возврат файлов Vellako");
    QCOMPARE(lines.filter("↩️ Документы/f").size(), 500);
    QVERIFY(lines.contains("✅ Возвращено: 500 файлов"));
    QVERIFY(!fs::exists(under(desktop(), "Архив")));
    QVERIFY(fs::exists(under(desktop(), "f0.txt")));
    // Only the ticked folders: the downloads keep what the run put away.
    QCOMPARE(read_file(under(downloads(), "Архив/Документы/отчёт.pdf")), std::string("pdf"));

    // Nothing ticked: refused as a run is, and nothing starts.
    gui.desktop_var->setChecked(false);
    click(gui.restore_btn);
    QVERIFY(gui.restore_btn->isEnabled());
    QVERIFY(QTest::qWaitFor(
        [&] { return log_lines(gui).last() == "❌ Не выбрано ни одной папки для обработки!"; }));
}

void WindowTest::buttonStatesAndSecondRun() {
    VellakoGUI& gui = *gui_;
    for (int i = 0; i < 2000; ++i) {
        write_file(under(desktop(), "f" + std::to_string(i) + ".txt"), "x");
    }
    click(gui.action_btn);
    // The button only comes back through a posted step, so it is still busy here.
    QVERIFY(!gui.action_btn->isEnabled());
    QCOMPARE(gui.action_btn->text(), "⏳ Обработка...");
    const bool still_running = gui.is_running;
    gui._start_processing(); // a press that reaches the handler during the run
    QVERIFY(wait_idle(gui));
    // The button comes back only once every line of the run is in the view.
    QCOMPARE(log_lines(gui).last(), kRule);
    QCOMPARE(log_lines(gui).filter("📦 f").size(), 2000);
    QCOMPARE(shown(gui.action_btn->text()), "🚀 Организовать");
    QVERIFY(!gui.is_running);
    if (still_running) {
        QCOMPARE(
            log_lines(gui).filter("⚠️ Процесс уже выполняется!").size(),
            1);
    }

    write_file(under(downloads(), "снова.txt"), "y");
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    const QStringList lines = log_lines(gui);
    QCOMPARE(lines.first(), kRule); // emptied first: the new header is the first line
    QCOMPARE(lines.filter("🚀 Запуск Vellako").size(), 1);
    QVERIFY(lines.contains("📦 снова.txt → Документы/"));
}

void WindowTest::failureEscapingEngineRestoresButton() {
    VellakoGUI& gui = *gui_;
    fail_next_worker_allocation = true; // the worker's first allocation builds the processor
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    QVERIFY(!fail_next_worker_allocation);
    QCOMPARE(log_lines(gui), QStringList({"❌ Критическая ошибка: std::bad_alloc"}));
    QCOMPARE(shown(gui.action_btn->text()), "🚀 Организовать");
    QCOMPARE(gui.status_line->accessibleName(), "❌ Критическая ошибка: std::bad_alloc");
    QVERIFY(!gui.is_running);

    click(gui.action_btn); // and the next run works
    QVERIFY(wait_idle(gui));
    QCOMPARE(log_lines(gui).first(), kRule);
}

void WindowTest::logViewLinesAndReadOnly() {
    VellakoGUI& gui = *gui_;
    gui._log("\n📁 после пустой строки");
    gui._log(std::string("имя \xff\xfe байты"));
    // Lines from another thread keep their order, however fast they come.
    constexpr int count = 20000;
    std::thread([&] {
        for (int i = 0; i < count; ++i) {
            gui._log(std::to_string(i));
        }
    }).join();
    QVERIFY(QTest::qWaitFor([&] { return log_lines(gui).size() == 5 + count; }));
    const QStringList lines = log_lines(gui);
    QCOMPARE(lines.mid(0, 5),
             kWelcome + QStringList({"", "📁 после пустой строки", "имя \uFFFD\uFFFD байты"}));
    QStringList numbers;
    for (int i = 0; i < count; ++i) {
        numbers << QString::number(i);
    }
    QCOMPARE(lines.mid(5), numbers);
    QCOMPARE(gui.log_text->verticalScrollBar()->value(),
             gui.log_text->verticalScrollBar()->maximum());

    const QString before = gui.log_text->toPlainText();
    gui.log_text->setFocus();
    type_text(gui.log_text, "набор");
    QTest::keyClick(gui.log_text, Qt::Key_Backspace);
    QCOMPARE(gui.log_text->toPlainText(), before);
    QTest::keySequence(gui.log_text, QKeySequence::SelectAll);
    QTest::keySequence(gui.log_text, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), before);
}

void WindowTest::closingDuringRunWaitsForWorker() {
    constexpr int files = 3000;
    for (int i = 0; i < files; ++i) {
        write_file(under(desktop(), "файл " + std::to_string(i) + ".dat"), std::to_string(i));
    }
    click(gui_->action_btn);
    QTest::qWait(5);
    gui_->root->close();
    gui_.reset(); // mid-run: must neither crash nor let the worker use the freed window
    // The job stopped at a file's end: every file once, in place or sorted, and nothing aside.
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(desktop())) {
        if (entry.is_regular_file()) {
            const std::string name = text::filename_utf8(entry.path());
            QCOMPARE("файл " + read_file(entry.path()) + ".dat", name);
            ++found;
        }
    }
    QCOMPARE(found, files);
}

// Run as root, it runs itself again as an unprivileged user: root may stat anything.
void WindowTest::unreadableCustomFolderEndsPressSilently() {
#ifdef _WIN32
    QSKIP("POSIX permissions: Wine has no access control lists to take a folder away");
#else
    if (geteuid() == 0) {
        QTemporaryDir nobody_home;
        QVERIFY(nobody_home.isValid());
        QVERIFY(::chown(nobody_home.path().toUtf8().constData(), 65534, 65534) == 0);
        // The build tree may sit where that user cannot reach (under /root, say).
        const QString self = nobody_home.filePath("vellako_gui_tests");
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), self));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", nobody_home.filePath("vellako-gui-home"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                                "unreadableCustomFolderEndsPressSilently"});
        QVERIFY(child.waitForFinished(kRunTimeoutMs));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const fs::path locked = under(text::to_path(dir.path().toStdString()), "закрыто");
    fs::create_directories(under(locked, "внутри"));
    fs::permissions(locked, fs::perms::none);
    VellakoGUI& gui = *gui_;
    click(gui.custom_check);
    type_text(gui.custom_entry, q(under(locked, "внутри")));
    click(gui.action_btn);
    QTest::qWait(100);
    QCOMPARE(log_lines(gui), kWelcome);
    QVERIFY(gui.action_btn->isEnabled());
    QVERIFY(!gui.is_running);
    fs::permissions(locked, fs::perms::owner_all);
#endif
}

// What the bar showed, each time its value changed, with what a screen reader was given.
struct Shown {
    QString text;
    QString description;
    bool visible;
};

// Records into `shown` until `recording` goes, whatever the test's outcome.
void record_bar(const VellakoGUI& gui, QList<Shown>& shown, const QObject& recording) {
    QObject::connect(gui.progress_bar, &QProgressBar::valueChanged, &recording, [&gui, &shown] {
        shown.append({gui.progress_bar->text(), gui.progress_bar->accessibleDescription(),
                      gui.progress_bar->isVisible()});
    });
}

void WindowTest::progressBarDuringRun() {
    VellakoGUI& gui = *gui_;
    constexpr int files = 3000;
    for (int i = 0; i < files; ++i) {
        write_file(under(desktop(), "f" + std::to_string(i) + ".txt"), "x");
    }
    gui.downloads_var->setChecked(false);
    click(gui.archive_old_var); // two steps: sorting and archiving the one folder
    QList<Shown> shown;
    const QObject recording;
    record_bar(gui, shown, recording);
    QTest::qWait(10);
    const int log_height = gui.log_text->height();
    click(gui.action_btn);
    QVERIFY(gui.progress_bar->isVisible());
    // Between the log and the button, once laid out.
    const auto top = [&](const QWidget* w) { return w->mapTo(gui.root.get(), QPoint()).y(); };
    QTRY_VERIFY(top(gui.progress_bar) >= top(gui.log_text) + gui.log_text->height() &&
                top(gui.progress_bar) + gui.progress_bar->height() <= top(gui.action_btn));
    QVERIFY(wait_idle(gui));

    QVERIFY(!shown.isEmpty());
    for (const auto& s : shown) {
        QVERIFY2(s.visible, qPrintable(s.text));
        // A slow machine (Wine under load) adds the time left once a step has taken 10 s.
        const QString words = s.text.section(", осталось около ", 0, 0);
        QVERIFY2(words.startsWith("Шаг 1 из 2 — Сортировка: ") &&
                     words.endsWith(" из 3 000 файлов"),
                 qPrintable(s.text));
        QCOMPARE(s.description, s.text);
    }
    QCOMPARE(shown.last().text, "Шаг 1 из 2 — Сортировка: 3 000 из 3 000 файлов");
    QVERIFY(gui.progress_bar->isHidden());                // gone with the run
    QCOMPARE(log_lines(gui).filter("📦 f").size(), files); // the log as ever
    // Its place stays: the log keeps its height from the press to the end.
    QCOMPARE(gui.log_text->height(), log_height);
}

// A restore's figures, the loose files moved back and then the bytes of the archives'
// entries, shown on the bar and given to a screen reader.
void WindowTest::progressBarDuringRestore() {
    VellakoGUI& gui = *gui_;
    constexpr int files = 1000; // a restore under Wine takes about 25 ms a file
    using namespace std::chrono;
    const auto march_2024 =
        fs::file_time_type::clock::from_sys(sys_seconds{sys_days{2024y / 3 / 15} + 12h});
    for (int i = 0; i < files; ++i) {
        write_file(under(desktop(), "old" + std::to_string(i) + ".txt"), "xy");
        fs::last_write_time(under(desktop(), "old" + std::to_string(i) + ".txt"), march_2024);
    }
    VellakoProcessor().process({text::to_utf8(desktop())}, true);
    const fs::path docs = under(under(desktop(), "Архив"), "Документы");
    for (int i = 0; i < files; ++i) {
        write_file(docs / ("f" + std::to_string(i) + ".txt"), "x");
    }
    gui.downloads_var->setChecked(false); // two steps: the loose files, then the archive
    QList<Shown> shown;
    const QObject recording;
    record_bar(gui, shown, recording);
    click(gui.restore_btn);
    QVERIFY(gui.progress_bar->isVisible());
    QVERIFY(wait_idle(gui));

    QVERIFY(!shown.isEmpty());
    for (const auto& s : shown) {
        QVERIFY2(s.visible, qPrintable(s.text));
        // A slow machine (ThreadSanitizer) adds the time left once a step has taken 10 s.
        const QString words = s.text.section(", осталось около ", 0, 0);
        QVERIFY2(
            (words.startsWith("Шаг 1 из 2 — Возврат: ") && words.endsWith(" из 1 000 файлов")) ||
                (words.startsWith("Шаг 2 из 2 — Возврат: ") && words.endsWith(" из 2,0 КБ")),
            qPrintable(s.text));
        QCOMPARE(s.description, s.text);
    }
    QVERIFY(std::any_of(shown.begin(), shown.end(), [](const Shown& s) {
        return s.text == "Шаг 1 из 2 — Возврат: 1 000 из 1 000 файлов";
    }));
    QCOMPARE(shown.last().text, "Шаг 2 из 2 — Возврат: 2,0 из 2,0 КБ");
    QVERIFY(gui.progress_bar->isHidden());
    QCOMPARE(log_lines(gui).filter("↩️ Документы/f").size(), files);
    QCOMPARE(log_lines(gui).filter("↩️ Документы/Март 24.zip: old").size(), files);
}

// Names, types, bytes and times of everything under a folder, the folder included.
std::map<std::string, std::pair<std::string, fs::file_time_type>> tree(const fs::path& root) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> seen;
    seen[""] = {"", fs::last_write_time(root)};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        seen[text::to_utf8(entry.path().lexically_relative(root))] = {
            entry.is_regular_file() ? read_file(entry.path()) : "<folder>",
            entry.last_write_time()};
    }
    return seen;
}

void WindowTest::previewBoxChangesNothing() {
    VellakoGUI& gui = *gui_;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 90);
    for (const char* name : {"отчёт.pdf", "фото.jpg", "старое.txt"}) {
        write_file(under(desktop(), name), name);
    }
    fs::create_directories(under(desktop(), "Архив/Документы"));
    write_file(under(desktop(), "Архив/Документы/отчёт.pdf"), "taken");
    fs::last_write_time(under(desktop(), "старое.txt"), old);
    write_file(under(downloads(), "песня.mp3"), "mp3");
    // Only these two: on Windows their parent is a profile that holds the system's folders.
    const auto both = [] { return std::pair(tree(desktop()), tree(downloads())); };
    const auto before = both();

    click(gui.archive_old_var);
    click(gui.preview_var);
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    QVERIFY(both() == before);

    // The lines of the command line's dry run over the same folders, notice included.
    QStringList expected;
    const auto keep = [&](const std::string& line) { expected << q(line).split('\n'); };
    QCOMPARE(command_line::run({"--dry-run", "--archive"}, keep, keep), command_line::EXIT_CLEAN);
    QCOMPARE(log_lines(gui), expected);
    QCOMPARE(
        expected.last(),
        "ℹ️ Предварительный просмотр: ничего не изменено");
    QVERIFY(expected.contains("📦 отчёт.pdf → Документы/отчёт(1).pdf (переименован)"));
    // The status line tells the summary and that nothing was changed.
    QVERIFY(gui.status_line->accessibleName().startsWith("✅ Успешно отсортировано: "));
    QVERIFY(gui.status_line->accessibleName().endsWith(
        " · ℹ️ Предварительный просмотр: ничего не изменено"));

    click(gui.preview_var); // unticked, the press runs for real
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    QVERIFY(fs::exists(under(desktop(), "Архив/Документы/отчёт(1).pdf")));
    QVERIFY(!log_lines(gui).contains(
        "ℹ️ Предварительный просмотр: ничего не изменено"));
}

// ---- Keyboard, stopping, announcements, screens ------------------------------------------

// Names of every file below `root`, each with its content, and whether a temporary is left.
std::multimap<std::string, std::string> files_below(const fs::path& root) {
    std::multimap<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            found.emplace(text::filename_utf8(entry.path()), read_file(entry.path()));
        }
    }
    return found;
}

bool has_temporary(const std::multimap<std::string, std::string>& files) {
    return std::any_of(files.begin(), files.end(),
                       [](const auto& file) { return file.first.starts_with(".vellako-"); });
}

void WindowTest::keysPressAndFocusComesBack_data() {
    QTest::addColumn<QString>("control"); // "action", "restore" or "entry"
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("keypad");
    QTest::addColumn<QString>("header");
    QTest::newRow("Return on the main button")
        << "action" << int(Qt::Key_Return) << false << "🚀 Запуск Vellako";
    QTest::newRow("keypad Enter on the main button")
        << "action" << int(Qt::Key_Enter) << true << "🚀 Запуск Vellako";
    QTest::newRow("Space on the main button")
        << "action" << int(Qt::Key_Space) << false << "🚀 Запуск Vellako";
    QTest::newRow("keypad Enter on the restore button")
        << "restore" << int(Qt::Key_Enter) << true << "🚀 Возврат файлов Vellako";
    QTest::newRow("Return in the path field")
        << "entry" << int(Qt::Key_Return) << false << "🚀 Запуск Vellako";
}

// Driven by focus and keys alone: the key presses the focused control's button; during the
// job every control that cannot change it waits and focus sits on the stop button; after it,
// focus is back where the key was pressed.
void WindowTest::keysPressAndFocusComesBack() {
    QFETCH(QString, control);
    QFETCH(int, key);
    QFETCH(bool, keypad);
    QFETCH(QString, header);
    VellakoGUI& gui = *gui_;
    write_file(under(desktop(), "фото.jpg"), "jpg");
    QWidget* target = gui.action_btn;
    if (control == "restore") {
        target = gui.restore_btn;
    } else if (control == "entry") {
        gui.custom_check->setChecked(true);
        gui.desktop_var->setChecked(false);
        gui.downloads_var->setChecked(false);
        gui.set_custom_path(DEFAULT_DESKTOP());
        target = gui.custom_entry;
    }
    gui.root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(gui.root.get()));
    target->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), target);
    QTest::keyClick(target, Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);

    QVERIFY(gui.is_running || !gui.action_btn->isEnabled()); // the job's end is still queued
    for (QWidget* waiting : std::initializer_list<QWidget*>{
             gui.desktop_var, gui.downloads_var, gui.custom_check, gui.custom_entry, gui.browse_btn,
             gui.archive_old_var, gui.preview_var, gui.action_btn}) {
        QVERIFY2(!waiting->isEnabled(), qPrintable(waiting->metaObject()->className()));
    }
    QVERIFY(gui.restore_btn->isEnabled());
    QCOMPARE(QApplication::focusWidget(), gui.restore_btn);
    QVERIFY(wait_idle(gui));
    QCOMPARE(log_lines(gui).at(1), header);
    QCOMPARE(QApplication::focusWidget(), target);
    QVERIFY(gui.desktop_var->isEnabled() && gui.preview_var->isEnabled());
    QCOMPARE(gui.custom_entry->isEnabled(), control == "entry");
}

// Every control has an access key, no two alike, and the key reaches its control; the line
// edit's is its frame's title.
void WindowTest::accessKeysAreDistinctAndReachTheirControls() {
    VellakoGUI& gui = *gui_;
    QMap<QKeySequence, QString> keys;
    const auto add = [&](const QString& text) {
        const QKeySequence key = QKeySequence::mnemonic(text);
        QVERIFY2(!key.isEmpty(), qPrintable(text));
        QVERIFY2(!keys.contains(key), qPrintable(text + " and " + keys.value(key)));
        keys.insert(key, text);
    };
    for (const QAbstractButton* button : std::initializer_list<const QAbstractButton*>{
             gui.desktop_var, gui.downloads_var, gui.custom_check, gui.browse_btn,
             gui.archive_old_var, gui.preview_var, gui.action_btn, gui.restore_btn}) {
        add(button->text());
    }
    for (const QGroupBox* box : gui.root->findChildren<QGroupBox*>()) {
        if (box->title().contains('&')) {
            add(box->title());
        }
    }
    QCOMPARE(keys.size(), 10); // the eight buttons, the path field and the log

    gui.root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(gui.root.get()));
    gui.action_btn->setFocus();
    const auto press = [&](QChar letter) {
        QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key(letter.unicode()),
                            QString(letter), Qt::AltModifier);
    };
    press(u'У'); // a check box's key clicks it, animated
    QTRY_VERIFY(gui.custom_check->isChecked());
    press(u'С');
    QCOMPARE(QApplication::focusWidget(), gui.custom_entry);
    press(u'П');
    QCOMPARE(QApplication::focusWidget(), gui.log_text);
    press(u'А');
    QTRY_VERIFY(gui.archive_old_var->isChecked());
}

// The job stops after the file under way: every file is still there once, nothing is left
// aside, and the log ends with the summary of what was done and the stop line.
void WindowTest::stopButtonEndsRunWithItsSummary() {
    VellakoGUI& gui = *gui_;
    constexpr int files = 3000;
    for (int i = 0; i < files; ++i) {
        write_file(under(desktop(), "f" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    write_file(under(downloads(), "песня.mp3"), "mp3");
    const auto before = files_below(desktop());
    gui.root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(gui.root.get()));
    gui.action_btn->setFocus();
    QTest::keyClick(gui.action_btn, Qt::Key_Return);
    QCOMPARE(shown(gui.restore_btn->text()), "⏹ Остановить");
    QCOMPARE(QApplication::focusWidget(), gui.restore_btn);
    QTest::keyClick(gui.restore_btn, Qt::Key_Return);
    QVERIFY(wait_idle(gui));

    const QStringList lines = log_lines(gui);
    const auto sorted = lines.filter("📦 f").size();
    QVERIFY2(sorted < files, "stopped before the end");
    QCOMPARE(
        lines.mid(lines.size() - 5),
        QStringList({"", kRule, "✅ Успешно отсортировано: " + QString::number(sorted) + " файлов",
                     "⏹ Остановлено пользователем", kRule}));
    QVERIFY(!lines.contains("📁 Обработка: " + q(DEFAULT_DOWNLOADS()))); // never begun
    const auto after = files_below(desktop());
    QCOMPARE(after, before);
    QVERIFY(!has_temporary(after));
    QVERIFY(fs::exists(under(downloads(), "песня.mp3")));
    QCOMPARE(QApplication::focusWidget(), gui.action_btn);
    QCOMPARE(shown(gui.restore_btn->text()), "↩️ Вернуть файлы");

    // Escape stops as well; the next press runs to its end.
    click(gui.action_btn);
    QTest::keyClick(gui.root.get(), Qt::Key_Escape);
    QVERIFY(wait_idle(gui));
    QCOMPARE(log_lines(gui).at(log_lines(gui).size() - 2),
             "⏹ Остановлено пользователем");
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    QVERIFY(!log_lines(gui).contains("⏹ Остановлено пользователем"));
    QCOMPARE(files_below(desktop()), before);
    QVERIFY(fs::is_empty(desktop()) || std::distance(fs::directory_iterator(desktop()), {}) == 1);
}

void WindowTest::stopButtonEndsRestore() {
    VellakoGUI& gui = *gui_;
    constexpr int files = 3000;
    gui.downloads_var->setChecked(false);
    for (int i = 0; i < files; ++i) {
        write_file(under(desktop(), "f" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    const auto before = files_below(desktop());
    click(gui.action_btn);
    QVERIFY(wait_idle(gui));
    click(gui.restore_btn);
    click(gui.restore_btn); // now the stop button
    QVERIFY(wait_idle(gui));
    const QStringList lines = log_lines(gui);
    const auto restored = lines.filter("↩️ Документы/f").size();
    QVERIFY(restored < files);
    QCOMPARE(lines.mid(lines.size() - 5),
             QStringList({"", kRule, "✅ Возвращено: " + QString::number(restored) + " файлов",
                          "⏹ Остановлено пользователем", kRule}));
    const auto after = files_below(desktop());
    QCOMPARE(after, before);
    QVERIFY(!has_temporary(after));
    QVERIFY(fs::exists(under(desktop(), "Архив/Документы"))); // the rest waits there
}

// While another run holds the folder the bar is busy and says so; the stop ends the wait.
void WindowTest::barShowsTheWaitForAnotherRun() {
    VellakoGUI& gui = *gui_;
    gui.downloads_var->setChecked(false);
    bool busy = false;
    std::error_code ec;
    platform::FolderLock other = platform::FolderLock::try_lock(desktop(), busy, ec);
    QVERIFY(other.held());
    click(gui.action_btn);
    const QString wait = "Ожидание: папка уже обрабатывается другим запуском";
    QTRY_COMPARE(gui.progress_bar->accessibleDescription(), wait);
    QVERIFY(gui.progress_bar->isVisible());
    QCOMPARE(gui.progress_bar->minimum(), 0);
    QCOMPARE(gui.progress_bar->maximum(), 0); // busy: no share to show
    // The log's lines come in batches, so the line may follow the bar by a moment.
    QTRY_VERIFY(log_lines(gui).contains("⏳ Папка уже обрабатывается другим запуском, ожидание…"));
    click(gui.restore_btn);
    QVERIFY(wait_idle(gui));
    QCOMPARE(log_lines(gui).at(log_lines(gui).size() - 2),
             "⏹ Остановлено пользователем");
    QVERIFY(!fs::exists(under(desktop(), "Архив")));
}

// A refusal at once, and the end of a job with its summary, reach a screen reader: the status
// line's name and the focused button's description carry them. (Whether the events reach
// Orca is checked by hand: the offscreen platform has no accessibility bridge to watch.)
void WindowTest::refusalAndEndAreAnnounced() {
    VellakoGUI& gui = *gui_;
    const auto name_of = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    };
    const auto description_of = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
    };
    gui.root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(gui.root.get()));
    gui.action_btn->setFocus();
    gui.desktop_var->setChecked(false);
    gui.downloads_var->setChecked(false);
    QTest::keyClick(gui.action_btn, Qt::Key_Return);
    const QString refusal = "❌ Не выбрано ни одной папки для обработки!";
    QTRY_COMPARE(name_of(gui.status_line), refusal);
    QCOMPARE(description_of(gui.action_btn), refusal);
    QVERIFY(gui.status_line->isVisible());

    gui.desktop_var->setChecked(true);
    write_file(under(desktop(), "a.txt"), "a");
    QTest::keyClick(gui.action_btn, Qt::Key_Return);
    QVERIFY(wait_idle(gui));
    const QString summary = "✅ Успешно отсортировано: 1 файлов";
    QCOMPARE(name_of(gui.status_line), summary);
    QCOMPARE(description_of(gui.action_btn), summary);
    QCOMPARE(QApplication::focusWidget(), gui.action_btn);
}

// Qt's own texts, the log's context menu among them, come in Russian.
void WindowTest::qtTextsAreRussian() {
#ifdef VELLAKO_BUNDLED_QT_TRANSLATIONS
    // Where the system has no Qt translations, the copy built into the program is loaded.
    QTranslator bundled;
    QVERIFY(bundled.load(":/vellako/translations/qtbase_ru.qm"));
    QCOMPARE(bundled.translate("QWidgetTextControl", "Select All"), "Выделить всё");
#endif
    std::unique_ptr<QMenu> menu(gui_->log_text->createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts << shown(action->text()).section('\t', 0, 0);
        }
    }
    QVERIFY2(texts.contains("Копировать"), qPrintable(texts.join(", ")));
    QVERIFY2(texts.contains("Выделить всё"), qPrintable(texts.join(", ")));
}

// The real folder dialog, not the tests' stand-in: Qt's own on Linux, its texts translated.
// On Windows the system draws its own dialog (tests/windows/folder_dialog.sh reads it).
void WindowTest::folderDialogIsRussian() {
#ifdef Q_OS_WIN
    QSKIP("the system's own dialog, read off the screen by tests/windows/folder_dialog.sh");
#endif
    VellakoGUI& gui = *gui_;
    QStringList texts;
    bool found = false;
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        found = true;
        for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
            if (!button->text().isEmpty()) {
                texts << shown(button->text());
            }
        }
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            texts << shown(label->text());
        }
        dialog->reject();
    });
    gui.custom_check->setChecked(true);
    click(gui.browse_btn);
    QVERIFY(found);
    QVERIFY2(texts.contains("Отмена"), qPrintable(texts.join(", ")));
    QVERIFY2(texts.contains("Выбрать"), qPrintable(texts.join(", ")));
    QVERIFY2(!texts.contains("Cancel") && !texts.contains("Look in:"),
             qPrintable(texts.join(", ")));
    QVERIFY(gui.custom_entry->text().isEmpty());
}

void WindowTest::narrowWindowElidesFolderLabels() {
    VellakoGUI& gui = *gui_;
    const QString full = "Организовать Рабочий стол (" + q(DEFAULT_DESKTOP()) + ")";
    gui.root->resize(gui.root->minimumSizeHint().width(), 600);
    QTRY_VERIFY(gui.desktop_var->text().endsWith("…"));
    QCOMPARE(gui.desktop_var->toolTip(), full);
    QCOMPARE(gui.desktop_var->accessibleName(), full);
    gui.root->resize(3000, 600);
    QTRY_COMPARE(shown(gui.desktop_var->text()), full);
    QCOMPARE(gui.desktop_var->toolTip(), QString());
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Under a dark desktop palette an unticked box and an empty path field still show their edge
// at 3:1 or more against the window, as rendered.
void WindowTest::darkPaletteKeepsControlEdgesVisible() {
    if (qobject_cast<QProxyStyle*>(QApplication::style()) == nullptr) {
        QSKIP("the rule is the standard look's: another style draws its own edges");
    }
    QPalette dark;
    for (const auto role : {QPalette::Window, QPalette::Button}) {
        dark.setColor(role, QColor(0x33, 0x33, 0x33));
    }
    dark.setColor(QPalette::Base, QColor(0x22, 0x22, 0x22));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(role, QColor(0xdd, 0xdd, 0xdd));
    }
    QWidget pane;
    pane.setPalette(dark);
    pane.setAutoFillBackground(true);
    auto* box = new QCheckBox("", &pane);
    auto* entry = new QLineEdit(&pane);
    box->setGeometry(10, 10, 40, 30);
    entry->setGeometry(10, 50, 200, 30);
    const QImage image = pane.grab(QRect(0, 0, 220, 90)).toImage();
    const auto best_contrast = [&](const QRect& area) {
        double best = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                best =
                    std::max(best, contrast(image.pixelColor(x, y), dark.color(QPalette::Window)));
            }
        }
        return best;
    };
    QVERIFY2(best_contrast(box->geometry()) >= 3.0,
             qPrintable(QString::number(best_contrast(box->geometry()))));
    QVERIFY2(best_contrast(entry->geometry()) >= 3.0,
             qPrintable(QString::number(best_contrast(entry->geometry()))));
}

// Windows 11's style draws the share as a line; drawn as the window's bar is, it lies in rows
// of its own, below the words, never through them.
void WindowTest::progressLineLeavesTheWordsReadable() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    QStyle* windows11 = QStyleFactory::create("windows11");
    if (windows11 == nullptr) {
        QSKIP("Qt's Windows 11 style is built for Windows only");
    }
    QProgressBar bar;
    auto* style = new gui_widgets::LineBelowWordsStyle(windows11);
    style->setParent(&bar);
    bar.setStyle(style);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::Accent, Qt::red);
    bar.setPalette(palette);
    bar.setAutoFillBackground(true);
    bar.setAlignment(Qt::AlignCenter);
    bar.setRange(0, 100);
    bar.setValue(60);
    bar.setFormat("Шаг 4 из 4 — Архивирование: 91 из 540 МБ");
    bar.resize(600, bar.sizeHint().height());
    const QImage image = bar.grab().toImage();
    std::vector<int> line_rows, word_rows;
    for (int y = 0; y < image.height(); ++y) {
        bool line = false, words = false;
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            line = line || (pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80);
            words = words || (pixel.red() < 100 && pixel.green() < 100 && pixel.blue() < 100);
        }
        if (line) {
            line_rows.push_back(y);
        }
        if (words) {
            word_rows.push_back(y);
        }
    }
    QVERIFY2(!line_rows.empty() && !word_rows.empty(), "the line or the words were not drawn");
    QVERIFY2(line_rows.front() > word_rows.back(),
             qPrintable(QString("line in rows %1-%2, words in rows %3-%4")
                            .arg(line_rows.front())
                            .arg(line_rows.back())
                            .arg(word_rows.front())
                            .arg(word_rows.back())));
#else
    QSKIP("Qt's Windows 11 style needs Qt 6.6 or later");
#endif
}

// Screens in logical pixels as the offscreen platform is given them: the size and scale,
// and, for a panel, a screen that much shorter.
void WindowTest::windowFitsSmallAndScaledScreens_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QString>("scale");
    QTest::addColumn<bool>("fits"); // 700×600 fits, frame and all
    QTest::newRow("1920x1080 at 200 %") << QSize(1920, 1080) << "2" << false;
    QTest::newRow("1366x768 at 125 %, 48 px panel") << QSize(1366, 720) << "1.25" << false;
    QTest::newRow("1280x1024 at 100 %") << QSize(1280, 1024) << "1" << true;
}

// Each screen in a child process of its own, which the platform and the scale need; the child
// checks that the window has the expected size and that every control is inside it.
void WindowTest::windowFitsSmallAndScaledScreens() {
#ifdef _WIN32
    QSKIP("the offscreen platform's screen file and a child process: checked on Linux");
#else
    QFETCH(QSize, screen);
    QFETCH(QString, scale);
    QFETCH(bool, fits);
    if (qEnvironmentVariableIsSet("VELLAKO_TEST_SCREEN")) {
        VellakoGUI& gui = *gui_;
        const QRect area = gui.root->screen()->availableGeometry();
        QTRY_VERIFY(area.contains(gui.root->frameGeometry()));
        QCOMPARE(gui.root->width(), 700);
        if (fits) {
            QCOMPARE(gui.root->height(), 600);
        } else {
            QCOMPARE(gui.root->frameGeometry().height(), area.height()); // as tall as fits
        }
        const QRect inside = gui.root->rect();
        // With room for a title bar at the top of a 1366×768 screen at 125 % with a panel.
        QVERIFY(gui.root->minimumSizeHint().height() <= 576 - 40);
        for (QWidget* control : std::initializer_list<QWidget*>{
                 gui.desktop_var, gui.downloads_var, gui.custom_check, gui.custom_entry,
                 gui.browse_btn, gui.archive_old_var, gui.preview_var, gui.log_text, gui.action_btn,
                 gui.restore_btn}) {
            const QRect at(control->mapTo(gui.root.get(), QPoint()), control->size());
            QVERIFY2(inside.contains(at) && at.height() >= control->minimumSizeHint().height(),
                     qPrintable(control->metaObject()->className()));
        }
        QVERIFY(gui.log_text->height() > 3 * gui.log_text->fontMetrics().lineSpacing());
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath("screen.json");
    QJsonObject one{{"name", "test"},
                    {"x", 0},
                    {"y", 0},
                    {"width", screen.width()},
                    {"height", screen.height()},
                    {"logicalDpi", 96},
                    {"dpr", 1}};
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"screens", QJsonArray{one}}}).toJson());
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELLAKO_TEST_SCREEN", "1");
    env.insert("QT_SCALE_FACTOR", scale);
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"windowFitsSmallAndScaledScreens:" + QString(QTest::currentDataTag())});
    QVERIFY(child.waitForFinished(kRunTimeoutMs));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
#endif
}

// create_app's choice of style: the standard look on the offscreen platform (as on Linux),
// and whatever the user named left as Qt applied it. Qt applies a named style while the
// application is made, which the "windows" style set beforehand stands for.
bool create_app_picks_styles() {
    struct Case {
        std::vector<const char*> args;
        const char* override_env;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"vellako", "-style", "windows"}, nullptr, "windows"},
        {{"vellako", "--style=windows"}, nullptr, "windows"},
        {{"vellako", "-stylesheet", "look.qss"}, nullptr, "fusion"},
        {{"vellako", "-style"}, nullptr, "fusion"},
        {{"vellako"}, "windows", "windows"},
        {{"vellako"}, nullptr, "fusion"},
    };
    for (const Case& c : cases) {
        QApplication::setStyle(QStyleFactory::create("windows"));
        if (c.override_env != nullptr) {
            qputenv("QT_STYLE_OVERRIDE", c.override_env);
        }
        std::vector<char*> argv;
        QStringList shown;
        for (const char* arg : c.args) {
            argv.push_back(const_cast<char*>(arg));
            shown << arg;
        }
        int argc = static_cast<int>(argv.size());
        auto gui = create_app(argc, argv.data());
        qunsetenv("QT_STYLE_OVERRIDE");
        QStyle* style = QApplication::style();
        if (auto* proxy = qobject_cast<QProxyStyle*>(style)) {
            style = proxy->baseStyle();
        }
        if (style->name().compare(c.expected, Qt::CaseInsensitive) != 0) {
            qCritical("create_app with %s picked the style %s, not %s", qPrintable(shown.join(' ')),
                      qPrintable(style->name()), c.expected);
            return false;
        }
    }
    return true;
}

// create_app is tested here rather than in a test of its own: it needs the running
// application, which a second QApplication would replace. The last case leaves the
// standard look for the tests.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (!create_app_picks_styles()) {
        return 1;
    }
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gui.moc"
