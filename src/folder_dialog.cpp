#include "folder_dialog.h"

#include <QFileDialog>

namespace folder_dialog {

namespace {

Answer& test_answer() {
    static Answer answer;
    return answer;
}

} // namespace

QString choose(QWidget* parent, const QString& title) {
    if (test_answer()) {
        return test_answer()(parent, title);
    }
    return QFileDialog::getExistingDirectory(parent, title, QString());
}

void answer_for_tests(Answer answer) {
    test_answer() = std::move(answer);
}

} // namespace folder_dialog
