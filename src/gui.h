// The window: folder choices, a log view and the buttons that run the engine on a background
// worker: a run, or a restore that puts back what runs put away.
#pragma once

#include "logic.h"

#include <QSize>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QApplication;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QObject;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TaskbarProgress;
class QWidget;
class VellakoProcessor;

class VellakoGUI {
  public:
    // Takes the window, and the application when given; the window goes first.
    explicit VellakoGUI(QWidget* window, std::unique_ptr<QApplication> app = nullptr);
    // Waits for a worker that is still running: it posts to the window until its last step.
    ~VellakoGUI();
    VellakoGUI(const VellakoGUI&) = delete;
    VellakoGUI& operator=(const VellakoGUI&) = delete;

    // Shows the window and runs the event loop until it is closed.
    int run();

    void _toggle_custom_path();
    void _browse_directory();
    // Callable from any thread: posts the line to the GUI thread, never touches a widget.
    void _log(const std::string& message);
    std::pair<std::vector<std::string>, bool> _validate_inputs();
    void _start_processing();
    void _process_thread(const std::vector<std::string>& directories, bool enable_archiving,
                         VellakoProcessor::Mode mode = VellakoProcessor::Mode::run);
    // The preview box's choice: a preview, which changes nothing, or a run.
    VellakoProcessor::Mode chosen_mode() const;
    // The same for a restore of the chosen folders, with the same refusals.
    void _start_restoring();
    // Asks the job under way to stop at its next safe point; nothing when none runs.
    void _stop_job();
    void _restore_thread(const std::vector<std::string>& directories,
                         VellakoProcessor::Mode mode = VellakoProcessor::Mode::run);

    // The chosen folder: the entry's text, as UTF-8.
    std::string custom_path() const;
    void set_custom_path(const std::string& path);

    // The check boxes are the boolean settings: their checked state is the value.
    std::unique_ptr<QWidget> root;
    QCheckBox* desktop_var = nullptr;
    QCheckBox* downloads_var = nullptr;
    QCheckBox* custom_path_var = nullptr; // the same box as custom_check
    QCheckBox* archive_old_var = nullptr;
    QCheckBox* preview_var = nullptr; // not a setting: unticked at every start
    std::atomic<bool> is_running{false};
    QCheckBox* custom_check = nullptr;
    QLineEdit* custom_entry = nullptr;
    QPushButton* browse_btn = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QProgressBar* progress_bar = nullptr; // shown during a job only
    // In the bar's place at rest: the last refusal or the last job's summary, which screen
    // readers are told of as it changes.
    QLabel* status_line = nullptr;
    QPushButton* action_btn = nullptr;
    QPushButton* restore_btn = nullptr; // "⏹ Остановить" during a job

  private:
    void _create_widgets();
    QGroupBox* folders_frame();
    QGroupBox* custom_frame();
    QGroupBox* options_frame();
    QGroupBox* log_frame();
    QWidget* progress_frame();
    QWidget* action_frame();
    void fit_to_screen();
    void fit_frame_to_screen();
    void add_shortcuts();

    using Job = std::function<void(const std::vector<std::string>& directories)>;
    // `steps_per_folder`: how many steps the progress bar counts for each folder.
    void start_worker(int steps_per_folder, Job job);
    void run_engine(VellakoProcessor::Mode mode, const std::function<void(VellakoProcessor&)>& job);
    void second_button_pressed();
    void set_job_controls(bool running);
    void announce(const QString& text);

    void post(std::function<void()> step);
    void append_line(const std::string& line);
    bool write_pending_lines();
    void flush_log();
    void clear_log();
    void restore_action_button();
    void start_progress();
    void note_line(const QString& line);
    void show_waiting();
    void show_progress(const progress::Report& report);
    void stop_progress();
    void report_failure(const std::string& error);

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<TaskbarProgress> taskbar_;
    QObject* receiver_ = nullptr; // child of the window that runs the posted steps
    QStringList pending_lines_;   // posted lines not yet written into the view
    bool flush_posted_ = false;   // a step that writes them is queued
    QSize fitted_size_;           // the size fit_to_screen gave the window
    // The GUI thread's view of a job, from the press to the posted end.
    bool job_shown_ = false;
    QWidget* focus_after_job_ = nullptr; // a child of the window, which lives as long
    int steps_ = 0;                      // the job's steps, for the bar's words
    int steps_per_folder_ = 1;
    int folders_begun_ = 0;
    bool waiting_ = false;            // the bar shows a wait for another run's folder
    QStringList summary_;             // the lines of the last summary seen
    bool in_summary_ = false;         // between the summary's two rules
    QString last_failure_;            // the last "❌" line of the job
    QWidget* announced_on_ = nullptr; // the control whose description holds the announcement
    // Set by the stop button, read by the job's engine at its safe points.
    std::atomic<bool> stop_flag_{false};
    // Workers that may still touch this object; each leaves as its very last step. A count,
    // not a flag: a finished run's worker may still be leaving when the next one starts.
    std::atomic<int> active_workers_{0};
};

// Creates the application and the window, picks the style (unless the user named one)
// and returns the window's GUI.
std::unique_ptr<VellakoGUI> create_app(int& argc, char** argv);
