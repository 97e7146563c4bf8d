#include "folder_dialog.h"

#include <QFileDialog>

namespace folder_dialog {

namespace {

Answer& test_answer() {
    static Answer answer;
    return answer;
}

} // namespace

QString choose(QWidget* parent, const QString& title, const QString& start) {
    if (test_answer()) {
        return test_answer()(parent, title, start);
    }
    return QFileDialog::getExistingDirectory(parent, title, start);
}

void answer_for_tests(Answer answer) {
    test_answer() = std::move(answer);
}

} // namespace folder_dialog
