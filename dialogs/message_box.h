// Message boxes in the program's own language: the standard buttons of every box
// the program shows carry Chinese texts whether or not Qt's translations are
// installed on the machine, so a question that asks for '是' or '否' names buttons
// that exist.
#pragma once

#include <QtWidgets/QMessageBox>

namespace pelmora {

// Caption of an error box: the one the system gives an error box on a Chinese
// Windows. An empty caption would show the program's file name instead.
inline constexpr char kErrorCaption[] = "错误";

// Gives the box's standard buttons (Yes, No, OK, Cancel, Close) and its details
// button their Chinese texts. Call it after the buttons and the detailed text
// are set.
void UseChineseButtonTexts(QMessageBox& box);

// Widens the box to show its caption whole in a window manager's title bar: a
// box sized for a short text ("更新成功！") is narrower than its caption, which
// the title bar then cuts ("数…").
void FitCaption(QMessageBox& box);

// Asks a Yes/No question owned by `parent` and waits for the answer: Yes or No
// (closing the box counts as No).
QMessageBox::StandardButton AskYesNo(QWidget* parent, const QString& caption, const QString& text,
                                     QMessageBox::StandardButton defaultButton,
                                     QMessageBox::Icon icon = QMessageBox::Question);

// A Yes/No question that only a button answers, as a system Yes/No box: Esc and
// the close box do nothing. NoButton when the program itself closed the box
// (a termination signal) before it was answered.
QMessageBox::StandardButton AskYesNoOnly(QWidget* parent, const QString& caption, const QString& text,
                                         QMessageBox::StandardButton defaultButton);

}  // namespace pelmora
