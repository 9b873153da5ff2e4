#include "app/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <algorithm>

namespace pelmora {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

void ElidedLabel::SetFullText(const QString& text) {
    fullText_ = text;
    // A tooltip set for the previous text (by us or by the window) goes with it.
    setToolTip(QString());
    ownToolTip_ = false;
    Refresh();
}

QString ElidedLabel::Elide(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && slash + 1 < text.size()) {
        // The folders give way first; the separator and the file name stay whole.
        const QString name = text.mid(slash);
        const int folderWidth = width - metrics.horizontalAdvance(name);
        if (folderWidth > metrics.horizontalAdvance(QStringLiteral("/…"))) {
            const QString folders = metrics.elidedText(text.left(slash), Qt::ElideMiddle, folderWidth);
            if (!folders.isEmpty()) return folders + name;
        }
    }
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Refresh();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) Refresh();
}

void ElidedLabel::Refresh() {
    // QLabel's own indent rule: half an "x" beside a frame, unless one was set.
    const int indentPx = indent() >= 0 ? indent() : (frameWidth() > 0 ? fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 : 0);
    const int width = contentsRect().width() - 2 * margin() - indentPx;
    const QString shown = Elide(fullText_, fontMetrics(), std::max(width, 0));
    setText(shown);
    // Only a tooltip of our own is changed: one the window set stays.
    if (shown != fullText_) {
        setToolTip(fullText_);
        ownToolTip_ = true;
    } else if (ownToolTip_) {
        setToolTip(QString());
        ownToolTip_ = false;
    }
}

}  // namespace pelmora
