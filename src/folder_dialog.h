// The folder chooser, with a way for tests to answer in its place.
#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace folder_dialog {

// Asks the user for an existing folder, opening at `start` (empty: the dialog's own choice);
// empty when the user cancels.
QString choose(QWidget* parent, const QString& title, const QString& start = {});

// Makes `choose` call `answer` instead of opening the modal dialog; an empty function
// brings the dialog back.
using Answer = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;
void answer_for_tests(Answer answer);

} // namespace folder_dialog
