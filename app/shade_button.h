// CShadeButtonST: the window's icon buttons with a shaded face. The open button
// shows a grey version of its icon until the pointer is over it.
#pragma once

#include <QIcon>
#include <QPushButton>

namespace pelmora {

class CShadeButtonST : public QPushButton {
    Q_OBJECT
public:
    explicit CShadeButtonST(QWidget* parent = nullptr);

    // autoGrey: the normal state shows a grey copy of the icon, the coloured icon
    // only while the pointer is over the button.
    void SetIcon(const QIcon& icon, bool autoGrey = false);
    bool ShowsGreyIcon() const { return autoGrey_ && !hovered_; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void ShowIcon();

    QIcon colour_;
    QIcon grey_;
    bool autoGrey_ = false;
    bool hovered_ = false;
};

// A grey-scale copy of every size of an icon (alpha kept).
QIcon GreyIcon(const QIcon& icon);

}  // namespace pelmora
