// Helpers for driving the desktop program's windows in tests: a build
// configuration without network endpoints, and ModalAnswerer, which answers
// message boxes and dialogs the way a user would — a timer finds the active modal
// widget and clicks the scripted button.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "config/build_config.h"

namespace pelmora::test {

// The branded build with every endpoint made unreachable by prefix: no brand
// entry matches and the maker entry does not either, so no version check runs.
inline BuildConfig ConfigWithoutEndpoints() {
    BuildConfig config = BrandedBuildConfig();
    for (BrandEndpoint& entry : config.brandEndpoints) entry.brandPrefix = std::string(entry.brandPrefix.size(), '#');
    config.makerEntryPrefix = std::string(12, '#');
    return config;
}

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QStringList buttonTexts;  // as the owner reads them, in the box's order
    QString detail;           // the box's detailed text
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// True when every button of the box reads Chinese, as the program's own boxes
// must whether or not Qt's translations are installed.
inline bool HasChineseButtons(const SeenBox& box) {
    static const QStringList kChinese = {QString::fromUtf8("是(&Y)"), QString::fromUtf8("否(&N)"),
                                         QString::fromUtf8("确定"), QString::fromUtf8("取消"),
                                         QString::fromUtf8("显示详情...")};
    if (box.buttonTexts.isEmpty()) return false;
    for (const QString& text : box.buttonTexts)
        if (!kChinese.contains(text)) return false;
    return true;
}

class ModalAnswerer : public QObject {
public:
    using DialogHandler = std::function<void(QDialog&)>;
    using BoxHook = std::function<void(const SeenBox&)>;

    ModalAnswerer() {
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(20);
    }

    // The next message box gets this button; `before` runs first (while the box
    // is open, i.e. while whoever asked is waiting for the answer).
    void Answer(QMessageBox::StandardButton button, BoxHook before = {}) {
        answers_.push_back({button, std::move(before)});
    }
    // Modal dialogs that are not message boxes go to this handler.
    void OnDialog(DialogHandler handler) { dialogHandler_ = std::move(handler); }

    // Every message box seen, in order. Without a scripted answer a box gets Ok
    // (or, lacking one, No).
    const std::vector<SeenBox>& Seen() const { return seen_; }
    bool SawText(const QString& text) const {
        for (const SeenBox& box : seen_)
            if (box.text == text) return true;
        return false;
    }
    int DialogsSeen() const { return dialogsSeen_; }

private:
    struct Scripted {
        QMessageBox::StandardButton button;
        BoxHook before;
    };

    void Poll() {
        // A dialog that was closed may be shown again (the settings dialog is reused).
        std::erase_if(handled_, [](const QPointer<QWidget>& w) { return !w || !w->isVisible(); });
        QWidget* widget = QApplication::activeModalWidget();
        if (!widget || !widget->isVisible()) return;
        for (const QPointer<QWidget>& w : handled_)
            if (w == widget) return;
        handled_.push_back(widget);
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            SeenBox seen{box->windowTitle(),   box->text(), box->icon(),
                         box->standardButtons(), {},          box->detailedText(),
                         box->standardButton(box->defaultButton())};
            for (QAbstractButton* b : box->buttons()) seen.buttonTexts << b->text();
            seen_.push_back(seen);
            QMessageBox::StandardButton button = box->button(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
            BoxHook before;
            if (!answers_.empty()) {
                button = answers_.front().button;
                before = std::move(answers_.front().before);
                answers_.pop_front();
            }
            if (before) before(seen);
            if (QAbstractButton* b = box->button(button)) b->click();
            else box->reject();
            return;
        }
        if (auto* dialog = qobject_cast<QDialog*>(widget)) {
            ++dialogsSeen_;
            if (dialogHandler_) dialogHandler_(*dialog);
            else dialog->reject();
        }
    }

    QTimer timer_;
    std::vector<QPointer<QWidget>> handled_;
    std::deque<Scripted> answers_;
    DialogHandler dialogHandler_;
    std::vector<SeenBox> seen_;
    int dialogsSeen_ = 0;
};

}  // namespace pelmora::test
