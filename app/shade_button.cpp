#include "app/shade_button.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace pelmora {

QIcon GreyIcon(const QIcon& icon) {
    QIcon grey;
    QList<QSize> sizes = icon.availableSizes();
    // An icon that is rendered on demand may list no sizes, so one 32 x 32 copy is made for it.
    if (sizes.isEmpty()) sizes = {QSize(32, 32)};
    for (const QSize& size : sizes) {
        // ARGB32 is not premultiplied, so the grey is computed from the true colour and stored
        // beside the old alpha; each pixel is one QRgb.
        QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int g = qGray(line[x]);
                line[x] = qRgba(g, g, g, qAlpha(line[x]));
            }
        }
        grey.addPixmap(QPixmap::fromImage(image));
    }
    return grey;
}

CShadeButtonST::CShadeButtonST(QWidget* parent) : QPushButton(parent) {
    setAttribute(Qt::WA_Hover);
    setIconSize(QSize(24, 24));
}

void CShadeButtonST::SetIcon(const QIcon& icon, bool autoGrey) {
    colour_ = icon;
    autoGrey_ = autoGrey;
    grey_ = autoGrey ? GreyIcon(icon) : QIcon();
    ShowIcon();
}

void CShadeButtonST::ShowIcon() { setIcon(ShowsGreyIcon() ? grey_ : colour_); }

void CShadeButtonST::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    ShowIcon();
    QPushButton::enterEvent(event);
}

// Enter presses the focused button as on Windows: the window's buttons are no
// dialog defaults, so without this only Space would.
void CShadeButtonST::keyPressEvent(QKeyEvent* event) {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain) {
        if (isEnabled()) click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void CShadeButtonST::leaveEvent(QEvent* event) {
    hovered_ = false;
    ShowIcon();
    QPushButton::leaveEvent(event);
}

void CShadeButtonST::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);

    // The shaded face: a soft vertical gradient, lighter while hovered.
    const QRect face = rect().adjusted(1, 1, -1, -1);
    const QColor base = palette().color(QPalette::Button);
    QLinearGradient gradient(face.topLeft(), face.bottomLeft());
    const bool hot = isEnabled() && hovered_;
    // Factors are percentages: 112 makes the top 12% brighter at rest, 125 makes it 25% brighter
    // while hovered.
    gradient.setColorAt(0.0, base.lighter(hot ? 125 : 112));
    gradient.setColorAt(1.0, base.darker(isDown() ? 125 : 108));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(palette().color(hasFocus() ? QPalette::Highlight : QPalette::Mid));
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(face).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);

    option.features |= QStyleOptionButton::Flat;
    // Without the sunken flag, styles that shift the label of a pressed button leave it in place.
    option.state &= ~(QStyle::State_Sunken | QStyle::State_Raised);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
}

}  // namespace pelmora
