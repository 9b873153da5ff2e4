#include "dialogs/message_box.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QSpacerItem>

#include "dialogs/dialog_font.h"

namespace pelmora {
namespace {

// Esc would press the box's No; the close box would count as No.
class AnswerOnlyBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

void UseChineseButtonTexts(QMessageBox& box) {
    struct Text {
        QMessageBox::StandardButton button;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {QMessageBox::Yes, "是(&Y)"},  {QMessageBox::No, "否(&N)"},      {QMessageBox::Ok, "确定"},
        {QMessageBox::Cancel, "取消"}, {QMessageBox::Close, "关闭(&C)"},
    };
    for (const Text& t : kTexts)
        if (QAbstractButton* b = box.button(t.button)) b->setText(QString::fromUtf8(t.text));
    // The button that opens a detailed text: Qt names it again when it is
    // pressed, so its later texts come from Qt's translations.
    const QString showDetails = QMessageBox::tr("Show Details...");
    for (QAbstractButton* b : box.buttons())
        if (box.buttonRole(b) == QMessageBox::ActionRole && b->text() == showDetails)
            b->setText(QString::fromUtf8("显示详情..."));
}

void FitCaption(QMessageBox& box) {
    // The box sizes itself from its layout's minimum width when it is shown; an
    // empty row as wide as the title bar needs keeps it from getting narrower.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    const QMargins margins = grid->contentsMargins();
    const int width = TitleBarWidthFor(box.windowTitle()) - margins.left() - margins.right();
    if (width <= 0) return;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

QMessageBox::StandardButton AskYesNo(QWidget* parent, const QString& caption, const QString& text,
                                     QMessageBox::StandardButton defaultButton, QMessageBox::Icon icon) {
    QMessageBox box(icon, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(QMessageBox::No);
    UseChineseButtonTexts(box);
    FitCaption(box);
    return box.exec() == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::No;
}

QMessageBox::StandardButton AskYesNoOnly(QWidget* parent, const QString& caption, const QString& text,
                                         QMessageBox::StandardButton defaultButton) {
    AnswerOnlyBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(defaultButton);
    box.setWindowFlag(Qt::WindowCloseButtonHint, false);
    UseChineseButtonTexts(box);
    FitCaption(box);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}

}  // namespace pelmora
