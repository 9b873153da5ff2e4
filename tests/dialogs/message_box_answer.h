// Answers the next modal message box the way a user would: waits for it to be
// the active modal widget, notes its text, caption and buttons, and clicks one
// button. Polling stops at the first box, after the time limit, or when the
// answer object goes out of scope, so no test can hang or answer another's box.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

namespace pelmora {

class MessageBoxAnswer {
public:
    MessageBoxAnswer() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Poll(); });
    }
    MessageBoxAnswer(const MessageBoxAnswer&) = delete;
    MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

    // Starts polling now for a box to answer with `answer`.
    void Arm(QMessageBox::StandardButton answer, int timeoutMs = 15000) {
        answer_ = answer;
        timeoutMs_ = timeoutMs;
        clock_.start();
        timer_.start();
    }

    bool seen = false;
    QString text;
    QString caption;
    QMessageBox::StandardButtons buttons;

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box) {
            seen = true;
            text = box->text();
            caption = box->windowTitle();
            buttons = box->standardButtons();
            if (QAbstractButton* b = box->button(answer_))
                b->click();
            else
                box->reject();
        }
        if (box || clock_.elapsed() > timeoutMs_) timer_.stop();
    }

    QTimer timer_;
    QElapsedTimer clock_;
    QMessageBox::StandardButton answer_ = QMessageBox::Ok;
    int timeoutMs_ = 15000;
};

}  // namespace pelmora
