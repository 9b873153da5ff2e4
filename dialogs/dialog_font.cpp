#include "dialogs/dialog_font.h"

#include <QtCore/QStringList>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetrics>
#include <algorithm>

namespace pelmora {

QFont DialogFont(int points) {
    QFont font;
    font.setFamilies(QStringList{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK"),
                                 QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("DejaVu Sans"),
                                 QStringLiteral("Sans Serif")});
    font.setPointSize(points);
    return font;
}

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width52 = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return BaseUnitsFromMetrics(width52, metrics.height());
}

QRect PixelRectToQRect(const PixelRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }

PixelRect QRectToPixelRect(const QRect& r) {
    PixelRect p;
    p.left = r.x();
    p.top = r.y();
    p.right = r.x() + r.width();
    p.bottom = r.y() + r.height();
    return p;
}

QRect DialogRectToQRect(const DialogRect& rect, const DialogBaseUnits& base) {
    return PixelRectToQRect(DialogToPixels(rect, base));
}

int TitleBarWidthFor(const QString& title) {
    // Window managers draw titles in their own face, often bold and a little larger
    // than the dialogs' text: measure the wider of the system title face and the
    // dialogs' face, both bold.
    int textWidth = 0;
    int lineHeight = 0;
    for (QFont font : {QFontDatabase::systemFont(QFontDatabase::TitleFont), DialogFont(10)}) {
        font.setBold(true);
        const QFontMetrics metrics(font);
        textWidth = std::max(textWidth, metrics.horizontalAdvance(title));
        lineHeight = std::max(lineHeight, metrics.height());
    }
    // The frame's icon, three buttons and the gaps between them.
    return textWidth + 8 * lineHeight;
}

}  // namespace pelmora
