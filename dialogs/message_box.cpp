#include "dialogs/message_box.h"

#include <QtWidgets/QAbstractButton>

namespace pelmora {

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

QMessageBox::StandardButton AskYesNo(QWidget* parent, const QString& caption, const QString& text,
                                     QMessageBox::StandardButton defaultButton, QMessageBox::Icon icon) {
    QMessageBox box(icon, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(defaultButton);
    box.setEscapeButton(QMessageBox::No);
    UseChineseButtonTexts(box);
    return box.exec() == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::No;
}

}  // namespace pelmora
